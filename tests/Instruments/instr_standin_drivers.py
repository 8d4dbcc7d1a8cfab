"""Stand-in instrument drivers for the Instrument tests, written the way users write drivers.

None of them calls ``super().__init__``; their tables hold templates, plain functions of the
class body, lambdas and None entries, and ``Bench`` holds sub-objects reached by dash keys.
"""

from kelvra.Instruments.Instrument import INSTR, SOCKINSTR, TCPINSTR


class Channel(INSTR):
    """A channel of a bench instrument; it writes through its own ``w``."""

    def __init__(self, name):
        self.name = name
        self.sent = []

    def w(self, s):
        self.sent.append(s)

    def q(self, b):
        self.sent.append(b)
        return self.name + ":" + b

    W = {"gain": "GAIN {}\n"}
    Q = {"gain": "GAIN?"}


class Bench(INSTR):
    """A device-less driver: ``w`` and ``q`` record what would go to the device."""

    def __init__(self):
        self.sent = []
        self.calls = []
        self.ch1 = Channel("ch1")
        self.limits = {}
        self.count = 0

    def w(self, s):
        self.sent.append(("w", s))
        return "dropped"

    def q(self, b):
        self.sent.append(("q", b))
        return "answer to " + b

    def level(self, *args):
        self.calls.append(("level", args))
        return "dropped"

    def status(self, key):
        return ("status", key)

    def broken(self, v):
        raise RuntimeError("broken entry got %r" % (v,))

    W = {
        "volt": "VOLT {:.3f}\n",
        "pair": "PAIR {} {}\n",
        "swap": "SWAP {1},{0}\n",
        "literal": "LIT {{x}}\n",
        "fixed": "RESET\n",
        "level": level,
        "broken": broken,
        "off": None,
        "count": 3,
    }
    Q = {
        "idn": "*IDN? {}",
        "status": status,
        "mode": status,
        "twice": lambda self, key: key * 2,
        "off": None,
    }


class QuietBench(Bench):
    """Overrides a method that the base's write table names, and defines only ``Q``."""

    def level(self, *args):
        raise AssertionError("the table keeps naming Bench.level")

    Q = {"idn": "ID?"}


class SocketMeter(SOCKINSTR):
    """A line-oriented meter on a TCP port."""

    W = {"connect": SOCKINSTR.connect, "volt": "VOLT {:.2f}\n", "mode": "MODE {}\n"}
    Q = {"idn": "*IDN?\n", "volt": "VOLT?\n"}


class BareSocketMeter(SOCKINSTR):
    """Skips the base constructor, so it has no socket at all."""

    def __init__(self, host_, port_):
        self.host = host_
        self.port = port_


class VisaMeter(TCPINSTR):
    """A VISA meter; ``setd`` is overridden but "set_instrument" keeps TCPINSTR's."""

    def setd(self, addr_):
        raise AssertionError("the table keeps naming TCPINSTR.setd")

    W = {"set_instrument": TCPINSTR.setd, "volt": "VOLT {:.3f}", "off": None}
    Q = {"idn": "*IDN?", "volt": "VOLT?", "curve": lambda self, key: self.qb("CURV?")}
