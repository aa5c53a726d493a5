"""The hostile scenario: each hostile request of the black-box table alone against a fresh
service, measured for wall time from its last byte to the end of the answer, answer size and
peak resident growth, while a probe keeps opening new connections; then the resident size
that a burst of large bodies leaves behind.

Registered in run.py's SCENARIOS; run with `scripts/bench --only hostile`. Loopback only,
every exchange bounded in time.
"""
import datetime
import os
import socket
import tempfile
import threading
import time
from pathlib import Path

import common as bench
from support import mock_mongo as mock
from test_hostile import HOSTILE

WALL_GOAL_MS = 1000
ANSWER_GOAL = 256 << 10
PEAK_GOAL_KB = 32 << 10
RETAINED_GOAL_KB = 4 << 10
BURST = 12
BURST_BODY = 3 << 20
TIMEOUT = 30


def reset_peak(pid):
    """Starts the process's peak resident size (VmHWM) over from its present size."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def exchange(port, data):
    """Sends `data` on a fresh connection and reads until the server closes: (answer bytes,
    seconds from the last byte sent to the end of the answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before everything was read; the answer is still there
        sent = time.monotonic()
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks), time.monotonic() - sent


class Probe:
    """Asks GET /missing on a new connection, again and again, while a case runs; keeps the
    slowest answer, which shows whether accepting waited on a busy loop."""

    def __init__(self, port):
        self.port, self.worst, self.count = port, 0.0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        request = b"GET /missing HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n"
        while not self.done.is_set():
            started = time.monotonic()
            exchange(self.port, request)
            self.worst = max(self.worst, time.monotonic() - started)
            self.count += 1
            time.sleep(0.005)

    def stop(self):
        self.done.set()
        self.thread.join(TIMEOUT)
        return self.worst, self.count


def burst_retained_kb(svc, port):
    """Resident growth that stays after BURST requests with large bodies on keep-alive
    connections that then stay open and idle."""
    pid = svc.proc.pid
    body = b'{"char_code":"' + b"a" * BURST_BODY + b'"}'
    head = (b"GET /currency HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    time.sleep(0.5)
    before = bench.rss_kb([pid])
    conns = []
    for _ in range(BURST):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(head + body)
        answer = b""
        while b'{"currency":' not in answer or not answer.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError(f"connection closed after {answer[:200]!r}")
            answer += chunk
        conns.append(s)
    time.sleep(1)
    after = bench.rss_kb([pid])
    for s in conns:
        s.close()
    return after - before


def scenario(args):
    peer = mock.MockMongo().run()
    peer.server.autoresponds(lambda r: mock._name(r) == "find" and mock.reply_cursor(r, []))
    rows = []
    try:
        with tempfile.TemporaryDirectory(prefix="currency-bench-") as work:
            for name, (data, status, _) in HOSTILE.items():
                svc = bench.Service(peer.uri, work)
                try:
                    rows.append((name,) + measure_case(svc, data, status))
                finally:
                    svc.stop()
            svc = bench.Service(peer.uri, work)
            try:
                retained = burst_retained_kb(svc, int(svc.url.rsplit(":", 1)[1]))
            finally:
                svc.stop()
    finally:
        peer.stop()
    return render(rows, retained)


def measure_case(svc, data, status):
    pid, port = svc.proc.pid, int(svc.url.rsplit(":", 1)[1])
    time.sleep(0.2)
    before = bench.rss_kb([pid])
    reset_peak(pid)
    probe = Probe(port)
    answer, wall = exchange(port, data)
    worst, probes = probe.stop()
    peak = bench.peak_rss_kb(pid) - before
    got = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    if got != status:
        raise RuntimeError(f"status {got}, not {status}: {answer[:200]!r}")
    return status, len(answer), wall * 1000, peak, worst * 1000, probes


def render(rows, retained):
    lines = [
        f"## Hostile requests ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores. Each request alone on a fresh release build (fed by a "
        "scripted MongoDB peer); wall time from its last byte sent to the end of the answer; peak "
        "resident growth over the size before it (VmHWM after a reset); a probe opens a new "
        "connection for GET /missing every 5 ms meanwhile. The char_code case includes its "
        "lookup's round trip to the peer. Goals: ≤ 1 s, answer ≤ 256 KB, growth ≤ 32 MB.",
        "",
        "| request | status | answer bytes | wall ms | peak growth MB | probe worst ms (n) | met |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, status, size, wall, peak, worst, probes in rows:
        met = wall <= WALL_GOAL_MS and size <= ANSWER_GOAL and peak <= PEAK_GOAL_KB
        lines.append(f"| {name} | {status} | {size:,} | {wall:.1f} | {peak / 1024:.1f} "
                     f"| {worst:.1f} ({probes}) | {'yes' if met else 'no'} |")
    lines += [
        "",
        f"After {BURST} requests with {BURST_BODY >> 20} MB JSON bodies on keep-alive connections "
        f"left open and idle: {retained / 1024:.1f} MB more resident than before them (goal ≤ "
        f"{RETAINED_GOAL_KB >> 10} MB): {'yes' if retained <= RETAINED_GOAL_KB else 'no'}.",
    ]
    return "\n".join(lines) + "\n"
