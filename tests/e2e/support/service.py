"""The service under test as a child process with a clean environment.

    svc = Service(env={"DB": uri}).start()     # PORT=127.0.0.1:<free> unless env says otherwise
    svc.url, svc.host, svc.port                 # from the start-up line
    svc.get("/currency?date=20261215")          # -> Response(status, headers, body)
    svc.records()                               # stdout lines that are JSON objects
    svc.stop()

`preexec` runs in the child before the binary starts (limits, CPU affinity, a control group).

Environment: only PATH, the sanitizer option variables of the test run (ASAN_OPTIONS and
the like) and the given variables (TZ only when the caller passes it); a
variable given as None is left unset, so `{"PORT": None}` runs with no PORT at all.
stdout and stderr are read on background threads; the line lists are guarded by a lock,
so the accessors may be called from any thread.
"""
import dataclasses
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading

from . import net

DEFAULT_BIN = os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "currency-api")
START_LINE = re.compile(rb"\xe2\x87\xa8 http server started on (?:\x1b\[\d+m)?(.*?)(?:\x1b\[0m)?\n$")
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"ThreadSanitizer", b"runtime error:")
# Sanitizer settings of the test run (e.g. where scripts/tsan collects reports) reach the service.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


def binary_path():
    return os.environ.get("CURRENCY_API_BIN") or DEFAULT_BIN


def testhooks_binary_path():
    """The build of the service with fault hooks (GET /panic), beside the binary under test."""
    return os.path.join(os.path.dirname(binary_path()), "currency-api-testhooks")


@dataclasses.dataclass
class Response:
    status: int
    headers: list  # (name, value) pairs in the order received
    body: bytes

    def header(self, name):
        name = name.lower()
        return next((v for k, v in self.headers if k.lower() == name), None)

    def json(self):
        return json.loads(self.body)


def split_host_port(address):
    """'[::]:2550' -> ('::', 2550); '127.0.0.1:80' -> ('127.0.0.1', 80)."""
    host, _, port = address.rpartition(":")
    return host.strip("[]"), int(port)


def _is_launcher(path):
    """Whether `path` is a script (such as scripts/trixie's wrappers) rather than the program."""
    with open(path, "rb") as f:
        return f.read(2) == b"#!"


