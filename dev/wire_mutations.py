"""Structure-aware mutation of wire messages, for dev/fuzz_wire.py.

A message is parsed into its opcodes (pickletools.genops), each kept as its own bytes; a mutant is
made by editing that list: opcodes inserted, deleted, duplicated or swapped, arguments changed (ints
among them huge and hash-colliding ones, lengths, memo indexes, texts such as dtype spellings,
globals), whole values put in place of a value or pushed and popped between two opcodes (arrays with
BUILD states, hostile dtypes and shapes, arrays of up to numpy's 64 dimensions and beyond made by
each of numpy's constructors in each order with data that fit them, slices nested deep, as keys and
around large shared parts, colliding keys, keys of one hash value and mixed kinds that compare
slowly (long ints, long doubles and other numpy scalars, tuples, slices and frozensets of long ints),
many references to one large int, runs of empty
containers), runs spliced from other messages or repeated to several MiB, and the frames laid anew.
Values are written with the opcode writers of tests/wire_attacks.py and tests/wire_table.py."""

import io
import pickletools
import struct

import numpy as np

import wire_attacks as wa
from wire_attacks import dtype_of, glob, integer, text
from wire_table import lit, tup

M61 = wa.M61
HUGE = 10**4299 + 12345  # the most digits int() converts from text

INTS = [0, 1, -1, 2, 3, 7, 8, 100, 255, 256, 65535, 65536, 100_000, 10**8, 2**31 - 1, -(2**31), 2**31, 2**32,
        2**62, 2**63 - 1, 2**63, 2**64, -(2**63), M61, 2 * M61, 5 * M61, HUGE, -HUGE, 2**2040]

SHAPES = [(), (0,), (1,), (3,), (2, 3), (100_000,), (10**8,), (2**62,), (2**31,), (2**62, 2**62), (0, 2**62),
          (1,) * 40, (-1,), (1,) * 64, (1,) * 65, (2,) * 64]

DTYPE_TEXTS = ["f8", "<f8", ">f8", "=f8", "f4", "f2", "f16", "g", "c8", ">c16", "c32", "?", "b1", "u1", "i1", "<i2",
               ">i4", "<i8", "u8", "M8", "M8[ns]", "<M8[us]", "m8[s]", "S0", "S1", "S100000000", "U0", "<U3", "V0",
               "V8", "V100000000", "O", "O8", "|O", "a5", "f8,i4", "(3,)f8", "(100000000,)O", "()f8", "float64",
               "object", "str", "void"]

OTHER_TEXTS = ["", "SET", "GET", "op", "d", "e", "v", "flag", "dev-a", "C", "F", "latin1", "latin-1", "hex", "b",
               "x" * 300, "__class__", "\u2211"]

# Globals a message may name (those the wire accepts and a few it must not).
GLOBALS = [
    ("numpy", "dtype"), ("numpy", "ndarray"), ("numpy._core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"), ("numpy._core.numeric", "_frombuffer"), ("numpy.core.multiarray", "_reconstruct"),
    ("numpy.core.numeric", "_frombuffer"), ("builtins", "set"), ("builtins", "frozenset"), ("builtins", "bytearray"),
    ("builtins", "complex"), ("builtins", "slice"), ("builtins", "range"), ("builtins", "getattr"),
    ("_codecs", "encode"), ("copyreg", "_reconstructor"), ("kelvra.Utils.common", "OP"),
    ("kelvra.Utils.common", "ERROR"), ("kelvra.Utils.common", "SEL_ACT"), ("kelvra.Utils.common", "MSET"),
    ("numpy._core.multiarray", "_reconstruct"), ("numpy._core.numeric", "_frombuffer"), ("builtins", "slice"),
]

SNIPPETS = [
    b"(", b"t", b"0", b"1", b"2", b"\x94", b"h\x00", b"h\x01", b"j\x00\x00\x00\x00", b"e", b"u", b"s", b"a", b"b",
    b"R", b"\x81", b"\x85", b"\x86", b"\x87", b"N", b"]", b"}", b")", b"\x8f", b"\x90", b"\x91", b"\x88", b"\x89",
    b"l", b"d", b"\x92", b"\x97", b"\x98",
]

PUSHES = {"INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4", "FLOAT", "BINFLOAT", "STRING", "BINSTRING",
          "SHORT_BINSTRING", "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8", "UNICODE", "SHORT_BINUNICODE",
          "BINUNICODE", "BINUNICODE8", "NONE", "NEWTRUE", "NEWFALSE", "EMPTY_LIST", "EMPTY_DICT", "EMPTY_TUPLE",
          "EMPTY_SET", "GET", "BINGET", "LONG_BINGET"}
INT_OPS = {"INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4"}
TEXT_OPS = {"SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE"}
MEMO_OPS = {"GET": None, "BINGET": "<B", "LONG_BINGET": "<I", "PUT": None, "BINPUT": "<B", "LONG_BINPUT": "<I"}
LENGTHS = {"SHORT_BINBYTES": "<B", "SHORT_BINUNICODE": "<B", "SHORT_BINSTRING": "<B", "BINBYTES": "<I",
           "BINUNICODE": "<I", "BINSTRING": "<i", "BINBYTES8": "<Q", "BINUNICODE8": "<Q", "BYTEARRAY8": "<Q",
           "FRAME": "<Q", "LONG1": "<B", "LONG4": "<i"}
MADE = {"REDUCE", "NEWOBJ", "NEWOBJ_EX", "BUILD", "BINGET", "LONG_BINGET", "OBJ", "INST"}


class Op:
    """One opcode of a message: its name (None for bytes that did not parse, or a run made here) and
    its bytes."""

    __slots__ = ("name", "raw")

    def __init__(self, name, raw):
        self.name, self.raw = name, raw


def parse(data):
    """The opcodes of `data`; what follows STOP, or what does not parse, stays as one unnamed Op."""
    f = io.BytesIO(data)
    ops, end = [], 0
    try:
        for op, _, pos in pickletools.genops(f):
            end = f.tell()  # the end of this opcode's argument
            ops.append(Op(op.name, data[pos:end]))
    except Exception:  # noqa: BLE001  (whatever does not parse stays bytes)
        pass
    if end < len(data):
        ops.append(Op(None, data[end:]))
    return ops


def one(raw):
    """`raw` as one Op, named when it is one whole opcode."""
    ops = parse(raw)
    return ops[0] if len(ops) == 1 else Op(None, raw)


def join(ops):
    return b"".join(op.raw for op in ops)


# ---------------------------------------------------------------- values


def shape_of(dims):
    return b"(" + b"".join(integer(n) for n in dims) + b"t"


def dtype_expr(rng):
    """A numpy.dtype call: a plain or odd spelling, structured, sub-array, with or without its state."""
    k = rng.randrange(9)
    if k == 0:
        return dtype_of(b"]")  # dtype([]): no fields, items of no bytes
    if k == 1:
        return dtype_of(text(rng.choice(["O", "f8", "V0", "u1"])) + shape_of(rng.choice(SHAPES[1:9])) + b"\x86")
    if k == 2:
        field = b"(" + text("a") + text(rng.choice(DTYPE_TEXTS)) + b"t"
        return dtype_of(b"](" + field + b"e")
    if k == 3:
        # numpy's own pickle of a dtype: dtype(text, False, True) and a state.
        state = b"(" + integer(rng.choice([3, 4, 0, -1])) + text(rng.choice(["<", ">", "|", "="])) \
            + rng.choice([b"N", b"(" + text("a") + b"t"]) + b"NN" + integer(rng.choice([-1, 0, 8, 2**40])) \
            + integer(rng.choice([-1, 1, 8])) + integer(rng.choice([0, 1, 63, 16])) + b"t"
        return dtype_of(text(rng.choice(DTYPE_TEXTS)) + b"\x89\x88") + (state + b"b" if rng.random() < 0.7 else b"")
    if k == 4:
        return dtype_of(text(rng.choice(["O", "O8", "|O", "object"])))
    return dtype_of(text(rng.choice(DTYPE_TEXTS)))


def array_data(rng):
    """What an array state carries as its data: mostly short bytes or a list, at times something else."""
    k = rng.randrange(8)
    if k < 3:
        return b"C" + bytes([n := rng.choice([0, 1, 7, 8, 16])]) + b"x" * n
    if k < 6:
        return b"](" + b"".join(integer(rng.choice(INTS[:8])) for _ in range(rng.choice([0, 1, 3]))) + b"e"
    if k == 6:
        return rng.choice([b"B" + struct.pack("<I", 8000) + b"\x00" * 8000, b"\x96" + struct.pack("<Q", 8) + b"\x01" * 8])
    return rng.choice([b"N", text("x"), integer(3), b")"])


