"""The wire's writer at every size around its two limits, against pickle.loads: a request (which the
writer leaves to pickle.dumps past about 60 kB) always loads as the value it was made of, and a reply
is written exactly when its whole message fits the limit and then loads as its value; past the limit
nothing is written. No value is ever cut short inside a message."""

import io
import pickle

import numpy as np
import pytest

from kelvra import _probe as probe
from kelvra.Utils import common as cm

REQUEST_LIMIT = 60_000  # the request writer's own bound (beyond it, pickle.dumps writes the request)
REPLY_LIMIT = 100_000
PAD = 300  # a pad text of at least 256 characters keeps one opcode for its length


def scalars():
    kinds = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
             np.float16, np.float32, np.float64, np.longdouble, np.complex64, np.complex128, np.clongdouble]
    return [(t.__name__, t(1.5) if t().dtype.kind in "fc" else t(1)) for t in kinds]


text = "m" * 100
VALUES = scalars() + [
    ("bytes", b"\x00\xff" * 150),
    ("short-bytes", b"ab"),
    ("text", "x" * 300),
    ("non-ascii-text", "\u00e9\u2211" * 60),
    ("big-int", 3 ** 600),
    ("huge-negative-int", -(2 ** 2050)),
    ("nested", [[1, 2.5, "a", None], {"k": [True, (1, 2, 3, 4)], "n": {"m": np.float32(2.5)}}, ()]),
    ("dict-of-scalars", {"dev-%d" % i: np.float64(i) for i in range(12)}),
    ("text-named-twice", [text, {"again": text}]),
    ("error-reply", cm.ERROR("dev-volt: out of range " + "e" * 80)),
    ("array", np.arange(30.0)),
]


def plain_pickle(value):
    """pickle's bytes of `value` without its memo: the same for equal values however they share parts."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, 4)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()


def same(loaded, value):
    """Equal in type and value at every level (NaN and numpy scalars included)."""
    return plain_pickle(loaded) == plain_pickle(value)


def sizes_around(write, make, limit):
    """Pad lengths that put the whole message of make(pad) from just under (by more than the value
    takes) to just over `limit` bytes, as `write` writes it."""
    base = len(write(make("p" * PAD))) - PAD
    value_size = len(write(make(""))) + 8
    return range(limit - base - value_size - 8, limit - base + 9)


@pytest.mark.parametrize("name, value", VALUES, ids=[n for n, _ in VALUES])
def test_a_request_near_the_writers_limit_loads_as_its_value(name, value):
    def make(pad):
        return cm.OP(cm.OP.SET, {"dev-points": pad, "dev-amp": value})

    for n in sizes_around(probe.dumps, make, REQUEST_LIMIT):
        request = make("p" * n)
        data = probe.dumps(request)
        assert same(pickle.loads(data), request), n
        assert same(probe.safe_loads(data), request), n


@pytest.mark.parametrize("name, value", VALUES, ids=[n for n, _ in VALUES])
def test_a_reply_is_written_exactly_when_it_fits_and_then_loads_as_its_value(name, value):
    def make(pad):
        return [pad, value]

    def unbounded(reply):
        return probe.dumps_within(reply, 2 * REPLY_LIMIT)

    outcomes = set()
    for n in sizes_around(unbounded, make, REPLY_LIMIT):
        reply = make("p" * n)
        whole = len(unbounded(reply))
        data = probe.dumps_within(reply, REPLY_LIMIT)
        outcomes.add(data is None)
        if whole > REPLY_LIMIT:
            assert data is None, (n, whole)
            continue
        assert data is not None and len(data) == whole, (n, whole)
        assert same(pickle.loads(data), reply), n
    assert outcomes == {True, False}
