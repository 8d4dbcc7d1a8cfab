"""What a load really takes in memory, whatever the file makes the HDF5 library do: files of many small
chunks, unwritten chunks, compressed chunks that unfold, variable-length elements sharing one stored
object, virtual datasets and thousands of logs, each read in a fresh process whose peak memory is
checked against the bound the guide states."""

import json
import subprocess
import sys

import pytest

from odd_runs import (declared_chunks, many_logs, mapped_channel, measured_run, overflowing_chunk, point_chunks,
                      shared_vlen, unwritten_chunks)

MB = 2**20
# The bound the guide states: past what the process held before the call, a load takes at most
# twice the bytes of the arrays it returns, plus a fixed allowance for the library's caches and
# bookkeeping.
PER_BYTE_RETURNED = 2
ALLOWANCE = 48 * MB

CALL_IN_CHILD = """
import json, sys
import numpy as np
from kelvra.Utils import h5_store

def peak():
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]

def array_bytes(value):
    if isinstance(value, dict):
        return sum(array_bytes(v) for v in value.values())
    return value.nbytes if isinstance(value, np.ndarray) else 0

fn, call = sys.argv[1], sys.argv[2]
out = {"before": peak()}
try:
    if call == "load":
        W = h5_store.load(fn)
        out["logs"] = len(W["LOGS"])
        out["data"] = list(W["LOG_0"]["DATA"])
        out["returned"] = array_bytes(W)
    else:
        out["value"] = repr(h5_store.get_attr(fn, call, False))[:100]
except Exception as e:
    out["error"] = "%s: %s" % (type(e).__name__, e)
out["peak"] = peak()
print("RESULT " + json.dumps(out))
"""


def run_in_child(fn, call="load"):
    res = subprocess.run([sys.executable, "-c", CALL_IN_CHILD, fn, call], capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    out = json.loads(lines[-1][len("RESULT "):])
    out["printed"] = lines[:-1]
    return out


def within_bound(out):
    return out["peak"] - out["before"] <= PER_BYTE_RETURNED * out.get("returned", 0) + ALLOWANCE


# name: (builder, arguments, call, expected): "loads" with the LOG_0 channels and the members skipped
# (with a printed line naming them), or "refused" with the start of the error ({fn}: the data file).
FILES = {
    "one value per chunk": (point_chunks, (200_000,), "load", ("loads", ["amp", "long"], [])),
    "unwritten chunks": (unwritten_chunks, (200_000,), "load", ("loads", ["amp", "ghost"], [])),
    "gzip chunks declaring 128 MiB": (declared_chunks, (128 * MB,), "load", (
        "refused", 'ValueError: file "{fn}" is not loaded: the 7 datasets it reads would take 402653488 bytes')),
    "a chunk inflating past its shape": (overflowing_chunk, (200 * MB,), "load", (
        "refused", 'ValueError: the dataset "/LOG_0/DATA/burst" in file "{fn}" is not read: one of its stored '
                   'chunks inflates past the 24 bytes its chunk shape declares')),
    "shared vlen channel": (shared_vlen, (2000, 100_000, "channel"), "load", (
        "loads", ["amp"], ['skipped "/LOG_0/DATA/notes" in file "{fn}": its elements are variable-length data'])),
    "shared vlen IMPORTANT": (shared_vlen, (2000, 100_000, "IMPORTANT"), "IMPORTANT", (
        "refused", 'ValueError: the root attribute "IMPORTANT" of file "{fn}" is not read: it holds 2000 '
                   'variable-length elements')),
    "shared vlen FREE_CODE": (shared_vlen, (2000, 100_000, "FREE_CODE"), "FREE_CODE", (
        "refused", 'ValueError: the root attribute "FREE_CODE" of file "{fn}" is not read: it holds 2000 '
                   'variable-length elements')),
    "virtual channel": (mapped_channel, (5000,), "load", (
        "loads", ["amp"], ['skipped "/LOG_0/DATA/mapped" in file "{fn}": it is a dataset whose layout keeps'])),
    "many logs": (many_logs, (3000,), "load", ("loads", ["amp"], [])),
}


@pytest.mark.parametrize("name", list(FILES))
def test_peak_memory_of_a_load_stays_within_the_bound(tmp_path, name):
    build, args, call, expected = FILES[name]
    fn = build(tmp_path / "run", *args)
    out = run_in_child(fn, call)
    assert within_bound(out), out
    if expected[0] == "refused":
        assert out.get("error", "").startswith(expected[1].format(fn=fn)), out
        return
    _, channels, printed = expected
    assert "error" not in out, out["error"]
    assert out["data"] == channels
    assert len(out["printed"]) == len(printed)
    assert all(line.startswith(start.format(fn=fn)) for line, start in zip(out["printed"], printed)), out["printed"]
