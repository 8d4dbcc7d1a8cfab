"""The run browser window: construction, opening runs, stored scripts and the console."""

import gc
import os
import socket
import subprocess
import sys
import textwrap
import tracemalloc

import h5py
import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets
from PyQt5.QtCore import QEvent, Qt
from PyQt5.QtTest import QTest

from kelvra import _probe
from kelvra.DataView import record_viewer as rv
from kelvra.Utils import common as cm
from kelvra.Utils import h5_store

from displays import display_without_server, env_without_display
from odd_runs import ODD_RUNS, shared_vlen
from run_tree import Y, Holder, write_run

NOT_RUN = "SCRIPT NOT RUN"


def key(widget, k, mod=Qt.NoModifier, text=""):
    """A real key press and release sent to `widget`."""
    for kind in (QEvent.KeyPress, QEvent.KeyRelease):
        QtWidgets.QApplication.sendEvent(widget, QtGui.QKeyEvent(kind, k, mod, text))


def ctrl(widget, letter):
    """Ctrl+letter typed on `widget`, through the window system's key handling (shortcuts included).
    The editor's own shortcuts act while the editor is shown: its tab is made current first."""
    window = widget.window()
    if widget is window.editor:
        window.tabBar.setCurrentWidget(window.editor)
    QTest.keyClick(widget, getattr(Qt, "Key_" + letter.upper()), Qt.ControlModifier)


def open_run(w, name):
    w.log_list.setCurrentItem(w.log_list.findItems(name, Qt.MatchExactly)[0])
    QTest.keyClick(w.log_list, Qt.Key_Return)


def console_text(w):
    return w.console.repl.output.toPlainText()


def ns(w):
    return w.console.globals()


def fkey(font):
    return font.family(), font.pointSize(), font.italic(), font.bold()


def data_file(tree, name):
    return cm.os_slash(str(tree / name)) + "DATA.hdf5"


# ---------------------------------------------------------------- construction

def test_construction(browser, tree):
    w = browser
    assert w.title == "Log Browser" and w.windowTitle() != "Log Browser"
    assert (w.exec_id, w.data_path, w.log_path) == (0, None, tree)
    assert w.log_list.item(0).text() == ".." and w.log_list.count() > 1
    cells = {name: w.layout.getItemPosition(w.layout.indexOf(getattr(w, name)))
             for name in ("canvas", "log_list", "tabBar")}
    assert cells == {"canvas": (1, 0, 1, 1), "log_list": (1, 1, 1, 1), "tabBar": (2, 0, 1, 2)}
    assert [w.layout.columnStretch(c) for c in (0, 1)] == [3, 1]
    assert [w.layout.rowStretch(r) for r in (0, 1, 2)] == [0, 3, 1]
    tabs = [(w.tabBar.tabText(i), w.tabBar.widget(i)) for i in range(w.tabBar.count())]
    assert tabs == [("info", w.info), ("1d-quick-plot", w.dim1plot), ("2d-quick-plot", w.dim2plot),
                    ("editor", w.editor), ("console", w.console)]
    assert w.tabBar.currentIndex() == 0 and w.info.toPlainText() == ""
    fonts = [fkey(x.font()) for x in (w.info, w.dim1plot, w.dim2plot, w.editor, w.tabBar)]
    assert fonts == [fkey(f) for f in (rv.FontNormal, rv.FontVisible, rv.FontVisible, rv.FontNormal, rv.FontNormal)]
    assert w.plt is w.canvas.figure.axes[0] and len(w.canvas.figure.axes) == 1
    assert isinstance(w.bar, rv.NavigationToolbar) and w.toolBarArea(w.bar) == Qt.TopToolBarArea
    space = ns(w)
    assert [k for k in space if k != "__console__"][:6] == ["self", "canvas", "plt", "np", "pwd", "h5_store"]
    assert (space["self"], space["canvas"], space["plt"], space["np"], space["pwd"], space["h5_store"]) == (
        w, w.canvas, w.plt, np, os.getcwd, h5_store)
    assert w.dim1plot.executer == w.exec_console_plain and w.dim2plot.executer is None
    shortcuts = {s.key().toString(): s.parent() for s in w.findChildren(QtWidgets.QShortcut)
                 if s.parent() in (w, w.editor)}
    assert shortcuts == {"Ctrl+R": w.editor, "Ctrl+T": w, "F5": w, "F4": w, "Ctrl+S": w.editor}
    assert (w.exec_file_short_cut.key().toString(), w.exec_refresh.key().toString(),
            w.save_file_short_cut.key().toString()) == ("Ctrl+T", "F4", "Ctrl+S")
    assert rv.LogBrowser("mine").title == "mine"


