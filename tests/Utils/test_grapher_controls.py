"""The real-time window's controls and keys: pair navigation, forms, angle sliders, mode switches and
the keyboard map, driven through the window's methods, real signals and real key events."""

import math

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtTest import QTest

from kelvra.Utils.grapher import RTP

from grapher_support import Recorder, built_window

Qt = QtCore.Qt
ABC = ["A", "B", "C"]


def indices(w):
    return w.xcb.currentIndex(), w.ycb.currentIndex()


@pytest.mark.parametrize(
    "names, pair, steps, after",
    [
        (ABC, ("A", "B"), [("move_y", 1)], ("A", "C")),
        (ABC, ("A", "B"), [("move_y", 1), ("move_y", 1)], ("A", "A")),
        (ABC, ("A", "A"), [("move_y", -1)], ("A", "C")),
        (ABC, ("A", "C"), [("move_x", -1)], ("C", "C")),
        (ABC, ("A", "B"), [("move_x", 4)], ("B", "B")),
        (ABC, ("C", "B"), [("move_x_up",)], ("A", "B")),
        (ABC, ("A", "B"), [("move_x_down",)], ("C", "B")),
        (ABC, ("A", "B"), [("move_y_up",)], ("A", "C")),
        (ABC, ("A", "B"), [("move_y_down",)], ("A", "A")),
        (["A"], ("A", "A"), [("move_x", 1)], ("A", "A")),
    ],
)
def test_name_steps(qtbot, names, pair, steps, after):
    w = built_window(qtbot, names, pair)
    redraws = Recorder(w, "updatePlot")
    for name, *args in steps:
        getattr(w, name)(*args)
    assert w.P.curr_xy == after
    assert indices(w) == (names.index(after[0]), names.index(after[1]))
    assert redraws.calls and redraws.calls[-1] == (True,)


@pytest.mark.parametrize("names, pair", [([], (None, None)), (ABC, ("Z", "A"))])
def test_name_steps_do_nothing_without_a_known_name(qtbot, names, pair):
    w = built_window(qtbot)
    w.P.setCN(names)
    w.P.curr_xy = pair
    redraws = Recorder(w, "updatePlot")
    w.move_x(1)
    w.move_x_down()
    assert w.P.curr_xy == pair and redraws.calls == []


@pytest.mark.parametrize(
    "steps, fx, fy",
    [
        (["move_fx"], "imag", "mag"),
        (["move_fy"], "real", "phase"),
        (["move_fx", "move_fx", "move_fx"], "mag", "mag"),
        (["move_fy"] * 5, "real", "mag"),
    ],
)
def test_form_steps(qtbot, steps, fx, fy):
    w = built_window(qtbot, ABC, ("A", "B"))
    for step in steps:
        getattr(w, step)()
    rec = w.P.xyfm[("A", "B")]
    assert (rec["fx"], rec["fy"]) == (fx, fy)
    assert (w.fx.currentText(), w.fy.currentText()) == (fx, fy)
    assert list(w.P.xyfm) == [("A", "B")]


def test_user_choices_through_the_selectors(qtbot):
    w = built_window(qtbot, ABC, ("A", "B"))
    w.P.D[0] = [[1, 2], [3 + 4j, -1], [7, 8]]
    w.updatePlot(True)
    w.show()
    # choosing an item in a real selector runs its handler with the item's text
    w.ycb.activated[str].emit("C")
    assert w.P.curr_xy == ("A", "C")
    assert w.plots[0].getData()[1].tolist() == [7, 8]
    w.fx.activated[str].emit("phase")
    assert w.P.xyfm[("A", "C")]["fx"] == "phase" and w.fx.currentIndex() == 1
    assert w.P.xyfm[("A", "B")]["fx"] == "real"  # other pairs keep their forms
    w.xcbOnChanged("A")  # the x name already current: same pair, redrawn
    assert w.P.curr_xy == ("A", "C")


def test_angle_round_trip_for_every_position(qtbot):
    w = built_window(qtbot, ABC, ("A", "B"))
    handler = Recorder(w, "XangOnChanged")
    for p in list(range(1, 3601)) + [0]:
        handler.calls.clear()
        w.angX.setValue(p)  # as a user's move: the slider's signal runs the handler
        assert handler.calls == [(p,)]  # showing the stored angle leaves the slider where it is
        assert w.P.xyfm[("A", "B")]["rx"] == ((2 * np.pi) * p) / 3600
        assert w.angX.value() == p
    w.YangOnChanged(1800)
    assert w.P.xyfm[("A", "B")]["ry"] == math.pi and w.angY.value() == 1800


