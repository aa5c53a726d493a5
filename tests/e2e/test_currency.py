"""GET /currency through the real binary: binding, answers, request IDs and the log records.

The scripted peer shows which filter a request binds to; a binding failure never reaches it.
"""
import http.client
import json
import re

import pytest
from bson.int64 import Int64
from mockupdb import go

from support import mock_mongo as mock, wire

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
NULL_ANSWER = b'{"currency":null}\n'
MAX, MIN = 2**63 - 1, -(2**63)


def filter_for(date=0, code=""):
    if date and code:
        return {"$and": [{"char_code": code}, {"date": Int64(date)}]}
    return {"date": Int64(date)} if date else {"char_code": code}


def bad_int(quoted, reason="invalid syntax"):
    text = f"ParseInt: parsing {quoted}: {reason}"
    return f"code=400, message={text}, internal={text}"


UNSUPPORTED = "code=415, message=Unsupported Media Type"
EOF = "code=400, message=EOF, internal=EOF"


@pytest.fixture
def peer_service(mock_mongo, start_service):
    return start_service({"DB": mock_mongo.uri})


def expect_lookup(svc, peer, want_filter, method="GET", path="/currency", **request):
    """The request reaches the peer with `want_filter` and is answered 200 null."""
    answer = go(svc.request, method, path, **request)
    find = peer.receives_command("find")
    sent = find.doc["filter"]
    mock.reply_cursor(find, [])
    resp = answer()
    assert sent == want_filter
    assert (resp.status, resp.body) == (200, NULL_ANSWER)


def expect_refusal(svc, peer, message, path="/currency", **request):
    """The request is answered 500 with `message` and never reaches the peer."""
    resp = svc.request("GET", path, **request)
    assert (resp.status, resp.header("Content-Type")) == (500, "application/json; charset=UTF-8")
    assert resp.json() == {"message": message}
    assert peer.history("find") == []


# --- query ---------------------------------------------------------------------------------------
@pytest.mark.parametrize("query, want", [
    ("date=20261215", filter_for(20261215)),
    ("date=0&char_code=USD", filter_for(code="USD")),
    ("date=&char_code=USD", filter_for(code="USD")),
    (f"date={MAX}", filter_for(MAX)),
    (f"date={MIN}", filter_for(MIN)),
    ("date=%2B5", filter_for(5)),
    ("date=-5", filter_for(-5)),
    ("date=1&date=2", filter_for(1)),
    ("DATE=5", filter_for(5)),
    ("date=5&DATE=7", filter_for(5)),
    ("date=5;char_code=USD", filter_for(5, "USD")),
    ("Char_Code=EUR", filter_for(code="EUR")),
    ("char_code=+USD", filter_for(code=" USD")),
    ("char_code=usd", filter_for(code="usd")),
    ("date=5&char_code=%zz", filter_for(5)),
    ("char_code=%E2%82%AC&other=1", filter_for(code="€")),
])
def test_query_binds_date_and_char_code(peer_service, mock_mongo, query, want):
    expect_lookup(peer_service, mock_mongo, want, path="/currency?" + query)


@pytest.mark.parametrize("query, message", [
    ("", "all filter param empty"),
    ("date=0", "all filter param empty"),
    ("date=", "all filter param empty"),
    ("date=abc", bad_int('"abc"')),
    ("date=abc&char_code=USD", bad_int('"abc"')),
    (f"date={MAX + 1}", bad_int(f'"{MAX + 1}"', "value out of range")),
    (f"date={MIN - 1}", bad_int(f'"{MIN - 1}"', "value out of range")),
    ("date=+5", bad_int('" 5"')),
    ("date=%205", bad_int('" 5"')),
    ("date=5.0", bad_int('"5.0"')),
    ("date=1e3", bad_int('"1e3"')),
    ("date=%22%5C%0A", bad_int(r'"\"\\\n"')),
])
def test_query_failures_answer_500_with_their_text(peer_service, mock_mongo, query, message):
    expect_refusal(peer_service, mock_mongo, message, path="/currency?" + query)


def test_pretty_changes_only_indentation(peer_service, mock_mongo):
    answer = go(peer_service.get, "/currency?pretty&date=5")
    find = mock_mongo.receives_command("find")
    assert find.doc["filter"] == filter_for(5)
    mock.reply_cursor(find, [])
    assert answer().body == b'{\n  "currency": null\n}\n'


# --- body ----------------------------------------------------------------------------------------
JSON = {"Content-Type": "application/json"}
XML = {"Content-Type": "application/xml"}
MULTIPART = {"Content-Type": "multipart/form-data; boundary=XyZ"}
FORM_BODY = (b"--XyZ\r\nContent-Disposition: form-data; name=\"Date\"\r\n\r\n7\r\n"
             b"--XyZ\r\nContent-Disposition: form-data; name=\"charcode\"\r\n\r\nEUR\r\n--XyZ--\r\n")