def test_shortcuts_as_key_events(browser, tree, capsys):
    w = browser
    w.tabBar.setCurrentWidget(w.editor)
    w.log_list.setFocus()
    ctrl(w.log_list, "t")
    assert QtWidgets.QApplication.focusWidget() is w.editor
    (tree / "newest").mkdir()
    key(w.editor, Qt.Key_F5)  # F5 lists the folder again while the editor has the focus
    assert w.log_list.item(1).text() == "newest"
    # Ctrl+S and Ctrl+R with no run open: the line is printed, nothing is created and nothing runs.
    ctrl(w.editor, "s")
    ctrl(w.editor, "r")
    captured = capsys.readouterr()
    assert captured.out.count("save code") == 2 and captured.err.count("AssertionError") == 2
    assert w.exec_id == 0 and "Executed" not in console_text(w)


def test_editor_highlights_python(browser):
    def formats():
        return [(f.start, f.length) for f in browser.editor.document().firstBlock().layout().formats()]

    browser.editor.setPlainText("def f(x):  # the keyword, the comment and the text are coloured\n    return 'x'\n")
    assert formats()
    gc.collect()  # the highlighter lives as long as the editor, not only until the next collection
    browser.editor.setPlainText("import os  # again\n")
    assert (0, len("import")) in formats() and len(formats()) >= 2


# ---------------------------------------------------------------- opening runs and the trust rule

SCRIPT = "plt.plot(np.real(W['LOG_0']['VOLS']['x']), np.abs(W['LOG_0']['DATA_dim']['amp'][:, 0]), 'r');ran = len(CN)\n"


def test_opening_a_run_shows_a_foreign_script_without_running_it(browser, tree, capsys):
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, "FREE_CODE", SCRIPT)
    open_run(browser, "sweep2d")
    w = browser
    assert w.data_path == fn and w.log_path == tree
    assert capsys.readouterr().out.split() == ["load", "data", "load", "code"]
    assert w.info.toPlainText().startswith("CHANNEL NAMES: amp , phase\nVOLATILE NAMES: x , y\nLOGS: LOG_0 , LOG_1\n")
    assert NOT_RUN in w.info.toPlainText()
    assert w.editor.toPlainText() == SCRIPT.rstrip("\n") or w.editor.toPlainText() == SCRIPT
    space = ns(w)
    assert "ran" not in space and w.exec_id == 0 and not w.plt.lines
    assert space["WK"] == ["CHANNEL_NAMES", "VOL_NAMES", "LOG_0", "LOG_1", "LOGS"]
    assert (space["LG"], space["CN"], space["VN"]) == (["LOG_0", "LOG_1"], ["amp", "phase"], ["x", "y"])
    np.testing.assert_array_equal(space["W"]["LOG_1"]["VOLS"]["y"], Y)

    ctrl(w.editor, "r")  # the user runs it: it runs and is trusted from then on
    assert space["ran"] == 2 and len(w.plt.lines) == 1 and w.exec_id == 1
    assert "\nExecuted[0]\n" in console_text(w) + "\n"
    assert capsys.readouterr().out.split() == ["save", "code", "load", "data"]

    open_run(w, "sweep2d")  # trusted now: opening runs it, without writing the unchanged text
    assert NOT_RUN not in w.info.toPlainText() and w.exec_id == 2 and "Executed[1]" in console_text(w)
    assert capsys.readouterr().out.split() == ["load", "data", "load", "code", "load", "data"]

    h5_store.set_attr(fn, "FREE_CODE", SCRIPT + "ran = -1\n")  # a changed text is foreign again
    open_run(w, "sweep2d")
    assert NOT_RUN in w.info.toPlainText() and w.exec_id == 2 and space["ran"] == 2


