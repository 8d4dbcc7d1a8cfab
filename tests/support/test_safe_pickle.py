"""Pickles from the network load only plain data."""

import os
import pickle

import numpy as np
import pytest

from kelvra import _probe as probe
from kelvra.Utils import common as cm


def nested(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


@pytest.mark.parametrize("protocol", [3, 4, 5])
@pytest.mark.parametrize(
    "value",
    [
        {"a": [1, 2.5, "x", None, True], "b": (1, b"raw")},
        complex(1, 2),
        {1, 2},
        frozenset({"a", 3}),
        bytearray(b"\x00\xffdata"),
        2**100,
        slice(1, None, 2),
        np.arange(5, dtype=np.int64),
        np.array([1 + 2j, 3]),
        np.array(["ab", "c"]),
        np.array([1, "two", None, [3]], dtype=object),
        np.array(4.5),
        np.zeros((0, 3)),
        np.asfortranarray(np.arange(12.0).reshape(3, 4)),
        np.array(["2024-01-02T03:04:05"], dtype="M8[ns]"),
        np.array([5, -3], dtype="m8[s]"),
        np.array([1, 2], dtype=">f8"),
        np.array([b"ab", b"c"]),
        np.array([True, False]),
        np.arange(3, dtype=np.uint8),
        np.float64(1.5),
        np.int32(7),
        nested(100),
    ],
)
def test_plain_data_round_trips(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    back = probe.safe_loads(data)
    if isinstance(value, np.ndarray):
        plain = pickle.loads(data)  # what the interpreter's own loader makes of it
        assert back.dtype == plain.dtype and back.shape == value.shape and back.flags.f_contiguous == value.flags.f_contiguous
        assert back.tolist() == value.tolist()
    else:
        assert back == value and type(back) is type(value)


def test_shared_values_keep_their_identity():
    x = [1, "a"]
    back = probe.safe_loads(pickle.dumps([x, x, {"k": x}]))
    assert back == [x, x, {"k": x}] and back[0] is back[1] is back[2]["k"]


@pytest.mark.parametrize(
    "value, text",
    [
        (nested(101), "containers nest deeper than 100 levels"),
        ({"k": (nested(100),)}, "containers nest deeper than 100 levels"),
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
        (pickle.dumps(np.dtype("O")).replace(b"K?", b"K\x00"), "not the plain state of its type"),
        (pickle.dumps(np.zeros(2, dtype=[("t", "f8"), ("n", "i4")])), "structured and sub-array dtypes are not accepted"),
    ],
)
def test_unsupported_forms_are_refused_before_anything_runs(data, text):
    with pytest.raises(pickle.UnpicklingError, match=text):
        probe.safe_loads(data)
    assert cm.OP.SET == "SET"


def test_common_messages_load():
    req = probe.safe_loads(pickle.dumps(cm.OP(cm.OP.SET, {"a": cm.SEL_ACT(True, 1), "m": cm.MSET({"x": 1})})))
    assert type(req) is cm.OP and req.op == cm.OP.SET and type(req.d["a"]) is cm.SEL_ACT
    err = probe.safe_loads(pickle.dumps(cm.ERROR("bad")))
    assert cm.isit(err, cm.ERROR.__maj_type__) and err.e == "bad"


class Payload:
    def __reduce__(self):
        return (os.system, ("echo pwned > /dev/null",))


@pytest.mark.parametrize(
    "value, name",
    [(Payload(), "system"), (cm.OP(cm.OP.SET, {"x": Payload()}), "system"), (np.array([Payload()], dtype=object), "system")],
)
def test_anything_else_is_refused_before_it_runs(value, name, monkeypatch):
    data = pickle.dumps(value)
    ran = []
    monkeypatch.setattr(os, "system", lambda *a: ran.append(a))
    with pytest.raises(pickle.UnpicklingError, match=r"refused to load posix\." + name):
        probe.safe_loads(data)
    assert ran == []
