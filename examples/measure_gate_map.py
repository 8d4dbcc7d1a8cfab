"""The demo measurement: a gate map of the simulated sample.

It builds the run controller against an instrument server, loads the settings directory
demo_settings/ (a 2-D sweep of gate and bias, settings that follow them, the channels to record, the
plot target) and runs it point by point. The run writes DATA.hdf5 into a new run directory together
with copies of this script and of the settings directory; the script then loads the file back and
prints a summary that a person can check against the simulated sample's model.

    python examples/measure_gate_map.py --addr 127.0.0.1:5555 [--runs DIR]

It needs an instrument server serving demo_definitions/ (examples/demo.py starts one, with the
simulated devices, and runs this script against it).
"""

import argparse
import os
import sys

import numpy as np

from kelvra.Base.run_core import Root
from kelvra.Utils import h5_store

HERE = os.path.dirname(os.path.abspath(__file__))

GATE = "!bench-sample-gate"
BIAS = "!bench-sample-bias"


def summarize(root, plot):
    """Loads the run's data file back and prints what a person can check; returns the number of
    checks that failed."""
    from standin_instruments.sample_device import PEAKS, conductance, model_current

    run = h5_store.load(root.DATA_FILE)
    log_key = run["LOGS"][-1]
    log = run[log_key]
    names, vol_names = run["CHANNEL_NAMES"], run["VOL_NAMES"]
    gate, bias = log["VOLS"][GATE], log["VOLS"][BIAS]
    grid = tuple(len(log["VOLS"][v]) for v in vol_names)
    on_grid = log["DATA_dim"]
    current, comp, rng, record = on_grid["current"], on_grid["comp"], on_grid["range"], on_grid["record"]

    # Conductance of each gate row: least-squares slope of current over bias through the origin.
    g_rows = (current * bias).sum(axis=1) / (bias * bias).sum()
    peak = int(np.argmax(g_rows))
    highest = max(PEAKS, key=lambda p: p[1])[0]
    i_gate = int(np.argmin(abs(gate - highest)))
    i_bias = len(bias) - 1

    checks = {
        "comp = -25m x gate": np.allclose(comp, -25e-3 * gate[:, None]),
        "range = 10n below |bias| 10m, else 100n": np.allclose(
            rng, np.where(abs(bias) < 10e-3, 10e-9, 100e-9)[None, :].repeat(len(gate), 0)),
        "current near the model": np.allclose(
            current, conductance(gate)[:, None] * bias[None, :], rtol=0.02, atol=1e-10),
        "trace mean = current": np.allclose(record.mean(axis=-1), current, rtol=0.02, atol=1e-10),
        "peak at the model's higher peak": abs(gate[peak] - highest) < 1e-9,
        "plot target got every point": plot["points"] == plot["traces"] == current.size,
        "one roll per gate step": plot["rolls"] == len(gate),
    }

    print("== summary of %s (%s)" % (root.DATA_FILE, log_key))
    print("channels : %s" % ", ".join(names))
    print("sweeps   : %s" % "; ".join("%s %d values from %g to %g" % (
        v, len(log["VOLS"][v]), log["VOLS"][v][0], log["VOLS"][v][-1]) for v in vol_names))
    print("grid     : %s points; trace 'record' on the grid %s" % (grid, record.shape))
    print("current  : at gate %.2f V, bias %.3f V: %.4g A (model %.4g A)" % (
        gate[i_gate], bias[i_bias], current[i_gate, i_bias], model_current(gate[i_gate], bias[i_bias])))
    print("peak     : largest conductance %.3g S at gate %.2f V (model peaks at %s V, the higher at %g V)"
          % (g_rows[peak], gate[peak], " and ".join("%g" % p[0] for p in PEAKS), highest))
    print("plot     : %d point rows, %d trace rows, %d rolls; point channels %s, trace channels %s" % (
        plot["points"], plot["traces"], plot["rolls"], plot["pcn"], plot["tcn"]))
    copied = [p for p in root.FILE_TO_SAVE + root.DIR_TO_SAVE if os.path.exists(os.path.join(root.SAVE_PATH, p))]
    print("copied   : %s" % ", ".join(copied))
    for what, ok in checks.items():
        print("check    : %-40s %s" % (what, "ok" if ok else "FAILED"))
    return sum(not ok for ok in checks.values())


def main(argv=None):
    parser = argparse.ArgumentParser(description="The demo gate map.")
    parser.add_argument("--addr", default="127.0.0.1:5555", help="instrument server, host:port")
    parser.add_argument("--runs", default=None,
                        help="directory in which the run directory is made (default: the settings' own)")
    args = parser.parse_args(argv)
    runs = os.path.abspath(args.runs) if args.runs else None

    # FILE_TO_SAVE and DIR_TO_SAVE name paths relative to the folder of this script.
    os.chdir(HERE)
    root = Root(args.addr)
    root.load_dir("demo_settings")
    if runs:
        root.SAVE_PATH_MAJ = runs
    try:
        root.run(Choose="N")
    except KeyboardInterrupt:
        return 130  # the run has printed how many points are in which data file
    print("run directory: %s" % root.SAVE_PATH)
    failed = summarize(root, root.qmethod("plot-summary"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