def test_saving_trusts_the_text_and_the_store_is_made_on_first_use(browser, tree, config_home):
    store = config_home / "kelvra" / "trusted_scripts"
    open_run(browser, "important")  # no script: nothing to trust, nothing made
    assert not store.exists()
    browser.editor.setPlainText("saved = 1")
    ctrl(browser.editor, "s")
    assert h5_store.get_attr(data_file(tree, "important"), "FREE_CODE", "") == "saved = 1"
    assert len(store.read_text().split()) == 1 and "saved" not in ns(browser)
    open_run(browser, "important")
    assert ns(browser)["saved"] == 1 and NOT_RUN not in browser.info.toPlainText()


def test_trusted_script_runs_from_a_run_that_cannot_be_written(browser, tree):
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, "FREE_CODE", SCRIPT)
    open_run(browser, "sweep2d")
    ctrl(browser.editor, "r")
    reader = Holder(fn, "r")
    try:
        open_run(browser, "sweep2d")
    finally:
        reader.release()
    assert browser.exec_id == 2 and browser.editor.toPlainText().startswith("plt.plot(")


@pytest.mark.parametrize("stored, shown, runs", [
    ({}, "", True),                                            # no script: nothing is written
    ({"DIM1_CODE": "ran = 'dim1'"}, "ran = 'dim1'", True),     # the 1-D tab's script, the first fallback
    ({"DIM2_CODE": "ran = 'dim2'"}, "ran = 'dim2'", False),    # never runs by itself, even when trusted
    ({"FREE_CODE": "", "DIM1_CODE": "", "DIM2_CODE": "ran = 'dim2'"}, "ran = 'dim2'", False),
])
def test_fallback_chain(browser, tree, stored, shown, runs):
    fn = data_file(tree, "important")
    for name, text in stored.items():
        h5_store.set_attr(fn, name, text)
    browser.exec_console_plain(shown)  # ran once in this browser: trusted
    ns(browser).pop("ran", None)
    open_run(browser, "important")
    assert browser.editor.toPlainText() == shown
    if runs:
        assert NOT_RUN not in browser.info.toPlainText() and browser.exec_id == 2
        assert h5_store.get_attr(fn, "FREE_CODE", None) == (shown or None)
        assert ns(browser).get("ran") == (shown.split("'")[1] if shown else None)
    else:
        assert NOT_RUN in browser.info.toPlainText() and "DIM2_CODE" in browser.info.toPlainText()
        assert browser.exec_id == 1 and "ran" not in ns(browser)
        assert h5_store.get_attr(fn, "FREE_CODE", "") == ""


def test_the_open_run_is_named_in_the_title_the_info_tab_and_the_list(browser, tree, tmp_path):
    """Opened as the guide opens it, with ".." the list's current entry; the highlight stays on the
    open run when the list is made again, and a run that cannot be opened changes none of it."""
    w, lst = browser, browser.log_list

    def shows(name):
        assert w.windowTitle() == "%s - Log Browser" % (tree / name)
        assert w.info.toPlainText().splitlines()[3] == "FILE: " + data_file(tree, name)

    w.hit_action(lst.findItems("sweep2d", Qt.MatchExactly)[0])
    shows("sweep2d")
    assert lst.currentItem().text() == "sweep2d" and lst.selectedItems() == [lst.currentItem()]
    png = tmp_path / "browser.png"
    shot = w.grab()
    shot.save(str(png))
    # The entry is drawn in the highlight colour, ".." is not (the picture has the screen's pixels
    # per point, its colours blended by a unit or two).
    picture, highlight = QtGui.QImage(str(png)), lst.palette().color(QtGui.QPalette.Active, QtGui.QPalette.Highlight)

    def highlighted(item):
        row = lst.visualItemRect(item)
        at = lst.viewport().mapTo(w, QtCore.QPoint(row.left() + 3, row.center().y())) * shot.devicePixelRatioF()
        return all(abs(a - b) <= 4 for a, b in zip(picture.pixelColor(at).getRgb(), highlight.getRgb()))

    assert highlighted(lst.currentItem()) and not highlighted(lst.item(0))
    key(w.editor, Qt.Key_F5)
    assert lst.currentItem().text() == "sweep2d"
    open_run(w, "plain")
    assert lst.currentItem().text() == ".."
    open_run(w, "..")
    assert lst.currentItem().text() == "sweep2d"
    open_run(w, "corrupt")
    assert "RUN NOT OPENED" in w.info.toPlainText()
    shows("sweep2d")
    open_run(w, "important")
    shows("important")
    assert lst.currentItem().text() == "important" and w.log_path == tree


