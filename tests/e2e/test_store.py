"""Currency lookups through the real binary: filter documents, matching and record decoding."""
import datetime

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.son import SON
from mockupdb import go

from support import mock_mongo as mock

NULL_ANSWER = b'{"currency":null}\n'


def typed(value):
    """`value` with the BSON type of every leaf spelled out, so 5 and Int64(5) differ."""
    if isinstance(value, dict):
        return [(key, typed(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [typed(item) for item in value]
    return (type(value).__name__, value)


# --- a real database ---------------------------------------------------------------------------
@pytest.fixture
def extra_rates(ferretdb):
    """Insert documents into test.valute for one test and remove them afterwards."""
    inserted = []

    def insert(*docs):
        with ferretdb.client() as client:
            client.test.valute.insert_many(list(docs))
        inserted.extend(d["_id"] for d in docs)

    yield insert
    with ferretdb.client() as client:
        client.test.valute.delete_many({"_id": {"$in": inserted}})


def test_date_matches_whatever_number_type_stores_it(ferretdb, extra_rates, start_service):
    extra_rates(
        {"_id": "as-int32", "char_code": "AAA", "date": 20991231, "value": 1.5},
        {"_id": "as-int64", "char_code": "BBB", "date": Int64(20991231), "value": 2.5},
        {"_id": "as-double", "char_code": "CCC", "date": 20991231.0, "value": 3.5},
        {"_id": "other-day", "char_code": "AAA", "date": 20991230},
    )
    svc = start_service({"DB": ferretdb.uri})
    resp = svc.get("/currency?date=20991231")
    assert resp.status == 200, resp.body
    found = sorted(resp.json()["currency"], key=lambda r: r["id"])
    assert [(r["id"], r["date"], r["value"]) for r in found] == [
        ("as-double", 20991231, 3.5), ("as-int32", 20991231, 1.5), ("as-int64", 20991231, 2.5)]
    # Missing fields come out as zero values, never left out.
    assert found[0] == {"id": "as-double", "name": "", "char_code": "CCC", "nominal": 0,
                        "date": 20991231, "value": 3.5}


def test_char_code_matches_with_letter_case(ferretdb, extra_rates, start_service):
    extra_rates({"_id": "lower-usd", "name": "lower", "char_code": "usd", "nominal": 1,
                 "date": 20991229, "value": 1})
    svc = start_service({"DB": ferretdb.uri})

    lower = svc.get("/currency?char_code=usd").json()["currency"]
    assert [r["id"] for r in lower] == ["lower-usd"]

    both = svc.get("/currency?char_code=USD&date=20261215").json()["currency"]
    assert [(r["char_code"], r["date"], r["name"]) for r in both] == [("USD", 20261215, "US Dollar")]
    # An ObjectId comes out as its 12 raw bytes, made JSON-safe.
    assert len(both[0]["id"]) == 12


@pytest.mark.parametrize("query", ["date=1", "char_code=XXX", "char_code=usd&date=20261215"])
def test_nothing_matching_answers_null(ferretdb, start_service, query):
    svc = start_service({"DB": ferretdb.uri})
    resp = svc.get("/currency?" + query)
    assert (resp.status, resp.body) == (200, NULL_ANSWER)


def test_lookup_logs_service_and_store_records_under_one_request_id(ferretdb, start_service):
    svc = start_service({"DB": ferretdb.uri})
    assert svc.get("/currency?char_code=EUR").status == 200
    service = svc.wait_for_record(lambda r: "GetCurrency Service " in r)
    store = svc.wait_for_record(lambda r: "Find Currency" in r)
    assert len(service["GetCurrency Service "]) == 36
    assert store["Find Currency"] == service["GetCurrency Service "]
    for record in (service, store):
        assert (record["level"], record["msg"]) == ("debug", "")


# --- a scripted peer -----------------------------------------------------------------------------
@pytest.mark.parametrize("query, want", [
    ("date=20261215", {"date": Int64(20261215)}),
    ("date=5", {"date": Int64(5)}),
    ("date=-3", {"date": Int64(-3)}),
    ("char_code=usd", {"char_code": "usd"}),
    ("date=5&char_code=USD", {"$and": [{"char_code": "USD"}, {"date": Int64(5)}]}),
], ids=["date", "small date", "negative date", "code", "both"])
def test_filter_document_has_exact_shape_and_types(mock_mongo, start_service, query, want):
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, "/currency?" + query)
    find = mock_mongo.receives_command("find")
    sent = bson.BSON(find.raw_doc).decode(CodecOptions(document_class=SON))
    mock.reply_cursor(find, [])
    assert sent["find"] == "valute"
    assert typed(sent["filter"]) == typed(SON(want))
    resp = answer()
    assert (resp.status, resp.body) == (200, NULL_ANSWER)


def test_empty_filter_is_refused_before_any_query(mock_mongo, start_service):
    svc = start_service({"DB": mock_mongo.uri})
    resp = svc.get("/currency")
    assert (resp.status, resp.json()) == (500, {"message": "all filter param empty"})
    failed = svc.wait_for_record(lambda r: r.get("service") == "GetCurrency")
    assert failed["Error"] == "all filter param empty"
    store = svc.wait_for_record(lambda r: "Find Currency" in r)
    assert store["Find Currency"] == failed["req-id"]
    assert mock_mongo.history("find") == []


def test_odd_bson_types_in_stored_documents_decode_by_the_rules(mock_mongo, start_service):
    docs = [
        {"_id": bson.ObjectId("6750f1a0c0ffee0000000001"), "name": None,
         "char_code": bson.Binary(b"USD", 0), "nominal": 1, "date": 2.9, "value": "78.6",
         "extra": 5},
        {"_id": "plain", "name": bson.Code("f()"), "char_code": "EUR", "nominal": bson.MaxKey(),
         "date": -2.9, "value": bson.Timestamp(1, 2)},
        {"_id": bson.Binary(b"\x01\x02", 4), "name": bson.Binary(b"old", 2),
         "char_code": bson.Decimal128("1"), "nominal": datetime.datetime(2026, 12, 15),
         "date": bson.MinKey(), "value": True},
    ]
    svc = start_service({"DB": mock_mongo.uri})
    answer = go(svc.get, "/currency?char_code=USD")
    mock.reply_cursor(mock_mongo.receives_command("find"), docs)
    resp = answer()
    assert resp.status == 200, resp.body
    assert resp.body == (
        rb'{"currency":['
        rb'{"id":"gP\ufffd\ufffd\ufffd\ufffd\ufffd\u0000\u0000\u0000\u0000\u0001","name":"",'
        rb'"char_code":"USD","nominal":1,"date":2,"value":0},'
        rb'{"id":"plain","name":"","char_code":"EUR","nominal":9223372036854776000,"date":-2,'
        rb'"value":4294967298},'
        rb'{"id":"","name":"old","char_code":"","nominal":0,"date":-9223372036854775808,"value":1}'
        rb']}' b"\n")
