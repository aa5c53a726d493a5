"""What the HTTP layer prints when it starts, and how start-up ends when it cannot listen."""
import os
import pty
import re
import resource
import select
import socket
import subprocess
import time

import pytest

from support import mock_mongo as mock, service as svc

BANNER_HEAD = b"\ncurrency-api http "
START_LINE = re.compile(rb"\xe2\x87\xa8 http server started on (.*)\n")


def stdout_bytes(process):
    return b"".join(process.stdout_raw())


def test_banner_then_start_up_line_without_colour_when_not_a_terminal(mock_mongo, start_service):
    process = start_service({"DB": mock_mongo.uri})
    out = stdout_bytes(process)
    assert b"\x1b[" not in out
    banner = out.index(BANNER_HEAD + b"v1.0.0\n")
    start = START_LINE.search(out)
    assert start and start.start() > banner
    assert start.group(1) == f"127.0.0.1:{process.port}".encode()
    # The four start-up records come first, the banner after them.
    records_before = [line for line in out[:banner].split(b"\n") if line.startswith(b"{")]
    assert len(records_before) == 4


def test_empty_port_listens_on_all_interfaces_on_a_chosen_port(mock_mongo, start_service):
    process = start_service({"DB": mock_mongo.uri, "PORT": ""})
    assert process.host in ("::", "0.0.0.0")
    assert process.port != 0
    # Dual-stack: reachable over IPv4 as well.
    with socket.create_connection(("127.0.0.1", process.port), timeout=5) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 404 ")


def listen_failure(process):
    code = process.wait_exit(15)
    out = stdout_bytes(process)
    assert BANNER_HEAD in out
    assert START_LINE.search(out) is None
    errors = [r for r in process.records() if r.get("level") == "error"]
    assert len(errors) == 1
    return code, errors[0]["msg"]


def test_bare_port_number_fails_after_the_banner(mock_mongo, start_service):
    process = start_service({"DB": mock_mongo.uri, "PORT": "2550"}, wait_for_start=False)
    code, msg = listen_failure(process)
    assert code != 0
    assert msg == "listen tcp: address 2550: missing port in address"


def test_port_held_by_another_instance_fails(mock_mongo, start_service):
    first = start_service({"DB": mock_mongo.uri})
    address = f"127.0.0.1:{first.port}"
    second = start_service({"DB": mock_mongo.uri, "PORT": address}, wait_for_start=False)
    code, msg = listen_failure(second)
    assert code != 0
    assert msg == f"listen tcp {address}: bind: address already in use"
    # The first instance keeps serving.
    assert first.get("/x").status == 404


def test_terminal_output_is_coloured(mock_mongo):
    master, slave = pty.openpty()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DB": mock_mongo.uri,
           "PORT": "127.0.0.1:0"}
    proc = subprocess.Popen([svc.binary_path()], env=env, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(slave)
    out = b""
    try:
        deadline = time.monotonic() + 15
        while b"\xe2\x87\xa8" not in out or not out.endswith(b"\n"):
            assert time.monotonic() < deadline, out
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                out += os.read(master, 65536)
    finally:
        proc.terminate()
        proc.wait(10)
        os.close(master)
    out = out.replace(b"\r\n", b"\n")
    assert b"currency-api http \x1b[31mv1.0.0\x1b[0m\n" in out
    assert re.search(rb"\xe2\x87\xa8 http server started on \x1b\[32m127\.0\.0\.1:\d+\x1b\[0m\n",
                     out), out


def usable_cpus(count):
    """The first `count` CPUs that this process may use; the test is skipped without them."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < count:
        pytest.skip(f"needs {count} usable CPUs, has {len(cpus)}")
    return set(cpus[:count])


def threads(process):
    return len(os.listdir(f"/proc/{process.pid}/task"))


# Besides one event loop per usable CPU: the accepting thread, the driver's monitor, the log
# writer, the allocator's purging thread and one pool thread (name resolution; it ends after
# 30 s idle).
OTHER_THREADS = 5


def serving(process, peer):
    """Answers a 404 and a lookup, so that whatever serving starts has started."""
    peer.server.autoresponds(lambda r: mock._name(r) == "find" and mock.reply_cursor(r, []))
    assert process.get("/x").status == 404
    assert process.get("/currency?char_code=USD").json() == {"currency": None}


@pytest.mark.parametrize("cpus", [1, 2])
def test_event_loops_follow_the_cpu_affinity(mock_mongo, start_service, cpus):
    allowed = usable_cpus(cpus)
    process = start_service({"DB": mock_mongo.uri},
                            preexec=lambda: os.sched_setaffinity(0, allowed))
    serving(process, mock_mongo)
    assert threads(process) <= cpus + OTHER_THREADS


def _cpu_cgroup(name):
    """A new control group that allows 1.5 CPUs, in the hierarchy that has the cpu controller
    (v2's unified one where it has, else v1's); skipped where none can be made."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    for fields in mounts:
        kind = fields[fields.index("-") + 1]
        options = fields[fields.index("-") + 3].split(",")
        base = os.path.join(fields[4], name)
        try:
            if kind == "cgroup2":
                with open(os.path.join(fields[4], "cgroup.subtree_control")) as f:
                    if "cpu" not in f.read().split():
                        continue
                os.mkdir(base)
                with open(os.path.join(base, "cpu.max"), "w") as f:
                    f.write("150000 100000")
                return base
            if kind == "cgroup" and "cpu" in options:
                os.mkdir(base)
                with open(os.path.join(base, "cpu.cfs_period_us"), "w") as f:
                    f.write("100000")
                with open(os.path.join(base, "cpu.cfs_quota_us"), "w") as f:
                    f.write("150000")
                return base
        except OSError as err:
            if os.path.isdir(base):
                os.rmdir(base)
            pytest.skip(f"cannot make a control group in {fields[4]}: {err}")
    pytest.skip("no hierarchy with the cpu controller")


def test_cgroup_cpu_limit_caps_the_event_loops(mock_mongo):
    group = _cpu_cgroup(f"currency-api-test-{os.getpid()}")

    def join():
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    # Stopped here rather than by the fixture: the group can go only once it is empty.
    process = svc.Service({"DB": mock_mongo.uri}, preexec=join)
    try:
        process.start()
        serving(process, mock_mongo)
        # 1.5 CPUs, rounded up, whatever the machine has.
        assert threads(process) <= 2 + OTHER_THREADS
    finally:
        process.stop()
        os.rmdir(group)
    assert not process.sanitizer_reports(), process.transcript()


def test_too_few_descriptors_for_the_event_loops_fail_after_the_banner(mock_mongo,
                                                                         start_service):
    # Two CPUs: three loops (one accepts) of three descriptors each, where the standard
    # streams, the database's socket and the listener leave seven.
    if os.environ.get("CURRENCY_SANITIZED") == "1":
        pytest.skip("a sanitized start-up takes other descriptors: the limit falls before the loops")
    allowed = usable_cpus(2)

    def confine():
        os.sched_setaffinity(0, allowed)
        resource.setrlimit(resource.RLIMIT_NOFILE, (12, 12))

    process = start_service({"DB": mock_mongo.uri}, wait_for_start=False, preexec=confine)
    code, msg = listen_failure(process)
    assert code > 0  # an exit status, not a signal
    assert re.fullmatch(r"open event loops: \w+: too many open files", msg), msg
    assert process.stderr_lines() == []
