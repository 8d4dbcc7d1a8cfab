"""Appending channel blocks: refused blocks, assertions off, a file held by another process, and
datasets widened instead of losing values."""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from kelvra.Utils import h5_store

from processes import run_python


@pytest.fixture
def fn(tmp_path):
    return str(tmp_path / "DATA.hdf5")


def rows(fn, path):
    with h5py.File(fn, "r") as f:
        return f[path][()]


# ---------------------------------------------------------------- refused blocks

@pytest.mark.parametrize("block, message", [
    (5.0, '-chunk_write-, writing file "{fn}", the channel name "tr", shape not storable as ()\n'),
    ([1.0, 2.0], '-chunk_write-, writing file "{fn}", the channel name "tr"\n chunk dimention changed , '
                 'input is <(2,)> , dataset is <(3, 5)> \n'),
    ([[1.0] * 6], '-chunk_write-, writing file "{fn}", the channel name "tr"\n chunk sub dimention must be same , '
                  'input is <(6,)> , dataset is <(5,)> \n'),
])
def test_refused_block_leaves_every_channel_as_it_was(fn, block, message):
    names = ["p", "tr", "q"]
    h5_store.data_write(fn, [[1.0] * 3, [[0.0] * 5] * 3, [7] * 3], names, "LOG_0")
    with pytest.raises(AssertionError) as info:
        h5_store.data_write(fn, [[2.0], block, [8]], names, "LOG_0")
    assert str(info.value) == message.format(fn=fn)
    assert list(rows(fn, "LOG_0/DATA/p")) == [1.0, 1.0, 1.0]  # before the refused block too
    assert rows(fn, "LOG_0/DATA/tr").shape == (3, 5)
    assert list(rows(fn, "LOG_0/DATA/q")) == [7, 7, 7]
    h5_store.data_write(fn, [[3.0], [[1.0] * 5], [9]], names, "LOG_0")  # the file is still usable
    assert rows(fn, "LOG_0/DATA/tr").shape == (4, 5)


def test_block_edge_cases(fn):
    h5_store.data_write(fn, [[1, 2]], ["c"], "LOG_0")
    h5_store.data_write(fn, [[]], ["c"], "LOG_0")  # an empty block changes nothing
    assert list(rows(fn, "LOG_0/DATA/c")) == [1, 2]
    with pytest.raises(IndexError):  # an empty first block creates nothing
        h5_store.data_write(fn, [[]], ["d"], "LOG_0")
    h5_store.data_write(fn, [[3], [4], [5]], ["c"], "LOG_0")  # extra blocks are ignored
    assert list(rows(fn, "LOG_0/DATA/c")) == [1, 2, 3]
    with pytest.raises(IndexError):  # fewer blocks than names: no channel is written
        h5_store.data_write(fn, [[4]], ["c", "e"], "LOG_0")
    assert list(rows(fn, "LOG_0/DATA/c")) == [1, 2, 3]
    h5_store.data_write(fn, [], [], "LOG_7")
    with h5py.File(fn, "r") as f:
        assert list(f) == ["LOG_0", "LOG_7"] and list(f["LOG_0/DATA"]) == ["c"] and list(f["LOG_7"]) == ["DATA"]


def test_vol_write_replaces_only_the_vols_it_names(fn):
    h5_store.vol_write(fn, {"a": [1, 2], "b": range(3)}, "LOG_0")
    h5_store.vol_write(fn, {"a": lambda: ["x", "y", "z"]}, "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_0/VOLS/a"][()]) == [b"x", b"y", b"z"] and f["LOG_0/VOLS/a"].dtype == "S64"
        assert list(f["LOG_0/VOLS/b"][()]) == [0, 1, 2]
    with pytest.raises(IndexError):  # values that cannot be typed leave the earlier dataset in place
        h5_store.vol_write(fn, {"b": []}, "LOG_0")
    assert list(rows(fn, "LOG_0/VOLS/b")) == [0, 1, 2]
    h5_store.vol_write(fn, {}, "LOG_1")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_1"]) == ["VOLS"] and len(f["LOG_1/VOLS"]) == 0


# ---------------------------------------------------------------- assertions off

