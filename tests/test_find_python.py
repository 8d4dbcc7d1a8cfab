"""dev/find_python, which picks the interpreter for a new .venv: KELVRA_PYTHON, else python3.12 on
PATH, else pyenv's 3.12; otherwise it says what it tried and how to get 3.12."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A real CPython 3.12 (the base interpreter, not a venv's launcher, so that a link to it runs anywhere).
PYTHON = os.path.realpath(sys._base_executable)


def find_python(tmp_path, kelvra_python=None, path_python=None, pyenv=None):
    """Runs dev/find_python with a PATH of nothing but what the case puts there. path_python and
    kelvra_python are "real" (a link to CPython 3.12) or "broken" (a program that fails); pyenv is
    "3.12" (a pyenv with a 3.12 version) or "without" (a pyenv that has none)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()

    def interpreter(at, kind):
        at.parent.mkdir(parents=True, exist_ok=True)
        if kind == "real":
            at.symlink_to(PYTHON)
        else:
            at.write_text("#!/bin/sh\nexit 1\n")
            at.chmod(0o755)
        return at

    env = {"PATH": str(bin_dir), "HOME": str(tmp_path)}
    if kelvra_python:
        env["KELVRA_PYTHON"] = str(interpreter(tmp_path / "chosen" / "python", kelvra_python))
    if path_python:
        interpreter(bin_dir / "python3.12", path_python)
    if pyenv:
        prefix = tmp_path / "pyenv" / "versions" / "3.12.9"
        interpreter(prefix / "bin" / "python3.12", "real")
        knows = f'[ "$*" = "prefix 3.12" ] && echo {prefix} && exit 0\n' if pyenv == "3.12" else ""
        (bin_dir / "pyenv").write_text(f"#!/bin/sh\n{knows}echo 'pyenv: version not installed' >&2\nexit 1\n")
        (bin_dir / "pyenv").chmod(0o755)
    return subprocess.run(["/bin/bash", ROOT / "dev" / "find_python"], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("case, found", [
    (dict(kelvra_python="real", path_python="real", pyenv="3.12"), "chosen/python"),
    (dict(path_python="real", pyenv="3.12"), "bin/python3.12"),
    (dict(path_python="broken", pyenv="3.12"), "pyenv/versions/3.12.9/bin/python3.12"),
    (dict(pyenv="3.12"), "pyenv/versions/3.12.9/bin/python3.12"),
])
def test_the_first_cpython_312_in_order_is_found(tmp_path, case, found):
    result = find_python(tmp_path, **case)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{tmp_path / found}\n"


def test_a_kelvra_python_that_is_not_312_is_an_error_naming_it(tmp_path):
    result = find_python(tmp_path, kelvra_python="broken", path_python="real")
    assert result.returncode == 1 and result.stdout == ""
    assert f"KELVRA_PYTHON={tmp_path / 'chosen' / 'python'} is not CPython 3.12" in result.stderr


@pytest.mark.parametrize("case, tried", [
    (dict(), ["python3.12 on PATH: none", "pyenv: not installed"]),
    (dict(path_python="broken"), ["python3.12 on PATH: {bin}/python3.12 does not run", "pyenv: not installed"]),
    (dict(pyenv="without"), ["python3.12 on PATH: none", "pyenv: no 3.12 version installed"]),
])
def test_without_312_it_says_what_it_tried_and_how_to_get_it(tmp_path, case, tried):
    result = find_python(tmp_path, **case)
    assert result.returncode == 1 and result.stdout == ""
    lines = result.stderr.splitlines()
    assert lines[0] == "CPython 3.12 not found. Tried:"
    assert lines[1:4] == ["  KELVRA_PYTHON: not set", *("  " + t.format(bin=tmp_path / "bin") for t in tried)]
    assert "pyenv install 3.12" in result.stderr and "KELVRA_PYTHON=/path/to/python3.12" in result.stderr
