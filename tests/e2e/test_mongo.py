"""The MongoDB connection: dialling at start-up, logins, TLS, and what a lookup sends and reads."""
import base64
import concurrent.futures
import resource
import struct
import subprocess
import time
from pathlib import Path

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.son import SON
from mockupdb import go

from support import mock_mongo as mock, net

USD_QUERY = "/currency?char_code=USD"


def failed_start(start_service, env, timeout=20):
    """Start the service with `env`, expect the start-up to fail; returns the panic message."""
    svc = start_service(env, wait_for_start=False)
    assert svc.wait_exit(timeout) == 2, svc.transcript()
    records = svc.records()
    panics = [r for r in records if r.get("level") == "panic"]
    assert len(panics) == 1 and set(panics[0]) == {"level", "msg", "time"}, records
    assert records[-1] is panics[0] and not any(r.get("msg") == "Init MongoDB Success"
                                                for r in records)
    assert svc.stderr_lines(), "a failure report goes to standard error"
    return panics[0]["msg"]


def started(svc):
    return any(r.get("msg") == "Init MongoDB Success" for r in svc.records())


def usd_records(svc):
    resp = svc.get(USD_QUERY)
    assert resp.status == 200, resp.body
    records = resp.json()["currency"]
    assert records and all(r["char_code"] == "USD" for r in records)
    return records


# --- dialling a real database ------------------------------------------------------------------
def test_plain_dial_and_lookup(ferretdb, start_service):
    svc = start_service({"DB": ferretdb.uri})
    assert started(svc)
    usd_records(svc)


def test_scram_login_accepted_and_refused(ferretdb_factory, start_service):
    db = ferretdb_factory(auth=True)
    svc = start_service({"DB": db.uri})
    assert started(svc)
    usd_records(svc)

    wrong = db.uri.replace(db.auth.password, "not-the-password")
    assert failed_start(start_service, {"DB": wrong}) == (
        "DB init false with err: server returned error on SASL authentication step: "
        "Authentication failed.")


@pytest.mark.slow
def test_tls_trusts_the_system_store_only(ferretdb_factory, start_service):
    db = ferretdb_factory(tls=True)
    uri = f"mongodb://localhost:{db.tls_port}/?ssl=true"
    svc = start_service({"DB": uri, "SSL_CERT_FILE": str(db.ca_file)})
    assert started(svc)
    usd_records(svc)

    # The throwaway CA is not among the trusted roots: no server can be used.
    assert failed_start(start_service, {"DB": uri}, timeout=40) == (
        "DB init false with err: no reachable servers")


@pytest.mark.slow
def test_closed_port_fails_start_up_after_the_dial_time_out(start_service):
    began = time.monotonic()
    message = failed_start(start_service, {"DB": f"mongodb://127.0.0.1:{net.free_port()}/"},
                           timeout=40)
    assert message == "DB init false with err: no reachable servers"
    assert time.monotonic() - began >= 9, "the dial waits for its 10 s time-out"


@pytest.mark.slow
def test_lookups_fail_while_the_server_is_gone_and_recover(ferretdb_factory, start_service):
    db = ferretdb_factory()
    svc = start_service({"DB": db.uri})
    usd_records(svc)
    db.stop()
    resp = svc.get(USD_QUERY, timeout=40)
    assert resp.status == 500 and resp.json()["message"], resp.body
    db.start()
    net.wait_until(lambda: svc.get(USD_QUERY, timeout=40).status == 200, 60,
                   interval=0.5, what="lookups to succeed again")
    assert svc.returncode is None


def test_concurrent_lookups_each_get_every_record(ferretdb, start_service):
    svc = start_service({"DB": ferretdb.uri})
    want = usd_records(svc)
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda _: svc.get(USD_QUERY, timeout=30), range(48)))
    assert all(a.status == 200 and a.json()["currency"] == want for a in answers)


