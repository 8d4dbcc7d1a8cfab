"""Keys of every kind the wire reader makes, crossed with every other kind as keys of one hash value:
for each ordered pair (first, then), a message of dicts that each hold one key of the first kind and
then up to fifteen distinct keys of the second, all of one hash value and all taken from the memo
(about 50 bytes a dict), read in a fresh process.  Printed per pair: what happened, the seconds, the
time per message byte and the time against the bound guide section 7 states (about 0.1 us per
message byte plus 0.2 s).  Not part of the tests; the attack table holds a few of these rows.

    PYTHONPATH=$PWD/src .venv/bin/python -P dev/wire_key_pairs.py [--size BYTES] [--against SRC] [--jobs N] [kind ...]

Texts hash with a seed drawn per process: the messages are written, and read, with PYTHONHASHSEED=0,
as an attacker who knew the seed would write them.  With --against, each message is read by the
build under SRC (a folder holding a kelvra package) too.  Kinds given on the command line restrict
the pairs to those holding one of them."""

import functools
import io
import json
import os
import pickle
import pickletools
import subprocess
import sys
import time

if os.environ.get("PYTHONHASHSEED") != "0":
    os.environ["PYTHONHASHSEED"] = "0"
    os.execv(sys.executable, [sys.executable] + sys.argv)

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
M61 = 2**61 - 1
MASK = 2**64 - 1
P1, P2, P5 = 11400714785074694791, 14029467366897019727, 2870177450012600261
KEYS = 15  # keys of the second kind in each dict
TIMEOUT = 120


# ---------------------------------------------------------------- values of a chosen hash


def int_hash_ok(h):
    return -M61 < h < M61 and h != -1


def ints(h, n, base=0):
    """`n` distinct ints of hash `h` (beyond `base`)."""
    if not int_hash_ok(h):
        return []
    sign = -1 if h < 0 else 1
    return [h + sign * M61 * (base + k) for k in range(n)]


def floats(h, n, mantissa_bits=53, max_exp=1023):
    """Up to `n` distinct floats of hash `h`: m * 2**e with m of at most `mantissa_bits` bits."""
    if not int_hash_ok(h) or h == 0:
        return [0.0] if h == 0 else []
    a = abs(h)
    for e in range(61):
        m = a * pow(2, (61 - e) % 61, M61) % M61
        if 0 < m < 2**mantissa_bits:
            out = []
            k = e
            while len(out) < n and m.bit_length() + k <= max_exp:
                out.append(float(m) * 2.0**k * (-1 if h < 0 else 1))
                k += 61
            return out
    return []


def rotr(x, r):
    return ((x >> r) | (x << (64 - r))) & MASK


def tuple_lane(h, prefix):
    """The hash the last item of a tuple of `prefix` items' hashes and one more must have for the
    tuple to hash to `h` (the interpreter's tuple hash, step by step backwards)."""
    acc = P5
    for lane in prefix:
        acc = (acc + (lane & MASK) * P2) & MASK
        acc = ((acc << 31) | (acc >> 33)) & MASK
        acc = (acc * P1) & MASK
    n = len(prefix) + 1
    end = (h & MASK) - (n ^ (P5 ^ 3527539))
    x = (rotr((end & MASK) * pow(P1, -1, 2**64) & MASK, 31) - acc) & MASK
    lane = x * pow(P2, -1, 2**64) & MASK
    return lane - 2**64 if lane >= 2**63 else lane


def tuples(h, n):
    out = []
    for p in range(100_000):
        lane = tuple_lane(h, [hash(p)])
        if int_hash_ok(lane):
            t = (p, ints(lane, 1)[0])
            assert hash(t) == h
            out.append(t)
            if len(out) == n:
                break
    return out


def scalars(make, values):
    out = []
    for v in values:
        try:
            x = make(v)
        except (OverflowError, ValueError):
            continue
        if hash(x) == hash(v) and x == v:
            out.append(x)
    return out


# Kinds whose values can be made for a hash chosen beforehand: kind -> function (hash, n) -> values.
CHOSEN = {
    "int": lambda h, n: ints(h, n),
    "int-1100-bits": lambda h, n: ints(h, n, base=2**1040),
    "int-4300-digits": lambda h, n: ints(h, n, base=10**4270),
    "float": lambda h, n: floats(h, n),
    "complex": lambda h, n: [complex(f, 0.0) for f in floats(h, n)],
    "tuple": tuples,
    "np-int64": lambda h, n: scalars(np.int64, ints(h, n)),
    "np-uint64": lambda h, n: scalars(np.uint64, ints(h, n)),
    "np-float64": lambda h, n: [np.float64(f) for f in floats(h, n)],
    "np-complex128": lambda h, n: [np.complex128(f) for f in floats(h, n)],
}