OPTIMIZED = r"""
import sys, h5py
from kelvra.Utils import h5_store
fn = sys.argv[1]
h5_store.data_write(fn, [[[0.0] * 5] * 2], ["tr"], "LOG_0")
for block in (1.0, [1.0], [[1.0] * 6], [[1.0]]):
    try:
        h5_store.data_write(fn, [block], ["tr"], "LOG_0")
    except ValueError as e:
        print("refused", repr(str(e).split("\n")[1] if "\n " in str(e) else "no axis"))
with h5py.File(fn, "r") as f:
    print("rows", f["LOG_0/DATA/tr"].shape)
try:
    h5_store.load_log(fn, "LOG_9")
except KeyError as e:
    print("load_log", type(e).__name__)
"""


def test_assertions_off_still_refuse_bad_blocks(fn):
    out = run_python(OPTIMIZED, fn, optimize=True)
    assert out.stdout.splitlines() == [
        "refused 'no axis'",
        "refused ' chunk dimention changed , input is <(1,)> , dataset is <(2, 5)> '",
        "refused ' chunk sub dimention must be same , input is <(6,)> , dataset is <(5,)> '",
        "refused ' chunk sub dimention must be same , input is <(1,)> , dataset is <(5,)> '",
        "rows (2, 5)",
        "load_log KeyError",
    ]


# ---------------------------------------------------------------- a file held by another process

HOLDER = r"""
import sys, h5py
f = h5py.File(sys.argv[1], sys.argv[2])
print("held", flush=True)
sys.stdin.read()
f.close()
"""


class Holder:
    """A second process that keeps the file open until the block ends."""

    def __init__(self, fn, mode):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, fn, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ))

    def __enter__(self):
        assert self.proc.stdout.readline().strip() == "held"
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


BUSY = (BlockingIOError, FileExistsError)


def test_writes_while_a_reader_holds_the_file(fn, monkeypatch):
    monkeypatch.setattr(h5_store, "LOCK_WAIT", 0.2)  # the holder keeps the file for as long as the test needs
    h5_store.create_basic(fn, {"v": [1, 2]}, ["c"])
    h5_store.vol_write(fn, {"v": [1, 2]}, "LOG_0")
    h5_store.data_write(fn, [[1.0]], ["c"], "LOG_0")
    size = os.path.getsize(fn)
    with Holder(fn, "r"):
        with pytest.raises(BUSY):
            h5_store.data_write(fn, [[2.0, 3.0]], ["c"], "LOG_0")
        with pytest.raises(BUSY):
            h5_store.vol_write(fn, {"v": [5]}, "LOG_0")
        with pytest.raises(BUSY):
            h5_store.set_attr(fn, "IMPORTANT", True)
        with pytest.raises(BUSY):  # and the held file is not emptied on the way
            h5_store.create_basic(fn, {}, [])
        assert os.path.getsize(fn) == size
        # Readers share the file.
        assert h5_store.load(fn)["LOG_0"]["DATA"]["c"].tolist() == [1.0]
        assert h5_store.append_able(fn, {"v": [1, 2]}, ["c"]) is True
    # The kept block goes out with the next write.
    h5_store.data_write(fn, [[2.0, 3.0]], ["c"], "LOG_0")
    assert list(rows(fn, "LOG_0/DATA/c")) == [1.0, 2.0, 3.0]
    assert list(rows(fn, "LOG_0/VOLS/v")) == [1, 2]


def test_reads_while_a_writer_holds_the_file(fn, monkeypatch):
    monkeypatch.setattr(h5_store, "LOCK_WAIT", 0.2)  # the holder keeps the file for as long as the test needs
    h5_store.create_basic(fn, {}, ["c"])
    h5_store.data_write(fn, [[1.0]], ["c"], "LOG_0")
    with Holder(fn, "a"):
        for call in (lambda: h5_store.load(fn), lambda: h5_store.get_attr(fn, "IMPORTANT", False),
                     lambda: h5_store.log_key_choices(fn)):
            with pytest.raises(BUSY):
                call()
    assert h5_store.log_key_choices(fn) == ("LOG_0", "LOG_1")


# ---------------------------------------------------------------- widening instead of losing values

