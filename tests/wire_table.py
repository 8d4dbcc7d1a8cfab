"""Every value the wire reader builds, crossed with every shape of attack on what reading costs.

A kind is one constructor the reader accepts (a container, a call of an allowed global, a request or
reply object); an attack is a way to make a message cost more than its size suggests:

  deep       the kind nested in itself a million levels
  doubling   x = kind(x, x) forty times over a 4,300-digit int: a few KB that cover petabytes
  repeated   one value of the kind holding a large part, referenced from a list half a million times
  many       as many new values of the kind per message byte as the memo allows (arguments and
             states taken from the memo, a few bytes a value), kept in one list
  memoized   the same values, each kept only by the memo
  colliding  keys of the kind (or in a container of the kind) whose hash values are all alike
  hashing    keys whose hash walks a part that covers megabytes, each in a container of its own
  names      a request or reply object whose state names a hundred thousand attributes
  compared   dicts of sixteen keys of one hash value that compare slowly (the kind's keys after a
             4,300-digit int, or keys of the kind around such ints), all taken from the memo

Each message is written opcode by opcode (Message below), so that one of several megabytes costs
little to make.  ROWS lists (kind, attack) for every combination that exists: a complex number holds
nothing, an array is not hashable, a set holds no set.  `read` loads messages, each in an interpreter of
its own and measures what it took.

What a message may cost is read from the user guide (section 7), so that the table follows it."""

import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np

from wire_attacks import M61, integer, text

HERE = os.path.dirname(os.path.abspath(__file__))
GUIDE = os.path.join(HERE, "..", "docs", "guide.md")

HUGE = 10**4299 + 12345  # the most digits int() converts from text
SIZE = 1 << 20  # about the size of a message an attack fills (and LARGE below)
DEPTH = 1_000_000
DOUBLINGS = 40
HASH_KEYS = 2_000
HASHED_LEVELS = 12  # the part a hashed key walks: 2**12 references to HUGE, about 8 MB
CAP = 8 << 30  # address space of the reading process


def guide_bound():
    """(bytes per message byte, allowance in bytes) of the most a message may make the receiving
    process build, as guide section 7 states it: "at most <k> n + <m> MiB"."""
    with open(GUIDE, encoding="utf-8") as f:
        guide = f.read()
    section = guide[guide.index("## 7.") :]
    found = re.search(r"at\s+most\s+(\d+)\s*n\s*\+\s*(\d+)\s*MiB", section)
    assert found, "guide section 7 no longer states the bound as 'at most <k> n + <m> MiB'"
    return int(found.group(1)), int(found.group(2)) << 20


def memory_bound(size):
    per_byte, allowance = guide_bound()
    return per_byte * size + allowance


# ---------------------------------------------------------------- writing messages


def get(i):
    return b"h" + bytes([i]) if i < 256 else b"j" + struct.pack("<I", i)


def lit(v):
    """The opcodes that push the plain value `v` (None, bool, int, float, text, bytes, tuple)."""
    if v is None:
        return b"N"
    if v is True or v is False:
        return b"\x88" if v else b"\x89"
    if isinstance(v, int):
        return integer(v)
    if isinstance(v, float):
        return b"G" + struct.pack(">d", v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, bytes):
        return (b"C" + bytes([len(v)]) if len(v) < 256 else b"B" + struct.pack("<I", len(v))) + v
    if isinstance(v, tuple):
        return tup([lit(x) for x in v])
    raise TypeError(type(v))


def tup(items):
    """A tuple of the pushed `items`."""
    if not items:
        return b")"
    if len(items) <= 3:
        return b"".join(items) + bytes([0x84 + len(items)])  # TUPLE1, TUPLE2, TUPLE3
    return b"(" + b"".join(items) + b"t"


