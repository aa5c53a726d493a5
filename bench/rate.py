"""The constant-rate scenario: the tail of the service and of its reference at the same offered
load. Closed-loop wrk lets a faster server queue more requests, so its latencies compare servers
at different loads; here bench/constant_rate.cpp (the service, nginx) and bench/direct_find.c with
a rate (the direct loop) start requests at fixed times, whatever the answers do, and count each
latency from the time the request was due. Each reference's own closed-loop peak sets the loads:
50 % and 90 % of it."""

import datetime
import os
import re
import subprocess
import tempfile

import charts
import common
import lookup

CONSTANT_RATE = common.ROOT / "build" / "bench-constant-rate"
LOADS = (0.5, 0.9)
PERCENTILES = ("p50", "p99", "p999")


def constant_rate(url, path, connections, rate, seconds, pids):
    """One open-loop run against `url`; the latency percentiles and the CPU of `pids` per request."""
    host, port = url.removeprefix("http://").split(":")
    before = common.cpu_seconds(pids)
    out = subprocess.run([str(CONSTANT_RATE), host, port, path, str(connections), str(int(rate)),
                          str(seconds), "2"],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out))
    answered = int(fields["answered"])
    if int(fields["unexpected"]):
        raise RuntimeError(f"{url}{path}: not every request was answered alike:\n{out}")
    # A request unanswered 5 s after the run counts with the latency it had reached then.
    return {"rps": float(fields["rate"]), "requests": answered,
            "unanswered": int(fields["sent"]) - answered,
            "cpu_per_10k": (common.cpu_seconds(pids) - before) / max(answered, 1) * 10000,
            **{p: float(fields[f"{p}_ms"]) for p in PERCENTILES}}


def rows_for(pairs, peak, run_service, run_reference):
    """Alternating runs at each load: (load, rate, service medians, reference medians)."""
    rows = []
    for load in LOADS:
        rate = peak * load
        service, reference = common.alternate(pairs, lambda: run_service(rate),
                                              lambda: run_reference(rate))
        rows.append((load, rate, service, reference))
    return rows


def scenario(args):
    pairs = min(args.pairs, 3)
    with tempfile.TemporaryDirectory(prefix="currency-bench-") as work:
        server = lookup.FixedMongo(1)
        try:
            svc = common.Service(server.uri, work)
            try:
                pids = [svc.proc.pid]
                nginx = common.Nginx(work, common.usable_cpus())
                try:
                    nginx_peak = common.median_of([common.wrk(nginx.url + "/missing", 64,
                                                              args.seconds, True)
                                                   for _ in range(pairs)])["rps"]
                    missing = rows_for(
                        pairs, nginx_peak,
                        lambda rate: constant_rate(svc.url, "/missing", 64, rate, args.seconds,
                                                   pids),
                        lambda rate: constant_rate(nginx.url, "/missing", 64, rate, args.seconds,
                                                   nginx.pids()))
                finally:
                    nginx.stop()
                direct_peak = common.median_of([common.direct_find(
                    args.direct_find, server.uri, lookup.CONNECTIONS, args.seconds, lookup.CODE,
                    lookup.DATE) for _ in range(pairs)])["rps"]
                query = f"/currency?char_code={lookup.CODE}&date={lookup.DATE}"
                lookups = rows_for(
                    pairs, direct_peak,
                    lambda rate: constant_rate(svc.url, query, lookup.CONNECTIONS, rate,
                                               args.seconds, pids),
                    lambda rate: common.direct_find(args.direct_find, server.uri,
                                                    lookup.CONNECTIONS, args.seconds, lookup.CODE,
                                                    lookup.DATE, rate))
            finally:
                svc.stop()
        finally:
            server.stop()
    chart = charts.tails("rate.svg", "Latency at a constant offered rate",
                         [("404", "nginx", missing), ("lookup", "direct loop", lookups)])
    return render(args, pairs, nginx_peak, direct_peak, missing, lookups, chart)


def render(args, pairs, nginx_peak, direct_peak, missing, lookups, chart):
    lines = [
        f"## Tail at a constant offered rate ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores. Requests start at fixed times whatever the answers do "
        "(bench/constant_rate.cpp for HTTP, pipelining behind an unanswered request; "
        "bench/direct_find.c with a rate for the direct loop, a late thread starting at once), "
        "and each latency counts from the time its request was due. Loads are 50 % and 90 % of "
        f"the reference's own closed-loop peak (nginx {common.fmt(nginx_peak)}/s with wrk at 64 "
        f"connections; the direct loop {common.fmt(direct_peak)}/s with {lookup.CONNECTIONS} "
        f"threads against bench/fixed_mongo.cpp); 404 over 64 connections, the lookup over "
        f"{lookup.CONNECTIONS}; {args.seconds} s per run, medians of {pairs} alternating pairs "
        "after a warm-up. CPU is the serving process's own per request (for the direct loop, "
        "the loop's). A request still unanswered 5 s after a run's end counts with the latency "
        "it had reached (its percentiles are then lower bounds; answered/s below offered shows it).",
        "",
        "| path | load | offered/s | service answered/s | p50 ms | p99 ms | p99.9 ms | CPU µs "
        "| reference | ref p50 ms | ref p99 ms | ref p99.9 ms | ref CPU µs | p99 and p99.9 ≤ ref |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for path, ref_name, rows in (("GET /missing (404)", "nginx", missing),
                                 ("lookup, fixed-answer server", "direct loop", lookups)):
        for load, rate, s, r in rows:
            met = s["p99"] <= r["p99"] and s["p999"] <= r["p999"]
            lines.append(
                f"| {path} | {load:.0%} | {common.fmt(rate)} | {common.fmt(s['rps'])} "
                f"| {common.fmt(s['p50'], 2)} "
                f"| {common.fmt(s['p99'], 2)} | {common.fmt(s['p999'], 2)} "
                f"| {common.fmt(s['cpu_per_10k'] * 100, 1)} | {ref_name} "
                f"| {common.fmt(r['p50'], 2)} | {common.fmt(r['p99'], 2)} "
                f"| {common.fmt(r['p999'], 2)} | {common.fmt(r['cpu_per_10k'] * 100, 1)} "
                f"| {'yes' if met else 'no'} |")
    lines += ["", f"![latency at a constant offered rate]({chart})"]
    return "\n".join(lines) + "\n"
