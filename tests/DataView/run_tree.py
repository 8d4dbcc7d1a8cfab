"""Runs written with h5_store and a process that holds a data file, for the run browser tests."""

import subprocess
import sys

from kelvra.Utils import h5_store


def write_run(folder, vols, channels, logs=("LOG_0",), **attrs):
    """A run directory `folder` whose DATA.hdf5 holds `logs`, each with the sweeps `vols` and the
    channel values `channels` (name -> values of every point, outermost sweep slowest)."""
    folder.mkdir(parents=True)
    fn = str(folder / "DATA.hdf5")
    h5_store.create_basic(fn, vols, list(channels))
    for log in logs:
        h5_store.vol_write(fn, vols, log)
        h5_store.data_write(fn, list(channels.values()), list(channels), log)
    for name, value in attrs.items():
        h5_store.set_attr(fn, name, value)
    return fn


class Holder:
    """Another process that keeps a data file open (mode "a" as a running measurement, "r" as a
    reader) until it is released, or for `seconds` when given (as a chunk being written)."""

    def __init__(self, fn, mode, seconds=None):
        let_go = "time.sleep(%r); f.close()" % seconds if seconds is not None else "pass"
        code = ("import h5py, sys, time; f = h5py.File(sys.argv[1], sys.argv[2]); print('held', flush=True); "
                + let_go + "; sys.stdin.read()")
        self.proc = subprocess.Popen([sys.executable, "-c", code, fn, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "held"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)


# Sweep grids of the fixture runs.
X = [0.001, 0.002, 0.003]
Y = [10.0, 20.0]
F = [1.0, 2.0, 3.0, 4.0]

# The entries of the tree, newest first, as the run list shows them (weight per entry).
ORDER = ["sweep2d", "important", "plain", "fakerun", "lowercase", "held", "corrupt", "tie_b", "tie_a"]


def show_active(qtbot, widget):
    """Shows `widget` as the active window, so that its shortcuts take keys."""
    from PyQt5 import QtWidgets

    widget.show()
    qtbot.waitExposed(widget)
    QtWidgets.QApplication.setActiveWindow(widget)
    qtbot.waitUntil(widget.isActiveWindow)
