"""The stalled-log scenario: standard output is a pipe, as under a container runtime or systemd,
and its reader stops for 10 s, reads at once for 3 s, then reads only 64 KiB/s for 10 s, while 64 connections ask lookups of
bench/fixed_mongo.cpp (a wire server that answers every find at once, so the log fills fast).
Meanwhile GET /missing is sent every 20 ms, each on a new connection (a 404 logs nothing, so it
must never wait for the log), and one kept connection asks lookups one after another, to see
when lookups flow again after the reader's return. The resident size is sampled every 50 ms.

Registered in run.py's SCENARIOS; run with `scripts/bench --only stall`. Loopback only; every
wait is bounded (a probe gives up after PROBE_TIMEOUT s, wrk after its run).
"""
import datetime
import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import common
import lookup

STALL_S = 10
RECOVER_S = 3  # reading at once again, between the stall and the slow reader
SLOW_S = 10
SLOW_BYTES_PER_S = 64 << 10
CONNECTIONS = 64
PROBE_EVERY_S = 0.02
PROBE_TIMEOUT = 2
LOOKUP = b"GET /currency?char_code=USD&date=20261215 HTTP/1.1\r\nHost: b\r\n\r\n"
# Goals while the log is stalled and while it is read slowly.
STALL_P99_GOAL_MS = 10
SLOW_P99_GOAL_MS = 20
RSS_GROWTH_GOAL_MB = 16
RESUME_GOAL_S = 0.1


