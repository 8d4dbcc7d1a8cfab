"""Shared parts of the grapher tests: a queue stand-in, a built window, and the code that spawned
test processes run (importable by name in the child)."""

import contextlib
import multiprocessing


@contextlib.contextmanager
def spawned(target):
    """A spawned process running target(inbox, outbox) with two real multiprocessing queues; killed
    on the way out should it still run."""
    ctx = multiprocessing.get_context("spawn")
    inbox, outbox = ctx.Queue(), ctx.Queue()
    child = ctx.Process(target=target, args=(inbox, outbox))
    child.start()
    try:
        yield inbox, outbox, child
    finally:
        if child.is_alive():
            child.kill()
            child.join()


def echo_messages(inbox, outbox):
    """Takes messages until None and sends each back with whether it arrived as the module's class."""
    import kelvra.Utils.grapher as grapher

    while True:
        msg = inbox.get(timeout=60)
        if msg is None:
            return
        name = type(msg).__name__
        outbox.put((name, type(msg) is getattr(grapher, name), vars(msg), msg))


def curves_of(window):
    """What each of the window's seven curves shows: {layer: (x list, y list)}."""
    out = {}
    for layer, curve in window.plots.items():
        x, y = curve.getData()
        out[layer] = ([] if x is None else list(x), [] if y is None else list(y))
    return out


class Feed:
    """The launcher's side of the window's queue: forwards to a multiprocessing queue; the text
    "close" reports what the window holds and shows to `outbox` and closes the window."""

    def __init__(self, window, inbox, outbox):
        self.window, self.inbox, self.outbox = window, inbox, outbox

    def empty(self):
        return self.inbox.empty()

    def get(self):
        msg = self.inbox.get(timeout=60)
        if isinstance(msg, str) and msg == "close":
            from PyQt5 import QtCore

            w = self.window
            self.outbox.put(
                {
                    "mode": w.mode,
                    "P.CN": w.P.CN,
                    "P.D": w.P.D,
                    "T.CN": w.T.CN,
                    "T.D": w.T.D,
                    "xcb": [w.xcb.itemText(i) for i in range(w.xcb.count())],
                    "curr_xy": w.P.curr_xy,
                    "curves": curves_of(w),
                    "visible": w.isVisible(),
                }
            )
            QtCore.QTimer.singleShot(0, w.close)
            import kelvra.Utils.grapher as grapher

            return grapher.Angle(None)
        return msg


def run_window(inbox, outbox):
    """Runs the real-time window on `inbox` until a "close" arrives; then reports that run returned."""
    import kelvra.Utils.grapher as grapher
    from PyQt5 import QtWidgets

    w = grapher.RTP("e2e")
    had_app = QtWidgets.QApplication.instance() is not None
    w.run(Feed(w, inbox, outbox))
    outbox.put(("returned", had_app))


class ListQueue:
    """A queue stand-in over a list: `empty` and `get` as the window uses them, with the gets counted."""

    def __init__(self, items=()):
        self.items = list(items)
        self.gets = 0

    def empty(self):
        return not self.items

    def get(self):
        self.gets += 1
        return self.items.pop(0)


def built_window(qtbot, names=None, pair=None):
    """An RTP with its widget side built (not shown), owned by qtbot; optional point names and pair."""
    import kelvra.Utils.grapher as grapher

    w = grapher.RTP()
    w.initGui()
    qtbot.addWidget(w)
    if names is not None:
        w.P.setCN(list(names))
        if pair is not None:
            w.P.curr_xy = pair
        w.update_comb()
        w.switch_to_last_option()
    return w


class Recorder:
    """Counts the calls of a window method (by instance attribute) and still runs the method."""

    def __init__(self, window, name):
        self.calls = []
        method = getattr(type(window), name)

        def record(*args):
            self.calls.append(args)
            return method(window, *args)

        setattr(window, name, record)
