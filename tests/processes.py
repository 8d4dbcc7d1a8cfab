"""Helpers of the tests that start processes of their own."""

import os


def gone(pid):
    """True when no process of that id exists any more."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False
