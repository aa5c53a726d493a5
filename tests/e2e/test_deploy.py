"""Deployment files: the container's runtime stage installs every package whose libraries the
built programs load, and systemd accepts the units."""
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"  # the release build: what the container ships, whatever run this is
PROGRAMS = ("currency-api", "currency-import")


def owning_package(library):
    # Debian's merged /usr: dpkg may know a library under /lib or /usr/lib.
    for candidate in (library, str(pathlib.Path(library).resolve()), "/usr" + library):
        found = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0]
    raise AssertionError(f"no Debian package provides {library}")


@pytest.mark.parametrize("program", PROGRAMS)
def test_runtime_stage_provides_every_shared_library(program):
    ldd = subprocess.run(["ldd", str(BUILD / program)], capture_output=True, text=True,
                         check=True).stdout
    libraries = re.findall(r"=> (/\S+)", ldd)
    assert libraries, ldd
    listed = set((ROOT / "deploy" / "runtime-packages.txt").read_text().split())
    needed = {owning_package(lib) for lib in libraries}
    assert needed <= listed, f"missing from deploy/runtime-packages.txt: {sorted(needed - listed)}"
    dockerfile = (ROOT / "Dockerfile").read_text()
    assert "deploy/runtime-packages.txt" in dockerfile and "USER currency" in dockerfile


def test_systemd_units_verify(tmp_path):
    # systemd-analyze checks the units inside a root that holds the machine's own units (for
    # the targets they name) and our programs where the units expect them installed.
    root = tmp_path / "root"
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True)
    units = sorted([*(ROOT / "deploy").glob("*.service"), *(ROOT / "deploy").glob("*.timer")])
    assert units
    installed = root / "etc/systemd/system"
    installed.mkdir(parents=True)
    for unit in units:
        shutil.copy(unit, installed)
        for program in re.findall(r"^Exec\w*=[-@:+!]*/usr/local/bin/(\S+)", unit.read_text(), re.M):
            built = BUILD / program
            assert built.is_file(), f"{unit.name} runs {program}, which the build does not make"
            target = root / "usr/local/bin" / program
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(built, target)
    verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}",
                             *(unit.name for unit in units)],
                            capture_output=True, text=True, timeout=60)
    # It reports bad values and unknown keys as warnings, with exit status 0.
    report = verify.stdout + verify.stderr
    assert verify.returncode == 0 and not report, report
