"""The HTTP layer seen by clients: routing answers, error bodies, keep-alive, pipelining,
malformed requests, abrupt handler failures and accept back-off."""
import os
import re
import resource
import socket
import struct
import time

import pytest

from support import mock_mongo as mock, net, service as svc
from support.wire import converse, parse_responses

JSON = "application/json; charset=UTF-8"
NOT_FOUND = b'{"message":"Not Found"}\n'
NOT_FOUND_PRETTY = b'{\n  "message": "Not Found"\n}\n'
NOT_ALLOWED = b'{"message":"Method Not Allowed"}\n'


@pytest.fixture(scope="module")
def service():
    """One service for the module, on a scripted MongoDB peer (routing needs no database)."""
    peer = mock.MockMongo().run()
    process = svc.Service(env={"DB": peer.uri}).start()
    yield process
    process.stop()
    peer.stop()


def exchange(service, request):
    """Send one raw request with Connection: close; returns (status, headers, body)."""
    (answer,) = parse_responses(service.raw(request))
    return answer


def request_bytes(method, target, extra=b""):
    return (f"{method} {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n".encode()
            + extra + b"\r\n")


@pytest.mark.parametrize("method,target,status,body", [
    ("GET", "/currency/", 404, NOT_FOUND),
    ("GET", "/Currency", 404, NOT_FOUND),
    ("GET", "/", 404, NOT_FOUND),
    ("GET", "//currency", 404, NOT_FOUND),
    ("GET", "/currencyX", 404, NOT_FOUND),
    ("GET", "/curr%65ncy", 404, NOT_FOUND),
    ("GET", "/./currency", 404, NOT_FOUND),
    ("POST", "/nowhere", 404, NOT_FOUND),
    ("BREW", "/nowhere", 404, NOT_FOUND),
    ("POST", "/currency", 405, NOT_ALLOWED),
    ("PUT", "/currency", 405, NOT_ALLOWED),
    ("DELETE", "/currency", 405, NOT_ALLOWED),
    ("OPTIONS", "/currency", 405, NOT_ALLOWED),
    ("PATCH", "/currency", 405, NOT_ALLOWED),
    ("get", "/currency", 405, NOT_ALLOWED),
    ("BREW", "/currency?date=20200101", 405, NOT_ALLOWED),
    ("GET", "/other?pretty", 404, NOT_FOUND_PRETTY),
    ("GET", "/other?pretty=false", 404, NOT_FOUND_PRETTY),
    ("GET", "/other?a=1&pretty", 404, NOT_FOUND_PRETTY),
    ("GET", "/other?Pretty", 404, NOT_FOUND),
    ("POST", "/currency?pretty", 405, b'{\n  "message": "Method Not Allowed"\n}\n'),
    ("GET", "http://example.test/other?pretty", 404, NOT_FOUND_PRETTY),
    ("GET", "http://example.test", 404, NOT_FOUND),
])
def test_routing_answers(service, method, target, status, body):
    got_status, headers, got_body = exchange(service, request_bytes(method, target))
    assert (got_status, got_body) == (status, body)
    assert headers["content-type"] == JSON
    assert "allow" not in headers


@pytest.mark.parametrize("target,status", [("/currency", 405), ("/nowhere", 404)])
def test_head_answers_carry_no_body_and_no_content_type(service, target, status):
    raw = service.raw(request_bytes("HEAD", target))
    head, _, rest = raw.partition(b"\r\n\r\n")
    assert head.startswith(f"HTTP/1.1 {status} ".encode())
    assert rest == b""
    assert b"content-type" not in head.lower()
    assert b"allow:" not in head.lower()


def test_pipelined_requests_are_answered_in_order_on_a_kept_connection(service):
    with socket.create_connection((service.connect_host, service.port), timeout=5) as s:
        s.sendall(b"GET /a HTTP/1.1\r\nHost: t\r\n\r\n"
                  b"POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                  b"POST /currency HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"3\r\nabc\r\n0\r\n\r\n"
                  b"GET /c?pretty HTTP/1.1\r\nHost: t\r\n\r\n")
        answers = read_answers(s, 4)
        assert [(a[0], a[2]) for a in answers] == [
            (404, NOT_FOUND), (404, NOT_FOUND), (405, NOT_ALLOWED), (404, NOT_FOUND_PRETTY)]
        # Still open: another request on the same connection is answered.
        s.sendall(b"GET /d HTTP/1.1\r\nHost: t\r\n\r\n")
        assert read_answers(s, 1)[0][0] == 404


