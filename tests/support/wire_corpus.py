"""Honest messages of the link between controller and instrument server, the mutations a fuzzer
makes of them, and the comparison of the project's loader with the pure-Python one.  Used by the
differential test and by dev/fuzz_wire.py."""

import math
import pickle
import pickletools
import struct

import numpy as np

from kelvra import _probe as probe
from kelvra.Utils import common as cm


def honest_values():
    """Values of every kind a run sends and gets back (small, so that many mutants run in a second)."""
    return [
        cm.OP(cm.OP.SET, {"dev-volt": np.float32(1.5), "dev-trace": np.arange(4.0), "dev-sel": cm.SEL_ACT(True, [1, 2]),
                          "dev-grp": cm.MSET({"a": 1, "b": cm.MSET({"c": "x"})})}),
        cm.OP(cm.OP.GET, ["dev-volt", "dev-trace"]),
        cm.OP(cm.OP.SET, {"dev-raw": b"\x00\xff'\"", "dev-buf": bytearray(b"ab"), "dev-tags": {"a", 2}, "dev-z": 1 + 2j}),
        [cm.ERROR("dev-volt: out of range \u2211"), "SUCCESS", None, True, -(2**70), 2.5],
        {"l": [1, (2, [3, {"k": (4, 5)}]), {"x": [[[]]]}], (1, "a"): {2: 3.5}, "f": frozenset({1}), "s": slice(1, None, 2)},
        np.array([[1, 2], [3, 4]], dtype=">i4"),
        np.array(["ab", "c\u00e9"]),
        np.array(["2024-01-02T03:04:05"], dtype="M8[ns]"),
        [np.int8(3), np.uint64(7), np.complex64(1j), np.bool_(True), np.timedelta64(5, "s")],
        # What a run's point loop sends and gets back.
        cm.OP(cm.OP.SET, {"dev-volt": 0.25, "dev-freq": np.float64(1e6), "dev-gain": np.float32(2.5)}),
        cm.OP(cm.OP.GET, ["dev-volt", "dev-freq", "dev-read"]),
        "SUCCESS",
        0.125,
        [0.5, 1.5, -2.25],
        np.linspace(0, 1, 1000),
        cm.ERROR("SOME OPERATION FAILED"),
        # Empty numpy texts and bytes (a driver's answer may be one), and an array whose axes numpy
        # writes in another order (protocol 5).
        [np.str_(""), np.bytes_(b""), np.array(["", "b"])[0]],
        np.arange(24).reshape(2, 3, 4).transpose(1, 0, 2),
        # Empty arrays (strides as numpy's own state gives them), and keys that share a hash value
        # (-1 and -2 do) of plain numbers, numpy numbers, tuples and frozensets.
        [np.zeros((2, 0, 3), "<f8"), np.zeros((0, 2), ">i2", order="F"), np.array([], "U3")],
        {-1: "a", -2: "b", np.int64(-1): "c", np.float64(-2.0): "d", 3: "e"},
        {(-1, "x"): 1, (-2, "x"): 2, frozenset({-1}): 3, frozenset({-2}): 4, slice(-1): 5, slice(-2): 6},
    ]


def traffic():
    """The bytes of honest requests and replies: as the project's own writer writes them, and as
    pickle writes them with every protocol."""
    out = []
    for value in honest_values():
        out.append(bytes(probe.dumps(value)))
        out.extend(pickle.dumps(value, protocol=p) for p in range(6))
    return out


def opcode_starts(data):
    """The offsets where the opcodes of `data` begin, and its end."""
    return [pos for _, _, pos in pickletools.genops(data)] + [len(data)]


def unframed_body(data):
    """The opcodes of a pickle after its PROTO, without FRAMEs."""
    ops = list(pickletools.genops(data))
    out = bytearray()
    for (op, _, pos), (_, _, end) in zip(ops, ops[1:] + [(None, None, len(data))]):
        if op.name not in ("FRAME", "PROTO"):
            out += data[pos:end]
    return bytes(out)


def frame(n):
    return b"\x95" + struct.pack("<Q", n)


