"""Real measurements meeting a full disk or a file size limit, many times over (not run by CI).

Each run is a fresh process: a stand-in instrument server on 127.0.0.1 in a thread, a Root with a
sweep of 40 x 10 points recording a trace and a number per point, run to the end. Where the run
meets the end of the room varies from run to run (a filler file of random size, traces of random
length). Kinds of room:

    --room tmpfs     a file system of --mb MiB (a tmpfs mounted for each run; needs root)
    --room ext4      an ext4 image of --mb MiB mounted through a loop device (needs root)
    --room fsize     the process's file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) at a random size

With --filling, another program fills the file system while the run measures: it writes a file
piece by piece, with pauses, until the disk is full (the run's room checks pass, then the disk may
fill between a check and its write).

For each run it reports how it ended (finished, an error naming the full disk or the limit, or
killed by a signal), whether DATA.hdf5 loads with h5_store.load and its channels agree in length,
where the unwritten points went (the saved-aside file must load with h5_store.load too) and how
many of the points measured are in neither: the points lost.

    sudo PYTHONPATH=$PWD/src .venv/bin/python -P dev/full_disk_runs.py --room tmpfs --runs 20
    sudo PYTHONPATH=$PWD/src .venv/bin/python -P dev/full_disk_runs.py --room ext4 --filling --runs 20

Run it with an older build on PYTHONPATH to see what it did before.
"""

import argparse
import os
import pickle
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")

RUN = r"""
import os, resource, signal, sys, tempfile
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "Base")]
from root_fake_server import FakeServer, Values
from kelvra.Base import run_core as rc
folder, spare, trace, fsize = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
tempfile.tempdir = spare
srv = FakeServer(Values({}), limit=120)
root = rc.Root(srv.addr, 3000)
root.SAVE_PATH_MAJ = folder
root.SAVE_PATH_MNR = "exp"
root["!a"] = rc.vol(list(range(40)))
root["!b"] = rc.vol(list(range(10)))
root.POINT["tr"] = "np.arange(%d) * $!b" % trace
measured = [0]
def tick():
    measured[0] += 1
    os.write(1, b"P\n")  # counted also when the process dies
root.keep(tick=tick)
root.LASTDO = ["tick()"]
if fsize:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, resource.RLIM_INFINITY))
try:
    root.run()
    print("END finished")
except Exception as e:
    print("END error", repr(str(e)))
print("MEASURED", measured[0], flush=True)
srv.close()
"""


# Another program that fills the disk: after a start delay, pieces of the given size with pauses
# between them, until the disk is full.
FILL = r"""
import os, sys, time
path, piece, pause, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
time.sleep(delay)
with open(path, "wb", buffering=0) as f:
    try:
        while True:
            f.write(b"\1" * piece)
            time.sleep(pause)
    except OSError:
        pass
    # Full: from now on it frees a piece now and then and takes it again a moment later, as a
    # program that writes and removes scratch files does.
    while True:
        size = os.fstat(f.fileno()).st_size
        f.truncate(max(0, size - 4 * piece))
        f.seek(0, 2)
        time.sleep(pause)
        try:
            while True:
                f.write(b"\1" * piece)
        except OSError:
            pass
        time.sleep(pause)
"""


