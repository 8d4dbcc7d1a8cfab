"""Helpers of the tests that start processes of their own."""

import os
import subprocess
import sys
import textwrap


def gone(pid):
    """True when no process of that id exists any more."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def run_python(code, *args, optimize=False, check=True, cwd=None, timeout=120):
    """Runs `code` (dedented) in a fresh interpreter of this environment with `args` as sys.argv[1:] and
    returns the finished process with its output as text. With optimize=True the interpreter runs under -O,
    where assert statements are off. With check=True the run must end with exit status 0 (its error output
    is the message otherwise). The run is stopped after `timeout` seconds."""
    flags = ["-O"] if optimize else []
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, cwd=cwd, timeout=timeout)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc
