"""Pickles from the network load only plain data."""

import os
import pickle

import numpy as np
import pytest

from kelvra import _probe as probe
from kelvra.Utils import common as cm


@pytest.mark.parametrize(
    "value",
    [
        {"a": [1, 2.5, "x", None, True], "b": (1, b"raw")},
        complex(1, 2),
        {1, 2},
        np.arange(5, dtype=np.int64),
        np.array([1 + 2j, 3]),
        np.array(["ab", "c"]),
        np.float64(1.5),
        np.int32(7),
    ],
)
def test_plain_data_round_trips(value):
    back = probe.safe_loads(pickle.dumps(value))
    if isinstance(value, np.ndarray):
        assert back.dtype == value.dtype and np.array_equal(back, value)
    else:
        assert back == value and type(back) is type(value)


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
