"""Points per second of the controller's normal point loop against a real instrument server.

A 100 x 100 sweep with two recorded point channels (one defined here, one that the run adds for the
last sweep) and one trace channel of 100 samples, no DELAY, run by `Root.run` against `ServerRoot`
in another process whose only instrument is a no-op driver (standin_instruments.drivers.NoOp). Three
configurations: plot keys off and no ACTIONS (one round trip per point), one ACTIONS key (two), plot
keys on (three).

Beside each, in the same run, the floor of the same protocol: a plain pyzmq REQ client sends the very
requests that the controller sent (recorded) to a plain REP server in another process, and appends
the same blocks at the same points with h5py into datasets of the data file's layout (storage
chunks of the first block's length, so one row after the first point) and with the file opened and
closed per write, as the controller's data file is. The two alternate, three rounds each, and the best round of each is
kept. Printed per configuration: points/s of both, the controller's ratio to the floor, the share of
time that each spends outside its round trips (the controller's requests are timed through its sdrc,
which a wrapper on the instance replaces), and the client process's CPU time per point, which a busy
machine disturbs far less than the wall clock.
"""

import contextlib
import io
import os
import pickle
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np
import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)

OUTER = 100
INNER = 100
TRACE_LEN = 100
CHUNK = max(INNER, 10)  # the loop writes after the first point, then every CHUNK points
ROUNDS = 3

CONFIGS = [
    ("plot keys off, no ACTIONS", {"ACTIONS": [], "CHARTER": None}),
    ("one ACTIONS key", {"ACTIONS": ["noop-act"], "CHARTER": None}),
    ("plot keys on", {"ACTIONS": [], "CHARTER": "noop", "TOKEN_KEY": "noop-roll"}),
]

NOOP_DEFINITION = {"NAME": "noop", "MODULE": "standin_instruments.drivers", "CLASS": "NoOp",
                   "CREATE_INIT": [], "ACTUAL_INIT": {}}


# ---------------------------------------------------------------------------------------------
# The floor: a plain REP server (run in another process) and a plain REQ client with h5py.

def floor_server():
    """Answers every pickled request: "SUCCESS" to a set, 0 per key to a get; a set of "STOP" ends."""
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    sock.setsockopt(zmq.LINGER, 0)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    print(port, flush=True)
    sock.setsockopt(zmq.RCVTIMEO, 120_000)  # never outlive a benchmark that died
    while True:
        req = pickle.loads(sock.recv())
        if isinstance(req.d, dict):
            sock.send(pickle.dumps("SUCCESS"))
            if "STOP" in req.d:
                break
        else:
            sock.send(pickle.dumps(0 if len(req.d) == 1 else [0] * len(req.d)))
    sock.close(0)
    ctx.term()


def start_floor_server():
    from launcher import child_env

    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--floor-server"],
                            stdout=subprocess.PIPE, env=child_env())
    port = int(proc.stdout.readline())
    return proc, "127.0.0.1:%d" % port


def floor_write(fn, chunk, names):
    with h5py.File(fn, "a") as f:
        grp = f.require_group("LOG_0/DATA")
        for name, values in zip(names, chunk):
            block = np.asarray(values)
            if name in grp:
                ds = grp[name]
                n = ds.shape[0]
                ds.resize(n + len(block), axis=0)
                ds[n:] = block
            else:
                # the data file's layout: storage chunks of the first block's length
                grp.create_dataset(name, data=block, maxshape=(None,) + block.shape[1:],
                                   chunks=(len(block),) + block.shape[1:])


def floor_run(addr, preamble, per_point, rows, fn, names):
    """Sends the recorded requests (preamble, then per_point[i] for point i) and appends the rows
    at the controller's write points. Returns (seconds, seconds inside the round trips, CPU
    seconds of this process)."""
    ctx = zmq.Context.instance()
    sock = ctx.socket(zmq.REQ)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect("tcp://" + addr)
    send, recv = sock.send, sock.recv
    dumps, loads, clock = pickle.dumps, pickle.loads, time.perf_counter
    trips = 0.0
    c0, t0 = time.process_time(), clock()
    for req in preamble:
        t = clock()
        send(dumps(req))
        loads(recv())
        trips += clock() - t
    chunk = [[] for _ in names]
    pending = 0
    for i, (reqs, row) in enumerate(zip(per_point, rows)):
        for req in reqs:
            t = clock()
            send(dumps(req))
            loads(recv())
            trips += clock() - t
        for lst, v in zip(chunk, row):
            lst.append(v)
        pending += 1
        if i % CHUNK == 0:
            floor_write(fn, chunk, names)
            chunk = [[] for _ in names]
            pending = 0
    if pending:
        floor_write(fn, chunk, names)
    total, cpu = clock() - t0, time.process_time() - c0
    sock.close(0)
    return total, trips, cpu