# --- start-up failures before or during the dial -----------------------------------------------
@pytest.mark.parametrize("uri, text", [
    ("mongodb://127.0.0.1:1/?ssl", "connection option must be key=value: ssl"),
    ("mongodb://127.0.0.1:1/?SSL=true", "unsupported connection URL option: SSL=true"),
    ("mongodb://:pw@127.0.0.1:1/", "credentials must be provided as user:pass@host"),
    ("mongodb://us%zer@127.0.0.1:1/", 'cannot unescape username in URL: "us%zer"'),
    ("mongodb://127.0.0.1:1/?maxPoolSize=ten", "bad value for maxPoolSize: ten"),
    ("mongodb://u:p@127.0.0.1:1/?authMechanism=PLAIN&ssl=yes", "bad value for ssl: yes"),
    ("mongodb://127.0.0.1:1/?readPreferenceTags=dc:ny",
     "readPreferenceTagSet may not be specified when readPreference is primary"),
    ("mongodb://u:p@127.0.0.1:1/?authMechanism=GSSAPI",
     "unsupported authentication mechanism: GSSAPI"),
    ("mongodb://u@127.0.0.1:1/?authMechanism=MONGODB-X509",
     "authentication mechanism MONGODB-X509 requires ssl=true"),
    ("mongodb://u%ff:p@127.0.0.1:1/", "user name and password must be UTF-8 without NUL bytes"),
    ("mongodb://u%00x:p@127.0.0.1:1/", "user name and password must be UTF-8 without NUL bytes"),
    ("mongodb://u:p%00x@127.0.0.1:1/", "user name and password must be UTF-8 without NUL bytes"),
], ids=["no value", "letter case", "empty user", "bad escape", "pool size", "ssl not a truth value",
        "tags with primary",
        "gssapi", "x509 without tls", "8-bit user", "NUL in user", "NUL in password"])
def test_start_up_fails_with_the_reason(start_service, uri, text):
    assert failed_start(start_service, {"DB": uri}) == "DB init false with err: " + text


@pytest.mark.parametrize("db", [None, "", "mongodb://"], ids=["unset", "empty", "scheme only"])
def test_empty_connection_string_dials_local_port_27017(mock_mongo_factory, start_service, db):
    try:
        local = mock_mongo_factory(port=27017)
    except OSError:
        pytest.skip("port 27017 is in use")
    svc = start_service({"DB": db})
    assert started(svc)
    answer = go(svc.get, USD_QUERY)
    find = local.receives_command("find")
    assert find.doc["$db"] == "test"
    mock.reply_cursor(find, [])
    assert answer().status == 200


# --- what the scripted peer sees and answers ---------------------------------------------------
def test_refused_scram_login_reports_the_servers_own_text(mock_mongo, start_service):
    svc = start_service({"DB": f"mongodb://reader:pw@{mock_mongo.address}/rates"},
                        wait_for_start=False)
    sasl = mock_mongo.receives_command("saslStart")
    assert (sasl["mechanism"], sasl.doc["$db"]) == ("SCRAM-SHA-1", "rates")
    sasl.command_err(code=18, errmsg="no such user, says the server")
    assert svc.wait_exit(20) == 2
    assert svc.records()[-1]["msg"] == ("DB init false with err: server returned error on SASL "
                                        "authentication step: no such user, says the server")
    # The driver's statistics file would outlive a process that ends abnormally.
    assert not Path(f"/dev/shm/mongoc-{svc.pid}").exists()


def test_connections_idle_past_max_idle_time_are_closed(mock_mongo, start_service):
    svc = start_service({"DB": f"mongodb://{mock_mongo.address}/?maxIdleTimeMS=200"})
    # Lookups whose finds are all pending at once hold a connection each.
    answers = [go(svc.get, USD_QUERY) for _ in range(3)]
    finds = [mock_mongo.receives_command("find") for _ in range(3)]
    ports = {find.client_port for find in finds}
    assert len(ports) == 3
    for find in finds:
        mock.reply_cursor(find, [])
    assert all(answer().status == 200 for answer in answers)
    # Each poll is one look at the socket table; a few hundred cover the idle time and the
    # service's trimming spacing on a loaded machine.
    for _ in range(400):
        if not net.established(ports, mock_mongo.port):
            break
        time.sleep(0.05)
    assert not net.established(ports, mock_mongo.port)
    # A lookup after that connects afresh and is answered.
    answer = go(svc.get, USD_QUERY)
    mock.reply_cursor(mock_mongo.receives_command("find"), [{"_id": "a", "char_code": "USD"}])
    assert answer().status == 200


