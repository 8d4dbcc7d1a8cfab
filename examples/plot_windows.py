"""The live plot windows of a launcher run: the multi-plot window and the real-time window, each in a
process of its own, fed through two queues that the instrument server's plot target fills.

The launcher starts a queue manager (a process holding the two queues, reached by address and a
random authentication key) and the two window processes, and hands the manager's address and key to
the instrument server's process through its environment (ENV_ADDRESS, ENV_AUTHKEY). The plot target
that the definitions place under the CHARTER name (standin_instruments.drivers.PlotFeed) connects to
the manager and turns the plot keys into commands for the multi-plot window ("PN", "PD", "ROLL", ...)
and messages for the real-time window (CN, Points, PRoll, ...). Items travel in batches: each queue
item is a pickled list of commands or messages (the manager passes the bytes on unread), which the
window's side of the queue (WindowFeed) hands out one at a time. The manager accepts only clients
that hold the key, so only the launcher's own processes put or take items.

When the run has ended and the server has stopped, `PlotWindows.close` puts a CloseWindow item
behind the data: each window takes what is still queued, saves a picture of itself (PNG) and a small
JSON summary of what it holds into the run directory, and closes. A window that does not end in time
is terminated.

Without a display (no DISPLAY or WAYLAND_DISPLAY on Linux, or CI=true) the windows run offscreen
(QT_QPA_PLATFORM=offscreen in their processes): the PNGs are then what a person would have seen.
"""

import json
import multiprocessing
import os
import pickle
import queue
import signal
import sys
import time
from multiprocessing.managers import BaseManager

ENV_ADDRESS = "DEMO_PLOT_QUEUES"  # the queue manager's address (JSON), for the server's process
ENV_AUTHKEY = "DEMO_PLOT_AUTHKEY"  # its authentication key (hex); never printed

CHART = "chart"  # queue of the multi-plot window
REALTIME = "realtime"  # queue of the real-time window
QUEUE_SIZE = 2000  # batches a queue holds before the plot target drops new ones

START_TIMEOUT = 60.0  # seconds for the windows to come up before the measurement starts anyway
CLOSE_STALL = 15.0  # seconds a closing window may go without taking anything off its queue
CLOSE_LIMIT = 180.0  # seconds for a window to take the rest of its queue, save its picture and end
TERMINATE_TIMEOUT = 5.0  # seconds for a terminated window process to end before it is killed

# The names of the pictures and summaries in the run directory, per window.
FILES = {CHART: "window_multi_plot", REALTIME: "window_realtime"}


# ---------------------------------------------------------------------------------------------
# The queues

_queues = {}


def _named_queue(name):
    """Runs in the manager's process: the queue of that name, made at the first call."""
    if name not in _queues:
        _queues[name] = queue.Queue(QUEUE_SIZE)
    return _queues[name]


class PlotQueues(BaseManager):
    """The manager of the windows' queues; clients call `plot_queue(name)` for a proxy."""


PlotQueues.register("plot_queue", callable=_named_queue)


def connect_queues(address, authkey):
    """A client of a running manager (raises OSError or AuthenticationError when it cannot connect)."""
    m = PlotQueues(address=address, authkey=authkey)
    m.connect()
    return m


def address_to_text(address):
    return json.dumps(address)


def address_from_text(text):
    a = json.loads(text)
    return tuple(a) if isinstance(a, list) else a


def queues_from_env(environ=None):
    """(address, authkey) from the environment that the launcher gave the server, or None."""
    environ = os.environ if environ is None else environ
    if not environ.get(ENV_ADDRESS):
        return None
    return address_from_text(environ[ENV_ADDRESS]), bytes.fromhex(environ.get(ENV_AUTHKEY, ""))


# ---------------------------------------------------------------------------------------------
# The plot target's side of the queues (in the instrument server's process)

