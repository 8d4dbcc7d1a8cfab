import gc
import os

import pytest

# Qt runs without a screen in tests; these must be set before anything imports Qt.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
os.environ.setdefault("PYQTGRAPH_QT_LIB", "PyQt5")
# Interpreters started by tests do not put their working directory first on sys.path, so they import
# the installed package (or the one PYTHONPATH names), never a source checkout that happens to be there.
os.environ["PYTHONSAFEPATH"] = "1"


@pytest.fixture(autouse=True, scope="module")
def objects_of_a_module_freed_with_it():
    """Frees what a test module left in reference cycles before the next module runs: a chart panel
    prints a line when it is freed, and a later collection would put it into the captured output of
    an unrelated test."""
    yield
    gc.collect()


@pytest.fixture
def idle_roots():
    """Makes run controllers pointed at a loopback port where nothing answers; their sockets are closed
    when the test ends."""
    from kelvra.Base import run_core
    from loopback import dead_addr

    made = []

    def make():
        root = run_core.Root(dead_addr(), 200)
        made.append(root)
        return root

    yield make
    for root in made:
        root.__socket__.close(0)


@pytest.fixture
def root(idle_roots):
    """A run controller pointed at a loopback port where nothing answers."""
    return idle_roots()
