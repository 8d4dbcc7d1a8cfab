"""The plot panel PW: curves per roll, labels, keys, the middle-button clipboard copy, the finaliser."""

import gc
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui
from PyQt5.QtCore import QEvent, Qt
from PyQt5.QtGui import QKeyEvent
from PyQt5.QtTest import QTest
from PyQt5.QtWidgets import QApplication

import pyqtgraph as pg
from kelvra.Utils.multicharter import charter

COLORS = [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70), (25, 30, 50)]


class Owner:
    clr = COLORS


@pytest.fixture
def panel(qtbot):
    w = charter.PW(Owner())
    qtbot.addWidget(w)
    w.resize(400, 300)
    w.show()
    qtbot.waitExposed(w)
    return w


class Clipboard:
    """Stands in for the clipboard package: records what is copied."""

    def __init__(self):
        self.copied = []

    def copy(self, text):
        self.copied.append(text)


@pytest.fixture
def clipboard(monkeypatch):
    cb = Clipboard()
    monkeypatch.setattr(charter, "pc", cb, raising=False)
    monkeypatch.setattr(charter, "hasCliper", True)
    return cb


def send_key(w, kind, key, text, mods=Qt.NoModifier):
    QApplication.sendEvent(w, QKeyEvent(kind, key, mods, text))


def press(w, key, text, mods=Qt.NoModifier):
    send_key(w, QEvent.KeyPress, key, text, mods)


def release(w, key, text, mods=Qt.NoModifier):
    send_key(w, QEvent.KeyRelease, key, text, mods)


def view_x(w, pos):
    return w.plotItem.vb.mapSceneToView(pos).x()


@pytest.mark.parametrize("min_h, expected", [((), 300), ((120,), 120)])
def test_new_panel_has_labels_curves_and_settings(qtbot, min_h, expected):
    w = charter.PW(Owner(), *min_h)
    qtbot.addWidget(w)
    assert w.minimumHeight() == expected
    assert (w.XLabel.text(), w.YLabel.text()) == ("X:", "Y:")
    assert (w.XLabel.pos(), w.YLabel.pos()) == (QtCore.QPoint(0, 5), QtCore.QPoint(0, 35))
    assert w.XLabel.parent() is w and w.YLabel.parent() is w
    assert (w.xname, w.yname, w.range_select, w.clippos1, w.clippos2) == ("", "", False, 0, 0)
    assert list(w.plots) == [5, 4, 3, 2, 1, 0]
    widths, sizes = [3, 2, 2, 2, 1, 1], [5, 0, 0, 0, 0, 0]
    for i, curve in w.plots.items():
        assert curve in w.plotItem.listDataItems()
        x, y = curve.getData()
        assert x is None or len(x) == 0
        assert curve.opts["pen"] == {"color": COLORS[i], "width": widths[i]}
        assert curve.opts["symbolBrush"] == COLORS[i]
        assert curve.opts["symbolPen"] == {"width": 0, "color": COLORS[i]}
        assert curve.opts["symbolSize"] == sizes[i]
    # the newest roll is created last, so it is drawn above the others
    assert w.plotItem.listDataItems()[-1] is w.plots[0]
    assert w.plotItem.ctrl.xGridCheck.isChecked() and w.plotItem.ctrl.yGridCheck.isChecked()


@pytest.mark.parametrize("owner", [None, object(), type("Short", (), {"clr": COLORS[:3]})()])
def test_owner_without_six_colours_gives_no_panel(qtbot, owner):
    with pytest.raises((AttributeError, IndexError)):
        charter.PW(owner)


@pytest.mark.parametrize(
    "value, shown",
    [("Vbias", "Vbias"), (3, "3"), (2.5, "2.5"), (1e-05, "1e-05"), (1.5e16, "1.5e+16"), (-0.0001, "-0.0001"), (None, "None")],
)
def test_labels_show_the_value_as_python_prints_it(panel, value, shown):
    panel.set_X_label(value)
    panel.set_Y_label(value)
    assert panel.XLabel.text() == "X:" + shown and panel.YLabel.text() == "Y:" + shown
    assert panel.xname is value and panel.yname is value


def test_ar_and_ear_reach_the_view_box(panel):
    vb = panel.plotItem.vb
    panel.plots[0].setData([0.0, 10.0], [0.0, 100.0])
    vb.setRange(xRange=(50, 60), yRange=(50, 60), padding=0)
    panel.ar()
    (x0, x1), (y0, y1) = vb.viewRange()
    assert x0 <= 0 and x1 >= 10 and y0 <= 0 and y1 >= 100
    vb.disableAutoRange()
    panel.ear()
    assert vb.autoRangeEnabled() == [True, True]


