#!/usr/bin/python3
"""Build the Debian packages currency-api_<version>_amd64.deb for Debian 12 and Debian 13 and
prove that each installs, serves under its hardened units and purges cleanly.

    scripts/package [--build-only] [--release bookworm|trixie]   (default: both; the check needs
                                                                 root, for podman)

Installs what is missing (scripts/bootstrap) and builds build/currency-api, the reference. Builds
each package from debian/ with dpkg-buildpackage (debhelper, dh's CMake support; the compiler
cache keeps rebuilds short) on a system of its release: Debian 12's on this machine, Debian 13's
in the root of scripts/trixie; each in a fixed folder of the cache (~/.cache/currency-api/deb,
deb-trixie). It leaves Debian 12's .deb in build-deb/ and Debian 13's in build-deb/trixie/, and
runs that release's lintian on each: any error or warning fails (overrides in debian/ carry
their reasons).

Then, unless --build-only: in a throwaway container of the package's release whose first process
is systemd (a Debian base made once from the release's runtime package list in deploy/ and
systemd, so that the install needs no network), `apt-get install ./<deb>` must succeed with
nothing enabled or started; the user `currency`, the programs, the units, the root-only
environment file, the man pages and documents must be there with their owners and modes; the
service, started by its unit against a FerretDB on the host (by host name, logging in over TLS),
must answer a sample lookup as build/currency-api does and run as `currency`; the importer's
unit must download a small ECB history over HTTPS and import it, and the service then serve it;
stopping must end the service cleanly; `apt-get purge` must leave nothing behind but the system
user. Whatever it started is stopped and removed when it ends.
"""
import argparse
import contextlib
import fcntl
import hashlib
import http.server
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from support import ferretdb, net, service  # noqa: E402
from support.podman import CheckFailed, image_id, make_images, podman, run  # noqa: E402

CACHE_DIR = pathlib.Path(os.environ.get("CURRENCY_API_CACHE")
                         or pathlib.Path.home() / ".cache" / "currency-api")
OUT = ROOT / "build-deb"


class Release:
    """A Debian release that a package is built for: where it is built and lands, what runs its
    tools (nothing for this machine's own release), and the systemd base it is installed on."""

    def __init__(self, name, packages, out, build_dir, runner=()):
        self.name, self.out, self.build_dir, self.runner = name, out, build_dir, list(runner)
        runtime = (ROOT / "deploy" / packages).read_text().split()
        # Not slim: the package's documents and man pages must be installed as on any Debian
        # system.
        self.base_packages = ["systemd", "systemd-sysv", *runtime]
        # The base is named after its release and package list, so a changed list makes a new one.
        self.base_image = f"localhost/currency-api-systemd-{name}:" + hashlib.sha256(
            " ".join(["full", *sorted(self.base_packages)]).encode()).hexdigest()[:12]


TRIXIE = [str(ROOT / "scripts" / "trixie"), "exec"]
RELEASES = {
    "bookworm": Release("bookworm", "runtime-packages.txt", OUT, "deb"),
    "trixie": Release("trixie", "runtime-packages-trixie.txt", OUT / "trixie", "deb-trixie",
                      TRIXIE),
}
# The test CA in the container, where the sandboxed units can read it.
CA_FILE = "/srv/test-ca.pem"
IMPORT_SOURCE = ROOT / "tests" / "fixtures" / "importer" / "ecb-history.zip"
# (what, mode, owner) of the installed files.
INSTALLED = (
    ("/usr/bin/currency-api", "755", "root:root"),
    ("/usr/bin/currency-import", "755", "root:root"),
    ("/etc/currency-api/env", "600", "root:root"),
    ("/lib/systemd/system/currency-api.service", "644", "root:root"),
    ("/lib/systemd/system/currency-import.service", "644", "root:root"),
    ("/lib/systemd/system/currency-import.timer", "644", "root:root"),
    ("/usr/lib/sysusers.d/currency-api.conf", "644", "root:root"),
    ("/usr/share/man/man1/currency-api.1.gz", "644", "root:root"),
    ("/usr/share/man/man1/currency-import.1.gz", "644", "root:root"),
    ("/usr/share/doc/currency-api/operations.md", "644", "root:root"),
    ("/usr/share/doc/currency-api/openapi.yaml", "644", "root:root"),
)
# What a purge may leave or change: the system user (Debian keeps it, as files it owned may
# remain), and the records of the package manager and of systemd (but not systemd's record of
# the package's units, which the purge must remove).
PURGE_KEEPS = re.compile(r"^/(etc/(passwd|group|shadow|gshadow)-?|etc/ld\.so\.cache"
                         r"|etc/systemd/system|var/lib/(dpkg|apt)/.*|var/log/.*|var/cache/.*"
                         r"|var/lib/systemd/(?!deb-systemd-).*)$")
