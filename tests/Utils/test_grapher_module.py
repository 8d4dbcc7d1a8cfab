"""kelvra.Utils.grapher as a module: its import sequence, the style sheet, the plot message classes
(also across a real multiprocessing queue into a spawned process) and rotate."""

import multiprocessing
import pickle
import subprocess
import sys

import numpy as np
import pytest

import kelvra.Instruments.Instrument as instrument
import kelvra.Utils.grapher as grapher
from kelvra.Utils.grapher import CN, Angle, Clear, Points, PRoll, Traces

import grapher_support


def test_body_binds_the_modules_it_imports():
    assert grapher.INSTR is instrument.INSTR
    assert grapher.mp is multiprocessing and grapher.np is np
    from PyQt5 import QtCore, QtGui, QtWidgets
    import pyqtgraph

    assert (grapher.QtCore, grapher.QtGui, grapher.QtWidgets) == (QtCore, QtGui, QtWidgets)
    assert grapher.Qt is QtCore.Qt and grapher.pg is pyqtgraph
    assert grapher.cm is sys.modules["kelvra.Utils.common"]


def test_style_text():
    s = grapher.style
    assert len(s) == 132 and s.startswith("\nQWidget {\n") and s.endswith("} \n")
    assert s.count("    font-size: 16px;\n") == 2
    assert "    background-color: #011F2F;\n" in s and "    color:#FFFFFF; \n" in s


@pytest.mark.parametrize("earlier", [None, "fork", "forkserver", "spawn"])
def test_import_sets_spawn_unless_the_process_chose_before(earlier):
    code = (
        "import multiprocessing as mp\n"
        + (f"mp.set_start_method({earlier!r})\n" if earlier else "")
        + "import kelvra.Utils.grapher\n"
        "print(mp.get_start_method(allow_none=True))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == [earlier or "spawn"]


NAMES = ["A", "B"]
POINT = [1.0, 2.5]
TRACES = [np.arange(4.0), np.ones(4)]
OTHER = object()


@pytest.mark.parametrize(
    "cls, args, kwargs, fields",
    [
        (CN, ("P", NAMES), {}, {"mode": "P", "arg": NAMES}),
        (CN, (), {"arg_": NAMES, "mode_": "T"}, {"mode": "T", "arg": NAMES}),
        (Points, (POINT,), {}, {"arg": POINT}),
        (Points, (), {"arg_": NAMES}, {"arg": NAMES}),
        (Traces, (TRACES,), {}, {"arg": TRACES}),
        (Angle, (OTHER,), {}, {"arg": OTHER}),
        (Angle, (), {"arg_": None}, {"arg": None}),
        (PRoll, (), {}, {}),
        (Clear, (), {}, {}),
    ],
)
def test_messages_keep_the_very_objects_given(cls, args, kwargs, fields):
    msg = cls(*args, **kwargs)
    assert type(msg) is cls
    assert list(vars(msg)) == list(fields)
    for key, obj in fields.items():
        assert getattr(msg, key) is obj


@pytest.mark.parametrize("cls", [Clear, PRoll, CN, Angle, Points, Traces, grapher.SNAP])
def test_classes_are_plain_and_picklable_by_reference(cls):
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "kelvra.Utils.grapher" and cls.__qualname__ == cls.__name__
    assert pickle.loads(pickle.dumps(cls)) is cls


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: CN("P"), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: CN(), "__init__() takes exactly 3 positional arguments (1 given)"),
        (lambda: CN("P", [], 1), "__init__() takes exactly 3 positional arguments (4 given)"),
        (lambda: Points(), "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: Traces(1, 2), "__init__() takes exactly 2 positional arguments (3 given)"),
        (lambda: Angle(), "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: PRoll(1), "PRoll() takes no arguments"),
        (lambda: Clear(x=1), "Clear() takes no arguments"),
        (lambda: grapher.rotate(1), "rotate() takes exactly 2 positional arguments (1 given)"),
        (lambda: grapher.rotate(1, 2, 3), "rotate() takes exactly 2 positional arguments (3 given)"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_rotate_does_nothing():
    data = [1, 2]
    assert grapher.rotate(data, 0.5) is None and grapher.rotate(dat=data, ang=1) is None
    assert data == [1, 2]


def test_messages_cross_a_queue_into_a_spawned_process():
    sent = [
        CN("P", ["x", "y"]),
        Points([1.0, 2j]),
        Traces([np.arange(3.0), np.ones(2)]),
        PRoll(),
        Clear(),
        Angle(0.25),
    ]
    with grapher_support.spawned(grapher_support.echo_messages) as (inbox, outbox, child):
        for msg in sent:
            inbox.put(msg)
        inbox.put(None)
        for msg in sent:
            name, is_module_class, fields, back = outbox.get(timeout=60)
            assert name == type(msg).__name__ and is_module_class
            assert type(back) is type(msg)
            assert fields.keys() == vars(msg).keys()
            for key, value in vars(msg).items():
                np.testing.assert_equal(fields[key], value)
        child.join(timeout=30)
        assert child.exitcode == 0