def test_open_run_b_after_run_a_with_other_sweeps(browser, tree, capsys):
    for name in ("sweep2d", "important", "sweep2d"):
        open_run(browser, name)
        run = ns(browser)["W"]
        tab = browser.dim1plot
        assert [tab.VOL_LIST.item(i).text() for i in range(tab.VOL_LIST.count())] == run["VOL_NAMES"]
        assert [tab.CN_LIST.item(i).text() for i in range(tab.CN_LIST.count())] == run["CHANNEL_NAMES"]
        assert tab.fn == data_file(tree, name)
        assert all(side.count() == 0 for side in tab.VOL_LIST_LIST)
        tab.VOL_LIST.setCurrentRow(tab.VOL_LIST.count() - 1)  # leave another axis sweep current
    assert "Traceback" not in capsys.readouterr().err


def test_quick_plot_run_draws_through_the_console(browser, tree):
    open_run(browser, "sweep2d")
    tab = browser.dim1plot
    browser.tabBar.setCurrentWidget(tab)
    tab.LOG_LIST.setCurrentRow(1)
    tab.LOG_LIST.setCurrentRow(0)  # the side lists fill at the user's next choice
    tab.VOL_LIST_LIST[0].setCurrentRow(1)  # y fixed at its second value; x is the axis
    QTest.keyClick(tab.CN_LIST, Qt.Key_A)
    assert tab.code.toPlainText() == 'plt.plot(np.real(W["LOG_0"]["VOLS"]["x"]) , np.abs(W["LOG_0"]["DATA_dim"]["amp"][:,1]));\n'
    QTest.keyClick(tab.CN_LIST, Qt.Key_R)
    np.testing.assert_array_equal(browser.plt.lines[0].get_ydata(), [2.0, 4.0, 6.0])
    assert browser.exec_id == 2 and h5_store.get_attr(data_file(tree, "sweep2d"), "DIM1_CODE", "") == tab.code.toPlainText()
    QTest.keyClick(tab.CN_LIST, Qt.Key_D)
    assert tab.code.toPlainText() == ""


def test_unreadable_runs_and_failing_scripts_leave_the_window_usable(browser, tree, capsys, monkeypatch):
    monkeypatch.setattr(h5_store, "LOCK_WAIT", 0.2)  # the tree's holder keeps "held" for the whole test
    for name in ("held", "corrupt"):
        open_run(browser, name)
        assert "Unable to synchronously open file" in capsys.readouterr().err
    browser.exec_console_plain("1/0")
    assert "ZeroDivisionError" in console_text(browser) and browser.exec_id == 1
    browser.exec_console_plain("plt.plot([0, 1]); import sys; sys.exit(3)")
    assert "SystemExit: 3\n" in console_text(browser) and browser.exec_id == 2 and len(browser.plt.lines) == 1
    browser.exec_console_plain("'after'")
    assert "'after'\n\nExecuted[2]" in console_text(browser) and browser.exec_id == 3
    open_run(browser, "plain")
    assert browser.log_path == tree / "plain"


