"""One update tick of the multi-plot window against its floor, measured in the same run: pyqtgraph's
setData of the same data on the same curves (6 rolls per panel), without the rest of the tick."""

import os
import queue
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
os.environ.setdefault("PYQTGRAPH_QT_LIB", "PyQt5")

import numpy as np  # noqa: E402
from PyQt5.QtWidgets import QApplication  # noqa: E402

from kelvra.Utils.multicharter import mulgrapher  # noqa: E402

NROLL = 6


def _window(npanel, npoint, kind):
    """A window showing npanel panels (t, y0) ... (t, y<npanel-1>), every roll holding npoint values
    per channel: lists of floats for points (as the queue delivers them), arrays for traces."""
    names = ["t"] + [f"y{k}" for k in range(npanel)]
    w = mulgrapher.MainWindow()
    w.timer.stop()
    fifo = queue.Queue()
    w.init_box_store(fifo)
    rng = np.random.default_rng(1)
    if kind == "T":
        w.ab.tb.setChecked(True)
    fifo.put(("PN" if kind == "P" else "TN", names))
    fifo.put(("PXY" if kind == "P" else "TXY", "(t," + ";".join(names[1:]) + ")"))
    bundle = w.ab.ps if kind == "P" else w.ab.ts
    bundle.fx.set_idx(2)  # "real": the values as measured
    bundle.fy.set_idx(2)
    w.update()
    box = w.p if kind == "P" else w.t
    for r in range(NROLL):
        chans = [np.arange(npoint, dtype=float)] + [rng.normal(size=npoint) for _ in range(npanel)]
        box.box[r] = [c.tolist() for c in chans] if kind == "P" else chans
    assert len(w.pws) == npanel
    return w, box


def _floor(w, box):
    for pw in w.pws:
        for i in reversed(range(NROLL)):
            x, y = box.get_data(i, pw.xname, pw.yname)
            pw.plots[i].setData(x, y)


def _best_pair(a, b, repeat):
    """The best time of a and of b, measured alternately so that load on the machine hits both alike."""
    ta, tb = [], []
    for _ in range(repeat):
        for fn, times in ((a, ta), (b, tb)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return min(ta), min(tb)


def main(repeat=15):
    app = QApplication.instance() or QApplication([])
    print("MainWindow.update, one tick in ms (floor: setData of the same data on the same curves)")
    for kind, label in (("P", "points (lists)"), ("T", "traces (arrays)")):
        for npanel, npoint in ((6, 10_000), (6, 1_000)):
            w, box = _window(npanel, npoint, kind)
            w.update()
            _floor(w, box)
            tick, floor = _best_pair(w.update, lambda: _floor(w, box), repeat)
            print(f"  {label:16s} {npanel} x {npoint:6d}  tick {tick * 1e3:8.2f}  floor {floor * 1e3:8.2f}  "
                  f"ratio {tick / floor:5.2f}")
            w.clear_pw()
            w.close()
            w.deleteLater()
            app.processEvents()


if __name__ == "__main__":
    main()