# ---------------------------------------------------------------------------------------------
# The controller against ServerRoot.

def make_root(addr, config):
    from kelvra.Base.run_core import Root, vol

    root = Root(addr)
    root.set("!noop-x", vol(np.arange(OUTER, dtype=float)))
    root.set("!noop-y", vol(np.arange(INNER, dtype=float)))
    root.keep(trace_buf=np.linspace(0.0, 1.0, TRACE_LEN))
    root.TRACE = {"trace": "trace_buf"}
    root.POINT = {"p1": "$!noop-x * 2"}
    for k, v in config.items():
        setattr(root, k, v)
    return root


def controller_run(addr, config, runs, tag, record):
    """One whole run, its requests timed (and appended to record) through the instance's sdrc.
    Returns (seconds, seconds inside sdrc, client CPU seconds, the root)."""
    root = make_root(addr, config)
    root.SAVE_PATH_MAJ = runs
    root.SAVE_PATH_MNR = tag
    spent = [0.0]
    sdrc = root.sdrc
    clock = time.perf_counter

    def timed(w):
        t = clock()
        r = sdrc(w)
        spent[0] += clock() - t
        record.append(w)
        return r

    root.sdrc = timed
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        c0, t0 = time.process_time(), clock()
        root.run(Choose="N")
        total, cpu = clock() - t0, time.process_time() - c0
    if not record:
        raise RuntimeError("the point loop sent nothing through the controller's sdrc attribute")
    return total, spent[0], cpu, root


def best(rounds):
    """The round with the most points per second (the one a busy machine disturbed least)."""
    return min(rounds, key=lambda r: r[0])


def main():
    from launcher import ServerProcess, child_env
    from kelvra.Utils import h5_store, settings_codec

    points = OUTER * INNER
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-") as tmp:
        defs = os.path.join(tmp, "defs")
        os.mkdir(defs)
        settings_codec.write(NOOP_DEFINITION, os.path.join(defs, "noop.json"))
        floor_proc, floor_addr = start_floor_server()
        try:
            with ServerProcess(defs, child_env(), quiet=True) as server:
                print("point loop: %d x %d sweep, 2 point channels + 1 trace channel of %d samples, no DELAY, "
                      "server in another process; best of %d rounds, controller and floor alternating"
                      % (OUTER, INNER, TRACE_LEN, ROUNDS))
                print("%-26s %5s %11s %11s %6s  %-20s %s" % (
                    "configuration", "trips", "kelvra pt/s", "floor pt/s", "ratio",
                    "outside trips k / f", "client CPU us/pt k / f"))
                for n, (label, config) in enumerate(CONFIGS):
                    runs = os.path.join(tmp, "runs%d" % n)
                    kelvra, floor = [], []
                    recorded = per_point = pre = rows = names = None
                    for r in range(ROUNDS):
                        record = []
                        total, inside, cpu, root = controller_run(server.addr, config, runs, "r%d" % r, record)
                        kelvra.append((total, inside, cpu))
                        if recorded is None:
                            # The floor replays the requests of this run with the rows it wrote.
                            recorded = record
                            log = h5_store.load(root.DATA_FILE)["LOG_0"]["DATA"]
                            names = list(root.CHANNEL_NAMES)
                            rows = list(zip(*[list(log[name]) for name in names]))
                            trips = (len(recorded) - 2 * (config.get("CHARTER") is not None)) // points
                            pre = len(recorded) - trips * points
                            per_point = [recorded[pre + i * trips: pre + (i + 1) * trips] for i in range(points)]
                        del root
                        floor.append(floor_run(floor_addr, recorded[:pre], per_point, rows,
                                               os.path.join(tmp, "floor%d_%d.hdf5" % (n, r)), names))
                    k_total, k_inside, k_cpu = best(kelvra)
                    f_total, f_inside, f_cpu = best(floor)
                    k_pps, f_pps = points / k_total, points / f_total
                    print("%-26s %5d %11.0f %11.0f %6.2f  %3.0f%% / %3.0f%%          %5.0f / %3.0f" % (
                        label, trips, k_pps, f_pps, k_pps / f_pps,
                        100.0 * (k_total - k_inside) / k_total, 100.0 * (f_total - f_inside) / f_total,
                        1e6 * k_cpu / points, 1e6 * f_cpu / points))
        finally:
            stop_floor_server(floor_proc, floor_addr)


def stop_floor_server(proc, addr):
    from kelvra.Utils import common as cm

    try:
        sock = zmq.Context.instance().socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect("tcp://" + addr)
        sock.send(pickle.dumps(cm.OP(cm.OP.SET, {"STOP": True})))
        sock.poll(2000)
        sock.close(0)
    finally:
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    if sys.argv[1:] == ["--floor-server"]:
        floor_server()
    else:
        main()
