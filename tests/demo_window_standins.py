"""Window processes that the launcher's tests start in place of the real windows (importable by
name in a spawned child)."""

import time


def hung_window(address, authkey, offscreen, ready):
    """Comes up and then never takes anything off its queue."""
    ready.set()
    time.sleep(600)