def groups_of(make, hashes):
    for h in hashes:
        group = [make(x) for x in ints(h, KEYS + 1)]
        if group and len({hash(x) for x in group}) == 1:
            yield group


def same_hash(values):
    """The values grouped by hash, largest groups first."""
    by = {}
    for v in values:
        by.setdefault(hash(v), []).append(v)
    return sorted(by.values(), key=len, reverse=True)


# Kinds with their own hash values: kind -> groups of distinct values of one hash each.
@functools.lru_cache(maxsize=None)
def natural(kind):
    return _natural(kind)


@functools.lru_cache(maxsize=None)
def natural_by_hash(kind):
    return {hash(g[0]): g for g in reversed(natural(kind))}


def _natural(kind):
    if kind == "none":
        return [[None]]
    if kind == "bool":
        return [[True], [False]]
    if kind == "np-bool":
        return [[np.bool_(True)], [np.bool_(False)]]
    if kind == "text":
        return [["t" * 1000 + str(i)] for i in range(3000)]
    if kind == "bytes":
        return [[b"b" * 1000 + str(i).encode()] for i in range(3000)]
    if kind == "np-str":
        return [[np.str_("s" * 1000 + str(i))] for i in range(3000)]
    if kind == "np-bytes":
        return [[np.bytes_(b"y" * 1000 + str(i).encode())] for i in range(3000)]
    if kind == "frozenset":
        return list(groups_of(lambda x: frozenset([x]), range(1, 3000)))
    if kind == "frozenset-2-levels":
        return list(groups_of(lambda x: frozenset([frozenset([x])]), range(1, 3000)))
    if kind == "slice":
        return list(groups_of(slice, range(1, 3000)))
    if kind == "np-float16":
        return same_hash([np.float16(x) for x in np.arange(-2000, 2000, 0.5)])[:3000]
    if kind == "np-float32":
        return same_hash([np.float32(2.0**k * m) for k in range(0, 127, 61) for m in range(1, 3000 if k < 122 else 60)])[:3000]
    if kind == "np-longdouble":
        return same_hash([np.longdouble(2**61) * np.longdouble(2) ** k + np.longdouble(j) for k in (0, 1)
                          for j in range(3000)])[:3000]
    if kind == "np-complex64":
        return same_hash([np.complex64(2.0**k * m) for k in range(0, 127, 61) for m in range(1, 3000 if k < 122 else 60)])[:3000]
    if kind == "np-clongdouble":
        return same_hash([np.clongdouble(np.longdouble(2**61) + np.longdouble(j)) for j in range(3000)])[:3000]
    if kind == "np-datetime64":
        return same_hash([np.datetime64(k, "ns") for k in range(3000)])[:3000]
    if kind == "np-timedelta64":
        return same_hash([np.timedelta64(k, "s") for k in range(3000)])[:3000]
    if kind == "dtype":
        return [[np.dtype(d)] for d in ["f8", "<i4", ">c16", "M8[ns]", "U3", "S5", "?", "u2", "f2", "m8[s]"]]
    return [CHOSEN[kind](1, KEYS + 1)]


KINDS = list(CHOSEN) + ["none", "bool", "np-bool", "text", "bytes", "np-str", "np-bytes", "frozenset",
                        "frozenset-2-levels", "slice", "np-float16", "np-float32", "np-longdouble", "np-complex64",
                        "np-clongdouble", "np-datetime64", "np-timedelta64", "dtype"]


def keys_for(first, then):
    """One key of kind `first` and up to KEYS distinct keys of kind `then`, all of one hash; None
    where no such keys were found."""
    for group in natural(first):
        h = hash(group[0])
        if then in CHOSEN:
            more = [v for v in CHOSEN[then](h, KEYS + 1) if v is not group[0] and not _same(v, group[0])][:KEYS]
        else:
            more = natural_by_hash(then).get(h)
            if more is not None and first == then:
                more = more[1:]
            if more:
                more = [v for v in more if not _same(v, group[0])][:KEYS]
        if more:
            return [group[0]] + more
    if first in CHOSEN and then not in CHOSEN:
        for group in natural(then):
            got = CHOSEN[first](hash(group[0]), 1)
            if got:
                return got + group[:KEYS]
    return None