@pytest.mark.parametrize("query, headers, body, want", [
    ("date=5", JSON, b'{"date":7}', filter_for(7)),
    ("date=5&char_code=USD", JSON, b'{"DATE":7,"char_code":null} trailing', filter_for(7, "USD")),
    ("", XML, b"<r><Date> 7 </Date><CharCode>EUR</CharCode></r>", filter_for(7, "EUR")),
    ("date=5", {"Content-Type": "text/xml"}, b"<r><CharCode>EUR</CharCode></r>",
     filter_for(5, "EUR")),
    ("date=5&charcode=EUR&char_code=USD", {"Content-Type": "application/x-www-form-urlencoded"},
     b"Date=9", filter_for(5, "EUR")),
    ("", MULTIPART, FORM_BODY, filter_for(7, "EUR")),
    ("date=5", {"Content-Type": "text/plain", "Content-Length": "0"}, b"", filter_for(5)),
    ("", XML, "<r><Date>&#160;5\u3000</Date></r>".encode(), filter_for(5)),
    ("", JSON, b'{"x\\udc00":["\\ud800"],"char_code":"\\ud800X"}', filter_for(code="\ufffdX")),
], ids=["json over query", "json null keeps query", "xml", "text/xml", "urlencoded reads query",
        "multipart", "declared empty", "xml unicode space", "json lone surrogates"])
def test_body_binds_over_query(peer_service, mock_mongo, query, headers, body, want):
    expect_lookup(peer_service, mock_mongo, want, path="/currency?" + query, headers=headers,
                  body=body)


@pytest.mark.parametrize("headers, body, message", [
    ({}, b"x", UNSUPPORTED),
    ({"Content-Type": "text/plain"}, b"date=5", UNSUPPORTED),
    (JSON, b" ", EOF),
    (JSON, b'{"date":7', "code=400, message=unexpected EOF, internal=unexpected EOF"),
    (JSON, b"{x}", "code=400, message=Syntax error: offset=1, error=syntax error, "
                   "internal=syntax error"),
    (JSON, b'{"date":"7"}', "code=400, message=Unmarshal type error: expected=int64, got=string, "
                            "field=date, offset=10, internal=cannot decode JSON string into field "
                            "date of type int64"),
    (XML, b"", "all filter param empty"),
    (XML, b"<r>\n<Date>7</Dat></r>",
     "code=400, message=Syntax error: line=2, error=XML syntax error on line 2: mismatched tag, "
     "internal=XML syntax error on line 2: mismatched tag"),
    (XML, b"<r><Date>7x</Date></r>", bad_int('"7x"')),
    (XML, b"<r><Date> \n</Date></r>", bad_int('""')),
    ({"Content-Type": "multipart/form-data"}, FORM_BODY,
     "code=400, message=no multipart boundary param in Content-Type, "
     "internal=no multipart boundary param in Content-Type"),
], ids=["no content type", "other content type", "json blank", "json cut short", "json syntax",
        "json type", "xml declared empty", "xml syntax", "xml bad date", "xml blank date",
        "multipart no boundary"])
def test_body_failures_answer_500_with_their_text(peer_service, mock_mongo, headers, body,
                                                  message):
    expect_refusal(peer_service, mock_mongo, message, headers=headers, body=body)


def test_malformed_query_escape_fails_form_binding(peer_service, mock_mongo):
    text = 'invalid URL escape "%zz"'
    expect_refusal(peer_service, mock_mongo, f"code=400, message={text}, internal={text}",
                   path="/currency?date=5&x=%zz",
                   headers={"Content-Type": "application/x-www-form-urlencoded"}, body=b"a=b")


def chunked_get(svc, query, content_type, chunks):
    """A GET whose body has no declared length; the raw answer bytes."""
    body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    return svc.raw(b"GET /currency?" + query + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                   b"Content-Type: " + content_type + b"\r\nTransfer-Encoding: chunked\r\n\r\n"
                   + body)


def test_chunked_bodies_take_part(peer_service, mock_mongo):
    empty = chunked_get(peer_service, b"date=5", b"application/json", [])
    assert empty.startswith(b"HTTP/1.1 500 ")
    assert empty.endswith(json.dumps({"message": EOF}, separators=(",", ":")).encode() + b"\n")

    answer = go(chunked_get, peer_service, b"date=5", b"application/json", [b'{"da', b'te":7}'])
    find = mock_mongo.receives_command("find")
    assert find.doc["filter"] == filter_for(7)
    mock.reply_cursor(find, [])
    assert answer().endswith(b"\r\n\r\n" + NULL_ANSWER)


