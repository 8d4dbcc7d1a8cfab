"""The real-time window's process side: run with its application and 50 ms timer, the tick that
drains the queue (errors printed and passed over, a budget per tick so that input is served under a
flood), the window run in a spawned process fed by a real multiprocessing queue, and what the seven
layers look like on screen."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets

import kelvra.Utils.grapher as grapher
from kelvra.Utils.grapher import CN, RTP, Angle, Points, PRoll, Traces

import grapher_support
from displays import display_without_server, env_without_display
from grapher_support import ListQueue, built_window, curves_of

Qt = QtCore.Qt


class ClosingQueue(ListQueue):
    """Hands out its items; at "stop" it reports empty from then on and closes the window from the
    event loop. `on_get` runs at every get."""

    def __init__(self, items, window, on_get=None):
        super().__init__(items)
        self.window, self.on_get, self.closing = window, on_get, False

    def empty(self):
        return self.closing or super().empty()

    def get(self):
        item = super().get()
        if self.on_get:
            self.on_get(self)
        if isinstance(item, str) and item == "stop":
            self.closing = True
            QtCore.QTimer.singleShot(0, self.window.close)
            return Angle(None)
        return item


def run_in_session(w, fifo):
    """run in the test session, whose application may hold other windows: closing ours then need not
    end the loop, so the loop is also ended once the window has closed (a window run in a process
    of its own returns by itself: see the spawned-process test). A guard ends it should the test's
    own close never come."""
    app = QtWidgets.QApplication.instance()
    ended = QtCore.QTimer()
    ended.timeout.connect(lambda: None if w.isVisible() else app.quit())
    guard = QtCore.QTimer()
    guard.setSingleShot(True)
    guard.timeout.connect(w.close)
    ended.start(20)
    guard.start(60000)
    try:
        w.run(fifo)
    finally:
        ended.stop()
        guard.stop()
        # Qt posts its own quit event (type 20, not named by PyQt5) when the last window closes;
        # should the loop have ended before taking it, it must not end the session's later loops.
        QtCore.QCoreApplication.removePostedEvents(app, 20)


def test_run_shows_the_window_drains_and_returns_when_closed(qtbot):
    app = QtWidgets.QApplication.instance()
    w = RTP()
    qtbot.addWidget(w)
    shown = []
    late = [Points([7, 7]), Points([8, 8])]
    fifo = ClosingQueue(
        [CN("P", ["A", "B"]), Points([1, 2]), Points([3, 4]), "stop"] + late,
        w,
        on_get=lambda q: shown.append((w.isVisible(), w.timer.interval(), w.timer.isActive())),
    )
    run_in_session(w, fifo)
    # the test session's application is used, not a second one
    assert QtWidgets.QApplication.instance() is app
    assert w.fifo is fifo and shown[0] == (True, 50, True)
    assert not w.isVisible() and not w.timer.isActive()
    assert w.P.D[0] == [[1, 3], [2, 4]] and curves_of(w)[0] == ([1.0, 3.0], [2.0, 4.0])
    assert fifo.items == late  # what was still queued stays unread


def test_a_flood_leaves_room_for_key_presses_between_ticks(qtbot):
    w = RTP()
    qtbot.addWidget(w)
    n = 3000
    values = list(np.linspace(0, 1, 1000))
    seen = {}

    def on_get(q):
        if q.gets == 1:  # inside the first tick: a key press waits in the event queue
            QtWidgets.QApplication.postEvent(w, QtGui.QKeyEvent(QtCore.QEvent.KeyPress, Qt.Key_T, Qt.NoModifier, "t"))
        if w.mode == "T" and "key" not in seen:
            seen["key"] = q.gets

    items = [CN("P", ["A", "B"])] + [Points([v, v]) for v in values] * (n // len(values)) + ["stop"]
    fifo = ClosingQueue(items, w, on_get)
    run_in_session(w, fifo)
    # the key was handled between two ticks, long before the queue ran dry, and every point arrived
    assert seen["key"] < len(items) // 2
    assert len(w.P.D[0][0]) == n and w.mode == "T"


GUARD_SCRIPT = textwrap.dedent(
    """
    import sys
    from PyQt5 import QtCore, QtGui, QtWidgets
    import kelvra.Utils.grapher as g
    sys.excepthook = sys.__excepthook__

    w = g.RTP()

    def later():
        # a broken settings record makes every form step and angle change fail
        w.P.getf()["fx"] = "nope"
        QtWidgets.QApplication.sendEvent(w, QtGui.QKeyEvent(QtCore.QEvent.KeyPress, QtCore.Qt.Key_R, QtCore.Qt.NoModifier, "r"))
        w.rxplus()
        print("slider", w.angX.value(), flush=True)
        w.P.getf()["fx"] = "real"
        x, y = w.plots[0].getData()
        print("drawn", x.tolist(), y.tolist(), flush=True)
        w.close()

    class Feed:
        items = [g.Points([0, 0]), g.CN("P", ["A", "B"]), g.Points([1, 2]), g.Points([9]),
                 g.Points([3, 4]), g.Traces("bad"), g.Points([5, 6]), "stop"]
        def empty(self):
            return not self.items
        def get(self):
            if len(self.items) == 8:
                QtCore.QTimer.singleShot(60000, w.close)
            item = self.items.pop(0)
            if item == "stop":
                QtCore.QTimer.singleShot(0, later)
                return g.Angle(None)
            return item

    w.run(Feed())
    print("alive", w.P.D[0], flush=True)
    """
)


def test_errors_in_what_qt_calls_are_printed_and_the_window_goes_on():
    proc = subprocess.run([sys.executable, "-c", GUARD_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "slider 100",
        "drawn [1, 3, 5] [2, 4, 6]",
        "alive [[1, 3, 5], [2, 4, 6]]",
    ]
    lines = proc.stderr.splitlines()
    # points before any names, a point of the wrong length, traces before any trace names: each
    # dropped with its error printed, the messages behind them still drawn
    assert lines.count("AssertionError") == 3
    # the R key and the slider's handler each met the broken record
    assert lines.count("ValueError: 'nope' is not in list") == 2


@pytest.mark.parametrize("platform, display, says", [
    (None, None, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
    ("xcb", ":{n}", "no display: no X server answers on DISPLAY=:{n}"),
])
def test_run_without_a_display_raises_instead_of_ending_the_process(platform, display, says):
    """Qt ends the process (SIGABRT) when run makes the window's application and finds no display."""
    n = display_without_server()
    code = "import kelvra.Utils.grapher as g\ntry:\n    g.RTP().run(None)\nexcept RuntimeError as e:\n    print(e)"
    env = env_without_display(platform, display and display.format(n=n))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("RTP.run opens a window, and there is " + says.format(n=n))
    assert "QT_QPA_PLATFORM=offscreen" in proc.stdout


