"""Pickles from the network load only plain data."""

import os
import pickle
import sys

import numpy as np
import pytest

from kelvra import _probe as probe
from kelvra.Utils import common as cm


def nested(levels, innermost=list, wrap=lambda v: [v]):
    value = innermost()
    for _ in range(levels - 1):
        value = wrap(value)
    return value


def nested_tuple(levels):
    return nested(levels, tuple, lambda v: (v,))


def nested_slice(levels):
    return nested(levels, lambda: slice(None), lambda v: slice(None, v))


def same(a, b):
    """True when a and b are the same plain data: type and value, arrays by dtype, shape, order and bytes."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        layout = a.dtype == b.dtype and a.shape == b.shape and a.flags.f_contiguous == b.flags.f_contiguous
        return layout and (a.tolist() == b.tolist() if a.dtype == object else a.tobytes() == b.tobytes())
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (cm.OP, cm.ERROR, cm.SEL_ACT, cm.MSET)):
        return same(vars(a), vars(b))
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    return a == b


SCALAR_TYPES = [np.float16, np.float32, np.float64, np.longdouble, np.int8, np.int16, np.int32, np.int64,
                np.uint8, np.uint16, np.uint32, np.uint64, np.bool_, np.complex64, np.complex128]


# What a user's run sends and gets back: requests and replies of every kind of plain data.
@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 4, 5, None])
@pytest.mark.parametrize(
    "value",
    [
        {"a": [1, 2.5, "x", None, True], "b": (1, b"raw"), "c": b"", "n": -(2**70)},
        {"text": "h\u00e9llo \u2211 \U0001f600 \x00\n", "empty": ""},
        {"l": [1, (2, [3, {"k": (4, 5)}]), {"x": [[[]]]}], (1, "a"): {2: 3.5}, None: False},
        complex(1, 2),
        {1, 2},
        frozenset({"a", 3}),
        set(range(5000)),
        bytearray(b"\x00\xffdata"),
        2**100,
        slice(1, None, 2),
        [t(3) for t in SCALAR_TYPES],
        [np.datetime64("2024-01-01T00:00", "ms"), np.timedelta64(5, "s"), np.str_("ab"), np.bytes_(b"ab")],
        np.arange(5, dtype=np.int64),
        np.arange(20.0).reshape(4, 5)[:, 1:3],
        np.arange(20.0)[::-3],
        np.array([1 + 2j, 3]),
        np.array([1j], dtype=">c16"),
        np.array(["ab", "c\u00e9"]),
        np.array(4.5),
        np.zeros((0, 3)),
        np.asfortranarray(np.arange(12.0).reshape(3, 4)),
        np.array(["2024-01-02T03:04:05"], dtype="M8[ns]"),
        np.array([5, -3], dtype="m8[s]"),
        np.array([1, 2], dtype=">f8"),
        np.array([b"ab", b"c"]),
        np.array([True, False]),
        np.arange(3, dtype=np.uint8),
        np.zeros(2, dtype="V4"),
        np.float64(1.5),
        np.int32(7),
        [np.zeros(3), np.ones(3)],  # one dtype shared by both arrays
        np.linspace(0, 1, 1_000_000),
        np.linspace(0, 1, 1_000_000).tolist(),
        cm.OP(cm.OP.SET, {"dev-volt": np.float32(1.5), "dev-trace": np.arange(4.0), "dev-sel": cm.SEL_ACT(True, [1, 2]),
                          "dev-grp": cm.MSET({"a": 1, "b": cm.MSET({"c": "x"})})}),
        cm.OP(cm.OP.GET, ["dev-volt", "dev-trace"]),
        [cm.ERROR("dev-volt: out of range \u2211"), "SUCCESS"],
        nested(100),
        nested_tuple(100),
        nested_slice(100),
        [np.str_(""), np.bytes_(b""), np.array(["", "b"])[0], np.array([b"", b"b"])[0]],
        np.arange(24).reshape(2, 3, 4).transpose(1, 0, 2),
        np.arange(24.0).reshape(2, 3, 4).transpose(2, 0, 1)[::-1],
        np.zeros((3, 0, 2)).transpose(1, 2, 0),
        10**3999,
        {i: float(i) for i in range(50_000)},
        [np.int8(i % 100) for i in range(150_000)],  # the fewest bytes a numpy call comes with
        list(range(1_000_000)),
        {"ch%d" % i: float(i) for i in range(200_000)},
    ],
)
def test_plain_data_round_trips(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    back = probe.safe_loads(data)
    assert same(back, pickle.loads(data))  # what the interpreter's own loader makes of it
    if not isinstance(value, (np.ndarray, cm.OP, list)):
        assert back == value


PLAIN_DTYPES = ["?", "i1", "i2", "<i4", ">i8", "u1", "u2", "u4", ">u8", "f2", "f4", ">f8", "g", "c8", ">c16", "G",
                "M8[ns]", ">M8[D]", "m8[5ms]", "M8", "S3", "U2", ">U1", "V3"]


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
@pytest.mark.parametrize("dtype", PLAIN_DTYPES)
def test_arrays_of_every_plain_dtype_load_as_numpy_loads_them(dtype, protocol):
    native = np.dtype(dtype).newbyteorder("=")
    if native.kind == "U":
        base = np.array(list("ab\u00e9\u2211\U0001f600xyz"), dtype=dtype)
    else:
        base = np.frombuffer(bytes(i % 251 + 1 for i in range(8 * native.itemsize)), dtype=native).astype(dtype)
    for value in [base[:6].reshape(2, 3), np.asfortranarray(base[:6].reshape(2, 3)), base[0], base[:0], base[:1].reshape(()),
                  base[:4]]:
        if isinstance(value, np.generic) or value.ndim == 0:
            value = value[()] if isinstance(value, np.ndarray) else value
        data = pickle.dumps(value, protocol=protocol)
        back, want = probe.safe_loads(data), pickle.loads(data)
        assert same(back, want), (value, back, want)
        if isinstance(want, np.ndarray):
            assert back.flags.writeable == want.flags.writeable and back.flags.f_contiguous == want.flags.f_contiguous


def test_shared_values_keep_their_identity():
    x = [1, "a"]
    back = probe.safe_loads(pickle.dumps([x, x, {"k": x}]))
    assert back == [x, x, {"k": x}] and back[0] is back[1] is back[2]["k"]


@pytest.mark.parametrize(
    "value, text",
    [
        (nested(101), "containers nest deeper than 100 levels"),
        ({"k": (nested(100),)}, "containers nest deeper than 100 levels"),
        (nested_tuple(101), "containers nest deeper than 100 levels"),
        (nested_slice(101), "containers nest deeper than 100 levels"),
        ([slice(None, nested(99))], "containers nest deeper than 100 levels"),
    ],
)
def test_nesting_beyond_the_bound_is_refused(value, text):
    with pytest.raises(pickle.UnpicklingError, match=text):
        probe.safe_loads(pickle.dumps(value))


def test_a_container_inside_itself_is_refused():
    loop = [1]
    loop.append(loop)
    with pytest.raises(pickle.UnpicklingError, match="a container that contains itself"):
        probe.safe_loads(pickle.dumps(loop))
    ring = [[]]
    ring[0].append(ring)
    with pytest.raises(pickle.UnpicklingError, match="changes a container already placed in another one"):
        probe.safe_loads(pickle.dumps(ring))


class Call:
    """Pickles as a call of `f` with `args`."""

    def __init__(self, f, *args):
        self.f, self.args = f, args

    def __reduce__(self):
        return (self.f, self.args)


RECONSTRUCT = (b"\x8c\x16numpy._core.multiarray\x8c\x0c_reconstruct\x93\x8c\x05numpy\x8c\x07ndarray\x93")
COMMON_OP = b"\x80\x04\x8c\x13kelvra.Utils.common\x8c\x02OP\x93"


@pytest.mark.parametrize(
    "data, text",
    [
        # BUILD on the class itself would set class attributes (OP.SET = "x").
        (COMMON_OP + b"N}\x8c\x03SET\x8c\x01xs\x86b.", "BUILD applied to something that is not a built object"),
        # numpy.ndarray(10**9) and ndarray.__new__ allocate what the message does not carry.
        (b"\x80\x04\x8c\x05numpy\x8c\x07ndarray\x93J\x00\xca\x9a;\x85\x85R.", "numpy.ndarray is accepted only as the type"),
        (b"\x80\x04\x8c\x05numpy\x8c\x07ndarray\x93J\x00\xca\x9a;\x85\x85\x81.", "object creation is accepted only for the request"),
        (b"\x80\x04\x82\x01.", "unsupported opcode 0x82"),
        (b"\x80\x04Pid\n.", "unsupported opcode 0x50"),
        (b"(ikelvra.Utils.common\nOP\n.", "unsupported opcode 0x69"),
        (b"\x80\x06N.", "unsupported pickle protocol 6"),
        (b"\x80\x04N", "truncated"),
        # numpy crashes applying a state without its unit to a datetime dtype.
        (pickle.dumps(np.dtype("f8")).replace(b"f8", b"M8"), "not the plain state of its type"),
        (pickle.dumps(np.dtype("f8")).replace(b"K\x00t", b"K\x01t"), "not the plain state of its type"),
        (pickle.dumps(np.zeros(2, dtype=[("t", "f8"), ("n", "i4")])), "structured and sub-array dtypes are not accepted"),
        # Object arrays and dtypes: their items would be anything the message names.
        (pickle.dumps(np.array([1, "two", None, [3]], dtype=object)), "object, structured and sub-array dtypes"),
        (pickle.dumps(np.array([], dtype=object), protocol=2), "object, structured and sub-array dtypes"),
        (pickle.dumps(np.dtype("O")), "object, structured and sub-array dtypes"),
        # Calls only in the forms picklers write.
        (pickle.dumps(Call(complex, "x"), protocol=2), "complex is built only from one or two floats"),
        (b"\x80\x02c__builtin__\ncomplex\nG?\xf0\x00\x00\x00\x00\x00\x00\x85R}\x8c\x01aK\x01sb.", "BUILD applied to something"),
        (b"\x80\x04(\x8c\x01a\x8c\x01bt\x8c\x05numpy\x8c\x05dtype\x93\x8c\x03f99\x89\x88\x87R.", "not of a plain type"),
        (COMMON_OP + b"\x8c\x03SET}\x86R.", "made only as picklers make it"),
        (COMMON_OP + b")\x81}K\x01K\x02sb.", "names are not texts"),
        # Sizes and versions too large for a machine word are plain refusals too.
        (b"\x80\x04" + RECONSTRUCT + b"\x8a\x09" + (2**70).to_bytes(9, "little") + b"\x85C\x01b\x87R.",
         "accepted only as numpy calls it"),
        (b"\x80\x04" + RECONSTRUCT + b"K\x00\x85C\x01b\x87R(\x8a\x09" + (2**70).to_bytes(9, "little") + b"K\x01\x85"
         + pickle.dumps(np.dtype("f8"), protocol=4)[11:-1] + b"\x89C\x08" + bytes(8) + b"tb.", "an array state that is not"),
        # A memo entry stored out of order: no pickler writes one.
        (b"\x80\x04N\x94q\x05.", "stored out of order"),
        # Protocol 2's bytes: only (text, "latin1") and the empty bytes(); other codecs and sizes are refused.
        (b"\x80\x02c_codecs\nencode\nX\x02\x00\x00\x00abX\x03\x00\x00\x00hex\x86R.", "only as protocol 2's form of bytes"),
        (b"\x80\x02c_codecs\nencode\nC\x02abX\x06\x00\x00\x00latin1\x86R.", "only as protocol 2's form of bytes"),
        (b"\x80\x02c__builtin__\nbytes\nJ\x00\xe1\xf5\x05\x85R.", "bytes are built only empty"),
        (b"\x80\x02c__builtin__\nbytearray\nJ\x00\xe1\xf5\x05\x85R.", "bytearray is built only from bytes"),
        (b"\x80\x02c__builtin__\nrange\nJ\x00\xe1\xf5\x05\x85R.", r"refused to load __builtin__\.range"),
        # Protocol 3 and later loaders do not map the old module names.
        (b"\x80\x04c__builtin__\nset\n)R.", r"refused to load __builtin__\.set"),
        # Protocol 0 numbers in spellings that loaders read differently (octal, a sign, a separator).
        (b"I001\n.", "an INT whose text is not a plain decimal number"),
        (b"I-0\n.", "an INT whose text is not a plain decimal number"),
        (b"L1_0L\n.", "a LONG whose text is not a plain decimal number"),
        (b"F 1.5\n.", "a FLOAT whose text is not a plain decimal number"),
        # APPENDS of nothing to what is not a list: loaders differ.
        (b"\x80\x04\x88(e.", "APPENDS applied to a value of the wrong type"),
    ],
)
def test_unsupported_forms_are_refused_before_anything_runs(data, text):
    with pytest.raises(pickle.UnpicklingError, match=text):
        probe.safe_loads(data)
    assert cm.OP.SET == "SET"


@pytest.mark.parametrize("flags", [b"G\x80" + bytes(7), b"\x89"], ids=["-0.0", "False"])
def test_a_dtype_state_equal_to_numpys_only_by_value_is_refused(flags):
    # (numpy's own loader fails on these: a state is taken only as numpy writes it, also after the
    # same dtype was read before)
    honest = pickle.dumps(np.dtype("f8"), protocol=2)
    assert probe.safe_loads(honest) == np.dtype("f8")
    with pytest.raises(pickle.UnpicklingError, match="not the plain state of its type"):
        probe.safe_loads(honest.replace(b"K\x00t", flags + b"t"))


def test_common_messages_load():
    req = probe.safe_loads(pickle.dumps(cm.OP(cm.OP.SET, {"a": cm.SEL_ACT(True, 1), "m": cm.MSET({"x": 1})})))
    assert type(req) is cm.OP and req.op == cm.OP.SET and type(req.d["a"]) is cm.SEL_ACT
    err = probe.safe_loads(pickle.dumps(cm.ERROR("bad")))
    assert cm.isit(err, cm.ERROR.__maj_type__) and err.e == "bad"


def state_of(cls, names):
    """The bytes of an instance of common's class `cls` whose state sets each of `names` to None."""
    def text(name):
        return b"\x8c" + bytes([len(name)]) + name.encode()

    return (b"\x80\x04" + text("kelvra.Utils.common") + text(cls) + b"\x93)\x81}("
            + b"".join(text(n) + b"N" for n in names) + b"ub.")


