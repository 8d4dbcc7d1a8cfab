"""Attacks the wire's writer with random values at random limits, against pickle.loads.  Not run by CI.

    PYTHONPATH=$PWD/src .venv/bin/python dev/fuzz_writer.py [seconds] [seed]

Each value is a random tree of the plain values a run exchanges (numpy scalars of every numeric kind,
texts, bytes, ints of any size, floats, None, booleans, lists, tuples, dicts, common's reply objects,
small arrays, texts and bytes named twice), with a pad text that puts its message near a random limit.
A request (_probe.dumps) must load as pickle's own message of it loads; a reply (_probe.dumps_within)
must be None exactly when its whole message, as the writer writes it without a limit, passes the
limit (one holding an array may be None a little before), and must load as pickle's message of it
loads otherwise.  The first value that breaks a rule is printed and the script stops with status 1."""

import io
import pickle
import random
import sys
import time

import numpy as np

from kelvra import _probe as probe
from kelvra.Utils import common as cm

SCALARS = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
           np.float16, np.float32, np.float64, np.longdouble, np.complex64, np.complex128, np.clongdouble]


def plain_pickle(value):
    out = io.BytesIO()
    pickler = pickle.Pickler(out, 4)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()


def same(data, value):
    """`data` loads as pickle's own message of `value` loads (numpy gives an array of another byte
    order its native one on the way, for one)."""
    return plain_pickle(pickle.loads(data)) == plain_pickle(pickle.loads(pickle.dumps(value, 4)))


def holds_array(value):
    if isinstance(value, np.ndarray):
        return True
    if isinstance(value, (list, tuple)):
        return any(holds_array(v) for v in value)
    if isinstance(value, dict):
        return any(holds_array(v) for v in value.values())
    return False


def leaf(rng):
    kind = rng.randrange(10)
    if kind == 0:
        t = rng.choice(SCALARS)
        return t(rng.randrange(0, 100)) if t is not np.bool_ else t(rng.random() < 0.5)
    if kind == 1:
        return "".join(rng.choice("ab\u00e9\u2211\U0001f600") for _ in range(rng.choice([0, 1, 63, 64, 255, 256, 300])))
    if kind == 2:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 63, 64, 255, 256, 300])))
    if kind == 3:
        bits = rng.choice([1, 7, 8, 31, 32, 63, 64, 65, 511, 512, 2040, 2048, 2056, 3000])
        n = rng.choice([2 ** bits, 2 ** bits - 1, rng.getrandbits(bits)])
        return -n if rng.random() < 0.5 else n
    if kind == 4:
        return rng.choice([None, True, False, 0.5, float("nan"), -0.0])
    if kind == 5:
        return cm.ERROR("e" * rng.randrange(0, 100))
    if kind == 6:
        return np.arange(rng.randrange(0, 40), dtype=rng.choice(["<f8", ">i2", "u1"]))
    return rng.randrange(-70000, 70000)


def tree(rng, depth=0):
    if depth > 3 or rng.random() < 0.4:
        return leaf(rng)
    kind = rng.randrange(4)
    items = [tree(rng, depth + 1) for _ in range(rng.choice([0, 1, 2, 3, 4, 5]))]
    if kind == 0:
        return items
    if kind == 1:
        return tuple(items)
    if kind == 2:
        return {"k%d" % i: v for i, v in enumerate(items)}
    shared = "s" * 80
    return [shared, items, shared]


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else int(time.time())
    rng = random.Random(seed)
    end = time.monotonic() + seconds
    tried = fitted = 0
    while time.monotonic() < end:
        value = tree(rng)
        limit = rng.choice([60_000, 100_000, rng.randrange(1_000, 200_000)])
        size = len(probe.dumps_within(["p" * 300, value], 10 ** 9)) - 300
        pad = "p" * max(0, limit - size + rng.randrange(-400, 40))
        reply = [pad, value]
        request = cm.OP(cm.OP.SET, {"dev-points": pad, "dev-amp": value})
        whole = len(probe.dumps_within(reply, 10 ** 9))
        data = probe.dumps_within(reply, limit)
        wrong = None
        # (a reply holding an array is written by pickle, but the writer may pass the limit with what
        # comes before the array, and then refuses the reply though pickle's own would just fit)
        if (data is None) != (whole > limit) and not (data is None and holds_array(reply)):
            wrong = "reply of %d bytes under a limit of %d: %s" % (whole, limit, "refused" if data is None else "written")
        elif data is not None and (len(data) != whole or not same(data, reply)):
            wrong = "reply does not load as its value"
        elif not same(probe.dumps(request), request):
            wrong = "request does not load as its value"
        tried += 1
        fitted += data is not None
        if wrong:
            print("seed %d, value %d: %s\n%r" % (seed, tried, wrong, value))
            sys.exit(1)
    print("seed %d: %d values, %d replies written, %d refused; no fault" % (seed, tried, fitted, tried - fitted))


if __name__ == "__main__":
    main()