def test_slot_guard_keeps_the_process_alive(tree, tmp_path):
    script = textwrap.dedent("""
        import os, sys
        from PyQt5 import QtWidgets
        from PyQt5.QtCore import Qt
        from PyQt5.QtTest import QTest
        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
        from kelvra.DataView import record_viewer as rv
        sys.excepthook = sys.__excepthook__
        w = rv.LogBrowser()
        w.log_list.setCurrentItem(w.log_list.findItems("corrupt", Qt.MatchExactly)[0])
        QTest.keyClick(w.log_list, Qt.Key_Return)
        w.log_list.setCurrentItem(w.log_list.findItems("plain", Qt.MatchExactly)[0])
        QTest.keyClick(w.log_list, Qt.Key_Return)
        print("alive in", os.path.basename(str(w.log_path)))
    """)
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "cfg"))
    res = subprocess.run([sys.executable, "-c", script], cwd=tree, env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert "alive in plain" in res.stdout
    assert "Traceback" in res.stderr and "file signature not found" in res.stderr


def test_png_of_a_plotted_run(browser, tree, tmp_path):
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, "FREE_CODE", SCRIPT)
    browser.resize(1000, 700)
    open_run(browser, "sweep2d")
    ctrl(browser.editor, "r")
    QtWidgets.QApplication.processEvents()
    path = tmp_path / "browser.png"
    assert browser.grab().save(str(path))
    img = QtGui.QImage(str(path))
    canvas = browser.canvas.geometry()
    origin = browser.centralWidget().mapTo(browser, canvas.topLeft())
    ratio = img.width() / browser.width()
    reds = whites = 0
    for x in range(canvas.width()):
        for y in range(0, canvas.height(), 3):
            c = img.pixelColor(int((origin.x() + x) * ratio), int((origin.y() + y) * ratio))
            reds += c.red() > 200 and c.green() < 60 and c.blue() < 60
            whites += c.red() > 245 and c.green() > 245 and c.blue() > 245
    assert reds > 20 and whites > canvas.width() * canvas.height() // 6


def test_launcher_opens_the_folder(tree, tmp_path):
    launcher = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "open_browser.py")
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "cfg"))
    proc = subprocess.Popen([sys.executable, launcher, str(tree)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        lines = []
        while not lines or lines[-1].startswith("cannot read the mark of"):
            lines.append(proc.stdout.readline())
        line = lines[-1]
    finally:
        proc.kill()
        proc.wait(timeout=20)
    assert line.strip() == f"run browser on {tree}", proc.stderr.read()
    res = subprocess.run([sys.executable, launcher, str(tree / "notes.txt")], capture_output=True, text=True,
                         timeout=60)
    assert res.returncode == 2 and "not a folder" in res.stderr


def test_unwritable_trust_store_still_runs_what_the_user_asks(browser, tree, tmp_path, monkeypatch, capsys):
    blocker = tmp_path / "a_file"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(blocker / "config"))
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, "FREE_CODE", SCRIPT)
    open_run(browser, "sweep2d")
    ctrl(browser.editor, "r")
    assert ns(browser)["ran"] == 2 and browser.exec_id == 1
    assert "the script could not be recorded as trusted" in capsys.readouterr().out
    open_run(browser, "sweep2d")
    assert NOT_RUN in browser.info.toPlainText() and browser.exec_id == 1


def test_a_store_inside_the_folder_of_runs_is_never_used(browser, tree, config_home, monkeypatch, capsys):
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, "FREE_CODE", SCRIPT)
    open_run(browser, "sweep2d")
    ctrl(browser.editor, "r")
    # The folder of runs carries a store that trusts its own script; a relative configuration folder
    # would resolve against the working folder, which is that folder of runs.
    planted = tree / "cfg" / "kelvra" / "trusted_scripts"
    planted.parent.mkdir(parents=True)
    planted.write_bytes((config_home / "kelvra" / "trusted_scripts").read_bytes())
    monkeypatch.setenv("XDG_CONFIG_HOME", "cfg")
    ns(browser).pop("ran")
    capsys.readouterr()
    open_run(browser, "sweep2d")
    assert NOT_RUN in browser.info.toPlainText() and "ran" not in ns(browser) and browser.exec_id == 1
    assert "'cfg' is not an absolute path" in capsys.readouterr().out
    ctrl(browser.editor, "r")  # what the user runs still runs; the planted store is left as it was
    assert ns(browser)["ran"] == 2 and browser.exec_id == 2
    assert planted.read_bytes() == (config_home / "kelvra" / "trusted_scripts").read_bytes()