class Reader(threading.Thread):
    """Reads the service's standard output: at once ("fast"), not at all ("stopped") or
    SLOW_BYTES_PER_S in 4 KiB reads ("slow")."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.mode, self.started = fd, "fast", threading.Event()
        self.buffer = b""

    def run(self):
        while True:
            if self.mode == "stopped":
                time.sleep(0.001)
                continue
            chunk = os.read(self.fd, 4096 if self.mode == "slow" else 1 << 20)
            if not chunk:
                return
            if not self.started.is_set():
                self.buffer += chunk
                if b"http server started on" in self.buffer:
                    self.started.set()
            if self.mode == "slow":
                time.sleep(len(chunk) / SLOW_BYTES_PER_S)


class Probes(threading.Thread):
    """GET /missing on a new connection every PROBE_EVERY_S; the answer times of each phase."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.phase, self.done = port, None, threading.Event()
        self.times, self.unanswered = {}, {}

    def run(self):
        while not self.done.is_set():
            phase, began = self.phase, time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.port), PROBE_TIMEOUT) as s:
                    s.sendall(b"GET /missing HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
                    answer = b""
                    while chunk := s.recv(65536):
                        answer += chunk
                ok = answer.startswith(b"HTTP/1.1 404")
            except OSError:
                ok = False
            if phase is not None:
                if ok:
                    self.times.setdefault(phase, []).append((time.monotonic() - began) * 1000)
                else:
                    self.unanswered[phase] = self.unanswered.get(phase, 0) + 1
            time.sleep(max(0.0, PROBE_EVERY_S - (time.monotonic() - began)))


class Lookups(threading.Thread):
    """Lookups one after another on a kept connection; the time of each answer."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.done, self.answered_at = port, threading.Event(), []

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port), 60) as s:
            while not self.done.is_set():
                s.sendall(LOOKUP)
                answer = b""
                while b"\r\n\r\n" not in answer or not answer.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    answer += chunk
                self.answered_at.append(time.monotonic())


class RssPeak(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, common.rss_kb([pid]), threading.Event()

    def run(self):
        while not self.done.wait(0.05):
            self.peak = max(self.peak, common.rss_kb([self.pid]))


def start(db_uri):
    """The service with standard output a pipe read by a Reader; returns both and the port."""
    port = common.free_port()
    read_end, write_end = os.pipe()
    env = {"PATH": os.environ["PATH"], "PORT": f"127.0.0.1:{port}", "DB": db_uri}
    proc = subprocess.Popen([str(common.SERVICE)], env=env, stdout=write_end,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    reader = Reader(read_end)
    reader.start()
    if not reader.started.wait(30):
        proc.kill()
        raise RuntimeError("the service did not start within 30 s")
    common.wait_port(port, 30)
    return proc, reader, port


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def run():
    with tempfile.TemporaryDirectory(prefix="currency-bench-"):
        server = lookup.FixedMongo(1)
        try:
            proc, reader, port = start(server.uri)
            try:
                load = subprocess.Popen(
                    ["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{STALL_S + RECOVER_S + SLOW_S + 3}s",
                     "--timeout", "60s", f"http://127.0.0.1:{port}/currency?char_code=USD"
                     "&date=20261215"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                probes, lookups = Probes(port), Lookups(port)
                probes.start()
                lookups.start()
                time.sleep(2)
                rss = RssPeak(proc.pid)
                before_kb = rss.peak
                rss.start()
                reader.mode, probes.phase = "stopped", "stalled"
                time.sleep(STALL_S)
                stalled_lookups = len(lookups.answered_at)
                resumed = time.monotonic()
                reader.mode, probes.phase = "fast", None
                rss.done.set()
                rss.join(5)
                time.sleep(RECOVER_S)
                first_after = next((t for t in lookups.answered_at if t > resumed), None)
                reader.mode, probes.phase = "slow", "slow"
                time.sleep(SLOW_S)
                probes.phase = None
                probes.done.set()
                lookups.done.set()
                reader.mode = "fast"
                load.wait(STALL_S + RECOVER_S + SLOW_S + 30)
                probes.join(PROBE_TIMEOUT + 5)
                alive = proc.poll() is None
            finally:
                proc.kill()
                proc.wait(10)
        finally:
            server.stop()
    return {"probes": probes, "before_kb": before_kb, "peak_kb": rss.peak, "alive": alive,
            "resume_s": (first_after - resumed) if first_after else float("nan"),
            "stalled_lookups": stalled_lookups, "lookups": len(lookups.answered_at)}


def scenario(args):
    """A stalled, then slow, reader of standard output under 64 lookup connections."""
    del args
    return render(run())


def render(r):
    probes = r["probes"]
    growth_mb = (r["peak_kb"] - r["before_kb"]) / 1024
    rows, goals = [], []
    for phase, p99_goal in (("stalled", STALL_P99_GOAL_MS), ("slow", SLOW_P99_GOAL_MS)):
        times, missed = probes.times.get(phase, []), probes.unanswered.get(phase, 0)
        rows.append(f"| {phase} | {len(times) + missed:,} | {len(times):,} "
                    f"| {quantile(times, 0.5):.2f} | {quantile(times, 0.99):.2f} "
                    f"| {max(times, default=float('nan')):.2f} |")
        goals.append((f"{phase}: every 404 answered, p99 ≤ {p99_goal} ms",
                      f"{len(times):,} of {len(times) + missed:,}, p99 "
                      f"{quantile(times, 0.99):.2f} ms",
                      missed == 0 and bool(times) and quantile(times, 0.99) <= p99_goal))
    goals += [
        (f"RSS growth during the stall ≤ {RSS_GROWTH_GOAL_MB} MB", f"+{growth_mb:.1f} MB",
         growth_mb <= RSS_GROWTH_GOAL_MB),
        (f"lookups answered again ≤ {RESUME_GOAL_S} s after the reader's return",
         f"{r['resume_s']:.3f} s", r["resume_s"] <= RESUME_GOAL_S),
        ("the service alive throughout", "yes" if r["alive"] else "no", r["alive"]),
    ]
    lines = [
        f"## Stalled log reader ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores. Standard output is a pipe; its reader stops for "
        f"{STALL_S} s, reads at once for {RECOVER_S} s, then reads {SLOW_BYTES_PER_S >> 10} "
        f"KiB/s for {SLOW_S} s, while wrk keeps "
        f"{CONNECTIONS} connections asking lookups of bench/fixed_mongo.cpp. GET /missing every "
        f"{PROBE_EVERY_S * 1000:.0f} ms on a new connection (given up after {PROBE_TIMEOUT} s); "
        f"one kept connection asks lookups in turn ({r['stalled_lookups']:,} answered before "
        f"the reader's return, {r['lookups']:,} in all).",
        "",
        "| reader | 404 probes | answered | p50 ms | p99 ms | max ms |",
        "|---|---|---|---|---|---|",
        *rows,
        "",
        "| goal | measured | met |",
        "|---|---|---|",
        *[f"| {goal} | {measured} | {'yes' if ok else 'no'} |" for goal, measured, ok in goals],
    ]
    return "\n".join(lines) + "\n"
