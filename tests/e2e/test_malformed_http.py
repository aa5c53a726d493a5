"""Hostile and broken HTTP input: every malformed request is refused by the HTTP layer (a 4xx
answer, 501 for a transfer coding it cannot undo, 505 for HTTP/2 and later, or the connection
closed), never reaches routing, cannot smuggle a second request
through its body, and leaves the service serving fresh connections."""
import itertools

import pytest

from support.wire import converse, parse_responses

# Each request below would reach the currency endpoint if it were routed, which logs one record
# per request ("Get Currency" or "False bind response"): that is how routing is detected.
GOOD = b"GET /currency?date=1 HTTP/1.1\r\nHost: t\r\n"
SMUGGLED = b"GET /currency?date=2 HTTP/1.1\r\nHost: t\r\n\r\n"


def post(headers, body=b""):
    return b"POST /x HTTP/1.1\r\nHost: t\r\n" + headers + b"\r\n" + body


def chunked(body):
    return b"GET /currency?date=3 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body


MARKERS_FROM = 900001
_markers = itertools.count(MARKERS_FROM)


@pytest.fixture(scope="module")
def service(empty_lookup_service):
    """One service on a scripted peer that answers every find with no documents."""
    return empty_lookup_service


def is_marker(record):
    return record.get("Response", {}).get("date", 0) >= MARKERS_FROM


def served_afresh(process):
    """A new connection is served normally. Returns how many requests other than these checks
    reached the endpoint, counted once this check's record is in, so that every record of
    earlier requests has been read too."""
    marker = next(_markers)
    resp = process.get(f"/currency?date={marker}")
    assert (resp.status, resp.json()) == (200, {"currency": None}), resp.body
    process.wait_for_record(lambda r: r.get("Response", {}).get("date") == marker)
    assert process.returncode is None
    return sum(1 for r in process.records()
               if ("Get Currency" in r and not is_marker(r))
               or r.get("msg") == "False bind response")


REFUSED = {
    # request line
    "garbage": b"GARBAGE\r\n\r\n",
    "two blanks": b"GET  /currency?date=1 HTTP/1.1\r\nHost: t\r\n\r\n",
    "extra token": b"GET /currency?date=1 HTTP/1.1 x\r\nHost: t\r\n\r\n",
    "no version": b"GET /currency?date=1\r\n\r\n",
    "lower-case version": b"GET /currency?date=1 http/1.1\r\nHost: t\r\n\r\n",
    "HTTP/2.0": b"GET /currency?date=1 HTTP/2.0\r\nHost: t\r\n\r\n",
    "HTTP/0.9": b"GET /currency?date=1 HTTP/0.9\r\nHost: t\r\n\r\n",
    "HTTP/10.1": b"GET /currency?date=1 HTTP/10.1\r\nHost: t\r\n\r\n",
    "HTTP/2 preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "NUL in method": b"G\x00T /currency?date=1 HTTP/1.1\r\nHost: t\r\n\r\n",
    "NUL in target": b"GET /currency?date=1\x00 HTTP/1.1\r\nHost: t\r\n\r\n",
    "bare CR": b"GET /currency?date=1 HTTP/1.1\rHost: t\r\n\r\n",
    "bad escape in path": b"GET /currency%zz?date=1 HTTP/1.1\r\nHost: t\r\n\r\n",
    # header fields
    "no Host": b"GET /currency?date=1 HTTP/1.1\r\n\r\n",
    "two Host fields": GOOD + b"Host: u\r\n\r\n",
    "blank in Host": b"GET /currency?date=1 HTTP/1.1\r\nHost: a b\r\n\r\n",
    "slash in Host": b"GET /currency?date=1 HTTP/1.1\r\nHost: a/b\r\n\r\n",
    "8-bit Host": b"GET /currency?date=1 HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n",
    "no colon": GOOD + b"bad header\r\n\r\n",
    "blank in name": GOOD + b"X Y: a\r\n\r\n",
    "blank before colon": GOOD + b"X-A : a\r\n\r\n",
    "empty name": GOOD + b": a\r\n\r\n",
    "8-bit name": GOOD + b"X-\xc3\xa9: a\r\n\r\n",
    "NUL in name": GOOD + b"X\x00A: a\r\n\r\n",
    "NUL in value": GOOD + b"X-A: a\x00b\r\n\r\n",
    "control in value": GOOD + b"X-A: a\x01b\r\n\r\n",
    "fold before any field": b"GET /currency?date=1 HTTP/1.1\r\n X-A: a\r\nHost: t\r\n\r\n",
    # body framing; the body of each holds a whole request that must not be routed
    "Content-Length not a number": GOOD + b"Content-Length: abc\r\n\r\n",
    "Content-Length negative": GOOD + b"Content-Length: -1\r\n\r\n",
    "Content-Length with sign": GOOD + b"Content-Length: +1\r\n\r\nx",
    "Content-Length overflows": GOOD + b"Content-Length: 99999999999999999999999\r\n\r\n",
    "Content-Length conflicting": post(b"Content-Length: 1\r\nContent-Length: 47\r\n", SMUGGLED),
    "Content-Length then chunked": post(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                                        b"0\r\n\r\n" + SMUGGLED),
    "chunked then Content-Length": post(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
                                        b"0\r\n\r\n" + SMUGGLED),
    "coding without chunked": post(b"Transfer-Encoding: gzip\r\n", SMUGGLED),
    "chunked not last": post(b"Transfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n" + SMUGGLED),
    "coding before chunked": post(b"Transfer-Encoding: gzip, chunked\r\n",
                                  b"0\r\n\r\n" + SMUGGLED),
    "coding before chunked in two fields": post(
        b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED),
    "unknown coding": post(b"Transfer-Encoding: xchunked\r\n", b"0\r\n\r\n" + SMUGGLED),
    "chunked twice": post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                          b"0\r\n\r\n" + SMUGGLED),
    "chunked in HTTP/1.0 with length": (
        b"POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 47\r\n\r\n"
        + SMUGGLED),
    # chunks
    "chunk size not hex": chunked(b"zz\r\nab\r\n0\r\n\r\n"),
    "chunk size negative": chunked(b"-1\r\nab\r\n0\r\n\r\n"),
    "chunk size overflows": chunked(b"10000000000000000\r\nab\r\n0\r\n\r\n"),
    "chunk longer than its size": chunked(b"2\r\nabc\r\n0\r\n\r\n"),
    "control in chunk extension": chunked(b"2;\x01\r\nab\r\n0\r\n\r\n"),
    "chunks over the body limit": chunked(b"800001\r\n" + b"a" * 65536),
    # size limits
    "one field over 1 MiB": GOOD + b"X-Big: " + b"a" * (1 << 20) + b"\r\n\r\n",
    "many fields over 1 MiB": GOOD + b"".join(b"X-%d: %s\r\n" % (i, b"a" * 1000)
                                              for i in range(1100)) + b"\r\n",
    "target over 1 MiB": b"GET /currency?date=1&x=" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n",
    "body over the limit": GOOD + b"Content-Length: 100000000\r\n\r\n",
}