class WindowLink:
    """Passes the plot target's items to the windows' queues without making the server wait.

    `send` only appends to a deque. A sender thread wakes every SEND_PERIOD seconds, takes what
    has gathered and puts it, pickled here (the manager passes the bytes on unread), as one batch
    per window on that window's queue; the windows draw at most every 50 ms, so the batches cost
    them nothing, and the server's thread is rarely interrupted. When the sender falls behind by
    MAX_PENDING items, or a window's queue is full, new items are dropped, counted and reported once.
    At the end of the process the rest is sent, for at most FLUSH_TIMEOUT seconds."""

    SEND_PERIOD = 0.04
    MAX_PENDING = 20000
    FLUSH_TIMEOUT = 5.0

    def __init__(self, address, authkey):
        import atexit
        import collections
        import threading

        self.address, self.authkey = address, authkey
        self.pending = collections.deque()  # (chart items, realtime items), in arrival order
        self.dropped = 0
        self.unsendable = 0
        self.failed = None
        self.ending = threading.Event()
        self.thread = threading.Thread(target=self._run, name="plot window sender", daemon=True)
        self.thread.start()
        atexit.register(self.flush)

    def send(self, chart_items, realtime_items):
        if self.failed is not None:
            return
        if len(self.pending) >= self.MAX_PENDING:
            self._drop(len(chart_items))
            return
        self.pending.append((chart_items, realtime_items))

    def _drop(self, n):
        if not self.dropped:
            print("plot target: the plot windows are behind; dropping plot data", flush=True)
        self.dropped += n

    def _run(self):
        try:
            manager = connect_queues(self.address, self.authkey)
            queues = [manager.plot_queue(CHART), manager.plot_queue(REALTIME)]
        except Exception as e:  # noqa: BLE001 - any failure to connect ends the link, not the server
            self._fail("cannot reach the plot windows' queues: %s" % e)
            return
        while True:
            ending = self.ending.wait(self.SEND_PERIOD)
            chart, realtime = [], []
            while self.pending:
                c, r = self.pending.popleft()
                chart += c
                realtime += r
            for q, batch in zip(queues, (chart, realtime)):
                if not batch:
                    continue
                try:
                    data = pickle.dumps(batch, pickle.HIGHEST_PROTOCOL)
                except Exception as e:  # noqa: BLE001 - a value that cannot travel costs its batch only
                    if not self.unsendable:
                        print("plot target: plot data that cannot be passed to a window (%s); dropped" % e,
                              flush=True)
                    self.unsendable += len(batch)
                    continue
                try:
                    q.put_nowait(data)
                except queue.Full:
                    self._drop(len(batch))
                except Exception as e:  # noqa: BLE001 - a lost manager ends the link
                    self._fail("the plot windows' queues are gone: %s" % e)
                    return
            if ending and not self.pending:
                return

    def _fail(self, why):
        self.failed = why
        self.pending.clear()
        print("plot target: %s; the measurement goes on without the windows" % why, flush=True)

    def flush(self, timeout=None):
        """Ends the sender once everything gathered is sent (bounded); says what was dropped."""
        import atexit

        atexit.unregister(self.flush)
        self.ending.set()
        self.thread.join(self.FLUSH_TIMEOUT if timeout is None else timeout)
        if self.thread.is_alive():
            print("plot target: the plot windows did not take the last data in time", flush=True)
        if self.dropped:
            print("plot target: %d plot items were dropped" % self.dropped, flush=True)


# ---------------------------------------------------------------------------------------------
# The window's side of its queue

class CloseWindow:
    """Put behind the data: the window saves its picture to png and its summary to summary, then closes."""

    def __init__(self, png, summary):
        self.png = png
        self.summary = summary


class WindowFeed:
    """What a window is handed as its queue: it calls only `empty` and `get`. Each item of the
    manager's queue is a batch (a list); `get` hands its entries out one at a time. A CloseWindow
    (or a lost connection to the manager) reports the queue empty from then on and calls `on_close`
    from the event loop, after the tick that took it has drawn what came before."""

    def __init__(self, source, on_close):
        self.source = source
        self.on_close = on_close
        self.pending = []
        self.closing = False
        self.received = 0

    def empty(self):
        if self.pending:
            return False
        if self.closing:
            return True
        try:
            batch = pickle.loads(self.source.get_nowait())
        except queue.Empty:
            return True
        except (EOFError, OSError) as e:  # the manager is gone: the launcher ended
            print("plot window: its queue is gone (%s); closing" % e, flush=True)
            self._close(None)
            return True
        if isinstance(batch, CloseWindow):
            self._close(batch)
            return True
        self.pending = list(batch)
        self.pending.reverse()
        return not self.pending

    def get(self):
        self.received += 1
        return self.pending.pop()

    def _close(self, request):
        from PyQt5 import QtCore

        self.closing = True
        QtCore.QTimer.singleShot(0, lambda: self.on_close(request))


WINDOW_NICENESS = 10  # the windows yield the processor to the measurement when it is short


