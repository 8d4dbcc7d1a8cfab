"""Run data file: chunked appending and loading with kelvra.Utils.h5_store against raw h5py doing the
same appends and reads with the same chunking, in the same process.

Workload: 100,000 points (a 1000 x 100 sweep grid) of two scalar channels and one 100-point trace
channel, written in blocks of 100 points (one file open per block, as the run controller does), then
the whole run loaded back. A second comparison shows the per-point cost of a first block of one point
(chunks of one row) against a first block of 100 points. A third shows that loading a file costs the
same per log whatever the number of logs: the time per log of a file of 4,000 small logs against
that of a file of 250 (ratio near 1 when the load opens the file once and finds each log directly).
A fourth shows the peak memory of a fresh process loading a long run written as a measurement writes
it (a first block of one point, so every chunk holds one point) beside that of the same data written
with a first block of 1,000 points (ratio near 1 when the load's memory follows the data, not the
chunking).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

from kelvra.Utils import h5_store

OUTER, INNER, TRACE = 1000, 100, 100
NPTS = OUTER * INNER
BLOCK = 100
VOLS = {"amp": list(np.linspace(0.0, 1.0, OUTER)), "freq": list(np.linspace(1e6, 2e6, INNER))}
NAMES = ["p1", "p2", "tr"]


def make_blocks(npts, first):
    """The blocks the controller hands over: per channel a list of per-point values."""
    rng = np.random.default_rng(1)
    bounds = [0, first] + list(range(first + BLOCK, npts, BLOCK)) + [npts]
    bounds = sorted(set(b for b in bounds if b <= npts))
    blocks = []
    for lo, hi in zip(bounds, bounds[1:]):
        n = hi - lo
        blocks.append([[float(x) for x in rng.random(n)], [float(x) for x in rng.random(n)],
                       [rng.random(TRACE) for _ in range(n)]])
    return blocks


def write_module(fn, blocks):
    h5_store.create_basic(fn, VOLS, NAMES)
    h5_store.vol_write(fn, VOLS, "LOG_0")
    for chunk in blocks:
        h5_store.data_write(fn, chunk, NAMES, "LOG_0")


def write_raw(fn, blocks):
    with h5py.File(fn, "w") as f:
        f.create_dataset("VOL_NAMES", data=np.array([k.encode() for k in VOLS], "S128"))
        f.create_dataset("CHANNEL_NAMES", data=np.array([k.encode() for k in NAMES], "S128"))
        vols = f.create_group("LOG_0").create_group("VOLS")
        for k, v in VOLS.items():
            vols.create_dataset(k, data=v)
    for chunk in blocks:
        with h5py.File(fn, "a") as f:
            data = f["LOG_0"].require_group("DATA")
            for name, block in zip(NAMES, chunk):
                arr = np.asarray(block)
                if name not in data:
                    per = arr.shape[1:]
                    data.create_dataset(name, shape=(0,) + per, chunks=arr.shape, maxshape=(None,) + per,
                                        dtype=arr.dtype)
                ds = data[name]
                n = ds.shape[0]
                ds.resize((n + len(arr),) + ds.shape[1:])
                ds[n:] = arr


def load_raw(fn):
    with h5py.File(fn, "r") as f:
        names = [b.decode() for b in f["CHANNEL_NAMES"][()].tolist()]
        vnames = [b.decode() for b in f["VOL_NAMES"][()].tolist()]
        log = f["LOG_0"]
        vols = {k: ds[()] for k, ds in log["VOLS"].items()}
        data = {k: ds[()] for k, ds in log["DATA"].items()}
    grid = tuple(len(vols[k]) for k in vnames)
    tot = int(np.prod(grid))
    dim = {}
    for k, d in data.items():
        e = np.full((tot,) + d.shape[1:], np.nan)
        lim = min(len(d), tot)
        e[:lim] = d[:lim]
        dim[k] = e.reshape(grid + d.shape[1:])
    return names, vols, data, dim


def write_many_logs(fn, nlogs):
    """A run of `nlogs` logs, each a sweep of 4 points of one scalar channel, in the layout h5_store
    writes (written with raw h5py in one opening, to keep the setup short)."""
    grid = np.linspace(0.0, 1.0, 4)
    with h5py.File(fn, "w") as f:
        f.create_dataset("VOL_NAMES", data=np.array([b"a"], "S128"))
        f.create_dataset("CHANNEL_NAMES", data=np.array([b"c"], "S128"))
        for i in range(nlogs):
            log = f.create_group("LOG_%d" % i)
            log.create_group("VOLS").create_dataset("a", data=grid)
            log.create_group("DATA").create_dataset("c", data=grid * i, chunks=(4,), maxshape=(None,))


LONG_POINTS = 500_000

PEAK_OF_LOAD = """
import sys
from kelvra.Utils import h5_store

def peak():
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]

