"""The module layers as the build enforces them: a module reaches the public headers of the modules
it declares below it, and an include of any other module, or of another module's internal/ folder,
fails to compile."""
import json
import os
import re
import shlex
import subprocess

import pytest

from support import service as svc

SRC = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "src"))


def compile_command(module):
    """The compiler arguments of the build under test for a source file of `module`."""
    build = os.path.dirname(os.path.realpath(svc.binary_path()))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    folder = os.path.join(SRC, module) + os.sep
    entry = next(e for e in entries if os.path.realpath(e["file"]).startswith(folder))
    return shlex.split(entry["command"]), entry["directory"]


def preprocess(module, source, tmp_path):
    """Runs the preprocessor over `source` as if it were a file of `module`."""
    args, directory = compile_command(module)
    # The compiler comes after the launcher (ccache, perhaps run through `cmake -E env`).
    launcher = [i for i, arg in enumerate(args) if os.path.basename(arg) == "ccache"]
    if launcher:
        args = args[launcher[-1] + 1:]
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-c", "-MT", "-MF"):
            skip = True
        elif arg != "-MD":
            kept.append(arg)
    probe = tmp_path / "probe.cpp"
    probe.write_text(source)
    return subprocess.run([*kept, "-E", "-o", os.devnull, str(probe)], cwd=directory,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("module, header, visible", [
    ("json", "errors/error.h", True),
    ("json", "web/request_context.h", False),  # a platform piece below the HTTP layer
    ("web", "model/model.h", False),          # the platform knows nothing of currencies
    ("mongo", "store/currency.h", False),     # the store sits above the connection handle
    ("store", "mongo/mongo.h", True),
    ("services", "store/currency.h", False),  # the service knows only the repository contract
    ("controllers", "services/currency.h", True),
    ("config", "logging/logger.h", False),    # not declared, though not above it
    ("importer", "mongo/mongo.h", True),
    ("controllers", "importer/import.h", False),  # the service never uses the importer
    ("mongo", "mongo/internal/session.h", True),  # a module reaches its own internals
    ("store", "mongo/internal/session.h", False),  # but not another module's
    ("importer", "mongo/blocking.h", True),
    ("importer", "mongoc/mongoc.h", False),   # the driver stays behind mongo/
    ("web", "logging/stack.h", True),         # the failure reports' stack is public
    ("store", "bson/walk.h", True),           # the decoder walks documents as the check does
    ("controllers", "bson/walk.h", False),    # the endpoint sees records, never BSON
])
def test_a_module_reaches_only_the_modules_it_declares(tmp_path, module, header, visible):
    result = preprocess(module, f'#include "{header}"\n', tmp_path)
    if visible:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0 and f"{header}: No such file" in result.stderr, result.stderr


# The importer's steps in the order a run takes them (importer/import.h), over the vocabulary
# they share (records/); the program that runs them (import.h, progress.h) sits above them all.
IMPORTER_STEPS = ["records", "read", "formats", "merge", "check", "write"]
IMPORTER_ABOVE_STEPS = {"import.h", "progress.h"}


def test_an_importer_step_includes_no_later_step():
    importer = os.path.join(SRC, "importer")
    folders = {e.name for e in os.scandir(importer) if e.is_dir()}
    assert folders == set(IMPORTER_STEPS), "place each folder of src/importer in IMPORTER_STEPS"
    backward = []
    for rank, step in enumerate(IMPORTER_STEPS):
        for entry in os.scandir(os.path.join(importer, step)):
            with open(entry.path) as f:
                included = re.findall(r'^#include "importer/([^"]+)"', f.read(), re.M)
            for header in included:
                folder = header.split("/")[0]
                if (header in IMPORTER_ABOVE_STEPS or
                        folder in IMPORTER_STEPS and IMPORTER_STEPS.index(folder) > rank):
                    backward.append(f"{step}/{entry.name} includes {header}")
    assert not backward, backward


ROOT = os.path.dirname(SRC)
CMAKE_MODULE = re.compile(r"^currency_module\((\w+)(.*?)\)", re.M | re.S)


def declared_modules():
    """Each module of CMakeLists.txt with its handed-on and private module dependencies."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        text = f.read()
    modules = {}
    for name, args in CMAKE_MODULE.findall(text):
        lists, current = {"DEPS": [], "PRIVATE_DEPS": []}, None
        for word in args.split():
            if word.isupper():
                current = lists.get(word)
            elif current is not None:
                current.append(word)
        modules[name] = (sorted(lists["DEPS"]), sorted(lists["PRIVATE_DEPS"]))
    return modules


def documented_modules():
    """The module table of docs/architecture.md: module -> (handed on, private)."""
    with open(os.path.join(ROOT, "docs", "architecture.md")) as f:
        rows = re.findall(r"^\| `(\w+)` \| ([^|]*) \|", f.read(), re.M)
    modules = {}
    for name, declares in rows:
        public, _, private = declares.strip().strip("—").partition(";")
        modules[name] = tuple(sorted(m.strip() for m in part.split(",") if m.strip())
                              for part in (public, private))
    return modules


def test_the_documented_module_table_is_the_build_s():
    assert documented_modules() == declared_modules()


# A source path the guides name in backquotes, relative to the repository, to src/ or, in the
# importer's pipeline, to src/importer/. Build trees and a module's `internal/` are not sources.
DOCUMENTED_PATH = re.compile(r"`((?:[\w.-]+/)*[\w.-]+\.(?:h|cpp|c|py|sh)|(?:[\w-]+/)+)`")
NOT_SOURCES = re.compile(r"^(build[\w-]*/|internal/$)")


@pytest.mark.parametrize("guide", ["README.md", "docs/architecture.md", "docs/operations.md"])
def test_every_source_path_a_guide_names_exists(guide):
    with open(os.path.join(ROOT, guide)) as f:
        named = {p for p in DOCUMENTED_PATH.findall(f.read()) if not NOT_SOURCES.match(p)}
    bases = [ROOT, SRC, os.path.join(SRC, "importer")]
    missing = sorted(p for p in named
                     if not any(os.path.exists(os.path.join(base, p)) for base in bases))
    assert not missing, f"{guide} names paths that do not exist: {missing}"
