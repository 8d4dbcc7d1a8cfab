"""Points per second of the demo measurement with its two live plot windows and without them.

The demo as examples/demo.py runs it (the simulated sample over TCP, the simulated VISA meter, the
instrument server in a process of its own, the 21 x 21 gate map of demo_settings/), its measurement
timed in the measurement's process. Rounds alternate between windows off (the plot target only
counts) and windows on (the plot target feeds both windows, which run offscreen unless a display is
there). Printed for both, with their ratio: the best round's points per second (Root.run as a
whole), the median point's rate over all rounds (a busy machine's bursts disturb it less), and the
mean round trip of the requests that carry the plot keys (the plot target's share of the server's
work as the measurement feels it); then how long the windows took to close after the run (the rest
of their queues drawn, their pictures saved).
"""

import argparse
import contextlib
import json
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)

ROUNDS = 5


def measure(argv):
    """The measurement's process: runs the demo's settings against the server at --addr and writes
    to --result the points, the seconds of Root.run, the moments at which each point's values were
    sent under the plot keys, and the seconds spent in the plot keys' requests (timed through the
    instance's sdrc, which a wrapper replaces)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure", action="store_true")
    parser.add_argument("--result", required=True)
    parser.add_argument("--runs", required=True)
    parser.add_argument("--addr", required=True)
    a = parser.parse_args(argv)
    from kelvra.Base.run_core import Root

    os.chdir(EXAMPLES)
    root = Root(a.addr)
    root.load_dir("demo_settings")
    root.SAVE_PATH_MAJ = a.runs
    clock = time.perf_counter
    sdrc = root.sdrc
    stamps, plot_requests = [], [0, 0.0]

    def timed(w):
        t = clock()
        r = sdrc(w)
        keys = w.d if isinstance(w.d, dict) else ()
        if any(k.endswith(("-pts", "-trs")) for k in keys):
            plot_requests[0] += 1
            plot_requests[1] += clock() - t
            if any(k.endswith("-pts") for k in keys):
                stamps.append(clock())
        return r

    root.sdrc = timed
    t0 = clock()
    root.run(Choose="N")
    seconds = clock() - t0
    summary = root.qmethod("plot-summary")
    with open(a.result, "w") as f:
        json.dump({"points": summary["points"], "seconds": seconds, "stamps": stamps,
                   "plot_requests": plot_requests}, f)
    return 0


class TimedWindows:
    """PlotWindows that notes how long closing took."""

    def __init__(self, runs):
        import plot_windows

        self.inner = plot_windows.PlotWindows(runs)
        self.close_seconds = None

    def start(self):
        return self.inner.start()

    def close(self):
        t0 = time.perf_counter()
        try:
            return self.inner.close()
        finally:
            self.close_seconds = time.perf_counter() - t0


def one_round(tmp, tag, windows_on):
    import launcher

    runs = os.path.join(tmp, "runs")
    result = os.path.join(tmp, "result-%s.json" % tag)
    windows = TimedWindows(runs) if windows_on else None
    status = launcher.launch_with_windows(os.path.abspath(__file__), ["--measure", "--result", result, "--runs", runs],
                                          windows)
    if status != 0:
        raise SystemExit("the measurement failed (status %s)" % status)
    with open(result) as f:
        r = json.load(f)
    r["close_seconds"] = windows.close_seconds if windows else None
    return r


@contextlib.contextmanager
def output_to(path):
    """Sends this process's standard output and error, and so its children's, to a file."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    with open(path, "ab") as f:
        os.dup2(f.fileno(), 1)
        os.dup2(f.fileno(), 2)
    try:
        yield
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)


def plot_target_cost(points=441, rows=21, trace_len=100, rounds=5):
    """Seconds per point of the plot target's own work in the server's thread (the keys "trs",
    "pts" and, once per row, "roll"), for PlotSink (counts only) and PlotFeed linked to a queue
    manager (nobody drains its queues, which hold the run's batches): best of rounds."""
    import plot_windows
    from standin_instruments.drivers import PlotFeed, PlotSink

    names = ["current", "current_nA", "comp", "range", "!bench-sample-bias"]
    rng = np.random.default_rng(1)
    rows_of_values = [[float(v) for v in rng.random(len(names))] for _ in range(points)]
    traces = [rng.random(trace_len) for _ in range(points)]

    def timed(target):
        target.set_pcn(*names)
        target.set_tcn("record")
        t0 = time.perf_counter()
        for i in range(points):
            if i % rows == 0:
                target.roll(True)
            target.add_trs(traces[i])
            target.add_pts(*rows_of_values[i])
        return (time.perf_counter() - t0) / points

    key = os.urandom(32)
    manager = plot_windows.PlotQueues(authkey=key, ctx=plot_windows.multiprocessing.get_context("spawn"))
    manager.start()
    env = {plot_windows.ENV_ADDRESS: plot_windows.address_to_text(manager.address),
           plot_windows.ENV_AUTHKEY: key.hex()}
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        sink, feed = [], []
        for _ in range(rounds):
            sink.append(timed(PlotSink()))
            target = PlotFeed()
            feed.append(timed(target))
            target.link.flush()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        manager.shutdown()
    return min(sink), min(feed)


def main():
    results = {False: [], True: []}
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-windows-") as tmp:
        log = os.path.join(tmp, "output.log")
        try:
            for k in range(ROUNDS):
                for on in (False, True):
                    with output_to(log):
                        results[on].append(one_round(tmp, "%d-%s" % (k, on), on))
        except BaseException:
            with open(log, errors="replace") as f:
                print(f.read()[-4000:])
            raise

    def figures(rs):
        rates = [r["points"] / r["seconds"] for r in rs]
        gaps = np.concatenate([np.diff(r["stamps"]) for r in rs])
        trips = sum(r["plot_requests"][1] for r in rs) / sum(r["plot_requests"][0] for r in rs)
        return max(rates), rates, 1.0 / np.median(gaps), trips

    off, on = figures(results[False]), figures(results[True])
    print("demo gate map (%d points), %d rounds each, windows off and on alternating:" % (
        results[False][0]["points"], ROUNDS))
    print("%-12s %14s %18s %22s   %s" % ("", "best points/s", "median point rate", "plot-key request (ms)", "rounds (points/s)"))
    for name, f in (("windows off", off), ("windows on", on)):
        print("%-12s %14.1f %18.1f %22.3f   %s" % (name, f[0], f[2], 1e3 * f[3], ", ".join("%.1f" % x for x in f[1])))
    print("%-12s %14.2f %18.2f %22.2f" % ("on / off", on[0] / off[0], on[2] / off[2], on[3] / off[3]))
    print("the windows closed %s s after the server ended (rest of their queues drawn, pictures saved)"
          % " / ".join("%.1f" % r["close_seconds"] for r in results[True]))
    sink, feed = plot_target_cost()
    point = 1.0 / off[2]
    print("plot target's work per point in the server's thread: PlotSink %.1f us, PlotFeed %.1f us (ratio %.1f); "
          "the difference is %.1f%% of the median point (%.2f ms) without windows"
          % (1e6 * sink, 1e6 * feed, feed / sink, 100 * (feed - sink) / point, 1e3 * point))


if __name__ == "__main__":
    if "--measure" in sys.argv[1:]:
        sys.exit(measure(sys.argv[1:]))
    main()