@pytest.mark.parametrize("cls, names", [("OP", ["op", "d"]), ("ERROR", ["e"]), ("SEL_ACT", ["flag", "v"]), ("MSET", ["v"])])
def test_request_and_reply_states_hold_only_their_classs_attributes(cls, names):
    back = probe.safe_loads(state_of(cls, names))
    assert type(back) is getattr(cm, cls) and vars(back) == dict.fromkeys(names)
    # A name the class does not have is refused, and none of the message's names is interned
    # (interned texts live as long as the process).
    unknown = "never_an_attribute_%d_%s" % (os.getpid(), cls)
    with pytest.raises(pickle.UnpicklingError, match="names an attribute the class does not have: 'never_an_attribute"):
        probe.safe_loads(state_of(cls, names + [unknown]))
    fresh = "never_an_attribute_%d_%s" % (os.getpid(), cls)
    assert sys.intern(fresh) is fresh


class Payload:
    def __reduce__(self):
        return (os.system, ("echo pwned > /dev/null",))


@pytest.mark.parametrize(
    "value, text",
    [
        (Payload(), r"refused to load posix\.system"),
        (cm.OP(cm.OP.SET, {"x": Payload()}), r"refused to load posix\.system"),
        (np.array([Payload()], dtype=object), "object, structured and sub-array dtypes"),
    ],
)
def test_anything_else_is_refused_before_it_runs(value, text, monkeypatch):
    data = pickle.dumps(value)
    ran = []
    monkeypatch.setattr(os, "system", lambda *a: ran.append(a))
    with pytest.raises(pickle.UnpicklingError, match=text):
        probe.safe_loads(data)
    assert ran == []


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("value", [bytearray(), b"", {"k": bytearray()}])
def test_empty_values_load_after_a_large_message(value, protocol):
    # A large message gives the scan's working room back; a call with no arguments must still load.
    probe.safe_loads(pickle.dumps([(i, i) for i in range(5000)], protocol=protocol))
    data = pickle.dumps(value, protocol=protocol)
    assert probe.safe_loads(data) == value