SNAPSHOT = ("find / -xdev" + "".join(f" -path {skip} -prune -o" for skip in (
    "/proc", "/sys", "/run", "/tmp", "/root", "/dev")) + " -printf '%p %m %u\\n'")


def say(text):
    print(f"package: {text}", flush=True)


def cmake_version():
    return re.search(r"^project\(currency_api VERSION (\S+)",
                     (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)


def build_package(release):
    version = cmake_version()
    changelog = re.match(r"currency-api \((\S+)\)", (ROOT / "debian" / "changelog").read_text())
    if not changelog or changelog.group(1) != version:
        raise CheckFailed(f"debian/changelog's version is not CMakeLists.txt's {version}: "
                          "add a changelog entry (dch -v)")
    # The source tree is copied to the same place every time, whichever clone this is: Debian's
    # compiler flags name that folder, and the compiler cache hits only for the same flags.
    source = CACHE_DIR / release.build_dir / f"currency-api-{version}"
    shutil.rmtree(source, ignore_errors=True)
    files = run(["git", "-C", ROOT, "ls-files", "--cached", "--others", "--exclude-standard",
                 "CMakeLists.txt", "src", "debian", "deploy", "docs"],
                timeout=60, capture=True).stdout.split()
    for name in files:
        if (ROOT / name).is_file():
            (source / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, source / name)
    say(f"building the {release.name} package in {source}")
    started = time.monotonic()
    release.out.mkdir(parents=True, exist_ok=True)
    log = release.out / "build.log"
    # debhelper gives the build a HOME of its own: the compiler cache is named explicitly (in
    # another release's root, one of its own beside the root).
    cache = (str(CACHE_DIR / "trixie-ccache") if release.runner else
             run(["ccache", "--get-config", "cache_dir"], timeout=60, capture=True).stdout.strip())
    in_source = [*release.runner, source] if release.runner else []
    with open(log, "w") as out:
        built = subprocess.run([*in_source, "dpkg-buildpackage", "--build=binary", "--no-sign",
                                f"-j{os.cpu_count() or 2}"], cwd=source, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.STDOUT, timeout=3600,
                               env={**os.environ, "CCACHE_DIR": cache})
    if built.returncode != 0:
        tail = "".join(log.read_text().splitlines(keepends=True)[-30:])
        raise CheckFailed(f"dpkg-buildpackage failed (all of it in {log}):\n{tail}")
    deb = release.out / f"currency-api_{version}_amd64.deb"
    made = source.parent / deb.name
    if not made.is_file():
        raise CheckFailed(f"dpkg-buildpackage made no {deb.name}")
    shutil.move(made, deb)
    say(f"built {deb.relative_to(ROOT)} in {time.monotonic() - started:.0f} s")
    in_root = [*release.runner, ROOT] if release.runner else []
    lint = run([*in_root, "lintian", "--fail-on", "error,warning", "--display-level", ">=warning",
                "--allow-root", deb], timeout=600, capture=True, check=False)
    if lint.returncode != 0 or lint.stdout.strip():
        raise CheckFailed(f"lintian reports on {deb.relative_to(ROOT)}:\n{lint.stdout}")
    say(f"{release.name}'s lintian: no errors, no warnings")
    return deb


def sh(name, script, timeout=120, check=True):
    """A shell command inside the container; its standard output."""
    done = podman("exec", name, "sh", "-ec", script, timeout=timeout, capture=True, check=False)
    if check and done.returncode != 0:
        raise CheckFailed(f"in the container, {script!r} failed with exit status "
                          f"{done.returncode}:\n{done.stdout}")
    return done.stdout


def check_installed(name, deb):
    before = set(sh(name, SNAPSHOT).splitlines())
    podman("cp", deb, f"{name}:/root/{deb.name}")
    sh(name, f"DEBIAN_FRONTEND=noninteractive apt-get install -y -q "
             f"/root/{deb.name} >/root/install.log 2>&1 || {{ cat /root/install.log; exit 1; }}",
       timeout=300)
    # Everything it depends on comes with the base: the install needs no package archive.
    if "0 upgraded, 1 newly installed, 0 to remove" not in sh(name, "cat /root/install.log"):
        raise CheckFailed("installing the package brought in other packages:\n"
                          + sh(name, "cat /root/install.log"))
    say(f"apt-get install ./{deb.name}: installed, nothing else needed")
    user = sh(name, "getent passwd currency").strip().split(":")
    if int(user[2]) >= 1000 or user[6] not in ("/usr/sbin/nologin", "/sbin/nologin"):
        raise CheckFailed(f"the user currency is not a system user without a shell: {user}")
    for path, mode, owner in INSTALLED:
        found = sh(name, f"stat -c '%a %U:%G' {path}", check=False).strip()
        if found != f"{mode} {owner}":
            raise CheckFailed(f"{path}: {found or 'missing'}, not {mode} {owner}")
    conffiles = sh(name, "dpkg-query -W -f '${Conffiles}' currency-api").split()
    if "/etc/currency-api/env" not in conffiles:
        raise CheckFailed(f"/etc/currency-api/env is not a conffile: {conffiles}")
    states = sh(name, "systemctl is-enabled currency-api.service currency-import.timer || true")
    active = sh(name, "systemctl is-active currency-api.service || true").strip()
    if states.split() != ["disabled", "disabled"] or active != "inactive":
        raise CheckFailed(f"installing enabled or started units: {states.split()}, {active}")
    say(f"user currency (uid {user[2]}), files, owners and modes as expected; nothing enabled")
    return before


def check_service(name, db, reference):
    port = net.free_port()
    # The units read this file. The service logs in over TLS, trusting the test CA, and finds
    # the server by name: the sandbox must leave the driver its name lookup, TLS and login.
    podman("cp", db.ca_file, f"{name}:{CA_FILE}")
    tls_uri = db.tls_uri.split("?")[0].replace("127.0.0.1", "localhost") + "?ssl=true"
    env = f"PORT=127.0.0.1:{port}\nDB={tls_uri}\nSSL_CERT_FILE={CA_FILE}\n"
    sh(name, f"printf '%s' '{env}' >/etc/currency-api/env")
    sh(name, "systemctl start currency-api.service")
    target = f"/currency?date={ferretdb.SAMPLE_DATE}&char_code=USD"
    want = strip_date(reference.raw(request(target)))
    deadline = time.monotonic() + 60
    while True:
        try:
            got = strip_date(ask(port, target))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise CheckFailed("the packaged service did not answer within 60 s:\n"
                                  + sh(name, "journalctl -u currency-api -n 20 --no-pager || true"))
            time.sleep(0.2)
    if got != want or b'"char_code":"USD"' not in got:
        raise CheckFailed(f"GET {target}: the packaged service answered\n  {got!r}\n"
                          f"build/currency-api answered\n  {want!r}")
    pid = sh(name, "systemctl show -P MainPID currency-api.service").strip()
    owner = sh(name, f"stat -c %U /proc/{pid}").strip()
    if owner != "currency":
        raise CheckFailed(f"the service runs as {owner}, not as currency")
    say(f"the service, started by its unit, answers GET {target} as build/currency-api does, "
        "as the user currency")
    return port


def check_importer(name, port, tls, stack):
    # The unit as packaged, downloading an ECB history over HTTPS from the host instead of the
    # ECB's daily file (no network here).
    source = stack.enter_context(https_server(IMPORT_SOURCE, tls))
    drop_in = "/etc/systemd/system/currency-import.service.d"
    sh(name, f"mkdir -p {drop_in} && printf '[Service]\\nExecStart=\\nExecStart=%s\\n' "
             f"'/usr/bin/currency-import {source}' >{drop_in}/source.conf")
    sh(name, "systemctl daemon-reload")
    started = sh(name, "systemctl start currency-import.service && echo ok || "
                       "journalctl -u currency-import -n 20 --no-pager", timeout=300)
    if started.strip() != "ok":
        raise CheckFailed(f"the importer's unit failed:\n{started}")
    got = ask(port, "/currency?date=20261030&char_code=JPY")
    if not got.startswith(b"HTTP/1.1 200 ") or b'"name":"Yen"' not in got:
        raise CheckFailed(f"after the importer's unit ran, the service answered {got!r}")
    sh(name, f"rm -r {drop_in} {CA_FILE} && systemctl daemon-reload")
    say("the importer's unit downloaded an ECB history over HTTPS and imported it; the service "
        "serves it")


def check_stop_and_purge(name, before):
    sh(name, "systemctl stop currency-api.service")
    state = dict(line.split("=", 1) for line in sh(
        name, "systemctl show -p ActiveState -p Result currency-api.service").split())
    if state != {"ActiveState": "inactive", "Result": "success"}:
        raise CheckFailed(f"stopping left the service {state}")
    say("systemctl stop ends the service cleanly")
    sh(name, "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q currency-api >/root/purge.log "
             "2>&1 || { cat /root/purge.log; exit 1; }", timeout=300)
    after = set(sh(name, SNAPSHOT).splitlines())
    left = sorted(entry.split()[0] for entry in after ^ before
                  if not PURGE_KEEPS.match(entry.split()[0]))
    if left:
        raise CheckFailed("apt-get purge left behind or changed: " + ", ".join(left[:20]))
    if not sh(name, "getent passwd currency", check=False).strip():
        raise CheckFailed("purging removed the system user, which Debian keeps")
    say("apt-get purge leaves nothing behind but the system user currency")


@contextlib.contextmanager
def https_server(path, tls):
    """Serves the file `path` over HTTPS on loopback with the test CA's certificate; yields
    its URL (by host name)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the name http.server calls)
            body = path.read_bytes()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls.cert_file, tls.key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"https://localhost:{server.server_address[1]}/{path.name}"
    finally:
        server.shutdown()
        server.server_close()


def request(target):
    return f"GET {target} HTTP/1.1\r\nHost: check\r\nConnection: close\r\n\r\n".encode()


def ask(port, target):
    """The raw answer of the service in the container (it shares the host's network)."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as connection:
        connection.sendall(request(target))
        return b"".join(iter(lambda: connection.recv(65536), b""))


def strip_date(answer):
    return re.sub(rb"\r\nDate: [^\r]*", b"", answer)


def check_package(release, deb, work, stack):
    make_images([release.base_image], work, say, release.base_packages, command="/sbin/init",
                slim=False, release=release.name)
    tls = ferretdb.make_test_ca(work / "ca")
    db = stack.enter_context(ferretdb.FerretDB(work / "ferretdb", auth=ferretdb.Auth(), tls=tls))
    say(f"FerretDB with a login and a TLS listener (port {db.tls_port}): "
        f"{ferretdb.load_sample(db.uri)} sample rates loaded")
    reference = service.Service(env={"DB": db.uri})
    stack.callback(reference.stop)
    reference.start()
    name = f"currency-api-package-{os.getpid()}"
    stack.callback(podman, "rm", "--force", "--ignore", name, capture=True, check=False)
    podman("run", "-d", "--name", name, "--systemd=always", "--network", "host", "--pull=never",
           release.base_image, capture=True)
    # systemctl answers once systemd listens on its socket, which takes a moment after start.
    deadline = time.monotonic() + 90
    while (booted := sh(name, "systemctl is-system-running --wait 2>&1 || true").strip()) \
            not in ("running", "degraded"):
        if time.monotonic() > deadline:
            raise CheckFailed(f"systemd in the container did not come up: {booted}")
        time.sleep(0.5)
    say(f"container {name}: systemd is the first process ({booted})")
    before = check_installed(name, deb)
    port = check_service(name, db, reference)
    check_importer(name, port, tls, stack)
    check_stop_and_purge(name, before)


def main():
    parser = argparse.ArgumentParser(prog="scripts/package",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--build-only", action="store_true",
                        help="build and lint the packages; do not install them in a container")
    parser.add_argument("--release", choices=sorted(RELEASES), action="append",
                        help="the release to build for (again for more; default: all)")
    args = parser.parse_args()
    if not args.build_only and os.geteuid() != 0:
        print("package: error: the install check needs root (podman); try --build-only",
              file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # the cleanup below runs then too
    started = time.monotonic()
    releases = [RELEASES[name] for name in args.release or RELEASES]
    debs = []
    try:
        for script, *script_args in ((ROOT / "scripts" / "bootstrap",),
                                     (ROOT / "scripts" / "build", "release")):
            run([script, *script_args], timeout=7200)
        if any(release.runner for release in releases):
            run([ROOT / "scripts" / "trixie", "root"], timeout=1800)
        OUT.mkdir(exist_ok=True)
        CACHE_DIR.mkdir(parents=True, exist_ok=True)
        with open(CACHE_DIR / "package.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # one run at a time owns build-deb/ and the bases
            for release in releases:
                deb = build_package(release)
                if not args.build_only:
                    with tempfile.TemporaryDirectory(prefix="currency-package-") as tmp, \
                            contextlib.ExitStack() as stack:
                        check_package(release, deb, pathlib.Path(tmp), stack)
                debs.append(str(deb.relative_to(ROOT)))
    except (CheckFailed, subprocess.TimeoutExpired) as err:
        print(f"package: error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    say(f"passed ({', '.join(debs)}, {time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