# --- request IDs and log records ------------------------------------------------------------------
def test_failed_binding_is_logged_with_its_request_id(peer_service):
    resp = peer_service.get("/currency?date=abc")
    record = peer_service.wait_for_record(lambda r: r.get("msg") == "False bind response")
    assert UUID.match(record["req-id"]), record
    assert record["controller"] == "GetCurrency"
    assert record["Error"] == resp.json()["message"] == bad_int('"abc"')
    assert record["level"] == "debug"
    assert not any("Get Currency" in r for r in peer_service.records())


def test_records_of_one_lookup_come_in_order_under_one_request_id(peer_service, mock_mongo):
    answer = go(peer_service.get, "/currency?date=5&char_code=%3CUSD%3E")
    mock.reply_cursor(mock_mongo.receives_command("find"), [])
    assert answer().status == 200
    peer_service.wait_for_record(lambda r: "Find Currency" in r)
    keys = ("Get Currency", "GetCurrency Service ", "Find Currency")
    mine = [r for r in peer_service.records() if any(k in r for k in keys)]
    assert [next(k for k in keys if k in r) for r in mine] == list(keys)
    bound = mine[0]
    assert (bound["level"], bound["msg"]) == ("debug", "")
    assert bound["Response"] == {"date": 5, "char_code": "<USD>"}
    ids = {r[k] for r, k in zip(mine, keys)}
    assert len(ids) == 1 and UUID.match(ids.pop())


def test_lookup_of_a_client_that_has_gone_is_cancelled_before_the_database(peer_service,
                                                                          mock_mongo):
    # The client sends its request and closes its side at once; the service finds the connection
    # closed before the lookup, answers 200 with an empty list and sends nothing to the database.
    reply = wire.converse(peer_service, b"GET /currency?char_code=USD HTTP/1.1\r\nHost: t\r\n\r\n",
                          half_close=True)
    ((status, _, body),) = wire.parse_responses(reply.data)
    assert (status, body) == (200, b'{"currency":[]}\n')
    cancel = peer_service.wait_for_record(
        lambda r: "GetCurrency service cancel" in r or "Find Currency cancel" in r)
    req_id = cancel.get("GetCurrency service cancel") or cancel.get("Find Currency cancel")
    assert UUID.match(req_id) and cancel["level"] == "debug"
    assert mock_mongo.history("find") == []


def test_every_request_gets_a_fresh_id_that_the_client_never_sees(peer_service):
    conn = http.client.HTTPConnection(peer_service.connect_host, peer_service.port, timeout=10)
    answers, local_ends = [], set()
    try:
        for _ in range(3):
            conn.request("GET", "/currency")
            resp = conn.getresponse()
            answers.append((resp.getheaders(), resp.read()))
            local_ends.add(conn.sock.getsockname())
    finally:
        conn.close()
    assert len(local_ends) == 1, "the three requests shared one keep-alive connection"
    answers.append((peer_service.get("/currency").headers, b""))

    peer_service.wait_for_record(
        lambda r: len([x for x in peer_service.records() if "Get Currency" in x]) == 4)
    ids = [r["Get Currency"] for r in peer_service.records() if "Get Currency" in r]
    assert all(UUID.match(i) for i in ids), ids
    assert len(set(ids)) == 4
    for headers, body in answers:
        seen = repr(headers).encode() + body
        assert not any(i.encode() in seen for i in ids)
    assert all(body == b'{"message":"all filter param empty"}\n' for _, body in answers[:3])


# --- a real database ------------------------------------------------------------------------------
USD_1215 = {"id": "gP\ufffd\ufffd\ufffd\ufffd\ufffd\u0000\u0000\u0000\u0000%", "name": "US Dollar",
            "char_code": "USD", "nominal": 1, "date": 20261215, "value": 78.5451}


@pytest.mark.parametrize("query, check", [
    ("char_code=USD", lambda found: sorted(r["date"] for r in found) == [
        20261209, 20261210, 20261211, 20261212, 20261215]),
    ("date=20261215", lambda found: len(found) == 9 and {r["date"] for r in found} == {20261215}),
    ("date=20261215&char_code=USD", lambda found: found == [USD_1215]),
], ids=["by code", "by date", "by both"])
def test_lookups_against_a_real_database(ferretdb, start_service, query, check):
    svc = start_service({"DB": ferretdb.uri})
    resp = svc.get("/currency?" + query)
    assert resp.status == 200, resp.body
    assert check(resp.json()["currency"]), resp.body


def test_real_database_answers(ferretdb, start_service):
    svc = start_service({"DB": ferretdb.uri})
    assert (svc.get("/currency?char_code=XXX").status, svc.get("/currency?date=1").body) == (
        200, NULL_ANSWER)
    resp = svc.get("/currency")
    assert (resp.status, resp.body) == (500, b'{"message":"all filter param empty"}\n')
