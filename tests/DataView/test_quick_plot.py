"""The quick-plot tabs: lists filled from a loaded run, side lists, generated plot lines, the code box."""

import numpy as np
import pytest
from matplotlib.figure import Figure
from PyQt5 import QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from kelvra.DataView import record_viewer as rv
from kelvra.Utils import h5_store

from processes import run_python
from run_tree import show_active, write_run

A, B, C = [0.001, 0.002], [1.0, 2.0, 3.0], [5.0, 6.0]


@pytest.fixture
def run3(tmp_path):
    """A run of three sweeps a, b, c; LOG_1 holds other values of b."""
    fn = write_run(tmp_path / "three", {"a": A, "b": B, "c": C}, {"z": list(np.arange(12.0))})
    h5_store.vol_write(fn, {"a": A, "b": [7.0, 8.0, 9.0], "c": C}, "LOG_1")
    h5_store.data_write(fn, [list(np.arange(12.0))], ["z"], "LOG_1")
    return fn, h5_store.load(fn)


@pytest.fixture
def tab(qtbot):
    t = rv.dim1_widget()
    qtbot.addWidget(t)
    return t


def texts(lst):
    return [lst.item(i).text() for i in range(lst.count())]


def cell(t, widget):
    return t.layout.getItemPosition(t.layout.indexOf(widget))


@pytest.mark.parametrize("cls, vll, vol_lists, sides, code_span", [
    (rv.dim1_widget, 3, [("VOL_LIST", "VOL")], 4, 3),
    (rv.dim2_widget, 4, [("VOL1_LIST", "VOL-X"), ("VOL2_LIST", "VOL-Y")], 3, 4),
])
def test_new_tab(qtbot, cls, vll, vol_lists, sides, code_span):
    t = cls()
    qtbot.addWidget(t)
    assert (t.vll_idx, t.executer, hasattr(t, "W"), hasattr(t, "fn")) == (vll, None, False, False)
    assert t.code.lineWrapMode() == QtWidgets.QPlainTextEdit.NoWrap and t.code.toPlainText() == ""
    assert (t.label_LOG_LIST.text(), t.label_CN_LIST.text()) == ("LOG", "CHANNELS")
    assert [getattr(t, "label_" + name).text() for name, _ in vol_lists] == [h for _, h in vol_lists]
    assert cell(t, t.LOG_LIST) == (1, 0, 1, 1) and cell(t, t.CN_LIST) == (1, 1, 1, 1)
    assert [cell(t, getattr(t, name)) for name, _ in vol_lists] == [(1, 2 + i, 1, 1) for i in range(len(vol_lists))]
    assert [cell(t, s) for s in t.VOL_LIST_LIST] == [(1, vll + i, 5, 1) for i in range(sides)]
    assert [cell(t, lb) for lb in t.label_VOL_LIST_LIST] == [(0, vll + i, 1, 1) for i in range(sides)]
    assert all(lb.text() == "" for lb in t.label_VOL_LIST_LIST)
    assert cell(t, t.code) == (2, 0, 1, code_span)
    assert [cell(t, b) for b in (t.clear, t.run, t.add)] == [(5, 0, 1, 1), (5, 1, 1, 1), (5, 2, 1, 1)]
    assert (t.layout.columnCount(), t.layout.rowCount()) == (7, 6)
    assert [s.key().toString() for s in (t.add_short_cut, t.clear_add_short_cut, t.run_add_short_cut,
                                         t.del_add_short_cut)] == ["A", "C", "R", "D"]


def test_default_lists_are_made_once_per_class():
    d1 = rv.dim1_widget.set_logs.__defaults__[0]
    assert d1 == [] and rv.dim1_widget.set_cns.__defaults__[0] is not d1
    assert rv.dim2_widget.set_logs.__defaults__[0] is not d1


