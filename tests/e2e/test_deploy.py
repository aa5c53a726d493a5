"""The container's runtime stage installs every package whose libraries the built binary loads."""
import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
RELEASE_BINARY = ROOT / "build" / "currency-api"  # what the container ships, whatever run this is


def owning_package(library):
    # Debian's merged /usr: dpkg may know a library under /lib or /usr/lib.
    for candidate in (library, str(pathlib.Path(library).resolve()), "/usr" + library):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0]
    raise AssertionError(f"no Debian package provides {library}")


def test_runtime_stage_provides_every_shared_library():
    ldd = subprocess.run(["ldd", str(RELEASE_BINARY)], capture_output=True, text=True,
                         check=True).stdout
    libraries = re.findall(r"=> (/\S+)", ldd)
    assert libraries, ldd
    listed = set((ROOT / "deploy" / "runtime-packages.txt").read_text().split())
    needed = {owning_package(lib) for lib in libraries}
    assert needed <= listed, f"missing from deploy/runtime-packages.txt: {sorted(needed - listed)}"
    dockerfile = (ROOT / "Dockerfile").read_text()
    assert "deploy/runtime-packages.txt" in dockerfile and "USER currency" in dockerfile
