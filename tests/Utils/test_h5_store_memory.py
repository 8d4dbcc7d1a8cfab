"""What a load really takes in memory, whatever the file makes the HDF5 library do: files of many small
chunks, unwritten chunks, compressed chunks that unfold, variable-length elements sharing one stored
object, virtual datasets and thousands of logs, each read in a fresh process whose peak memory is
checked against the bound the guide states."""

import json
import subprocess
import sys

import h5py
import numpy as np
import pytest

from kelvra.Utils import h5_store
from odd_runs import (declared_chunks, deflate_then_shuffle, deflate_twice, lzf_chunks, many_logs, mapped_channel,
                      measured_run, overflowing_chunk, point_chunks, shared_vlen, unwritten_chunks)

MB = 2**20
# The bound the guide states: past what the process held before the call, a load takes at most
# twice the bytes of the arrays it returns, plus the Python objects of each log it returns, plus a
# fixed allowance for the library's caches and bookkeeping.
PER_BYTE_RETURNED = 2
PER_LOG = 2048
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
    taken = out["peak"] - out["before"]
    return taken <= PER_BYTE_RETURNED * out.get("returned", 0) + PER_LOG * out.get("logs", 0) + ALLOWANCE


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
    "a chunk inflating past its shape once unshuffled": (deflate_then_shuffle, (200 * MB,), "load", (
        "refused", 'ValueError: the dataset "/LOG_0/DATA/burst" in file "{fn}" is not read: one of its stored '
                   'chunks inflates past the 8 bytes its chunk shape declares')),
    "a chunk deflated twice inflating past its shape": (deflate_twice, (200 * MB,), "load", (
        "refused", 'ValueError: the dataset "/LOG_0/DATA/burst" in file "{fn}" is not read: one of its stored '
                   'chunks inflates past the 1048576 bytes its chunk shape declares')),
    "lzf chunks of one value": (lzf_chunks, (64 * MB,), "load", (
        "loads", ["amp"], ['skipped "/LOG_0/DATA/packed" in file "{fn}": its data pass through the HDF5 filter 32000'])),
    "shared vlen channel": (shared_vlen, (2000, 100_000, "channel"), "load", (
        "loads", ["amp"], ['skipped "/LOG_0/DATA/notes" in file "{fn}": its elements are variable-length data'])),
    "shared vlen IMPORTANT": (shared_vlen, (2000, 100_000, "IMPORTANT"), "IMPORTANT", (
        "refused", 'ValueError: the root attribute "IMPORTANT" of file "{fn}" is not read: it holds 2000 '
                   'variable-length elements')),
    "shared vlen FREE_CODE": (shared_vlen, (2000, 100_000, "FREE_CODE"), "FREE_CODE", (
        "refused", 'ValueError: the root attribute "FREE_CODE" of file "{fn}" is not read: it holds 2000 '
                   'variable-length elements')),
    "virtual channel": (mapped_channel, (5000,), "load", (
        "loads", ["amp"], ['skipped "/LOG_0/DATA/mapped" in file "{fn}": it is a virtual dataset'])),
    "virtual channel, newest header format": (mapped_channel, (5000, "latest"), "load", (
        "loads", ["amp"], ['skipped "/LOG_0/DATA/mapped" in file "{fn}": it is a virtual dataset'])),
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


def test_a_long_measured_run_loads_whole_within_the_bound(tmp_path):
    """Written by h5_store's own writers with a first block of one point: one point per chunk."""
    points = 200_000
    fn = measured_run(tmp_path / "run", points)
    with h5py.File(fn, "r") as f:
        assert f["LOG_0/DATA/amp"].chunks == (1,)
    out = run_in_child(fn)
    assert "error" not in out and out["printed"] == [], out
    # The channel, the sweep values and the channel on its grid.
    assert out["returned"] == 3 * points * 8
    assert within_bound(out), out
    log = h5_store.load(fn)["LOG_0"]
    np.testing.assert_array_equal(log["DATA"]["amp"], np.arange(points, dtype="f8"))
    np.testing.assert_array_equal(log["DATA_dim"]["amp"], np.arange(points, dtype="f8"))


@pytest.fixture
def fn(tmp_path):
    return str(tmp_path / "DATA.hdf5")


@pytest.mark.parametrize("shape, chunks, dtype, compression", [
    ((3000, 7), (1, 7), "f8", None),  # a trace channel stored one point per chunk
    ((40, 3000), (3, 2), "i4", None),  # a chunk grid larger than one read along the last axis too
    ((2500,), (1,), "S64", None),  # texts, as h5_store stores them
    ((5000,), (2,), "f8", "gzip"),  # every stored chunk's inflated size checked before it is read
])
def test_a_dataset_of_many_chunks_loads_as_h5py_reads_it(fn, shape, chunks, dtype, compression):
    values = np.arange(np.prod(shape)).reshape(shape)
    h5_store.create_basic(fn, {"a": [1.0, 2.0]}, ["c"])
    h5_store.vol_write(fn, {"a": [1.0, 2.0]}, "LOG_0")
    with h5py.File(fn, "a") as f:
        f["LOG_0"].create_group("DATA").create_dataset("c", data=values.astype(dtype), chunks=chunks,
                                                       maxshape=(None,) + shape[1:], compression=compression)
        expected = f["LOG_0/DATA/c"][()]
    got = h5_store.load(fn)["LOG_0"]["DATA"]["c"]
    assert got.dtype == expected.dtype and got.dtype.metadata == expected.dtype.metadata
    np.testing.assert_array_equal(got, expected)
