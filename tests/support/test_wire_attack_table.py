"""Every value the wire reader builds under every shape of attack (tests/wire_table.py): each
message, read in a process of its own, is refused with UnpicklingError or loaded, and neither the
peak memory of reading it nor the size of what it loads (shared parts counted each time they are
reached) exceeds the bound user guide section 7 states for its size.  An attack whose message grows
with its size is read at two sizes; where memory grows between them faster than the bound, it is
read again at the size where it would exceed the bound.  Each reading prints what it measured, the time per message byte among it
(run with -s to see them all)."""

import os

import pytest

import wire_table as wt

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="measures peak memory through /proc")


def shown(name, got):
    bound = wt.memory_bound(got["size"])
    return "%-32s %9d B  %-8s peak +%8.1f MB, bound %7.1f MB (%.2f)  covers %8.1f MB  kept %6.1f MB  %7.3f us/B  %s" % (
        name, got["size"], got["outcome"], got["grown"] / 2**20, bound / 2**20, got["grown"] / bound,
        got["covered"] / 2**20, got["kept"] / 2**20, got["seconds"] * 1e6 / got["size"], got["why"][:120])


def within_the_bound(got):
    bound = wt.memory_bound(got["size"])
    assert got["outcome"] in ("loaded", "refused"), got
    assert got["grown"] <= bound, got
    assert got["covered"] <= bound, got


def beyond_the_bound(small, large):
    """The size at which peak memory, growing between two loaded messages as it does from `small`
    to `large`, would reach a quarter beyond the bound; None where it stays within it."""
    per_byte, allowance = wt.guide_bound()
    slope = (large["grown"] - small["grown"]) / (large["size"] - small["size"])
    if slope <= per_byte * 1.25:
        return None
    return int((1.25 * allowance - small["grown"] + slope * small["size"]) / (slope - per_byte * 1.25)) + 1


@pytest.mark.parametrize("kind, attack", wt.ROWS, ids=["%s-%s" % (k.name, a.__name__) for k, a in wt.ROWS])
def test_refused_or_loaded_within_the_bound_of_its_size(kind, attack, tmp_path):
    name = "%s-%s" % (kind.name, attack.__name__)
    messages = [attack(kind)] + ([attack(kind, wt.LARGE)] if attack in wt.SCALED else [])
    results = wt.read(messages, str(tmp_path), walk=attack in wt.SHARING)
    for got in results:
        print("\n" + shown(name, got), end="")
    for got in results:
        within_the_bound(got)
    if len(results) == 2 and {got["outcome"] for got in results} == {"loaded"}:
        # Memory that grows faster than the bound shows once the allowance no longer covers it: read
        # again where it would be well beyond, unless that is too large to read here.
        size = beyond_the_bound(*results)
        if size is not None:
            assert size <= wt.LARGEST, "peak memory would exceed the bound from %d bytes on: %s" % (size, results)
            got = wt.read([attack(kind, size)], str(tmp_path))[0]
            print("\n" + shown(name, got), end="")
            within_the_bound(got)