def read_answers(sock, count, timeout=5):
    """Read from `sock` until `count` whole responses have arrived (bounded by `timeout`)."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            answers = parse_responses(data)
            if len(answers) >= count:
                return answers
        except (AssertionError, ValueError):
            pass
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return parse_responses(data)


def closed_by_server(sock, timeout=5):
    """True when the server closes `sock` (end of stream) within `timeout` s."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.mark.parametrize("request_head,stays_open,connection_header", [
    (b"GET /x HTTP/1.1\r\nHost: t\r\n\r\n", True, None),
    (b"GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", False, "close"),
    (b"GET /x HTTP/1.0\r\n\r\n", False, "close"),
    (b"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", True, "keep-alive"),
])
def test_persistent_connections_follow_http_1_1(service, request_head, stays_open,
                                                 connection_header):
    with socket.create_connection((service.connect_host, service.port), timeout=5) as s:
        s.sendall(request_head)
        (status, headers, body) = read_answers(s, 1)[0]
        assert (status, body) == (404, NOT_FOUND)
        assert headers.get("connection") == connection_header
        assert closed_by_server(s, timeout=1.5) is not stays_open


def test_expect_continue_gets_an_interim_answer_before_a_body_that_is_read(service):
    with socket.create_connection((service.connect_host, service.port), timeout=5) as s:
        s.sendall(b"GET /currency HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 2\r\nExpect: 100-continue\r\n\r\n")
        assert s.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"{}")
        # The empty filter: answered without the database, on a connection kept open.
        assert read_answers(s, 1)[0][0] == 500
        s.sendall(b"GET /d HTTP/1.1\r\nHost: t\r\n\r\n")
        assert read_answers(s, 1)[0][0] == 404


# Over the body limit of 4 MiB: announced by Content-Length (and never sent), or a first chunk.
OVER_LIMIT_LENGTH = b"Content-Length: 4194305\r\n\r\n"
OVER_LIMIT_CHUNK = b"Transfer-Encoding: chunked\r\n\r\n400001\r\n"
# A body that the client holds back until "100 Continue".
HELD_BACK = b"Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"
HELD_BACK_CHUNKED = b"Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("head,status,body", [
    (b"POST /nowhere HTTP/1.1\r\nHost: t\r\n" + OVER_LIMIT_LENGTH, 404, NOT_FOUND),
    (b"GET /currency/ HTTP/1.1\r\nHost: t\r\n" + OVER_LIMIT_CHUNK, 404, NOT_FOUND),
    (b"POST /currency?pretty HTTP/1.1\r\nHost: t\r\n" + OVER_LIMIT_LENGTH, 405,
     b'{\n  "message": "Method Not Allowed"\n}\n'),
    (b"PUT /currency HTTP/1.1\r\nHost: t\r\n" + OVER_LIMIT_CHUNK, 405, NOT_ALLOWED),
    (b"POST /currency HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n" + OVER_LIMIT_LENGTH,
     405, NOT_ALLOWED),
    (b"HEAD /currency HTTP/1.1\r\nHost: t\r\n" + OVER_LIMIT_LENGTH, 405, b""),
    (b"POST /nowhere HTTP/1.1\r\nHost: t\r\n" + HELD_BACK, 404, NOT_FOUND),
    (b"PUT /currency?pretty HTTP/1.1\r\nHost: t\r\n" + HELD_BACK_CHUNKED, 405,
     b'{\n  "message": "Method Not Allowed"\n}\n'),
    (b"HEAD /nowhere HTTP/1.1\r\nHost: t\r\n" + HELD_BACK, 404, b""),
])
def test_routing_answers_leave_a_body_unread_and_close(service, head, status, body):
    """A body over the limit, or one held back for "100 Continue": the final answer comes
    first and alone, and the connection closes."""
    reply = converse(service, head)
    assert reply.closed
    assert reply.data.startswith(f"HTTP/1.1 {status} ".encode()), reply.data[:200]
    ((got_status, headers, got_body),) = parse_responses(reply.data)
    assert (got_status, got_body) == (status, body)
    assert headers["connection"] == "close"
    assert headers.get("content-type") == (JSON if body else None)