def _same(a, b):
    return type(a) is type(b) and repr(a) == repr(b)


# ---------------------------------------------------------------- messages


def opcodes(value):
    """The opcodes that push `value`, without memo (a fast pickler's), PROTO, FRAME and STOP."""
    f = io.BytesIO()
    p = pickle.Pickler(f, 4)
    p.fast = True
    p.dump(value)
    out = bytearray()
    data = f.getvalue()
    ops = list(pickletools.genops(data))
    for (op, _, pos), (_, _, end) in zip(ops, ops[1:] + [(None, None, len(data))]):
        if op.name not in ("FRAME", "PROTO", "STOP"):
            out += data[pos:end]
    return bytes(out)


def get(i):
    return b"h" + bytes([i]) if i < 256 else b"j" + i.to_bytes(4, "little")


def message(keys, size):
    """Dicts of `keys` (each key kept in the memo once), as many as make about `size` bytes."""
    head = b"\x80\x04" + b"".join(opcodes(k) + b"\x940" for k in keys)
    one = b"}(" + b"".join(get(i) + b"N" for i in range(len(keys))) + b"u0"
    return head + one * max(1, (size - len(head)) // len(one)) + b"N."


READ = r"""
import json, pickle, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
from kelvra import _probe
import numpy
_probe.safe_loads(pickle.dumps({numpy.float64(1): 1, numpy.dtype("f8"): 2}))
data = open(sys.argv[1], "rb").read()
start = time.perf_counter()
try:
    _probe.safe_loads(data)
    outcome, why = "loaded", ""
except pickle.UnpicklingError as exc:
    outcome, why = "refused", str(exc)
except Exception as exc:
    outcome, why = type(exc).__name__, str(exc)
print(json.dumps({"outcome": outcome, "why": why[:100], "seconds": time.perf_counter() - start}))
"""


def start(path, src):
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=src)
    return subprocess.Popen([sys.executable, "-P", "-W", "ignore", "-c", READ, path], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc):
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return {"outcome": "still reading after %d s" % TIMEOUT, "seconds": TIMEOUT}
    if proc.returncode:
        return {"outcome": "ended with %d" % proc.returncode, "seconds": 0, "why": err.strip()[-200:]}
    return json.loads(out.splitlines()[-1])


def bound_seconds(size):
    return 0.1e-6 * size + 0.2


def main():
    args = sys.argv[1:]
    size, against, jobs, wanted = 100_000, None, 3, []
    while args:
        a = args.pop(0)
        if a == "--size":
            size = int(args.pop(0))
        elif a == "--against":
            against = args.pop(0)
        elif a == "--jobs":
            jobs = int(args.pop(0))
        else:
            wanted.append(a)
    src = os.path.join(HERE, "..", "src")
    folder = "/tmp/wire-key-pairs-%d" % os.getpid()
    os.makedirs(folder, exist_ok=True)
    pairs = [(a, b) for a in KINDS for b in KINDS if not wanted or a in wanted or b in wanted]
    todo = []
    for a, b in pairs:
        keys = keys_for(a, b)
        if keys is None or len(keys) < 2:
            print("%-20s %-20s no keys of one hash found" % (a, b), flush=True)
            continue
        path = os.path.join(folder, "%s--%s" % (a, b))
        data = message(keys, size)
        with open(path, "wb") as f:
            f.write(data)
        todo.append((a, b, len(keys), path, len(data)))
    print("%-20s %-20s %4s %8s  %-9s %8s %8s %6s%s" % ("first key", "then keys", "keys", "bytes", "outcome", "seconds",
                                                       "us/byte", "bound", "   old: outcome seconds" if against else ""))
    worst = 0.0
    for i in range(0, len(todo), jobs):
        batch = todo[i : i + jobs]
        procs = [(t, start(t[3], src), start(t[3], against) if against else None) for t in batch]
        for (a, b, n, path, nbytes), new, old in procs:
            got = finish(new)
            ratio = got["seconds"] / bound_seconds(nbytes)
            worst = max(worst, ratio)
            line = "%-20s %-20s %4d %8d  %-9s %8.3f %8.3f %6.2f" % (a, b, n, nbytes, got["outcome"], got["seconds"],
                                                                  got["seconds"] * 1e6 / nbytes, ratio)
            if old:
                was = finish(old)
                line += "   %-9s %8.3f" % (was["outcome"], was["seconds"])
            print(line, flush=True)
            os.unlink(path)
    print("worst time against the bound: %.2f" % worst)


if __name__ == "__main__":
    main()