class Message:
    """A message being written: what goes before its value (globals and parts kept in the memo)."""

    def __init__(self, proto=4):
        self.parts = [bytes([0x80, proto])]
        self.memo = 0
        self.named = {}

    def keep(self, push):
        """Pushes a value, keeps it in the memo and pops it again; returns the bytes that push it back."""
        self.parts.append(push + b"\x940")
        self.memo += 1
        return get(self.memo - 1)

    def once(self, push):
        """`keep`, once for each distinct `push`."""
        if push not in self.named:
            self.named[push] = self.keep(push)
        return self.named[push]

    def glob(self, module, name):
        if (module, name) not in self.named:
            self.named[module, name] = self.keep(text(module) + text(name) + b"\x93")
        return self.named[module, name]

    def huge(self):
        if "huge" not in self.named:
            self.named["huge"] = self.keep(integer(HUGE))
        return self.named["huge"]

    def done(self, *body):
        return b"".join(self.parts) + b"".join(body) + b"."


def call(m, f, args):
    return m.glob(*f) + tup(args) + b"R"


SLICE, COMPLEX, BYTEARRAY = ("builtins", "slice"), ("builtins", "complex"), ("builtins", "bytearray")
DTYPE, SCALAR = ("numpy", "dtype"), ("numpy._core.multiarray", "scalar")
RECONSTRUCT, NDARRAY = ("numpy._core.multiarray", "_reconstruct"), ("numpy", "ndarray")
FROMBUFFER = ("numpy._core.numeric", "_frombuffer")


def dtype(m, descr):
    """numpy.dtype(descr) as numpy pickles it: the call, then its state."""
    _, args, state = np.dtype(descr).__reduce__()
    return call(m, DTYPE, [lit(a) for a in args]) + lit(state) + b"b"


def colliding_ints(n):
    """`n` ints that all hash to 0."""
    return [integer(k * M61) for k in range(1, n + 1)]


def long_ints(n):
    """`n` distinct 4,300-digit ints that all hash to 1 and differ only in their lowest digits (two
    of them compare digit by digit)."""
    return [integer(HUGE_1 + k * M61) for k in range(n)]


HUGE_1 = 10**4299 + (1 - 10**4299) % M61  # 4,300 digits, hash 1


# ---------------------------------------------------------------- kinds


class Kind:
    """One constructor the reader accepts.  A method returns None where the kind has no such form."""

    proto = 4
    nests = False  # a value of the kind may hold another one

    def __init__(self, name):
        self.name = name

    def wrap(self, m, items):
        """Pushes a value of the kind holding the pushed `items`."""
        return None

    def pair(self, part):
        """Two items that both reference `part`, as `wrap` takes them."""
        return [part, part]

    def deep(self, m):
        """(head, before, after): head + before * n + value + after * n nests the kind n levels."""
        w = self.wrap(m, [b"\x00HOLE\x00"]) if self.nests else None
        if w is None:
            return None
        before, after = w.split(b"\x00HOLE\x00")
        return b"", before, after

    def big(self, m):
        """Pushes a value of the kind that holds or is a part of a few KB."""
        return self.wrap(m, [m.huge()])

    def small(self, m):
        """Pushes one new small value of the kind, in as few bytes as the memo allows."""
        return None

    def keys(self, m, n):
        """`n` values of the kind that hash alike (pushed), to be keys of a set."""
        return None

    def keyed(self, m, keys):
        """A value of the kind holding the pushed `keys`, when the kind holds keys."""
        return None

    def hashed(self, m, part):
        """Opcodes that make a key of the kind whose hash walks `part`, hash it once in a container of
        its own and drop both: as many of them as the message holds."""
        return None

    def slow_keys(self, m):
        """Sixteen distinct keys of one hash value, the kind's among them, that compare with one
        another as slowly as the kind allows (pushed)."""
        return None


class List(Kind):
    nests = True

    def wrap(self, m, items):
        return b"]" + items[0] + b"a" if len(items) == 1 else b"](" + b"".join(items) + b"e"

    def small(self, m):
        return b"]"


