"""The frozen-database scenario: 10,000 lookups at once against FerretDB stopped with SIGSTOP,
the service's connections to it cold (no lookup ran before). A frozen server still completes
TCP handshakes from its listen backlog but never answers, so every lookup runs into the
driver's bounds (connect, reply, server selection) and must come back as a 500 with the
driver's text. Measured: each lookup's answer time, and for the process its threads, resident
size, mappings and descriptors, sampled every 100 ms from before the freeze to 30 s after the
last answer.

Registered in run.py's SCENARIOS; run with `scripts/bench --only frozen`. Loopback only; every
wait is bounded (a lookup gives up after LOOKUP_TIMEOUT s).
"""
import asyncio
import collections
import datetime
import json
import os
import re
import signal
import tempfile
import threading
import time
import types
from pathlib import Path

import common
from support import ferretdb as ferret
from support.probes import Probes

LOOKUP = b"GET /currency?char_code=USD&date=20261215 HTTP/1.1\r\nHost: b\r\n\r\n"
LOOKUP_TIMEOUT = 150
CONNECT_CONCURRENCY = 500
SETTLE = 30  # seconds after the last answer for the "after" figures
# Goals of the lookup engine under this load.
THREADS_GOAL = 64
RSS_GROWTH_GOAL_MB = 150
MAPPINGS_GOAL = 12_000
LAST_ANSWER_GOAL_S = 40  # connect 10 s + reply 10 s + selection 10 s, plus one for a full pool
NEAR_IDLE_THREADS = 8  # "back near idle": at most this many threads above idle...
NEAR_IDLE_RSS_MB = 32  # ...and this much resident memory
PROBE_GOAL_MS = 50  # worst GET /nothere on kept connections meanwhile


def figures(pid):
    """Threads, resident KiB, mappings and open descriptors of a process now."""
    status = Path(f"/proc/{pid}/status").read_text()
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    with open(f"/proc/{pid}/maps", "rb") as maps:
        mappings = sum(1 for _ in maps)
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return {"threads": threads, "rss_kb": rss, "mappings": mappings, "fds": fds}


class Sampler(threading.Thread):
    """Keeps the peak of each figure of `pid`, sampled every `interval` s until stopped."""

    def __init__(self, pid, interval=0.1):
        super().__init__(daemon=True)
        self.pid, self.interval = pid, interval
        self.peak = figures(pid)
        self._done = threading.Event()

    def run(self):
        while not self._done.wait(self.interval):
            try:
                now = figures(self.pid)
            except (FileNotFoundError, ProcessLookupError):
                return
            self.peak = {k: max(v, now[k]) for k, v in self.peak.items()}

    def stop(self):
        self._done.set()
        self.join(10)