@pytest.mark.parametrize(
    "slider, start, method, end",
    [
        ("angX", 0, "rxminus", 3500),
        ("angX", 3550, "rxplus", 50),
        ("angX", 3600, "rxplus", 100),
        ("angX", 3600, "rxminus", 3500),
        ("angY", 0, "ryminus", 3500),
        ("angY", 3550, "ryplus", 50),
    ],
)
def test_angle_steps_wrap(qtbot, slider, start, method, end):
    w = built_window(qtbot, ABC, ("A", "B"))
    getattr(w, slider).setValue(start)
    getattr(w, method)()
    assert getattr(w, slider).value() == end
    key = "rx" if slider == "angX" else "ry"
    assert w.P.xyfm[("A", "B")][key] == ((2 * np.pi) * end) / 3600


def test_thirty_six_steps_turn_once(qtbot):
    w = built_window(qtbot, ABC, ("A", "B"))
    seen = []
    w.angX.valueChanged.connect(seen.append)
    for _ in range(36):
        w.rxplus()
    assert seen == list(range(100, 3600, 100)) + [0] and w.angX.value() == 0


def test_each_pair_keeps_its_angles(qtbot):
    w = built_window(qtbot, ABC, ("A", "B"))
    w.angX.setValue(900)
    assert w.P.xyfm[("A", "B")]["rx"] == math.pi / 2
    w.xcbOnChanged("C")
    assert w.P.curr_xy == ("C", "B") and w.angX.value() == 0
    assert w.P.xyfm[("C", "B")]["rx"] == 0 and w.P.xyfm[("A", "B")]["rx"] == math.pi / 2
    w.xcbOnChanged("A")
    assert w.angX.value() == 900


def test_mode_switches(qtbot):
    w = built_window(qtbot, ABC, ("B", "C"))
    w.T.setCN(["u", "v"])
    radio = Recorder(w, "RadioClick")
    redraws = Recorder(w, "updatePlot")
    w.point_click()  # already shown: nothing happens
    assert radio.calls == [] and redraws.calls == []
    w.trace_click()
    assert w.mode == "T" and len(radio.calls) == 2
    assert [w.xcb.itemText(i) for i in range(w.xcb.count())] == ["u", "v"]
    assert w.T.curr_xy == ("u", "v") and indices(w) == (0, 1)
    w.point_click()
    assert w.mode == "P" and w.P.curr_xy == ("B", "C") and indices(w) == (1, 2)


def test_traces_without_names(qtbot):
    w = built_window(qtbot, ABC, ("A", "B"))
    w.angX.setValue(500)
    w.trace_click()
    assert w.xcb.count() == w.ycb.count() == 0
    assert w.T.curr_xy == (None, None)
    assert w.T.xyfm == {(None, None): {"fx": "real", "fy": "mag", "rx": 0, "ry": 0}}
    assert (w.fx.currentText(), w.fy.currentText(), w.angX.value(), w.angY.value()) == ("real", "mag", 0, 0)


def test_update_comb_runs_no_handler(qtbot):
    w = built_window(qtbot)
    w.P.setCN(["A", "B"])
    handlers = [Recorder(w, n) for n in ("xcbOnChanged", "ycbOnChanged", "updatePlot")]
    w.update_comb()
    for cb in (w.xcb, w.ycb):
        assert [cb.itemText(i) for i in range(cb.count())] == ["A", "B"]
    assert all(h.calls == [] for h in handlers)


# ---------------------------------------------------------------- keyboard


def press(w, key, modifiers=Qt.NoModifier, text=""):
    event = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, key, modifiers, text)
    QtWidgets.QApplication.sendEvent(w, event)


def test_key_table():
    assert list(RTP.actions) == [87, 16777235, 83, 16777237, 65, 16777234, 68, 16777236, 80, 84, 82, 86, 81, 90, 69, 67]
    assert all(type(k) is int for k in RTP.actions)
    assert [f.__name__ for f in RTP.actions.values()] == [
        "move_y_down", "move_y_down", "move_y_up", "move_y_up", "move_x_down", "move_x_down", "move_x_up",
        "move_x_up", "point_click", "trace_click", "move_fx", "move_fy", "rxminus", "ryminus", "rxplus", "ryplus",
    ]
    assert RTP.actions[87] is vars(RTP)["move_y_down"]


@pytest.mark.parametrize(
    "keys, pair",
    [
        ([Qt.Key_W], ("A", "A")),
        ([Qt.Key_W, Qt.Key_Up], ("A", "C")),
        ([Qt.Key_W, Qt.Key_Up, Qt.Key_S], ("A", "A")),
        ([Qt.Key_Down], ("A", "C")),
        ([Qt.Key_D], ("B", "B")),
        ([Qt.Key_D, Qt.Key_Left], ("A", "B")),
        ([Qt.Key_A], ("C", "B")),
        ([Qt.Key_Right, Qt.Key_Right, Qt.Key_Right], ("A", "B")),
    ],
)
def test_keys_step_the_pair(qtbot, keys, pair):
    w = built_window(qtbot, ABC, ("A", "B"))
    for key in keys:
        press(w, key)
    assert w.P.curr_xy == pair