def _prepare_window_process(offscreen):
    """A window's process: offscreen when there is no display, deaf to the terminal's interrupt
    (the launcher ends the windows when the run ends, an interrupted one too), and behind the
    measurement's processes in the processor's queue (where the system has priorities of that kind)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if offscreen:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    if hasattr(os, "nice"):
        try:
            os.nice(WINDOW_NICENESS)
        except OSError:
            pass


def _save(widget, request, summarize):
    """Saves the widget's picture and its summary (summarize(picture's device pixel ratio), taken
    right after the grab, so that the positions it gives match the picture) as the request asks."""
    from PyQt5 import QtWidgets

    # Let the views settle first: a paint may still move an auto-ranged view.
    for _ in range(2):
        QtWidgets.QApplication.processEvents()
        widget.grab()
    image = widget.grab().toImage()
    summary = summarize(image.devicePixelRatio())
    summary["png"] = request.png
    summary["device_pixel_ratio"] = image.devicePixelRatio()
    summary["size"] = [image.width(), image.height()]
    if not image.save(request.png):
        print("plot window: could not save %s" % request.png, flush=True)
    with open(request.summary, "w") as f:
        json.dump(summary, f, indent=1)


def _floats(values):
    return [float(v) for v in values]


def _pixel(widget, image_ratio, scene_point, view):
    """Where a point of a pyqtgraph view lands in the window's picture (device pixels)."""
    at = view.viewport().mapTo(widget, view.mapFromScene(scene_point))
    return [round(at.x() * image_ratio), round(at.y() * image_ratio)]


def _view_record(widget, ratio, view, viewbox):
    """A plot's view range and where its viewport lies in the picture (device pixels)."""
    rect = view.viewport().rect()
    top_left = view.viewport().mapTo(widget, rect.topLeft())
    return {"range": [list(map(float, r)) for r in viewbox.viewRange()],
            "viewport": [round(top_left.x() * ratio), round(top_left.y() * ratio),
                         round(rect.width() * ratio), round(rect.height() * ratio)]}


def _curve_record(widget, ratio, view, viewbox, data, colour):
    """A drawn curve: its colour, its number of points and where it lies in the picture."""
    x, y = ([] if d is None else d for d in data)
    return {"colour": list(colour), "points": min(len(x), len(y)),
            "probes": _curve_probes(widget, ratio, view, viewbox, x, y)}


def _curve_probes(widget, ratio, view, viewbox, x, y, count=9):
    """Points along a drawn curve, between neighbouring samples, where the curve's pen lies: view
    coordinates and the picture's pixel, for the tests and for a person checking the picture."""
    from PyQt5 import QtCore

    probes = []
    n = min(len(x), len(y))
    if n < 2:
        return probes
    for k in sorted({int(i) for i in [j * (n - 2) / max(count - 1, 1) for j in range(count)]}):
        vx, vy = (float(x[k]) + float(x[k + 1])) / 2, (float(y[k]) + float(y[k + 1])) / 2
        scene = viewbox.mapViewToScene(QtCore.QPointF(vx, vy))
        probes.append({"view": [vx, vy], "pixel": _pixel(widget, ratio, scene, view)})
    return probes


# ---------------------------------------------------------------------------------------------
# The window processes (targets of spawned processes: they import Qt themselves)

def run_multi_plot(address, authkey, offscreen, ready):
    """The multi-plot window, fed by the queue CHART, until a CloseWindow arrives; sets the event
    ready once its event loop runs."""
    _prepare_window_process(offscreen)
    from PyQt5 import QtCore, QtWidgets

    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    from kelvra.Utils.multicharter import mulgrapher

    source = connect_queues(address, authkey).plot_queue(CHART)
    window = mulgrapher.MainWindow()
    window.setWindowTitle("multi-plot: the run's points")
    window.resize(1300, 900)

    # The window fits a new panel to its first data only; the demo presses AR for the user as soon
    # as the panels are there, so that they follow the run.
    panels = []

    def follow():
        if window.pws != panels:
            panels[:] = window.pws
            window.all_enable_auto_range()

    follower = QtCore.QTimer()
    follower.timeout.connect(follow)
    follower.start(200)

    def close(request):
        window.timer.stop()
        follower.stop()
        window.update()  # one more tick: whatever the last tick left undrawn is drawn now
        window.all_auto_range()  # the picture shows every roll's data
        QtWidgets.QApplication.processEvents()
        if request is not None and request.png:
            _save(window, request, lambda ratio: multi_plot_summary(window, feed, ratio))
        window.close()

    feed = WindowFeed(source, close)
    window.init_box_store(feed)
    QtCore.QTimer.singleShot(0, ready.set)
    app.exec_()


