"""Reading wire messages: the wire reader (kelvra._probe.safe_loads, as the server and the controller
read every request and reply) against pickle.loads of the same bytes, both measured in this run.

The messages are what a run's point loop exchanges, written as the controller and the server write
them: a set request of a few floats and numpy scalars, a get request of a list of keys, and the
replies "SUCCESS", a float, a list of floats, an array of 1000 float64, a failure and a dict of
100,000 text keys to floats (the settings and readings of a large setup in one reply); then a 100 MB
float64 array, for which the peak memory beyond the message is shown too (one copy of the array is
the least a reader that hands out a writable array can make)."""

import gc
import pickle
import time

import numpy as np

from kelvra import _probe
from kelvra.Utils import common as cm

ROUNDS = 9
ROUND_SECONDS = 0.05
LARGE_BATCH = 3  # the fewest loads in a round


def messages():
    return [
        ("set request, 3 values", cm.OP(cm.OP.SET, {"dev-volt": 0.25, "dev-freq": np.float64(1e6),
                                                     "dev-gain": np.float32(2.5)})),
        ("get request, 3 keys", cm.OP(cm.OP.GET, ["dev-volt", "dev-freq", "dev-read"])),
        ('reply "SUCCESS"', "SUCCESS"),
        ("reply float", 0.125),
        ("reply list of 10 floats", [0.5 * i for i in range(10)]),
        ("reply array of 1000 float64", np.linspace(0, 1, 1000)),
        ("reply ERROR", cm.ERROR("SOME OPERATION FAILED")),
        ("reply dict of 100,000 floats", {"dev-%06d" % i: 0.5 * i for i in range(100_000)}),
    ]


def best_per_load(loaders, data):
    """The best round's seconds per load of each loader, their rounds alternating; a round is as
    many loads as take about ROUND_SECONDS."""
    t0 = time.perf_counter()
    for _ in range(10):
        loaders[0][1](data)
    batch = max(LARGE_BATCH, int(ROUND_SECONDS / max(1e-7, (time.perf_counter() - t0) / 10)))
    best = [float("inf")] * len(loaders)
    for _ in range(ROUNDS):
        for i, (_, load) in enumerate(loaders):
            t0 = time.perf_counter()
            for _ in range(batch):
                load(data)
            best[i] = min(best[i], (time.perf_counter() - t0) / batch)
    return best


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def peak_beyond(load, data):
    """Bytes by which the peak resident memory rises above the current one while `data` is loaded
    (the loaded value included); None where the system cannot reset the peak."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = status_kb("VmRSS")
    except (OSError, LookupError):
        return None
    value = load(data)
    grown = (status_kb("VmHWM") - base) * 1024
    del value
    return grown


def main():
    loaders = [("wire reader", _probe.safe_loads), ("pickle.loads", pickle.loads)]
    print("best of %d rounds, the two loaders alternating; messages written as the controller and the server "
          "write them" % ROUNDS)
    print("%-30s %7s %13s %13s %6s" % ("message", "bytes", "reader us", "pickle us", "ratio"))
    for label, value in messages():
        data = bytes(_probe.dumps(value))
        ours, base = best_per_load(loaders, data)
        print("%-30s %7d %13.2f %13.2f %6.2f" % (label, len(data), ours * 1e6, base * 1e6, ours / base))

    array = np.random.default_rng(1).random(100_000_000 // 8)
    data = bytes(_probe.dumps(array))
    del array
    ours, base = best_per_load(loaders, data)
    print("%-30s %7s %13s %13s %6.2f" % ("100 MB float64 array", "%.0f MB" % (len(data) / 1e6), "%.1f ms" % (ours * 1e3),
                                         "%.1f ms" % (base * 1e3), ours / base))
    for name, load in loaders:
        grown = peak_beyond(load, data)
        if grown is None:
            print("peak memory beyond the message: not measured here (no /proc/self/clear_refs)")
            break
        print("peak memory beyond the message, %-13s %6.1f MB (%.2f copies of the array)"
              % (name + ":", grown / 1e6, grown / 100_000_000))


if __name__ == "__main__":
    main()
