"""What the HTTP layer prints when it starts, and how start-up ends when it cannot listen."""
import os
import pty
import re
import select
import socket
import subprocess
import time

from support import service as svc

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
