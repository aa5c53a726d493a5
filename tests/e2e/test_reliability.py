"""The service under faults and load: a database outage under steady lookups, a replica set
without its primary, a database certificate for another name, a reader of the log that goes
away, and many concurrent clients whose log records must come out whole and complete."""
import collections
import concurrent.futures
import dataclasses
import json
import os
import re
import signal
import socket
import subprocess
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


# When the reader of standard output goes away: before anything is written (the start-up
# records, banner and start-up line meet the closed pipe) or once the start-up line is read.
@pytest.mark.parametrize("reader_leaves", ["before start-up", "while serving"])
def test_log_reader_going_away_loses_records_but_not_the_service(mock_mongo, reader_leaves):
    port = net.free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DB": mock_mongo.uri,
           "PORT": f"127.0.0.1:{port}"}
    env.update({k: os.environ[k] for k in svc.SANITIZER_OPTIONS if k in os.environ})
    read_end, write_end = os.pipe()
    if reader_leaves == "before start-up":
        os.close(read_end)
    proc = subprocess.Popen([svc.testhooks_binary_path()], env=env, stdin=subprocess.DEVNULL,
                            stdout=write_end, stderr=subprocess.PIPE, start_new_session=True)
    os.close(write_end)
    try:
        if reader_leaves == "while serving":
            with os.fdopen(read_end, "rb") as reader:
                for line in reader:
                    if svc.START_LINE.match(line):
                        break
        process = svc.Service()  # for its HTTP helpers only: the process runs above
        process.host, process.port = "127.0.0.1", port
        net.wait_until(lambda: _accepts(port), 15, what="the service to listen")
        for _ in range(3):
            # Records of the endpoint, the HTTP layer's error log, and no output at all.
            lookup = process.get("/currency")
            assert (lookup.status, lookup.json()) == (500, {"message": "all filter param empty"})
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /panic HTTP/1.1\r\nHost: t\r\n\r\n")
                assert s.recv(65536) == b""
            assert process.get("/nowhere").status == 404
        assert proc.poll() is None
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=15)
    assert proc.returncode == -signal.SIGTERM
    lines = err.decode("utf-8", "replace").splitlines()
    assert lines and set(lines) == {"Failed to write to log, Broken pipe"}, lines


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