def test_bytearray_from_latin_1_text_loads():
    # The reduction bytearray gives itself for protocols 0 to 2.
    data = pickle.dumps(Call(bytearray, "ab\xff", "latin-1"), protocol=2)
    assert probe.safe_loads(data) == bytearray(b"ab\xff")


# Malformed messages whose values cannot be built: each is refused with UnpicklingError, the error
# met while building as its cause.
@pytest.mark.parametrize(
    "data, cause",
    [
        (b"\x80\x04\x8c\x02\xff\xfe.", UnicodeDecodeError),
        (b"I" + b"1" * 5000 + b"\n.", ValueError),  # more digits than int() converts
        (b"F1e999\n.", OverflowError),
        (b"\x80\x04}]Ns.", TypeError),
        (pickle.dumps(Call(bytearray, "\u20ac", "latin-1"), protocol=2), UnicodeEncodeError),
        (b"\x80\x02c_codecs\nencode\nX\x03\x00\x00\x00\xe2\x82\xacX\x06\x00\x00\x00latin1\x86R.", UnicodeEncodeError),
    ],
    ids=["text", "int", "float", "unhashable", "bytearray", "encode"],
)
def test_loader_errors_become_unpickling_errors(data, cause):
    with pytest.raises(pickle.UnpicklingError, match="the message could not be loaded") as info:
        probe.safe_loads(data)
    assert isinstance(info.value.__cause__, cause)
