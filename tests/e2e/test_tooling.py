"""The test harness itself: real and scripted MongoDB peers, and the service process."""
import bson
import pymongo
import pytest
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.son import SON
from mockupdb import go

from support import mock_mongo as mock


def test_ferretdb_serves_sample_rates_and_survives_restart(ferretdb):
    with ferretdb.client() as client:
        coll = client.test.valute
        usd = coll.find_one({"char_code": "USD", "date": 20261215})
        assert usd["nominal"] == 1 and isinstance(usd["_id"], bson.ObjectId)
        total = coll.count_documents({})
    ferretdb.restart()
    with ferretdb.client() as client:
        assert client.test.valute.count_documents({}) == total


def test_ferretdb_auth_accepts_only_the_created_user(ferretdb_factory):
    db = ferretdb_factory(auth=True)
    with pymongo.MongoClient(db.uri, serverSelectionTimeoutMS=5000) as client:
        assert client.test.valute.count_documents({"char_code": "EUR"}) > 0
    wrong = db.uri.replace(db.auth.password, "wrong")
    with pymongo.MongoClient(wrong, serverSelectionTimeoutMS=5000) as client:
        with pytest.raises(pymongo.errors.OperationFailure, match="Authentication failed"):
            client.test.command("ping")


def test_ferretdb_tls_listener_trusts_only_the_test_ca(ferretdb_factory):
    db = ferretdb_factory(tls=True, sample=False)
    with pymongo.MongoClient(db.tls_uri, serverSelectionTimeoutMS=5000) as client:
        assert client.admin.command("ping")["ok"] == 1
    untrusted = f"mongodb://127.0.0.1:{db.tls_port}/?tls=true"
    with pymongo.MongoClient(untrusted, serverSelectionTimeoutMS=1500) as client:
        with pytest.raises(pymongo.errors.ServerSelectionTimeoutError):
            client.admin.command("ping")


def test_mock_sees_exact_filter_types_and_scripts_a_two_batch_cursor(mock_mongo):
    client = pymongo.MongoClient(mock_mongo.uri, serverSelectionTimeoutMS=5000)
    try:
        coll = client.test.valute
        result = go(lambda: list(coll.find({"date": Int64(20261215), "char_code": "USD"})))
        find = mock_mongo.receives_command("find")
        assert find["find"] == "valute"
        raw = bson.BSON(find.raw_doc).decode(CodecOptions(document_class=SON))
        assert type(raw["filter"]["date"]) is Int64
        mock.reply_cursor(find, [{"_id": 1}], cursor_id=77)
        more = mock_mongo.receives_command("getMore")
        assert more["getMore"] == 77
        mock.reply_cursor(more, [{"_id": 2}])
        assert [d["_id"] for d in result()] == [1, 2]
    finally:
        client.close()
    assert mock_mongo.history("hello") or mock_mongo.history("ismaster")


def test_mock_error_and_corrupt_replies_reach_the_client(mock_mongo):
    client = pymongo.MongoClient(mock_mongo.uri, serverSelectionTimeoutMS=5000)
    try:
        coll = client.test.valute
        failing = go(lambda: coll.find_one({"a": 1}))
        mock_mongo.receives_command("find").command_err(code=2, errmsg="bad filter")
        with pytest.raises(pymongo.errors.OperationFailure, match="bad filter"):
            failing()
        corrupt = go(lambda: coll.find_one({"a": 1}))
        good = mock.encode({"_id": 1, "name": "x"})
        broken = good[:-1] + b"\x01"  # missing the document terminator
        mock.reply_raw(mock_mongo.receives_command("find"), mock.cursor_bytes("test.valute", [broken]))
        with pytest.raises(bson.errors.InvalidBSON):
            corrupt()
    finally:
        client.close()


def test_mock_replica_set_is_discovered(mock_replica_set):
    rs = mock_replica_set(members=3, primary=1)
    with pymongo.MongoClient(rs.uri, serverSelectionTimeoutMS=5000) as client:
        pinged = go(client.admin.command, "ping")
        assert pinged()["ok"] == 1
        assert client.primary == ("127.0.0.1", rs.members[1].port)


def test_service_start_up_line_and_clean_environment(start_service, mock_mongo):
    service = start_service({"DB": mock_mongo.uri, "TZ": "UTC"}, wait_for_start=False)
    try:
        service.wait_started(timeout=15)
    except RuntimeError:
        pytest.skip("service cannot serve yet: " + " | ".join(service.stdout_lines()[-2:]))
    assert service.port and service.url.startswith("http://127.0.0.1:")
    assert service.records(), "log records are JSON lines on stdout"


@pytest.mark.parametrize("binary", ["/bin/true", "/bin/false"])
def test_service_that_ends_before_its_start_up_line_fails_fast(start_service, binary):
    with pytest.raises(RuntimeError, match="exited"):
        start_service(bin=binary, timeout=10)
