"""The multi-plot main window: construction, the panel grid, the column keys, the update tick and axis linking."""

import gc
import queue
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from colorama import Fore
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtCore import QEvent, Qt
from PyQt5.QtGui import QKeyEvent
from PyQt5.QtWidgets import QApplication

from kelvra.Utils.multicharter import charter, mulgrapher

from processes import run_python

DEFAULT_COLORS = [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70), (25, 30, 50)]


def make_window(qtbot, fifo=None, **kw):
    w = mulgrapher.MainWindow(**kw)
    qtbot.addWidget(w)
    w.init_box_store(queue.Queue() if fifo is None else fifo)
    return w


@pytest.fixture
def win(qtbot, capsys):
    """A window whose ticks the test makes itself."""
    w = make_window(qtbot)
    w.timer.stop()
    capsys.readouterr()
    yield w
    w.clear_pw()
    gc.collect()


def feed(w, *items):
    for item in items:
        w.q.fifo.put(item)


def key(w, text, k=0):
    QApplication.sendEvent(w, QKeyEvent(QEvent.KeyPress, k, Qt.NoModifier, text))


def grid_positions(w):
    return [w.layout.getItemPosition(w.layout.indexOf(p))[:2] for p in w.pws]


def curve_data(panel, roll):
    """The data last given to a roll's curve (empty lists for none)."""
    x, y = panel.plots[roll].getOriginalDataset()
    return ([] if x is None else list(x)), ([] if y is None else list(y))


# ---------------------------------------------------------------- construction


def test_construction_prints_colours_and_builds_the_window(qtbot, capsys):
    w = make_window(qtbot)
    out = capsys.readouterr().out.splitlines()
    assert out == [f"{i} {c}" for i, c in enumerate(DEFAULT_COLORS)] + [str(DEFAULT_COLORS)]
    assert w.clr == DEFAULT_COLORS
    assert (w.ncol, w.ncol_flag, w.minh, w.pws, w.new_pws_flag) == (3, False, 350, [], True)
    assert w.isVisible() and w.windowTitle() == "Scroll multi view"
    assert (w.minimumWidth(), w.minimumHeight()) == (700, 500)
    assert w.styleSheet() == mulgrapher.style
    assert w.centralWidget() is w.scroll and w.scroll.widget() is w.widget and w.widget.layout() is w.layout
    assert w.scroll.verticalScrollBarPolicy() == Qt.ScrollBarAlwaysOn
    assert w.scroll.horizontalScrollBarPolicy() == Qt.ScrollBarAlwaysOff
    assert w.scroll.widgetResizable()
    assert w.dock.widget() is w.ab and w.dockWidgetArea(w.dock) == Qt.TopDockWidgetArea
    assert w.dock.features() == QtWidgets.QDockWidget.DockWidgetMovable and not w.dock.isFloating()
    assert w.dock.allowedAreas() == Qt.TopDockWidgetArea | Qt.BottomDockWidgetArea
    assert w.timer.isActive() and w.timer.interval() == 250
    assert (w.q.rt, w.q.ab, w.q.p, w.q.t) == (w, w.ab, w.p, w.t)
    assert (w.ab.rt, w.ab.pdb, w.ab.tdb) == (w, w.p, w.t) and w.ab.pb.isChecked()
    assert mulgrapher.MainWindow.__bases__ == (QtWidgets.QMainWindow,)


@pytest.mark.parametrize(
    "given, expected",
    [
        ([(1, 2, 3), (4, 5, 6)], [(1, 2, 3), (4, 5, 6)] + DEFAULT_COLORS[2:]),
        ([(k, k, k) for k in range(6)] + [(1, 2), "junk"], [(k, k, k) for k in range(6)]),
    ],
)
def test_given_colours_replace_the_leading_defaults(qtbot, given, expected):
    w = make_window(qtbot, given_colors=given)
    assert w.clr == expected
    w.add_pw()
    assert w.pws[0].plots[0].opts["pen"]["color"] == expected[0]