def array_state(rng):
    """An ndarray state (version, shape, dtype, fortran, data)."""
    return (b"(" + integer(rng.choice([1, 1, 1, 0, 2])) + shape_of(rng.choice(SHAPES)) + dtype_expr(rng)
            + rng.choice([b"\x89", b"\x88", b"N"]) + array_data(rng) + b"t")


def array_expr(rng):
    """An array made as numpy's pickles make one, or near it, often with a BUILD of a state."""
    k = rng.randrange(5)
    if k == 0:
        made = glob("numpy._core.multiarray", "_reconstruct") + glob("numpy", "ndarray") + integer(0) + b"\x85C\x01b\x87R"
    elif k == 1:
        # protocol 5's form of a one-byte array, as the pickles of arrays write it
        made = glob("numpy._core.numeric", "_frombuffer") + b"(C\x01x" + dtype_of(text("u1")) + integer(1) + b"\x85" \
            + text("C") + b"tR"
    elif k == 2:
        order = rng.choice("CFK")
        shape = rng.choice(SHAPES)
        made = glob("numpy._core.numeric", "_frombuffer") + b"(" + array_data(rng) + dtype_expr(rng) \
            + shape_of(shape) + text(order) + (axis_order(rng, len(shape)) if order == "K" else b"") + b"tR"
    elif k == 3:
        made = glob("numpy._core.multiarray", "scalar") + b"(" + dtype_expr(rng) + array_data(rng) + b"tR"
    else:
        made = glob("numpy", "ndarray") + b"(" + shape_of(rng.choice(SHAPES)) + dtype_expr(rng) + b"tR"
    return made + (array_state(rng) + b"b" if rng.random() < 0.8 else b"")


def colliding(rng, n=None):
    """A dict or set of ints that all hash to 0."""
    n = n or rng.choice([10, 10, 100, 100, 1000, 1000, 10_000, 40_000])
    keys = [integer(k * M61) for k in range(1, n + 1)]
    if rng.random() < 0.5:
        return b"}(" + b"K\x00".join(keys) + b"K\x00u"
    return b"\x8f(" + b"".join(keys) + b"\x90"


# ---------------------------------------------------------------- keys that compare slowly

HUGE_1 = 10**4299 + (1 - 10**4299) % M61  # 4,300 digits, hash 1


def scalar_of(descr, raw):
    return glob("numpy._core.multiarray", "scalar") + b"(" + plain_dtype(descr) + lit(raw) + b"tR"


# Makers of keys that all hash to 1, each given a number that tells distinct keys of its kind apart.
SLOW_KEYS = [
    lambda j: integer(1 + j * M61),
    lambda j: integer(1 + (2**1040 + j) * M61),
    lambda j: integer(HUGE_1 + j * M61),
    lambda j: b"G" + struct.pack(">d", 2.0 ** (61 * (j % 16))),
    lambda j: glob("builtins", "complex") + b"G" + struct.pack(">d", 2.0 ** (61 * (j % 16))) + b"\x85R",
    lambda j: b"\x88",
    lambda j: integer(HUGE_1 + j * M61) + b"\x85",
    lambda j: glob("builtins", "slice") + integer(HUGE_1 + j * M61) + b"\x85R",
    lambda j: b"(" + integer(HUGE_1 + j * M61) + b"\x91",
    lambda j: b"((" + integer(HUGE_1 + j * M61) + b"\x91\x91",
    lambda j: scalar_of("<f16", (np.longdouble(2**61) + (j % 1000 + 1)).tobytes()),
    lambda j: scalar_of("<f8", struct.pack("<d", 2.0 ** (61 * (j % 16)))),
    lambda j: scalar_of("<i8", struct.pack("<q", 1 + (j % 4) * M61)),
    lambda j: scalar_of("<u8", struct.pack("<Q", 1 + (j % 8) * M61)),
    lambda j: scalar_of("<f2", struct.pack("<e", 1.0)),
    lambda j: scalar_of("<f4", struct.pack("<f", 2.0 ** (61 * (j % 3)))),
    lambda j: scalar_of("<c16", struct.pack("<dd", 2.0 ** (61 * (j % 16)), 0.0)),
    lambda j: scalar_of("|b1", b"\x01"),
    lambda j: scalar_of("<M8[ns]", struct.pack("<q", j)),
    lambda j: scalar_of("<U3", "abc".encode("utf-32-le")),
]


