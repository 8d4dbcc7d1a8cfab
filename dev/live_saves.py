"""Saves landing in the data file of a measurement while it runs, as consoles, notebooks and the run
browser make them.

    PYTHONPATH=$PWD/src .venv/bin/python -P dev/live_saves.py [--runs N] [--outer N] [--every S]
        [--savers N] [--browser] [--minutes M]
    PYTHONPATH=$PWD/src .venv/bin/python -P dev/live_saves.py --chunks SECONDS [--gap S] [--savers N] [--every S]
        [--folder DIR]

Each run is a real `Root.run` of OUTER x 10 points (a chunk written every 10 points) against a plain
ZeroMQ REP server in a thread of this process, while SAVERS saver processes call `h5_store.set_attr` on
the run's DATA.hdf5 (every EVERY seconds, 0: back to back, a negative EVERY: every 0.05 to 0.5 s at
random), each alternating a note of about 100 kB and the important mark, a reader process loads the
run every 0.3 s as the browser opens it, and with --browser the run browser, offscreen in a process of
its own, opens the run and saves its editor text (FREE_CODE) every 0.2 s. After each run it prints:
how the run ended, the points in the file against the points measured, the saves made and refused
by each saver (with the first refusal's text), the browser's saves, the loads made and failed. Runs
are repeated until N runs or M minutes.

With --chunks, no run: a chunk writer process appends a chunk of 10 points with
`h5_store.data_write` every 0 to GAP seconds (0.005 by default) for SECONDS seconds into a data file in FOLDER (a small tmpfs
shows what a full disk adds), while the savers save into it; it then prints the chunks the writer
was told were written against the chunks the file holds.

Nothing here is asserted: the figures are the result.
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

import numpy as np
import zmq

from kelvra.Base import run_core as rc
from kelvra.Utils import h5_store

SAVER = r"""
import random, sys, time
from kelvra.Utils import h5_store
fn, every, note = sys.argv[1], float(sys.argv[2]), sys.argv[3]
made = refused = 0
first = ""
while True:
    try:
        if made % 2:
            h5_store.set_attr(fn, "IMPORTANT", bool(made % 4 == 1))
        else:
            h5_store.set_attr(fn, note, "# save %d\n" % made + "plot(x, y)\n" * 10000)
        made += 1
    except Exception as e:
        refused += 1
        first = first or "%s: %s" % (type(e).__name__, e)
    print(made, refused, first.replace("\n", " "), flush=True)
    time.sleep(every if every >= 0 else random.uniform(0.05, 0.5))
"""

BROWSER = r"""
import os, sys, time
os.environ["QT_QPA_PLATFORM"] = "offscreen"
from PyQt5 import QtWidgets
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest
app = QtWidgets.QApplication([])
from kelvra.DataView import record_viewer
os.chdir(sys.argv[1])
w = record_viewer.LogBrowser()
w.show()
app.processEvents()
items = w.log_list.findItems(sys.argv[2], Qt.MatchExactly)
w.log_list.setCurrentItem(items[0])
QTest.keyClick(w.log_list, Qt.Key_Return)
made = refused = 0
first = ""
while True:
    app.processEvents()
    before = w.info.toPlainText().count("NOT SAVED")
    w.tabBar.setCurrentWidget(w.editor)
    w.editor.setPlainText("# browser save %d\nplot(x, y)\n" % (made + refused))
    QTest.keyClick(w.editor, Qt.Key_S, Qt.ControlModifier)
    app.processEvents()
    info = w.info.toPlainText()
    if info.count("NOT SAVED") > before:
        refused += 1
        first = first or info.rsplit("NOT SAVED", 1)[1].strip().splitlines()[1][:300]
    else:
        made += 1
    print("counts:", made, refused, first.replace("\n", " "), flush=True)
    time.sleep(0.2)
"""

CHUNK_WRITER = r"""
import random, sys, time
import numpy as np
from kelvra.Utils import h5_store
fn, seconds, gap = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
written = busy = failed = 0
first = ""
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        h5_store.data_write(fn, [np.arange(10.0) + 10 * written], ["a"], "LOG_0")
        written += 1
    except (BlockingIOError, FileExistsError):
        busy += 1
    except Exception as e:
        failed += 1
        first = first or "%s: %s" % (type(e).__name__, e)
    time.sleep(random.uniform(0, gap))
print(written, busy, failed, first.replace("\n", " "), flush=True)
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

    def __init__(self, args, stderr=None, marker=""):
        self.proc = subprocess.Popen([sys.executable, "-P", "-c", *args], stdout=subprocess.PIPE, stderr=stderr)
        self.last, self.marker = "", marker
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            line = line.decode(errors="replace").strip()
            if line.startswith(self.marker):
                self.last = line[len(self.marker):].strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        return self.last.split(" ", 2) + ["", "", ""]


def savers(fn, count, every):
    return [Tail([SAVER, fn, str(every), "NOTE_%d" % i]) for i in range(count)]


