"""The service under faults and load: a database outage under steady lookups, a replica set
without its primary, a database certificate for another name, and many concurrent clients
whose log records must come out whole and complete."""
import collections
import dataclasses
import json
import re
import threading
import time

import pytest
from mockupdb import go

from support import mock_mongo as mock, net
from support.wire import KeptConnection

LOOKUP = "/currency?char_code=USD"
# What a lookup answers while no server is usable: server selection gave up, or the socket to
# the server failed or timed out under the query.
DRIVER_FAILURE = re.compile(
    r"no reachable servers|socket|connection|stream|failed to (send|read|connect)|timed? ?out"
    r"|refused|reset|closed", re.IGNORECASE)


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
