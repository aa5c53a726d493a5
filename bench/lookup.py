"""The lookup scenarios: the service's lookup path beside a direct libmongoc find loop, both
against bench/fixed_mongo.cpp, a wire server that answers every find with the same batch of
records. The database then costs almost nothing, so what each side spends per lookup is its own
cost: for the service, HTTP, the worker handoff, the driver and the answer; for the direct
loop, the driver alone. `lookup` answers one record; `records` grows the answer."""

import datetime
import os
import re
import subprocess
import tempfile

import charts
import common

FIXED_MONGO = common.ROOT / "build" / "bench-fixed-mongo"
CODE, DATE = "USD", 20261215
CONNECTIONS = 32
RECORD_COUNTS = (1, 100, 1000, 7000)


class FixedMongo:
    def __init__(self, records=1):
        self.proc = subprocess.Popen([str(FIXED_MONGO), "0", str(records)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"port=(\d+)", line)
        if not m:
            self.stop()
            raise RuntimeError(f"fixed_mongo did not start: {line!r}")
        self.port = int(m.group(1))
        self.uri = f"mongodb://127.0.0.1:{self.port}/test"

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)


def with_server_cpu(server, fn):
    """Runs `fn` and adds the fixed server's CPU per lookup to its result."""
    before = common.cpu_seconds([server.proc.pid])
    result = fn()
    result["server_us"] = ((common.cpu_seconds([server.proc.pid]) - before)
                           / max(result["requests"], 1) * 1e6)
    return result


def measure(args, records, pairs, service=common.SERVICE, direct=None):
    """The service and the direct loop (by default those of the machine's release),
    alternately, against a server answering `records` records: the medians of each side."""
    direct = direct or args.direct_find
    with tempfile.TemporaryDirectory(prefix="currency-bench-") as work:
        server = FixedMongo(records)
        try:
            svc = common.Service(server.uri, work, service)
            try:
                query = f"{svc.url}/currency?char_code={CODE}&date={DATE}"
                pids = [svc.proc.pid]
                return common.alternate(
                    pairs,
                    lambda: with_server_cpu(server, lambda: common.measured(
                        pids, lambda: common.wrk(query, CONNECTIONS, args.seconds, False))),
                    lambda: with_server_cpu(server, lambda: common.direct_find(
                        direct, server.uri, CONNECTIONS, args.seconds, CODE, DATE)))
            finally:
                svc.stop()
        finally:
            server.stop()


def us(r):
    return r["cpu_per_10k"] * 100  # s per 10k lookups -> µs per lookup


def scenario(args):
    """Lookups/s, CPU per lookup and latency of the service and of the direct loop."""
    service, direct = measure(args, 1, args.pairs)
    chart = charts.load("lookup.svg", "Lookup against a fixed-answer server, 32 connections",
                        [("lookup", service, "direct find loop", direct)])
    cpu_ratio = us(service) / us(direct)
    rps_ratio = service["rps"] / direct["rps"]
    lines = [
        f"## Lookup path against a fixed-answer server ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores. bench/fixed_mongo.cpp answers every find with one "
        f"record; {CONNECTIONS} wrk connections to `GET /currency?char_code={CODE}&date={DATE}` "
        f"against {CONNECTIONS} threads of bench/direct_find.c, {args.seconds} s per run, "
        f"medians of {args.pairs} alternating pairs after a warm-up. CPU is each client "
        "process's own (user + system); the server's is shown apart.",
        "",
        "| | lookups/s | CPU µs/lookup | p50 ms | p90 ms | p99 ms | server CPU µs/lookup |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, r in (("service", service), ("direct find loop", direct)):
        lines.append(f"| {name} | {common.fmt(r['rps'])} | {common.fmt(us(r), 1)} "
                     f"| {common.fmt(r['p50'], 2)} | {common.fmt(r['p90'], 2)} "
                     f"| {common.fmt(r['p99'], 2)} | {common.fmt(r['server_us'], 1)} |")
    goals = [
        ("service CPU per lookup ≤ 2.0× the direct loop's", f"{cpu_ratio:.2f}×", cpu_ratio <= 2.0),
        ("service lookups/s ≥ 0.6× the direct loop's", f"{rps_ratio:.2f}×", rps_ratio >= 0.6),
        ("service p99 ≤ the direct loop's p99",
         f"{service['p99']:.2f} vs {direct['p99']:.2f} ms", service["p99"] <= direct["p99"]),
    ]
    lines += ["", f"![lookup: service beside the direct loop]({chart})", "",
              "| goal | measured | met |", "|---|---|---|"]
    lines += [f"| {goal} | {measured} | {'yes' if ok else 'no'} |" for goal, measured, ok in goals]
    return "\n".join(lines) + "\n"


def records_scenario(args):
    """The cost of a lookup as the records per answer grow, beside the direct loop reading the
    same answers."""
    pairs = min(args.pairs, 3)
    results = [measure(args, n, pairs) for n in RECORD_COUNTS]
    service = [s for s, _ in results]
    direct = [d for _, d in results]
    chart = charts.growth("records.svg", "Lookup cost as records per answer grow",
                          RECORD_COUNTS, service, direct)
    per_record = ((us(service[-1]) - us(service[0])) / (RECORD_COUNTS[-1] - RECORD_COUNTS[0]))
    direct_per_record = ((us(direct[-1]) - us(direct[0])) / (RECORD_COUNTS[-1] - RECORD_COUNTS[0]))
    lines = [
        f"## Lookup cost by records per answer ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores. As the lookup scenario, with bench/fixed_mongo.cpp "
        f"answering every find with N copies of one record; {args.seconds} s per run, medians of "
        f"{pairs} alternating pairs after a warm-up. The service decodes every record and writes "
        "it into the answer's JSON; the direct loop only iterates the cursor.",
        "",
        "| records | lookups/s | CPU µs/lookup | p99 ms | direct lookups/s | direct CPU µs/lookup "
        "| direct p99 ms | CPU ratio |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for n, s, d in zip(RECORD_COUNTS, service, direct):
        lines.append(f"| {n:,} | {common.fmt(s['rps'])} | {common.fmt(us(s), 1)} "
                     f"| {common.fmt(s['p99'], 2)} | {common.fmt(d['rps'])} "
                     f"| {common.fmt(us(d), 1)} | {common.fmt(d['p99'], 2)} "
                     f"| {us(s) / us(d):.2f}× |")
    lines += ["", f"Each extra record costs the service {per_record:.2f} µs of CPU and the direct "
              f"loop {direct_per_record:.2f} µs (from 1 to {RECORD_COUNTS[-1]:,} records).", "",
              f"![lookup cost by records per answer]({chart})"]
    return "\n".join(lines) + "\n"


def releases_scenario(args):
    """The lookup and the largest answer on each Debian release's build, each beside the direct
    loop linked with the same driver."""
    pairs = min(args.pairs, 3)
    counts = (RECORD_COUNTS[0], RECORD_COUNTS[-1])
    lines = [
        f"## Lookup cost by Debian release ({datetime.date.today().isoformat()})",
        "",
        f"Machine: {os.cpu_count()} cores. As the records scenario, for each release's build of "
        "the service (Debian 13's run in the root of scripts/trixie) beside bench/direct_find.c "
        f"built against the same release's driver; {args.seconds} s per run, medians of {pairs} "
        "alternating pairs after a warm-up.",
        "",
        "| release | records | lookups/s | CPU µs/lookup | p99 ms | direct lookups/s "
        "| direct CPU µs/lookup | CPU ratio |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for release, (service, direct) in common.RELEASES.items():
        for n in counts:
            s, d = measure(args, n, pairs, service, direct)
            lines.append(f"| {release} | {n:,} | {common.fmt(s['rps'])} | {common.fmt(us(s), 1)} "
                         f"| {common.fmt(s['p99'], 2)} | {common.fmt(d['rps'])} "
                         f"| {common.fmt(us(d), 1)} | {us(s) / us(d):.2f}× |")
    return "\n".join(lines) + "\n"