# (whether an array owns its data differs: the reader copies the data once into an array of its own)
ARRAY_FLAGS = ("C_CONTIGUOUS", "F_CONTIGUOUS", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY")


def same(a, b):
    """True when a and b are the same value: types alike, floats bit for bit (NaNs alike), arrays by
    dtype, shape, strides, flags and bytes (object arrays item by item)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        if a.dtype != b.dtype or a.shape != b.shape or a.strides != b.strides:
            return False
        if any(a.flags[f] != b.flags[f] for f in ARRAY_FLAGS):
            return False
        if a.dtype.hasobject:
            return same(a.tolist(), b.tolist())
        return np.array_equal(a, b, equal_nan=a.dtype.kind in "fc") or a.tobytes() == b.tobytes()
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, complex):
        return same(a.real, b.real) and same(a.imag, b.imag)
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(x, y) and same(a[x], b[y]) for x, y in zip(a, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, slice):
        return same((a.start, a.stop, a.step), (b.start, b.stop, b.step))
    if isinstance(a, (set, frozenset)):
        # (items may compare by identity, as instances of common's classes do)
        rest = list(b)
        for x in a:
            match = next((i for i, y in enumerate(rest) if same(x, y)), None)
            if match is None:
                return False
            del rest[match]
        return not rest
    if isinstance(a, (cm.OP, cm.ERROR, cm.SEL_ACT, cm.MSET)):
        return same(vars(a), vars(b))
    try:
        return bool(a == b)
    except Exception:
        return repr(a) == repr(b)


def shown(value):
    try:
        return repr(value)
    except Exception:
        return "<%s whose repr fails>" % type(value).__name__


def outcome(data):
    """"refused" when the project's loader refuses `data` with UnpicklingError; "loaded" when it loads
    exactly what the pure-Python loader loads from it.  Anything else raises AssertionError (or the
    loader's own error, when it is not an UnpicklingError)."""
    try:
        got = probe.safe_loads(data)
    except pickle.UnpicklingError:
        return "refused"
    try:
        want = pickle._loads(data)
    except Exception as exc:
        raise AssertionError("loaded %r, which the pure-Python loader refuses: %r" % (data, exc)) from exc
    assert same(got, want), "loaded %r as %s, the pure-Python loader as %s" % (data, shown(got), shown(want))
    return "loaded"


# Opcodes (with arguments) that a mutant may gain: stack, memo and container operations, calls, and
# the globals the loader accepts.
SNIPPETS = [
    b"(", b"t", b"0", b"1", b"2", b"\x94", b"h\x00", b"h\x01", b"e", b"u", b"s", b"a", b"b", b"R", b"\x81", b"\x85",
    b"\x86", b"\x87", b"N", b"]", b"}", b")", b"\x8f", b"\x90", b"\x91", b"\x88", b"K\x00", b"K\x03", b"C\x01x",
    b"\x8c\x01<", b"\x8c\x02f8", b"\x8c\x02M8", b"\x8c\x06latin1", b"I01\n", b"F1.5\n", b"Vx\n", b"S'x'\n",
    b"\x8c\x08builtins\x8c\x03set\x93", b"\x8c\x08builtins\x8c\tbytearray\x93", b"c_codecs\nencode\n",
    b"\x8c\x05numpy\x8c\x05dtype\x93", b"\x8c\x05numpy\x8c\x07ndarray\x93",
    b"\x8c\x16numpy._core.multiarray\x8c\x0c_reconstruct\x93", b"\x8c\x16numpy._core.multiarray\x8c\x06scalar\x93",
    b"\x8c\x13kelvra.Utils.common\x8c\x02OP\x93", b"\x80\x02", b"\x80\x04",
]

INTERESTING = [0, 1, 0x7F, 0x80, 0xFF, ord("."), ord("("), ord("\n"), 0x95, 0x94, ord("R"), ord("b"), ord("t"), ord("0")]


def mutate(rng, data, corpus):
    """One mutant of `data` (a pickle): a few random edits, frames among them."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(10)
        at = rng.randrange(len(out) + 1)
        if kind == 0 and out:
            out[min(at, len(out) - 1)] ^= 1 << rng.randrange(8)
        elif kind == 1 and out:
            out[min(at, len(out) - 1)] = rng.choice(INTERESTING)
        elif kind == 2:
            out[at:at] = bytes([rng.randrange(256)])
        elif kind == 3:
            del out[at : at + rng.randint(1, 8)]
        elif kind == 4:
            # A frame of a length near what follows it.
            rest = len(out) - at
            out[at:at] = frame(max(0, rest + rng.randint(-12, 3)))
        elif kind == 5 and out:
            # A little-endian length field made larger or smaller.
            k = min(at, len(out) - 1)
            width = rng.choice([1, 4, 8])
            field = int.from_bytes(out[k : k + width].ljust(width, b"\0"), "little")
            field = max(0, field + rng.choice([-2, -1, 1, 2, 1 << 20]))
            out[k : k + width] = (field % (1 << (8 * width))).to_bytes(width, "little")
        elif kind == 6:
            other = rng.choice(corpus)
            start = rng.randrange(len(other) + 1)
            out[at:at] = other[start : start + rng.randint(1, 24)]
        elif kind == 7:
            chunk = out[at : at + rng.randint(1, 16)]
            out[at:at] = chunk
        elif kind == 8:
            out[at:at] = rng.choice(SNIPPETS)
        else:
            del out[at:]
            out += b"."
    return bytes(out)


def assemble(rng, corpus):
    """A message put together from opcodes that honest messages use, pieces of honest messages and
    the snippets above, in a random order, in frames or not."""
    parts = []
    for _ in range(rng.randint(2, 40)):
        if rng.random() < 0.2:
            other = rng.choice(corpus)
            start = rng.randrange(len(other))
            parts.append(other[start : start + rng.randint(1, 32)])
        else:
            parts.append(rng.choice(SNIPPETS))
    body = b"".join(parts) + b"."
    head = rng.choice([b"", b"\x80\x02", b"\x80\x04", b"\x80\x05"])
    if head[1:] >= b"\x04" and rng.random() < 0.5:
        head += frame(len(body) + rng.choice([0, 0, 0, -1, -2, 1]))
    return head + body