# PLAIN logs in on "$external" unless authSource names another database.
@pytest.mark.parametrize("options, database", [
    ("", "$external"),
    ("&authSource=src", "src"),
    ("&authSource=$external", "$external"),
], ids=["no authSource", "authSource", "authSource $external"])
def test_plain_login_goes_to_its_authentication_database(mock_mongo, start_service, options,
                                                          database):
    svc = start_service({"DB": f"mongodb://reader:pw@{mock_mongo.address}/rates"
                               f"?authMechanism=PLAIN{options}"}, wait_for_start=False)
    sasl = mock_mongo.receives_command("saslStart")
    assert sasl["mechanism"] == "PLAIN"
    assert sasl.doc["$db"] == database
    payload = sasl["payload"]
    sent = base64.b64decode(payload) if isinstance(payload, str) else bytes(payload)
    assert sent == b"\0reader\0pw"
    sasl.ok(conversationId=1, done=True, payload=b"")
    svc.wait_started()
    answer = go(svc.get, USD_QUERY)
    mock.reply_cursor(mock_mongo.receives_command("find"), [{"_id": "a", "char_code": "USD"}])
    assert answer().status == 200


def test_refused_plain_login_on_an_auth_source_stops_start_up(mock_mongo, start_service):
    svc = start_service({"DB": f"mongodb://reader:pw@{mock_mongo.address}/rates"
                               "?authMechanism=PLAIN&authSource=src"}, wait_for_start=False)
    mock_mongo.receives_command("saslStart").command_err(code=18, errmsg="not here, says src")
    assert svc.wait_exit(20) == 2
    assert svc.records()[-1]["msg"] == "DB init false with err: not here, says src"


def test_find_sends_filter_and_int32_skip_and_reads_every_batch(mock_mongo, start_service):
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, USD_QUERY)
    find = mock_mongo.receives_command("find")
    sent = bson.BSON(find.raw_doc).decode(CodecOptions(document_class=SON))
    assert list(sent)[:3] == ["find", "filter", "skip"]
    assert type(sent["skip"]) is int and sent["skip"] == 0  # int32; int64 decodes as Int64
    assert not {"limit", "batchSize", "sort", "projection", "singleBatch"} & set(sent)
    mock.reply_cursor(find, [{"_id": "a", "char_code": "USD"}], cursor_id=42)
    get_more = mock_mongo.receives_command("getMore")
    assert get_more["getMore"] == 42
    mock.reply_cursor(get_more, [{"_id": "b", "char_code": "USD"}, {"_id": "c"}])
    resp = answer()
    assert resp.status == 200, resp.body
    assert [r["id"] for r in resp.json()["currency"]] == ["a", "b", "c"]


# A database name with a dot is no namespace prefix: the find goes to the database it names.
# libmongoc 1.30 refuses such a name itself, and the service passes its text on.
@pytest.mark.parametrize("database", ["rates", "a.b"])
def test_find_goes_to_the_named_database_whole(mock_mongo, start_service, database):
    svc = start_service({"DB": f"mongodb://{mock_mongo.address}/{database}"})
    if "." in database and mock_mongo.driver_version() >= (1, 30):
        resp = svc.get(USD_QUERY)
        assert (resp.status, resp.json()) == (
            500, {"message": f'database name "{database}" invalid: contains "."'})
        assert mock_mongo.history("find") == []
        return
    answer = go(svc.get, USD_QUERY)
    find = mock_mongo.receives_command("find")
    sent = bson.BSON(find.raw_doc).decode(CodecOptions(document_class=SON))
    assert list(sent)[:3] == ["find", "filter", "skip"] and type(sent["skip"]) is int
    assert (sent["find"], sent["filter"], sent["$db"]) == ("valute", {"char_code": "USD"}, database)
    errmsg = f"Invalid namespace specified '{database}.valute'"
    find.command_err(code=73, errmsg=errmsg)
    resp = answer()
    assert (resp.status, resp.json()) == (500, {"message": errmsg})
    # A server that takes the name answers with its documents.
    answer = go(svc.get, USD_QUERY)
    mock.reply_cursor(mock_mongo.receives_command("find"), [{"_id": "a", "char_code": "USD"}])
    resp = answer()
    assert resp.status == 200 and [r["id"] for r in resp.json()["currency"]] == ["a"], resp.body


def test_server_error_message_reaches_the_client_whole(mock_mongo, start_service):
    # Longer than the driver's own error buffer: the whole message must still arrive.
    errmsg = "planner failed: " + "x" * 600 + " (end)"
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, USD_QUERY)
    mock_mongo.receives_command("find").command_err(code=2, errmsg=errmsg)
    resp = answer()
    assert (resp.status, resp.json()) == (500, {"message": errmsg})


def _with_bad_name_length(doc):
    raw = bytearray(mock.encode(doc))
    at = raw.index(b"name\x00") + 5
    raw[at:at + 4] = (1000).to_bytes(4, "little")  # runs past the document's end
    return bytes(raw)