@pytest.mark.parametrize("bad", [(1, 2), (1, 2, "3"), (1, 2, 3.0)])
def test_a_colour_that_is_not_three_ints_stops_construction(qtbot, bad):
    with pytest.raises(AssertionError, match="^please input 3 int as a tuple to express one color$"):
        mulgrapher.MainWindow(given_colors=[(1, 2, 3), bad])


# ---------------------------------------------------------------- columns and grid


@pytest.mark.parametrize("value, ncol, raised", [(0, 1, True), (15, 10, True), (2.7, 2, True), ("5", 5, True), (3, 3, False)])
def test_set_ncol_keeps_1_to_10(win, value, ncol, raised):
    win.set_ncol(value)
    assert (win.ncol, win.ncol_flag) == (ncol, raised)


def test_set_ncol_refuses_what_int_refuses(win):
    with pytest.raises(ValueError):
        win.set_ncol("x")
    assert (win.ncol, win.ncol_flag) == (3, False)


@pytest.mark.parametrize(
    "start, text, ncol",
    [(3, "-", 2), (3, "_", 2), (3, "+", 4), (3, "=", 4), (3, "x", 3), (1, "-", 1), (10, "+", 10)],
)
def test_column_keys(win, start, text, ncol):
    win.ncol = start
    key(win, text)
    assert win.ncol == ncol and win.ncol_flag is (ncol != start)


def test_panels_fill_rows_from_row_1_and_follow_the_column_count(win):
    win.update()  # the first tick builds the (empty) pair list's panels
    for _ in range(5):
        win.add_pw()
    assert grid_positions(win) == [(1, 0), (1, 1), (1, 2), (2, 0), (2, 1)]
    assert all(p.rt is win and p.minimumHeight() == 350 for p in win.pws)
    win.set_ncol(2)
    assert grid_positions(win) == [(1, 0), (1, 1), (1, 2), (2, 0), (2, 1)]  # not before the tick
    win.update()
    assert grid_positions(win) == [(1, 0), (1, 1), (2, 0), (2, 1), (3, 0)] and not win.ncol_flag
    QApplication.processEvents()
    assert all(p.isVisible() for p in win.pws)


def test_del_pw_and_rem_pw_remove_and_re_lay_out(win):
    panels = [win.add_pw() for _ in range(5)]
    win.del_pw()
    assert win.pws == panels[:4] and panels[4].parent() is None
    win.del_pw(0)
    assert win.pws == panels[1:4]
    win.del_pw(7)
    assert win.pws == panels[1:4]
    win.rem_pw(panels[2])
    assert win.pws == [panels[1], panels[3]] and panels[2].parent() is None
    assert grid_positions(win) == [(1, 0), (1, 1)]
    with pytest.raises(ValueError):
        win.rem_pw(panels[0])
    win.clear_pw()
    assert win.pws == [] and win.layout.count() == 0
    win.del_pw()
    assert win.pws == []


def test_gen_pws_labels_panels_then_links(win, monkeypatch):
    links = []
    monkeypatch.setattr(win, "do_link", lambda: links.append(len(win.pws)))
    win.gen_pws([])
    assert links == [0] and win.pws == []
    win.gen_pws([("a", "b"), ("a", 3)])
    assert [(p.xname, p.yname, p.XLabel.text(), p.YLabel.text()) for p in win.pws] == [
        ("a", "b", "X:a", "Y:b"),
        ("a", 3, "X:a", "Y:3"),
    ]
    with pytest.raises(ValueError):
        win.gen_pws([("c", "d"), ("e", "f", "g")])
    assert len(win.pws) == 3 and links == [0, 2]


# ---------------------------------------------------------------- the tick


def test_first_tick_without_panels_lowers_the_flags(win):
    win.update()
    assert (win.ab.xypairs_dirty, win.ab.link_dirty, win.new_pws_flag, win.p.dirty) == (False, False, False, False)
    assert win.ab.xyfm_dirty and win.pws == []


