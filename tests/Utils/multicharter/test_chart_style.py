import math
import os
import subprocess
import sys

import numpy as np
import pytest

from kelvra.Utils.multicharter import chart_style as cs

STYLE = ("\nQWidget {\n    font: medium Ubuntu;\n    background-color: #011F2F;\n    font-size: 16px;\n"
         "    font-size: 16px;\n    color:#FFFFFF;\n}\n")


def test_constants():
    assert cs.Nroll == 6
    assert type(cs.ridx) is list and cs.ridx == [5, 4, 3, 2, 1, 0]
    assert cs.form_keys == ["mag", "phase", "real", "imag", "rot"] == list(cs.forms)
    assert cs.COL_SEL == (0, 0, 0) and cs.COL_UNSEL == (6, 6, 8)
    assert cs.chart_style_colors == [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70),
                                     (25, 30, 50)]
    assert cs.widths == [3, 2, 2, 2, 1, 1] and cs.SymSize == [5, 0, 0, 0, 0, 0]
    assert cs.style == STYLE


def test_imported_names_are_the_libraries():
    import colorama
    import multiprocessing
    import re

    import pyqtgraph
    from PyQt5 import QtCore, QtGui, QtWidgets, uic

    from kelvra.Instruments.Instrument import INSTR
    from kelvra.Utils import common

    assert (cs.sys, cs.cm, cs.INSTR, cs.mp, cs.Fore, cs.re) == (sys, common, INSTR, multiprocessing, colorama.Fore, re)
    assert (cs.QtGui, cs.QtCore, cs.QtWidgets, cs.uic, cs.pg, cs.np) == (QtGui, QtCore, QtWidgets, uic, pyqtgraph, np)
    assert (cs.Qt, cs.QSize) == (QtCore.Qt, QtCore.QSize)
    for name in ["QWidget", "QSlider", "QLineEdit", "QLabel", "QRadioButton", "QComboBox", "QPushButton",
                 "QScrollArea", "QApplication", "QCompleter", "QHBoxLayout", "QVBoxLayout", "QMainWindow"]:
        assert getattr(cs, name) is getattr(QtWidgets, name)


DATA = [np.array([3 + 4j, -1 + 0j, 1j, 0.5 - 2j]), [3.0, -1.0, 0.0, 2.5], 3 + 4j]


@pytest.mark.parametrize("data", DATA, ids=["complex-array", "real-list", "complex-scalar"])
@pytest.mark.parametrize("key,expect", [
    ("mag", np.abs), ("phase", np.angle), ("real", np.real), ("imag", np.imag), ("rot", np.real),
])
def test_forms_match_numpy_at_angle_zero(key, expect, data):
    got = cs.forms[key](data, 0)
    np.testing.assert_allclose(got, expect(data), atol=1e-15)
    assert np.ndim(got) == np.ndim(data)
    # by name too; the angle is ignored by all but "rot"
    np.testing.assert_allclose(cs.forms[key](ang=0.0 if key == "rot" else 1.3, w=data), expect(data), atol=1e-15)


def test_rot_turns_by_the_angle():
    rot = cs.forms["rot"]
    assert rot([1j], math.pi / 2).tolist() == [-1.0]
    assert abs(rot([1 + 0j], math.pi / 2)[0]) < 1e-15
    assert cs.forms["mag"]([3 + 4j], 0).tolist() == [5.0]
    assert cs.forms["phase"]([-1], 0).tolist() == [math.pi]
    w = np.array([1 + 2j, 3 - 1j])
    ang = np.array([[0.0], [0.3]])  # broadcasts against the data
    np.testing.assert_allclose(rot(w, ang), np.real(np.exp(1j * ang) * w))
    with pytest.raises(TypeError):
        rot([1j])


@pytest.mark.parametrize("arg,expect", [
    ([1, "1", 2.0, "b", 1], ["1", "2.0", "b"]),
    ([], []),
    ("abca", ["a", "b", "c"]),
    ((x for x in (None, "None", 3)), ["None", "3"]),
])
def test_once_str_list(arg, expect):
    assert cs.once_str_list(arg) == expect


class NoCompare:
    def __eq__(self, other):
        raise AssertionError("compared")

    __ne__ = __eq__


@pytest.mark.parametrize("a,b,expect", [
    (["a", "b"], ["a", "b"], True),
    (["a", "b"], ["b", "a"], False),
    ([NoCompare()], [NoCompare(), 2], False),  # lengths differ: no item is compared
    ([], (), True),
    ([1], [1.0], True),
    ([1], ["1"], False),
])
def test_check_same(a, b, expect):
    assert cs.check_same(a, b) is expect


@pytest.mark.parametrize("w,expect", [(" x  y ", "xy"), ("a\tb\nc d", "a\tb\ncd"), (12, "12"), (None, "None")])
def test_de_space(w, expect):
    assert cs.de_space(w) == expect


def test_n_card():
    cards = cs.n_card(3)
    assert cards == [[], [], []]
    cards[0].append(1)
    assert cards == [[1], [], []]
    assert cs.n_card(0) == [] and cs.n_card(-2) == []


@pytest.mark.parametrize("call,err", [
    (lambda: cs.once_str_list(5), TypeError),
    (lambda: cs.check_same(5, [1]), TypeError),
    (lambda: cs.n_card(2.0), TypeError),
    (lambda: cs.forms["mag"]("abc", 0), TypeError),
])
def test_helpers_raise_the_usual_errors(call, err):
    with pytest.raises(err):
        call()


START_METHOD = """
import multiprocessing as mp, sys
if sys.argv[1] != "none":
    mp.set_start_method(sys.argv[1])
import kelvra.Utils.multicharter.chart_style
print(mp.get_start_method())
"""


@pytest.mark.parametrize("earlier,expect", [("none", "spawn"), ("forkserver", "forkserver")])
def test_start_method_is_spawn_unless_fixed_earlier(earlier, expect):
    out = subprocess.run([sys.executable, "-c", START_METHOD, earlier], env=dict(os.environ), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [expect]


@pytest.mark.parametrize("module", ["box_store", "tuner"])
def test_window_modules_take_every_public_name(module):
    import importlib

    from kelvra.Utils import common

    mod = importlib.import_module("kelvra.Utils.multicharter." + module)
    public = [n for n in vars(cs) if not n.startswith("_")]
    assert len(public) == 41
    for name in public:
        assert getattr(mod, name) is getattr(cs, name), name
    assert mod.cm is common


class RecordingNumpy:
    """Stands in for numpy: records the names asked for and hands numpy's own functions out."""

    def __init__(self):
        self.asked = []

    def __getattr__(self, name):
        self.asked.append(name)
        return getattr(np, name)


@pytest.mark.parametrize("key, asked", [
    ("mag", ["abs"]), ("phase", ["angle"]), ("real", ["real"]), ("imag", ["imag"]), ("rot", ["exp", "array", "real"]),
])
def test_forms_reach_np_through_the_module_when_called(monkeypatch, key, asked):
    form = cs.forms[key]
    own = form([3 + 4j], 0).tolist()
    monkeypatch.setattr(cs, "np", RecordingNumpy())
    assert form([3 + 4j], 0).tolist() == own
    assert cs.np.asked == asked
    monkeypatch.delattr(cs, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        form([3 + 4j], 0)
    monkeypatch.undo()
    assert form([3 + 4j], 0).tolist() == own
