"""Driver classes that the demo's instrument definitions name (MODULE "standin_instruments.drivers").

They are written the way users write drivers for kelvra: a class built on INSTR, SOCKINSTR or
TCPINSTR whose write table W and query table Q map the instrument's own keys to command templates or
to functions of the class body.
"""

import pickle
import re
import threading

import numpy as np

from kelvra.Instruments.Instrument import INSTR, SOCKINSTR, TCPINSTR


class SimSample(SOCKINSTR):
    """The simulated sample (standin_instruments.sample_device) over a TCP socket.

    Every command gets one answer line; a long answer (a trace) may come in more than one piece, so
    `w` reads on until the line is complete. An "ERR ..." answer raises, so that a refused setting
    reaches the server's console and the controller as an error instead of being dropped.
    """

    def w(self, w):
        data = SOCKINSTR.w(self, w)
        while data and not data.endswith(b"\n"):
            more = self.d.recv(16384)
            if not more:
                break
            data += more
        text = data.decode("ascii").strip()
        if text.startswith("ERR"):
            raise RuntimeError("sample refused %r: %s" % (w.strip(), text))
        return text

    def curr(self, key):
        return float(self.q("CURR?\n"))

    def trace(self, key):
        return np.array([float(v) for v in self.q("TRACE?\n").split(",")])

    def echo(self, key):
        return float(self.q(key.upper() + "?\n"))

    def count(self, key):
        return int(self.q("COUNT?\n"))

    W = {
        "connect": SOCKINSTR.connect,
        "gate": "GATE {:.9g}\n",
        "bias": "BIAS {:.9g}\n",
        "comp": "COMP {:.9g}\n",
    }
    Q = {
        "idn": "*IDN?\n",
        "trigger": "TRIG\n",
        "curr": curr,
        "trace": trace,
        "gate": echo,
        "bias": echo,
        "comp": echo,
        "count": count,
    }


class SimMeter(TCPINSTR):
    """The simulated current meter (meter_sim.yaml) over VISA. "set_instrument" opens the resource
    and sets the line ends the meter speaks."""

    def open(self, addr_):
        TCPINSTR.setd(self, addr_)
        self.d.read_termination = "\n"
        self.d.write_termination = "\n"

    def read_range(self, key):
        return float(self.q("RANG?"))

    W = {"set_instrument": open, "range": "RANG {:e}", "nplc": "NPLC {:f}"}
    Q = {"idn": "*IDN?", "range": read_range, "nplc": "NPLC?"}


class PlotSink(INSTR):
    """Receives the plot keys in place of a live plot window: the channel names once per run ("pcn",
    "tcn"), one row of point values ("pts") and one of trace values ("trs") per point, and the roll
    token ("roll") at each new pass of a sweep. It keeps counts and the latest rows; "summary" answers
    them."""

    def __init__(self):
        self.reset()

    def reset(self, *unused):
        self.pcn = []
        self.tcn = []
        self.points = 0
        self.traces = 0
        self.rolls = 0
        self.last_pts = []
        self.last_trs_shapes = []

    def set_pcn(self, *names):
        self.pcn = list(names)

    def set_tcn(self, *names):
        self.tcn = list(names)

    def add_pts(self, *values):
        if len(values) != len(self.pcn):
            raise ValueError("%d point values for %d point channels" % (len(values), len(self.pcn)))
        self.points += 1
        self.last_pts = list(values)

    def add_trs(self, *values):
        if len(values) != len(self.tcn):
            raise ValueError("%d trace values for %d trace channels" % (len(values), len(self.tcn)))
        self.traces += 1
        self.last_trs_shapes = [list(np.shape(v)) for v in values]

    def roll(self, flag):
        self.rolls += 1

    def summary(self, key):
        return {
            "pcn": list(self.pcn),
            "tcn": list(self.tcn),
            "points": self.points,
            "traces": self.traces,
            "rolls": self.rolls,
            "last_pts": list(self.last_pts),
            "last_trs_shapes": self.last_trs_shapes,
        }

    W = {"pcn": set_pcn, "tcn": set_tcn, "pts": add_pts, "trs": add_trs, "roll": roll, "reset": reset}
    Q = {"summary": summary}