before = peak()
h5_store.load(sys.argv[1])
print(peak() - before)
"""


def write_long_run(fn, first, block=1000):
    """LONG_POINTS points of one channel over one sweep through h5_store's writers: a first block of
    `first` points (which fixes the chunk shape), then blocks of `block`."""
    sweep = {"t": list(range(LONG_POINTS))}
    h5_store.create_basic(fn, sweep, ["amp"])
    h5_store.vol_write(fn, sweep, "LOG_0")
    values = np.arange(LONG_POINTS, dtype="f8")
    h5_store.data_write(fn, [values[:first]], ["amp"], "LOG_0")
    for lo in range(first, LONG_POINTS, block):
        h5_store.data_write(fn, [values[lo:lo + block]], ["amp"], "LOG_0")


def load_peak(fn):
    """What loading fn adds to the peak memory of a fresh process, in MB."""
    out = subprocess.run([sys.executable, "-c", PEAK_OF_LOAD, fn], capture_output=True, text=True, check=True)
    return int(out.stdout) / 1e6


def timed(fn, *args, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best


def line(label, a, b, unit="s", names=("kelvra", "raw h5py")):
    print("  %-40s %s %9.4f %s   %s %9.4f %s   ratio %.2f" % (label, names[0], a, unit, names[1], b, unit, a / b))


def main():
    tmp = tempfile.mkdtemp(prefix="bench_h5_store_")
    try:
        fk, fr = os.path.join(tmp, "k.hdf5"), os.path.join(tmp, "r.hdf5")
        blocks = make_blocks(NPTS, BLOCK)
        print("h5_store: %d points (%d x %d grid), 2 scalar channels + 1 trace of %d, blocks of %d"
              % (NPTS, OUTER, INNER, TRACE, BLOCK))
        # Interleaved, best of three, so that both sides see the same disk and cache state.
        wk = wr = float("inf")
        for _ in range(3):
            wk = min(wk, timed(write_module, fk, blocks))
            wr = min(wr, timed(write_raw, fr, blocks))
        line("append 100,000 points (1000 writes)", wk, wr)
        lk = lr = float("inf")
        for _ in range(3):
            lk = min(lk, timed(h5_store.load, fk))
            lr = min(lr, timed(load_raw, fr))
        line("load the run back (with the sweep grid)", lk, lr)
        loaded = h5_store.load(fk)["LOG_0"]
        _, _, data, dim = load_raw(fr)
        assert all(np.array_equal(loaded["DATA"][k], data[k]) for k in NAMES)
        assert all(np.array_equal(loaded["DATA_dim"][k], dim[k]) for k in NAMES)

        # Chunk shape fixed by the first block: one point (as the controller writes it) against 100.
        npts = 20000
        print("first block of one point (chunks of one row) against a first block of 100, %d points:" % npts)
        b1, b100 = make_blocks(npts, 1), make_blocks(npts, BLOCK)
        f1, f100 = os.path.join(tmp, "c1.hdf5"), os.path.join(tmp, "c100.hdf5")
        w1 = w100 = float("inf")
        for _ in range(2):
            w1 = min(w1, timed(write_module, f1, b1))
            w100 = min(w100, timed(write_module, f100, b100))
        l1 = timed(h5_store.load, f1, repeat=3)
        l100 = timed(h5_store.load, f100, repeat=3)
        with h5py.File(f1, "r") as f:
            assert f["LOG_0/DATA/tr"].chunks == (1, TRACE)
        names = ("first block 1", "first block 100")
        line("append, per point", w1 / npts * 1e6, w100 / npts * 1e6, "us", names)
        line("load, per point", l1 / npts * 1e6, l100 / npts * 1e6, "us", names)
        print("    file size: %.1f MB with chunks of one row, %.1f MB with chunks of 100 rows"
              % (os.path.getsize(f1) / 1e6, os.path.getsize(f100) / 1e6))

        # Many logs: the load time per log against the number of logs.
        counts = (250, 4000)
        per_log = {}
        for n in counts:
            fn = os.path.join(tmp, "logs%d.hdf5" % n)
            write_many_logs(fn, n)
            assert len(h5_store.load(fn)["LOGS"]) == n
            per_log[n] = timed(h5_store.load, fn, repeat=3) / n
        print("many logs (each 4 points of one channel):")
        line("load, per log", per_log[4000] * 1e3, per_log[250] * 1e3, "ms", ("4000 logs", "250 logs"))

        # Peak memory of a load against the chunking of the same data.
        f1, f1000 = os.path.join(tmp, "long1.hdf5"), os.path.join(tmp, "long1000.hdf5")
        write_long_run(f1, 1)
        write_long_run(f1000, 1000)
        with h5py.File(f1, "r") as f:
            assert f["LOG_0/DATA/amp"].chunks == (1,)
        print("a run of %d points (%.1f MB of data and sweep values, %.1f MB file with chunks of one point):"
              % (LONG_POINTS, 2 * LONG_POINTS * 8 / 1e6, os.path.getsize(f1) / 1e6))
        line("load, peak memory of a fresh process", load_peak(f1), load_peak(f1000), "MB",
             ("first block 1", "first block 1000"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
