"""The project's loader against the pure-Python loader: every message is either refused with
UnpicklingError or loaded exactly as the pure-Python loader loads it."""

import random

import pytest

import wire_corpus as wc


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