@pytest.mark.parametrize("channels, first_line", [
    ({}, "CHANNEL NAMES: \n"),
    ({"only": [1.0]}, "CHANNEL NAMES: only\n"),
])
def test_info_text_of_few_names(browser, tree, channels, first_line):
    write_run(tree / "few", {"f": [1.0]}, channels)
    browser.data_path = data_file(tree, "few")
    browser.load_data()
    assert browser.info.toPlainText() == first_line + "VOLATILE NAMES: f\nLOGS: LOG_0\nFILE: %s\n" % browser.data_path


@pytest.mark.parametrize("method", ["load_data", "load_code", "save_code"])
def test_methods_need_an_open_run(browser, capsys, method):
    browser.editor.setPlainText("kept")
    with pytest.raises(AssertionError) as info:
        getattr(browser, method)()
    assert str(info.value) == "" and capsys.readouterr().out == method.replace("_", " ") + "\n"
    assert browser.editor.toPlainText() == "kept" and browser.info.toPlainText() == ""
    assert "W" not in ns(browser)


def test_console_names_act_at_call_time(browser, tree, monkeypatch):
    monkeypatch.chdir(tree / "plain")
    browser.exec_console_plain("here = pwd(); plt.plot([0, 1], [1, 0])")
    assert ns(browser)["here"] == str(tree / "plain") and len(browser.plt.lines) == 1
    browser.exec_console_plain("print('to the console')")
    assert "to the console" in console_text(browser) and not browser.plt.lines  # each run starts on a clear Axes


# ---------------------------------------------------------------- runs from elsewhere

@pytest.mark.parametrize("name", list(ODD_RUNS))
def test_odd_run_opens_what_is_inside_or_shows_why_not(browser, tree, capsys, hang_guard, name):
    build, expected = ODD_RUNS[name]
    fn = build(tree / name)
    browser.fresh_log_list()
    open_run(browser, "sweep2d")
    before = ns(browser)["W"]
    editor = browser.editor.toPlainText()
    capsys.readouterr()
    open_run(browser, name)
    out, err = capsys.readouterr()
    info = browser.info.toPlainText()
    if expected[0] == "refused":
        # Not opened: the run open before stays the open one, its data and script untouched; the
        # reason is in the info tab, which is brought to the front.
        assert browser.data_path == data_file(tree, "sweep2d") and browser.dim1plot.fn == browser.data_path
        assert ns(browser)["W"] is before and browser.editor.toPlainText() == editor
        assert info.startswith("CHANNEL NAMES: amp , phase\n")
        reason = expected[1].format(fn=fn)
        assert ("RUN NOT OPENED: %s\n%s" % (fn, reason)) in info
        assert browser.tabBar.currentWidget() is browser.info
        assert reason in err  # and on the console, as before
        return
    assert browser.data_path == fn and "Traceback" not in err
    W = ns(browser)["W"]
    assert list(W["LOG_0"]["DATA"]) == expected[1] and W["LOGS"] == ["LOG_0"]
    assert info.startswith("CHANNEL NAMES: amp\nVOLATILE NAMES: a\nLOGS: LOG_0\n")
    # Each load (opening, and running the empty script) names what it skipped.
    skipped = [line.split('"')[1] for line in out.splitlines() if line.startswith("skipped ")]
    assert list(dict.fromkeys(skipped)) == expected[2]
    if name == "fixed_script":
        assert browser.editor.toPlainText() == "x = 41 + 1\n" and NOT_RUN in info


