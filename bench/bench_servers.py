"""Instrument server throughput: set requests per second with 1 and 50 keys and get latency through
ServerRoot (no-op driver, loaded from a definition file), against a plain pyzmq REP loop that
unpickles each request and replies.  Both serve from a child process and are measured in this run,
their rounds alternating.  Where the platform allows it, both servers are pinned to one and the same
CPU and the client to another, so that the two servers meet the same core.

Two figures per request kind: wall-clock requests per second seen by the client (best round), and
the server process's own CPU time per request (best round), which a busy machine disturbs far less
than the wall clock.  The server reports its CPU clock through the get key "dev-cpu".

    bench_servers.py [--against SRC]

With --against, a third server runs the ServerRoot of another built source tree (SRC is the folder
holding its kelvra package, e.g. an earlier checkout's src), in the same alternating rounds: the
before and after of a change, measured side by side."""

import os
import pathlib
import pickle
import socket
import subprocess
import sys
import tempfile
import time

import zmq

DRIVER = '''
import time


class Noop:
    def __setitem__(self, k, v):
        pass

    def __getitem__(self, k):
        if k == "cpu":
            return time.process_time()
        return 0
'''

DEFINITION = '{"NAME": "dev", "MODULE": "bench_noop_drv", "CLASS": "Noop", "CREATE_INIT": [], "ACTUAL_INIT": {}}'

ROUNDS = 25


def serve_kelvra(port, defdir):
    sys.path.insert(0, defdir)
    from kelvra.Base import servers

    root = servers.ServerRoot(port)
    root.load_dir(defdir)
    root.main()


def serve_plain(port):
    from kelvra.Utils import common as cm

    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    sock.bind("tcp://127.0.0.1:%d" % port)
    while True:
        req = sock.recv_pyobj()
        if req.op == cm.OP.SET:
            sock.send_pyobj("SUCCESS")
            if "STOP" in req.d:
                break
        elif req.d == ["dev-cpu"]:
            sock.send_pyobj(time.process_time())
        else:
            sock.send_pyobj(0 if len(req.d) == 1 else [0] * len(req.d))
    sock.close(linger=0)
    ctx.term()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    def __init__(self, port):
        from kelvra.Utils import common as cm

        self.cm = cm
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REQ)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.RCVTIMEO, 20000)
        self.sock.connect("tcp://127.0.0.1:%d" % port)

    def ask(self, op, d):
        self.sock.send(pickle.dumps(self.cm.OP(op, d)))
        return pickle.loads(self.sock.recv())

    def round(self, op, d, n):
        """(wall seconds, server CPU seconds) of n requests."""
        cpu0 = self.ask(self.cm.OP.GET, ["dev-cpu"])
        t0 = time.perf_counter()
        for _ in range(n):
            self.ask(op, d)
        wall = time.perf_counter() - t0
        return wall, self.ask(self.cm.OP.GET, ["dev-cpu"]) - cpu0

    def close(self):
        self.sock.close()
        self.ctx.term()


def cpus():
    """(server CPU, client CPU), or None where CPU affinity cannot be set."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    allowed = sorted(os.sched_getaffinity(0))
    return (allowed[-1], allowed[-2]) if len(allowed) >= 2 else None


def start(mode, port, defdir, cpu, against=None):
    env = dict(os.environ)
    if mode == "against":
        env["PYTHONPATH"] = os.pathsep.join([against] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        mode = "kelvra"
    args = [sys.executable, "-P", os.path.abspath(__file__), "--serve", mode, str(port), defdir, str(cpu)]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, env=env)


def measure(defdir, pinned, against=None):
    """For each server and request kind: (requests per second, server CPU microseconds per request)."""
    from kelvra.Utils import common as cm

    server_cpu = pinned[0] if pinned else -1

    one = {"dev-volt": 1.0}
    fifty = {"dev-k%d" % i: float(i) for i in range(50)}
    kinds = {
        "set, 1 key": (cm.OP.SET, one, 400),
        "set, 50 keys": (cm.OP.SET, fifty, 100),
        "get, 1 key": (cm.OP.GET, ["dev-volt"], 400),
    }
    procs, clients = {}, {}
    try:
        for mode in ("kelvra", "plain") + (("against",) if against else ()):
            port = free_port()
            procs[mode] = start(mode, port, defdir, server_cpu, against)
            clients[mode] = Client(port)
        for mode, client in clients.items():
            assert client.ask(cm.OP.SET, one) == "SUCCESS", mode
            assert client.ask(cm.OP.GET, ["dev-volt"]) == 0, mode
            for _ in range(200):  # warm-up
                client.ask(cm.OP.SET, fifty)
        figures = {mode: {} for mode in clients}
        for name, (op, d, n) in kinds.items():
            wall = {mode: float("inf") for mode in clients}
            cpu = {mode: float("inf") for mode in clients}
            for _ in range(ROUNDS):
                for mode, client in clients.items():
                    w, c = client.round(op, d, n)
                    wall[mode] = min(wall[mode], w)
                    cpu[mode] = min(cpu[mode], c)
            for mode in clients:
                figures[mode][name] = (n / wall[mode], cpu[mode] / n * 1e6)
        for mode, client in clients.items():
            client.ask(cm.OP.SET, {"STOP": True})
            procs[mode].wait(timeout=20)
    finally:
        for client in clients.values():
            client.close()
        for proc in procs.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return figures


def main():
    against = None
    if "--against" in sys.argv:
        against = os.path.abspath(sys.argv[sys.argv.index("--against") + 1])
    with tempfile.TemporaryDirectory() as defdir:
        pathlib.Path(defdir, "bench_noop_drv.py").write_text(DRIVER)
        pathlib.Path(defdir, "noop.json").write_text(DEFINITION)
        pinned = cpus()
        before = os.sched_getaffinity(0) if pinned else None
        try:
            if pinned:
                os.sched_setaffinity(0, {pinned[1]})
            figures = measure(defdir, pinned, against)
        finally:
            if pinned:
                os.sched_setaffinity(0, before)
    if pinned:
        print("servers on CPU %d, client on CPU %d" % pinned)
    kelvra, plain = figures["kelvra"], figures["plain"]
    other = figures.get("against")
    if other:
        print("against: the ServerRoot of %s" % against)
    row = "%-34s %11s %11s %7s" + (" %11s %7s" if other else "")

    def line(name, k, p, o, fmt):
        cells = (name, fmt % k, fmt % p, "%.2f" % (k / p))
        print(row % (cells + ((fmt % o, "%.2f" % (o / p)) if other else ())))

    print(row % (("figure", "ServerRoot", "plain REP", "ratio") + (("against", "ratio") if other else ())))
    for name in plain:
        (kr, kc), (pr, pc) = kelvra[name], plain[name]
        orr, oc = other[name] if other else (None, None)
        line(name + ", requests/s", kr, pr, orr, "%.0f")
        line(name + ", server CPU us/request", kc, pc, oc, "%.1f")
    lat = {mode: 1e6 / f["get, 1 key"][0] for mode, f in figures.items()}
    line("get latency, us", lat["kelvra"], lat["plain"], lat.get("against"), "%.1f")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        mode, port, defdir, cpu = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
        if cpu >= 0:
            os.sched_setaffinity(0, {cpu})
        if mode == "kelvra":
            serve_kelvra(port, defdir)
        else:
            serve_plain(port)
    else:
        main()
