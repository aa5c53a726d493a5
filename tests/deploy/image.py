#!/usr/bin/python3
"""Build the service's container image (Debian 13) with podman and prove that it serves.

    scripts/image [--tag NAME]      (default tag: currency-api; needs root)

Installs what is missing (scripts/bootstrap) and builds build/currency-api, the reference. Makes
the Debian base images that the Dockerfile starts from out of Debian's packages when podman does
not have them yet (mmdebstrap, then podman import: no image registry is needed), builds the
image, and runs it against a throwaway FerretDB with the sample rates: the image's importer must
import a small ECB rate history, the container must answer lookups (of a sample rate and of an
imported one) and an unknown path with the same bytes as build/currency-api, its service must
run as a user other than root, and SIGTERM must end it. Ends with the image's size. Whatever it
started is stopped and removed when it ends, however it ends; the image and podman's build
caches stay.

podman runs as tests/e2e/support/podman.py says; builds use chroot isolation.
"""
import argparse
import contextlib
import fcntl
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from support import ferretdb, net, service  # noqa: E402
from support.podman import (PODMAN, PODMAN_ENV, CheckFailed, image_id,  # noqa: E402
                            make_images, podman, run)

CACHE_DIR = pathlib.Path(os.environ.get("CURRENCY_API_CACHE")
                         or pathlib.Path.home() / ".cache" / "currency-api")
BASE_IMAGES = ("docker.io/library/debian:trixie", "docker.io/library/debian:trixie-slim")
# A zipped ECB rate history: names from iso-codes, archive reading, conversion to records.
IMPORT_SOURCE = ROOT / "tests" / "fixtures" / "importer" / "ecb-history.zip"
# (target, status the reference must give, bytes its answer must hold): lookups that find a
# sample record and an imported one, so that an empty answer cannot pass, and a path that does
# not exist.
CHECKS = (
    (f"/currency?date={ferretdb.SAMPLE_DATE}&char_code=USD", 200, b'"char_code":"USD"'),
    ("/currency?date=20261030&char_code=JPY", 200, b'"name":"Yen"'),
    ("/nowhere", 404, b'{"message":"Not Found"}'),
)
DATE_HEADER = re.compile(rb"\r\nDate: [^\r]*")
# How careful operators run the image: nothing written outside volumes, no capabilities, no way
# to gain privileges.
LOCKED_DOWN = ("--read-only", "--cap-drop=ALL", "--security-opt=no-new-privileges")


def say(text):
    print(f"image: {text}", flush=True)


def make_base_images(work):
    make_images(BASE_IMAGES, work, say, release="trixie")


