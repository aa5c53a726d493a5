"""The service under faults and load: a database outage under steady lookups, a replica set
without its primary, a database certificate for another name, a reader of the log that goes
away or stops, a log that cannot be written, and many concurrent clients whose log records
must come out whole and complete."""
import collections
import concurrent.futures
import dataclasses
import fcntl
import http.client
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

import pytest
from mockupdb import go

from support import mock_mongo as mock, net, service as svc
from support.ferretdb import SAMPLE_DATE
from support.wire import KeptConnection

LOOKUP = "/currency?char_code=USD"
# What a lookup answers while no server is usable: server selection gave up, the socket to the
# server failed or timed out under the query, or the server, stopping, ended the query it ran
# ("... context canceled after delay").
DRIVER_FAILURE = re.compile(
    r"no reachable servers|socket|connection|stream|failed to (send|read|connect)|timed? ?out"
    r"|refused|reset|closed|context canceled", re.IGNORECASE)


def started(svc):
    return any(r.get("msg") == "Init MongoDB Success" for r in svc.records())


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


@dataclasses.dataclass
class Answer:
    sent: float
    took: float
    status: int
    message: str


class SteadyLookups:
    """Client threads, each on its own kept connection, sending lookups back to back."""

    def __init__(self, svc, clients=4):
        self.svc = svc
        self.answers = []
        self.sent = 0
        self.failures = []  # client-side trouble: a closed connection, a stray answer
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(clients)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(40)
        assert not any(t.is_alive() for t in self._threads), "a client is stuck"

    def _run(self):
        try:
            with KeptConnection(self.svc, timeout=30) as conn:
                while not self._stop.is_set():
                    with self._lock:
                        self.sent += 1
                    began = time.monotonic()
                    status, body = conn.get(LOOKUP)
                    took = time.monotonic() - began
                    message = json.loads(body).get("message", "") if status != 200 else ""
                    with self._lock:
                        self.answers.append(Answer(began, took, status, message))
                if conn.pending():
                    raise AssertionError(f"stray bytes after the last answer: {conn.pending()!r}")
        except Exception as err:  # reported by the test, not lost in the thread
            with self._lock:
                self.failures.append(repr(err))

    def snapshot(self):
        with self._lock:
            return list(self.answers)


@pytest.mark.slow
def test_lookups_under_load_survive_a_database_outage(ferretdb_factory, start_service):
    db = ferretdb_factory()
    svc = start_service({"DB": db.uri})
    with SteadyLookups(svc) as load:
        net.wait_until(lambda: sum(a.status == 200 for a in load.snapshot()) >= 20, 15,
                       what="lookups to succeed")
        baseline_rss = rss_kib(svc.pid)

        stopping = time.monotonic()
        db.stop()
        time.sleep(13)  # long enough for lookups to run into the 10 s server selection limit
        outage_rss = rss_kib(svc.pid)

        db.start()
        back = time.monotonic()
        net.wait_until(lambda: any(a.status == 200 and a.sent > back for a in load.snapshot()),
                       15, interval=0.2, what="lookups to succeed again after the restart")
    answers = load.snapshot()

    assert not load.failures, load.failures
    assert load.sent == len(answers), "every request got one answer"
    assert svc.returncode is None
    failed = [a for a in answers if a.status != 200]
    assert any(a.sent > stopping for a in failed), "lookups failed during the outage"
    for a in failed:
        assert a.status == 500 and DRIVER_FAILURE.search(a.message), a
        assert a.took <= 10.5, f"a lookup waited {a.took:.1f}s for its failure: {a}"
    assert any(a.message == "no reachable servers" for a in failed)
    # Memory stays flat: no growth by more than a generous 64 MiB over the outage.
    assert outage_rss - baseline_rss < 64 << 10, (baseline_rss, outage_rss)
    assert rss_kib(svc.pid) - baseline_rss < 64 << 10


