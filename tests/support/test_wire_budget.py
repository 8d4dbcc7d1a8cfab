"""Messages that ended or stalled a process reading them: the loader refuses each with
UnpicklingError, or loads it within the budget of its size, each in a process of its own (where a
crash shows as the signal that ended it)."""

import os

import pytest

import wire_attacks as wa

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the peak memory from /proc")

READ = """
import pickle
from kelvra import _probe

before, start = peak_kb(), time.monotonic()
try:
    _probe.safe_loads(data)
    outcome = "loaded"
except pickle.UnpicklingError:
    outcome = "refused"
print(json.dumps({"outcome": outcome, "seconds": time.monotonic() - start, "grown": (peak_kb() - before) * 1024,
                  "size": len(data)}))
"""


@pytest.mark.parametrize("build", wa.ATTACKS, ids=lambda f: f.__name__)
def test_refused_or_loaded_within_the_budget_of_its_size(build):
    got = wa.run_reader(READ, build)
    assert got["outcome"] == "refused" or build not in wa.MUST_REFUSE, got
    assert got["seconds"] < wa.SECONDS, got
    assert got["grown"] < wa.memory_bound(got["size"]), got
