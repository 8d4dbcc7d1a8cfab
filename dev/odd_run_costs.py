"""What loading odd run files costs a fresh process: time and peak memory of h5_store.load (or another
function of the store) on full-size files that other writers can make: compressed chunks that unfold
through filter pipelines, groups of tens of thousands of soft links. Not run by CI.

    PYTHONPATH=$PWD/src .venv/bin/python dev/odd_run_costs.py [name ...]

Each file is built under a temporary folder with the builders of tests/odd_runs.py and
tests/odd_members.py, then loaded (or opened in the run browser) in a child process with a 6 GB
address-space cap; the child prints its time, its peak memory past what it held before the call, and how the call ended."""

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
    elif call == "browser":
        # The run browser on the folder of runs the file is in: one refresh of the list, then the
        # run opened (its data and stored scripts read).
        import os
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
        from PyQt5 import QtWidgets
        from PyQt5.QtCore import Qt
        from PyQt5.QtTest import QTest
        from kelvra.DataView import record_viewer
        app = QtWidgets.QApplication([])
        os.chdir(os.path.dirname(os.path.dirname(fn)))
        before = peak()  # the window's own making included: it lists the folder too
        t = time.perf_counter()
        w = record_viewer.LogBrowser()
        w.fresh_log_list()
        w.log_list.setCurrentItem(w.log_list.findItems(os.path.basename(os.path.dirname(fn)), Qt.MatchExactly)[0])
        QTest.keyClick(w.log_list, Qt.Key_Return)
        end = "opened: " + w.info.toPlainText().strip().splitlines()[-1][:100]
    elif call == "print_tree":
        h5_store.print_tree(fn)
        end = "listed"
    else:
        end = repr(getattr(h5_store, call)(fn))
except Exception as e:
    end = "%s: %s" % (type(e).__name__, str(e)[:160])
print("RESULT " + json.dumps({"s": time.perf_counter() - t, "mb": (peak() - before) / 2**20, "end": end}))
"""

def large_values(folder, script=200 * MB, mark=300 * MB):
    """Two runs under folder/runs, each with an IMPORTANT mark of `mark` bytes of text; the first also
    with a FREE_CODE script of `script` bytes."""
    big = odd_runs.base_run(folder / "runs" / "a", IMPORTANT="m" * mark, FREE_CODE="s" * script)
    odd_runs.base_run(folder / "runs" / "b", IMPORTANT="m" * mark)
    return big


FILES = {
    "deflate then shuffle, 8-byte chunk, 1 GB stream": lambda d: odd_runs.deflate_then_shuffle(d, 1 << 30),
    "deflate twice, 1 MiB chunk, 1 GB stream": lambda d: odd_runs.deflate_twice(d, 1 << 30),
    "lzf, 4 one-value chunks of 264 MB streams": lambda d: odd_runs.lzf_chunks(d, 264 * MB),
    "200 MB script, two 300 MB marks": large_values,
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
            for call in ("browser",) if "marks" in name else ("load", "print_tree"):
                out = run(fn, call)
                print("%-50s %-10s file %7.1f MB  %8.2f s  +%7.1f MB peak  %s"
                      % (name, call, size, out["s"], out["mb"], out["end"]), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
