"""Clang's thread-safety analysis over the lock types of locks/mutex.h, as every clang build runs
it: code that breaks a lock's rule fails to compile, and its sound form compiles."""
import os
import re
import subprocess

import pytest

SRC = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "src"))

# A function body each, and the error clang reports on it (None: it compiles).
CASES = [
    ("locks::MutexLock lock(mu); ++balance;", None),
    ("++balance;", "writing variable 'balance' requires holding mutex 'mu'"),
    ("locks::MutexLock lock(mu); lock.Unlock(); ++balance;", "requires holding mutex 'mu'"),
    ("locks::MutexLock lock(mu); lock.Unlock(); lock.Lock(); Deposit();", None),
    ("Deposit();", "calling function 'Deposit' requires holding mutex 'mu'"),
    ("mu.Lock();", "mutex 'mu' is still held at the end of function"),
    ("mu.Lock(); locks::MutexLock lock(mu, locks::kAdoptLock); ++balance;", None),
    ("locks::MutexLock lock(mu); locks::MutexLock again(mu);",
     "acquiring mutex 'mu' that is already held"),
    ("if (mu.TryLock()) { ++balance; mu.Unlock(); }", None),
    ("locks::MutexLock lock(mu); while (balance == 0) changed.Wait(mu);", None),
    ("changed.Wait(mu);", "calling function 'Wait' requires holding mutex 'mu'"),
    ("locks::ReaderLock lock(shared); const int n = seen; (void)n;", None),
    ("locks::ReaderLock lock(shared); ++seen;", "requires holding shared mutex 'shared' exclusively"),
    ("locks::WriterLock lock(shared); ++seen;", None),
]

HEAD = """#include "locks/mutex.h"
struct Account {
  locks::Mutex mu;
  int balance GUARDED_BY(mu) = 0;
  locks::SharedMutex shared;
  int seen GUARDED_BY(shared) = 0;
  locks::CondVar changed;
  void Deposit() REQUIRES(mu) { ++balance; }
"""


@pytest.fixture(scope="module")
def errors_by_line(tmp_path_factory):
    """Every case as a function of its own line, compiled once: the errors of each line."""
    probe = tmp_path_factory.mktemp("locks") / "probe.cpp"
    lines = [f"  void Case{i}() {{ {body} }}" for i, (body, _) in enumerate(CASES)]
    probe.write_text(HEAD + "\n".join(lines) + "\n};\n")
    result = subprocess.run(["clang++", "-std=c++20", "-fsyntax-only", "-Wthread-safety",
                             "-Werror=thread-safety", "-I", SRC, str(probe)],
                            capture_output=True, text=True, timeout=120)
    found = {}
    for line, text in re.findall(r"probe\.cpp:(\d+):\d+: error: (.*)", result.stderr):
        found.setdefault(int(line), []).append(text)
    first = HEAD.count("\n") + 1
    return {i: found.get(first + i, []) for i in range(len(CASES))}, result.stderr


@pytest.mark.parametrize("case", range(len(CASES)), ids=[body for body, _ in CASES])
def test_clang_holds_the_locks_to_what_they_guard(errors_by_line, case):
    errors, stderr = errors_by_line
    expected = CASES[case][1]
    if expected is None:
        assert errors[case] == [], stderr
    else:
        assert any(expected in e for e in errors[case]), stderr