@pytest.mark.parametrize(
    "modifiers, text",
    [(Qt.NoModifier, "w"), (Qt.ShiftModifier, "W"), (Qt.ControlModifier, "\x17"), (Qt.AltModifier, "w")],
)
def test_modifiers_are_not_looked_at(qtbot, modifiers, text):
    w = built_window(qtbot, ABC, ("A", "B"))
    press(w, Qt.Key_W, modifiers, text)
    assert w.P.curr_xy == ("A", "A")
    press(w, Qt.Key_Up, modifiers | Qt.KeypadModifier)
    assert w.P.curr_xy == ("A", "C")


def test_real_key_clicks_reach_the_window(qtbot):
    w = built_window(qtbot, ABC, ("A", "B"))
    w.show()
    qtbot.waitExposed(w)
    QTest.keyClick(w, Qt.Key_D)
    QTest.keyClick(w, Qt.Key_W, Qt.ShiftModifier)
    assert w.P.curr_xy == ("B", "A")


@pytest.mark.parametrize("key", [Qt.Key_X, Qt.Key_0, Qt.Key_9, Qt.Key_Escape, Qt.Key_Space, Qt.Key_F1])
def test_unmapped_keys_change_nothing(qtbot, key):
    w = built_window(qtbot, ABC, ("A", "B"))
    redraws = Recorder(w, "updatePlot")
    press(w, key)
    assert w.P.curr_xy == ("A", "B") and redraws.calls == [] and w.mode == "P"


def test_mode_keys(qtbot):
    w = built_window(qtbot, ABC, ("C", "A"))
    w.T.setCN(["u", "v"])
    redraws = Recorder(w, "updatePlot")
    press(w, Qt.Key_P)
    assert w.mode == "P" and redraws.calls == []
    press(w, Qt.Key_T)
    assert w.mode == "T" and w.xcb.itemText(0) == "u" and w.T.curr_xy == ("u", "v")
    press(w, Qt.Key_P)
    assert w.mode == "P" and w.P.curr_xy == ("C", "A") and indices(w) == (2, 0)


@pytest.mark.parametrize(
    "keys, record, sliders",
    [
        ([Qt.Key_R], {"fx": "imag"}, (0, 0)),
        ([Qt.Key_V] * 5, {"fy": "mag"}, (0, 0)),
        ([Qt.Key_Q], {"rx": ((2 * np.pi) * 3500) / 3600}, (3500, 0)),
        ([Qt.Key_E, Qt.Key_E], {"rx": ((2 * np.pi) * 200) / 3600}, (200, 0)),
        ([Qt.Key_Z], {"ry": ((2 * np.pi) * 3500) / 3600}, (0, 3500)),
        ([Qt.Key_C] * 36, {"ry": 0.0}, (0, 0)),
    ],
)
def test_form_and_angle_keys(qtbot, keys, record, sliders):
    w = built_window(qtbot, ABC, ("A", "B"))
    for key in keys:
        press(w, key)
    rec = w.P.xyfm[("A", "B")]
    assert {k: rec[k] for k in record} == record
    assert (w.angX.value(), w.angY.value()) == sliders


def test_keys_without_names(qtbot):
    w = built_window(qtbot)
    for key in (Qt.Key_W, Qt.Key_S, Qt.Key_A, Qt.Key_D):
        press(w, key)
    assert w.P.curr_xy == (None, None) and w.P.xyfm == {}
    for key in (Qt.Key_R, Qt.Key_V, Qt.Key_Q, Qt.Key_E, Qt.Key_Z, Qt.Key_Z, Qt.Key_C):
        press(w, key)
    assert w.P.xyfm == {(None, None): {"fx": "imag", "fy": "phase", "rx": 0.0, "ry": ((2 * np.pi) * 3500) / 3600}}


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.move_fx(),
        lambda w: w.move_fy(),
        lambda w: w.update_xyfm(),
        lambda w: w.XangOnChanged(100),
        lambda w: w.switch_to_last_option(),
    ],
)
def test_direct_calls_raise_where_qt_calls_print(qtbot, capsys, call):
    w = built_window(qtbot, ABC, ("A", "B"))
    w.P.getf()["fx"] = "nope"
    with pytest.raises(ValueError, match="'nope' is not in list"):
        call(w)
    capsys.readouterr()
    press(w, Qt.Key_R)  # the same failure through a key press is printed, not raised
    w.angX.setValue(700)  # and through the slider's signal
    assert capsys.readouterr().err.count("ValueError: 'nope' is not in list") == 2
    assert w.angX.value() == 700 and w.P.xyfm[("A", "B")]["rx"] == ((2 * np.pi) * 700) / 3600
