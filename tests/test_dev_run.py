"""dev/run's setup of .venv as a newcomer meets it, without a real build: a venv whose pip and ninja
are stand-ins that print what the real ones print (pip -v of a scikit-build-core build, ninja's
steps), as slowly as a case asks. The terminal gets a line per module and, during a long step, a
heartbeat saying where the build is; a build with nothing to do says nothing; a failed build fails
and shows the end of its log."""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
PYTHON = os.path.realpath(sys._base_executable)
HEARTBEAT = 0.5  # seconds of quiet before the progress display speaks

FAKE_PIP = r"""
import json, os, pathlib, sys, sysconfig, time
args = sys.argv[1:]
if "-v" not in args:  # pip upgrading itself, the build tools: quiet
    sys.exit(0)
for delay, line in json.loads(os.environ["FAKE_BUILD"]):
    time.sleep(delay)
    print(line, flush=True)
status = int(os.environ.get("FAKE_STATUS", "0"))
if status == 0:
    build_dir = next(a.split("=", 1)[1] for a in args if a.startswith("build-dir="))
    pathlib.Path(build_dir, "build.ninja").write_text("")
    package = pathlib.Path(sysconfig.get_paths()["purelib"], "kelvra")
    package.mkdir(exist_ok=True)
    (package / "__init__.py").write_text("")
sys.exit(status)
"""

FAKE_PYTHON = """#!/bin/sh
here=$(dirname "$0")
case "$1 $2" in
  "-m pip") shift 2; exec "$here/python3.12" "$here/fake_pip.py" "$@" ;;
  "-P -m") if [ "$3" = pytest ]; then echo "the tests ran"; exit 0; fi ;;
esac
exec "$here/python3.12" "$@"
"""

FAKE_NINJA = """#!/bin/sh
sleep "${FAKE_NINJA_SLEEP:-0}"
echo "ninja: no work to do."
"""


def step(n, total, what, target):
    if what == "link":
        return f"  [{n}/{total}] Linking CXX shared module /x/src/kelvra/Base/{target}.cpython-312-x86_64-linux-gnu.so"
    return f"  [{n}/{total}] Building CXX object CMakeFiles/{target}.dir/cpp/Base/{target}/{what}.cpp.o"


@pytest.fixture
def checkout(tmp_path):
    """A checkout holding what dev/run reads, with a .venv of CPython 3.12 whose pip and ninja are stand-ins."""
    repo = tmp_path / "repo"
    (repo / "dev").mkdir(parents=True)
    for name in ("run", "find_python", "build_progress.py"):
        shutil.copy(REPO / "dev" / name, repo / "dev" / name)
    shutil.copy(REPO / "pyproject.toml", repo)
    (repo / "src" / "kelvra").mkdir(parents=True)
    (repo / "src" / "kelvra" / "__init__.py").write_text("")
    subprocess.run([PYTHON, "-m", "venv", "--without-pip", repo / ".venv"], check=True)
    bin_dir = repo / ".venv" / "bin"
    (bin_dir / "fake_pip.py").write_text(FAKE_PIP)
    for name, text in (("python", FAKE_PYTHON), ("ninja", FAKE_NINJA)):
        (bin_dir / name).unlink(missing_ok=True)
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    return repo


def dev_run(repo, build=(), status=0, ninja_sleep=0):
    """Runs `bash dev/run test`; returns (exit status, [(seconds since start, line) of stdout], stderr)."""
    env = {"PATH": os.environ["PATH"], "HOME": str(repo.parent), "KELVRA_BUILD_HEARTBEAT": str(HEARTBEAT),
           "FAKE_BUILD": json.dumps(build), "FAKE_STATUS": str(status), "FAKE_NINJA_SLEEP": str(ninja_sleep)}
    start = time.monotonic()
    proc = subprocess.Popen(["bash", "dev/run", "test"], cwd=repo, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = [(time.monotonic() - start, line.rstrip("\n")) for line in proc.stdout]
    err = proc.stderr.read()
    return proc.wait(timeout=60), lines, err


def log_of(repo, name):
    (build_dir,) = (repo / "build").glob("env-*")
    return (build_dir / name).read_text()


def test_a_long_compile_step_is_told_while_it_works(checkout):
    build = [(0, "Collecting numpy"), (0, "  *** Configuring CMake..."),
             (0, "  [1/5] Building CXX object cpp/support/CMakeFiles/kelvra_support.dir/cmake_pch.hxx.gch"),
             (0, step(2, 5, "root_runs", "run_core")), (0, step(3, 5, "links", "servers")),
             (4 * HEARTBEAT + 0.5, step(4, 5, "root_loop", "run_core")), (0, step(5, 5, "link", "run_core"))]
    code, lines, err = dev_run(checkout, build)
    assert code == 0, err
    text = [line for _, line in lines]
    assert text[0] == "kelvra: installing the dependencies and building the C++ modules, a few minutes the first time"
    steps = [line for line in text if not line.endswith(" so far)")]  # without the heartbeats
    assert steps[1:5] == ["      [1/5] precompiling pybind11 headers", "      [2/5] compiling run_core",
                          "      [3/5] compiling servers", "      [5/5] linking run_core"]
    assert steps[5].startswith("kelvra: installed in ") and steps[6] == "the tests ran"
    # during the long step: where the build is, what it builds and for how long
    quiet = text[text.index("      [3/5] compiling servers") + 1:text.index("      [5/5] linking run_core")]
    assert any(line.startswith("      [3/5] still building run_core, servers (") for line in quiet), text
    assert all(re.fullmatch(r"      \[[34]/5\] still building run_core, servers \(\d+ s so far\)", line)
               for line in quiet), text
    # the log keeps every line the build printed
    assert [line for _, line in build] == log_of(checkout, "last-install.log").splitlines()
    gaps = [b - a for (a, _), (b, _) in zip(lines, lines[1:])]
    print("longest silence between lines: %.2f s (heartbeat %.1f s)" % (max(gaps), HEARTBEAT))


def test_a_failed_build_fails_and_shows_the_end_of_its_log(checkout):
    build = [(0, step(1, 3, "root_runs", "run_core")), (0, "  error: the compiler gave up on root_runs.cpp")]
    code, lines, err = dev_run(checkout, build, status=1)
    assert code == 1
    assert [line for _, line in lines if not line.endswith(" so far)")][1:] == ["      [1/3] compiling run_core"]
    assert "kelvra: the install failed; the end of build/env-" in err
    assert err.rstrip().endswith("error: the compiler gave up on root_runs.cpp")
    assert not (checkout / ".venv" / "kelvra-install.stamp").exists()


def test_a_build_with_nothing_to_do_says_nothing(checkout):
    code, _, err = dev_run(checkout, [(0, step(1, 1, "link", "run_core"))])
    assert code == 0, err
    # the check that finds nothing to do takes longer than a heartbeat: still silent; pip is not run
    code, lines, err = dev_run(checkout, [(0, "pip was run again")], status=1, ninja_sleep=4 * HEARTBEAT)
    assert code == 0, err
    assert [line for _, line in lines] == ["the tests ran"]
    assert log_of(checkout, "last-build.log") == "ninja: no work to do.\n"
