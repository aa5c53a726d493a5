"""What every load scenario shares: the service and nginx as processes, wrk and the direct find
loop as load, CPU and memory of processes, alternating runs and their medians, number format.
Scenarios import this module; bench/run.py only chooses and runs them."""

import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The black-box tests' helpers (FerretDB, the scripted peer, the hostile table).
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
SERVICE = ROOT / "build" / "currency-api"
# The builds of each Debian release the bench sets side by side: the service and the direct loop
# linked with that release's driver. Debian 13's run in the root of scripts/trixie (through the
# wrappers that scripts/trixie and scripts/bench write), each keeping the process it was given.
RELEASES = {
    "Debian 12": (SERVICE, ROOT / "build" / "bench-direct-find"),
    "Debian 13": (ROOT / "build-trixie" / "run" / "currency-api",
                  ROOT / "build-trixie" / "run" / "bench-direct-find"),
}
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
    for pct in ("50", "75", "90", "99"):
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
    return {"rps": rps, "requests": total, "non2xx": non2xx,
            **{f"p{pct}": ms for pct, ms in lat.items()}}


def measured(pids, fn):
    before = cpu_seconds(pids)
    result = fn()
    result["cpu_per_10k"] = (cpu_seconds(pids) - before) / max(result["requests"], 1) * 10000
    result["rss_kb"] = rss_kb(pids)
    return result


class Service:
    def __init__(self, db_uri, workdir, binary=SERVICE):
        self.port = free_port()
        self.log = open(Path(workdir) / f"service-{self.port}.log", "wb")
        env = {"PATH": os.environ["PATH"], "PORT": f"127.0.0.1:{self.port}", "DB": db_uri}
        self.proc = subprocess.Popen([str(binary)], env=env, stdout=self.log,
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


def usable_cpus():
    """The CPUs this process may use (taskset), which nginx's `worker_processes auto` and the
    service's event loops both count; os.cpu_count() counts the machine's."""
    return len(os.sched_getaffinity(0))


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


def direct_find(binary, uri, threads, seconds, code, date, rate=None):
    """The direct loop, back to back or (with `rate`) starting `rate` lookups a second."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    at_rate = [str(int(rate))] if rate else []
    out = subprocess.run([str(binary), uri, str(threads), str(seconds), code, str(date), *at_rate],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    m = re.search(r"lookups=(\d+) errors=(\d+) seconds=([\d.]+)", out)
    lookups, errors, elapsed = int(m.group(1)), int(m.group(2)), float(m.group(3))
    if errors:
        raise RuntimeError(f"direct find failed {errors} times")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    latency = {f"p{pct}": float(ms) for pct, ms in re.findall(r"p(\d+)_ms=([\d.]+)", out)}
    return {"rps": lookups / elapsed, "requests": lookups, "non2xx": 0,
            "cpu_per_10k": cpu / max(lookups, 1) * 10000, "rss_kb": float("nan"), **latency}


def fmt(v, digits=0):
    if v != v:  # NaN
        return "—"
    return f"{v:,.{digits}f}"
