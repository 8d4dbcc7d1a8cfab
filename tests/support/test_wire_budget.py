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


# What each is refused for: its nesting, what it covers through shared parts, the memory or the work
# it would take, or a name its class does not have.
@pytest.mark.parametrize(
    "build, reason",
    [
        (wa.slice_chain, "nest deeper than 100 levels"),
        (wa.slice_chain_then_bad_opcode, "nest deeper than 100 levels"),
        (wa.slice_keys_over_a_shared_tuple, "covers more than"),
        (wa.slices_of_a_long_int_referenced_100000_times, "covers more than"),
        (wa.frombuffer_repeated, "over its budget"),
        (wa.many_attribute_names, "names an attribute the class does not have"),
        (wa.numpy_calls_dropped, "units of work"),
        (wa.frombuffer_dropped, "units of work"),
        (wa.arrays_rebuilt_dropped, "units of work"),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_refused_for_what_it_would_cost(build, reason):
    import pickle

    from kelvra import _probe

    with pytest.raises(pickle.UnpicklingError, match=reason):
        _probe.safe_loads(build())


# Keys of one hash value that compare slowly (tests/wire_table.py's "compared"): long doubles after a
# 4,300-digit int are refused at the first comparison, whatever else is charged from the first key on.
@pytest.mark.parametrize(
    "kind, reason",
    [
        ("numpy-scalar", "a numpy scalar or dtype would be compared with a key that is not a plain number"),
        ("complex", "units of work"),
        ("tuple", "units of work"),
        ("slice", "units of work"),
        ("frozenset", "units of work"),
    ],
)
def test_keys_that_compare_slowly_are_charged_from_the_first_key(kind, reason):
    import pickle

    import wire_table as wt
    from kelvra import _probe

    (made,) = [k for k in wt.KINDS if k.name == kind]
    with pytest.raises(pickle.UnpicklingError, match=reason):
        _probe.safe_loads(wt.compared(made))