class Tuple(Kind):
    nests = True

    def wrap(self, m, items):
        return tup(items)

    def small(self, m):
        return b"N\x85"

    def keys(self, m, n):
        return [k + b"\x85" for k in colliding_ints(n)]

    def hashed(self, m, part):
        return lambda i: b"\x8f(" + integer(i) + part + b"\x86\x85\x900"

    def slow_keys(self, m):
        return [k + b"\x85" for k in long_ints(16)]


class Dict(Kind):
    nests = True

    def wrap(self, m, items):
        if len(items) == 1:
            return b"}K\x00" + items[0] + b"s"
        return b"}(" + b"".join(integer(i) + x for i, x in enumerate(items)) + b"u"

    def small(self, m):
        return b"}K\x00Ns"  # one item: a dict with its table of keys, for five bytes

    def keyed(self, m, keys):
        return b"}(" + b"N".join(keys) + b"Nu"

    def hashed(self, m, part):
        return lambda i: b"}" + integer(i) + part + b"\x86Ns0"


class Set(Kind):
    def wrap(self, m, items):
        return b"\x8f(" + b"".join(items) + b"\x90"

    def small(self, m):
        return b"\x8f"

    def keyed(self, m, keys):
        return b"\x8f(" + b"".join(keys) + b"\x90"

    def hashed(self, m, part):
        return lambda i: b"\x8f(" + integer(i) + part + b"\x86\x900"


class FrozenSet(Kind):
    nests = True

    def wrap(self, m, items):
        return b"(" + b"".join(items) + b"\x91"

    def pair(self, part):
        return [part, part + b"\x85"]

    def small(self, m):
        return b"(\x91"

    def keyed(self, m, keys):
        return b"(" + b"".join(keys) + b"\x91"

    def hashed(self, m, part):
        return lambda i: b"(" + integer(i) + part + b"\x910"

    def slow_keys(self, m):
        # frozensets of frozensets: each item is looked up in the other, compared with each of its hash
        inner = [m.keep(b"(" + k + b"\x91") for k in long_ints(16)]
        return [b"(" + b"".join(inner[j] for j in range(16) if j != i) + b"\x91" for i in range(16)]


class Slice(Kind):
    nests = True

    def wrap(self, m, items):
        return call(m, SLICE, items)

    def deep(self, m):
        # The global once, then duplicated for every level: three bytes a level.
        return m.glob(*SLICE), b"2", b"\x85R"

    def small(self, m):
        return m.glob(*SLICE) + m.keep(b"N\x85") + b"R"

    def keys(self, m, n):
        return [m.glob(*SLICE) + k + b"\x85R" for k in colliding_ints(n)]

    def hashed(self, m, part):
        return lambda i: b"\x8f(" + m.glob(*SLICE) + integer(i) + part + b"\x86R\x900"

    def slow_keys(self, m):
        return [m.glob(*SLICE) + k + b"\x85R" for k in long_ints(16)]


class Complex(Kind):
    def small(self, m):
        return m.glob(*COMPLEX) + m.keep(lit((0.5, 0.25))) + b"R"

    def big(self, m):
        return None

    def keys(self, m, n):
        # hash(complex(x, y)) = hash(x) + 1000003 hash(y)
        return [call(m, COMPLEX, [lit(1000003.0 * t), lit(-float(t))]) for t in range(2, n + 2)]

    def slow_keys(self, m):
        # complex(2**(61 k)) hashes to 1, as the int does
        return long_ints(1) + [call(m, COMPLEX, [lit(2.0 ** (61 * k))]) for k in range(15)]


class ByteArray(Kind):
    proto = 5

    def small(self, m):
        return m.glob(*BYTEARRAY) + m.keep(lit((b"x",))) + b"R"

    def big(self, m):
        return b"\x96" + struct.pack("<Q", 4096) + b"b" * 4096


