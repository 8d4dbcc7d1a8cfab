"""A folder of runs written with h5_store, as the run browser meets it."""

import faulthandler
import os
import sys

import numpy as np
import pytest

from run_tree import F, ORDER, X, Y, Holder, show_active, write_run


@pytest.fixture
def tree(tmp_path):
    """root/ with two sweeps runs, an important run, a plain folder, a folder holding a folder named
    DATA.hdf5, a folder holding "data.hdf5", a run whose file another process holds, a corrupt data
    file, two folders of equal time, a broken link and a plain file."""
    root = tmp_path / "runs"
    root.mkdir()
    amp = list(np.arange(len(X) * len(Y), dtype=float) + 1.0)
    write_run(root / "sweep2d", {"x": X, "y": Y}, {"amp": amp, "phase": [0.5] * len(amp)}, logs=("LOG_0", "LOG_1"))
    write_run(root / "important", {"f": F}, {"p": [1.0, 4.0, 9.0, 16.0]}, IMPORTANT=True)
    (root / "plain" / "inner").mkdir(parents=True)
    (root / "fakerun" / "DATA.hdf5").mkdir(parents=True)
    (root / "lowercase").mkdir()
    (root / "lowercase" / "data.hdf5").write_bytes(b"")
    held_fn = write_run(root / "held", {"f": F}, {"p": F})
    (root / "corrupt").mkdir()
    (root / "corrupt" / "DATA.hdf5").write_bytes(b"not an hdf5 file\n" * 10)
    (root / "tie_a").mkdir()
    (root / "tie_b").mkdir()
    (root / "notes.txt").write_text("plain files are never listed\n")
    os.symlink(root / "nowhere", root / "broken")
    base = 1_700_000_000
    stamps = {name: base + 100 - 10 * i for i, name in enumerate(ORDER)}
    stamps["tie_a"] = stamps["tie_b"]
    for name, t in stamps.items():
        os.utime(root / name, (t, t))
    holder = Holder(held_fn, "a")
    yield root
    holder.release()


@pytest.fixture
def config_home(tmp_path, monkeypatch):
    """The user's configuration folder, empty, in the test's tmp dir."""
    home = tmp_path / "config"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home))
    return home


@pytest.fixture
def browser(qtbot, tree, config_home, monkeypatch):
    """The run browser started in the tree's folder, shown as the active window."""
    from kelvra.DataView import record_viewer

    monkeypatch.chdir(tree)
    w = record_viewer.LogBrowser()
    qtbot.addWidget(w)
    show_active(qtbot, w)
    return w


@pytest.fixture
def hang_guard():
    """Ends the process with every thread's traceback if the test blocks (opening runs happens on the
    test's own thread, so a run that blocks would otherwise stop the whole suite)."""
    faulthandler.dump_traceback_later(120, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()
