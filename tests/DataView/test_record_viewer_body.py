"""The run browser module's body: what its import binds and its shared constants."""

import os
import subprocess
import sys
import textwrap

import matplotlib.figure
import numpy as np
import pytest
from PyQt5 import QtGui, QtWidgets
from PyQt5.QtCore import Qt

from kelvra.DataView import record_viewer as rv
from kelvra.Utils import common as cm
from kelvra.Utils import h5_store

from displays import display_without_server, env_without_display


def test_names_bound():
    assert (rv.cm, rv.h5_store, rv.np, rv.Qt) == (cm, h5_store, np, Qt)
    # pyqtgraph's example application brings its own Qt module names, which replace the earlier ones
    assert rv.QtWidgets.QListWidget is QtWidgets.QListWidget and rv.QtGui.QFont is QtGui.QFont
    assert rv.PythonHighlighter.__name__ == "PythonHighlighter" and rv.pyqtgraph.console.ConsoleWidget
    assert rv.Figure is matplotlib.figure.Figure
    assert rv.FigureCanvas.__module__.rsplit(".", 1)[0] == rv.NavigationToolbar.__module__.rsplit(".", 1)[0]
    assert [c.__bases__ for c in (rv.dim1_widget, rv.dim2_widget, rv.LogBrowser)] == [
        (QtWidgets.QWidget,), (QtWidgets.QWidget,), (QtWidgets.QMainWindow,)]


def test_constants():
    assert len(rv.style) == 111 and rv.style.startswith("\nQWidget {\n") and "#071527" in rv.style
    assert (rv.theEnterKey, rv.leftKey, rv.rightKey) == (Qt.Key_Return, Qt.Key_Left, Qt.Key_Right)
    assert rv.theEnterKey != Qt.Key_Enter
    fonts = [(f.family(), f.pointSize(), f.italic(), f.bold())
             for f in (rv.FontVisible, rv.FontNormal, rv.FontValuable, rv.FontImportant)]
    assert fonts == [("Ubuntu", 10, False, False), ("Ubuntu", 12, False, False),
                     ("Ubuntu", 13, True, False), ("Ubuntu", 14, True, True)]
    assert list(rv.DispChoices) == [0, 1, 2]
    assert [(row[0], row[1].name()) for row in rv.DispChoices.values()] == [
        (rv.FontImportant, "#ff0000"), (rv.FontValuable, "#002faf"), (rv.FontNormal, "#000000")]
    assert rv.DispChoices[0][0] is rv.FontImportant
    with pytest.raises(KeyError):
        rv.DispChoices[3]


@pytest.mark.parametrize("version, backend", [
    ("5.15.2", "backend_qt5agg"), ("5.", "backend_qt5agg"), ("4.8.7", "backend_qt4agg"), ("10.0", "backend_qt4agg"),
])
def test_backend_chosen_by_version_text(version, backend):
    # The body compares the version as text, so "10.0" sorts before "5." and picks the Qt4 module.
    code = textwrap.dedent(f"""
        import sys, types
        from PyQt5 import QtCore, QtWidgets
        app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
        import pyqtgraph.examples.ExampleApp
        import pyqtgraph.Qt
        QtCore.qVersion = pyqtgraph.Qt.QtCore.qVersion = lambda: {version!r}
        fake = types.ModuleType("matplotlib.backends.backend_qt4agg")
        fake.FigureCanvas = type("FigureCanvas", (), {{}})
        fake.NavigationToolbar2QT = type("NavigationToolbar2QT", (), {{}})
        sys.modules[fake.__name__] = fake
        from kelvra.DataView import record_viewer as rv
        print(rv.FigureCanvas.__module__ if rv.FigureCanvas is not fake.FigureCanvas else fake.__name__,
              rv.NavigationToolbar is fake.NavigationToolbar2QT)
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    module, fake_toolbar = res.stdout.split()
    if backend == "backend_qt4agg":
        assert module.endswith(backend) and fake_toolbar == "True"
    else:
        assert fake_toolbar == "False" and "qt4" not in module


@pytest.mark.parametrize("platform, display, says", [
    (None, None, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
    ("xcb", None, "no display (QT_QPA_PLATFORM=xcb and DISPLAY is not set)"),
    (None, ":{n}", "no display: no X server answers on DISPLAY=:{n}"),  # a closed ssh session's DISPLAY
])
def test_import_without_a_display_raises_instead_of_ending_the_process(platform, display, says):
    """Qt ends the process (SIGABRT) when the import makes its application and finds no display."""
    n = display_without_server()
    env = env_without_display(platform, display and display.format(n=n))
    says = says.format(n=n)
    code = textwrap.dedent("""
        try:
            import kelvra.DataView.record_viewer
        except ImportError as e:
            print(e)
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("kelvra.DataView.record_viewer opens windows, and there is " + says)
    assert "QT_QPA_PLATFORM=offscreen" in res.stdout
