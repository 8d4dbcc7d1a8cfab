"""Ctrl+C at random moments of a controller's requests to a real instrument server, then the request a
script makes after its interrupt (its safe state).

    PYTHONPATH=$PWD/src .venv/bin/python -P dev/interrupt_storm.py [--size BYTES] [--seconds S] [--gap-ms A B]

An instrument server serving one no-op instrument runs in a process of its own (the launcher's
ServerProcess). This process sends set requests of SIZE bytes (a numpy array) back to back, while
another process sends it SIGINT at random moments, A to B ms apart (every fifth followed by a second
one within 0.2 ms), for S seconds. After every interrupt a small set request follows, as a script's
safe state does; its outcome is counted. Then SIGALRM comes every 0.3 s, with a harmless handler,
during a request to an address where nothing answers, with TIMEOUT 1000 ms: the time until zmq.Again
is printed. Nothing here is asserted: the figures are the result.
"""

import argparse
import gc
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))

from kelvra.Base import run_core as rc  # noqa: E402
from kelvra.Utils import settings_codec  # noqa: E402

KEYS = """
import os, random, signal, sys, time
pid, seconds, low, high = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
rng = random.Random(int(sys.argv[5]))
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    time.sleep(rng.uniform(low, high) / 1000)
    os.kill(pid, signal.SIGINT)
    if n % 5 == 0:
        time.sleep(rng.uniform(0, 0.2e-3))
        os.kill(pid, signal.SIGINT)
    n += 1
"""

NOOP = {"NAME": "dev", "MODULE": "standin_instruments.drivers", "CLASS": "NoOp", "CREATE_INIT": [],
        "ACTUAL_INIT": {}}


def storm(addr, size, seconds, gap, seed=1):
    root = rc.Root(addr, 60_000)
    payload = np.zeros(size // 8)
    armed = False
    counts = dict(requests=0, interrupted=0, failed=0, safe=0, safe_failed=0, lost_in_finalisers=0)
    first_errors = []

    def interrupt(signum, frame):
        if armed:
            raise KeyboardInterrupt

    unraisable, hook = [], sys.unraisablehook
    sys.unraisablehook = unraisable.append
    gc.disable()
    previous = signal.signal(signal.SIGINT, interrupt)
    keys = subprocess.Popen([sys.executable, "-c", KEYS, str(os.getpid()), str(seconds), str(gap[0]), str(gap[1]),
                             str(seed)])
    try:
        while keys.poll() is None:
            counts["requests"] += 1
            try:
                armed = True
                root.wmethod("dev-x", payload)
                armed = False
                continue
            except KeyboardInterrupt:
                armed = False
                counts["interrupted"] += 1
            except Exception as e:
                armed = False
                counts["failed"] += 1
                first_errors.append(repr(e)[:200])
            # the safe state, with no interrupt raised in it
            counts["safe"] += 1
            try:
                root.wmethod("dev-y", 0.0)
            except Exception as e:
                counts["safe_failed"] += 1
                first_errors.append(repr(e)[:200])
    finally:
        armed = False
        if keys.poll() is None:
            keys.kill()
        keys.wait()
        signal.signal(signal.SIGINT, previous)
        sys.unraisablehook = hook
        gc.enable()
    counts["lost_in_finalisers"] = sum(u.exc_type is KeyboardInterrupt for u in unraisable)
    root.__socket__.close(0)
    return counts, first_errors[:3]


def deadline_under_alarms():
    from launcher import free_port

    root = rc.Root("127.0.0.1:%d" % free_port(), 1000)  # nothing answers there
    main = threading.main_thread().ident
    stop = threading.Event()

    def alarm():
        end = time.monotonic() + 12
        while not stop.wait(0.3) and time.monotonic() < end:
            signal.pthread_kill(main, signal.SIGALRM)

    previous = signal.signal(signal.SIGALRM, lambda s, f: None)
    sender = threading.Thread(target=alarm, daemon=True)
    sender.start()
    start = time.monotonic()
    try:
        root.qmethod("dev-x")
        outcome = "a reply"
    except zmq.Again:
        outcome = "zmq.Again"
    waited = time.monotonic() - start
    stop.set()
    sender.join()
    signal.signal(signal.SIGALRM, previous)
    root.__socket__.close(0)
    return outcome, waited


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=64, help="bytes of each request's array (default 64)")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long the interrupts come (default 10)")
    parser.add_argument("--gap-ms", type=float, nargs=2, default=(0.5, 3.0), metavar=("A", "B"),
                        help="ms between interrupts, drawn from A to B (default 0.5 3)")
    args = parser.parse_args()

    from launcher import ServerProcess, child_env

    with tempfile.TemporaryDirectory(prefix="kelvra-storm-") as tmp:
        defs = os.path.join(tmp, "defs")
        os.mkdir(defs)
        settings_codec.write(NOOP, os.path.join(defs, "dev.json"))
        with ServerProcess(defs, child_env(), quiet=True) as server:
            counts, errors = storm(server.addr, args.size, args.seconds, args.gap_ms)
    print("requests of %d bytes: %s" % (args.size, ", ".join("%s %d" % kv for kv in counts.items())))
    for e in errors:
        print("  first errors:", e)
    outcome, waited = deadline_under_alarms()
    print("TIMEOUT 1000 ms, SIGALRM every 0.3 s: %s after %.2f s" % (outcome, waited))


if __name__ == "__main__":
    main()