@pytest.mark.parametrize("data", REFUSED.values(), ids=REFUSED.keys())
def test_malformed_request_is_refused_before_routing(service, data):
    before = served_afresh(service)
    reply = converse(service, data)
    assert reply.closed, f"connection left open; got {reply.data[:200]!r}"
    answers = parse_responses(reply.data)
    assert len(answers) <= 1 and all(400 <= status < 500 or status in (501, 505)
                                     for status, _, _ in answers), answers
    assert served_afresh(service) == before


CUT_SHORT = {
    "inside the request line": b"GET /currency?da",
    "inside the header": GOOD + b"X-A: a",
    "before the blank line": GOOD,
    "body shorter than its length": GOOD + b"Content-Type: application/json\r\n"
                                           b"Content-Length: 20\r\n\r\n{\"date\": 5",
    "inside a chunk": chunked(b"a\r\nabc"),
    "before the last chunk": chunked(b"3\r\nabc\r\n"),
}


@pytest.mark.parametrize("data", CUT_SHORT.values(), ids=CUT_SHORT.keys())
def test_request_cut_short_by_the_client_is_dropped(service, data):
    before = served_afresh(service)
    reply = converse(service, data, half_close=True)
    assert reply.closed
    answers = parse_responses(reply.data)
    assert all(status == 400 for status, _, _ in answers), answers
    assert served_afresh(service) == before


@pytest.mark.parametrize("bad", [
    b"GET /currency?date=1 HTTP/1.1\r\nHost: t\r\nbad\r\n\r\n",
    b"GET /currency?date=1 HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
    b"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + SMUGGLED,
], ids=["bad field", "bad length", "smuggling"])
def test_bad_request_pipelined_after_a_good_one(service, bad):
    before = served_afresh(service)
    reply = converse(service, GOOD + b"\r\n" + bad)
    assert reply.closed
    answers = parse_responses(reply.data)
    assert [status for status, _, _ in answers] == [200, 400]
    assert answers[0][2] == b'{"currency":null}\n'
    assert served_afresh(service) == before + 1


# HTTP/1.1 lets a server accept these instead of refusing them; what matters is that the body's
# end is unambiguous, so the request pipelined behind is read as a request of its own.
TOLERATED = {
    "Content-Length repeated with one value": b"Content-Length: 1\r\nContent-Length: 1\r\n",
    "Content-Length list of one value": b"Content-Length: 1, 1\r\n",
    "obsolete line folding": b"Content-Length: 1\r\nX-Folded: a\r\n b\r\n\tc\r\n",
}


@pytest.mark.parametrize("headers", TOLERATED.values(), ids=TOLERATED.keys())
def test_tolerated_framing_keeps_requests_apart(service, headers):
    before = served_afresh(service)
    reply = converse(service, post(headers, b"x") + GOOD + b"Connection: close\r\n\r\n")
    assert reply.closed
    answers = parse_responses(reply.data)
    assert [(status, body) for status, _, body in answers] == [
        (404, b'{"message":"Not Found"}\n'), (200, b'{"currency":null}\n')]
    assert served_afresh(service) == before + 1