@pytest.mark.parametrize("data,status", [
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET /x HTTP/1.1\r\n\r\n", 400),  # no Host
    (b"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400),
    (b"GET x HTTP/1.1\r\nHost: t\r\n\r\n", 400),
    (b"GET /x HTTP/1.1\r\nHost: t\r\nbad header\r\n\r\n", 400),
    (b"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
    (b"GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", 431),
    (b"GET /currency HTTP/1.1\r\nHost: t\r\n" + OVER_LIMIT_LENGTH, 413),
    (b"GET /currency HTTP/1.1\r\nHost: t\r\n" + OVER_LIMIT_CHUNK, 413),
    (b"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
    (b"GET /x HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n", 400),
    (b"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
    (b"GET /x HTTP/2.0\r\nHost: t\r\n\r\n", 505),
    (b"GET /x HTTP/3.1\r\nHost: t\r\n\r\n", 505),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),  # the HTTP/2 connection preface
    # The parser accepts 1.0 and 1.1 only: a later 1.x is not taken as 1.1.
    (b"GET /x HTTP/1.2\r\nHost: t\r\n\r\n", 400),
    (b"GET /x HTTP/10.1\r\nHost: t\r\n\r\n", 400),
    (b"GET /x HTTP/2.0x\r\nHost: t\r\n\r\n", 400),
])
def test_malformed_requests_are_refused_and_the_connection_closed(service, data, status):
    answer = service.raw(data)
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]
    ((_, headers, body),) = parse_responses(answer)
    # The status line's code and reason are the plain-text body.
    status_line = answer[len(b"HTTP/1.1 "):answer.index(b"\r\n")]
    assert (headers["content-type"], headers["connection"], body) == (
        "text/plain; charset=utf-8", "close", status_line)
    # The service lives on.
    assert exchange(service, request_bytes("GET", "/x"))[0] == 404


# An IPv4 client is named host:port also on the dual-stack listener of an empty host.
@pytest.mark.parametrize("listen_host", ["127.0.0.1", ""])
def test_abrupt_handler_failure_closes_only_that_connection(mock_mongo, start_service,
                                                            listen_host):
    process = start_service({"DB": mock_mongo.uri, "PORT": f"{listen_host}:{net.free_port()}"},
                            bin=svc.testhooks_binary_path())
    with socket.create_connection((process.connect_host, process.port), timeout=5) as other:
        other.sendall(b"GET /a HTTP/1.1\r\nHost: t\r\n\r\n")
        assert read_answers(other, 1)[0][0] == 404

        with socket.create_connection(("127.0.0.1", process.port), timeout=5) as s:
            s.sendall(b"GET /panic HTTP/1.1\r\nHost: t\r\n\r\n")
            local_port = s.getsockname()[1]
            assert s.recv(65536) == b""  # closed without an answer

        # The line and the stack trace after it reach the reader of stdout after the close.
        def panic_line_and_trace():
            lines = process.stdout_lines()
            at = next((i for i, line in enumerate(lines) if "panic serving" in line), None)
            return (lines, at) if at is not None and at + 1 < len(lines) else None

        lines, at = net.wait_until(panic_line_and_trace, timeout=10, what="the panic line")
        assert lines[at] == (f"currency-api-http: http: panic serving 127.0.0.1:{local_port}: "
                             "test hook failure")
        assert lines[at + 1].strip(), "a stack trace follows the panic line"

        # The other connection and new ones are still served.
        other.sendall(b"GET /b HTTP/1.1\r\nHost: t\r\n\r\n")
        assert read_answers(other, 1)[0][0] == 404
    assert process.get("/c").status == 404


def test_failed_error_answer_is_logged_with_the_addresses_known_since_accept(
        mock_mongo, start_service):
    """The client resets the connection; the error answer's write fails and the server logger
    writes one record: its time once quoted, the peer as it was accepted."""
    process = start_service({"DB": mock_mongo.uri, "PORT": f":{net.free_port()}"},
                            bin=svc.testhooks_binary_path())
    with socket.create_connection(("127.0.0.1", process.port), timeout=5) as s:
        s.sendall(b"GET /fail-after-client-gone HTTP/1.1\r\nHost: t\r\n\r\n")
        local_port = s.getsockname()[1]
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # RST
    record = process.wait_for_record(lambda r: r.get("level") == "ERROR")
    assert list(record) == ["time", "level", "prefix", "file", "line", "message"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",
                        record["time"]), record
    assert re.fullmatch(rf"write tcp 127\.0\.0\.1:{process.port}->127\.0\.0\.1:{local_port}: "
                        r"write: (broken pipe|connection reset by peer)", record["message"]), record


@pytest.mark.slow
def test_accept_failures_back_off_and_serving_resumes(mock_mongo, start_service):
    process = start_service({"DB": mock_mongo.uri})
    open_fds = len(os.listdir(f"/proc/{process.pid}/fd"))
    soft, hard = resource.prlimit(process.pid, resource.RLIMIT_NOFILE)
    clients = []
    try:
        resource.prlimit(process.pid, resource.RLIMIT_NOFILE, (open_fds + 2, hard))
        for _ in range(8):
            clients.append(socket.create_connection((process.connect_host, process.port), 5))
        line = net.wait_until(
            lambda: next((l for l in process.stdout_lines() if "Accept error" in l), None),
            timeout=10, what="an accept error line")
        assert re.fullmatch(
            rf"currency-api-http: http: Accept error: accept tcp 127\.0\.0\.1:{process.port}: "
            r"accept4: too many open files; retrying in 5ms", line)
        net.wait_until(lambda: any("retrying in 10ms" in l for l in process.stdout_lines()),
                       timeout=10, what="a doubled delay")
    finally:
        resource.prlimit(process.pid, resource.RLIMIT_NOFILE, (soft, hard))
        for c in clients:
            c.close()
    assert process.get("/x").status == 404