def slow_keys(rng, memo_next):
    """Dicts or sets of up to sixteen keys of one hash value and of mixed kinds, kept in the memo,
    made again and again from it (a few bytes a key)."""
    makers = rng.sample(SLOW_KEYS, rng.randint(1, 4))
    n = rng.randint(2, 16)
    keys = [rng.choice(makers)(j) for j in range(n)]
    head = b"".join(k + b"\x940" for k in keys)
    refs = [memo_get(memo_next + i) for i in range(n)]
    if rng.random() < 0.5:
        one = b"}(" + b"N".join(refs) + b"Nu"
    else:
        one = b"\x8f(" + b"".join(refs) + b"\x90"
    return head + b"](" + one * rng.choice([1, 10, 1000, 20_000]) + b"e"


# ---------------------------------------------------------------- arrays that fit their data

PLAIN = ["|u1", "|i1", "<i2", ">i4", "<u8", "<f2", "<f8", ">f8", "<c8", ">c16", "|b1", "<M8[ns]", ">m8[s]", "<M8[D]",
         "|S1", "|S5", "<U1", ">U3", "|V2", "|V16"]
MADE = ["reconstruct", "frombuffer"]


def plain_dtype(descr):
    """numpy.dtype(descr) as numpy pickles it: the call and its state."""
    _, args, state = np.dtype(descr).__reduce__()
    return dtype_of(*(lit(a) for a in args)) + lit(state) + b"b"


def many_dims(rng):
    """A shape of up to 65 dimensions (numpy takes 64), most of them 1, of a few thousand items at most."""
    ndim = rng.choice([0, 1, 2, 3, 5, 16, 31, 32, 33, 63, 64, 64, 64, 65])
    dims = [1] * ndim
    for _ in range(rng.randrange(4) if ndim else 0):
        dims[rng.randrange(ndim)] = rng.choice([0, 2, 3, 7, 16])
    return tuple(dims)


def axis_order(rng, ndim):
    """The axis order of a 'K' array: a permutation of its axes, at times one that is not."""
    order = list(range(ndim))
    rng.shuffle(order)
    k = rng.randrange(10)
    if k == 0 and ndim:
        order[rng.randrange(ndim)] = rng.choice([ndim, -1, 2**31, order[0]])
    elif k == 1:
        order.append(ndim)
    elif k == 2 and order:
        order.pop()
    return lit(tuple(order)) if k != 3 else rng.choice([b"N", b"]", text("C")])


def fitted_array(rng, shape=None, descr=None, made=None, order=None):
    """An array as numpy's pickles make one, with data that fit its shape and dtype (now and then a
    byte more or less): by the reconstructor and a state (C or Fortran order), or by _frombuffer at
    protocol 5 (C, F, or K with an axis order)."""
    shape = many_dims(rng) if shape is None else shape
    descr = descr or rng.choice(PLAIN)
    made = made or rng.choice(MADE)
    n = int(np.prod(shape, dtype=np.int64)) * np.dtype(descr).itemsize
    n = max(0, n + (rng.choice([-1, 1]) if rng.random() < 0.05 else 0))
    data = bytes(rng.getrandbits(8) for _ in range(min(n, 64))) + b"\x01" * max(0, n - 64)
    if made == "reconstruct":
        head = glob("numpy._core.multiarray", "_reconstruct") + glob("numpy", "ndarray") + lit((0,)) + lit(b"b") + b"\x87R"
        fortran = (order or rng.choice("CF")) == "F"
        return head + tup([lit(1), lit(shape), plain_dtype(descr), lit(fortran), lit(data)]) + b"b"
    order = order or rng.choice("CFKK")
    buf = b"\x96" + struct.pack("<Q", len(data)) + data if rng.random() < 0.8 else lit(data)
    items = [buf, plain_dtype(descr), lit(shape), text(order)]
    if order == "K" or rng.random() < 0.05:
        items.append(axis_order(rng, len(shape)))
    return glob("numpy._core.numeric", "_frombuffer") + tup(items) + b"R"