def multi_plot_summary(window, feed, ratio):
    """What the multi-plot window holds and draws: the data boxes' names and rolls, and per panel
    its pair, its view, the roll colours and where each roll's curve lies in the picture."""
    panels = []
    for p in window.pws:
        rolls = []
        for roll, curve in sorted(p.plots.items()):
            rolls.append(dict(roll=roll, **_curve_record(window, ratio, p, p.plotItem.vb,
                                                         curve.getOriginalDataset(), window.clr[roll])))
        panels.append({"x": p.xname, "y": p.yname, "view": _view_record(window, ratio, p, p.plotItem.vb),
                       "rolls": rolls})
    return {
        "window": "multi-plot",
        "items": feed.received,
        "points": {"names": list(window.p.CN),
                   "rolls": [[_floats(channel) for channel in roll] for roll in window.p.box[:6]]},
        "traces": {"names": list(window.t.CN),
                   "rolls": [[_floats(trace) for trace in roll] for roll in window.t.box[:6]]},
        "panels": panels,
    }


def run_realtime(address, authkey, offscreen, ready):
    """The real-time window (RTP.run makes its application), fed by the queue REALTIME; sets the
    event ready at its first tick."""
    _prepare_window_process(offscreen)
    from kelvra.Utils import grapher

    source = connect_queues(address, authkey).plot_queue(REALTIME)
    window = grapher.RTP()

    def close(request):
        from PyQt5 import QtWidgets

        window.timer.stop()
        QtWidgets.QApplication.processEvents()
        if request is not None and request.png:
            _save(window, request, lambda ratio: realtime_summary(window, feed, ratio))
        window.close()

    def sized():
        window.setWindowTitle("real-time: the newest points")
        window.resize(1000, 700)
        ready.set()

    feed = WindowFeed(source, close)
    # The application exists once run has started: the window is sized at the first tick.
    window.run(_FirstCall(feed, sized))


class _FirstCall:
    """Passes empty and get on to the feed; runs `first` once, at the first call (inside the event
    loop that run started)."""

    def __init__(self, feed, first):
        self.feed, self.first = feed, first

    def empty(self):
        if self.first is not None:
            first, self.first = self.first, None
            first()
        return self.feed.empty()

    def get(self):
        return self.feed.get()


def realtime_summary(window, feed, ratio):
    """What the real-time window holds and draws: both snapshots' names and layers, its view, and
    per layer the curve's colour and where it lies in the picture."""
    view = window.plt
    viewbox = view.getPlotItem().getViewBox()
    layers = []
    for layer, curve in sorted(window.plots.items()):
        layers.append(dict(layer=layer, **_curve_record(window, ratio, view, viewbox, curve.getData(),
                                                        window.colors[layer])))
    return {
        "window": "real-time",
        "items": feed.received,
        "mode": window.mode,
        "pair": list(window.P.curr_xy),
        "points": {"names": list(window.P.CN), "layers": [[_floats(c) for c in layer] for layer in window.P.D]},
        "traces": {"names": list(window.T.CN), "layers": [[_floats(t) for t in layer] for layer in window.T.D]},
        "view": _view_record(window, ratio, view, viewbox),
        "curves": layers,
    }


# ---------------------------------------------------------------------------------------------
# The launcher's side