def test_secondary_preferred_reads_from_the_secondary_while_the_primary_is_gone(
        mock_replica_set, start_service):
    rs = mock_replica_set(members=2, primary=0)
    primary, secondary = rs.members
    primary.stop()
    svc = start_service({"DB": rs.uri + "&readPreference=secondaryPreferred"}, timeout=30)
    assert started(svc)
    answer = go(svc.get, LOOKUP, timeout=30)
    find = secondary.receives_command("find", timeout=20)
    mock.reply_cursor(find, [{"_id": "r1", "char_code": "USD", "value": 90.5}])
    resp = answer()
    assert resp.status == 200, resp.body
    assert [r["id"] for r in resp.json()["currency"]] == ["r1"]


@pytest.mark.slow
def test_certificate_for_another_name_fails_start_up(ferretdb_factory, start_service):
    # 127.1 reaches the same loopback listener as 127.0.0.1, but the certificate names only
    # 127.0.0.1 and localhost; its CA is trusted, so the name alone makes the difference.
    db = ferretdb_factory(tls=True)
    svc = start_service({"DB": f"mongodb://127.1:{db.tls_port}/?ssl=true",
                         "SSL_CERT_FILE": str(db.ca_file)}, wait_for_start=False)
    assert svc.wait_exit(40) == 2, svc.transcript()
    records = svc.records()
    assert records[-1]["level"] == "panic", records
    assert records[-1]["msg"] == "DB init false with err: no reachable servers"
    assert not started(svc)