def fitted_arrays(rng, memo_next):
    """A list of many arrays of many dimensions made from one set of arguments in the memo, a few bytes
    a call."""
    get_g = b"h" + bytes([memo_next]) if memo_next < 256 else b"j" + struct.pack("<I", memo_next)
    get_a = b"h" + bytes([memo_next + 1]) if memo_next + 1 < 256 else b"j" + struct.pack("<I", memo_next + 1)
    shape = rng.choice([(1,) * 64, (1,) * 32, (2, 1) * 8, (1,)])
    order = rng.choice("CFK")
    items = [lit(b"\x01" * int(np.prod(shape))), plain_dtype("|u1"), lit(shape), text(order)]
    if order == "K":
        items.append(lit(tuple(reversed(range(len(shape))))))
    head = glob("numpy._core.numeric", "_frombuffer") + b"\x94" + tup(items) + b"\x94R"
    return b"](" + head + (get_g + get_a + b"R") * rng.choice([10, 1000, 100_000, 400_000]) + b"e"


# ---------------------------------------------------------------- slices

SLICE = glob("builtins", "slice")


def memo_get(i):
    return b"h" + bytes([i]) if i < 256 else b"j" + struct.pack("<I", i)


def slice_expr(rng, memo_next, depth):
    """A slice: nested (the global duplicated for every level), as keys of a set or dict (of ints
    that hash alike or not), around a large shared part, or of one to three values."""
    k = rng.randrange(6)
    if k == 0:
        n = rng.choice([2, 50, 99, 100, 101, 1000, 100_000, 300_000])
        return SLICE + b"2" * (n - 1) + rng.choice([b"N", integer(HUGE), b")"]) + rng.choice([b"\x85R", b"N\x86R"]) * n
    if k == 1:
        n = rng.choice([3, 16, 17, 1000, 20_000])
        ints = [k * M61 for k in range(1, n + 1)] if rng.random() < 0.6 else list(range(n))
        keys = [SLICE + integer(x) + rng.choice([b"\x85R", b"N\x86R", b"NN\x87R"]) for x in ints]
        if rng.random() < 0.5:
            return b"\x8f(" + b"".join(keys) + b"\x90"
        return b"}(" + b"N".join(keys) + b"Nu"
    if k == 2:
        # [slice(None, HUGE)] made again and again from one argument tuple in the memo
        args = memo_get(memo_next + 1)
        return (SLICE + b"\x94" + integer(HUGE) + b"\x85\x94R0" + b"](" + (memo_get(memo_next) + args + b"R")
                * rng.choice([10, 1000, 100_000]) + b"e")
    if k == 3:
        # keys slice(i, T), T a tuple that covers much through shared parts: hashing each walks T
        levels = rng.choice([4, 10, 14, 18])
        part = integer(HUGE) + b"\x94"
        for i in range(levels):
            part += memo_get(memo_next + i) * 2 + b"\x86\x94"
        t = memo_get(memo_next + levels)
        keys = b"".join(SLICE + integer(i) + t + b"\x86R" for i in range(rng.choice([2, 20, 1000])))
        return part + b"0" + (b"\x8f(" + keys + b"\x90" if rng.random() < 0.5 else b"(" + keys + b"l")
    if k == 4:
        # a slice of a slice of a shared list, referenced many times
        return (b"](" + integer(HUGE) + b"e\x94" + SLICE + memo_get(memo_next) + SLICE + memo_get(memo_next)
                + b"\x85R\x86R\x94" + b"0](" + memo_get(memo_next + 1) * rng.choice([10, 10_000, 200_000]) + b"e")
    items = [value(rng, memo_next, depth + 1) for _ in range(rng.randint(1, 3))]
    return SLICE + tup(items) + b"R"


def referenced(rng, memo_next):
    """A list of one value (a long int, a long text, an array) and many references to it."""
    ref = b"h" + bytes([memo_next]) if memo_next < 256 else b"j" + struct.pack("<I", memo_next)
    value = rng.choice([integer(HUGE), text("x" * 255) if rng.random() < 0.5 else b"X" + struct.pack("<I", 10**5)
                        + b"x" * 10**5, array_expr(rng)])
    return b"](" + value + b"\x94" + ref * rng.choice([10, 1000, 100_000]) + b"e"


def empties(rng):
    """A list of many empty containers."""
    return b"(" + rng.choice([b"]", b"}", b")", b"\x8f"]) * rng.choice([1000, 100_000, 1 << 20]) + b"l"


