"""Structure-aware fuzzer of the wire format's loader (not run by CI).

The loader under test is kelvra._probe.safe_loads, from the test-only module kelvra._probe, which is
built only on request.  In a fresh clone, build it and run the fuzzer with the same kelvra:

    bash dev/build _probe            # into src/kelvra: run with PYTHONPATH=$PWD/src as below
    PYTHONPATH=$PWD/src .venv/bin/python -P dev/fuzz_wire.py --seconds 1800 --workers 3 --out wire-findings

That needs nothing but _probe.  With the controller and the server built too (`bash dev/build _probe
run_core servers`), the seeds include the traffic of a short session between them (below); without
them the fuzzer says so and goes on.  (`bash dev/run test` installs kelvra with all its modules into
.venv instead; then leave PYTHONPATH out.)

Seeds: the requests and replies of tests/support/wire_corpus.py (as the project's writer and pickle
write them, every protocol), arrays of up to 64 dimensions in C, Fortran and transposed order and
slices (nested, as keys) as pickle writes them at every protocol, those a controller (run_core.Root)
and a ServerRoot really exchange in a short session captured through a relay at start (--no-capture
leaves it out), the hostile messages of tests/Base/hostile_pickles.py and the attacks of
tests/wire_attacks.py and of the table of tests/wire_table.py (--no-attacks leaves them out, to see
what the mutations find by themselves).  Every seed runs once, then mutants: mostly opcode-level
(dev/wire_mutations.py: opcodes inserted, deleted, swapped, arguments and values replaced, arrays of
many dimensions and slices put in, arrays rebuilt from hostile states, runs spliced or repeated to
several MiB, frames laid anew), some byte-level, some messages made whole from values.

Each input runs in a worker process (a crash shows as the signal that ended it).  Per input the
driver records the outcome (loaded as the pure-Python loader loads it, refused with
UnpicklingError, or otherwise), the time the loader took and the growth of the worker's real peak
memory while it ran (the peak is set back to the present memory before each input, and a worker
that still holds more than --fresh-mb beyond what it held at start once an input is gone starts
afresh, so that no input reuses memory an earlier one left behind), and from those the memory and
time per message byte; --log writes one line per input.
Findings, each written to --out as the input and a note:
  crash     the worker died of a signal (while loading, or while the loaded value was compared)
  hang      no answer within --hang seconds
  mismatch  loaded something other than what pickle._loads loads, or what pickle._loads refuses
            (refusing what pickle._loads loads is always allowed)
  error     an exception other than UnpicklingError (MemoryError at the worker's cap is "memory"), or a
            loaded value whose comparison with pickle._loads's raises
  memory    peak memory grew by more than the bound user guide section 7 states for the input's size
            (read from the guide as tests/wire_table.py reads it; --memory-per-byte and
            --memory-allowance-mb set another)
  slow      the loader took longer than --time-allowance + --time-per-byte-us x the size
The summary at the end gives the inputs, the rate, the outcomes, the findings by kind and the worst
memory and time per message byte with the inputs that caused them (written to --out as well).
The exit status is 1 when there was a finding.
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
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path[:0] = [HERE, TESTS, os.path.join(TESTS, "support"), os.path.join(TESTS, "Base")]

KINDS = ["crash", "hang", "mismatch", "error", "memory", "slow"]
PARSE_LIMIT = 256 << 10  # seeds up to this size are mutated opcode by opcode; larger ones byte-wise
GROWN_LIMIT = 64 << 10  # mutants that loaded, up to this size, join the pool


def probe_or_exit():
    """Exits with what to run first when this kelvra has no test-only module."""
    try:
        import kelvra
    except ImportError as exc:
        sys.exit("fuzz_wire: kelvra does not import (%s).\nBuild it in place with `bash dev/build _probe` and run "
                 "with PYTHONPATH=$PWD/src, or install it with `bash dev/run test`." % exc)
    try:
        from kelvra import _probe  # noqa: F401
    except ImportError as exc:
        sys.exit("fuzz_wire: the loader under test is kelvra._probe.safe_loads, and the kelvra in %s has no "
                 "_probe (%s).\nBuild it first: `bash dev/build _probe` (into src/kelvra; then run with "
                 "PYTHONPATH=$PWD/src), or `bash dev/run test` (installs it into .venv)."
                 % (os.path.dirname(kelvra.__file__), exc))
    return os.path.dirname(kelvra.__file__)


# ---------------------------------------------------------------- the worker process


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Sets the peak resident memory back to the current one; False where the system cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def give_back():
    """Returns the memory the allocator holds free to the system, as far as it can."""
    import ctypes

    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def worker(cap_mb, compare_max, fresh_mb):
    """Reads inputs (4-byte length, bytes) from stdin.  Answers a JSON line for the load (outcome,
    seconds, growth of the peak memory in KiB) and, for one that loaded and is at most `compare_max`
    bytes, a second for the comparison with the pure-Python loader.  Between two inputs, a worker
    that holds more than `fresh_mb` beyond what it held when it was ready starts again as a new
    process on the same pipes."""
    import gc
    import pickle
    import reprlib
    import resource
    import warnings

    warnings.simplefilter("ignore")
    pipe = os.dup(1)
    out = os.fdopen(pipe, "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # whatever the loader prints
    import numpy as np
    import wire_corpus as wc
    from kelvra import _probe as probe

    if cap_mb:
        limit = status_kb("VmSize") * 1024 + cap_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    # Everything the loader uses is loaded before the first measurement.
    for protocol in (4, 5):
        probe.safe_loads(pickle.dumps([np.arange(3.0), np.float64(1), slice(1, 2), {1, 2j}, bytearray(b"x")], protocol))
    gc.collect()
    give_back()
    ready = status_kb("VmRSS")
    short = reprlib.Repr(maxlevel=3, maxstring=200, maxother=200, maxlong=200)

    def shown(value):
        try:
            return short.repr(value)
        except Exception:  # noqa: BLE001
            return "<%s whose repr fails>" % type(value).__name__

    stdin = sys.stdin.buffer
    while True:
        if status_kb("VmRSS") - ready > fresh_mb * 1024:
            # (nothing of the next input is read yet: the new process reads it from the same pipe)
            out.flush()
            os.dup2(pipe, 1)
            os.execv(sys.executable, [sys.executable, "-P", os.path.abspath(__file__)] + sys.argv[1:])
        head = stdin.read(4)
        if len(head) < 4:
            return
        data = stdin.read(struct.unpack("<I", head)[0])
        resettable = reset_peak()
        base = status_kb("VmRSS") if resettable else status_kb("VmHWM")
        got, why = None, ""
        start = time.perf_counter()
        try:
            got = probe.safe_loads(data)
            r = "loaded"
        except pickle.UnpicklingError:
            r = "refused"
        except MemoryError:
            r, why = "memory", "MemoryError at the worker's cap of %d MB" % cap_mb
        except BaseException as exc:  # noqa: BLE001  (whatever escapes is a finding)
            r, why = "error", "%s: %s" % (type(exc).__name__, str(exc)[:2000])
        seconds = time.perf_counter() - start
        grown = max(0, status_kb("VmHWM") - base)
        out.write(json.dumps({"r": r, "t": seconds, "kb": grown, "why": why}) + "\n")
        out.flush()
        if r == "loaded" and len(data) <= compare_max:
            try:
                want = pickle._loads(data)
            except (MemoryError, RecursionError):
                c = {"c": "unchecked"}
            except Exception as exc:  # noqa: BLE001
                c = {"c": "mismatch", "why": "loaded %s, which the pure-Python loader refuses: %s: %s"
                     % (shown(got), type(exc).__name__, str(exc)[:500])}
            else:
                try:
                    c = {"c": "same"} if wc.same(got, want) else {
                        "c": "mismatch", "why": "loaded %s, the pure-Python loader %s" % (shown(got), shown(want))}
                except BaseException as exc:  # noqa: BLE001  (a value that cannot even be compared)
                    c = {"c": "error", "why": "comparing the loaded %s with the pure-Python loader's raised %s: %s"
                         % (type(got).__name__, type(exc).__name__, str(exc)[:500])}
                del want
            out.write(json.dumps(c) + "\n")
            out.flush()
        del got
        if grown > 64 * 1024:
            gc.collect()
            give_back()


class Lines:
    """The lines a worker answers, read with a time limit."""

    def __init__(self, proc):
        self.fd = proc.stdout.fileno()
        self.buf = b""

    def read(self, timeout):
        """The next line; None after `timeout` seconds without one, b"" once the worker has gone."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                return b""
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line


