"""Item set and get on an instrument object, per call: the Instrument module against a
pure-Python class with the same routing, both measured in this run."""

import timeit

from kelvra.Instruments.Instrument import INSTR, repargs


def _level(self, *args):
    self.n += len(args)


def _status(self, key):
    return key


class PyINSTR:
    """Baseline: the same routing written as a plain Python class."""

    W = {}
    Q = {}

    def w(self, s):
        return None

    def q(self, b):
        return None

    def __setitem__(self, k_, v):
        parts = k_.split("-", 1)
        if len(parts) == 2:
            getattr(self, parts[0])[parts[1]] = v
            return
        e = self.W[parts[0]]
        if callable(e):
            if type(v) is list or type(v) is tuple:
                e(self, *v)
            else:
                e(self, v)
        elif type(e) is str:
            self.w(repargs_py(e, v))

    def __getitem__(self, k_):
        parts = k_.split("-", 1)
        if len(parts) == 2:
            return getattr(self, parts[0])[parts[1]]
        e = self.Q[parts[0]]
        if callable(e):
            return e(self, parts[0])
        if type(e) is str:
            return self.q(e)
        return None


def repargs_py(trgt_, args):
    if type(args) is list or type(args) is tuple:
        return trgt_.format(*args)
    return trgt_.format(args)


TABLES = dict(
    W={"volt": "VOLT {:.3f}\n", "level": _level},
    Q={"idn": "*IDN?", "status": _status},
)


class Dev(INSTR):
    W = TABLES["W"]
    Q = TABLES["Q"]

    def __init__(self):
        self.n = 0


class PyDev(PyINSTR):
    W = TABLES["W"]
    Q = TABLES["Q"]

    def __init__(self):
        self.n = 0


def _make(cls):
    top = cls()
    top.ch = cls()
    return top


CASES = [
    ("set template", "d['volt'] = 1.5"),
    ("set callable, list", "d['level'] = [1, 2]"),
    ("set dash key", "d['ch-volt'] = 1.5"),
    ("get text", "d['idn']"),
    ("get callable", "d['status']"),
]


def main(number=100000):
    print("Instrument item set/get, microseconds per call (baseline: pure-Python routing)")
    for name, stmt in CASES:
        ours = min(timeit.repeat(stmt, globals={"d": _make(Dev)}, number=number, repeat=5)) / number * 1e6
        base = min(timeit.repeat(stmt, globals={"d": _make(PyDev)}, number=number, repeat=5)) / number * 1e6
        print(f"  {name:22s} {ours:7.3f}  baseline {base:7.3f}  ratio {ours / base:5.2f}")
    r_ours = min(timeit.repeat("r('P {} {}', [1, 2])", globals={"r": repargs}, number=number, repeat=5))
    r_base = min(timeit.repeat("r('P {} {}', [1, 2])", globals={"r": repargs_py}, number=number, repeat=5))
    print(f"  {'repargs':22s} {r_ours / number * 1e6:7.3f}  baseline {r_base / number * 1e6:7.3f}  "
          f"ratio {r_ours / r_base:5.2f}")


if __name__ == "__main__":
    main()
