"""Hostile requests: whatever a single request holds, it is answered or refused with a small
answer, and the service serves the next request at once."""
import pytest

from support.wire import converse, parse_responses

# Every answer stays far below this, however much of the client's input it quotes.
ANSWER_BOUND = 16 << 10


def request(headers=b"", body=b"", target=b"/currency?date=1"):
    """A request that closes its connection after the answer, so the exchange ends there."""
    return (b"GET " + target + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers
            + b"\r\n" + body)


def sized(content_type, body):
    return request(b"Content-Type: " + content_type + b"\r\nContent-Length: %d\r\n" % len(body),
                   body)


def chunked(content_type, framing):
    return request(b"Content-Type: " + content_type + b"\r\nTransfer-Encoding: chunked\r\n",
                   framing)


def multipart(boundary, body):
    return sized(b"multipart/form-data; boundary=" + boundary, body)


# Ten levels of entities, each ten times the one below; a few hundred bytes that would expand
# to tens of megabytes.
LAUGHS = (b'<!DOCTYPE r [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">'
          + b"".join(b'<!ENTITY %c "%s">' % (c, b"&%c;" % (c - 1) * 10) for c in b"bcdefg")
          + b"]><r><CharCode>&g;</CharCode></r>")
NEAR_MISS = b"--" + b"b" * 69 + b"x\r\n"  # a boundary of 70 b's but for its last character

HOSTILE = {
    # name: (request, status, text the answer holds)
    "multipart boundary over 70 characters": (
        multipart(b"b" * 10000, (b"--" + b"b" * 9999 + b"x") * 100),
        500, b"boundary longer than 70 characters"),
    "multipart lines of near-miss delimiters": (
        multipart(b"b" * 70, b"--" + b"b" * 70 + b"\r\n\r\n" + NEAR_MISS * ((3 << 20) // len(NEAR_MISS))),
        500, b"part not closed by a boundary delimiter"),
    "multipart one line of near-miss delimiters": (
        multipart(b"b" * 70, (b"--" + b"b" * 69) * ((3 << 20) // 71)),
        500, b"no boundary delimiter in body"),
    "multipart part header of control bytes": (
        multipart(b"b", b"--b\r\n" + b"\x01" * (3 << 20) + b"\r\n\r\n7\r\n--b--"),
        500, b"(cut at 1024 of 3145728 bytes)"),
    "XML nested entities": (sized(b"application/xml", LAUGHS), 500,
                            b"entity declarations are not allowed"),
    "XML nested elements": (sized(b"application/xml", b"<a>" * 100000), 500,
                            b"elements nested too deeply"),
    "JSON nested arrays": (sized(b"application/json", b"[" * 100000), 500, b"Syntax error"),
    "JSON number of 3 MB": (sized(b"application/json", b'{"date":1.' + b"5" * (3 << 20) + b"}"),
                            500, b"(cut at 1024 of 3145730 bytes)"),
    "JSON char_code of 3 MB": (
        sized(b"application/json", b'{"char_code":"' + b"<" * (3 << 20) + b'"}'), 200,
        b'{"currency":null}'),
    "query date of 300 KB of control bytes": (
        request(target=b"/currency?date=" + b"%01" * 300000), 500,
        b"(cut at 1024 of 300000 bytes)"),
    "chunk extension that never ends": (
        chunked(b"application/json", b"1;" + b"e" * (64 << 10)), 400, b"Bad Request"),
    "chunk-size line of zeros that never ends": (
        chunked(b"application/json", b"0" * (64 << 10)), 400, b"Bad Request"),
    "trailer that never ends": (
        chunked(b"application/json", b'7\r\n{"a":1}\r\n0\r\nX-T: ' + b"t" * (64 << 10)),
        431, b"Request Header Fields Too Large"),
}


@pytest.fixture(scope="module")
def service(empty_lookup_service):
    """One service on a scripted peer that answers every find with no documents."""
    return empty_lookup_service


@pytest.mark.parametrize("data,status,holds", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_request_gets_a_small_answer_and_serving_goes_on(service, data, status, holds):
    reply = converse(service, data, timeout=30)
    assert reply.closed, f"connection left open; got {reply.data[:200]!r}"
    assert len(reply.data) <= ANSWER_BOUND, reply.data[:200]
    answers = parse_responses(reply.data)
    assert [s for s, _, _ in answers] == [status], reply.data[:500]
    assert holds in answers[0][2], answers[0][2][:500]

    after = service.get("/currency?date=2")
    assert (after.status, after.json()) == (200, {"currency": None}), after.body