@pytest.mark.parametrize("first, later, dtype, stored", [
    ([1, 2], [2.5], np.float64, [1.0, 2.0, 2.5]),
    ([1.5], [2 + 1j], np.complex128, [1.5, 2 + 1j]),
    ([1], [0.5j], np.complex128, [1, 0.5j]),
    ([True], [3], np.int64, [1, 3]),
    (["ab"], ["x" * 100], "S100", [b"ab", b"x" * 100]),
    ([1, 2.5], [3], np.float64, [1.0, 2.5, 3.0]),  # a first block that holds both
    (["y" * 70], ["z"], "S70", [b"y" * 70, b"z"]),
])
def test_widening_keeps_every_value(fn, first, later, dtype, stored):
    h5_store.data_write(fn, [first], ["c"], "LOG_0")
    h5_store.data_write(fn, [later], ["c"], "LOG_0")
    with h5py.File(fn, "r") as f:
        ds = f["LOG_0/DATA/c"]
        assert ds.dtype == np.dtype(dtype) and ds.chunks == (len(first),) and ds.maxshape == (None,)
        assert ds.id.get_create_plist().get_nfilters() == 0
        assert list(ds[()]) == stored
        assert list(f["LOG_0/DATA"]) == ["c"]


def test_widening_a_trace_channel_keeps_rows_and_chunks(fn):
    h5_store.data_write(fn, [[[1, 2, 3]], [1.0]], ["tr", "p"], "LOG_0")
    h5_store.data_write(fn, [[[4, 5, 6]] * 2, [2.0, 3.0]], ["tr", "p"], "LOG_0")
    h5_store.data_write(fn, [[[0.5, 1, 1]], [4.0]], ["tr", "p"], "LOG_0")
    with h5py.File(fn, "r") as f:
        tr = f["LOG_0/DATA/tr"]
        assert (tr.dtype, tr.chunks, tr.maxshape) == (np.float64, (1, 3), (None, 3))
        np.testing.assert_array_equal(tr[()], [[1, 2, 3], [4, 5, 6], [4, 5, 6], [0.5, 1, 1]])
        assert list(f["LOG_0/DATA/p"][()]) == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("first, later, dtype", [
    ([1], [2], np.int64), ([1.0], [2], np.float64), ([1.0], [True], np.float64), (["abc"], ["de"], "S64"),
    ([1 + 1j], [2.0], np.complex128), (np.zeros(2, np.float32), [1.0], np.float32),
    # an empty block (numpy takes an empty list as float64) adds nothing and widens nothing
    ([1], [], np.int64), ([True], [], np.bool_), ([[1, 2]], np.zeros((0, 2)), np.int64),
])
def test_files_that_need_no_widening_keep_the_first_type(fn, first, later, dtype):
    h5_store.data_write(fn, [first], ["c"], "LOG_0")
    h5_store.data_write(fn, [later], ["c"], "LOG_0")
    stored = rows(fn, "LOG_0/DATA/c")
    assert stored.dtype == np.dtype(dtype) and len(stored) == len(first) + len(later)


