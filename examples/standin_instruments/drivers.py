"""Driver classes that the demo's instrument definitions name (MODULE "standin_instruments.drivers").

They are written the way users write drivers for kelvra: a class built on INSTR, SOCKINSTR or
TCPINSTR whose write table W and query table Q map the instrument's own keys to command templates or
to functions of the class body.
"""

import re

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

    Nothing here waits for a window (plot_windows.WindowLink passes the items on from a thread of
    its own); a failing window link is said once and the measurement goes on without the windows.
    """

    def __init__(self, pxy=None):
        PlotSink.__init__(self)
        self.pxy = pxy
        self.link = None
        try:
            import plot_windows
        except ImportError:  # examples/ is not on the path: a server without the launcher's windows
            return
        where = plot_windows.queues_from_env()
        if where is not None:
            from kelvra.Utils import grapher  # the message classes; imported at load, not during the run

            self.messages = grapher
            self.link = plot_windows.WindowLink(*where)

    def _send(self, chart_items, realtime_items):
        self.link.send(chart_items, realtime_items)

    @staticmethod
    def _sweep_first(values):
        """The real-time window's order: the last point channel (the innermost sweep) first."""
        values = list(values)
        return values[-1:] + values[:-1]

    def set_pcn(self, *names):
        PlotSink.set_pcn(self, *names)
        if self.link is None:
            return
        names = [str(n) for n in names]
        pxy = self.pxy
        if pxy is None and len(names) > 1:
            pxy = "(%s, %s)" % (names[-1], ";".join(re.escape(n) for n in names[:-1]))
        chart = [("PN", names)] + ([("PXY", pxy)] if pxy else [])
        self._send(chart, [self.messages.CN("P", self._sweep_first(names))])

    def set_tcn(self, *names):
        PlotSink.set_tcn(self, *names)
        if self.link is None:
            return
        names = [str(n) for n in names]
        self._send([("TN", names)], [self.messages.CN("T", names)])

    def add_pts(self, *values):
        PlotSink.add_pts(self, *values)
        if self.link is None:
            return
        self._send([("PD", list(values))], [self.messages.Points(self._sweep_first(values))])

    def add_trs(self, *values):
        PlotSink.add_trs(self, *values)
        if self.link is None:
            return
        traces = [np.asarray(v) for v in values]
        self._send([("TD", traces)], [self.messages.Traces(traces)])

    def roll(self, flag):
        PlotSink.roll(self, flag)
        if self.link is None:
            return
        self._send([("ROLL", None)], [self.messages.PRoll()])

    W = dict(PlotSink.W, pcn=set_pcn, tcn=set_tcn, pts=add_pts, trs=add_trs, roll=roll)


class NoOp(INSTR):
    """An instrument without a device: every key of its tables does nothing (a None entry), so the
    point-loop benchmark measures the controller, the link and the server's routing, not a device."""

    W = {"x": None, "y": None, "pts": None, "trs": None, "pcn": None, "tcn": None, "roll": None}
    Q = {"act": None}