def one_run(folder, addr, outer, every, count, browser):
    root = rc.Root(addr, 5000)
    root["!x"] = rc.vol(list(range(outer)))
    root["!y"] = rc.vol(list(range(10)))
    root.POINT.update({"a": "$!x * 10 + $!y", "b": "$!y * 0.5"})
    root.SAVE_PATH_MAJ = folder
    root.SAVE_PATH_MNR = "run"
    root.CHARTER = None
    helpers = {}

    def start_helpers():
        if helpers:
            return
        helpers["savers"] = savers(root.DATA_FILE, count, every)
        helpers["reader"] = Tail([READER, root.DATA_FILE])
        if browser:
            # the browser prints what it does and each refused save's traceback; its counts are marked
            helpers["browser"] = Tail([BROWSER, folder, "run"], stderr=subprocess.DEVNULL, marker="counts:")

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
    done = {"savers": [t.stop() for t in helpers.get("savers", [])],
            "reader": helpers["reader"].stop() if "reader" in helpers else ["0", "0", ""],
            "browser": helpers["browser"].stop() if "browser" in helpers else None}
    rows = len(h5_store.load(root.DATA_FILE)["LOG_0"]["DATA"]["a"])
    side = [n for n in os.listdir(root.SAVE_PATH) if "unwritten" in n]
    root.__socket__.close(0)
    return ended, took, rows, done, side, blocked


def saves_text(who, figures):
    return f"{who} {figures[0]} made, {figures[1]} refused {figures[2][:160]!r}"


def runs(args):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    stop = threading.Event()
    server = threading.Thread(target=serve, args=(sock, stop), daemon=True)
    server.start()
    deadline = time.monotonic() + 60 * args.minutes
    totals = {"runs": 0, "ended": 0, "points": 0, "kept": 0, "saves": 0, "refused": 0, "browser saves": 0,
              "browser refused": 0, "loads": 0, "failed": 0}
    try:
        for i in range(args.runs):
            if time.monotonic() > deadline:
                break
            folder = tempfile.mkdtemp(prefix="kelvra-live-saves-", dir=args.folder)
            try:
                ended, took, rows, done, side, blocked = one_run(folder, "127.0.0.1:%d" % port, args.outer,
                                                                 args.every, args.savers, args.browser)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            measured = args.outer * 10
            parts = [saves_text("saves", s) for s in done["savers"]]
            if done["browser"]:
                parts.append(saves_text("browser saves", done["browser"]))
            reader = done["reader"]
            print(f"run {i}: {ended} after {took:.1f} s; {rows} of {measured} points in the file; " + "; ".join(parts) +
                  f"; loads {reader[0]} made, {reader[1]} failed {reader[2][:160]!r}; chunks found busy {blocked}; "
                  f"side files {side}", flush=True)
            totals["runs"] += 1
            totals["ended"] += ended != "normally"
            totals["points"] += measured
            totals["kept"] += rows
            for s in done["savers"]:
                totals["saves"] += int(s[0] or 0)
                totals["refused"] += int(s[1] or 0)
            if done["browser"]:
                totals["browser saves"] += int(done["browser"][0] or 0)
                totals["browser refused"] += int(done["browser"][1] or 0)
            totals["loads"] += int(reader[0] or 0)
            totals["failed"] += int(reader[1] or 0)
    finally:
        stop.set()
        server.join()
        sock.close(0)
        ctx.term()
    print("total:", totals)


def chunks(args):
    folder = tempfile.mkdtemp(prefix="kelvra-live-chunks-", dir=args.folder)
    fn = os.path.join(folder, "DATA.hdf5")
    try:
        h5_store.create_basic(fn, {"x": [0.0]}, ["a"])
        h5_store.vol_write(fn, {"x": [0.0]}, "LOG_0")
        h5_store.data_write(fn, [np.arange(10.0)], ["a"], "LOG_0")  # the first chunk sets the chunk shape
        helpers = savers(fn, args.savers, args.every)
        writer = subprocess.run([sys.executable, "-P", "-c", CHUNK_WRITER, fn, str(args.chunks), str(args.gap)],
                                capture_output=True, text=True)
        done = [t.stop() for t in helpers]
        written, busy, failed, first = (writer.stdout.split(" ", 3) + ["", "", "", ""])[:4]
        rows = len(h5_store.load(fn)["LOG_0"]["DATA"]["a"])
        kept = rows // 10 - 1
        print(f"chunk writer: {written} chunks written, {busy} found busy, {failed} failed {first.strip()[:200]!r}"
              f"{writer.stderr.strip()[-300:]!r}; the file holds {kept} of them ({int(written) - kept} missing); " +
              "; ".join(saves_text("saves", s) for s in done), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--outer", type=int, default=4000)
    ap.add_argument("--every", type=float, default=1.0)
    ap.add_argument("--savers", type=int, default=1)
    ap.add_argument("--browser", action="store_true")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--chunks", type=float, default=0.0)
    ap.add_argument("--gap", type=float, default=0.005)
    ap.add_argument("--folder", default=None)
    args = ap.parse_args()
    if args.chunks:
        chunks(args)
    else:
        runs(args)


if __name__ == "__main__":
    main()
