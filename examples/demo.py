"""The demo measurement, the first command of the README (`bash dev/run demo`).

Runs a gate map of a simulated sample on this machine with nothing to configure: the launcher starts
the simulated devices and an instrument server in a process of its own (from demo_definitions/),
runs measure_gate_map.py against it (settings from demo_settings/), and stops the server. The run
directory is made under ./runs/ of the working directory unless --runs names another place; the
script ends by loading the run's DATA.hdf5 back and printing a summary.

The two plot windows show the run live (the multi-plot window and the real-time window, each in a
process of its own, see plot_windows.py) and close when it ends, leaving a picture of each in the
run directory. Without a display (no DISPLAY or WAYLAND_DISPLAY, or CI=true) they run offscreen and
only the pictures remain; --no-windows turns them off. The demo ends by saying how to open its runs
in the run browser (open_browser.py).

    python examples/demo.py [--runs DIR] [--timeout SECONDS] [--no-windows]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import launcher  # noqa: E402  (lives beside this file)
import plot_windows  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description="Run the kelvra demo measurement.")
    parser.add_argument("--runs", default="runs",
                        help="directory in which the run directory is made (default: ./runs)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="stop the measurement after this many seconds")
    parser.add_argument("--no-windows", action="store_true",
                        help="run without the live plot windows")
    args = parser.parse_args(argv)
    runs = os.path.abspath(args.runs)
    windows = None if args.no_windows else plot_windows.PlotWindows(runs)
    try:
        status = launcher.launch_with_windows(os.path.join(HERE, "measure_gate_map.py"), ["--runs", runs],
                                              windows, timeout=args.timeout)
    except launcher.LaunchError as e:
        print("demo: %s" % e, flush=True)
        return 2
    if os.path.isdir(runs):
        print("demo: open the runs in the run browser with: %s %s %s" % (
            launcher.shown(sys.executable), launcher.shown(os.path.join(HERE, "open_browser.py")),
            launcher.shown(runs)), flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