def cmake_version():
    return re.search(r"^project\(currency_api VERSION (\S+)",
                     (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)


def build_image(tag):
    """Builds `tag`, also tagged and labelled with the version; the importer inside must say
    the same version."""
    replaced, version = image_id(tag), cmake_version()
    say(f"building {tag} ({version}) from {ROOT / 'Dockerfile'}")
    podman("build", "--isolation=chroot", "--pull=never", "--tag", tag, "--tag",
           f"{tag}:{version}", "--build-arg", f"VERSION={version}",
           "--file", ROOT / "Dockerfile", ROOT, timeout=3600)
    if replaced and replaced != image_id(tag):  # the previous build; kept while still in use
        podman("rmi", replaced, capture=True, check=False)
    printed = podman("run", "--rm", "--pull", "never", "--entrypoint",
                     "/usr/local/bin/currency-import", tag, "--version", capture=True).stdout
    if printed != f"currency-import {version}\n":
        raise CheckFailed(f"the image's importer says {printed!r}, CMakeLists.txt {version}")


def import_with_image(tag, uri, options):
    """The image's importer reads IMPORT_SOURCE into `uri`; its summary without the time."""
    with open(IMPORT_SOURCE, "rb") as source:
        imported = podman("run", "--rm", "--interactive", "--network", "host", "--pull", "never",
                          *options, "--env", f"DB={uri}",
                          "--entrypoint", "/usr/local/bin/currency-import", tag, "-",
                          stdin=source, capture=True)
    return re.sub(r" in [\d.]+ s$", "", imported.stdout.strip())


def check_service_container(tag, uri, reference, options, stack):
    """Runs the image's service against `uri`: it must answer CHECKS as `reference` does, run as
    a user other than root, and end on SIGTERM."""
    name = f"currency-api-check-{os.getpid()}"
    stack.callback(podman, "rm", "--force", "--ignore", name, capture=True, check=False)
    # Run in the foreground, podman relays the container's output and passes SIGTERM on to it,
    # so the container is watched and stopped like a local process.
    port = net.free_port()
    container = service.Service(
        bin="podman",
        args=[*PODMAN[1:], "run", "--rm", "--name", name, "--network", "host", "--pull", "never",
              *options, "--env", f"PORT=127.0.0.1:{port}", "--env", f"DB={uri}", tag],
        env={**PODMAN_ENV, "HOME": os.environ.get("HOME", "/root"), "PORT": None})
    stack.callback(container.stop)
    try:
        container.start(timeout=120)
    except (RuntimeError, TimeoutError) as err:
        raise CheckFailed(f"the container did not start serving: {err}") from err
    say(f"container {name} serves on 127.0.0.1:{port}")

    for target, status, holds in CHECKS:
        request = f"GET {target} HTTP/1.1\r\nHost: check\r\nConnection: close\r\n\r\n".encode()
        want = DATE_HEADER.sub(b"", reference.raw(request))
        got = DATE_HEADER.sub(b"", container.raw(request))
        if not want.startswith(f"HTTP/1.1 {status} ".encode()) or holds not in want:
            raise CheckFailed(f"build/currency-api answered GET {target} unexpectedly: {want!r}")
        if got != want:
            raise CheckFailed(f"GET {target}: the container answered\n  {got!r}\n"
                              f"build/currency-api answered\n  {want!r}")
        say(f"GET {target}: same answer as build/currency-api (status {status})")

    users = podman("top", name, "user", capture=True).stdout.split()[1:]
    if not users or "root" in users:
        raise CheckFailed(f"the container's processes run as {users}, not as a user of their own")
    say(f"the service runs as {', '.join(sorted(set(users)))}")

    # Stopping must end the service at once, as SIGTERM does outside a container; podman's own
    # exit status is then that of the container.
    status = container.stop(timeout=15)
    if status != 128 + signal.SIGTERM:
        raise CheckFailed(f"SIGTERM did not end the container (podman exit status {status})")
    say("SIGTERM ends the container")


def check_container(tag, work, stack):
    db = stack.enter_context(ferretdb.FerretDB(work / "ferretdb"))
    say(f"FerretDB at {db.uri}: {ferretdb.load_sample(db.uri)} sample rates loaded")
    imported = import_with_image(tag, db.uri, ())
    say(f"the image's importer read {IMPORT_SOURCE.name}: {imported}")
    reference = service.Service(env={"DB": db.uri})
    stack.callback(reference.stop)
    reference.start()
    check_service_container(tag, db.uri, reference, (), stack)

    # Locked down as careful operators run it, the image must work the same: the importer fills
    # an empty database as it filled the first one, and the service answers as before.
    say(f"again locked down: {' '.join(LOCKED_DOWN)}")
    locked = import_with_image(tag, db.uri.rstrip("/") + "/locked", LOCKED_DOWN)
    if locked != imported:
        raise CheckFailed(f"locked down, the importer said {locked!r}, not {imported!r}")
    say(f"the importer, locked down, imported the same: {locked}")
    check_service_container(tag, db.uri, reference, LOCKED_DOWN, stack)


def main():
    parser = argparse.ArgumentParser(prog="scripts/image",
                                     description=__doc__.splitlines()[0])
    parser.add_argument("--tag", default="currency-api", help="image name (default: %(default)s)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("image: error: needs root (podman with chroot builds and runc)", file=sys.stderr)
        return 1
    # The cleanup below also runs when the run is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        for script, *script_args in ((ROOT / "scripts" / "bootstrap",),
                                     (ROOT / "scripts" / "build", "release")):
            run([script, *script_args], timeout=7200)
        CACHE_DIR.mkdir(parents=True, exist_ok=True)
        with open(CACHE_DIR / "image.lock", "w") as lock, \
                tempfile.TemporaryDirectory(prefix="currency-image-") as tmp, \
                contextlib.ExitStack() as stack:
            fcntl.flock(lock, fcntl.LOCK_EX)  # one run at a time owns the tag and the base images
            work = pathlib.Path(tmp)
            make_base_images(work)
            build_image(args.tag)
            check_container(args.tag, work, stack)
            size = int(podman("image", "inspect", "--format", "{{.Size}}", args.tag,
                              capture=True).stdout)
    except (CheckFailed, subprocess.TimeoutExpired) as err:
        print(f"image: error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    say(f"passed ({args.tag}: {size / 1e6:.1f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