class Scalar(Kind):
    def small(self, m):
        return m.glob(*SCALAR) + m.keep(tup([dtype(m, "<f8"), lit(struct.pack("<d", 0.5))])) + b"R"

    def big(self, m):
        return call(m, SCALAR, [dtype(m, "<U1024"), lit("a".encode("utf-32-le") * 1024)])

    def keys(self, m, n):
        c16 = m.keep(dtype(m, "<c16"))
        return [call(m, SCALAR, [c16, lit(struct.pack("<dd", 1000003.0 * t, -float(t)))]) for t in range(2, n + 2)]

    def slow_keys(self, m):
        # long doubles 2**61 + j, which numpy hashes to 1, after an int of hash 1 that numpy compares
        # with each by writing it out in decimal
        g = m.keep(dtype(m, "<f16"))
        return long_ints(1) + [call(m, SCALAR, [g, lit((np.longdouble(2**61) + j).tobytes())]) for j in range(1, 16)]


class Array(Kind):
    """Arrays made by one of numpy's constructors and orders, of one dtype."""

    def __init__(self, name, made, order, descr):
        super().__init__(name)
        self.made, self.order, self.descr = made, order, descr
        self.proto = 5 if made == "frombuffer" else 4

    def array(self, m, shape, data, args=None):
        """Pushes an array of `shape` (laid out in memory in C order for "K", reversed by its axis
        order) and `data`; with `args` set, the arguments (and the state) are taken from the memo, kept
        there on first use under that name."""
        dt = dtype(m, self.descr)
        if self.made == "reconstruct":
            state = tup([lit(1), lit(shape), dt, lit(self.order == "F"), lit(data)])
            head = call(m, RECONSTRUCT, [m.glob(*NDARRAY), lit((0,)), lit(b"b")])
            if args is None:
                return head + state + b"b"
            if args not in m.named:
                m.named[args] = m.keep(state)
            return head + m.named[args] + b"b"
        items = [b"\x96" + struct.pack("<Q", len(data)) + data, dt, lit(shape), lit(self.order)]
        if self.order == "K":
            items.append(lit(tuple(reversed(range(len(shape))))))
        if args is None:
            return call(m, FROMBUFFER, items)
        if args not in m.named:
            m.named[args] = m.keep(tup(items))
        return m.glob(*FROMBUFFER) + m.named[args] + b"R"

    def big(self, m):
        n = 4096 // 8 // np.dtype(self.descr).itemsize
        return self.array(m, (8, n), b"\x01" * (8 * n * np.dtype(self.descr).itemsize))

    def small(self, m):
        # numpy's most dimensions, each of one item
        return self.array(m, (1,) * 64, b"\x01" * np.dtype(self.descr).itemsize, args="small")


class Dtype(Kind):
    def small(self, m):
        _, args, state = np.dtype("<M8[ns]").__reduce__()
        return m.glob(*DTYPE) + m.keep(lit(args)) + b"R" + m.keep(lit(state)) + b"b"

    def big(self, m):
        return None


class Instance(Kind):
    """A request or reply object of kelvra.Utils.common; `fields` its attributes, None where the held
    value goes."""

    nests = True

    def __init__(self, name, fields):
        super().__init__(name)
        self.fields = fields

    def state(self, m, held, extra=b""):
        """The attributes (names and fixed values from the memo), `held` in its place and `extra`."""
        items = b"".join(m.once(text(k)) + (held if v is None else m.once(lit(v))) for k, v in self.fields)
        return b"}(" + items + extra + b"u"

    def new(self, m):
        return m.glob("kelvra.Utils.common", self.name) + b")\x81"

    def wrap(self, m, items):
        return self.new(m) + self.state(m, items[0] if len(items) == 1 else tup(items)) + b"b"

    def small(self, m):
        return self.new(m) + m.keep(self.state(m, b"N")) + b"b"

    def names(self, m, n):
        """An object whose state names `n` attributes its class does not have."""
        return self.new(m) + self.state(m, b"N", b"".join(text("a%d" % i) + b"N" for i in range(n))) + b"b"


