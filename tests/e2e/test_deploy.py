"""Deployment files: the container's runtime stage installs every package whose libraries the
built programs load, systemd accepts the units and rates them well sandboxed, the package's man
pages render cleanly and say what the programs say, and every place that states the version
states the same one."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

UNITS_DIR = pathlib.Path(__file__).resolve().parents[2] / "deploy"
SERVICES = sorted(UNITS_DIR.glob("*.service"))
# systemd-analyze's exposure scale runs from 0 (locked down) to 10; up to 2 it says "OK".
MAX_EXPOSURE = 2.0

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"  # the release build: what the container ships, whatever run this is
PROGRAMS = ("currency-api", "currency-import")


# (release, its release build, the runtime packages that its container or package base installs,
# what runs a program on that release): the container ships the Debian 13 build; the Debian 12
# package installs on a base made from that release's list.
RELEASES = [
    ("Debian 12", BUILD, "runtime-packages.txt", []),
    ("Debian 13", ROOT / "build-trixie", "runtime-packages-trixie.txt",
     [str(ROOT / "scripts" / "trixie"), "exec", "/"]),
]


def owning_package(library, on):
    # Debian's merged /usr: dpkg may know a library under /lib or /usr/lib.
    for candidate in (library, str(pathlib.Path(library).resolve()), "/usr" + library):
        found = subprocess.run([*on, "dpkg", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0]
    raise AssertionError(f"no Debian package provides {library}")


@pytest.mark.parametrize("release,build,packages,on", RELEASES, ids=[r[0] for r in RELEASES])
@pytest.mark.parametrize("program", PROGRAMS)
def test_runtime_stage_provides_every_shared_library(program, release, build, packages, on):
    if not (build / program).exists():
        pytest.skip(f"no {release} build in {build.name}/ (scripts/trixie build makes it)")
    ldd = subprocess.run([*on, "ldd", str(build / program)], capture_output=True, text=True,
                         check=True).stdout
    libraries = re.findall(r"=> (/\S+)", ldd)
    assert libraries, ldd
    listed = set((ROOT / "deploy" / packages).read_text().split())
    needed = {owning_package(lib, on) for lib in libraries}
    assert needed <= listed, f"missing from deploy/{packages}: {sorted(needed - listed)}"


def test_container_runs_the_debian_13_build_as_its_own_user():
    dockerfile = (ROOT / "Dockerfile").read_text()
    assert re.findall(r"^FROM debian:(\S+)", dockerfile, re.M) == ["trixie", "trixie-slim"]
    assert "deploy/runtime-packages-trixie.txt" in dockerfile and "USER currency" in dockerfile


@pytest.fixture(scope="module")
def man_pages(tmp_path_factory):
    """The package's man pages, made from the release build, in a man1 folder."""
    pages = tmp_path_factory.mktemp("man") / "man1"
    subprocess.run([str(ROOT / "debian/make-manpages"), "--build", str(BUILD),
                    "--guide", str(ROOT / "docs/operations.md"), "--out", str(pages)],
                   check=True, timeout=60)
    return pages


def test_systemd_units_verify(tmp_path, man_pages):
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
        for program in re.findall(r"^Exec\w*=[-@:+!]*/usr/bin/(\S+)", unit.read_text(), re.M):
            built = BUILD / program
            assert built.is_file(), f"{unit.name} runs {program}, which the build does not make"
            target = root / "usr/bin" / program
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(built, target)
    # It also looks up the man pages that the units name (Documentation=).
    verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}",
                             *(unit.name for unit in units)],
                            capture_output=True, text=True, timeout=60,
                            env={**os.environ, "MANPATH": str(man_pages.parent)})
    # It reports bad values and unknown keys as warnings, with exit status 0.
    report = verify.stdout + verify.stderr
    assert verify.returncode == 0 and not report, report


@pytest.mark.parametrize("unit", SERVICES, ids=lambda unit: unit.name)
def test_unit_sandbox_exposure(unit):
    analysed = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                               str(unit)], capture_output=True, text=True, timeout=60)
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", analysed.stdout)
    assert found, analysed.stdout + analysed.stderr
    assert float(found.group(1)) <= MAX_EXPOSURE, analysed.stdout


def test_one_version_everywhere():
    cmake = re.search(r"^project\(currency_api VERSION (\S+)",
                      (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)
    changelog = re.match(r"currency-api \((\S+)\)", (ROOT / "debian/changelog").read_text())
    assert changelog and changelog.group(1) == cmake
    printed = subprocess.run([str(BUILD / "currency-import"), "--version"], capture_output=True,
                             text=True, check=True).stdout
    assert printed == f"currency-import {cmake}\n"
    # The Kubernetes manifests name the image by the tag scripts/image gives it.
    images = {found for manifest in (ROOT / "deploy/kubernetes").glob("*.yaml")
              for found in re.findall(r"^\s*image: (\S+)$", manifest.read_text(), re.M)}
    assert images == {f"localhost/currency-api:{cmake}"}


# Text of the repository, not of the installed package: its scripts, folders, documents and
# measurements, and references a man reader cannot follow.
REPOSITORY_MATTER = ("scripts/", "bench/", "deploy/", "data/", "build/", "tests/", "Dockerfile",
                     "README", "this machine", "2-core", "in this guide", "<!--")
# (page, text the page holds): references to the guide's sections become the page's headings,
# or the page that holds them.
REFERENCES = [
    ("currency-api", "(see LIMITS ON EACH REQUEST)"),
    ("currency-api", "(see Connections to the database below)"),
    ("currency-api", "(WHEN MONGODB IS DOWN)"),
    ("currency-import", "(see CONNECTION STRING in currency-api(1))"),
]


def test_man_pages_render_cleanly_and_follow_help(man_pages):
    rendered, lines = {}, {}
    for page in ("currency-api", "currency-import"):
        shown = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l",
                                str(man_pages / f"{page}.1")],
                               capture_output=True, text=True, timeout=60,
                               env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
        assert shown.returncode == 0 and not shown.stderr, shown.stderr
        rendered[page] = " ".join(shown.stdout.replace("\u2010\n", "").split())
        lines[page] = shown.stdout.splitlines()
        for text in REPOSITORY_MATTER:
            assert text not in rendered[page], (page, text)
    for page, text in REFERENCES:
        assert text in rendered[page], (page, text)
    # A nested list stays nested: the archive checks stand under the first step, indented.
    step = next(t for t in lines["currency-import"] if "Reads and checks every source" in t)
    nested = next(t for t in lines["currency-import"] if "A zip archive's every member" in t)
    assert len(nested) - len(nested.lstrip()) > len(step) - len(step.lstrip()) + 2, (step, nested)
    helped = subprocess.run([str(BUILD / "currency-import"), "--help"], capture_output=True,
                            text=True, check=True).stdout
    for option in re.findall(r"^  (-\S+)", helped, re.M):
        assert option in rendered["currency-import"], option
    assert "Descriptor limit" in rendered["currency-api"]
    assert "What it does, in order" in rendered["currency-import"]
    # The importer's page holds only its own section of the guide: nothing may point "above".
    assert "above" not in rendered["currency-import"]