def mount(kind, mb, where, scratch):
    os.makedirs(where, exist_ok=True)
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dM" % mb, "tmpfs", where], check=True)
        return
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as f:
        f.truncate(mb << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
    subprocess.run(["mount", "-o", "loop", image, where], check=True)


def load_rows(fn):
    """The rows of each channel of LOG_0 as h5_store.load gives them, or the error it raised."""
    out = subprocess.run([sys.executable, "-P", "-c", LOAD, fn], capture_output=True, text=True)
    if out.returncode != 0:
        return "load failed (rc %d): %s" % (out.returncode, out.stderr.strip().splitlines()[-1:])
    return eval(out.stdout)


LOAD = r"""
import sys
from kelvra.Utils import h5_store
d = h5_store.load(sys.argv[1])
print({k: len(v) for k, v in d["LOG_0"]["DATA"].items()} if "LOG_0" in d else {})
"""


def one_run(args, i, scratch):
    rnd = random.Random(args.seed * 1000 + i)
    root = os.path.join(scratch, "room")
    spare = os.path.join(scratch, "spare")
    os.makedirs(spare, exist_ok=True)
    fsize = 0
    if args.room == "fsize":
        os.makedirs(root, exist_ok=True)
        fsize = rnd.randrange(20_000, 600_000)
    else:
        mount(args.room, args.mb, root, scratch)
    try:
        filling = None
        if args.room != "fsize":
            st = os.statvfs(root)
            with open(os.path.join(root, "filler"), "wb") as f:
                f.write(b"\1" * rnd.randrange(0, st.f_bavail * st.f_frsize * (1 if args.filling else 3) // 4))
        if args.room != "fsize" and args.filling:
            piece, pause = rnd.choice([16384, 65536, 262144]), rnd.choice([0.0002, 0.001, 0.003])
            filling = subprocess.Popen([sys.executable, "-c", FILL, os.path.join(root, "filling"), str(piece),
                                        str(pause), str(rnd.uniform(0.3, 1.0))])
        trace = rnd.choice([200, 500, 1000, 2000])
        try:
            proc = subprocess.run([sys.executable, "-P", "-c", RUN, TESTS, root, spare, str(trace), str(fsize)],
                                  capture_output=True, text=True, timeout=300)
        finally:
            if filling is not None:
                filling.kill()
                filling.wait()
        end = re.search(r"^END (.*)$", proc.stdout, re.M)
        measured = proc.stdout.count("P\n")
        how = end.group(1)[:300] if end else "killed by signal %d" % -proc.returncode if proc.returncode < 0 \
            else "rc %d: %s" % (proc.returncode, proc.stderr.strip().splitlines()[-1:])
        data = os.path.join(root, "exp", "DATA.hdf5")
        rows = load_rows(data) if os.path.exists(data) else "no data file"
        kept, kept_rows = [], 0
        for place in (os.path.join(root, "exp"), spare):
            for dirpath, _, files in os.walk(place):
                for name in files:
                    if "unwritten" not in name:
                        continue
                    path = os.path.join(dirpath, name)
                    if name.endswith(".hdf5"):
                        r = load_rows(path)
                        kept.append((path, r))
                        kept_rows += min(r.values()) if isinstance(r, dict) and r else 0
                    else:
                        with open(path, "rb") as f:
                            saved = pickle.load(f)
                        kept.append((path, "pickle of %d points" % len(saved["CHUNK"][0])))
                        kept_rows += len(saved["CHUNK"][0])
        # no data file is whole when the run measured nothing (no room to make the file)
        whole = isinstance(rows, dict) and len(set(rows.values())) <= 1 or (rows == "no data file" and not measured)
        in_file = min(rows.values()) if whole and isinstance(rows, dict) and rows else 0
        lost = measured - in_file - kept_rows
        return {"run": i, "ended": how, "data file": rows, "whole": whole, "kept": kept,
                "measured": measured, "lost": lost, "fsize": fsize,
                "trace": trace}
    finally:
        if args.room != "fsize":
            subprocess.run(["umount", root], check=False)
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(spare, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--room", choices=["tmpfs", "ext4", "fsize"], default="fsize")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--mb", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--filling", action="store_true", help="another program fills the disk during the run")
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="full_disk_runs_")
    counts = {"crashed": 0, "broken file": 0, "points lost": 0, "runs losing points": 0}
    try:
        for i in range(args.runs):
            r = one_run(args, i, scratch)
            print(r, flush=True)
            if r["ended"].startswith("killed") or r["ended"].startswith("rc "):
                counts["crashed"] += 1
            if not r["whole"]:
                counts["broken file"] += 1
            if r["lost"]:
                counts["points lost"] += r["lost"]
                counts["runs losing points"] += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d runs (%s%s): %s" % (args.runs, args.room, ", filling" if args.filling else "", ", ".join("%s %d" % kv for kv in counts.items())))


if __name__ == "__main__":
    main()
