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
    read until the server closes or `timeout` s have passed in all. With `half_close` the data
    and the end of our side leave in one segment (corked), so the server sees both together."""
    deadline = time.monotonic() + timeout
    with socket.create_connection((service.connect_host, service.port), timeout=timeout) as s:
        if half_close:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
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


def parse_head(head):
    """(status, headers with lower-case names) of a response head without its blank line."""
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


def parse_responses(data):
    """Split raw bytes into (status, headers with lower-case names, body) triples; bodies are
    framed by Content-Length (every answer of the service carries one)."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, f"incomplete response: {data!r}"
        status, headers = parse_head(head)
        length = int(headers.get("content-length", "0"))
        assert len(rest) >= length, f"body cut short: {data!r}"
        out.append((status, headers, rest[:length]))
        data = rest[length:]
    return out


class KeptConnection:
    """One persistent connection that sends requests one at a time and reads exactly one
    response for each, so that a stray or doubled answer shows up as `pending()` bytes.
    Not thread-safe: one per client thread."""

    def __init__(self, service, timeout=30):
        self.sock = socket.create_connection((service.connect_host, service.port),
                                             timeout=timeout)
        self._data = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def get(self, target):
        """(status, body) of GET `target`; ConnectionError if the server closes first."""
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        while b"\r\n\r\n" not in self._data:
            self._fill()
        head_len = self._data.index(b"\r\n\r\n") + 4
        status, headers = parse_head(self._data[:head_len - 4])
        end = head_len + int(headers.get("content-length", "0"))
        while len(self._data) < end:
            self._fill()
        body, self._data = self._data[head_len:end], self._data[end:]
        return status, body

    def pending(self, wait=0.2):
        """Bytes that arrived beyond the responses read (b"" when there are none)."""
        self.sock.settimeout(wait)
        try:
            self._data += self.sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            pass
        return self._data

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("server closed the connection before a whole response")
        self._data += chunk