@pytest.mark.parametrize("store", [
    lambda a, k, t: a.__setitem__(k, t),                                            # variable-length text
    lambda a, k, t: a.__setitem__(k, np.bytes_(t.encode())),                        # fixed-length bytes
    lambda a, k, t: a.create(k, t.encode(), dtype=h5py.string_dtype("ascii")),      # variable-length bytes
    lambda a, k, t: a.create(k, t.encode(), dtype=h5py.string_dtype("utf-8", 40)),  # fixed-length UTF-8
], ids=["vlen-str", "fixed-bytes", "vlen-bytes", "fixed-utf8"])
def test_stored_scripts_in_every_string_form_show_as_text(browser, tree, capsys, store):
    fn = data_file(tree, "important")
    free, dim1 = "plt.plot([1, 2])  # µ", "plt.plot([3])"
    with h5py.File(fn, "a") as f:
        store(f.attrs, "FREE_CODE", free)
        store(f.attrs, "DIM1_CODE", dim1)
    open_run(browser, "important")
    assert browser.editor.toPlainText() == free and browser.dim1plot.code.toPlainText() == dim1
    assert browser.data_path == fn and "Traceback" not in capsys.readouterr().err
    ctrl(browser.editor, "r")  # runs, and the text is stored back as text
    assert browser.exec_id == 1 and len(browser.plt.lines) == 1
    assert h5_store.get_attr(fn, "FREE_CODE", "") == free
    open_run(browser, "important")  # trusted now, whatever form it was first stored in
    assert NOT_RUN not in browser.info.toPlainText() and browser.exec_id == 2


# ---------------------------------------------------------------- opening is all or nothing

def window_state(w):
    """What each part of the window shows of the open run."""
    tab = w.dim1plot
    space = ns(w)

    def texts(lst):
        return [lst.item(i).text() for i in range(lst.count())]

    return {"data_path": w.data_path, "W": id(space["W"]), "CN": space["CN"], "LG": space["LG"],
            "header": w.info.toPlainText().split("\n")[:3], "editor": w.editor.toPlainText(),
            "tab_fn": tab.fn, "tab_lists": [texts(x) for x in (tab.LOG_LIST, tab.VOL_LIST, tab.CN_LIST)],
            "tab_code": tab.code.toPlainText()}


@pytest.mark.parametrize("attrs, refused", [
    ({"DIM1_CODE": 3}, "DIM1_CODE"),                                    # a number where a text is expected
    ({"FREE_CODE": np.array(["a = 1", "b = 2"], dtype=h5py.string_dtype())}, "FREE_CODE"),  # texts
    ({"FREE_CODE": np.array([b"a = 1"])}, "FREE_CODE"),                 # an array of one fixed-length text
    ({"DIM2_CODE": True}, "DIM2_CODE"),                                 # the last fallback, when it is used
    ({"FREE_CODE": "x = 1", "DIM2_CODE": 2.5}, None),                   # a fallback not used is not read
])
def test_odd_script_attributes_refuse_the_whole_open(browser, tree, capsys, attrs, refused):
    good = data_file(tree, "sweep2d")
    h5_store.set_attr(good, "DIM1_CODE", "quick = 1")
    fn = write_run(tree / "odd", {"f": [1.0, 2.0]}, {"q": [3.0, 4.0]})
    with h5py.File(fn, "a") as f:
        f.attrs.update(attrs)
    browser.fresh_log_list()
    open_run(browser, "sweep2d")
    browser.editor.setPlainText("edited = 1")  # not saved
    before = window_state(browser)
    odd_bytes = open(fn, "rb").read()
    capsys.readouterr()
    open_run(browser, "odd")
    if refused is None:
        assert browser.data_path == fn and browser.editor.toPlainText() == "x = 1"
        assert "Traceback" not in capsys.readouterr().err
        return
    # Not opened: every part of the window still shows the run open before, and the reason names the
    # attribute and the file.
    assert window_state(browser) == before
    info = browser.info.toPlainText()
    reason = info.split("RUN NOT OPENED: %s\n" % fn)[1]
    assert reason.startswith("ValueError: ") and refused in reason and fn in reason
    # The 1-D tab's "run" and the editor's Ctrl+S write into the run shown, never into the refused one.
    browser.tabBar.setCurrentWidget(browser.dim1plot)
    browser.dim1plot.run.click()
    ctrl(browser.editor, "s")
    assert open(fn, "rb").read() == odd_bytes
    assert h5_store.get_attr(good, "DIM1_CODE", "") == "quick = 1" and ns(browser)["quick"] == 1
    assert h5_store.get_attr(good, "FREE_CODE", "") == "edited = 1"