class Recorder:
    """Records the calls of a base-class handler (the event's button, since Qt reuses the event)."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        if len(args) == 2 and isinstance(args[1], QtGui.QMouseEvent):
            args = (args[0], args[1].button())
        self.calls.append(args)


@pytest.mark.parametrize(
    "key, text, mods, fits, pans, mode_while_held",
    [
        (Qt.Key_F, "f", Qt.NoModifier, 2, 0, False),
        (Qt.Key_F, "F", Qt.ShiftModifier, 2, 0, False),
        (Qt.Key_A, "a", Qt.NoModifier, 0, 2, False),
        (Qt.Key_R, "r", Qt.NoModifier, 0, 0, True),
        (Qt.Key_R, "R", Qt.ShiftModifier, 0, 0, True),
        (Qt.Key_R, "\x12", Qt.ControlModifier, 0, 0, False),
        (Qt.Key_F, "\x06", Qt.ControlModifier, 0, 0, False),
        (Qt.Key_Q, "q", Qt.NoModifier, 0, 0, False),
    ],
)
def test_keys_act_at_press_and_release_then_reach_the_base(panel, monkeypatch, key, text, mods, fits, pans, mode_while_held):
    vb = panel.plotItem.vb
    fit, pan = Recorder(), Recorder()
    monkeypatch.setattr(vb, "autoRange", fit)
    monkeypatch.setattr(vb, "setAutoPan", pan)
    base_press, base_release = Recorder(), Recorder()
    monkeypatch.setattr(pg.PlotWidget, "keyPressEvent", base_press, raising=False)
    monkeypatch.setattr(pg.PlotWidget, "keyReleaseEvent", base_release, raising=False)

    press(panel, key, text, mods)
    assert panel.range_select is mode_while_held
    assert len(fit.calls) == fits // 2 and len(pan.calls) == pans // 2
    release(panel, key, text, mods)
    assert panel.range_select is False
    assert len(fit.calls) == fits and len(pan.calls) == pans
    assert pan.calls == [()] * pans  # setAutoPan with no arguments
    assert [c[0] for c in base_press.calls] == [panel] and [c[0] for c in base_release.calls] == [panel]


@pytest.mark.parametrize(
    "r_press, r_release, copied",
    [
        (False, False, "{x2}"),
        ("before", "after", "{x1},{x2}"),   # r held through the click
        ("before", "between", "{x2}"),      # r let go between press and release
        ("between", "after", "{x1},{x2}"),  # r pressed between: the press still recorded its x
    ],
)
def test_middle_click_copies_view_x(panel, clipboard, capsys, r_press, r_release, copied):
    vp = panel.viewport()
    p1, p2 = QtCore.QPoint(60, 100), QtCore.QPoint(250, 120)
    x1, x2 = view_x(panel, p1), view_x(panel, p2)
    assert isinstance(x1, float) and x1 < x2

    def r_key(when):
        if r_press == when:
            press(panel, Qt.Key_R, "r")
        if r_release == when:
            release(panel, Qt.Key_R, "r")

    r_key("before")
    QTest.mousePress(vp, Qt.MiddleButton, Qt.NoModifier, p1)
    r_key("between")
    QTest.mouseRelease(vp, Qt.MiddleButton, Qt.NoModifier, p2)
    r_key("after")
    assert clipboard.copied == [copied.format(x1=x1, x2=x2)]
    assert (panel.clippos1, panel.clippos2) == (x1, x2)
    assert capsys.readouterr().out == "0\nMouse is pressed\nMouse is released\n"


def test_range_copy_before_any_press_writes_initial_zero(panel, clipboard):
    press(panel, Qt.Key_R, "r")
    QTest.mouseRelease(panel.viewport(), Qt.MiddleButton, Qt.NoModifier, QtCore.QPoint(100, 100))
    assert clipboard.copied == ["0," + str(panel.clippos2)]


def test_without_clipboard_package_middle_button_only_prints_flags(panel, monkeypatch, capsys):
    monkeypatch.setattr(charter, "hasCliper", False)
    monkeypatch.setattr(charter, "pc", Clipboard(), raising=False)
    base_press, base_release = Recorder(), Recorder()
    monkeypatch.setattr(pg.PlotWidget, "mousePressEvent", base_press, raising=False)
    monkeypatch.setattr(pg.PlotWidget, "mouseReleaseEvent", base_release, raising=False)
    QTest.mouseClick(panel.viewport(), Qt.MiddleButton, Qt.NoModifier, QtCore.QPoint(100, 100))
    assert capsys.readouterr().out == "0\n"
    assert charter.pc.copied == [] and (panel.clippos1, panel.clippos2) == (0, 0)
    assert base_press.calls == [] and base_release.calls == []


@pytest.mark.parametrize("button", [Qt.LeftButton, Qt.RightButton])
def test_other_buttons_and_double_clicks_go_to_the_base(panel, clipboard, monkeypatch, capsys, button):
    recorders = {name: Recorder() for name in ("mousePressEvent", "mouseReleaseEvent", "mouseDoubleClickEvent")}
    for name, rec in recorders.items():
        monkeypatch.setattr(pg.PlotWidget, name, rec, raising=False)
    vp = panel.viewport()
    QTest.mouseClick(vp, button, Qt.NoModifier, QtCore.QPoint(100, 100))
    QTest.mouseDClick(vp, button, Qt.NoModifier, QtCore.QPoint(100, 100))
    QTest.mouseDClick(vp, Qt.MiddleButton, Qt.NoModifier, QtCore.QPoint(100, 100))
    # every press and release of the button reached the base, none of the middle button did
    for name in ("mousePressEvent", "mouseReleaseEvent"):
        assert recorders[name].calls and {c[1] for c in recorders[name].calls} == {button}
    assert all(c[0] is panel for r in recorders.values() for c in r.calls)
    assert [c[1] for c in recorders["mouseDoubleClickEvent"].calls] == [button, Qt.MiddleButton]


def test_finaliser_line(qtbot, capsys):
    w = charter.PW(Owner())
    gc.collect()
    capsys.readouterr()
    del w
    gc.collect()
    assert capsys.readouterr().out == "Deletated\n"


def test_pws_is_an_empty_class():
    assert charter.PWS.__bases__ == (object,)
    assert vars(charter.PWS()) == {}


def test_panel_png_shows_background_and_newest_roll(panel, tmp_path):
    for i in range(6):
        panel.plots[i].setData(np.linspace(0, 10, 21), np.full(21, i + 0.3))
    panel.plotItem.vb.setRange(xRange=(0, 10), yRange=(-1, 6), padding=0)
    QApplication.processEvents()
    path = tmp_path / "panel.png"
    assert panel.grab().save(str(path))
    img = QtGui.QImage(str(path))
    # the grab holds device pixels; an application that scales them blends the edges of thin lines
    ratio = img.width() / panel.width()

    def shows(view_point, colour):
        """Whether one of the 3 x 3 pixels at a point of the view has about the colour."""
        p = panel.plotItem.vb.mapViewToScene(QtCore.QPointF(*view_point))
        x, y = int(p.x() * ratio), int(p.y() * ratio)
        pixels = [QtGui.QColor(img.pixel(x + dx, y + dy)).getRgb()[:3] for dx in (-1, 0, 1) for dy in (-1, 0, 1)]
        return any(max(abs(a - b) for a, b in zip(px, colour)) <= 8 for px in pixels)

    assert QtGui.QColor(img.pixel(3, img.height() - 3)).getRgb()[:3] == (6, 6, 8)  # background
    assert shows((4.3, 0.3), (200, 0, 0))  # the newest roll, drawn on top
    assert shows((4.3, 1.3), (55, 100, 180))
    assert shows((4.3, 5.3), (25, 30, 50))
    assert not shows((4.3, 2.8), (200, 0, 0)) and not shows((4.3, 2.8), (55, 100, 180))

GUARD_SCRIPT = textwrap.dedent(
    """
    import sys
    from PyQt5 import QtCore
    from PyQt5.QtCore import Qt
    from PyQt5.QtTest import QTest
    from PyQt5.QtWidgets import QApplication
    app = QApplication.instance() or QApplication([])
    from kelvra.Utils.multicharter import charter
    sys.excepthook = sys.__excepthook__

    class Owner:
        clr = [(200, 0, 0)] * 6

    class Broken:
        def copy(self, text):
            raise RuntimeError("no clipboard here")

    w = charter.PW(Owner())
    w.resize(300, 200)
    w.show()
    charter.hasCliper = True
    charter.pc = Broken()
    QTest.mouseClick(w.viewport(), Qt.MiddleButton, Qt.NoModifier, QtCore.QPoint(100, 100))
    copied = []
    charter.pc = type("Ok", (), {"copy": lambda self, t: copied.append(t)})()
    QTest.mouseClick(w.viewport(), Qt.MiddleButton, Qt.NoModifier, QtCore.QPoint(120, 100))
    print("alive", len(copied), copied[0] == str(w.clippos2))
    """
)


def test_failing_clipboard_is_reported_and_panel_keeps_working():
    res = subprocess.run([sys.executable, "-c", GUARD_SCRIPT], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert "RuntimeError: no clipboard here" in res.stderr and "Traceback" in res.stderr
    assert res.stdout.splitlines()[-1] == "alive 1 True"