def test_text_that_cannot_be_stored_changes_nothing(fn):
    h5_store.data_write(fn, [["ab"]], ["t"], "LOG_0")
    with pytest.raises(UnicodeEncodeError):
        h5_store.data_write(fn, [["µ" * 80]], ["t"], "LOG_0")
    ds = rows(fn, "LOG_0/DATA/t")
    assert ds.dtype == np.dtype("S64") and list(ds) == [b"ab"]
    with pytest.raises(UnicodeEncodeError):
        h5_store.data_write(fn, [["µ"]], ["u"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f["LOG_0/DATA"]) == ["t"]


def test_vol_values_are_stored_without_loss(fn):
    h5_store.vol_write(fn, {"a": [0, 0.5, 1], "b": [1, 2], "c": ["x", "y" * 80], "d": np.linspace(0, 1, 3)},
                       "LOG_0")
    with h5py.File(fn, "r") as f:
        v = f["LOG_0/VOLS"]
        assert v["a"].dtype == np.float64 and list(v["a"][()]) == [0, 0.5, 1]
        assert v["b"].dtype == np.int64
        assert v["c"].dtype == np.dtype("S80") and v["c"][1] == b"y" * 80
        assert v["d"].dtype == np.float64


def test_every_call_closes_the_file_also_when_it_fails(fn):
    def no_open_objects():
        kinds = h5py.h5f.OBJ_FILE | h5py.h5f.OBJ_GROUP | h5py.h5f.OBJ_DATASET | h5py.h5f.OBJ_ATTR
        return len(h5py.h5f.get_obj_ids(types=kinds)) == 0

    h5_store.create_basic(fn, {"v": [1]}, ["c", "t"])
    h5_store.vol_write(fn, {"v": [1]}, "LOG_0")
    calls = [
        lambda: h5_store.data_write(fn, [[1.0], ["a"]], ["c", "t"], "LOG_0"),
        lambda: h5_store.data_write(fn, [[[1.0]], ["a"]], ["c", "t"], "LOG_0"),  # refused block
        lambda: h5_store.data_write(fn, [[None]], ["n"], "LOG_0"),  # type h5py cannot store
        lambda: h5_store.vol_write(fn, {"w": []}, "LOG_0"),
        lambda: h5_store.load(fn),
        lambda: h5_store.load_log(fn, "LOG_9"),
        lambda: h5_store.load_vol(fn, "LOG_9"),
        lambda: h5_store.append_able(fn, {"v": [1]}, ["c", "t"]),
        lambda: h5_store.log_key_choices(fn),
        lambda: h5_store.set_attr(fn, "x", {}),
        lambda: h5_store.get_attr(fn, "x", 0),
        lambda: h5_store.print_tree(fn),
        lambda: h5_store.create_basic(fn, {}, [1]),
    ]
    for call in calls:
        try:
            call()
        except Exception:
            pass
        assert no_open_objects(), call
    with h5py.File(fn, "a"):  # nothing of ours holds the file
        pass


# ---------------------------------------------------------------- a chunk is written all or nothing

@pytest.mark.parametrize("blocks, log", [
    ([[2.0], [None]], "LOG_0"),  # a new channel of a type h5py cannot store, after a channel was grown
    ([[2.5], [None]], "LOG_0"),  # the same after the first channel was widened from integers
    ([[2.0], [[1.0]]], "LOG_0"),  # a block of another shape than its dataset, after the first
    ([[2.0], [None]], "LOG_1"),  # a log the chunk would have made
])
def test_failed_chunk_leaves_the_file_as_it_was(fn, blocks, log):
    h5_store.data_write(fn, [[1], [5.0]], ["c", "d"], "LOG_0")
    with pytest.raises((TypeError, AssertionError)):
        h5_store.data_write(fn, blocks, ["c", "n" if blocks[1] == [None] else "d"], log)
    with h5py.File(fn, "r") as f:
        assert list(f) == ["LOG_0"] and sorted(f["LOG_0/DATA"]) == ["c", "d"]
        c = f["LOG_0/DATA/c"]
        assert c.dtype == np.int64 and list(c[()]) == [1] and c.chunks == (1,)
        assert list(f["LOG_0/DATA/d"][()]) == [5.0]
    h5_store.data_write(fn, [[2], [6.0]], ["c", "d"], "LOG_0")  # the next chunk goes on from there
    assert list(rows(fn, "LOG_0/DATA/c")) == [1, 2]


# ---------------------------------------------------------------- no room for a write

NO_ROOM = """
import errno, os, resource, signal, sys
import numpy as np
from kelvra.Utils import h5_store
fn, call, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
size = os.path.getsize(fn) if os.path.exists(fn) else 0
resource.setrlimit(resource.RLIMIT_FSIZE, (size + room, resource.RLIM_INFINITY))
trace = [np.arange(500.0)] * 100
try:
    if call == "data_write":
        h5_store.data_write(fn, [[1.0] * 100, trace], ["p", "tr"], "LOG_0")
    elif call == "new log":
        h5_store.data_write(fn, [[1.0] * 100, trace], ["p", "tr"], "LOG_1")
    elif call == "vol_write":
        h5_store.vol_write(fn, {"v": list(range(100_000))}, "LOG_0")
    else:
        h5_store.create_basic(fn, {"v": [1]}, ["p", "tr"])
except OSError as e:
    assert e.errno == errno.EFBIG, e
    print(e)
"""


@pytest.mark.parametrize("call, there", [("data_write", True), ("new log", True), ("vol_write", True),
                                          ("data_write", False), ("create_basic", False)])
def test_a_write_without_room_leaves_the_file_as_it_was(fn, call, there):
    # The file size limit leaves 20 kB: the HDF5 library would meet the failed write half way, and
    # closing the file after it crashes the process or leaves a file that no longer opens.
    if there:
        h5_store.create_basic(fn, {"v": [1]}, ["p", "tr"])
        h5_store.vol_write(fn, {"v": [1]}, "LOG_0")
        h5_store.data_write(fn, [[0.5], [np.zeros(500)]], ["p", "tr"], "LOG_0")
        before = open(fn, "rb").read()
    proc = run_python(NO_ROOM, fn, call, "20000")
    message = proc.stdout.strip()
    assert message.startswith("[Errno 27] File too large: \"%s\" holds %d bytes and this write needs about "
                              % (fn, len(before) if there else 0)), message
    assert message.endswith("past the file size limit of this process (%d bytes); the file is left as it was"
                            % ((len(before) if there else 0) + 20000))
    if not there:
        assert not os.path.exists(fn)
        return
    assert open(fn, "rb").read() == before
    log = h5_store.load(fn)["LOG_0"]
    assert list(log["DATA"]["p"]) == [0.5] and log["DATA"]["tr"].shape == (1, 500)


# A file system of 3 MiB of its own (a tmpfs in a mount namespace of the process's own), where the
# run's file is made, then filled to 1 MB from full by another file: a chunk or a save passes its
# room check, and another program fills the disk at the first change of the file after it.
DISK_FILLED = """
import os, sys
import numpy as np
import h5py
from kelvra.Utils import h5_store
where, call = sys.argv[1], sys.argv[2]
fn = os.path.join(where, "DATA.hdf5")
h5_store.create_basic(fn, {"v": [1]}, ["p", "tr"])
h5_store.vol_write(fn, {"v": [1]}, "LOG_0")
chunk = [[0.5] * 10, [np.arange(5000.0)] * 10]
h5_store.data_write(fn, chunk, ["p", "tr"], "LOG_0")
h5_store.set_attr(fn, "FREE_CODE", "kept = 1")
st = os.statvfs(where)
with open(os.path.join(where, "other"), "wb") as f:
    f.write(b"\\1" * (st.f_bavail * st.f_frsize - 1_000_000))

def filled_at_first(cls, name):
    original = getattr(cls, name)
    def filling(*a, **k):
        setattr(cls, name, original)
        with open(os.path.join(where, "filling"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\\1" * 4096)
            except OSError:
                pass
        return original(*a, **k)
    setattr(cls, name, filling)

script = "plot(x, y)  # a line of the editor\\n" * 5000
if call == "data_write":
    filled_at_first(h5py.Dataset, "resize")  # the first change of the file after the check
    h5_store.data_write(fn, chunk, ["p", "tr"], "LOG_0")
else:
    filled_at_first(h5py.AttributeManager, "modify")  # the change of the copy
    h5_store.set_attr(fn, "FREE_CODE", script)
os.remove(os.path.join(where, "filling"))
log = h5_store.load(fn)["LOG_0"]["DATA"]
print(len(log["p"]), len(log["tr"]), h5_store.get_attr(fn, "FREE_CODE", None) == script)
"""


@pytest.mark.parametrize("call, done", [("data_write", "20 20 False"), ("set_attr", "10 10 True")])
def test_a_disk_filled_by_another_program_after_the_check_does_not_fail_the_write(tmp_path, call, done):
    # Before, the chunk's process died (SIGSEGV in the library) and the save failed with the
    # library's "file write failed".
    where = tmp_path / "disk"
    where.mkdir()
    mount = ["unshare", "-rm", "--propagation", "private", "sh", "-c", 'mount -t tmpfs -o size=3m tmpfs "$1" && '
             'shift && exec "$@"', "sh", str(where)]
    probe = subprocess.run(mount + ["true"], capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("no file system of its own can be mounted here: " + probe.stderr.strip()[-200:])
    proc = subprocess.run(mount + [sys.executable, "-c", DISK_FILLED, str(where), call], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == done
