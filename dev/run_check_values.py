"""Attacks the checks a run makes before it makes anything with a zoo of values for DELAY and
CHUNK_SIZE and of sweeps, and compares two builds: each value runs a real two-point measurement (an
instrument server on 127.0.0.1 in the same process, a run directory in a temporary folder) in a fresh
process of each build. Not run by CI.

    .venv/bin/python dev/run_check_values.py OLD_SRC NEW_SRC      (folders holding the kelvra package)

Prints one line per value: what each build did (ran / which error, and whether a run directory was
left), and flags what must not happen to the new build: a value that ran before and is refused now
(except a CHUNK_SIZE that is no number in a normal run, which never read it), a refusal that leaves a
run directory, an error that is not the check's.
"""
import json
import os
import subprocess
import sys
import textwrap

TRIAL = textwrap.dedent(
    r"""
    import decimal, fractions, json, math, os, socket, sys, tempfile, threading
    import numpy as np
    from kelvra.Base import run_core as rc, servers

    attr, expr, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = servers.ServerRoot(port)
    server.dev = servers.Phony()
    thread = threading.Thread(target=server.main, daemon=True)
    thread.start()
    folder = tempfile.mkdtemp()
    root = rc.Root("127.0.0.1:%d" % port, 3000)
    root["!dev-volt"] = rc.vol([0.5, 1.0])
    root.POINT = {"twice": "$!dev-volt * 2"}
    root.SAVE_PATH_MAJ = os.path.join(folder, "runs")
    root.SAVE_PATH_MNR = "exp"
    value = eval(expr)
    if attr == "sweep":
        root["!dev-volt"] = rc.vol(value)
    else:
        setattr(root, attr, value)
    out = {}
    try:
        root.run(Choose="N", mode=mode)
        out["result"] = "ran"
    except Exception as e:
        out["result"] = type(e).__name__
        out["message"] = str(e)[:160]
    out["run_dir"] = os.path.isdir(os.path.join(folder, "runs", "exp"))
    server.stop()
    thread.join(5)
    print("RESULT " + json.dumps(out), flush=True)
    os._exit(0)
    """
)

DELAYS = """0 0.0 -0.0 1e-4 np.float64(1e-4) np.float32(1e-4) np.float16(0) np.int8(0) np.uint64(0) np.int64(0)
False None '0' '0.001' '' b'0' [] [0] {} np.array(0) np.array(1e-4) np.array(0.0) np.array([0]) np.array([1e-4])
np.array([0,1]) fractions.Fraction(1,10000) decimal.Decimal('0.0001') decimal.Decimal(0) complex(0) 1e-4+0j
math.nan math.inf -math.inf -1 -1e-9 2**70 10**400 object() np.nan np.float64(-1) np.int64(-1)""".split()
CHUNKS = """50 2 2.5 np.int64(2) np.float32(2) '50' None [] 0 -1 math.nan True fractions.Fraction(2)
decimal.Decimal(2) np.array(2) '2'""".split()
SWEEPS = """[] () np.array([]) range(0) (lambda:[]) '' {} np.linspace(-1,1,0) [0] np.array([1.0]) range(2) (lambda:[1,2])
'ab' {'a':1}""".split()


def trial(src, attr, expr, mode):
    env = dict(os.environ, PYTHONPATH=src, QT_QPA_PLATFORM="offscreen")
    try:
        proc = subprocess.run([sys.executable, "-c", TRIAL, attr, expr, mode], env=env, capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"result": "timed out", "run_dir": None}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    return {"result": "crashed (%d): %s" % (proc.returncode, proc.stderr.strip().splitlines()[-1:]), "run_dir": None}


def main():
    old, new = sys.argv[1], sys.argv[2]
    cases = ([("DELAY", e, "N") for e in DELAYS] + [("CHUNK_SIZE", e, m) for e in CHUNKS for m in "NA"]
             + [("sweep", e, "N") for e in SWEEPS])
    bad = 0
    for attr, expr, mode in cases:
        a, b = trial(old, attr, expr, mode), trial(new, attr, expr, mode)
        flags = []
        if a["result"] == "ran" and b["result"] != "ran":
            # a CHUNK_SIZE that is no number passed unnoticed where only the batched loops read it
            by_design = attr == "CHUNK_SIZE" and mode == "N" and b["result"] == "TypeError"
            flags.append("(not a number, unused by mode N: refused by design)" if by_design else "WORKED BEFORE")
        if b["result"] != "ran" and b.get("run_dir"):
            flags.append("REFUSED AFTER MAKING A RUN DIRECTORY")
        if b["result"] not in ("ran", "TypeError", "ValueError"):
            flags.append("NOT THE CHECK'S ERROR")
        bad += any(not f.startswith("(") for f in flags)
        print("%-10s %-28s mode %s  old: %-22s new: %-12s %s" % (
            attr, expr, mode, a["result"] + (" +dir" if a.get("run_dir") and a["result"] != "ran" else ""),
            b["result"], " ".join(flags)))
        if flags and b.get("message"):
            print("    new:", b["message"])
    print("%d cases, %d flagged" % (len(cases), bad))


if __name__ == "__main__":
    main()
