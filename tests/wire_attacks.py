"""Messages that end or stall a process reading them: a state that makes numpy read past a short list,
dtypes whose items hold a hundred million objects or nothing at all, a long int printed 100,000 times,
keys whose hashes all collide, and megabytes of one-byte containers.  Each builder returns the raw
bytes of a request or reply, written opcode by opcode (pickle itself could not write most of them, or
would take as long to write them as a loader takes to read them).

The loader, the server and the controller must each refuse every one with one error, or load it
within the budget of its size (MUST_REFUSE says which), in bounded time and memory."""

import json
import os
import struct
import subprocess
import textwrap

from processes import run_python

PROTO4 = b"\x80\x04"
M61 = 2**61 - 1  # every multiple of it hashes to 0


def text(s):
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b if len(b) < 256 else b"X" + struct.pack("<I", len(b)) + b


def glob(module, name):
    return text(module) + text(name) + b"\x93"


def integer(n):
    if 0 <= n < 256:
        return b"K" + bytes([n])
    if -(2**31) <= n < 2**31:
        return b"J" + struct.pack("<i", n)
    body = n.to_bytes((n.bit_length() + 8) // 8, "little", signed=True)
    return (b"\x8a" + bytes([len(body)]) if len(body) < 256 else b"\x8b" + struct.pack("<I", len(body))) + body


def dtype_of(*args):
    """numpy.dtype(*args), each argument already written."""
    return glob("numpy", "dtype") + b"(" + b"".join(args) + b"tR"


def common(name):
    return glob("kelvra.Utils.common", name)


def instance(name, fields):
    """An instance of common's class `name` with the attributes `fields` (name -> written value)."""
    return common(name) + b")\x81}(" + b"".join(text(k) + v for k, v in fields.items()) + b"ub"


def set_request(d):
    """OP(OP.SET, d), `d` already written."""
    return PROTO4 + instance("OP", {"op": text("SET"), "d": d}) + b"."


def frombuffer_array_rebuilt(dtype, shape, data):
    """_frombuffer(b"x", dtype("u1"), (1,), "C"), then BUILD with the state (1, shape, dtype, False,
    data): numpy's own __setstate__ applies whatever that state says to the array made."""
    made = glob("numpy._core.numeric", "_frombuffer") + b"(C\x01x" + dtype_of(text("u1")) + integer(1) + b"\x85" \
        + text("C") + b"tR"
    state = b"(" + integer(1) + b"(" + b"".join(integer(n) for n in shape) + b"t" + dtype + b"\x89" + data + b"t"
    return PROTO4 + made + state + b"b."


def object_state_on_a_frombuffer_array():
    """A one-byte array rebuilt as 100,000 objects from an empty list (107 B): numpy reads past the
    list's end."""
    return frombuffer_array_rebuilt(dtype_of(text("O")), [100_000], b"]")


def object_subarray_dtype():
    """The array reconstructor with dtype(("O", (100000000,))) and a one-item list (108 B): one item
    of a hundred million objects."""
    made = glob("numpy._core.multiarray", "_reconstruct") + glob("numpy", "ndarray") + integer(0) + b"\x85C\x01b\x87R"
    dtype = dtype_of(text("O") + integer(100_000_000) + b"\x85\x86")
    state = b"(" + integer(1) + integer(1) + b"\x85" + dtype + b"\x89]" + integer(0) + b"at"
    return PROTO4 + made + state + b"b."


def zero_size_items_huge_shape():
    """A set request of an array of 2**62 items of dtype([]) (162 B): nothing to carry, an endless
    thing to walk, set and read back."""
    array = frombuffer_array_rebuilt(dtype_of(b"]"), [2**62], b"C\x00")
    return set_request(b"}" + text("dev-a") + array[len(PROTO4) : -1] + b"s")


def long_int_referenced_100000_times():
    """An ERROR reply whose text is a list of one 4,300-digit int and 100,000 two-byte references to
    it (202 KB): 430 MB of digits once printed."""
    n = 10**4299 + 12345
    items = b"(" + integer(n) + b"r" + struct.pack("<I", 0) + b"h\x00" * 100_000 + b"e"
    return PROTO4 + instance("ERROR", {"e": b"]" + items}) + b"."


def colliding_dict_keys(n=80_000):
    """A set request whose dict has `n` int keys that all hash to 0 (1.1 MB; work grows with n**2)."""
    items = b"".join(integer(k * M61) + b"K\x00" for k in range(1, n + 1))
    return set_request(b"}(" + items + b"u")


def colliding_set_keys(n=80_000):
    """A set request with a set of `n` ints that all hash to 0."""
    items = b"".join(integer(k * M61) for k in range(1, n + 1))
    return set_request(b"}" + text("dev-a") + b"\x8f(" + items + b"\x90s")


def empty_lists(mib=8):
    """`mib` MiB of EMPTY_LIST: one object made per byte."""
    return PROTO4 + b"]" * (mib << 20) + b"."


def empty_dicts(mib=8):
    """`mib` MiB of EMPTY_DICT."""
    return PROTO4 + b"}" * (mib << 20) + b"."


def slice_chain(levels=300_000, tail=b""):
    """A set request whose value is slice(None, slice(None, ...)) `levels` deep, the slice global taken
    from the memo (6 bytes a level); `tail` follows the chain (a bad opcode refuses the message while
    the chain is held)."""
    chain = glob("builtins", "slice") + b"\x940" + b"h\x00(N" * (levels - 1) + b"h\x00N\x85R" + b"tR" * (levels - 1)
    return set_request(b"}" + text("dev-a") + chain + tail + b"s")


def slice_chain_then_bad_opcode():
    """The same chain, then an opcode no loader knows."""
    return slice_chain(tail=b"\xff")


def slice_keys_over_a_shared_tuple(keys=1_000):
    """A set request of a set of `keys` keys slice(k, T, None), T a tuple of 100 references to a
    tuple of 100 references to a tuple of 100 ints (a million ints through shared parts): hashing
    each key walks all of T (about 11 KB)."""
    t0 = b"(" + b"K\x07" * 100 + b"t\x94"
    t1 = b"(" + b"h\x01" * 100 + b"t\x94"
    t2 = b"(" + b"h\x02" * 100 + b"t\x94"
    build = glob("builtins", "slice") + b"\x940" + t0 + b"0" + t1 + b"0" + t2 + b"0"
    items = b"".join(b"h\x00" + integer(k) + b"h\x03N\x87R" for k in range(keys))
    return set_request(b"}" + text("dev-a") + build + b"\x8f(" + items + b"\x90s")


def slices_of_a_long_int_referenced_100000_times():
    """An ERROR reply whose text is a list of 100,000 references to slice(None, <4,300-digit int>, None)
    (202 KB)."""
    n = 10**4299 + 12345
    one = glob("builtins", "slice") + b"N" + integer(n) + b"N\x87R\x94"
    return PROTO4 + instance("ERROR", {"e": b"](" + one + b"h\x00" * 99_999 + b"e"}) + b"."


def u1():
    """numpy.dtype("u1", False, True) with the state numpy writes for it."""
    state = b"(K\x03" + text("|") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00t"
    return dtype_of(text("u1"), b"\x89\x88") + state + b"b"


def frombuffer_repeated(mib=1):
    """_frombuffer(b"x", dtype("u1"), (1,)*64, "C") from the memo, again and again (5 bytes a call)."""
    args = b"(C\x01x" + u1() + b"(" + b"K\x01" * 64 + b"t" + text("C") + b"t\x94"
    head = glob("numpy._core.numeric", "_frombuffer") + b"\x94" + args + b"00"
    return PROTO4 + head + b"h\x00h\x01R" * (int(mib * (1 << 20)) // 5) + b"."


def one_item_dicts(mib=16):
    """`mib` MiB of one-item dicts {0: None} (5 bytes each)."""
    return PROTO4 + b"}K\x00Ns" * (int(mib * (1 << 20)) // 5) + b"."


def many_attribute_names(names=120_000, first=0):
    """A set request whose state names `names` attributes the class does not have, numbered from
    `first` on (4.6 MB)."""
    fields = {"op": text("SET"), "d": b"}"}
    fields.update(("attribute_%025d" % k, b"N") for k in range(first, first + names))
    return PROTO4 + instance("OP", fields) + b"."


def numpy_calls_dropped(mib=4):
    """numpy.scalar(dtype("u1"), b"x") from the memo, its result dropped at once (6 bytes a call)."""
    head = glob("numpy._core.multiarray", "scalar") + b"\x94" + b"(" + u1() + b"C\x01xt\x9400"
    return PROTO4 + head + b"h\x00h\x01R0" * (int(mib * (1 << 20)) // 6) + b"N."


def frombuffer_dropped(mib=4):
    """_frombuffer(b"x", dtype("u1"), (1,)*64, "C") from the memo, its result dropped at once (6 bytes a
    call)."""
    args = b"(C\x01x" + u1() + b"(" + b"K\x01" * 64 + b"t" + text("C") + b"t\x94"
    head = glob("numpy._core.numeric", "_frombuffer") + b"\x94" + args + b"00"
    return PROTO4 + head + b"h\x00h\x01R0" * (int(mib * (1 << 20)) // 6) + b"N."


def arrays_rebuilt_dropped(mib=4):
    """A one-item array made by the reconstructor and given its state, from the memo, again and again
    and dropped (9 bytes an array: two numpy calls)."""
    made = glob("numpy._core.multiarray", "_reconstruct") + b"\x94" + b"(" + glob("numpy", "ndarray") + integer(0) \
        + b"\x85C\x01bt\x94"
    state = b"(" + integer(1) + integer(1) + b"\x85" + u1() + b"\x89C\x01xt\x94"
    return PROTO4 + made + b"00" + state + b"0" + b"h\x00h\x01Rh\x02b0" * (int(mib * (1 << 20)) // 9) + b"N."


def dtypes_rebuilt_dropped(mib=4):
    """numpy.dtype("u1", False, True) and its state from the memo, again and again and dropped."""
    call = glob("numpy", "dtype") + b"\x94" + b"(" + text("u1") + b"\x89\x88t\x94"
    state = b"(K\x03" + text("|") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00t\x94"
    return PROTO4 + call + b"00" + state + b"0" + b"h\x00h\x01Rh\x02b0" * (int(mib * (1 << 20)) // 9) + b"N."


def tuple_keys_over_a_shared_tuple(mib=1):
    """A set of keys (k, T), T a tuple that covers a million ints through shared parts: each key's
    hash walks all of T."""
    t0 = b"(" + b"K\x07" * 100 + b"t\x94"
    t1 = b"(" + b"h\x00" * 100 + b"t\x94"
    t2 = b"(" + b"h\x01" * 100 + b"t\x94"
    keys = (mib << 20) // 8
    items = b"".join(integer(k) + b"h\x02\x86" for k in range(keys))
    return PROTO4 + t0 + b"0" + t1 + b"0" + t2 + b"0" + b"\x8f(" + items + b"\x90."


ATTACKS = [
    object_state_on_a_frombuffer_array, object_subarray_dtype, zero_size_items_huge_shape,
    long_int_referenced_100000_times, colliding_dict_keys, colliding_set_keys, empty_lists, empty_dicts,
    slice_chain, slice_chain_then_bad_opcode, slice_keys_over_a_shared_tuple,
    slices_of_a_long_int_referenced_100000_times, frombuffer_repeated, one_item_dicts, many_attribute_names,
    numpy_calls_dropped, frombuffer_dropped, arrays_rebuilt_dropped,
]

# Those that must be refused (the others may also load, within the budget of their size).
MUST_REFUSE = {
    object_state_on_a_frombuffer_array, object_subarray_dtype, zero_size_items_huge_shape, colliding_dict_keys,
    colliding_set_keys, slice_chain, slice_chain_then_bad_opcode, slice_keys_over_a_shared_tuple,
    slices_of_a_long_int_referenced_100000_times, many_attribute_names,
}


def memory_bound(size):
    """The most a process may grow by while reading a hostile message of `size` bytes: 64 bytes per
    byte beyond 64 MiB (a message's budget is a smaller multiple of its size, plus a fixed allowance)."""
    return (64 << 20) + 64 * size


SECONDS = 20  # the most reading any of them may take


# What a process that reads one of them runs first: `data` is the message named by its first
# argument, `peak_kb()` the process's peak resident memory so far.
PRELUDE = """
import json, sys, time
sys.path[:0] = sys.argv[2:]
import wire_attacks

def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

data = getattr(wire_attacks, sys.argv[1])()
"""


def run_reader(code, build, *paths):
    """Runs PRELUDE and then `code` in a fresh interpreter, with this folder and `paths` importable,
    and returns the JSON object of the last line it prints.  A process that dies of a signal, fails
    or is still running after SECONDS + 60 s (start-up and building the message included) fails."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        proc = run_python(PRELUDE + textwrap.dedent(code), build.__name__, here, *paths, check=False,
                          timeout=SECONDS + 60)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s: still reading after %d s" % (build.__name__, SECONDS + 60)) from None
    status = proc.returncode
    assert status == 0, "%s: the reading process ended with %s:\n%s" % (
        build.__name__, "signal %d" % -status if status < 0 else "status %d" % status, proc.stderr[-3000:])
    return json.loads(proc.stdout.splitlines()[-1])
