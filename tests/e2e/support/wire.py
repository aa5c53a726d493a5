"""Raw HTTP/1.1 on a socket, for tests that send what a well-behaved client never would.

    reply = converse(svc, b"GET / HTTP/1.1\\r\\n...", half_close=True)
    reply.closed                      # the server ended the connection within the time-out
    parse_responses(reply.data)       # [(status, {lower-case header: value}, body), ...]
"""
import dataclasses
import socket
import time


@dataclasses.dataclass
class Reply:
    data: bytes
    closed: bool  # False: the connection was still open when `timeout` ran out


def converse(service, data, half_close=False, timeout=3):
    """Send `data` on a fresh connection (then shut down our sending side if `half_close`) and
    read until the server closes or `timeout` s have passed in all."""
    deadline = time.monotonic() + timeout
    with socket.create_connection((service.connect_host, service.port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may refuse before taking everything in; its answer is still there
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while (left := deadline - time.monotonic()) > 0:
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                return Reply(b"".join(chunks), True)
            if not chunk:
                return Reply(b"".join(chunks), True)
            chunks.append(chunk)
        return Reply(b"".join(chunks), False)


def parse_responses(data):
    """Split raw bytes into (status, headers with lower-case names, body) triples; bodies are
    framed by Content-Length (every answer of the service carries one)."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, f"incomplete response: {data!r}"
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        assert len(rest) >= length, f"body cut short: {data!r}"
        out.append((status, headers, rest[:length]))
        data = rest[length:]
    return out
