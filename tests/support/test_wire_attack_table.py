"""Every value the wire reader builds under every shape of attack (tests/wire_table.py): each
message, read in a process of its own, is refused with UnpicklingError or loaded, and neither the
peak memory of reading it nor the size of what it loads (shared parts counted each time they are
reached) exceeds the bound user guide section 7 states for its size.  An attack whose message grows
with its size is read at two sizes, and memory may grow between them by no more than the bound's
bytes per message byte.  Each reading prints what it measured, the time per message byte among it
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


@pytest.mark.parametrize("kind, attack", wt.ROWS, ids=["%s-%s" % (k.name, a.__name__) for k, a in wt.ROWS])
def test_refused_or_loaded_within_the_bound_of_its_size(kind, attack, tmp_path):
    messages = [attack(kind)] + ([attack(kind, wt.LARGE)] if attack in wt.SCALED else [])
    results = wt.read(messages, str(tmp_path))
    for got in results:
        print("\n" + shown("%s-%s" % (kind.name, attack.__name__), got), end="")
    for got in results:
        bound = wt.memory_bound(got["size"])
        assert got["outcome"] in ("loaded", "refused"), got
        assert got["grown"] <= bound, got
        assert got["covered"] <= bound, got
    if len(results) == 2:
        small, large = results
        per_byte, _ = wt.guide_bound()
        slope = (large["grown"] - small["grown"]) / (large["size"] - small["size"])
        assert slope <= per_byte, "peak memory grows by %.1f bytes per message byte: %s, %s" % (slope, small, large)
