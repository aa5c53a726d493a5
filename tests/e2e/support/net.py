"""Loopback port allocation and bounded waiting."""
import socket
import time


def free_port(host="127.0.0.1"):
    """A TCP port that was free on `host` a moment ago (the kernel picked it)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Poll `predicate` until it returns a truthy value, which is returned; TimeoutError after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def established(local_ports, remote_port):
    """Those of the loopback TCP connections from `local_ports` to `remote_port` that are
    established (IPv4, from /proc/net/tcp)."""
    found = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            local, remote, state = row.split()[1:4]
            local_port, remote_port_seen = int(local.split(":")[1], 16), int(remote.split(":")[1], 16)
            if state == "01" and local_port in local_ports and remote_port_seen == remote_port:
                found.add(local_port)
    return found