# ---------------------------------------------------------------- seeds


CAPTURE_SERVER = """
import sys

import numpy as np
from kelvra.Base import servers


class Dev:
    def __init__(self):
        self.values = {}

    def __setitem__(self, k, v):
        self.values[k] = v

    def __getitem__(self, k):
        if k == "trace":
            return np.linspace(0, 1, 1000)
        if k == "samples":
            return [0.5 * i for i in range(20)]
        if k == "fail":
            raise ValueError("no reading")
        return self.values.get(k, 0.125)


root = servers.ServerRoot(int(sys.argv[1]))
root.dev = Dev()
root.main()
"""


def captured_traffic():
    """The requests a controller (run_core.Root) sends and the replies a ServerRoot gives back in a
    short session of what a run does (sets of a few floats and numpy scalars, gets of lists of keys,
    an array, a failure, conditional and grouped settings), taken from a relay between the two."""
    import socket

    import numpy as np
    import zmq
    from kelvra.Base import run_core
    from kelvra.Utils import common as cm

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-P", "-c", CAPTURE_SERVER, str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    seen, stop, ready = [], threading.Event(), []

    def relay():
        ctx = zmq.Context()
        front, back = ctx.socket(zmq.ROUTER), ctx.socket(zmq.DEALER)
        for sock in (front, back):
            sock.setsockopt(zmq.LINGER, 0)
        ready.append(front.bind_to_random_port("tcp://127.0.0.1"))
        back.connect("tcp://127.0.0.1:%d" % port)
        poller = zmq.Poller()
        poller.register(front, zmq.POLLIN)
        poller.register(back, zmq.POLLIN)
        while not stop.is_set():
            for sock, _ in poller.poll(50):
                parts = sock.recv_multipart()
                seen.append(parts[-1])
                (back if sock is front else front).send_multipart(parts)
        front.close()
        back.close()
        ctx.term()

    thread = threading.Thread(target=relay, daemon=True)
    thread.start()
    try:
        while not ready:
            time.sleep(0.01)
        root = run_core.Root("127.0.0.1:%d" % ready[0], 20000)
        root.wbash({"dev-volt": 0.25, "dev-freq": np.float64(1e6), "dev-gain": np.float32(2.5)})
        root.qbash(["dev-volt", "dev-freq", "dev-gain"])
        root.qmethod("dev-trace")
        root.qmethod("dev-samples")
        root.wmethod("dev-sel", cm.SEL_ACT(True, 1.5))
        root.wmethod("dev-grp", cm.MSET({"a": 1.0, "b": cm.MSET({"c": "x"})}))
        for key in ("dev-fail", "nodev-x"):
            try:
                root.qmethod(key)
            except AssertionError:
                pass
        root.wmethod("STOP", True)
        server.wait(10)
    finally:
        stop.set()
        thread.join(5)
        if server.poll() is None:
            server.kill()
            server.wait()
    return [bytes(m) for m in seen]


