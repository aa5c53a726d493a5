"""The core scenarios R1-R5: routing answers against nginx, lookups against FerretDB beside a
direct driver loop, idle connections, start-up."""

import asyncio
import datetime
import os
import platform
import re
import tempfile
import time
from pathlib import Path

import charts
from common import (Nginx, Service, alternate, direct_find, fmt, measured, median_of, rss_kb,
                    usable_cpus, wrk)
from support import ferretdb as ferret


async def idle_connections(port, count, timeout):
    """Opens `count` keep-alive connections, one answered request each, then asks each again."""
    request = b"GET /missing HTTP/1.1\r\nHost: b\r\n\r\n"

    async def one(conns):
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(request)
        await asyncio.wait_for(read_answer(reader), timeout)
        conns.append((reader, writer))

    async def read_answer(reader):
        head = await reader.readuntil(b"\r\n\r\n")
        length = int(re.search(rb"content-length: (\d+)", head, re.I).group(1))
        await reader.readexactly(length)

    conns = []
    sem = asyncio.Semaphore(500)

    async def guarded():
        async with sem:
            await one(conns)

    await asyncio.gather(*(guarded() for _ in range(count)))
    opened = len(conns)

    async def again(reader, writer):
        writer.write(request)
        await asyncio.wait_for(read_answer(reader), timeout)

    results = await asyncio.gather(*(again(r, w) for r, w in conns), return_exceptions=True)
    for _, writer in conns:
        writer.close()
    return opened, sum(1 for r in results if r is None)



def scenario(args):
    """R1-R5: routing answers against nginx, lookups against a direct driver loop, idle
    connections, start-up."""
    io_threads = usable_cpus()
    rows = []
    with tempfile.TemporaryDirectory(prefix="currency-bench-") as work:
        db = ferret.start(Path(work) / "ferretdb")
        try:
            ferret.load_sample(db.uri)
            svc = Service(db.uri, work)
            try:
                rows += run_scenarios(args, svc, work, io_threads, db)
            finally:
                svc.stop()
            rows.append(startup(db.uri, work))
        finally:
            db.stop()
    chart = charts.load("core.svg", "Core scenarios: the service beside its reference",
                        [(key, r, ref_name, ref) for key, _, r, ref_name, ref, _, _ in rows
                         if key in ("R1", "R3")])
    return render(rows, args) + f"\n![core scenarios: service beside reference]({chart})\n"


def run_scenarios(args, svc, work, io_threads, db):
    rows = []
    pids = [svc.proc.pid]
    nginx = Nginx(work, io_threads)
    try:
        r1, ref1 = alternate(
            args.pairs,
            lambda: measured(pids, lambda: wrk(svc.url + "/missing", 64, args.seconds, True)),
            lambda: measured(nginx.pids(), lambda: wrk(nginx.url + "/missing", 64, args.seconds, True)))
    finally:
        nginx.stop()
    rows.append(("R1", "GET /missing (404), 64 conns", r1, "nginx `return 404`", ref1,
                 r1["rps"] >= ref1["rps"] and r1["cpu_per_10k"] <= ref1["cpu_per_10k"]
                 and r1["p99"] <= ref1["p99"], "≥1.0× req/s, ≤ CPU/req, ≤ p99"))

    runs = [measured(pids, lambda: wrk(svc.url + "/currency", 64, args.seconds, True))
            for _ in range(args.pairs)]
    r2 = median_of(runs)
    rows.append(("R2", "GET /currency, no query (500), 64 conns", r2, "service R1", r1,
                 r2["rps"] >= 0.7 * r1["rps"], "≥0.7× R1"))

    code, date = "USD", ferret.SAMPLE_DATE
    query = f"{svc.url}/currency?char_code={code}&date={date}"
    r3, ref3 = alternate(
        args.pairs,
        lambda: measured(pids, lambda: wrk(query, 32, args.seconds, False)),
        lambda: direct_find(args.direct_find, db.uri, 32, args.seconds, code, date))
    rows.append(("R3", "GET /currency?char_code&date (FerretDB), 32 conns", r3,
                 "libmongoc find loop, 32 threads", ref3, r3["rps"] >= 0.9 * ref3["rps"],
                 "≥0.9× direct"))

    before = rss_kb(pids)
    opened, answered = asyncio.run(idle_connections(int(svc.url.rsplit(":", 1)[1]),
                                                    args.idle_connections, 60))
    growth = (rss_kb(pids) - before) / max(opened, 1)
    r4 = {"rps": float("nan"), "requests": answered, "p50": float("nan"), "p99": float("nan"),
          "cpu_per_10k": float("nan"), "rss_kb": rss_kb(pids), "non2xx": 0}
    rows.append(("R4", f"{opened:,} idle keep-alive conns, asked again: {answered:,} answered, "
                 f"{growth:.1f} KB RSS each", r4, "—", None,
                 answered == opened == args.idle_connections and growth <= 10, "all answered, ≤10 KB/conn"))
    return rows


def startup(uri, work):
    svc = Service(uri, work)
    try:
        elapsed_ms = svc.ping_to_listen_ms
        time.sleep(1)
        rss = rss_kb([svc.proc.pid])
    finally:
        svc.stop()
    r5 = {"rps": float("nan"), "requests": 0, "p50": float("nan"), "p99": float("nan"),
          "cpu_per_10k": float("nan"), "rss_kb": rss, "non2xx": 0}
    return ("R5", f"idle after start; from the ping's answer to listening {elapsed_ms:.1f} ms (polled each 0.5 ms)", r5,
            "—", None, rss <= 20 * 1024 and elapsed_ms <= 50, "RSS ≤ 20 MB, ≤ 50 ms")


def render(rows, args):
    uname = platform.uname()
    lines = [
        f"## Core scenarios ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores, {uname.system} {uname.release}, {uname.machine}. "
        f"wrk on loopback, {args.seconds} s per run, medians of {args.pairs} alternating pairs "
        "after a warm-up; the service's standard output goes to a file.",
        "",
        "| # | scenario | req/s | p50 ms | p99 ms | CPU s/10k req | RSS MB | reference | ref req/s "
        "| ref p50 ms | ref p99 ms | ref CPU s/10k | goal | met |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for key, name, r, ref_name, ref, ok, goal in rows:
        ref = ref or {"rps": float("nan"), "p50": float("nan"), "p99": float("nan"),
                      "cpu_per_10k": float("nan")}
        lines.append(
            f"| {key} | {name} | {fmt(r['rps'])} | {fmt(r['p50'], 2)} | {fmt(r['p99'], 2)} "
            f"| {fmt(r['cpu_per_10k'], 3)} | {fmt(r['rss_kb'] / 1024, 1)} | {ref_name} "
            f"| {fmt(ref['rps'])} | {fmt(ref['p50'], 2)} | {fmt(ref['p99'], 2)} "
            f"| {fmt(ref['cpu_per_10k'], 3)} | {goal} | {'yes' if ok else 'no'} |")
    return "\n".join(lines) + "\n"
