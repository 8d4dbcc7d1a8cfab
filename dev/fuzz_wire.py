"""Mutation fuzzer of the wire format's loader (not run by CI).

Mutants of honest messages (as the project's writer and pickle write them, every protocol) and of the
hostile messages of the tests go through the project's loader, each in a worker process, and are
compared with the pure-Python loader.  A finding is written to the output folder (the input and a
note of what happened) when the worker dies of a signal, takes longer than --hang seconds, loads
something other than what the pure-Python loader loads (or loads what it refuses), raises anything
but UnpicklingError, or grows by more than --memory-mb.

    PYTHONPATH=$PWD/src .venv/bin/python -P dev/fuzz_wire.py --seconds 600 --workers 2 --out /tmp/wire-findings
"""

import argparse
import hashlib
import inspect
import json
import os
import random
import select
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")


def import_corpus():
    sys.path[:0] = [os.path.join(TESTS, "support"), os.path.join(TESTS, "Base")]
    import hostile_pickles
    import wire_corpus

    return wire_corpus, hostile_pickles


# ---------------------------------------------------------------- the worker process


def worker():
    """Reads inputs (4-byte length, bytes) from stdin; answers one JSON line each."""
    import resource
    import warnings

    warnings.simplefilter("ignore")
    out = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    wc, _ = import_corpus()
    from kelvra import _probe  # noqa: F401  (imported before the first input is timed)

    stdin = sys.stdin.buffer
    while True:
        head = stdin.read(4)
        if len(head) < 4:
            return
        data = stdin.read(struct.unpack("<I", head)[0])
        try:
            res = {"r": wc.outcome(data)}
        except AssertionError as exc:
            res = {"r": "mismatch", "why": str(exc)[:4000]}
        except BaseException as exc:  # noqa: BLE001  (whatever escapes is a finding)
            res = {"r": "error", "why": "%s: %s" % (type(exc).__name__, str(exc)[:4000])}
        res["rss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out.write(json.dumps(res) + "\n")
        out.flush()


# ---------------------------------------------------------------- the driver


class Driver:
    def __init__(self, args):
        self.args = args
        wc, hp = import_corpus()
        self.wc = wc
        seeds = wc.traffic()
        for build in dir(hp):
            f = getattr(hp, build)
            if inspect.isfunction(f) and f.__module__ == hp.__name__ and not build.startswith("_") \
                    and f.__code__.co_argcount == 0:
                data = f()
                if isinstance(data, bytes) and len(data) <= 64 * 1024:
                    seeds.append(data)
        self.seeds = seeds
        self.grown = []  # mutants that loaded: mutated further
        self.lock = threading.Lock()
        self.inputs = 0
        self.counts = {}
        self.findings = []
        os.makedirs(args.out, exist_ok=True)

    def start_worker(self):
        env = dict(os.environ)
        return subprocess.Popen([sys.executable, "-P", os.path.abspath(__file__), "--worker"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)

    def finding(self, kind, data, note):
        digest = hashlib.sha1(data).hexdigest()[:16]
        path = os.path.join(self.args.out, "%s-%s" % (kind, digest))
        with self.lock:
            self.findings.append((kind, digest))
            self.counts[kind] = self.counts.get(kind, 0) + 1
        with open(path + ".pickle", "wb") as f:
            f.write(data)
        with open(path + ".txt", "w") as f:
            f.write(note + "\n")
        print("FINDING %s %s: %s" % (kind, path, note[:300]), flush=True)

    def run_worker(self, index, deadline):
        rng = random.Random(self.args.seed * 1000 + index)
        proc = self.start_worker()
        base_kb = None
        while time.monotonic() < deadline:
            with self.lock:
                pool = self.seeds + self.grown
            if rng.random() < 0.25:
                data = self.wc.assemble(rng, self.seeds)
            else:
                data = self.wc.mutate(rng, rng.choice(pool), self.seeds)
            try:
                proc.stdin.write(struct.pack("<I", len(data)) + data)
                proc.stdin.flush()
                ready, _, _ = select.select([proc.stdout], [], [], self.args.hang)
                line = proc.stdout.readline() if ready else None
            except (BrokenPipeError, OSError):
                line = b""
            if not line:
                if line is None:
                    proc.kill()
                    proc.wait()
                    self.finding("hang", data, "no answer within %s s" % self.args.hang)
                else:
                    code = proc.wait()
                    self.finding("crash", data, "worker ended with status %d%s" % (
                        code, " (signal %d)" % -code if code < 0 else ""))
                proc, base_kb = self.start_worker(), None
                continue
            res = json.loads(line)
            with self.lock:
                self.inputs += 1
                self.counts[res["r"]] = self.counts.get(res["r"], 0) + 1
                if res["r"] == "loaded" and len(self.grown) < 5000 and len(data) <= 64 * 1024:
                    self.grown.append(data)
            if res["r"] in ("mismatch", "error"):
                self.finding(res["r"], data, res["why"])
            if base_kb is None:
                base_kb = res["rss_kb"]
            elif res["rss_kb"] - base_kb > self.args.memory_mb * 1024:
                self.finding("memory", data, "worker peak memory grew by %d MB" % ((res["rss_kb"] - base_kb) // 1024))
                proc.kill()
                proc.wait()
                proc, base_kb = self.start_worker(), None
        proc.stdin.close()
        proc.wait()

    def run(self):
        start = time.monotonic()
        deadline = start + self.args.seconds
        threads = [threading.Thread(target=self.run_worker, args=(i, deadline)) for i in range(self.args.workers)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            time.sleep(min(10.0, max(0.1, deadline - time.monotonic())))
            with self.lock:
                print("%6.0f s  %d inputs  %s" % (time.monotonic() - start, self.inputs, json.dumps(self.counts)), flush=True)
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        print("ran %.0f s, %d inputs (%.0f/s), %d seeds; outcomes %s; findings: %d%s" % (
            elapsed, self.inputs, self.inputs / elapsed, len(self.seeds), json.dumps(self.counts), len(self.findings),
            "" if not self.findings else " in " + self.args.out), flush=True)
        return 1 if self.findings else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--out", default="wire-findings")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--hang", type=float, default=10.0, help="seconds one input may take")
    parser.add_argument("--memory-mb", type=int, default=512, help="growth of a worker's peak memory that is a finding")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker()
    return Driver(args).run()


if __name__ == "__main__":
    sys.exit(main())