def shaped_values():
    """Arrays of many dimensions in every order and slices, as honest senders may pickle them."""
    import numpy as np

    out = []
    for dims in [(1,) * 64, (2, 1, 3, 1, 2), (3, 4, 5), (1,) * 32 + (2,)]:
        a = np.arange(int(np.prod(dims)), dtype="<i4").reshape(dims)
        axes = tuple(reversed(range(len(dims))))
        out += [a, np.asfortranarray(a), a.transpose(axes), a.transpose(axes[1:] + axes[:1]).astype(">f8")]
    out.append(np.arange(24.0).reshape(2, 3, 4).transpose(2, 0, 1))
    out.append(np.array(["ab", "c"]).reshape(2, 1, 1).transpose(1, 2, 0))
    out += [slice(1, slice(2, (3, slice(None)))), {slice(1, 2), slice(None, None, -1)}, {slice(0, 1): [slice(2)]},
            [slice(10**400, None)] * 3, frozenset({slice(k * (2**61 - 1)) for k in range(1, 8)})]
    return out


def seeds(args):
    """(name, bytes) of every seed."""
    import pickle

    import hostile_pickles as hp
    import wire_attacks as wa
    import wire_corpus as wc
    import wire_table as wt

    out = [("traffic-%d" % i, data) for i, data in enumerate(wc.traffic())]
    out += [("shaped-%d-p%d" % (i, p), pickle.dumps(v, protocol=p))
            for i, v in enumerate(shaped_values()) for p in range(2, 6)]
    if not args.no_capture:
        try:
            from kelvra.Base import run_core, servers  # noqa: F401
        except ImportError as exc:
            print("fuzz_wire: no seeds captured from a controller and a server (%s); build them with "
                  "`bash dev/build run_core servers` to include them" % exc, flush=True)
        else:
            out += [("captured-%d" % i, data) for i, data in enumerate(captured_traffic())]
    for name, f in inspect.getmembers(hp, inspect.isfunction):
        if f.__module__ == hp.__name__ and not name.startswith("_") and f.__code__.co_argcount == 0:
            data = f()
            if isinstance(data, bytes):
                out.append(("hostile-" + name, data))
    if not args.no_attacks:
        out += [("attack-" + f.__name__, f()) for f in wa.ATTACKS]
        # The sizes first reported: 40,000 colliding keys, 16 MiB of empty containers.
        out += [("attack-colliding_dict_keys-40000", wa.colliding_dict_keys(40_000)),
                ("attack-colliding_set_keys-40000", wa.colliding_set_keys(40_000)),
                ("attack-empty_lists-16MiB", wa.empty_lists(16)), ("attack-empty_dicts-16MiB", wa.empty_dicts(16))]
        # Every row of the construct-by-attack table, at a quarter of its size.
        out += [("table-%s-%s" % (k.name, a.__name__), a(k, wt.SIZE // 4) if a in wt.SCALED else a(k))
                for k, a in wt.ROWS]
    return out


# ---------------------------------------------------------------- the driver


class Worst:
    """The input with the largest figure per message byte (of those not so small that fixed costs
    dominate), and the one nearest its bound (or furthest beyond it)."""

    def __init__(self, smallest):
        self.smallest = smallest  # inputs below this size count only against their bound
        self.per_byte = None  # (figure per byte, figure, size, data, how)
        self.to_bound = None  # (figure / bound, figure, size, data, how)

    def add(self, figure, bound, data, how):
        per = figure / max(1, len(data))
        if len(data) >= self.smallest and (self.per_byte is None or per > self.per_byte[0]):
            self.per_byte = (per, figure, len(data), data, how)
        if self.to_bound is None or figure / bound > self.to_bound[0]:
            self.to_bound = (figure / bound, figure, len(data), data, how)


class Driver:
    def __init__(self, args, where):
        import wire_corpus as wc
        import wire_mutations as wm

        self.args, self.wc, self.wm = args, wc, wm
        self.max_size = int(args.max_size_mb * 2**20)
        print("fuzz_wire: loader of the kelvra in %s; memory bound %g bytes per message byte + %g MiB, time bound "
              "%g us per message byte + %g s" % (where, args.memory_per_byte, args.memory_allowance_mb,
                                                   args.time_per_byte_us, args.time_allowance), flush=True)
        self.seeds = seeds(args)
        self.queue = list(self.seeds)  # every seed runs once first
        self.raw = [data for _, data in self.seeds]
        self.parsed = [wm.parse(data) for data in self.raw if len(data) <= PARSE_LIMIT]
        self.large = [data for data in self.raw if len(data) > PARSE_LIMIT]
        self.grown = []  # parsed mutants that loaded
        self.lock = threading.Lock()
        self.inputs = 0
        self.outcomes = {}
        self.made = {}
        self.findings = {}
        self.saved = set()
        self.memory = Worst(args.per_byte_from_kb * 1024)
        self.time = Worst(args.per_byte_from_kb * 1024)
        self.large_inputs = 0
        self.mutator_faults = 0
        os.makedirs(args.out, exist_ok=True)
        self.log = open(args.log or os.path.join(args.out, "inputs.tsv"), "w")
        self.log.write("sha1\tsize\tmade\toutcome\tseconds\tgrown_kb\tbytes_per_byte\tus_per_byte\n")

    # -- inputs

    def next_input(self, rng):
        with self.lock:
            if self.queue:
                name, data = self.queue.pop(0)
                return data, "seed " + name
            pool = self.parsed + self.grown
        k = rng.random()
        if k < 0.65:
            return self.wm.mutate(rng, rng.choice(pool), pool, self.max_size, self.args.large), "opcodes"
        if k < 0.75:
            return self.wm.message(rng), "value"
        if k < 0.9:
            return self.wc.mutate(rng, self.wm.join(rng.choice(pool)), self.raw), "bytes"
        if k < 0.95 and self.large:
            return self.wc.mutate(rng, rng.choice(self.large), self.raw), "bytes-large"
        return self.wc.assemble(rng, self.raw), "assemble"

    # -- outcomes

    def start_worker(self):
        cmd = [sys.executable, "-P", os.path.abspath(__file__), "--worker", "--memory-cap-mb", str(self.args.memory_cap_mb),
               "--compare-max-mb", str(self.args.compare_max_mb), "--fresh-mb", str(self.args.fresh_mb)]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return proc, Lines(proc)

    def finding(self, kind, data, how, note):
        digest = hashlib.sha1(data).hexdigest()[:16]
        with self.lock:
            self.findings[kind] = self.findings.get(kind, 0) + 1
            keep = self.findings[kind] <= self.args.keep and (kind, digest) not in self.saved
            self.saved.add((kind, digest))
        if not keep:
            return
        path = os.path.join(self.args.out, "%s-%s" % (kind, digest))
        self.save(path, data, "%s (%d bytes, made by %s)\n%s" % (kind, len(data), how, note))
        print("FINDING %s %s.pickle: %s" % (kind, path, note[:300]), flush=True)

    @staticmethod
    def save(path, data, note):
        with open(path + ".pickle", "wb") as f:
            f.write(data)
        with open(path + ".txt", "w") as f:
            f.write(note + "\n")

    def record(self, data, how, outcome, res):
        size = len(data)
        seconds, grown = res.get("t", 0.0), res.get("kb", 0) * 1024
        with self.lock:
            self.inputs += 1
            self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1
            made = how.split()[0]
            self.made[made] = self.made.get(made, 0) + 1
            self.large_inputs += size >= 1 << 20
            if outcome == "loaded" and size <= GROWN_LIMIT and len(self.grown) < 5000:
                self.grown.append(self.wm.parse(data))
            if "t" in res:
                self.memory.add(grown, self.memory_bound(size), data, how)
                self.time.add(seconds, self.time_bound(size), data, how)
            self.log.write("%s\t%d\t%s\t%s\t%.6f\t%d\t%.3f\t%.4f\n" % (
                hashlib.sha1(data).hexdigest()[:16], size, how, outcome, seconds, grown // 1024, grown / max(1, size),
                seconds * 1e6 / max(1, size)))

    def memory_bound(self, size):
        return self.args.memory_allowance_mb * 2**20 + self.args.memory_per_byte * size

    def time_bound(self, size):
        return self.args.time_allowance + self.args.time_per_byte_us * 1e-6 * size

    def run_one(self, proc, lines, data, how):
        """Runs `data` in the worker; returns False when the worker has to be started again."""
        try:
            proc.stdin.write(struct.pack("<I", len(data)) + data)
            proc.stdin.flush()
            line = lines.read(self.args.hang)
        except (BrokenPipeError, OSError):
            line = b""
        if not line:
            self.ended(proc, line, data, how, "while loading")
            self.record(data, how, "hang" if line is None else "crash", {})
            return False
        res = json.loads(line)
        outcome = res["r"]
        if outcome in ("error", "memory"):
            self.finding(outcome, data, how, res["why"])
        size = len(data)
        if res["kb"] * 1024 > self.memory_bound(size):
            self.finding("memory", data, how, "peak memory grew by %.1f MB (%.0f bytes per message byte), more than "
                         "the bound of %.1f MB" % (res["kb"] / 1024, res["kb"] * 1024 / size, self.memory_bound(size) / 2**20))
        if res["t"] > self.time_bound(size):
            self.finding("slow", data, how, "the loader took %.2f s (%.2f us per message byte), more than the bound "
                         "of %.2f s" % (res["t"], res["t"] * 1e6 / size, self.time_bound(size)))
        restart = res["kb"] > 1024 * 1024  # a worker that grew by a GB gives it back by ending
        if outcome == "loaded" and size > self.args.compare_max_mb * 2**20:
            outcome = "loaded-uncompared"
        elif outcome == "loaded":
            line = lines.read(self.args.hang * 3)
            if line is None:
                # The pure-Python loader took too long: nothing to compare with.
                outcome, restart = "unchecked", True
            elif not line:
                self.ended(proc, line, data, how, "after loading, while the loaded value was compared with "
                           "pickle._loads's")
                outcome, restart = "crash", True
            else:
                cmp = json.loads(line)
                if cmp["c"] in ("mismatch", "error"):
                    outcome = cmp["c"]
                    self.finding(cmp["c"], data, how, cmp["why"])
                elif cmp["c"] == "unchecked":
                    outcome = "unchecked"
        self.record(data, how, outcome, res)
        return not restart

    def ended(self, proc, line, data, how, when):
        """A finding for a worker that gave no answer (line None: killed here) or died."""
        if line is None:
            proc.kill()
            proc.wait()
            self.finding("hang", data, how, "no answer within %s s %s" % (self.args.hang, when))
        else:
            code = proc.wait()
            self.finding("crash", data, how, "the worker ended with %s %s" % (
                "signal %d" % -code if code < 0 else "status %d" % code, when))

    def run_worker(self, index, deadline):
        rng = random.Random(self.args.seed * 1000 + index)
        proc, lines = self.start_worker()
        while time.monotonic() < deadline:
            try:
                data, how = self.next_input(rng)
            except Exception:  # noqa: BLE001  (a fault of the mutator: shown, and fuzzing goes on)
                with self.lock:
                    self.mutator_faults += 1
                    if self.mutator_faults <= 3:
                        traceback.print_exc()
                continue
            if not self.run_one(proc, lines, data, how):
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc, lines = self.start_worker()
        proc.stdin.close()
        proc.wait()

    def run(self):
        start = time.monotonic()
        deadline = start + self.args.seconds
        threads = [threading.Thread(target=self.run_worker, args=(i, deadline)) for i in range(self.args.workers)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            alive = next(t for t in threads if t.is_alive())
            alive.join(min(30.0, max(0.1, deadline - time.monotonic())) if time.monotonic() < deadline else 30.0)
            if not any(t.is_alive() for t in threads):
                break
            with self.lock:
                print("%6.0f s  %d inputs  outcomes %s  findings %s" % (
                    time.monotonic() - start, self.inputs, json.dumps(self.outcomes), json.dumps(self.findings)), flush=True)
        for t in threads:
            t.join()
        self.log.close()
        self.summary(time.monotonic() - start)
        return 1 if self.findings else 0

    def summary(self, elapsed):
        a = self.args
        print("\n== fuzz_wire summary")
        print("ran %.0f s with %d workers: %d inputs (%.1f/s), %d of them of 1 MiB or more; %d seeds, %d mutants "
              "that loaded kept" % (elapsed, a.workers, self.inputs, self.inputs / elapsed, self.large_inputs,
                                    len(self.seeds), len(self.grown)))
        print("inputs made by: %s" % ", ".join("%s %d" % kv for kv in sorted(self.made.items())))
        print("outcomes: %s%s" % (", ".join("%s %d" % kv for kv in sorted(self.outcomes.items())),
                                  "; faults of the mutator: %d" % self.mutator_faults if self.mutator_faults else ""))
        found = ", ".join("%s %d" % (k, self.findings[k]) for k in KINDS if k in self.findings)
        print("findings: %s" % (found + " (in %s)" % a.out if found else "none"))
        for worst, name, show in ((self.memory, "memory", lambda v: "%.1f MB" % (v / 2**20)),
                                  (self.time, "time", lambda v: "%.3f s" % v)):
            for label, entry in (("per message byte", worst.per_byte), ("against its bound", worst.to_bound)):
                # (per message byte: among the inputs of --per-byte-from-kb or more)
                if entry is None:
                    continue
                ratio, figure, size, data, how = entry
                path = os.path.join(a.out, "worst-%s-%s" % (name, "per-byte" if label.startswith("per") else "to-bound"))
                self.save(path, data, "%s %s by a %d-byte input made by %s" % (name, show(figure), size, how))
                per = figure / max(1, size)
                print("worst %s %s: %s by a %d-byte input (%s per byte%s), made by %s: %s.pickle" % (
                    name, label, show(figure), size, "%.1f B" % per if name == "memory" else "%.3f us" % (per * 1e6),
                    ", %.2f of the bound" % ratio if label.startswith("against") else "", how, path))
        print("per-input record: %s" % (a.log or os.path.join(a.out, "inputs.tsv")), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--out", default="wire-findings", help="folder of the findings")
    parser.add_argument("--log", help="per-input record (default: inputs.tsv in --out)")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--hang", type=float, default=30.0, help="seconds one input may take before it is a hang")
    parser.add_argument("--memory-per-byte", type=float, help="bytes of peak memory growth per message byte "
                        "(default: as user guide section 7 states)")
    parser.add_argument("--memory-allowance-mb", type=float, help="growth allowed beyond the per-byte bound "
                        "(default: as user guide section 7 states)")
    parser.add_argument("--fresh-mb", type=float, default=16,
                        help="memory a worker may hold beyond its start between inputs before it starts afresh")
    parser.add_argument("--time-per-byte-us", type=float, default=1.0, help="microseconds of loading per message byte")
    parser.add_argument("--time-allowance", type=float, default=1.0, help="seconds allowed beyond the per-byte bound")
    parser.add_argument("--memory-cap-mb", type=int, default=4096, help="a worker's address space beyond its start (0: none)")
    parser.add_argument("--per-byte-from-kb", type=float, default=64,
                        help="smallest input whose figures per byte the summary reports")
    parser.add_argument("--max-size-mb", type=float, default=16, help="the largest input made")
    parser.add_argument("--large", type=float, default=0.05, help="share of opcode mutants grown by repeating a run")
    parser.add_argument("--compare-max-mb", type=float, default=1, help="largest loaded input compared with pickle._loads")
    parser.add_argument("--keep", type=int, default=50, help="findings of one kind written to --out")
    parser.add_argument("--no-capture", action="store_true", help="no seeds captured from a controller and a server")
    parser.add_argument("--no-attacks", action="store_true", help="no seeds from tests/wire_attacks.py")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.memory_cap_mb, int(args.compare_max_mb * 2**20), args.fresh_mb)
    if args.memory_per_byte is None or args.memory_allowance_mb is None:
        import wire_table

        per_byte, allowance = wire_table.guide_bound()
        args.memory_per_byte = per_byte if args.memory_per_byte is None else args.memory_per_byte
        args.memory_allowance_mb = allowance / 2**20 if args.memory_allowance_mb is None else args.memory_allowance_mb
    return Driver(args, probe_or_exit()).run()


if __name__ == "__main__":
    sys.exit(main())