def test_set_data_and_side_lists(tab, run3):
    fn, W = run3
    h5_store.set_attr(fn, "DIM1_CODE", "stored()\n")
    tab.set_data(W, fn)
    assert (texts(tab.LOG_LIST), texts(tab.VOL_LIST), texts(tab.CN_LIST)) == (["LOG_0", "LOG_1"], ["a", "b", "c"], ["z"])
    assert [lst.currentRow() for lst in (tab.LOG_LIST, tab.VOL_LIST, tab.CN_LIST)] == [0, 0, 0]
    assert all(s.count() == 0 for s in tab.VOL_LIST_LIST) and tab.code.toPlainText() == "stored()\n"
    assert tab.W is W and tab.fn == fn

    def sides():
        return [(lb.text(), texts(s)) for lb, s in zip(tab.label_VOL_LIST_LIST, tab.VOL_LIST_LIST)]

    tab.VOL_LIST.setCurrentRow(1)
    fa = ["1.00000e-03", "2.00000e-03"]
    fc = ["5.00000e+00", "6.00000e+00"]
    assert sides() == [("a", fa), ("c", fc), ("", []), ("", [])]
    tab.VOL_LIST.setCurrentRow(0)
    assert sides() == [("b", ["1.00000e+00", "2.00000e+00", "3.00000e+00"]), ("c", fc), ("", []), ("", [])]
    tab.LOG_LIST.setCurrentRow(1)
    assert sides()[0] == ("b", ["7.00000e+00", "8.00000e+00", "9.00000e+00"])
    with pytest.raises(TypeError, match="Argument 'fn' has incorrect type"):
        tab.set_data({}, None)


def test_more_than_five_sweeps(tab, run3):
    fn, W = run3
    tab.set_data(W, fn)
    tab.VOL_LIST.setCurrentRow(1)
    before = [texts(s) for s in tab.VOL_LIST_LIST]
    tab.VOL_LIST.blockSignals(True)
    tab.set_vols(list("abcdef"))
    tab.VOL_LIST.blockSignals(False)
    with pytest.raises(AssertionError, match="^cant display more than 5 dimention$"):
        tab.vol_activated()
    assert [texts(s) for s in tab.VOL_LIST_LIST] == before


def test_add_lines(tab, run3, qtbot):
    fn, W = run3
    tab.set_data(W, fn)
    tab.VOL_LIST.setCurrentRow(1)  # axis b; side lists a and c
    tab.add_func()
    assert tab.code.toPlainText() == ""  # a side value not chosen: nothing
    tab.VOL_LIST_LIST[0].setCurrentRow(1)
    tab.VOL_LIST_LIST[1].setCurrentRow(0)
    tab.code.setPlainText("")
    show_active(qtbot, tab)
    QTest.mouseClick(tab.add, Qt.LeftButton)
    tab.add_func()
    line = 'plt.plot(np.real(W["LOG_0"]["VOLS"]["b"]) , np.abs(W["LOG_0"]["DATA_dim"]["z"][1,:,0]));\n'
    assert tab.code.toPlainText() == line * 2
    tab.del_func()
    assert tab.code.toPlainText() == line
    tab.CN_LIST.clear()
    tab.add_func()
    assert tab.code.toPlainText() == line


def test_add_line_of_a_single_sweep_run(tab, tmp_path):
    fn = write_run(tmp_path / "one", {"f": [1.0, 2.0]}, {"p": [3.0, 4.0]})
    tab.set_data(h5_store.load(fn), fn)
    tab.code.setPlainText("x = 1")
    tab.add_func()
    assert tab.code.toPlainText() == 'x = 1plt.plot(np.real(W["LOG_0"]["VOLS"]["f"]) , np.abs(W["LOG_0"]["DATA_dim"]["p"][:]));\n'


def test_add_line_of_a_channel_left_out_of_the_grid(tab, tmp_path, capsys):
    """A sweep stopped after three points whose full grid would not fit in a load: the channel's grid
    is left out of DATA_dim and its recorded points stay in DATA; the line plots those."""
    grid = list(np.arange(1000.0))
    fn = write_run(tmp_path / "stopped", {"a": grid, "b": grid, "c": grid}, {"z": [-1.0, 2.0, -3.0]})
    W = h5_store.load(fn)
    assert "z" not in W["LOG_0"]["DATA_dim"] and "left out of DATA_dim" in capsys.readouterr().out
    tab.set_data(W, fn)
    tab.VOL_LIST.setCurrentRow(2)  # axis c; side lists a and b
    for side in tab.VOL_LIST_LIST[:2]:
        side.setCurrentRow(0)
    tab.add_func()
    line = tab.code.toPlainText()
    assert line.startswith('plt.plot(np.abs(W["LOG_0"]["DATA"]["z"]));') and line.count("\n") == 1
    axes = Figure().subplots()
    exec(line, {"W": W, "np": np, "plt": axes})
    np.testing.assert_array_equal(axes.lines[0].get_ydata(), [1.0, 2.0, 3.0])


