"""What loading odd run files costs a fresh process: time and peak memory of h5_store.load (or another
function of the store) on full-size files that other writers can make: compressed chunks that unfold
through filter pipelines, groups of tens of thousands of soft links. Not run by CI.

    PYTHONPATH=$PWD/src .venv/bin/python dev/odd_run_costs.py [name ...]

Each file is built under a temporary folder with the builders of tests/odd_runs.py and
tests/odd_members.py, then loaded in a child process with a 6 GB address-space cap; the child prints
its time, its peak memory past what it held before the call, and how the call ended."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import odd_members  # noqa: E402
import odd_runs  # noqa: E402

MB = 2**20

CHILD = """
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
from kelvra.Utils import h5_store
def peak():
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]
fn, call = sys.argv[1], sys.argv[2]
before = peak()
t = time.perf_counter()
try:
    if call == "load":
        W = h5_store.load(fn)
        end = "loaded %s" % list(W["LOG_0"]["DATA"])[:4]
    elif call == "print_tree":
        h5_store.print_tree(fn)
        end = "listed"
    else:
        end = repr(getattr(h5_store, call)(fn))
except Exception as e:
    end = "%s: %s" % (type(e).__name__, str(e)[:160])
print("RESULT " + json.dumps({"s": time.perf_counter() - t, "mb": (peak() - before) / 2**20, "end": end}))
"""

FILES = {
    "deflate then shuffle, 8-byte chunk, 1 GB stream": lambda d: odd_runs.deflate_then_shuffle(d, 1 << 30),
    "deflate twice, 1 MiB chunk, 1 GB stream": lambda d: odd_runs.deflate_twice(d, 1 << 30),
    "lzf, 4 one-value chunks of 264 MB streams": lambda d: odd_runs.lzf_chunks(d, 264 * MB),
    "48,000 soft links": lambda d: odd_members.many_soft_links(d, 48_000),
    "64,000 soft links": lambda d: odd_members.many_soft_links(d, 64_000),
    "100,000 soft links": lambda d: odd_members.many_soft_links(d, 100_000),
}


def run(fn, call="load", timeout=900):
    try:
        res = subprocess.run([sys.executable, "-c", CHILD, fn, call], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"s": timeout, "mb": float("nan"), "end": "still running after %d s" % timeout}
    lines = [line for line in res.stdout.splitlines() if line.startswith("RESULT ")]
    if not lines:
        return {"s": float("nan"), "mb": float("nan"), "end": "child died: " + res.stderr[-200:]}
    return json.loads(lines[-1][len("RESULT "):])


def main(names):
    with tempfile.TemporaryDirectory(prefix="odd-run-costs-") as tmp:
        for name, build in FILES.items():
            if names and not any(n in name for n in names):
                continue
            fn = build(pathlib.Path(tmp) / name.replace(" ", "_").replace(",", ""))
            size = os.path.getsize(fn) / MB
            for call in ("load", "print_tree"):
                out = run(fn, call)
                print("%-50s %-10s file %7.1f MB  %8.2f s  +%7.1f MB peak  %s"
                      % (name, call, size, out["s"], out["mb"], out["end"]), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