class Service:
    def __init__(self, env=None, bin=None, args=(), user=None, preexec=None):
        self.bin = str(bin or binary_path())
        self.user = user  # run as this account (limits that root is exempt from bind then)
        self.preexec = preexec
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.env.update({k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ})
        given = dict(env or {})
        if "PORT" not in given:
            given["PORT"] = f"127.0.0.1:{net.free_port()}"
        self.env.update({k: v for k, v in given.items() if v is not None})
        self.args = list(args)
        self.host = self.port = None
        self._proc = None
        # Re-entrant, so predicates evaluated under the condition may use the accessors.
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._out, self._err = [], []
        self._closed_streams = 0
        self._readers = []

    # --- lifecycle -------------------------------------------------------------------------
    def start(self, wait_for_start=True, timeout=15):
        env, user = self.env, self.user
        if user is not None and _is_launcher(self.bin):
            # A launcher that runs the program in another release's root (scripts/trixie) must
            # enter it as root; it takes on the account itself, as this variable tells it.
            env, user = {**env, "CURRENCY_RUN_AS": user}, None
        self._proc = subprocess.Popen(
            [self.bin, *self.args], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, user=user,
            preexec_fn=self.preexec)
        for stream, sink in ((self._proc.stdout, self._out), (self._proc.stderr, self._err)):
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._readers.append(t)
        if wait_for_start:
            self.wait_started(timeout)
        return self

    def _pump(self, stream, sink):
        for line in iter(stream.readline, b""):
            with self._changed:
                sink.append(line)
                self._changed.notify_all()
        with self._changed:
            self._closed_streams += 1
            self._changed.notify_all()

    def wait_started(self, timeout=15):
        """Wait for the start-up line; returns (host, port). Fails early if the process ends."""
        def started():
            for line in self._out:
                m = START_LINE.match(line)
                if m:
                    return m.group(1).decode()
            return None

        address = self._wait(started, timeout, "the start-up line", stop_on_exit=True)
        self.host, self.port = split_host_port(address)
        return self.host, self.port

    def _wait(self, found, timeout, what, stop_on_exit=False):
        """Wait under the lock until `found()` is truthy; TimeoutError/RuntimeError otherwise."""
        with self._changed:
            self._changed.wait_for(
                lambda: found() or (stop_on_exit and self._output_closed()), timeout)
            result = found()
            if result:
                return result
        if stop_on_exit and self._output_closed():
            raise RuntimeError(f"service exited ({self._proc.returncode}) before {what}\n"
                               + self.transcript())
        raise TimeoutError(f"no {what} within {timeout}s\n" + self.transcript())

    def _output_closed(self):
        # Both pipes at end of file: the process is gone (or closed them) and every line is in.
        with self._lock:
            return self._closed_streams == 2

    def wait_exit(self, timeout=15):
        """Wait for the process to end and its output to drain; returns the exit status."""
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"service still running after {timeout}s\n" + self.transcript())
        for t in self._readers:
            t.join(timeout)
        return self._proc.returncode

    @property
    def returncode(self):
        return self._proc.poll() if self._proc else None

    @property
    def pid(self):
        return self._proc.pid

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL after `timeout` s; returns the exit status."""
        if self._proc is None:
            return None
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(timeout)
        for t in self._readers:
            t.join(timeout)
        return self._proc.returncode

    def sanitizer_reports(self):
        """stderr lines that a sanitizer wrote (empty for a clean run)."""
        return [line for line in self.stderr_raw() if any(m in line for m in SANITIZER_MARKS)]

    # --- output ----------------------------------------------------------------------------
    def stdout_raw(self):
        """stdout lines as bytes, each with its line feed (the last may lack one)."""
        with self._lock:
            return list(self._out)

    def stderr_raw(self):
        with self._lock:
            return list(self._err)

    def stdout_lines(self):
        return [line.decode("utf-8", "replace").rstrip("\n") for line in self.stdout_raw()]

    def stderr_lines(self):
        return [line.decode("utf-8", "replace").rstrip("\n") for line in self.stderr_raw()]

    def records(self):
        """The stdout lines that parse as JSON objects (the log records), in order."""
        out = []
        for line in self.stdout_raw():
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict):
                out.append(value)
        return out

    def wait_for_record(self, predicate, timeout=10):
        """Wait until some log record satisfies `predicate`; returns the first such record."""
        def found():
            return next((r for r in self.records() if predicate(r)), None)

        return self._wait(found, timeout, "matching log record")

    def transcript(self, lines=40):
        out = "\n".join(self.stdout_lines()[-lines:])
        err = "\n".join(self.stderr_lines()[-lines:])
        return f"--- stdout ---\n{out}\n--- stderr ---\n{err}"

    # --- HTTP ------------------------------------------------------------------------------
    @property
    def connect_host(self):
        """Where a client reaches the bound address: wildcard hosts map to loopback."""
        if self.host in ("", "0.0.0.0"):
            return "127.0.0.1"
        if self.host == "::":
            return "::1"
        return self.host

    @property
    def url(self):
        host = self.connect_host
        return f"http://[{host}]:{self.port}" if ":" in host else f"http://{host}:{self.port}"

    def request(self, method, path, headers=None, body=None, timeout=10):
        conn = http.client.HTTPConnection(self.connect_host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return Response(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def raw(self, data, timeout=5):
        """Send raw bytes, then read until the server closes or `timeout` s of silence."""
        with socket.create_connection((self.connect_host, self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while chunk := s.recv(65536):
                    chunks.append(chunk)
            except socket.timeout:
                pass
            return b"".join(chunks)
