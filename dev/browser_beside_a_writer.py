"""The run browser saving and opening a run while another process writes into its data file.

    QT_QPA_PLATFORM=offscreen PYTHONPATH=$PWD/src .venv/bin/python -P dev/browser_beside_a_writer.py [--seconds S]

A writer process takes the run's DATA.hdf5 for writing as a measurement's chunk writes do (open for
writing, a small write, about 30 ms held, then about 60 ms free, at random), while the browser,
offscreen, saves its editor text every 0.2 s and opens the run again every fifth save. At the end it
prints the saves and openings made, those refused as busy (the file named, after the wait), those that
failed with HDF5's own lock text, and any other failure. Nothing here is asserted: the figures are the
result.
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import time

from PyQt5 import QtWidgets
from PyQt5.QtCore import Qt

from kelvra.Utils import h5_store

WRITER = r"""
import random, sys, time
import h5py
fn, until = sys.argv[1], float(sys.argv[2])
i = 0
while time.time() < until:
    try:
        with h5py.File(fn, "a") as f:
            f.attrs["tick"] = i
            time.sleep(random.uniform(0.01, 0.05))
        i += 1
    except OSError:
        pass
    time.sleep(random.uniform(0.02, 0.1))
print(i, flush=True)
"""


def kind_of(info_tail):
    if "unable to lock file" in info_tail:
        return "HDF5 lock text"
    if "being written by another process" in info_tail:
        return "busy, named"
    return "other: " + info_tail.strip().splitlines()[-1][:200]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    from kelvra.DataView.record_viewer import LogBrowser

    with tempfile.TemporaryDirectory() as root:
        run = os.path.join(root, "run")
        os.mkdir(run)
        fn = os.path.join(run, "DATA.hdf5")
        h5_store.create_basic(fn, {"f": [1.0, 2.0, 3.0]}, ["p"])
        h5_store.vol_write(fn, {"f": [1.0, 2.0, 3.0]}, "LOG_0")
        h5_store.data_write(fn, [[1.0, 2.0, 3.0]], ["p"], "LOG_0")
        os.chdir(root)
        browser = LogBrowser()
        item = browser.log_list.findItems("run", Qt.MatchExactly)[0]
        browser.hit_action(item)
        until = time.time() + args.seconds
        writer = subprocess.Popen([sys.executable, "-c", WRITER, fn, str(until)], stdout=subprocess.PIPE, text=True)
        counts = collections.Counter()
        n = 0
        while time.time() < until:
            n += 1
            before = len(browser.info.toPlainText())
            if n % 5 == 0:
                browser.hit_action(item)
                what = "opening"
                failed = "RUN NOT OPENED" in browser.info.toPlainText()[before:]
            else:
                browser.editor.setPlainText("saved = %d" % n)
                what = "save"
                try:
                    browser.save_code()
                    failed = False
                except Exception:
                    failed = True
            counts[(what, kind_of(browser.info.toPlainText()[before:]) if failed else "made")] += 1
            app.processEvents()
            time.sleep(0.2)
        ticks = writer.communicate(timeout=60)[0].strip()
        browser.close()
        os.chdir("/")
    print("writer: %s writes" % ticks)
    for (what, how), k in sorted(counts.items()):
        print("%-8s %-16s %d" % (what, how, k))


if __name__ == "__main__":
    main()
