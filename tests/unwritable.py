"""Making a file or folder unwritable for the tests' own process, also when it runs as root."""

import contextlib
import os
import subprocess

import pytest


@contextlib.contextmanager
def unwritable(path):
    """While the block runs, `path` may not be written (a folder: nothing created or renamed in it).
    For an ordinary user its write permission is removed; root passes over permissions, so for root
    the path is made immutable (chattr +i), which also stops root. Skips the test where neither works
    (root without the capability to set the immutable flag, or a file system without it)."""
    if os.geteuid() != 0:
        mode = os.stat(path).st_mode
        os.chmod(path, mode & ~0o222)
        try:
            yield
        finally:
            os.chmod(path, mode)
        return
    made = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot make {path} immutable: {made.stderr.strip()}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)
