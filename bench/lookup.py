"""The lookup scenario: the service's lookup path beside a direct libmongoc find loop, both
against bench/fixed_mongo.cpp, a wire server that answers every find with the same one-record
batch. The database then costs almost nothing, so what each side spends per lookup is its own
cost: for the service, HTTP, the worker handoff, the driver and the answer; for the direct
loop, the driver alone."""

import datetime
import os
import re
import subprocess
from pathlib import Path
import tempfile

import run

FIXED_MONGO = run.ROOT / "build" / "bench-fixed-mongo"
CODE, DATE = "USD", 20261215
CONNECTIONS = 32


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
    before = run.cpu_seconds([server.proc.pid])
    result = fn()
    result["server_us"] = ((run.cpu_seconds([server.proc.pid]) - before)
                           / max(result["requests"], 1) * 1e6)
    return result


def scenario(args):
    """Lookups/s, CPU per lookup and latency of the service and of the direct loop, alternately,
    against the same fixed-answer server."""
    with tempfile.TemporaryDirectory(prefix="currency-bench-") as work:
        server = FixedMongo()
        try:
            svc = run.Service(server.uri, work)
            try:
                query = f"{svc.url}/currency?char_code={CODE}&date={DATE}"
                pids = [svc.proc.pid]
                service, direct = run.alternate(
                    args.pairs,
                    lambda: with_server_cpu(server, lambda: run.measured(
                        pids, lambda: run.wrk(query, CONNECTIONS, args.seconds, False))),
                    lambda: with_server_cpu(server, lambda: run.direct_find(
                        args.direct_find, server.uri, CONNECTIONS, args.seconds, CODE, DATE)))
            finally:
                svc.stop()
        finally:
            server.stop()
    return render(service, direct, args)


def render(service, direct, args):
    def us(r):
        return r["cpu_per_10k"] * 100  # s per 10k lookups -> µs per lookup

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
        "| | lookups/s | CPU µs/lookup | p50 ms | p99 ms | server CPU µs/lookup |",
        "|---|---|---|---|---|---|",
    ]
    for name, r in (("service", service), ("direct find loop", direct)):
        lines.append(f"| {name} | {run.fmt(r['rps'])} | {run.fmt(us(r), 1)} "
                     f"| {run.fmt(r['p50'], 2)} | {run.fmt(r['p99'], 2)} "
                     f"| {run.fmt(r['server_us'], 1)} |")
    lines += [
        "",
        "| goal | measured | met |",
        "|---|---|---|",
        f"| service CPU per lookup ≤ 1.7× the direct loop's | {cpu_ratio:.2f}× "
        f"| {'yes' if cpu_ratio <= 1.7 else 'no'} |",
        f"| service lookups/s ≥ 0.6× the direct loop's | {rps_ratio:.2f}× "
        f"| {'yes' if rps_ratio >= 0.6 else 'no'} |",
    ]
    return "\n".join(lines) + "\n"