def value(rng, memo_next=0, depth=0):
    """The bytes of one value, pushed on the stack."""
    k = rng.randrange(20 if depth < 2 else 7)
    if k == 0:
        return integer(rng.choice(INTS))
    if k == 1:
        return b"G" + struct.pack(">d", rng.choice([0.5, -0.0, float("nan"), float("inf"), 1e308]))
    if k == 2:
        return text(rng.choice(DTYPE_TEXTS + OTHER_TEXTS))
    if k == 3:
        return rng.choice([b"N", b"\x88", b"\x89", b"C\x01x", b"C\x00", b")", b"]", b"}"])
    if k == 4:
        return shape_of(rng.choice(SHAPES))
    if k == 5:
        return dtype_expr(rng)
    if k == 6:
        return glob(*rng.choice(GLOBALS))
    if k in (7, 8, 9):
        return array_expr(rng)
    if k == 10:
        items = [value(rng, memo_next, depth + 1) for _ in range(rng.randrange(4))]
        return rng.choice([b"](", b"(", b"}(", b"\x8f("]) + b"".join(items) + rng.choice([b"e", b"t", b"u", b"\x90"])
    if k == 11:
        return colliding(rng)
    if k == 12:
        return referenced(rng, memo_next)
    if k == 13:
        return empties(rng)
    if k == 14:
        inner = value(rng, memo_next, depth + 1)
        return wa.instance(rng.choice(["OP", "ERROR", "SEL_ACT", "MSET"]),
                       rng.choice([{"op": text("SET"), "d": b"}" + text("dev-a") + inner + b"s"}, {"e": inner},
                                   {"flag": b"\x88", "v": inner}, {"v": inner}]))
    if k == 15:
        return glob(*rng.choice(GLOBALS)) + b"(" + value(rng, memo_next, depth + 1) + b"tR"
    if k == 16:
        return slice_expr(rng, memo_next, depth)
    if k == 17:
        return fitted_array(rng)
    if k == 18:
        return slow_keys(rng, memo_next)
    return fitted_arrays(rng, memo_next)


def message(rng):
    """A whole message around one value: bare, as a set request's value, or as a failure reply."""
    v = value(rng)
    k = rng.randrange(3)
    if k == 0:
        return wa.set_request(b"}" + text("dev-a") + v + b"s")
    if k == 1:
        return wa.PROTO4 + wa.instance("ERROR", {"e": v}) + b"."
    return wa.PROTO4 + v + b"."


# ---------------------------------------------------------------- edits of an opcode list


def memo_count(ops, end):
    """About how many memo entries the opcodes before `end` made (the index a MEMOIZE there gets)."""
    puts = set()
    n = 0
    for op in ops[:end]:
        if op.name == "MEMOIZE":
            n += 1
        elif op.name in ("PUT", "BINPUT", "LONG_BINPUT"):
            puts.add(op.raw)
    return n + len(puts)


def pick(rng, ops, names):
    found = [i for i, op in enumerate(ops) if op.name in names]
    return rng.choice(found) if found else None


def edit(rng, ops, corpus, max_size):
    """One edit of `ops` (in place)."""
    n = len(ops)
    at = rng.randrange(n + 1)
    k = rng.randrange(15)
    if k == 0 and n:
        del ops[min(at, n - 1) : min(at, n - 1) + rng.randint(1, 3)]
    elif k == 1 and n:
        i = min(at, n - 1)
        ops[i:i] = [Op(o.name, o.raw) for o in ops[i : i + rng.randint(1, 4)]]
    elif k == 2 and n > 1:
        i, j = rng.randrange(n), rng.randrange(n)
        ops[i], ops[j] = ops[j], ops[i]
    elif k == 3:
        ops.insert(at, Op(None, rng.choice(SNIPPETS)))
    elif k in (4, 5):
        i = pick(rng, ops, PUSHES)
        if i is not None:
            ops[i] = Op(None, value(rng, memo_count(ops, i)))
    elif k == 6:
        # A value pushed and popped again: the message stays well formed.
        ops.insert(at, Op(None, value(rng, memo_count(ops, at)) + b"0"))
    elif k == 7:
        i = pick(rng, ops, INT_OPS)
        if i is not None:
            ops[i] = one(integer(rng.choice(INTS)))
    elif k == 8:
        i = pick(rng, ops, MEMO_OPS)
        if i is not None:
            ops[i] = one(memo_op(rng, ops[i]))
    elif k == 9:
        i = pick(rng, ops, TEXT_OPS)
        if i is not None:
            ops[i] = one(text(rng.choice(DTYPE_TEXTS + OTHER_TEXTS)))
    elif k == 10:
        i = pick(rng, ops, {"STACK_GLOBAL", "GLOBAL"})
        if i is not None:
            # The two names on the stack dropped, another global in their place.
            head = b"00" if ops[i].name == "STACK_GLOBAL" else b""
            ops[i] = Op(None, head + glob(*rng.choice(GLOBALS)))
    elif k == 11:
        i = pick(rng, ops, MADE)
        if i is not None:
            ops.insert(i + 1, Op(None, array_state(rng) + b"b"))
    elif k == 12:
        i = pick(rng, ops, LENGTHS)
        if i is not None:
            ops[i] = Op(None, relength(rng, ops[i]))  # (no longer parses as itself)
    elif k == 13 and corpus:
        other = rng.choice(corpus)
        if other:
            start = rng.randrange(len(other))
            ops[at:at] = [Op(o.name, o.raw) for o in other[start : start + rng.randint(1, 32)]]
    else:
        reframe(rng, ops)


