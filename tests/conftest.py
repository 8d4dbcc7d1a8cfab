import os

# Qt runs without a screen in tests; these must be set before anything imports Qt.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
os.environ.setdefault("PYQTGRAPH_QT_LIB", "PyQt5")
# Interpreters started by tests do not put their working directory first on sys.path, so they import
# the installed package (or the one PYTHONPATH names), never a source checkout that happens to be there.
os.environ["PYTHONSAFEPATH"] = "1"
