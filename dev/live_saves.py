"""Saves landing in the data file of a measurement while it runs, as the run browser makes them.

    PYTHONPATH=$PWD/src .venv/bin/python -P dev/live_saves.py [--runs N] [--outer N] [--every S] [--minutes M]

Each run is a real `Root.run` of OUTER x 10 points (a chunk written every 10 points) against a plain
ZeroMQ REP server in a thread of this process, while a saver process calls `h5_store.set_attr` on the
run's DATA.hdf5 every EVERY seconds (0: back to back), alternating a script of about 100 kB and the
important mark, and a reader process loads the run now and then as the browser opens it. After each
run it prints: how the run ended, the points in the file against the points measured, the saves made
and refused (with the first refusal's text), the loads made and failed. Runs are repeated until N runs
or M minutes. Nothing here is asserted: the figures are the result.
"""

import argparse
import contextlib
import io
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import zmq

from kelvra.Base import run_core as rc
from kelvra.Utils import h5_store

SAVER = r"""
import sys, time
from kelvra.Utils import h5_store
fn, every = sys.argv[1], float(sys.argv[2])
made = refused = 0
first = ""
while True:
    try:
        if made % 2:
            h5_store.set_attr(fn, "IMPORTANT", bool(made % 4 == 1))
        else:
            h5_store.set_attr(fn, "FREE_CODE", "# save %d\n" % made + "plot(x, y)\n" * 10000)
        made += 1
    except Exception as e:
        refused += 1
        first = first or "%s: %s" % (type(e).__name__, e)
    print(made, refused, first.replace("\n", " "), flush=True)
    time.sleep(every)
"""

READER = r"""
import sys, time
from kelvra.Utils import h5_store
fn = sys.argv[1]
made = failed = 0
first = ""
while True:
    try:
        h5_store.load(fn)
        made += 1
    except Exception as e:
        failed += 1
        first = first or "%s: %s" % (type(e).__name__, e)
    print(made, failed, first.replace("\n", " "), flush=True)
    time.sleep(0.3)
"""


def serve(sock, stop):
    import kelvra.Utils.common  # noqa: F401  (the request classes)
    while not stop.is_set():
        if not sock.poll(100):
            continue
        req = pickle.loads(sock.recv())
        sock.send(pickle.dumps("SUCCESS" if isinstance(req.d, dict) else (0.5 if len(req.d) == 1 else [0.5] * len(req.d))))


class Tail:
    """The last line a child process printed, read by a thread."""

    def __init__(self, proc):
        self.proc, self.last = proc, ""
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.last = line.decode(errors="replace").strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        time.sleep(0.1)
        return self.last.split(" ", 2) + ["", "", ""]


def one_run(folder, addr, outer, every):
    root = rc.Root(addr, 5000)
    root["!x"] = rc.vol(list(range(outer)))
    root["!y"] = rc.vol(list(range(10)))
    root.POINT.update({"a": "$!x * 10 + $!y", "b": "$!y * 0.5"})
    root.SAVE_PATH_MAJ = folder
    root.SAVE_PATH_MNR = "run"
    root.CHARTER = None
    started = [False]
    procs = []

    def start_helpers():
        if started[0]:
            return
        started[0] = True
        procs.append(Tail(subprocess.Popen([sys.executable, "-P", "-c", SAVER, root.DATA_FILE, str(every)],
                                           stdout=subprocess.PIPE)))
        procs.append(Tail(subprocess.Popen([sys.executable, "-P", "-c", READER, root.DATA_FILE],
                                           stdout=subprocess.PIPE)))

    root.keep(start_helpers=start_helpers)
    root.LASTDO = ["start_helpers()"]
    t0 = time.monotonic()
    ended = "normally"
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            root.run()
    except BaseException as e:  # noqa: BLE001  (the figure is how it ended)
        ended = "%s: %s" % (type(e).__name__, str(e).splitlines()[0][:200])
    blocked = out.getvalue().count("temporarily blocked")
    took = time.monotonic() - t0
    saver = procs[0].stop() if procs else ["0", "0", ""]
    reader = procs[1].stop() if procs else ["0", "0", ""]
    rows = len(h5_store.load(root.DATA_FILE)["LOG_0"]["DATA"]["a"])
    side = [n for n in os.listdir(root.SAVE_PATH) if "unwritten" in n]
    root.__socket__.close(0)
    return ended, took, rows, saver, reader, side, blocked


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--outer", type=int, default=4000)
    ap.add_argument("--every", type=float, default=1.0)
    ap.add_argument("--minutes", type=float, default=60.0)
    args = ap.parse_args()
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(sock, stop), daemon=True)
    server.start()
    deadline = time.monotonic() + 60 * args.minutes
    totals = {"runs": 0, "ended": 0, "points": 0, "kept": 0, "saves": 0, "refused": 0, "loads": 0, "failed": 0}
    try:
        for i in range(args.runs):
            if time.monotonic() > deadline:
                break
            folder = tempfile.mkdtemp(prefix="kelvra-live-saves-")
            try:
                ended, took, rows, saver, reader, side, blocked = one_run(folder, "127.0.0.1:%d" % port, args.outer, args.every)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            measured = args.outer * 10
            print(f"run {i}: {ended} after {took:.1f} s; {rows} of {measured} points in the file; "
                  f"saves {saver[0]} made, {saver[1]} refused {saver[2][:160]!r}; "
                  f"loads {reader[0]} made, {reader[1]} failed {reader[2][:160]!r}; chunks found busy {blocked}; "
                  f"side files {side}", flush=True)
            totals["runs"] += 1
            totals["ended"] += ended != "normally"
            totals["points"] += measured
            totals["kept"] += rows
            totals["saves"] += int(saver[0] or 0)
            totals["refused"] += int(saver[1] or 0)
            totals["loads"] += int(reader[0] or 0)
            totals["failed"] += int(reader[1] or 0)
    finally:
        stop.set()
        server.join()
        sock.close(0)
        ctx.term()
    print("total:", totals)


if __name__ == "__main__":
    main()