def memo_op(rng, op):
    fmt = MEMO_OPS[op.name]
    old = int(op.raw[1:-1]) if fmt is None else struct.unpack(fmt, op.raw[1:])[0]
    new = max(0, rng.choice([0, old - 1, old + 1, old + 2, 255, 256, 2**31 - 1, 2**32 - 1]))
    if fmt is None:
        return op.raw[:1] + str(new).encode() + b"\n"
    if fmt == "<B" and new > 255:
        return {"h": b"j", "q": b"r"}[op.raw[:1].decode()] + struct.pack("<I", new)
    return op.raw[:1] + struct.pack(fmt, new % (1 << (8 * struct.calcsize(fmt))))


def relength(rng, op):
    """The opcode with its length field changed and its content left as it was."""
    fmt = LENGTHS[op.name]
    width = struct.calcsize(fmt)
    old = struct.unpack(fmt, op.raw[1 : 1 + width])[0]
    new = rng.choice([0, old - 1, old + 1, old + 8, 2**31 - 1, 2**(8 * width - 1) - 1])
    new %= 1 << (8 * width)
    if fmt == "<i" and new >= 2**31:
        new -= 2**32
    return op.raw[:1] + struct.pack(fmt, new) + op.raw[1 + width :]


def repeat(rng, ops, max_size):
    """A run of opcodes repeated until the message holds up to `max_size` bytes (64 KiB to 16 MiB)."""
    if not ops:
        return
    i = rng.randrange(len(ops))
    run = join(ops[i : i + rng.randint(1, 6)])
    target = min(max_size, rng.choice([1 << 16, 1 << 18, 1 << 20, 4 << 20, 16 << 20]))
    if run and len(run) * 2 <= target:
        ops.insert(i, Op(None, run * (target // len(run))))


def reframe(rng, ops):
    """The frames taken out, and often laid again: one around the rest, or several, lengths true or
    near."""
    ops[:] = [op for op in ops if op.name != "FRAME"]
    if rng.random() < 0.2 or not ops:
        return
    start = 1 if ops[0].name == "PROTO" else 0
    cuts = sorted({start, len(ops)} | {rng.randrange(start, len(ops) + 1) for _ in range(rng.randrange(3))})
    out = ops[:start]
    for a, b in zip(cuts, cuts[1:]):
        body = ops[a:b]
        length = len(join(body)) + (rng.choice([0, 0, 0, -1, 1, -2, 8]) if rng.random() < 0.3 else 0)
        out.append(Op("FRAME", b"\x95" + struct.pack("<Q", max(0, length))))
        out.extend(body)
    ops[:] = out


def mutate(rng, ops, corpus, max_size, large=0.05):
    """A mutant of the message `ops` (left as it was): one to four edits, and with the chance `large`
    a run of it repeated to make it large."""
    out = [Op(o.name, o.raw) for o in ops]
    for _ in range(rng.randint(1, 4)):
        edit(rng, out, corpus, max_size)
    if rng.random() < large:
        repeat(rng, out, max_size)
    data = join(out)
    if len(data) > max_size:
        data = data[: max_size - 1] + b"."
    return data
