"""An error that leaves one of the package's functions carries a traceback entry naming it (its
__qualname__, in a file named after its module), where a Python function's frame would stand, so
that printed tracebacks, pytest and the traceback module show the path through the package. The
slot guard's report of an error in an entry that Qt called names that entry."""

import os
import subprocess
import sys
import textwrap
import traceback

import pytest

from kelvra import _probe as probe
from kelvra.Utils import h5_store


def raises_key_error(key):
    raise KeyError(key)


class Valueless(probe.Base):
    def __init__(self):  # no base __init__: value() below is what describe() calls
        pass

    def value(self):
        raise ValueError("no value")


def recurse(n):
    return probe.apply(recurse, n - 1) if n else probe.check(False)


def send_boom(gen):
    """Runs a countdown from 3 (or a generator delegating to one) to its first number, then sends it
    what makes its body raise."""
    while next(gen) != 3:
        pass
    gen.send("boom")


PROBE_FILE = probe.__file__


@pytest.mark.parametrize(
    "call, expected",
    [
        # A runtime function between two Python frames: its entry stands where the call went through it.
        (lambda: probe.apply(raises_key_error, "k"), [("apply", PROBE_FILE), ("raises_key_error", __file__)]),
        # An error raised from another one: the function's entry is on the new error.
        (lambda: probe.call_with_context(lambda: raises_key_error("k"), "bad"), [("call_with_context", PROBE_FILE)]),
        # A method found on a subclass: the entry of Base.describe, then the override it called.
        (lambda: Valueless().describe(), [("Base.describe", PROBE_FILE), ("value", __file__)]),
        # Raised by the function's own body: its entry is the last one.
        (lambda: probe.check(False), [("check", PROBE_FILE)]),
        # Runtime functions calling back and forth: one entry per call that the error left.
        (lambda: recurse(2), [("recurse", __file__), ("apply", PROBE_FILE), ("recurse", __file__),
                              ("apply", PROBE_FILE), ("recurse", __file__), ("check", PROBE_FILE)]),
        # A generator's body: its entry stands where a Python generator's frame would, also through a
        # `yield from` of another one.
        (lambda: send_boom(probe.countdown(3)), [("send_boom", __file__), ("countdown", PROBE_FILE)]),
        (lambda: send_boom(probe.nested(3)),
         [("send_boom", __file__), ("nested", PROBE_FILE), ("countdown", PROBE_FILE)]),
        # A module of the package, failing inside the library it calls.
        (lambda: h5_store.load("/nonexistent/DATA.hdf5"), [("load", h5_store.__file__)]),
    ],
)
def test_error_leaving_a_runtime_function_has_its_entry(call, expected):
    with pytest.raises(Exception) as err:
        call()
    frames = traceback.extract_tb(err.value.__traceback__)[2:]  # after the test's and the lambda's
    assert [(f.name, f.filename) for f in frames[:len(expected)]] == expected
    runtime = [f for f in frames if f.filename.endswith(".so")]
    assert runtime and {f.lineno for f in runtime} == {0}
    assert "in " + expected[0][0] in "".join(traceback.format_exception(err.value))


@pytest.mark.parametrize(
    "call",
    [lambda: probe.typed(None, [], "", 1), lambda: probe.exact2(1), lambda: probe.exact2(1, z=2)],
)
def test_argument_errors_are_raised_before_the_function_runs(call):
    # As for a Python function: no entry of the function called, only the caller's.
    with pytest.raises(TypeError) as err:
        call()
    assert [f.name for f in traceback.extract_tb(err.value.__traceback__)][1:] == ["<lambda>"]


def test_entry_follows_a_renamed_function(monkeypatch):
    with pytest.raises(AssertionError) as err:
        probe.check(False)
    monkeypatch.setattr(probe.check, "__qualname__", "renamed_check")
    with pytest.raises(AssertionError) as renamed:
        probe.check(False)
    assert [f.name for f in traceback.extract_tb(err.value.__traceback__)][1:] == ["check"]
    assert [f.name for f in traceback.extract_tb(renamed.value.__traceback__)][1:] == ["renamed_check"]


# Entries that Qt calls, failing, in a process that uses the interpreter's own excepthook (the one
# PyQt5 would end the process through): each report names the entry, and the process goes on.
QT_ENTRIES = textwrap.dedent("""
    import sys
    from PyQt5 import QtCore, QtWidgets
    from PyQt5.QtTest import QTest
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    from kelvra import _probe
    from kelvra.DataView import record_viewer
    sys.excepthook = sys.__excepthook__

    def report(what):
        print("== " + what, file=sys.stderr, flush=True)

    w = _probe.make_widget_class()()
    report("timer tick")
    QtCore.QTimer.singleShot(0, w.onTick)
    QTest.qWait(50)
    browser = record_viewer.LogBrowser()
    report("run button of the quick-plot tab, no run open")
    browser.dim1plot.run.click()
    report("Ctrl+R in the editor, no run open")
    [run_key] = [k for k in browser.editor.findChildren(QtWidgets.QShortcut) if k.key().toString() == "Ctrl+R"]
    run_key.activated.emit()
    print("alive", w.ticks, flush=True)
""")


def test_slot_guard_report_names_the_entry(tmp_path):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=str(tmp_path / "cfg"))
    res = subprocess.run([sys.executable, "-c", QT_ENTRIES], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0 and res.stdout.endswith("alive 1\n"), res.stderr
    reports = dict(part.split("\n", 1) for part in res.stderr.split("== ")[1:])
    expected = {
        "timer tick": ["in KeyWidget.onTick", "RuntimeError: tick failed"],
        "run button of the quick-plot tab, no run open": ["in _guarded_run_func", "in dim1_widget.run_func",
                                                          "AttributeError"],
        "Ctrl+R in the editor, no run open": ["in LogBrowser.exec_code", "AssertionError"],
    }
    assert list(reports) == list(expected), res.stderr
    for what, parts in expected.items():
        text = reports[what]
        assert text.startswith("Traceback (most recent call last):\n"), (what, text)
        positions = [text.find(p) for p in parts]
        assert -1 not in positions and positions == sorted(positions), (what, text)