KINDS = [
    List("list"), Tuple("tuple"), Dict("dict"), Set("set"), FrozenSet("frozenset"), Slice("slice"),
    Complex("complex"), ByteArray("bytearray"), Scalar("numpy-scalar"), Dtype("dtype"),
    Array("array-reconstruct-C", "reconstruct", "C", ">f8"), Array("array-reconstruct-F", "reconstruct", "F", "<c16"),
    Array("array-frombuffer-C", "frombuffer", "C", "<U3"), Array("array-frombuffer-F", "frombuffer", "F", "<M8[ns]"),
    Array("array-frombuffer-K", "frombuffer", "K", "u1"),
    Instance("OP", [("op", "SET"), ("d", None)]), Instance("ERROR", [("e", None)]),
    Instance("SEL_ACT", [("flag", True), ("v", None)]), Instance("MSET", [("v", None)]),
]


# ---------------------------------------------------------------- attacks


def deep(kind, levels=DEPTH):
    m = Message(kind.proto)
    parts = kind.deep(m)
    if parts is None:
        return None
    head, before, after = parts
    return m.done(head, before * (levels - 1 if head else levels), b"K\x00", after * levels)


def doubling(kind, levels=DOUBLINGS):
    m = Message(kind.proto)
    if not kind.nests:
        return None
    x = m.huge()
    for _ in range(levels):
        x = m.keep(kind.wrap(m, kind.pair(x)))
    return m.done(x)