def test_corrupted_document_fails_the_lookup_and_closes_the_cursor(mock_mongo, start_service):
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, USD_QUERY)
    find = mock_mongo.receives_command("find")
    docs = [mock.encode({"_id": "ok", "char_code": "USD"}),
            _with_bad_name_length({"_id": "bad", "name": "abc", "char_code": "USD"})]
    mock.reply_raw(find, mock.cursor_bytes("test.valute", docs, cursor_id=7))
    kill = mock_mongo.receives_command("killCursors")
    assert kill["cursors"] == [7]
    kill.ok()
    resp = answer()
    assert (resp.status, resp.json()) == (500, {"message": "Document is corrupted"})


def _broken_framing(doc, how):
    raw = bytearray(mock.encode(doc))
    if how == "unterminated":
        raw[-1] = ord("x")
    else:  # its declared length: shorter than its bytes, or past the batch and the reply
        raw[0:4] = (len(raw) - 6 if how == "shorter" else len(raw) + 64).to_bytes(4, "little")
    return bytes(raw)


# A document of a batch whose own framing is broken. The driver would take it on trust: abort
# the process for the first two, end the batch there (an answer 200 without the records) for
# the others.
@pytest.mark.parametrize("how, in_get_more", [
    ("shorter", False), ("unterminated", False), ("past", False), ("past", True),
], ids=["declared-shorter", "last-byte-not-zero", "past-the-first-batch", "past-a-getmore-batch"])
def test_broken_framing_fails_its_lookup_alone(mock_mongo, start_service, how, in_get_more):
    svc = start_service({"DB": mock_mongo.uri})
    lookups = [go(svc.get, USD_QUERY) for _ in range(2)]  # on two connections
    finds = [mock_mongo.receives_command("find") for _ in range(2)]
    docs = [mock.encode({"_id": "ok", "char_code": "USD"}),
            _broken_framing({"_id": "bad", "char_code": "USD"}, how)]
    if in_get_more:
        mock.reply_cursor(finds[0], [{"_id": "first", "char_code": "USD"}], cursor_id=42)
        mock.reply_raw(mock_mongo.receives_command("getMore"),
                       mock.cursor_bytes("test.valute", docs, batch="nextBatch"))
    else:
        mock.reply_raw(finds[0], mock.cursor_bytes("test.valute", docs, cursor_id=7))
        kill = mock_mongo.receives_command("killCursors")  # the cursor is closed all the same
        assert kill["cursors"] == [7]
        kill.ok()
    mock.reply_cursor(finds[1], [{"_id": "other", "char_code": "USD"}])
    # Either lookup's find may have come first.
    answered = sorted((r.status, r.json()) for r in (lookup() for lookup in lookups))
    assert answered[1] == (500, {"message": "Document is corrupted"}), answered
    assert answered[0][0] == 200 and [r["id"] for r in answered[0][1]["currency"]] == ["other"]
    assert svc.returncode is None
    # Both connections read the next replies as usual.
    again = [go(svc.get, USD_QUERY) for _ in range(2)]
    for find in [mock_mongo.receives_command("find") for _ in again]:
        mock.reply_cursor(find, [{"_id": "next", "char_code": "USD"}])
    for answer in again:
        resp = answer()
        assert resp.status == 200 and [r["id"] for r in resp.json()["currency"]] == ["next"]


def test_invalid_utf8_in_a_string_is_no_corruption(mock_mongo, start_service):
    raw = bytearray(mock.encode({"_id": "x", "name": "ab", "char_code": "USD"}))
    at = raw.index(b"ab\x00")
    raw[at:at + 2] = b"\xff\xfe"
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, USD_QUERY)
    find = mock_mongo.receives_command("find")
    mock.reply_raw(find, mock.cursor_bytes("test.valute", [bytes(raw)]))
    resp = answer()
    assert resp.status == 200, resp.body
    assert b'"name":"\\ufffd\\ufffd"' in resp.body


@pytest.mark.parametrize("key, status", [
    ("n\u00e9".encode(), 200),
    (b"nn\xff", 500),
], ids=["utf-8", "not-utf-8"])
def test_a_key_that_is_not_utf8_is_corruption(mock_mongo, start_service, key, status):
    raw = mock.encode({"_id": "k", "char_code": "USD", "zzz": 1}).replace(b"zzz\x00", key + b"\x00")
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, USD_QUERY)
    find = mock_mongo.receives_command("find")
    mock.reply_raw(find, mock.cursor_bytes("test.valute", [raw]))
    resp = answer()
    assert resp.status == status, resp.body
    if status == 500:
        assert resp.json() == {"message": "Document is corrupted"}