@pytest.mark.parametrize("text, left", [
    ("", ""),
    ("one", ""),
    ("a\nb\n", "a\n"),
    ("a\nb", "a\n"),
    ("a\n\n", "a\n"),
    ("\n", ""),
])
def test_del_func(tab, text, left):
    tab.code.setPlainText(text)
    tab.del_func()
    assert tab.code.toPlainText() == left


def test_run_stores_and_executes(tab, run3):
    fn, W = run3
    with pytest.raises(AttributeError):
        tab.run_func()
    tab.set_data(W, fn)
    tab.code.setPlainText("plot()\n")
    with pytest.raises(TypeError):
        tab.run_func()  # no executer: stored, then the call of None fails
    assert h5_store.get_attr(fn, "DIM1_CODE", "") == "plot()\n"
    ran = []
    tab.connect_executer(ran.append)
    tab.code.setPlainText("again()\n")
    QTest.mouseClick(tab.run, Qt.LeftButton)
    assert ran == ["again()\n"] and h5_store.get_attr(fn, "DIM1_CODE", "") == "again()\n"
    QTest.mouseClick(tab.clear, Qt.LeftButton)
    assert tab.code.toPlainText() == "" and h5_store.get_attr(fn, "DIM1_CODE", "") == "again()\n"


def test_run_assertion_under_python_O(tmp_path):
    code = ("from PyQt5 import QtWidgets; app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([]);"
            "from kelvra.DataView import record_viewer as rv; t = rv.dim1_widget(); t.fn = None; ran = [];"
            "t.connect_executer(ran.append); import kelvra.Utils.h5_store as h;"
            "h.set_attr = lambda *a: ran.append('stored');"
            "t.run_func(); print(ran)")
    for optimize, expect in ((False, "AssertionError"), (True, "['stored', '']")):
        res = run_python(code, optimize=optimize, check=False)
        assert expect in res.stdout + res.stderr


@pytest.mark.parametrize("action", [
    lambda t: t.add_func(), lambda t: t.del_func(), lambda t: t.clear_func(), lambda t: t.run_func(),
    lambda t: QTest.mouseClick(t.add, Qt.LeftButton), lambda t: QTest.mouseClick(t.run, Qt.LeftButton),
    lambda t: QTest.mouseClick(t.clear, Qt.LeftButton), lambda t: t.VOL2_LIST.setCurrentRow(1),
    lambda t: t.vol_activated(),
    *[lambda t, k=k: QTest.keyClick(t.LOG_LIST, k) for k in (Qt.Key_A, Qt.Key_C, Qt.Key_R, Qt.Key_D)],
])
def test_dim2_changes_nothing(qtbot, action):
    t = rv.dim2_widget()
    qtbot.addWidget(t)
    show_active(qtbot, t)
    t.set_logs(["LOG_0", "LOG_1"])
    t.set_vols(["x", "y"])
    t.VOL2_LIST.addItems(["u", "v"])
    t.set_cns(["c"])
    t.code.setPlainText("mine\n")
    t.set_data({"any": 1}, "f.hdf5")
    action(t)
    assert (texts(t.LOG_LIST), texts(t.VOL1_LIST), texts(t.CN_LIST), t.code.toPlainText()) == (
        ["LOG_0", "LOG_1"], ["x", "y"], ["c"], "mine\n")
    assert all(s.count() == 0 for s in t.VOL_LIST_LIST) and (t.W, t.fn) == ({"any": 1}, "f.hdf5")
    with pytest.raises(TypeError, match="Argument 'fn' has incorrect type"):
        rv.dim2_widget().set_data({}, None)