def repeated(kind, size=SIZE):
    m = Message(kind.proto)
    big = kind.big(m)
    if big is None:
        return None
    ref = m.keep(big)
    return m.done(b"](", ref * (size // len(ref)), b"e")


def many(kind, size=SIZE):
    m = Message(kind.proto)
    one = kind.small(m)
    if one is None:
        return None
    return m.done(b"](", one * (size // len(one)), b"e")


def memoized(kind, size=SIZE):
    m = Message(kind.proto)
    one = kind.small(m)
    if one is None:
        return None
    return m.done(b"N", (one + b"\x940") * (size // (len(one) + 2)))


def colliding(kind, size=SIZE):
    m = Message(kind.proto)
    keyed = kind.keyed(m, colliding_ints(size // 12))
    if keyed is None:
        keys = kind.keys(m, size // 16)
        if keys is None:
            return None
        keyed = Set("set").keyed(m, keys)
    return m.done(keyed)


def hashing(kind, keys=HASH_KEYS):
    m = Message(kind.proto)
    part = m.huge()
    for _ in range(HASHED_LEVELS):
        part = m.keep(part + part + b"\x86")
    one = kind.hashed(m, part)
    if one is None:
        return None
    return m.done(b"".join(one(i) for i in range(keys)), b"N")


def compared(kind, size=SIZE):
    m = Message(kind.proto)
    keys = kind.slow_keys(m)
    if keys is None:
        return None
    refs = [m.keep(k) for k in keys]
    one = b"}(" + b"N".join(refs) + b"Nu0"
    return m.done(one * (size // len(one)), b"N")


def names(kind, size=SIZE):
    if not isinstance(kind, Instance):
        return None
    m = Message(kind.proto)
    return m.done(kind.names(m, size // 10))


ATTACKS = [deep, doubling, repeated, many, memoized, colliding, hashing, names, compared]
# Those whose message grows with their `size`: each is read at two sizes, so that memory growing
# faster than the bound allows shows although the fixed allowance still covers both.
SCALED = {repeated, many, memoized, colliding, names}
LARGE = 4 * SIZE
LARGEST = 32 * SIZE  # the largest size such a message is read at (see the table's test)
# Those that are about shared parts: the size of what they load is worked out too.
SHARING = {deep, doubling, repeated, hashing}

# (kind, attack) of every combination that exists (tried at a size of a few items).
ROWS = [(k, a) for k in KINDS for a in ATTACKS if a(k, 4) is not None]


# ---------------------------------------------------------------- reading one message


READ = """
import gc, json, pickle, resource, sys, time

resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_AS)[1]))
import numpy as np
from kelvra import _probe
from kelvra.Utils import common as cm

def status_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

def covered(value):
    # The bytes `value` takes with every shared part counted each time it is reached: each object's
    # own size and what its parts cover, each part worked out once.
    sizes, todo = {}, [(value, False)]
    while todo:
        v, ready = todo.pop()
        if isinstance(v, (list, tuple, set, frozenset)):
            parts = v
        elif isinstance(v, dict):
            parts = [*v.keys(), *v.values()]
        elif isinstance(v, slice):
            parts = (v.start, v.stop, v.step)
        elif isinstance(v, (cm.OP, cm.ERROR, cm.SEL_ACT, cm.MSET)):
            parts = (vars(v),)
        else:
            parts = ()
        if not ready:
            if id(v) in sizes:
                continue
            sizes[id(v)] = 0  # (a part that held the value itself would count nothing for it)
            todo.append((v, True))
            todo.extend((p, False) for p in parts if id(p) not in sizes)
            continue
        own = sys.getsizeof(v)
        if isinstance(v, np.ndarray) and not v.flags.owndata:
            own += v.nbytes
        sizes[id(v)] = own + sum(sizes[id(p)] for p in parts)
    return sizes[id(value)]

# Everything the reader uses is loaded before the measurement.
for protocol in (4, 5):
    _probe.safe_loads(pickle.dumps([np.arange(3.0), np.float64(1), cm.MSET(slice(1, 2)), {1, 2j}, bytearray(b"x")], protocol))
with open(sys.argv[1], "rb") as f:
    data = f.read()
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak memory from now on
base = status_kb("VmRSS")
start = time.perf_counter()
try:
    value, outcome, why = _probe.safe_loads(data), "loaded", ""
except pickle.UnpicklingError as exc:
    value, outcome, why = None, "refused", str(exc)
except BaseException as exc:
    value, outcome, why = None, type(exc).__name__, str(exc)
seconds = time.perf_counter() - start
grown = (status_kb("VmHWM") - base) * 1024
cover = covered(value) if outcome == "loaded" and sys.argv[3] == "covered" else 0
del value
gc.collect()
print(json.dumps({"outcome": outcome, "why": why[:300], "seconds": seconds, "grown": grown, "covered": cover,
                  "kept": (status_kb("VmRSS") - base) * 1024, "size": len(data)}))
"""

TIMEOUT = 600  # a reading process still running after this long hangs


def read(messages, folder, walk=False):
    """Loads each message of `messages` with the wire reader in an interpreter of its own, all at
    once, and returns for each what happened: outcome ("loaded", "refused", or the name of any other
    exception), why, seconds, grown (peak memory beyond what the process held before, in bytes),
    covered (with `walk`, the loaded value's size with shared parts counted each time they are
    reached; else 0), kept (memory still held once the value is gone) and size.  A process that
    dies or hangs fails."""
    procs = []
    for i, data in enumerate(messages):
        path = os.path.join(folder, "message-%d" % i)
        with open(path, "wb") as f:
            f.write(data)
        procs.append(subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(READ), path, str(CAP),
                                       "covered" if walk else "-"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    out = []
    try:
        for proc, data in zip(procs, messages):
            try:
                stdout, stderr = proc.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                raise AssertionError("still reading a %d-byte message after %d s" % (len(data), TIMEOUT)) from None
            status = proc.returncode
            assert status == 0, "reading a %d-byte message, the process ended with %s:\n%s" % (
                len(data), "signal %d" % -status if status < 0 else "status %d" % status, stderr[-3000:])
            out.append(json.loads(stdout.splitlines()[-1]))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return out
