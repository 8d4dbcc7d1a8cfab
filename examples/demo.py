"""The demo measurement, the first command of the README (`bash dev/run demo`).

Runs a gate map of a simulated sample on this machine with nothing to configure: the launcher starts
the simulated devices and an instrument server in a process of its own (from demo_definitions/),
runs measure_gate_map.py against it (settings from demo_settings/), and stops the server. The run
directory is made under ./runs/ of the working directory unless --runs names another place; the
script ends by loading the run's DATA.hdf5 back and printing a summary.

    python examples/demo.py [--runs DIR] [--timeout SECONDS]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import launcher  # noqa: E402  (lives beside this file)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Run the kelvra demo measurement.")
    parser.add_argument("--runs", default="runs",
                        help="directory in which the run directory is made (default: ./runs)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="stop the measurement after this many seconds")
    args = parser.parse_args(argv)
    try:
        return launcher.launch(os.path.join(HERE, "measure_gate_map.py"),
                               ["--runs", os.path.abspath(args.runs)], timeout=args.timeout)
    except launcher.LaunchError as e:
        print("demo: %s" % e, flush=True)
        return 2


if __name__ == "__main__":
    sys.exit(main())