def test_window_in_a_spawned_process_fed_through_a_real_queue():
    trace = np.linspace(0, 1, 5)
    with grapher_support.spawned(grapher_support.run_window) as (inbox, outbox, child):
        for msg in [
            CN("P", ["x", "y", "z"]),
            Points([1.0, -2.0, 0]),
            Points([2.0, 3 + 4j, 0]),
            PRoll(),
            Points([3.0, 1.0, 0]),
            CN("T", ["a", "b"]),
            Traces([trace, 2 * trace]),
            Angle(3),
            "close",
        ]:
            inbox.put(msg)
        report = outbox.get(timeout=120)
        assert outbox.get(timeout=60) == ("returned", False)  # its own application; run returned
        child.join(timeout=60)
        assert child.exitcode == 0
    assert report["visible"] and report["mode"] == "P"
    assert report["P.CN"] == ["x", "y", "z"] and report["xcb"] == ["x", "y", "z"] and report["curr_xy"] == ("x", "y")
    assert report["P.D"][0] == [[3.0], [1.0], [0]] and report["P.D"][1] == [[1.0, 2.0], [-2.0, 3 + 4j], [0, 0]]
    assert report["curves"][0] == ([3.0], [1.0])
    assert report["curves"][1] == ([1.0, 2.0], [2.0, 5.0])  # real part of x, magnitude of y
    assert all(report["curves"][i] == ([], []) for i in range(2, 7))
    assert report["T.CN"] == ["a", "b"]
    np.testing.assert_array_equal(report["T.D"][0][1], 2 * trace)


def test_seven_layers_on_screen(qtbot, tmp_path):
    w = built_window(qtbot)
    w.resize(1000, 700)
    msgs = [CN("P", ["x", "y"])]
    for layer in range(6, -1, -1):  # oldest first; layer k is the line y = k + 1.3, all meet on y = 0
        if layer != 6:
            msgs.append(PRoll())
        msgs += [Points([float(x), layer + 1.3]) for x in range(11)]
        msgs += [Points([11.0, 0.0]), Points([12.0, 0.0])]
    w.fifo = ListQueue(msgs)
    w.update()
    assert w.fifo.items == []
    w.show()
    qtbot.waitExposed(w)
    vb = w.plt.getPlotItem().getViewBox()
    vb.setRange(xRange=(-1, 13), yRange=(-1, 8), padding=0)
    QtWidgets.QApplication.processEvents()
    image = w.grab().toImage()
    path = tmp_path / "seven_layers.png"
    assert image.save(str(path))

    dpr = image.devicePixelRatio()  # a session whose application scales for high DPI grabs more pixels

    def pixel_near(x, y):
        pt = w.plt.mapTo(w, w.plt.mapFromScene(vb.mapViewToScene(QtCore.QPointF(x, y))))
        px, py = round(pt.x() * dpr), round(pt.y() * dpr)
        return [image.pixelColor(px + dx, py + dy).getRgb()[:3] for dx in (0, -1, 1) for dy in (0, -1, 1)]

    for layer, color in enumerate(RTP.colors):
        assert color in pixel_near(4.5, layer + 1.3), layer
    assert (255, 0, 0) in pixel_near(3, 1.3)  # symbols only on the newest layer
    assert (255, 0, 0) not in pixel_near(3, 2.3)
    assert pixel_near(11.5, 0)[0] == (200, 0, 0)  # where all layers meet, the newest lies on top
    assert max(pixel_near(6.5, 7.6)[0]) < 60  # the plot's dark background
    lb = w.xcb_lb.geometry()
    corner = image.pixelColor(round((lb.left() + 1) * dpr), round((lb.top() + 1) * dpr))
    assert corner.getRgb()[:3] == (1, 31, 47)  # the window's style