def display_available(environ=None):
    """Whether windows can be shown: not under CI, and on Linux only with an X or Wayland display
    (Windows and macOS always have one); an offscreen Qt platform chosen by the caller counts as none."""
    environ = os.environ if environ is None else environ
    if environ.get("CI", "").lower() in ("1", "true", "yes"):
        return False
    if environ.get("QT_QPA_PLATFORM", "") == "offscreen":
        return False
    if sys.platform.startswith("linux"):
        return bool(environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY"))
    return True


class PlotWindows:
    """The two plot windows of one launcher run and the queues that feed them.

    `start` starts the manager and both windows and returns the environment entries that the
    instrument server's process needs to reach the queues; `close` ends them (after the server has
    ended, so that everything it sent is queued), saves their pictures into the run directory that
    the run made under `runs` and returns the paths of the pictures saved.
    """

    def __init__(self, runs, offscreen=None):
        self.runs = runs
        self.offscreen = (not display_available()) if offscreen is None else offscreen
        self.ctx = multiprocessing.get_context("spawn")
        self.manager = None
        self.authkey = os.urandom(32)
        self.processes = {}
        self.queues = {}
        self.started = None

    def start(self, timeout=START_TIMEOUT):
        """Starts the manager and the windows, waits (at most timeout seconds) until both windows
        run, and returns the environment entries for the server's process. A window whose process
        ends before it runs while it was to be shown (Qt ends it when it cannot open the display: no
        X server answers on DISPLAY, or the server refuses this user) is started again offscreen."""
        self.started = time.time()
        self.manager = PlotQueues(authkey=self.authkey, ctx=self.ctx)
        self.manager.start()
        targets = {CHART: run_multi_plot, REALTIME: run_realtime}
        ready = {}
        for name, target in targets.items():
            self.queues[name] = self.manager.plot_queue(name)
            ready[name] = self._start_window(name, target, self.offscreen)
        deadline = time.monotonic() + timeout
        offscreen = set(targets) if self.offscreen else set()
        for name in targets:
            up = self._wait_until_up(name, ready[name], deadline)
            if not up and name not in offscreen and not self.processes[name].is_alive():
                print("launcher: the %s window could not open on the display (its process ended); it runs "
                      "offscreen instead" % name, flush=True)
                offscreen.add(name)
                ready[name] = self._start_window(name, targets[name], True)
                up = self._wait_until_up(name, ready[name], time.monotonic() + timeout)
            if not up:
                print("launcher: the %s window is not up (%s); the measurement starts anyway" % (
                    name, "it ended" if not self.processes[name].is_alive() else "waited %g s" % timeout), flush=True)
        print("launcher: plot windows started (pids %s)%s" % (
            ", ".join(str(p.pid) for p in self.processes.values()),
            " offscreen (no display)" if self.offscreen else
            "".join(", the %s window offscreen" % name for name in targets if name in offscreen)), flush=True)
        return {ENV_ADDRESS: address_to_text(self.manager.address), ENV_AUTHKEY: self.authkey.hex()}

    def _start_window(self, name, target, offscreen):
        """Starts the process of the window `name`; returns the event it sets once it runs."""
        ready = self.ctx.Event()
        proc = self.ctx.Process(target=target, name="plot window " + name, daemon=True,
                                args=(self.manager.address, self.authkey, offscreen, ready))
        proc.start()
        self.processes[name] = proc
        return ready

    def _wait_until_up(self, name, ready, deadline):
        """Waits until the window `name` runs, its process ends or the deadline passes; True when it
        runs."""
        while not ready.wait(0.1) and self.processes[name].is_alive() and time.monotonic() < deadline:
            pass
        return ready.is_set()

    def run_directory(self):
        """The run directory that this launcher run made: the newest folder under runs whose
        DATA.hdf5 was written since start; None when there is none."""
        found = []
        try:
            entries = list(os.scandir(self.runs))
        except OSError:
            return None
        for entry in entries:
            data = os.path.join(entry.path, "DATA.hdf5")
            if entry.is_dir() and os.path.isfile(data):
                written = os.path.getmtime(data)
                if written >= self.started - 1.0:
                    found.append((written, entry.path))
        return max(found)[1] if found else None

    def close(self, stall=CLOSE_STALL, limit=CLOSE_LIMIT):
        """Asks each window to save its picture and summary into the run directory (nothing when the
        run made none) and to close. A window may take the rest of its queue first: it is waited for
        while it takes items (at most stall seconds without progress, limit seconds in all), then
        terminated. Returns the pictures saved."""
        run_dir = self.run_directory() if self.started is not None else None
        pictures = []
        for name, q in self.queues.items():
            request = CloseWindow(None, None)
            if run_dir is not None:
                base = os.path.join(run_dir, FILES[name])
                request = CloseWindow(base + ".png", base + ".json")
                for old in (request.png, request.summary):
                    if os.path.exists(old):
                        os.remove(old)
                pictures.append(request.png)
            try:
                q.put(pickle.dumps(request), timeout=5)
            except (queue.Full, OSError, EOFError):
                pass  # the window's queue is full or gone: the wait below ends the window
        end = time.monotonic() + limit
        for name, proc in self.processes.items():
            self._wait_for(name, proc, stall, end)
            if proc.is_alive():
                print("launcher: the %s window did not close in time; ending it" % name, flush=True)
                proc.terminate()
                proc.join(TERMINATE_TIMEOUT)
                if proc.is_alive():
                    proc.kill()
                    proc.join()
        if self.manager is not None:
            self.manager.shutdown()
            self.manager = None
        pictures = [p for p in pictures if os.path.isfile(p)]
        if pictures:
            print("launcher: pictures of the plot windows: %s" % ", ".join(pictures), flush=True)
        elif run_dir is None:
            print("launcher: the run made no run directory under %s; no pictures of the plot windows"
                  % self.runs, flush=True)
        return pictures

    def _wait_for(self, name, proc, stall, end):
        """Waits for a window process to end while its queue shrinks."""
        left = None
        progress = time.monotonic()
        while proc.is_alive():
            now = time.monotonic()
            if now >= end or now - progress >= stall:
                return
            proc.join(0.5)
            try:
                size = self.queues[name].qsize()
            except (OSError, EOFError):
                size = None
            if size != left:
                left, progress = size, time.monotonic()