def test_tick_drains_queue_with_exact_output_and_draws(win, capsys):
    feed(
        win,
        ("PN", ["t", "a", "b"]),
        ("PXY", "(t, a;b)"),
        ["bad"],
        *[("PD", [k, 10 + k, 20 + k]) for k in range(4)],
        ("PD", [1]),
    )
    win.update()
    assert capsys.readouterr().out == (
        Fore.RED + " QueueHandler - fifo Content must be tuple\n"
        + Fore.RED + " -PointDataBox\n-ap\n-Length Must be same\nthe CN : ['t', 'a', 'b']\ngiven data : [1]\n"
    )
    assert [(p.xname, p.yname) for p in win.pws] == [("t", "a"), ("t", "b")]
    assert curve_data(win.pws[0], 0) == ([0, 1, 2, 3], [10, 11, 12, 13])
    assert curve_data(win.pws[1], 0) == ([0, 1, 2, 3], [20, 21, 22, 23])
    assert all(curve_data(p, i) == ([], []) for p in win.pws for i in range(1, 6))


def test_rolls_reach_their_curves(win):
    feed(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"))
    for r in range(7):
        feed(win, ("PD", [r, r * 10]), ("ROLL", None))
    feed(win, ("PD", [99, 990]))
    win.update()
    panel = win.pws[0]
    assert curve_data(panel, 0) == ([99], [990])
    assert [curve_data(panel, i) for i in range(1, 6)] == [([r], [r * 10]) for r in (6, 5, 4, 3, 2)]


def test_traces_are_cut_to_the_shorter_length_and_forms_applied(win):
    values = np.exp(1j * np.linspace(0.1, 3.0, 7)) * 2
    win.ab.tb.setChecked(True)
    feed(win, ("TN", ["f", "z"]), ("TXY", "(f,z)"), ("TD", [np.arange(10.0), values]))
    win.update()
    x, y = curve_data(win.pws[0], 0)
    np.testing.assert_allclose(x, np.arange(7.0))
    np.testing.assert_allclose(y, np.abs(values))  # the form choosers start at "mag"
    win.ab.ts.fx.set_idx(2)  # real
    win.ab.ts.fy.set_idx(1)  # phase
    win.update()
    x, y = curve_data(win.pws[0], 0)
    np.testing.assert_allclose(y, np.angle(values))
    assert all(curve_data(win.pws[0], i) == ([], []) for i in range(1, 6))


def test_clear_history_empties_only_the_shown_box(win):
    feed(win, ("PN", ["x", "y"]), ("PXY", "(x,y)"), ("PD", [1, 2]), ("ROLL", None), ("PD", [3, 4]))
    feed(win, ("TN", ["f", "s"]), *[("TD", [np.arange(3.0) + k, np.arange(3.0)]) for k in range(3)])
    win.update()
    points = list(win.p.box)
    newest = win.t.box[0]
    win.ab.tb.setChecked(True)
    feed(win, ("TXY", "(f,s)"))
    win.update()
    assert curve_data(win.pws[0], 1)[0] == [1.0, 2.0, 3.0]
    win.ab.CR.click()
    win.ab.CR.click()
    win.update()
    assert win.ab.CR_flag is False
    assert win.t.box[0] is newest and win.t.box[1:] == [[]] * 10
    assert win.p.box == points
    assert curve_data(win.pws[0], 0)[0] == [2.0, 3.0, 4.0]
    assert all(curve_data(win.pws[0], i) == ([], []) for i in range(1, 6))
    # later sets keep the entry count; the shown rolls are entries 0 to 5
    feed(win, ("TD", [np.arange(2.0), np.arange(2.0)]))
    win.update()
    assert len(win.t.box) == 11 and curve_data(win.pws[0], 1)[0] == [2.0, 3.0, 4.0]


def linked(w):
    """(X link, Y link) of each panel, as positions of the panels linked to."""
    vbs = [p.plotItem.vb for p in w.pws]

    def pos(view):
        return None if view is None else vbs.index(view)

    return [(pos(vb.linkedView(0)), pos(vb.linkedView(1))) for vb in vbs]


@pytest.mark.parametrize(
    "lnkx, lnky, expected",
    [
        (True, True, [(1, 1), (3, 3), (None, None), (None, None)]),
        (True, False, [(1, None), (3, None), (None, None), (None, None)]),
        (False, True, [(None, 1), (None, 3), (None, None), (None, None)]),
        (False, False, [(None, None)] * 4),
    ],
)
def test_axes_link_along_panels_of_the_same_x_channel(win, lnkx, lnky, expected):
    feed(win, ("PN", ["a", "b", "c", "d", "e", "f"]), ("PXY", "(a,b;c)(d,e)(a,f)"))
    win.ab.ps.linkx.setChecked(True)
    win.ab.ps.linky.setChecked(True)
    win.update()
    assert [(p.xname, p.yname) for p in win.pws] == [("a", "b"), ("a", "c"), ("d", "e"), ("a", "f")]
    assert linked(win) == [(1, 1), (3, 3), (None, None), (None, None)]
    win.ab.ps.linkx.setChecked(lnkx)
    win.ab.ps.linky.setChecked(lnky)
    win.update()
    assert linked(win) == expected and win.ab.link_dirty is False


def test_rebuild_and_link_change_in_one_tick_link_twice(win, monkeypatch):
    calls = []
    real = win.do_link
    monkeypatch.setattr(win, "do_link", lambda: (calls.append(len(win.pws)), real()))
    feed(win, ("PN", ["a", "b", "c"]), ("PXY", "(a,b;c)"))
    win.ab.ps.linkx.setChecked(True)
    win.update()
    assert calls == [2, 2] and linked(win) == [(1, None), (None, None)]


def test_log_choices_reach_every_panel_at_every_tick(win):
    feed(win, ("PN", ["a", "b", "c"]), ("PXY", "(a,b)"), ("PD", [1.0, 10.0, 100.0]))
    win.ab.ps.ly.setChecked(True)
    win.update()
    ctrl = win.pws[0].plotItem.ctrl
    assert (ctrl.logXCheck.isChecked(), ctrl.logYCheck.isChecked()) == (False, True)
    ctrl.logYCheck.setChecked(False)  # the panel's own choice is replaced at the next tick
    win.update()
    assert ctrl.logYCheck.isChecked()
    feed(win, ("PXY", "(a,b;c)"))
    win.update()
    assert all(p.plotItem.ctrl.logYCheck.isChecked() for p in win.pws) and len(win.pws) == 2


def test_new_panels_are_fitted_once(win, monkeypatch):
    fits = []
    monkeypatch.setattr(charter.PW, "ar", lambda self: fits.append(self))
    feed(win, ("PN", ["a", "b", "c"]), ("PXY", "(a,b;c)"), ("PD", [1, 2, 3]))
    win.update()
    assert fits == win.pws and win.new_pws_flag is False
    feed(win, ("PD", [4, 5, 6]))
    win.update()
    win.update()
    assert len(fits) == 2


def test_auto_range_helpers_reach_every_panel(win, monkeypatch):
    feed(win, ("PN", ["a", "b", "c"]), ("PXY", "(a,b;c)"), ("PD", [1, 2, 3]), ("PD", [2, 4, 9]))
    win.update()
    for p in win.pws:
        p.plotItem.vb.disableAutoRange()
        p.plotItem.vb.setRange(xRange=(50, 60), yRange=(50, 60), padding=0)
    win.all_auto_range()
    assert all(p.plotItem.vb.viewRange()[0][0] <= 1 for p in win.pws)
    for p in win.pws:
        p.plotItem.vb.disableAutoRange()
    win.ab.AR.click()  # the bar's AR button is wired to all_enable_auto_range
    assert all(p.plotItem.vb.autoRangeEnabled() == [True, True] for p in win.pws)
    assert win.prepare_pws() is None and win.mouse_click() is None


def test_a_failing_tick_is_reported_and_the_next_tick_draws(win, capsys):
    feed(win, ("PN", ["a", "b"]), ("PXY", "(a,b)"), ("PD", [1, 2]))
    win.update()
    win.ab.fy = "nope"
    feed(win, ("PD", [3, 4]))
    assert win.update() is None
    err = capsys.readouterr().err
    assert "KeyError: 'nope'" in err
    assert win.q.fifo.empty() and win.p.box[0] == [[1, 3], [2, 4]]
    win.ab.fy = "real"
    win.update()
    assert curve_data(win.pws[0], 0) == ([1, 3], [2, 4])


def test_a_bad_pair_text_ends_the_tick_and_later_commands_wait_for_the_next(win, capsys):
    feed(win, ("PN", ["a", "b"]), ("PXY", "(a,b)"), ("PD", [1, 2]))
    win.update()
    feed(win, ("PXY", "(a,b[)"), ("PD", [3, 4]))
    win.update()
    assert "unterminated character set" in capsys.readouterr().err
    assert win.q.fifo.qsize() == 1 and win.ab.xypairs == [("a", "b")]
    win.update()
    assert curve_data(win.pws[0], 0) == ([1, 3], [2, 4])


def test_the_real_timer_drives_the_window(qtbot):
    fifo = queue.Queue()
    w = make_window(qtbot, fifo)
    for item in [("PN", ["t", "v"]), ("PXY", "(t,v)"), ("PD", [0.0, 1.0]), ("PD", [1.0, 3.0])]:
        fifo.put(item)
    qtbot.waitUntil(lambda: len(w.pws) == 1 and curve_data(w.pws[0], 0) == ([0.0, 1.0], [1.0, 3.0]), timeout=5000)
    fifo.put(("PD", [2.0, 5.0]))
    qtbot.waitUntil(lambda: curve_data(w.pws[0], 0)[1] == [1.0, 3.0, 5.0], timeout=5000)
    w.timer.stop()


class SlowQueue(queue.Queue):
    """Every take lasts at least 0.1 ms: 10,000 commands take longer than many ticks' drains."""

    def get(self, *args, **kwargs):
        time.sleep(0.0001)
        return super().get(*args, **kwargs)


def test_a_flood_of_commands_leaves_the_window_answering(qtbot):
    fifo = SlowQueue()
    w = make_window(qtbot, fifo)
    n = 10_000
    fifo.put(("PN", ["k", "v"]))
    fifo.put(("PXY", "(k,v)"))
    for k in range(n):
        fifo.put(("PD", [k, 2 * k]))
    qtbot.waitUntil(lambda: len(w.pws) == 1, timeout=10000)
    # between two ticks the key reaches the window while commands are still waiting
    QApplication.postEvent(w, QKeyEvent(QEvent.KeyPress, Qt.Key_Minus, Qt.NoModifier, "-"))
    qtbot.waitUntil(lambda: w.ncol == 2, timeout=10000)
    assert not fifo.empty()
    qtbot.waitUntil(lambda: fifo.empty() and len(curve_data(w.pws[0], 0)[0]) == n, timeout=60000)
    w.timer.stop()
    assert w.p.box[0] == [list(range(n)), list(range(0, 2 * n, 2))]


def test_grid_png_with_live_data(qtbot, tmp_path):
    w = make_window(qtbot, _NCol_=2, _min_h_=200)
    w.timer.stop()
    w.resize(900, 650)
    t = np.linspace(0, 1, 50)
    feed(w, ("PN", ["t", "a", "b", "c", "d"]), ("PXY", "(t,a;b;c;d)"))
    for k in range(50):
        feed(w, ("PD", [t[k], 0.4 + 0.1 * np.sin(6 * t[k]), 0.55, t[k], 1 - t[k]]))
    w.update()
    for p in w.pws:
        p.plotItem.vb.setRange(xRange=(0, 1), yRange=(0, 1), padding=0)
    qtbot.waitExposed(w)
    QApplication.processEvents()
    assert grid_positions(w) == [(1, 0), (1, 1), (2, 0), (2, 1)]
    path = tmp_path / "grid.png"
    assert w.grab().save(str(path))
    img = QtGui.QImage(str(path))
    # the grab holds device pixels; an application that scales them blends the edges of lines
    ratio = img.width() / w.width()

    def shows(panel, view_point, colour):
        """Whether one of the 3 x 3 pixels at a point of a panel's view (grid lines cross the curves) has
        about the colour."""
        scene = panel.plotItem.vb.mapViewToScene(QtCore.QPointF(*view_point))
        at = panel.viewport().mapTo(w, QtCore.QPoint(int(scene.x()), int(scene.y())))
        x, y = int(at.x() * ratio), int(at.y() * ratio)
        pixels = [QtGui.QColor(img.pixel(x + dx, y + dy)).getRgb()[:3] for dx in (-1, 0, 1) for dy in (-1, 0, 1)]
        return any(max(abs(a - b) for a, b in zip(px, colour)) <= 8 for px in pixels)

    red, background = (200, 0, 0), (6, 6, 8)
    b = w.pws[1]  # (t, b): a flat line at 0.55
    assert shows(b, (0.33, 0.55), red)
    assert shows(b, (0.33, 0.87), background) and not shows(b, (0.33, 0.87), red)
    c = w.pws[2]  # (t, c): the diagonal
    assert shows(c, (0.62, 0.62), red)
    assert shows(c, (0.62, 0.13), background) and not shows(c, (0.62, 0.13), red)

GUARD_SCRIPT = textwrap.dedent(
    """
    import queue, sys
    from PyQt5.QtWidgets import QApplication
    app = QApplication.instance() or QApplication([])
    from kelvra.Utils.multicharter import mulgrapher
    sys.excepthook = sys.__excepthook__
    fifo = queue.Queue()
    w = mulgrapher.MainWindow()
    w.init_box_store(fifo)
    for item in [("PN", ["a", "b"]), ("PXY", "(a,b)"), ("PD", ["x", None])]:
        fifo.put(item)
    ticks = []

    def check():
        ticks.append(1)
        if len(ticks) == 3:
            fifo.put(("PN", ["a", "b", "c"]))
            fifo.put(("PD", [1.0, 2.0, 3.0]))
        if len(ticks) == 6:
            x, y = w.pws[0].plots[0].getOriginalDataset()
            print("alive", x.tolist(), y.tolist())
            app.quit()

    from PyQt5.QtCore import QTimer
    probe = QTimer()
    probe.timeout.connect(check)
    probe.start(250)
    app.exec_()
    """
)


def test_tick_errors_under_qt_do_not_end_the_process():
    res = subprocess.run([sys.executable, "-c", GUARD_SCRIPT], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert "ufunc 'absolute' did not contain a loop" in res.stderr  # the text values' ticks failed
    assert "alive [1.0] [2.0]" in res.stdout


NO_ASSERT_SCRIPT = textwrap.dedent(
    """
    import queue
    from PyQt5.QtWidgets import QApplication
    app = QApplication.instance() or QApplication([])
    from kelvra.Utils.multicharter import mulgrapher
    w = mulgrapher.MainWindow(given_colors=[(1, 2), (1, 2, "3")])
    print(w.clr[:3])
    """
)


def test_colour_checks_are_assertions():
    res = run_python(NO_ASSERT_SCRIPT, optimize=True)
    assert res.stdout.splitlines()[-1] == "[(1, 2), (1, 2, '3'), (40, 80, 150)]"


@pytest.mark.parametrize(
    "module, sources",
    [
        ("charter", ["chart_style"]),
        ("cmd_feed", ["chart_style"]),
        ("mulgrapher", ["chart_style", "box_store", "tuner", "charter", "cmd_feed"]),
    ],
)
def test_modules_take_the_public_names_of_what_they_star_import(module, sources):
    import importlib

    from kelvra.Utils import common

    mod = importlib.import_module("kelvra.Utils.multicharter." + module)
    own = {"charter": {"PW", "PWS", "pc", "hasCliper"}, "cmd_feed": {"QueueHandler"}, "mulgrapher": {"MainWindow"}}
    for source in sources:
        src = importlib.import_module("kelvra.Utils.multicharter." + source)
        for name in vars(src):
            if not name.startswith("_") and name not in own[module]:
                assert getattr(mod, name) is getattr(src, name), (source, name)
    assert mod.cm is common


NO_CLIPBOARD_SCRIPT = textwrap.dedent(
    """
    import sys
    sys.modules["pyperclip"] = None  # its import now raises
    from kelvra.Utils.multicharter import charter
    print(charter.hasCliper, hasattr(charter, "pc"))
    """
)


def test_charter_without_the_clipboard_package():
    res = subprocess.run([sys.executable, "-c", NO_CLIPBOARD_SCRIPT], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["False", "False"]
