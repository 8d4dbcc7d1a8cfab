"""The project's loader against the pure-Python loader: every message is either refused with
UnpicklingError or loaded exactly as the pure-Python loader loads it."""

import os
import random

import numpy as np
import pytest

import wire_corpus as wc
import wire_table as wt


@pytest.mark.parametrize("value", wc.honest_values()[:5], ids=lambda v: type(v).__name__)
def test_frames_ending_at_every_offset(value):
    import pickle

    body = wc.unframed_body(pickle.dumps(value, protocol=4))
    starts = set(wc.opcode_starts(b"\x80\x04" + body))
    seen = set()
    for k in range(len(body) + 1):
        whole = k + 2 in starts  # the frame ends between two opcodes
        # The frame holds the first k bytes; the rest follows outside any frame, or in a second frame.
        one = b"\x80\x04" + wc.frame(k) + body
        two = b"\x80\x04" + wc.frame(k) + body[:k] + wc.frame(len(body) - k) + body[k:]
        for data in (one, two):
            got = wc.outcome(data)
            assert got == ("loaded" if whole else "refused"), (k, data)
            seen.add(got)
    assert seen == {"loaded", "refused"}


def test_mutants_of_real_traffic_load_as_the_pure_loader_does_or_are_refused():
    corpus = wc.traffic()
    rng = random.Random(20261217)
    counts = {"loaded": 0, "refused": 0}
    for _ in range(20000):
        counts[wc.outcome(wc.mutate(rng, rng.choice(corpus), corpus))] += 1
    assert counts["loaded"] > 100 and counts["refused"] > 100, counts


def test_honest_traffic_loads_as_the_pure_loader_does():
    assert {wc.outcome(data) for data in wc.traffic()} == {"loaded"}


@pytest.mark.parametrize("shape", [(0,), (0, 3), (3, 0), (2, 0, 4), (1, 0, 1, 5)])
@pytest.mark.parametrize("order", "CF")
def test_empty_arrays_load_with_the_strides_and_flags_pickle_gives(shape, order):
    import pickle

    for descr in ["<f8", ">i2", "|b1", "<c16", ">U3", "|S2", "<M8[s]"]:
        a = np.zeros(shape, descr, order=order)
        for protocol in range(6):
            assert wc.outcome(pickle.dumps(a, protocol)) == "loaded", (descr, protocol)


# Honest data of many small containers load up to the bound: the reader counts them at what the
# interpreter allocates (the whole message read in a process of its own, its peak memory measured).
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="measures peak memory through /proc")
@pytest.mark.parametrize("make", [
    lambda: [{"k": None} for _ in range(3_000_000)],
    lambda: [{"a", "b"} for _ in range(1_000_000)],
    lambda: [frozenset({"a"}) for _ in range(1_000_000)],
], ids=["3M-one-key-dicts", "1M-two-item-sets", "1M-one-item-frozensets"])
def test_honest_small_containers_load_within_the_bound(make, tmp_path):
    import pickle

    got = wt.read([pickle.dumps(make(), 4)], str(tmp_path))[0]
    assert got["outcome"] == "loaded", got
    assert got["grown"] <= wt.memory_bound(got["size"]), got


# Containers large enough that the reader's own tables (its stack, memo and the counts of key
# hashes) pass 2 MiB and move, table after table, to room of their own: loaded as pickle loads them.
def _texts(n):
    return ["dev-%06d" % i for i in range(n)]


@pytest.mark.parametrize("make, write", [
    (lambda: dict.fromkeys(_texts(100_000), 0.5), "writer"),
    (lambda: {t: float(i) for i, t in enumerate(_texts(150_000))}, 4),
    (lambda: {i: -i for i in range(150_000)}, 5),
    (lambda: {float(i) / 3: i for i in range(120_000)}, 2),
    (lambda: {(i, "a"): None for i in range(60_000)}, 4),
    (lambda: set(_texts(150_000)), 4),
    (lambda: frozenset(range(-70_000, 70_000)), 5),
    (lambda: set(_texts(30_000)), 2),
    (lambda: _texts(200_000), "writer"),
    (lambda: [[i] for i in range(100_000)], 4),
], ids=["writer-text-dict", "text-dict", "int-dict", "float-dict", "tuple-dict", "text-set", "int-frozenset",
        "text-set-protocol-2", "text-list", "list-of-lists"])
def test_large_containers_load_as_pickle_loads_them(make, write):
    import pickle

    from kelvra import _probe

    value = make()
    data = bytes(_probe.dumps(value)) if write == "writer" else pickle.dumps(value, write)
    assert wc.same(_probe.safe_loads(data), pickle.loads(data))


# A key given again and again at the end of a dict of 100,000 keys (its counts table moved to larger
# tables many times on the way): sixteen keys of one hash value load, the seventeenth is refused.
@pytest.mark.parametrize("times, loads", [(16, True), (17, False)])
def test_keys_of_one_hash_are_counted_in_a_large_dict(times, loads):
    import pickle

    from kelvra import _probe

    def text(s):
        b = s.encode()
        return b"\x8c" + bytes([len(b)]) + b

    items = [text("k%d" % i) + b"K\x01" for i in range(100_000)]
    # equal texts, each a new object: the dict compares each with the one it holds
    items += [text("again") + b"K\x02" for _ in range(times)]
    data = b"\x80\x04}(" + b"".join(items) + b"u."
    if loads:
        assert _probe.safe_loads(data) == pickle.loads(data)
    else:
        with pytest.raises(pickle.UnpicklingError, match="more than 16 keys of one container have the same hash"):
            _probe.safe_loads(data)
