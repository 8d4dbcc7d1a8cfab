"""The demo with its live plot windows, as a user without a display meets it: both windows run
offscreen in processes of their own, fed by the instrument server's plot target; at the end of the
run each saves a picture and a summary of what it holds into the run directory and closes. The run
browser opened on the demo's runs folder lists the new run and opens it."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PyQt5 import QtGui, QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from kelvra.Utils import common as cm
from kelvra.Utils import h5_store
from displays import display_without_server
from processes import gone

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
LIMIT = 300  # seconds for a whole demo run, windows included

BIAS = "!bench-sample-bias"
POINT_NAMES = ["current", "current_nA", "comp", "range", BIAS]
ROLL_COLOURS = [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70), (25, 30, 50)]


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """One demo run with its windows offscreen (the test session has no display); returns the
    output, the run directory and the loaded run."""
    cwd = tmp_path_factory.mktemp("demo")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.run([sys.executable, "-P", EXAMPLES / "demo.py", "--runs", "out"], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    run_dir = cwd / "out" / "gate_map"
    return proc.stdout, run_dir, h5_store.load(str(run_dir / "DATA.hdf5"))["LOG_0"]


def summary(run_dir, name):
    with open(run_dir / (name + ".json")) as f:
        return json.load(f)


def test_the_windows_start_offscreen_and_end_with_the_run(demo):
    out, run_dir, _ = demo
    m = re.search(r"launcher: plot windows started \(pids (\d+), (\d+)\) offscreen \(no display\)\n", out)
    assert m, out
    assert all(gone(int(pid)) for pid in m.groups()), out
    assert "did not close" not in out and "plot target:" not in out, out
    pictures = "%s, %s" % (run_dir / "window_multi_plot.png", run_dir / "window_realtime.png")
    assert "launcher: pictures of the plot windows: %s\n" % pictures in out, out
    assert re.search(r"demo: open the runs in the run browser with: \S+ \S*open_browser\.py out\n", out), out


def test_the_multi_plot_window_received_the_sweep(demo):
    _, run_dir, log = demo
    grid = log["DATA_dim"]
    s = summary(run_dir, "window_multi_plot")
    # every command arrived: names, pair text, 441 points and trace sets, one roll per gate step
    assert s["items"] == 3 + 441 + 441 + 21
    assert s["points"]["names"] == POINT_NAMES and s["traces"]["names"] == ["record"]
    # the six rolls are the last six gate rows, the newest first; the trace box the last six traces
    for k, roll in enumerate(s["points"]["rolls"]):
        for name, values in zip(POINT_NAMES, roll):
            np.testing.assert_allclose(values, grid[name][20 - k], rtol=1e-12, err_msg="roll %d %s" % (k, name))
    for k, roll in enumerate(s["traces"]["rolls"]):
        np.testing.assert_allclose(roll[0], grid["record"][20, 20 - k], rtol=1e-12)
    # one panel per point channel against the sweep, each with a curve per roll in the roll's colour
    assert [(p["x"], p["y"]) for p in s["panels"]] == [(BIAS, n) for n in POINT_NAMES[:-1]]
    assert all([r["colour"] for r in p["rolls"]] == [list(c) for c in ROLL_COLOURS] for p in s["panels"])
    assert all(r["points"] == 21 for p in s["panels"] for r in p["rolls"])


def test_the_realtime_window_received_the_sweep(demo):
    _, run_dir, log = demo
    grid = log["DATA_dim"]
    s = summary(run_dir, "window_realtime")
    assert s["items"] == 2 + 441 + 441 + 21
    # the sweep's value comes first, so the window shows the current against the bias
    names = [BIAS] + POINT_NAMES[:-1]
    assert s["points"]["names"] == names and s["traces"]["names"] == ["record"]
    assert s["mode"] == "P" and s["pair"] == [BIAS, "current"]
    assert len(s["points"]["layers"]) == 7
    for k, layer in enumerate(s["points"]["layers"]):
        for name, values in zip(names, layer):
            np.testing.assert_allclose(values, grid[name][20 - k], rtol=1e-12, err_msg="layer %d %s" % (k, name))
    for k, layer in enumerate(s["traces"]["layers"]):
        np.testing.assert_allclose(layer[0], grid["record"][20, 20 - k], rtol=1e-12)
    assert all(c["points"] == 21 for c in s["curves"])


def colour_near(img, pixel, colour, tol=12):
    """Whether one of the 3 x 3 pixels around pixel has about the colour (grid lines and
    neighbouring curves cross the probes)."""
    x0, y0 = pixel
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            x, y = x0 + dx, y0 + dy
            if 0 <= x < img.width() and 0 <= y < img.height():
                c = QtGui.QColor(img.pixel(x, y)).getRgb()[:3]
                if max(abs(a - b) for a, b in zip(c, colour)) <= tol:
                    return True
    return False


def hits(img, curve):
    return sum(colour_near(img, p["pixel"], tuple(curve["colour"])) for p in curve["probes"])


@pytest.mark.parametrize("name", ["window_multi_plot", "window_realtime"])
def test_the_pictures_show_the_curves_in_the_roll_colours(demo, name):
    _, run_dir, _ = demo
    s = summary(run_dir, name)
    img = QtGui.QImage(str(run_dir / (name + ".png")))
    assert not img.isNull() and [img.width(), img.height()] == s["size"]
    # not blank: a window of widgets, text and curves has many colours
    colours = {img.pixel(x, y) for x in range(0, img.width(), 3) for y in range(0, img.height(), 3)}
    assert len(colours) > 100
    # The probes lie on each curve, between neighbouring samples, at the picture's own scale, inside
    # the plot's viewport. The curves of the current against the bias part from the origin with the
    # gate rows' conductances, so every roll shows its colour along its curve; the newest lies on top.
    view, curves = (s["panels"][0]["view"], s["panels"][0]["rolls"]) if name == "window_multi_plot" else (
        s["view"], s["curves"])
    if name == "window_multi_plot":
        assert s["panels"][0]["y"] == "current"
    left, top, width, height = view["viewport"]
    assert all(left <= x < left + width and top <= y < top + height for c in curves for x, y in
               (p["pixel"] for p in c["probes"])), view
    assert tuple(curves[0]["colour"]) == (200, 0, 0)
    assert hits(img, curves[0]) >= 7, curves[0]
    for curve in curves[1:]:
        assert hits(img, curve) >= 4, curve


def test_the_run_browser_lists_and_opens_the_demo_run(demo, qtbot, monkeypatch, tmp_path):
    _, run_dir, _ = demo
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.chdir(run_dir.parent)  # as examples/open_browser.py starts it on the runs folder
    from kelvra.DataView import record_viewer

    w = record_viewer.LogBrowser()
    qtbot.addWidget(w)
    w.show()
    qtbot.waitExposed(w)
    names = [w.log_list.item(i).text() for i in range(w.log_list.count())]
    assert names[:2] == ["..", "gate_map"], names
    w.log_list.setCurrentItem(w.log_list.findItems("gate_map", Qt.MatchExactly)[0])
    QTest.keyClick(w.log_list, Qt.Key_Return)
    assert w.data_path == cm.os_slash(str(run_dir)) + "DATA.hdf5"
    # the opened run is in the console's namespace, as the browser's scripts see it
    W = w.console.globals()["W"]
    assert W["LOG_0"]["DATA_dim"]["current"].shape == (21, 21)
    QtWidgets.QApplication.processEvents()  # the canvas draws what opening asked for while it exists


# ---------------------------------------------------------------- the launcher's pieces in-process


@pytest.fixture
def examples_path():
    sys.path.insert(0, str(EXAMPLES))
    yield
    sys.path.remove(str(EXAMPLES))


@pytest.mark.parametrize("platform, environ, shown", [
    ("linux", {"DISPLAY": ":0"}, True),
    ("linux", {"WAYLAND_DISPLAY": "wayland-0"}, True),
    ("linux", {}, False),
    ("linux", {"DISPLAY": ":0", "CI": "true"}, False),
    ("linux", {"DISPLAY": ":0", "QT_QPA_PLATFORM": "offscreen"}, False),
    ("win32", {}, True),
    ("win32", {"CI": "true"}, False),
])
def test_windows_run_offscreen_without_a_display(examples_path, monkeypatch, platform, environ, shown):
    import plot_windows

    monkeypatch.setattr(plot_windows.sys, "platform", platform)
    assert plot_windows.display_available(environ) is shown


def feed_a_run(target, points=30):
    target.set_pcn("current", "bias")
    target.set_tcn("record")
    for i in range(points):
        if i % 10 == 0:
            target.roll(True)
        target.add_trs(np.arange(5.0) + i)
        target.add_pts(0.1 * i, float(i))


@pytest.fixture
def queue_manager(examples_path):
    import multiprocessing

    import plot_windows

    key = os.urandom(32)
    manager = plot_windows.PlotQueues(authkey=key, ctx=multiprocessing.get_context("spawn"))
    manager.start()
    yield manager, key
    manager.shutdown()


def plot_feed(monkeypatch, address_text, key):
    import plot_windows
    from standin_instruments.drivers import PlotFeed

    monkeypatch.setenv(plot_windows.ENV_ADDRESS, address_text)
    monkeypatch.setenv(plot_windows.ENV_AUTHKEY, key.hex())
    return PlotFeed()


def test_the_plot_target_sends_commands_and_messages_in_order(queue_manager, monkeypatch):
    import pickle

    import plot_windows
    from kelvra.Utils import grapher

    manager, key = queue_manager
    target = plot_feed(monkeypatch, plot_windows.address_to_text(manager.address), key)
    feed_a_run(target)
    target.link.flush()
    chart, realtime = [], []
    for name, got in ((plot_windows.CHART, chart), (plot_windows.REALTIME, realtime)):
        q = manager.plot_queue(name)
        while not q.empty():
            got += pickle.loads(q.get())
    assert chart[:4] == [("PN", ["current", "bias"]), ("PXY", "(bias, current)"), ("TN", ["record"]), ("ROLL", None)]
    assert [c[0] for c in chart[4:7]] == ["TD", "PD", "TD"] and chart[5] == ("PD", [0.0, 0.0])
    assert sum(c[0] == "PD" for c in chart) == 30 and sum(c[0] == "ROLL" for c in chart) == 3
    np.testing.assert_array_equal(chart[-2][1][0], np.arange(5.0) + 29)
    # the real-time window gets the sweep's value first: its default pair is the current against it
    kinds = [type(m) for m in realtime]
    assert kinds[:4] == [grapher.CN, grapher.CN, grapher.PRoll, grapher.Traces]
    assert (realtime[0].mode, realtime[0].arg, realtime[1].mode, realtime[1].arg) == ("P", ["bias", "current"], "T", ["record"])
    points = [m.arg for m in realtime if type(m) is grapher.Points]
    assert points[0] == [0.0, 0.0] and points[-1] == [29.0, pytest.approx(2.9)] and len(points) == 30
    assert target.summary("summary")["points"] == 30


def test_a_value_that_cannot_be_pickled_costs_its_batch_only(queue_manager, monkeypatch, capsys):
    import pickle

    import plot_windows

    manager, key = queue_manager
    target = plot_feed(monkeypatch, plot_windows.address_to_text(manager.address), key)
    target.set_pcn("current", "bias")
    target.link.flush()  # the names go in a batch of their own (a flushed link sends no more)
    target.link = plot_windows.WindowLink(manager.address, key)
    target.add_pts(lambda: 0, 1.0)  # a function does not pickle
    target.link.flush()
    target.link = plot_windows.WindowLink(manager.address, key)
    target.add_pts(2.0, 3.0)
    target.link.flush()
    out = capsys.readouterr().out
    assert out.count("plot target: plot data that cannot be passed to a window") == 1, out  # said once
    chart = manager.plot_queue(plot_windows.CHART)
    batches = [pickle.loads(chart.get_nowait()) for _ in range(2)]
    assert batches[0][0][0] == "PN" and batches[1] == [("PD", [2.0, 3.0])] and chart.empty()
    assert target.summary("summary")["points"] == 2


@pytest.mark.parametrize("case", ["nothing listens", "wrong key", "full queue"])
def test_the_measurement_goes_on_when_the_windows_cannot_take_the_data(queue_manager, monkeypatch, capsys, case):
    import pickle

    import plot_windows

    manager, key = queue_manager
    address = plot_windows.address_to_text(manager.address)
    if case == "nothing listens":
        address = plot_windows.address_to_text(os.path.join(str(EXAMPLES), "no-such-socket"))
    elif case == "wrong key":
        key = os.urandom(32)
    else:  # a window that takes nothing: its queue is full
        chart = manager.plot_queue(plot_windows.CHART)
        for _ in range(plot_windows.QUEUE_SIZE):
            chart.put_nowait(b"")
    target = plot_feed(monkeypatch, address, key)
    feed_a_run(target)
    target.link.flush()
    out = capsys.readouterr().out
    # every plot key was taken and counted; the failure is said once, with what was lost
    assert target.summary("summary")["points"] == 30 and target.summary("summary")["rolls"] == 3
    if case == "full queue":
        assert out.count("plot target: the plot windows are behind; dropping plot data") == 1, out
        assert re.search(r"plot target: \d+ plot items were dropped", out), out
        realtime = manager.plot_queue(plot_windows.REALTIME)
        assert len(pickle.loads(realtime.get_nowait())) > 0  # the other window still got its data
    else:
        assert out.count("plot target: cannot reach the plot windows' queues") == 1, out
        assert "the measurement goes on without the windows" in out


def test_windows_that_cannot_open_the_display_run_offscreen(examples_path, monkeypatch, tmp_path, capsys):
    """With a DISPLAY that no X server answers on (the forwarding of an ssh session that ended), Qt
    ends the windows' processes: each is started again offscreen, takes the run and leaves its
    picture."""
    import plot_windows

    for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("DISPLAY", ":%d" % display_without_server())
    runs = tmp_path / "runs"
    windows = plot_windows.PlotWindows(str(runs), offscreen=False)
    try:
        env = windows.start()
        (runs / "run").mkdir(parents=True)
        (runs / "run" / "DATA.hdf5").write_bytes(b"")
        address, key = env[plot_windows.ENV_ADDRESS], bytes.fromhex(env[plot_windows.ENV_AUTHKEY])
        target = plot_feed(monkeypatch, address, key)
        feed_a_run(target)
        target.link.flush()
    finally:
        pictures = windows.close()
    out = capsys.readouterr().out
    assert out.count("window could not open on the display (its process ended); it runs offscreen instead") == 2, out
    assert "the chart window offscreen, the realtime window offscreen" in out and "not up" not in out, out
    assert sorted(os.path.basename(p) for p in pictures) == sorted(
        plot_windows.FILES[name] + ".png" for name in (plot_windows.CHART, plot_windows.REALTIME))
    # every command and message of the run reached its window
    items = {name: json.loads((runs / "run" / (plot_windows.FILES[name] + ".json")).read_text())["items"]
             for name in (plot_windows.CHART, plot_windows.REALTIME)}
    assert items == {plot_windows.CHART: 66, plot_windows.REALTIME: 65}


def test_windows_that_do_not_close_are_ended(examples_path, monkeypatch, tmp_path, capsys):
    import demo_window_standins
    import plot_windows

    monkeypatch.setattr(plot_windows, "run_multi_plot", demo_window_standins.hung_window)
    monkeypatch.setattr(plot_windows, "run_realtime", demo_window_standins.hung_window)
    runs = tmp_path / "runs"
    windows = plot_windows.PlotWindows(str(runs), offscreen=True)
    windows.start()
    (runs / "run").mkdir(parents=True)
    (runs / "run" / "DATA.hdf5").write_bytes(b"")
    assert windows.close(stall=1.0, limit=3.0) == []
    out = capsys.readouterr().out
    assert out.count("did not close in time; ending it") == 2, out
    assert not any(p.is_alive() for p in windows.processes.values())
    assert windows.manager is None