class _Process:
    """The service with standard output sent to a descriptor of the test's (svc.Service reads
    it itself) and standard error read on a thread; `client` has svc.Service's HTTP helpers."""

    def __init__(self, db_uri, stdout, binary=None):
        self.port = net.free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DB": db_uri,
               "PORT": f"127.0.0.1:{self.port}"}
        env.update({k: os.environ[k] for k in svc.SANITIZER_OPTIONS if k in os.environ})
        self.proc = subprocess.Popen([binary or svc.binary_path()], env=env,
                                     stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.client = svc.Service()
        self.client.host, self.client.port = "127.0.0.1", self.port
        self._err, self._lock = [], threading.Lock()
        self._pump = threading.Thread(target=self._read_err, daemon=True)
        self._pump.start()

    def _read_err(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self._lock:
                self._err.append(line.decode("utf-8", "replace").rstrip("\n"))

    def stderr_lines(self):
        with self._lock:
            return list(self._err)

    def wait_listening(self):
        net.wait_until(lambda: _accepts(self.port), 15, what="the service to listen")

    def stop(self):
        """SIGTERM; returns every line of standard error."""
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(15)
        self._pump.join(15)
        assert self.proc.returncode == -signal.SIGTERM
        return self.stderr_lines()


# When the reader of standard output goes away: before anything is written (the start-up
# records, banner and start-up line meet the closed pipe) or once the start-up line is read.
@pytest.mark.parametrize("reader_leaves", ["before start-up", "while serving"])
def test_log_reader_going_away_loses_records_but_not_the_service(mock_mongo, reader_leaves):
    read_end, write_end = os.pipe()
    if reader_leaves == "before start-up":
        os.close(read_end)
    process = _Process(mock_mongo.uri, write_end, svc.testhooks_binary_path())
    os.close(write_end)
    try:
        if reader_leaves == "while serving":
            with os.fdopen(read_end, "rb") as reader:
                for line in reader:
                    if svc.START_LINE.match(line):
                        break
        process.wait_listening()
        for _ in range(3):
            # Records of the endpoint, the HTTP layer's error log, and no output at all.
            lookup = process.client.get("/currency")
            assert (lookup.status, lookup.json()) == (500, {"message": "all filter param empty"})
            with socket.create_connection(("127.0.0.1", process.port), timeout=5) as s:
                s.sendall(b"GET /panic HTTP/1.1\r\nHost: t\r\n\r\n")
                assert s.recv(65536) == b""
            assert process.client.get("/nowhere").status == 404
        assert process.proc.poll() is None
    finally:
        lines = process.stop()
    assert lines and set(lines) == {"Failed to write to log, Broken pipe"}, lines


# Standard output that fails every write: each record is lost with a line of its own, records
# of one request included; the banner and start-up line are lost without one.
def test_full_log_device_reports_each_lost_record(ferretdb):
    with open("/dev/full", "wb") as full:
        process = _Process(ferretdb.uri, full.fileno())
    failure = "Failed to write to log, No space left on device"
    try:
        process.wait_listening()
        # Start-up: "Start API At", "Config", "Init MongoDB Success", "Configure Service
        # Success"; then a lookup writes 3 records, an empty filter 4, a binding failure 1, a
        # 404 none.
        want = 4
        for target, status, records in [(f"/currency?date={SAMPLE_DATE}&char_code=USD", 200, 3),
                                        ("/currency", 500, 4), ("/currency?date=x", 500, 1),
                                        ("/nowhere", 404, 0)] * 2:
            assert process.client.get(target).status == status, target
            want += records
        # The lines come in the order of the records: once the marker's shows, all have.
        assert process.client.get("/currency?date=x").status == 500
        net.wait_until(lambda: len(process.stderr_lines()) >= want + 1, 15,
                       what="the failure lines")
    finally:
        lines = process.stop()
    assert lines == [failure] * (want + 1), lines


def _pipe_filling(fd):
    """Whether the pipe whose read end is `fd` holds over half of what it can: it holds
    less than its size when full, as each write takes whole pages of it."""
    capacity = fcntl.fcntl(fd, 1032)  # F_GETPIPE_SZ
    unread = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    return unread > capacity // 2


# A reader of standard output that stops (a log collector that hangs): requests that log wait,
# parked, once the log's queue is full; every other request goes on being served, and the
# waiting requests are answered once the reader reads again. Nothing is lost.
def test_log_reader_that_stops_holds_up_only_requests_that_log(ferretdb):
    read_end, write_end = os.pipe()
    process = _Process(ferretdb.uri, write_end)
    os.close(write_end)
    out = []
    # A long char_code makes each lookup's records large (its first 1024 bytes are logged).
    lookup = f"/currency?date={SAMPLE_DATE}&char_code={'U' * 1100}"
    clients, stop = 16, threading.Event()
    answered, problems, lock = [0] * clients, [], threading.Lock()

    def client(index):
        conn = http.client.HTTPConnection("127.0.0.1", process.port, timeout=120)
        try:
            while not stop.is_set():
                conn.request("GET", lookup)
                resp = conn.getresponse()
                body = resp.read()
                with lock:
                    if (resp.status, body) != (200, b'{"currency":null}\n'):
                        problems.append((resp.status, body))
                    answered[index] += 1
        except OSError as err:
            if not stop.is_set():
                problems.append(repr(err))
        finally:
            conn.close()

    def total():
        with lock:
            return sum(answered)

    def read_on():
        while chunk := os.read(read_end, 65536):
            out.append(chunk)

    def logged_lookups():
        text = b"".join(list(out))
        return text.count(b'"Find Currency":')

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
    try:
        while b"http server started on" not in b"".join(out):
            chunk = os.read(read_end, 65536)
            assert chunk, "standard output closed before the start-up line"
            out.append(chunk)
        process.wait_listening()
        for t in threads:
            t.start()
        # The reader stops: the pipe fills, then the queue behind it, and the lookups wait.
        net.wait_until(lambda: _pipe_filling(read_end), 60, what="standard output to fill")
        progress = [None]  # a first sample, two seconds before the next

        def settled():
            progress.append(total())
            return progress[-1] == progress[-2]

        net.wait_until(settled, 60, interval=2, what="the lookups to wait")
        stalled = total()
        for _ in range(20):  # each on a new connection
            resp = process.client.get("/nowhere", timeout=10)
            assert (resp.status, resp.json()) == (404, {"message": "Not Found"})
        assert total() == stalled, "a lookup was answered while its records had no room"

        threading.Thread(target=read_on, daemon=True).start()
        net.wait_until(lambda: total() >= stalled + 3 * clients, 60,
                       what="the lookups to flow again")
        stop.set()
        for t in threads:
            t.join(30)
        net.wait_until(lambda: logged_lookups() >= total(), 30,
                       what="the records of every answered lookup")
    finally:
        stop.set()
        lines = process.stop()
        for t in threads:
            t.join(30)
    assert not problems, problems[:5]
    assert not lines, lines[:5]
    text = b"".join(out)
    after_start = text[text.index(b"\n", text.index(b"http server started on")) + 1:]
    for line in after_start.splitlines():
        assert isinstance(json.loads(line), dict), line  # whole records, nothing else


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# Request kinds of the concurrency test: target, status, and the records that one request of
# the kind writes, by the key or message that names each record.
KINDS = {
    "lookup": (f"/currency?date={SAMPLE_DATE}&char_code=USD", 200,
               ["Get Currency", "GetCurrency Service ", "Find Currency"]),
    "empty filter": ("/currency", 500,
                     ["Get Currency", "GetCurrency Service ", "Find Currency", "service error"]),
    "binding failure": ("/currency?date=abc", 500, ["False bind response"]),
    "not found": ("/nowhere", 404, []),
}


def record_kind(record):
    if record.get("msg") == "False bind response":
        return "False bind response"
    if record.get("service") == "GetCurrency":
        return "service error"
    return next((k for k in ("Get Currency", "GetCurrency Service ", "Find Currency")
                 if k in record), record.get("msg"))


def record_request_id(record):
    return next((record[k] for k in ("req-id", "Get Currency", "GetCurrency Service ",
                                     "Find Currency") if k in record), None)


def test_concurrent_clients_get_whole_records_one_set_per_request(ferretdb, start_service):
    clients, per_client = 256, 8
    svc = start_service({"DB": ferretdb.uri})
    before = len(svc.stdout_raw())
    kinds = list(KINDS)
    barrier = threading.Barrier(clients, timeout=30)
    problems, sent = [], collections.Counter()
    lock = threading.Lock()

    def client(index):
        try:
            with KeptConnection(svc, timeout=60) as conn:
                barrier.wait()  # every client connected: all send at once
                for n in range(per_client):
                    kind = kinds[(index + n) % len(kinds)]
                    target, status, _ = KINDS[kind]
                    got, body = conn.get(target)
                    with lock:
                        sent[kind] += 1
                        if got != status:
                            problems.append((kind, got, body))
        except Exception as err:
            with lock:
                problems.append(repr(err))

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a client is stuck"
    assert not problems, problems[:5]
    assert sum(sent.values()) == clients * per_client

    want = collections.Counter()
    for kind, count in sent.items():
        for record in KINDS[kind][2]:
            want[record] += count
    net.wait_until(lambda: len(svc.stdout_raw()) - before >= sum(want.values()), 20,
                   what="every record of the requests")
    time.sleep(0.2)  # anything beyond the expected records would show up now
    lines = svc.stdout_raw()[before:]
    records = []
    for line in lines:
        value = json.loads(line)  # one whole JSON object per line, nothing interleaved
        assert isinstance(value, dict) and line.endswith(b"}\n"), line
        records.append(value)
    assert collections.Counter(map(record_kind, records)) == want

    # Each request's records carry its own request ID: one set of records per request.
    per_request = collections.Counter(
        tuple(sorted(map(record_kind, group)))
        for group in _grouped(records, record_request_id).values())
    assert per_request == collections.Counter(
        {tuple(sorted(KINDS[k][2])): n for k, n in sent.items() if KINDS[k][2]})


def _grouped(items, key):
    groups = collections.defaultdict(list)
    for item in items:
        groups[key(item)].append(item)
    return groups


def test_fiber_stack_overflow_ends_the_process_with_a_panic_record(mock_mongo, start_service):
    process = start_service({"DB": mock_mongo.uri}, bin=svc.testhooks_binary_path())
    with socket.create_connection(("127.0.0.1", process.port), timeout=5) as s:
        s.sendall(b"GET /overflow-fiber-stack HTTP/1.1\r\nHost: t\r\n\r\n")
        assert s.recv(65536) == b""
    assert process.wait_exit(30) == 2, process.transcript()
    panic = process.records()[-1]
    assert (panic["level"], panic["msg"], sorted(panic)) == (
        "panic", "fiber stack overflow", ["level", "msg", "time"])
    assert "panic: fiber stack overflow" in process.stderr_lines()


# (lookups at once, lookups in all, MiB the service may stay above its size before them, seconds
# it has to get there): a few large answers, and a burst of them on many connections.
LARGE_ANSWER_BURSTS = [(4, 8, 8, 5), (32, 96, 12, 10)]


@pytest.mark.parametrize("at_once,lookups,margin_mib,within_s", LARGE_ANSWER_BURSTS)
def test_memory_of_large_answers_goes_back_soon_after(mock_mongo, start_service, at_once, lookups,
                                                      margin_mib, within_s):
    """Concurrent lookups of thousands of long records each hold megabytes (the reply, the
    records, the JSON); the service keeps such blocks for the next lookup but is back near its
    size before them within seconds, however many ran at once."""
    if os.environ.get("CURRENCY_SANITIZED") == "1":
        pytest.skip("the sanitizers' own memory would be measured")
    record = {"_id": "R01235", "name": "Доллар США " * 90, "char_code": "USD", "nominal": 1.0,
              "value": 78.5451, "date": 20261215}
    # Encoded once: the scripted peer answers a burst as fast as the service asks.
    reply = mock.cursor_bytes("test.valute", [mock.encode(record)] * 2000)
    mock_mongo.server.autoresponds(lambda r: mock._name(r) == "find" and mock.reply_raw(r, reply))
    process = start_service({"DB": mock_mongo.uri})

    def lookup(_):
        answer = process.get(LOOKUP, timeout=30)
        assert answer.status == 200 and answer.body.count(b'"char_code":"USD"') == 2000

    lookup(0)
    time.sleep(1)
    before = rss_kib(process.pid)
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        list(pool.map(lookup, range(lookups)))
    net.wait_until(lambda: rss_kib(process.pid) - before < margin_mib << 10, within_s,
                   what="memory to go back after the large answers")


def test_clients_that_pipeline_and_never_read_hold_one_answer_each(mock_mongo, start_service):
    """Clients each pipeline lookups whose answers are larger than the sockets' buffers take, and
    read nothing. The service reads a connection's next request only once its answer is written,
    and an answer that waits for its client holds its bytes alone, not the records it was made
    from."""
    if os.environ.get("CURRENCY_SANITIZED") == "1":
        pytest.skip("the sanitizers' own memory would be measured")
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        send_buffer_max = int(f.read().split()[2])
    record = {"_id": "R01235", "name": "Доллар США", "char_code": "USD", "nominal": 1,
              "value": 78.5451, "date": 20261215}
    # About 100 bytes of JSON each: an answer a MiB beyond what the send buffer holds.
    reply = mock.cursor_bytes("test.valute",
                              [mock.encode(record)] * ((send_buffer_max + (1 << 20)) // 100))
    mock_mongo.server.autoresponds(lambda r: mock._name(r) == "find" and mock.reply_raw(r, reply))
    process = start_service({"DB": mock_mongo.uri})
    answer = len(process.get(LOOKUP, timeout=60).body)
    assert answer > send_buffer_max + (1 << 20)
    before = rss_kib(process.pid)

    clients = []
    request = f"GET {LOOKUP} HTTP/1.1\r\nHost: t\r\n\r\n".encode()
    try:
        for _ in range(8):
            client = socket.socket()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(("127.0.0.1", process.port))
            client.sendall(request * 3)
            clients.append(client)
        # Every first answer has begun to arrive: it is encoded and waits for its client.
        for client in clients:
            readable, _, _ = select.select([client], [], [], 60)
            assert readable, "no answer began"
        assert len(mock_mongo.history("find")) == 1 + len(clients), "a next request was read"
        # What the lookups freed (their records) the allocator hands back within its decay time
        # (about a second); what stays is what the answers hold while they wait.
        bound = 1.3 * answer * len(clients)
        for _ in range(50):
            grown = (rss_kib(process.pid) - before) << 10
            if grown <= bound:
                break
            time.sleep(0.1)
        assert grown <= bound, (grown / answer / len(clients))
        assert len(mock_mongo.history("find")) == 1 + len(clients), "a next request was read"
    finally:
        for client in clients:
            client.close()