def test_a_script_of_texts_sharing_one_stored_text_is_refused_unread(browser, tree):
    """2,000 variable-length texts that all name one stored text of 100 kB: reading them would make
    200 MB of texts; the opening names the attribute without reading them."""
    fn = shared_vlen(tree / "odd", 2000, 100_000, "FREE_CODE")
    browser.fresh_log_list()
    tracemalloc.start()
    try:
        open_run(browser, "odd")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    reason = browser.info.toPlainText().split("RUN NOT OPENED: %s\n" % fn)[1]
    assert reason.startswith('ValueError: the root attribute "FREE_CODE" of "%s" is not a text' % fn)
    assert peak < 20_000_000, peak


def test_the_editor_saves_only_into_the_run_its_script_came_from(browser, tree, capsys):
    open_run(browser, "sweep2d")
    browser.editor.setPlainText("from_sweep2d = 1")
    other = data_file(tree, "important")
    other_bytes = open(other, "rb").read()
    browser.data_path = other  # the data of another run, loaded from the console
    browser.load_data()
    assert ns(browser)["CN"] == ["p"]
    ctrl(browser.editor, "s")
    assert open(other, "rb").read() == other_bytes
    assert "sweep2d" in capsys.readouterr().err
    browser.load_code()  # its own script in the editor: saving goes there now
    browser.editor.setPlainText("mine = 2")
    ctrl(browser.editor, "s")
    assert h5_store.get_attr(other, "FREE_CODE", "") == "mine = 2"


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.mark.parametrize("display, platform, says", [
    (None, None, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
    (None, "xcb", "no display (QT_QPA_PLATFORM=xcb and DISPLAY is not set)"),
    (":{n}", None, "no display: no X server answers on DISPLAY=:{n}"),
    ("localhost:{n}.0", "xcb", "no display: no X server answers on DISPLAY=localhost:{n}.0"),
])
def test_launcher_without_a_display_says_how_to_start(tree, display, platform, says):
    """Without a display, or with one that nothing answers on, Qt would abort the process: the
    launcher stops first, saying how to start it."""
    launcher = os.path.join(EXAMPLES, "open_browser.py")
    display = display and display.format(n=display_without_server())
    env = env_without_display(platform, display)
    res = subprocess.run([sys.executable, launcher, str(tree)], capture_output=True, text=True, env=env, timeout=60)
    assert res.returncode == 1 and "Traceback" not in res.stderr, res.stderr
    assert says.format(n=display and display.split(":")[1].split(".")[0]) in res.stderr
    assert "QT_QPA_PLATFORM=offscreen" in res.stderr and res.stdout == ""


def test_an_x_server_is_found_where_one_listens(tmp_path):
    n = display_without_server()
    with socket.socket() as server:
        server.bind(("127.0.0.1", 6000 + n))
        server.listen()
        assert _probe.x_server_answers("localhost:%d.0" % n) and _probe.x_server_answers("127.0.0.1:%d" % n)
    assert not _probe.x_server_answers("localhost:%d" % n)
    path = str(tmp_path / "X0")
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(path)
        server.listen()
        assert _probe.x_server_answers(path + ":0")
    os.unlink(path)
    assert not _probe.x_server_answers(path + ":0")
    assert not _probe.x_server_answers("no-display-number")
    assert _probe.x_server_answers("elsewhere.example:0")  # another host: left to Qt
