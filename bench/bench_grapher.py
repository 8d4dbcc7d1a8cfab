"""Real-time plot window: messages per second that RTP sustains through its own timer and queue
intake (every Points message stored and all seven curves redrawn), with 100 and 1,000 points per
layer, beside the bare cost of pyqtgraph setData on seven curves of the same sizes, both measured in
this run on the offscreen platform. Also the longest stretch during which the event loop served no
input (a tick's length), which stays near the tick budget however full the queue is."""

import os
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
os.environ.setdefault("PYQTGRAPH_QT_LIB", "PyQt5")

import numpy as np  # noqa: E402
import pyqtgraph as pg  # noqa: E402
from PyQt5 import QtCore, QtWidgets  # noqa: E402

import kelvra.Utils.grapher as grapher  # noqa: E402

MESSAGES = {100: 1500, 1000: 400}


def message_stream(n, count):
    """Points messages in runs of n (a PRoll before each run), so that every layer holds about n points."""
    out = []
    i = 0
    while len(out) < count:
        if i % n == 0:
            out.append(grapher.PRoll())
        out.append(grapher.Points([float(i % n), float(np.sin(i / 7.0))]))
        i += 1
    return out[:count]


class Feed:
    """The window's queue: hands out `messages`, times them, and closes the window at the end."""

    def __init__(self, window, messages):
        self.window, self.items = window, list(messages)
        self.start = self.end = None
        self.idle = []

    def empty(self):
        return not self.items

    def get(self):
        if self.start is None:
            self.window.resize(1000, 700)
            self.start = time.perf_counter()
            # fires whenever the event loop is free between ticks
            self.probe = QtCore.QTimer()
            self.probe.timeout.connect(lambda: self.idle.append(time.perf_counter()))
            self.probe.start(0)
        item = self.items.pop(0)
        if not self.items:
            self.end = time.perf_counter()
            self.probe.stop()
            QtCore.QTimer.singleShot(0, self.window.close)
        return item


def window_rate(n):
    count = MESSAGES[n]
    w = grapher.RTP()
    w.P.setCN(["x", "y"])
    w.P.curr_xy = ("x", "y")
    for k in range(1, 7):
        w.P.D[k] = [[float(i) for i in range(n)], [float(np.cos(i / 5.0 + k)) for i in range(n)]]
    feed = Feed(w, message_stream(n, count))
    w.run(feed)
    rate = count / (feed.end - feed.start)
    stamps = [feed.start] + feed.idle + [feed.end]
    longest = max(b - a for a, b in zip(stamps, stamps[1:]))
    return rate, longest


def setdata_rate(n):
    """Seven curves styled as the window's, given arrays of the same sizes: 7 setData per message."""
    count = MESSAGES[n]
    plt = pg.PlotWidget()
    plt.resize(1000, 650)
    curves = {}
    for layer in range(6, -1, -1):
        curves[layer] = plt.plot(
            [], [], pen=pg.mkPen(color=grapher.RTP.colors[layer], width=grapher.RTP.widths[layer]),
            symbolBrush=(255, 0, 0), symbolPen=pg.mkPen(width=0, color=(255, 0, 0)),
            symbolSize=grapher.RTP.SymSize[layer],
        )
    plt.show()
    xs = np.arange(n, dtype=float)
    ys = np.cos(xs / 5.0)
    served = start = time.perf_counter()
    for i in range(count):
        m = i % n + 1
        for layer in range(6, -1, -1):
            size = m if layer == 0 else n
            curves[layer].setData(xs[:size], ys[:size])
        if time.perf_counter() - served > 0.1:  # the window serves its event loop as often
            QtWidgets.QApplication.processEvents()
            served = time.perf_counter()
    QtWidgets.QApplication.processEvents()
    rate = count / (time.perf_counter() - start)
    plt.close()
    return rate


def main():
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])  # noqa: F841
    for n in (100, 1000):
        best_w = best_b = 0.0
        longest = None
        for _ in range(2):
            rate, gap = window_rate(n)
            if rate > best_w:
                best_w, longest = rate, gap
            best_b = max(best_b, setdata_rate(n))
        print(
            f"{n:5d} points/layer: RTP {best_w:8.0f} msg/s (longest tick {longest * 1000:.0f} ms), "
            f"setData x7 {best_b:8.0f} rounds/s, ratio {best_w / best_b:.2f}"
        )


if __name__ == "__main__":
    main()