async def lookups_at_once(port, count):
    """Opens `count` connections, then sends one lookup on each at once; returns a list of
    (seconds from its send to its answer, status, message) and the client-side failures."""
    sem = asyncio.Semaphore(CONNECT_CONCURRENCY)
    failures = []

    async def connect():
        async with sem:
            return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)

    opened = await asyncio.gather(*(connect() for _ in range(count)), return_exceptions=True)
    conns = [c for c in opened if not isinstance(c, BaseException)]
    failures += [f"connect: {c!r}" for c in opened if isinstance(c, BaseException)]

    async def ask(reader, writer, sent):
        head = await reader.readuntil(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        body = await reader.readexactly(length)
        took = time.monotonic() - sent
        status = int(head.split(b" ", 2)[1])
        return took, status, json.loads(body).get("message", "") if status != 200 else ""

    tasks = []
    for reader, writer in conns:  # every request leaves before any answer is awaited
        writer.write(LOOKUP)
        tasks.append(asyncio.wait_for(ask(reader, writer, time.monotonic()), LOOKUP_TIMEOUT))
    results = await asyncio.gather(*tasks, return_exceptions=True)
    for _, writer in conns:
        writer.close()
    answers = [r for r in results if not isinstance(r, BaseException)]
    failures += [f"lookup: {r!r}" for r in results if isinstance(r, BaseException)]
    return answers, failures


def run(count):
    with tempfile.TemporaryDirectory(prefix="currency-bench-") as work:
        db = ferret.start(Path(work) / "ferretdb")
        try:
            ferret.load_sample(db.uri)
            svc = common.Service(db.uri, work)
            try:
                pid = svc.proc.pid
                time.sleep(1)
                idle = figures(pid)
                sampler = Sampler(pid)
                sampler.start()
                os.kill(db.pid, signal.SIGSTOP)
                try:
                    began = time.monotonic()
                    target = types.SimpleNamespace(connect_host="127.0.0.1", port=svc.port)
                    with Probes(target, "frozen database, 10,000 lookups") as probes:
                        answers, failures = asyncio.run(lookups_at_once(svc.port, count))
                    wall = time.monotonic() - began
                    time.sleep(SETTLE)
                    after = figures(pid)
                    sampler.stop()
                finally:
                    os.kill(db.pid, signal.SIGCONT)
                alive = svc.proc.poll() is None
            finally:
                svc.stop()
        finally:
            db.stop()
    return {"count": count, "answers": answers, "failures": failures, "idle": idle,
            "peak": sampler.peak, "after": after, "wall": wall, "alive": alive,
            "probes": probes.result}


def scenario(args):
    """10,000 lookups at once against a frozen database: answers and the process's figures."""
    r = run(args.frozen_lookups)
    return render(r)


def render(r):
    answers, count = r["answers"], r["count"]
    times = sorted(t for t, _, _ in answers)
    with_text = sum(1 for _, status, message in answers if status == 500 and message)
    texts = collections.Counter(message for _, _, message in answers)

    def q(p):
        return times[min(len(times) - 1, int(p * len(times)))] if times else float("nan")

    idle, peak, after = r["idle"], r["peak"], r["after"]
    mb = 1024
    growth_mb = (peak["rss_kb"] - idle["rss_kb"]) / mb
    after_growth_mb = (after["rss_kb"] - idle["rss_kb"]) / mb
    lines = [
        f"## Lookups against a frozen database ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores. FerretDB (SQLite backend) stopped with SIGSTOP after "
        f"the service's start-up, before any lookup; then {count:,} connections, one lookup "
        "`GET /currency?char_code=USD&date=20261215` sent on each at once. Answer time from "
        "each request's send; the service's threads, resident size, mappings (/proc/PID/maps "
        "lines) and descriptors sampled every 100 ms; \"after\" is 30 s after the last answer. "
        "Meanwhile 6 kept connections ask GET /nothere every 5 ms (404 probes).",
        "",
        "| lookups | answered | 500 with a text | first s | p50 s | p90 s | p99 s | last s "
        "| client failures |",
        "|---|---|---|---|---|---|---|---|---|",
        f"| {count:,} | {len(answers):,} | {with_text:,} | {q(0):.1f} | {q(0.5):.1f} "
        f"| {q(0.9):.1f} | {q(0.99):.1f} | {q(1):.1f} | {len(r['failures']):,} |",
        "",
        "| answer text | lookups |",
        "|---|---|",
    ]
    lines += [f"| {(text or '(none)').replace('|', chr(92) + '|')} | {n:,} |"
              for text, n in texts.most_common(6)]
    lines += [
        "",
        "| | idle | peak | 30 s after |",
        "|---|---|---|---|",
        f"| threads | {idle['threads']:,} | {peak['threads']:,} | {after['threads']:,} |",
        f"| RSS MB | {idle['rss_kb'] / mb:.1f} | {peak['rss_kb'] / mb:.1f} (+{growth_mb:.1f}) "
        f"| {after['rss_kb'] / mb:.1f} (+{after_growth_mb:.1f}) |",
        f"| mappings | {idle['mappings']:,} | {peak['mappings']:,} | {after['mappings']:,} |",
        f"| descriptors | {idle['fds']:,} | {peak['fds']:,} | {after['fds']:,} |",
    ]
    probes = r["probes"]
    goals = [
        (f"404 probes meanwhile: all answered, worst ≤ {PROBE_GOAL_MS} ms",
         f"{probes.worst_ms:.1f} ms over {probes.answered:,}"
         + (f", {len(probes.failures)} failed" if probes.failures else ""),
         not probes.failures and probes.worst_ms <= PROBE_GOAL_MS),
        ("every lookup answered 500 with the driver's text, none hung",
         f"{with_text:,} of {count:,}", with_text == count and not r["failures"] and r["alive"]),
        (f"last answer ≤ {LAST_ANSWER_GOAL_S} s", f"{q(1):.1f} s",
         bool(times) and q(1) <= LAST_ANSWER_GOAL_S),
        (f"peak threads ≤ {THREADS_GOAL}", f"{peak['threads']:,}",
         peak["threads"] <= THREADS_GOAL),
        (f"peak RSS growth ≤ {RSS_GROWTH_GOAL_MB} MB", f"+{growth_mb:.1f} MB",
         growth_mb <= RSS_GROWTH_GOAL_MB),
        (f"peak mappings ≤ {MAPPINGS_GOAL:,}", f"{peak['mappings']:,}",
         peak["mappings"] <= MAPPINGS_GOAL),
        (f"30 s after: threads ≤ idle + {NEAR_IDLE_THREADS}, RSS ≤ idle + {NEAR_IDLE_RSS_MB} MB",
         f"{after['threads']:,} threads, +{after_growth_mb:.1f} MB",
         after["threads"] <= idle["threads"] + NEAR_IDLE_THREADS
         and after_growth_mb <= NEAR_IDLE_RSS_MB),
    ]
    lines += ["", "| goal | measured | met |", "|---|---|---|"]
    lines += [f"| {goal} | {measured} | {'yes' if ok else 'no'} |" for goal, measured, ok in goals]
    if r["failures"]:
        lines += ["", "Client failures (first 3): " + "; ".join(r["failures"][:3])]
    return "\n".join(lines) + "\n"