def _record_nesting(depth, innermost):
    """A USD record whose key "n" holds `depth` documents, each inside the last, around the
    document `innermost` (raw bytes); built in one pass, as deep as wanted."""
    lengths = range(len(innermost) + 8 * depth, len(innermost), -8)
    nested = (b"".join(struct.pack("<i", n) + b"\x03n\x00" for n in lengths) + innermost
              + b"\x00" * depth)
    top = mock.encode({"_id": "deep", "char_code": "USD"})[4:-1] + b"\x03n\x00" + nested
    return struct.pack("<i", len(top) + 5) + top + b"\x00"


# A string whose length runs past the end of its document.
_BROKEN = b"\x0e\x00\x00\x00\x02s\x00" + struct.pack("<i", 1000) + b"x\x00\x00"


@pytest.mark.parametrize("innermost, status, body", [
    (mock.encode({"x": 1}), 200, {"currency": [{"id": "deep", "name": "", "char_code": "USD",
                                                "nominal": 0, "value": 0, "date": 0}]}),
    (_BROKEN, 500, {"message": "Document is corrupted"}),
], ids=["intact", "broken-at-the-bottom"])
def test_deeply_nested_document_is_checked_without_exhausting_the_stack(
        mock_mongo, start_service, innermost, status, body):
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, USD_QUERY)
    find = mock_mongo.receives_command("find")
    record = _record_nesting(200_000, innermost)
    mock.reply_raw(find, mock.cursor_bytes("test.valute", [record]))
    resp = answer()
    assert (resp.status, resp.json()) == (status, body)
    assert svc.get("/currency").status == 500 and svc.returncode is None


def test_lookups_waiting_for_the_database_hold_up_no_other_request(mock_mongo, start_service):
    svc = start_service({"DB": mock_mongo.uri})
    held = [go(svc.get, USD_QUERY) for _ in range(6)]  # spread over every event loop
    finds = [mock_mongo.receives_command("find") for _ in held]
    # While six lookups wait for their replies, requests on the same loops are answered.
    for _ in range(10):
        assert svc.get("/missing").status == 404
    answered = go(svc.get, USD_QUERY)
    mock.reply_cursor(mock_mongo.receives_command("find"), [{"_id": "late", "char_code": "USD"}])
    assert answered().json()["currency"][0]["id"] == "late"
    for i, find in enumerate(finds):
        mock.reply_cursor(find, [{"_id": str(i), "char_code": "USD"}])
    assert sorted(r().json()["currency"][0]["id"] for r in held) == [str(i) for i in range(6)]


def nproc(svc, soft):
    """Sets the service's soft limit of processes and threads; only its own account may."""
    soft = "unlimited" if soft == resource.RLIM_INFINITY else soft
    subprocess.run(["prlimit", f"--pid={svc.pid}", f"--nproc={soft}:"], user=svc.user,
                   check=True, timeout=10)


def test_a_lookup_on_a_new_connection_needs_no_new_thread(mock_mongo, start_service):
    # Root may start threads past any limit; another account may not.
    svc = start_service({"DB": mock_mongo.uri}, user="nobody")
    held = go(svc.get, USD_QUERY)
    find = mock_mongo.receives_command("find")  # its connection is made; a second one is needed
    nproc(svc, 1)
    try:
        second = go(svc.get, USD_QUERY)
        mock.reply_cursor(mock_mongo.receives_command("find"), [{"_id": "new", "char_code": "USD"}])
        assert second().json()["currency"][0]["id"] == "new"
    finally:
        nproc(svc, resource.getrlimit(resource.RLIMIT_NPROC)[1])  # the inherited hard limit
    mock.reply_cursor(find, [{"_id": "held", "char_code": "USD"}])
    assert held().json()["currency"][0]["id"] == "held"


@pytest.mark.slow
def test_secondary_alone_lets_start_up_succeed_but_not_primary_reads(mock_replica_set,
                                                                      start_service):
    rs = mock_replica_set(members=2, primary=0)
    primary, secondary = rs.members
    primary.stop()
    svc = start_service({"DB": rs.uri}, timeout=30)
    assert started(svc)
    began = time.monotonic()
    resp = svc.get(USD_QUERY, timeout=40)
    assert (resp.status, resp.json()) == (500, {"message": "no reachable servers"})
    assert time.monotonic() - began >= 9, "server selection waits for its 10 s time-out"
    assert secondary.history("find") == []
