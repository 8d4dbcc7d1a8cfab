"""A 100 x 100 two-channel sweep in kelvra's point loop beside the same sweep in QCoDeS's `do2d`.

kelvra: `Root.run` sweeps the no-op instrument's x (outer) and y (inner) through `ServerRoot` in
another process (standin_instruments.drivers.NoOp), one round trip per point, and records two point
channels (one computed from x, and y itself) into its data file, without plot keys, ACTIONS or
DELAY. QCoDeS: `do2d` sweeps ch1 (outer) and ch2 (inner) of a dummy DAC and records v1 and v2 of a
dummy multimeter (its mock instruments, in this process) into a database file of its own, without
delays, plotting or progress bar. The two alternate, two rounds each, in one run; the best round of
each is kept. Printed: microseconds per point (wall clock) and the client process's CPU time per
point for both, and their ratio.

QCoDeS is optional (`pip install .[peers]` or `pip install qcodes`); without it the benchmark says
so and ends.
"""

import contextlib
import io
import logging
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
for folder in (EXAMPLES, HERE):
    if folder not in sys.path:
        sys.path.insert(0, folder)

from bench_point_loop import NOOP_DEFINITION  # noqa: E402  (the point-loop benchmark's stand-in server)

OUTER = 100
INNER = 100
ROUNDS = 2


def kelvra_run(addr, runs, tag):
    """One whole run; returns (wall seconds, CPU seconds of this process)."""
    from kelvra.Base.run_core import Root, vol

    root = Root(addr)
    root.set("!noop-x", vol(np.linspace(0.0, 1.0, OUTER)))
    root.set("!noop-y", vol(np.linspace(0.0, 1.0, INNER)))
    root.POINT = {"p1": "$!noop-x * 2"}  # the run adds the inner sweep's own channel
    root.SAVE_PATH_MAJ = runs
    root.SAVE_PATH_MNR = tag
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        c0, t0 = time.process_time(), time.perf_counter()
        root.run(Choose="N")
        return time.perf_counter() - t0, time.process_time() - c0


class QcodesSweep:
    """The dummy instruments and a database in `folder`, made once; run() does one do2d."""

    def __init__(self, folder):
        import qcodes
        from qcodes.dataset import initialise_or_create_database_at, load_or_create_experiment
        from qcodes.instrument_drivers.mock_instruments import DummyInstrument

        logging.getLogger("qcodes").setLevel(logging.WARNING)
        initialise_or_create_database_at(os.path.join(folder, "peer.db"))
        self.exp = load_or_create_experiment("bench_peer", sample_name="none")
        self.dac = DummyInstrument("bench_dac", gates=["ch1", "ch2"])
        self.dmm = DummyInstrument("bench_dmm", gates=["v1", "v2"])

    def run(self):
        from qcodes.dataset import do2d

        with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
            c0, t0 = time.process_time(), time.perf_counter()
            do2d(self.dac.ch1, 0.0, 1.0, OUTER, 0.0, self.dac.ch2, 0.0, 1.0, INNER, 0.0,
                 self.dmm.v1, self.dmm.v2, exp=self.exp, do_plot=False, show_progress=False)
            return time.perf_counter() - t0, time.process_time() - c0

    def close(self):
        self.dac.close()
        self.dmm.close()


def main():
    try:
        import qcodes  # noqa: F401
    except ImportError:
        print("peer benchmark skipped: QCoDeS is not installed "
              "(install it with `pip install qcodes`, or this checkout's extra: `pip install .[peers]`)")
        return
    from launcher import ServerProcess, child_env
    from kelvra.Utils import settings_codec

    points = OUTER * INNER
    with tempfile.TemporaryDirectory(prefix="kelvra-peer-") as tmp:
        defs = os.path.join(tmp, "defs")
        os.mkdir(defs)
        settings_codec.write(NOOP_DEFINITION, os.path.join(defs, "noop.json"))
        peer = QcodesSweep(tmp)
        try:
            with ServerProcess(defs, child_env(), quiet=True) as server:
                kelvra, qcodes_rounds = [], []
                for r in range(ROUNDS):
                    kelvra.append(kelvra_run(server.addr, os.path.join(tmp, "runs"), "r%d" % r))
                    qcodes_rounds.append(peer.run())
        finally:
            peer.close()
    k_wall, k_cpu = min(kelvra)
    q_wall, q_cpu = min(qcodes_rounds)
    print("peer: %d x %d sweep, 2 recorded channels, no delays; best of %d rounds, alternating"
          % (OUTER, INNER, ROUNDS))
    print("  kelvra Root.run: its instrument in another process (ServerRoot), one round trip over "
          "ZeroMQ on every point")
    print("  QCoDeS do2d:     its dummy instruments in its own process, no process boundary")
    print("%-16s %10s %14s" % ("", "us/point", "CPU us/point"))
    print("%-16s %10.1f %14.1f" % ("kelvra", 1e6 * k_wall / points, 1e6 * k_cpu / points))
    print("%-16s %10.1f %14.1f" % ("QCoDeS do2d", 1e6 * q_wall / points, 1e6 * q_cpu / points))
    print("%-16s %10.2f %14.2f" % ("kelvra / QCoDeS", k_wall / q_wall, k_cpu / q_cpu))


if __name__ == "__main__":
    main()
