"""404 probes on kept connections, from a process of their own, while a test does something else.

    with Probes(svc, "a primary steps down") as probes:  # every connection answered once
        ...                                               # the fault under test
    probes.result      # ProbeResult: sent, answered, worst_ms, failures, slow (over SLOW_MS)

Each connection sends GET /nothere, reads the answer, waits `interval` s and sends again. The
connections are opened one after another, so the service hands them to its I/O loops in turn
and every loop serves some of them. The probes run in a child process so that the mock
servers of the test (threads under one interpreter lock) neither slow them down nor are slowed
by them. The child ends by itself after `max_seconds`, and when its standard input closes.
Recorded results: RESULTS, listed at the end of the test run by conftest.
"""
import asyncio
import dataclasses
import json
import os
import re
import selectors
import subprocess
import sys
import time

PROBE = b"GET /nothere HTTP/1.1\r\nHost: probe\r\n\r\n"
RESULTS = []  # (what, ProbeResult) of every Probes block, in order
SLOW_MS = 50


@dataclasses.dataclass
class ProbeResult:
    sent: int
    answered: int
    worst_ms: float
    failures: list  # texts: a status other than 404, a closed connection, a time-out
    slow: int  # probes over SLOW_MS
    first_slow: list  # [time.monotonic() at its send, ms] of the first 20 of them

    def summary(self):
        return (f"worst {self.worst_ms:.1f} ms over {self.answered} probes, "
                f"{self.slow} over {SLOW_MS} ms")


class Probes:
    def __init__(self, svc, what, connections=6, interval=0.005, max_seconds=120, timeout=10):
        self.what = what
        self.result = None
        self._args = [sys.executable, __file__, svc.connect_host, str(svc.port), str(connections),
                      str(interval), str(max_seconds), str(timeout)]
        self._timeout = timeout
        self._proc = None

    def __enter__(self):
        self._proc = subprocess.Popen(self._args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True, start_new_session=True)
        line = self._read_line(15)
        if line.strip() != "ready":
            self._end()
            raise RuntimeError(f"the probes did not start: {line!r}")
        return self

    def __exit__(self, exc_type, *exc):
        try:
            self.result = self._end()
        except AssertionError:
            if exc_type is None:
                raise
            return  # the test's own failure says more
        RESULTS.append((self.what, self.result))
        print(f"404 probes, {self.what}: {self.result.summary()}")

    def _read_line(self, timeout):
        with selectors.DefaultSelector() as sel:
            sel.register(self._proc.stdout, selectors.EVENT_READ)
            if not sel.select(timeout):
                return ""
        return self._proc.stdout.readline()

    def _end(self):
        try:  # closes the child's standard input: its signal to finish
            out, _ = self._proc.communicate(timeout=self._timeout + 15)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.communicate(timeout=10)
            raise AssertionError("the probe process did not end")
        lines = [line for line in out.splitlines() if line.startswith("{")]
        if self._proc.returncode != 0 or not lines:
            raise AssertionError(f"the probe process failed ({self._proc.returncode}): {out!r}")
        return ProbeResult(**json.loads(lines[-1]))


# --- the child process ------------------------------------------------------------------------
async def _probe(host, port, interval, timeout, deadline, stop, stats, ready):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    except (OSError, asyncio.TimeoutError) as err:
        stats["failures"].append(f"connect: {err!r}")
        ready.release()
        return
    first = True
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            stats["sent"] += 1
            began = time.monotonic()
            writer.write(PROBE)
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                await asyncio.wait_for(reader.readexactly(length), timeout)
            except asyncio.TimeoutError:
                stats["worst_ms"] = max(stats["worst_ms"], timeout * 1000)
                stats["failures"].append(f"no answer within {timeout} s")
                return
            except (OSError, asyncio.IncompleteReadError, AttributeError) as err:
                stats["failures"].append(f"connection: {err!r}")
                return
            finally:
                if first:
                    first = False
                    ready.release()
            took = (time.monotonic() - began) * 1000
            stats["answered"] += 1
            stats["worst_ms"] = max(stats["worst_ms"], took)
            if took > SLOW_MS:
                stats["slow"] += 1
                if len(stats["first_slow"]) < 20:
                    stats["first_slow"].append([began, round(took, 1)])
            status = head.split(b" ", 2)[1]
            if status != b"404" and len(stats["failures"]) < 20:
                stats["failures"].append(f"status {status.decode()}")
            try:
                await asyncio.wait_for(stop.wait(), interval)
            except asyncio.TimeoutError:
                pass
    finally:
        if first:
            ready.release()
        writer.close()


async def _main(host, port, connections, interval, max_seconds, timeout):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 1) or stop.set())
    stats = {"sent": 0, "answered": 0, "worst_ms": 0.0, "failures": [], "slow": 0,
             "first_slow": []}
    deadline = time.monotonic() + max_seconds
    ready = asyncio.Semaphore(0)
    tasks = []
    for _ in range(connections):  # one after another: the service spreads them over its loops
        tasks.append(asyncio.create_task(
            _probe(host, port, interval, timeout, deadline, stop, stats, ready)))
        await ready.acquire()
    print("ready", flush=True)
    await asyncio.gather(*tasks)
    if not stop.is_set():
        stats["failures"].append(f"probing ended after its bound of {max_seconds} s")
    print(json.dumps(stats), flush=True)


if __name__ == "__main__":
    h, p, n, i, m, t = sys.argv[1:7]
    os.environ.pop("PYTHONASYNCIODEBUG", None)
    asyncio.run(_main(h, int(p), int(n), float(i), float(m), float(t)))