class PlotFeed(PlotSink):
    """The plot target of the demo: keeps the counts of PlotSink and, when the launcher started the
    plot windows (it hands their queues' address and key to the server's process through the
    environment, see plot_windows.py), turns every plot key into commands for the multi-plot window
    and messages for the real-time window.

    - "pcn": ("PN", names) and ("PXY", pairs) / CN("P", names); "tcn": ("TN", names) / CN("T", names)
    - "pts": ("PD", values) / Points(values); "trs": ("TD", traces) / Traces(traces)
    - "roll": ("ROLL", None) / PRoll()

    The pair text PXY plots every point channel against the last one (the innermost sweep's value,
    which the controller appends to the point channels), or the text given as CREATE_INIT's first
    argument. The real-time window shows the first two of its channel names against each other:
    it gets the last point channel first, so it starts with the first channel against the sweep.

    Nothing here waits for a window: the items are queued in this process and a sender thread
    passes them on, one batch per window per turn; when the windows fall behind by more than
    MAX_PENDING items, new items are dropped (counted, and said once). A failing window link is
    said once and the measurement goes on without the windows.
    """

    MAX_PENDING = 20000

    def __init__(self, pxy=None):
        PlotSink.__init__(self)
        self.pxy = pxy
        self.link = None
        where = None
        try:
            import plot_windows

            where = plot_windows.queues_from_env()
        except ImportError:
            pass
        if where is not None:
            self.link = WindowLink(*where)

    def _send(self, chart_items, realtime_items):
        if self.link is not None:
            self.link.send(chart_items, realtime_items)

    def _rt(self, values):
        values = list(values)
        return values[-1:] + values[:-1]

    def set_pcn(self, *names):
        PlotSink.set_pcn(self, *names)
        if self.link is None:
            return
        from kelvra.Utils import grapher

        names = [str(n) for n in names]
        pxy = self.pxy
        if pxy is None and len(names) > 1:
            pxy = "(%s, %s)" % (names[-1], ";".join(re.escape(n) for n in names[:-1]))
        chart = [("PN", names)] + ([("PXY", pxy)] if pxy else [])
        self._send(chart, [grapher.CN("P", self._rt(names))])

    def set_tcn(self, *names):
        PlotSink.set_tcn(self, *names)
        if self.link is None:
            return
        from kelvra.Utils import grapher

        names = [str(n) for n in names]
        self._send([("TN", names)], [grapher.CN("T", names)])

    def add_pts(self, *values):
        PlotSink.add_pts(self, *values)
        if self.link is None:
            return
        from kelvra.Utils import grapher

        self._send([("PD", list(values))], [grapher.Points(self._rt(values))])

    def add_trs(self, *values):
        PlotSink.add_trs(self, *values)
        if self.link is None:
            return
        from kelvra.Utils import grapher

        traces = [np.asarray(v) for v in values]
        self._send([("TD", traces)], [grapher.Traces(traces)])

    def roll(self, flag):
        PlotSink.roll(self, flag)
        if self.link is None:
            return
        from kelvra.Utils import grapher

        self._send([("ROLL", None)], [grapher.PRoll()])

    W = dict(PlotSink.W, pcn=set_pcn, tcn=set_tcn, pts=add_pts, trs=add_trs, roll=roll)


class WindowLink:
    """The server's side of the windows' queues: `send` only appends to a list (the server's loop
    never waits on a window); a sender thread takes the list as one batch per window and puts it,
    pickled here (the queues' manager passes bytes on without reading them), on that window's queue.
    At the end of the process the rest is sent, for at most FLUSH_TIMEOUT s."""

    FLUSH_TIMEOUT = 5.0

    def __init__(self, address, authkey):
        import atexit

        import plot_windows

        self.address, self.authkey = address, authkey
        self.cond = threading.Condition()
        self.pending = []  # (chart items, realtime items) in arrival order
        self.count = 0
        self.dropped = 0
        self.failed = None
        self.ending = False
        self.queue_names = (plot_windows.CHART, plot_windows.REALTIME)
        self.thread = threading.Thread(target=self._run, name="plot window sender", daemon=True)
        self.thread.start()
        atexit.register(self.flush)

    def send(self, chart_items, realtime_items):
        with self.cond:
            if self.failed is not None:
                return
            if self.count >= PlotFeed.MAX_PENDING:
                if not self.dropped:
                    print("plot target: the plot windows are behind; dropping plot data", flush=True)
                self.dropped += len(chart_items)
                return
            self.pending.append((chart_items, realtime_items))
            self.count += len(chart_items)
            self.cond.notify()

    def _run(self):
        import queue

        import plot_windows

        try:
            manager = plot_windows.connect_queues(self.address, self.authkey)
            queues = [manager.plot_queue(name) for name in self.queue_names]
        except Exception as e:  # noqa: BLE001 - any failure to connect ends the link, not the server
            self._fail("cannot reach the plot windows' queues: %s" % e)
            return
        while True:
            with self.cond:
                while not self.pending and not self.ending:
                    self.cond.wait()
                if not self.pending:
                    return
                taken, self.pending, self.count = self.pending, [], 0
            for q, batch in zip(queues, ([x for c, _ in taken for x in c], [x for _, r in taken for x in r])):
                try:
                    q.put_nowait(pickle.dumps(batch, pickle.HIGHEST_PROTOCOL))
                except queue.Full:
                    self.dropped += len(batch)
                except Exception as e:  # noqa: BLE001 - a lost manager ends the link
                    self._fail("the plot windows' queues are gone: %s" % e)
                    return

    def _fail(self, why):
        with self.cond:
            self.failed = why
            self.pending = []
        print("plot target: %s; the measurement goes on without the windows" % why, flush=True)

    def flush(self, timeout=None):
        """Ends the sender once everything queued is sent (bounded); says what was dropped."""
        with self.cond:
            self.ending = True
            self.cond.notify()
        self.thread.join(self.FLUSH_TIMEOUT if timeout is None else timeout)
        if self.thread.is_alive():
            print("plot target: the plot windows did not take the last data in time", flush=True)
        if self.dropped:
            print("plot target: %d plot items were dropped" % self.dropped, flush=True)


class NoOp(INSTR):
    """An instrument without a device: every key of its tables does nothing (a None entry), so the
    point-loop benchmark measures the controller, the link and the server's routing, not a device."""

    W = {"x": None, "y": None, "pts": None, "trs": None, "pcn": None, "tcn": None, "roll": None}
    Q = {"act": None}
