"""Load scenarios for currency-api, each run alternately against a reference.

Run through scripts/bench, which bootstraps and builds first. Loopback only;
every run is bounded in time. Prints one table (markdown) and writes it to
bench/RESULTS.md.
"""

import argparse
import asyncio
import datetime
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from support import ferretdb as ferret  # noqa: E402

import import_bench  # noqa: E402

SERVICE = ROOT / "build" / "currency-api"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout}s")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime + stime
    return total / CLK_TCK


def rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            total += int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE // 1024
        except FileNotFoundError:
            pass
    return total


def peak_rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def parse_latency(text, unit_text):
    value = float(text)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit_text]


def wrk(url, connections, seconds, failing, threads=2):
    """One wrk run; `failing` says every answer must be an error status (else none may be)."""
    out = subprocess.run(
        ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", url],
        capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    lat = {}
    for pct in ("50", "99"):
        m = re.search(rf"\s{pct}(?:\.000)?%\s+([\d.]+)(us|ms|s)", out)
        lat[pct] = parse_latency(m.group(1), m.group(2))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    non2xx = int(non2xx.group(1)) if non2xx else 0
    # A run whose answers are not the ones asked for measures something else.
    if non2xx != (total if failing else 0):
        raise RuntimeError(f"{url}: {non2xx} of {total} answers were not 2xx/3xx:\n{out}")
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if errors and any(int(n) for n in errors.groups()):
        raise RuntimeError(f"{url}: socket errors:\n{out}")
    return {"rps": rps, "requests": total, "p50": lat["50"], "p99": lat["99"], "non2xx": non2xx}


def measured(pids, fn):
    before = cpu_seconds(pids)
    result = fn()
    result["cpu_per_10k"] = (cpu_seconds(pids) - before) / max(result["requests"], 1) * 10000
    result["rss_kb"] = rss_kb(pids)
    return result


class Service:
    def __init__(self, db_uri, workdir):
        self.port = free_port()
        self.log = open(Path(workdir) / f"service-{self.port}.log", "wb")
        env = {"PATH": os.environ["PATH"], "PORT": f"127.0.0.1:{self.port}", "DB": db_uri}
        self.proc = subprocess.Popen([str(SERVICE)], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.ping_to_listen_ms = self._watch_start(Path(self.log.name), 30)
        wait_port(self.port, 30)
        self.url = f"http://127.0.0.1:{self.port}"

    def _watch_start(self, log, timeout):
        """Milliseconds from the record after MongoDB's ping to the start-up line (which is
        printed once the socket listens), both seen by polling the output file."""
        deadline = time.monotonic() + timeout
        pinged = None
        while time.monotonic() < deadline:
            text = log.read_bytes()
            now = time.monotonic()
            if pinged is None and b'"msg":"Init MongoDB Success"' in text:
                pinged = now
            if pinged is not None and b"http server started on" in text:
                return (now - pinged) * 1000
            if self.proc.poll() is not None:
                raise RuntimeError(f"the service exited with {self.proc.returncode}:\n{text!r}")
            time.sleep(0.0005)
        raise RuntimeError(f"the service did not start within {timeout}s")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()


class Nginx:
    """nginx answering 404 with the service's body, one worker per I/O thread."""

    def __init__(self, workdir, workers):
        self.port = free_port()
        self.dir = Path(workdir) / f"nginx-{self.port}"
        self.dir.mkdir()
        conf = self.dir / "nginx.conf"
        conf.write_text(f"""
worker_processes {workers};
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
daemon off;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  client_body_temp_path {self.dir};
  proxy_temp_path {self.dir};
  fastcgi_temp_path {self.dir};
  uwsgi_temp_path {self.dir};
  scgi_temp_path {self.dir};
  server {{
    listen 127.0.0.1:{self.port};
    location / {{
      default_type "application/json; charset=UTF-8";
      return 404 '{{"message":"Not Found"}}\\n';
    }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(self.dir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)
        self.url = f"http://127.0.0.1:{self.port}"

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def alternate(pairs, run_a, run_b):
    a_runs, b_runs = [], []
    run_a()  # warm-up
    run_b()
    for _ in range(pairs):
        a_runs.append(run_a())
        b_runs.append(run_b())
    return median_of(a_runs), median_of(b_runs)


def median_of(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def direct_find(binary, uri, threads, seconds, code, date):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([str(binary), uri, str(threads), str(seconds), code, str(date)],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    m = re.search(r"lookups=(\d+) errors=(\d+) seconds=([\d.]+) p50_ms=([\d.]+) p99_ms=([\d.]+)",
                  out)
    lookups, errors, elapsed = int(m.group(1)), int(m.group(2)), float(m.group(3))
    if errors:
        raise RuntimeError(f"direct find failed {errors} times")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"rps": lookups / elapsed, "requests": lookups, "p50": float(m.group(4)),
            "p99": float(m.group(5)), "non2xx": 0, "cpu_per_10k": cpu / max(lookups, 1) * 10000,
            "rss_kb": float("nan")}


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


def fmt(v, digits=0):
    if v != v:  # NaN
        return "—"
    return f"{v:,.{digits}f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--idle-connections", type=int, default=10000)
    parser.add_argument("--direct-find", default=str(ROOT / "build" / "bench-direct-find"))
    parser.add_argument("--only", default=",".join(SCENARIOS),
                        help="comma-separated scenarios to run (default: all): "
                             + ", ".join(SCENARIOS))
    args = parser.parse_args()
    chosen = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s): {', '.join(unknown)}")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in chosen:
        section = SCENARIOS[name](args)
        print(section)
        write_section(name, section)


def core(args):
    """R1-R5: routing answers against nginx, lookups against a direct driver loop, idle
    connections, start-up."""
    io_threads = os.cpu_count() or 1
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
    return render(rows, args)


def hostile(args):
    """Hostile requests: wall time, answer size, memory (bench/hostile.py)."""
    import hostile as scenario  # imports this module; loaded only when chosen
    return scenario.scenario(args)


# Every scenario is a function of the parsed arguments that returns its markdown section.
# Scenarios that live in modules of their own register here. Those that use the helpers above
# reach them as the module `run`, also when this file runs as the main program.
sys.modules.setdefault("run", sys.modules[__name__])
import lookup  # noqa: E402

SCENARIOS = {"core": core, "import": import_bench.run, "hostile": hostile,
             "lookup": lookup.scenario}

RESULTS = ROOT / "bench" / "RESULTS.md"


def write_section(name, section):
    """Replaces the scenario's section of RESULTS.md, keeping the other scenarios' results."""
    begin, end = f"<!-- scenario:{name} -->", f"<!-- /scenario:{name} -->"
    block = f"{begin}\n{section.rstrip()}\n{end}\n"
    text = RESULTS.read_text() if RESULTS.exists() else "# Benchmark results\n\n"
    if begin in text and end in text:
        head, rest = text.split(begin, 1)
        text = head + block + rest.split(end, 1)[1].lstrip("\n")
    else:
        text = text.rstrip("\n") + "\n\n" + block
    RESULTS.write_text(text)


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


if __name__ == "__main__":
    main()
