"""Loading a run back: the sweep grid, logs, text channels, names outside ASCII, and runs from elsewhere
(special files, links that lead out of the file, datasets and grids that unfold far beyond the bytes in
the file, members that are not what the layout says)."""

import json
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from kelvra.Utils import h5_store
from odd_runs import AMP, MORE_ODD_RUNS, ODD_RUNS, base_run, pipe, soft_links


@pytest.fixture
def fn(tmp_path):
    return str(tmp_path / "DATA.hdf5")


def make_run(fn, vols, channels, log_key="LOG_0"):
    """A file with one log: `channels` maps a channel name to its list of per-point values."""
    h5_store.create_basic(fn, vols, list(channels))
    h5_store.vol_write(fn, vols, log_key)
    if channels:
        h5_store.data_write(fn, list(channels.values()), list(channels), log_key)


def test_grid_places_points_row_major(fn):
    # VOL_NAMES order decides the axes even though VOLS lists its members by name.
    vols = {"freq": [1, 2, 3], "amp": [0.1, 0.2]}
    make_run(fn, vols, {"p": [10, 11, 12, 13, 14, 15], "b": [True, False, True]})
    log = h5_store.load_log(fn, "LOG_0")
    assert list(log["VOLS"]) == ["amp", "freq"]
    p = log["DATA_dim"]["p"]
    assert p.shape == (3, 2) and p.dtype == np.float64
    assert (p[0, 0], p[0, 1], p[1, 0], p[2, 1]) == (10, 11, 12, 15)
    assert log["DATA"]["p"].dtype == np.int64
    b = log["DATA_dim"]["b"]
    assert b.dtype == np.float64 and list(b.ravel()[:3]) == [1.0, 0.0, 1.0] and np.isnan(b.ravel()[3:]).all()


@pytest.mark.parametrize("vols, values, shape", [
    ({}, [[1.0, 2.0], [3.0, 4.0]], (2,)),   # no sweeps: the first point alone
    ({}, [5.0, 6.0], ()),
    ({"a": [1, 2], "e": []}, [1.0], (2, 0)),
])
def test_grid_edge_shapes(fn, vols, values, shape):
    make_run(fn, {k: v or [0] for k, v in vols.items()}, {"c": values})
    with h5py.File(fn, "a") as f:  # a vol without values (vol_write cannot type one)
        for k, v in vols.items():
            if not v:
                del f["LOG_0/VOLS"][k]
                f["LOG_0/VOLS"].create_dataset(k, data=np.zeros(0))
    grid = h5_store.load(fn)["LOG_0"]["DATA_dim"]["c"]
    assert grid.shape == shape
    if shape in ((), (2,)):
        np.testing.assert_array_equal(grid, values[0])


def test_complex_channel_missing_points_are_nan_in_both_parts(fn):
    make_run(fn, {"a": [1, 2, 3]}, {"z": [1 + 2j]})
    z = h5_store.load(fn)["LOG_0"]["DATA_dim"]["z"]
    assert z.dtype == np.complex128 and z[0] == 1 + 2j
    assert np.isnan(z[1:].real).all() and np.isnan(z[1:].imag).all()


def test_ser_to_shape_directly():
    d = np.arange(5)
    out = h5_store.ser_to_shape(d, [2, 2])
    np.testing.assert_array_equal(out, [[0, 1], [2, 3]])
    out = h5_store.ser_to_shape(d, (2, 3))
    assert np.isnan(out[1, 2])
    # No point stored: every grid position is missing, in the type the stored one gives.
    for empty, dtype in [(np.zeros(0), np.float64), (np.zeros((0, 3), np.complex128), np.complex128),
                         (np.zeros(0, "S5"), "S5")]:
        out = h5_store.ser_to_shape(empty, (2,))
        assert out.shape == (2,) + empty.shape[1:] and out.dtype == np.dtype(dtype)
        assert (out == b"").all() if out.dtype.kind == "S" else np.isnan(out).all()
    with pytest.raises(IndexError):  # no point axis
        h5_store.ser_to_shape(np.float64(1.0), (2,))


def test_logs_listing(fn):
    h5_store.create_basic(fn, {}, ["c"])
    for i in range(12):
        h5_store.vol_write(fn, {}, "LOG_%d" % i)
    h5_store.vol_write(fn, {}, "LOG")  # loaded as a log, not listed in LOGS
    W = h5_store.load(fn)
    order = ["LOG", "LOG_0", "LOG_1", "LOG_10", "LOG_11"] + ["LOG_%d" % i for i in range(2, 10)]
    assert list(W) == ["CHANNEL_NAMES", "VOL_NAMES", *order, "LOGS"]
    assert W["LOGS"] == order[1:]
    assert W["LOG_3"] == {"VOLS": {}, "DATA": {}, "DATA_dim": {}}  # stopped before its first write
    assert h5_store.load_basic(fn) == (["c"], [], order)


class CountingH5py:
    """h5py as h5_store reaches it, counting the files it opens: (inode, mode) of each."""

    def __init__(self):
        self.opened = []

    def __getattr__(self, name):
        return getattr(h5py, name)

    def File(self, name, mode):
        self.opened.append((os.stat(name).st_ino, mode))
        return h5py.File(name, mode)


@pytest.mark.parametrize("replaced, opens", [(None, 1), ("load_log", 1 + 3), ("load_vol", 1 + 3), ("load_basic", 1 + 1 + 3)])
def test_load_opens_the_file_once_unless_a_step_is_replaced(fn, monkeypatch, replaced, opens):
    make_run(fn, {"amp": [1.0, 2.0]}, {"p": [1.0, 2.0]})
    for log in ("LOG_1", "LOG_2"):
        h5_store.vol_write(fn, {"amp": [1.0, 2.0]}, log)
    whole = h5_store.load(fn)
    counting = CountingH5py()
    monkeypatch.setattr(h5_store, "h5py", counting)
    if replaced:
        own = getattr(h5_store, replaced)
        monkeypatch.setattr(h5_store, replaced, lambda *a: own(*a))
    again = h5_store.load(fn)
    assert len(counting.opened) == opens
    assert set(counting.opened) == {(os.stat(fn).st_ino, "r")}
    assert list(again) == list(whole) and again["LOGS"] == ["LOG_0", "LOG_1", "LOG_2"]
    assert again["LOG_0"]["DATA_dim"]["p"].tolist() == whole["LOG_0"]["DATA_dim"]["p"].tolist() == [1.0, 2.0]


def test_missing_log_messages(fn):
    make_run(fn, {}, {"c": [1.0]})
    with h5py.File(fn, "a") as f:
        f.create_group("other")
    with pytest.raises(AssertionError) as info:
        h5_store.load_log(fn, "other")
    assert str(info.value) == '-load_log- the log "other" is not found in file "%s"' % fn
    for loader in (h5_store.load_vol, h5_store.load_data):
        with pytest.raises(AssertionError) as info:
            loader(fn, "LOG_5")
        assert str(info.value) == ' in file "%s" has no log "LOG_5"' % fn
    import pathlib
    assert h5_store.load_vol(pathlib.Path(fn), "LOG_0") == {}


# ---------------------------------------------------------------- text channels

def test_text_channel_does_not_stop_the_load(fn):
    make_run(fn, {"a": [1, 2, 3]}, {"p": [1.0, 2.0], "t": ["on", "off"]})
    h5_store.data_write(fn, [[3.0], ["x" * 90]], ["p", "t"], "LOG_0")
    log = h5_store.load(fn)["LOG_0"]
    assert list(log["DATA"]["t"]) == [b"on", b"off", b"x" * 90]
    assert list(log["DATA_dim"]) == ["p", "t"]
    assert list(log["DATA_dim"]["t"]) == [b"on", b"off", b"x" * 90]
    np.testing.assert_array_equal(log["DATA_dim"]["p"], [1.0, 2.0, 3.0])
    h5_store.vol_write(fn, {"a": [1, 2, 3, 4]}, "LOG_0")
    t = h5_store.load_log(fn, "LOG_0")["DATA_dim"]["t"]
    assert t.shape == (4,) and t[3] == b""  # no point recorded there


# ---------------------------------------------------------------- names outside ASCII

def test_names_outside_ascii_load_back_and_append(fn):
    vols = {"µamp": [1, 2]}
    names = ["µV", "Ω"]
    make_run(fn, vols, {"µV": [1.0, 2.0], "Ω": [3, 4]})
    W = h5_store.load(fn)
    assert W["CHANNEL_NAMES"] == names and W["VOL_NAMES"] == ["µamp"]
    assert list(W["LOG_0"]["DATA_dim"]) == ["µV", "Ω"]
    np.testing.assert_array_equal(W["LOG_0"]["DATA_dim"]["µV"], [1.0, 2.0])
    assert h5_store.append_able(fn, vols, names) is True
    assert h5_store.append_able(fn, vols, ["V", "Ω"]) is False
    with h5py.File(fn, "r") as f:
        assert f["CHANNEL_NAMES"][()].tolist() == ["µV".encode(), "Ω".encode()]
        assert f["CHANNEL_NAMES"].dtype.itemsize == 128
        assert f["CHANNEL_NAMES"].id.get_type().get_cset() == h5py.h5t.CSET_UTF8


@pytest.mark.parametrize("vols, names, what", [
    ({}, ["é" * 65], "channel"),
    ({"v" * 129: [1]}, [], "vol"),
])
def test_name_too_long_is_refused_before_the_file_is_touched(fn, vols, names, what):
    make_run(fn, {}, {"c": [1.0]})
    size = os.path.getsize(fn)
    with pytest.raises(ValueError, match="the %s name .* takes 1[23][09] bytes in UTF-8; a name in " % what):
        h5_store.create_basic(fn, vols, names)
    assert os.path.getsize(fn) == size
    assert h5_store.load(fn)["LOG_0"]["DATA"]["c"].tolist() == [1.0]
    h5_store.create_basic(fn, {}, ["é" * 64])  # exactly 128 bytes fits
    assert h5_store.load_basic(fn)[0] == ["é" * 64]


def test_name_that_is_not_text_is_refused_before_the_file_is_touched(fn):
    make_run(fn, {}, {"c": [1.0]})
    with pytest.raises(AttributeError):
        h5_store.create_basic(fn, {}, [3])
    assert h5_store.load_basic(fn)[0] == ["c"]


# ---------------------------------------------------------------- runs from elsewhere

LOAD_IN_CHILD = """
import json, sys
from kelvra.Utils import h5_store
try:
    W = h5_store.load(sys.argv[1])
    out = {"logs": W["LOGS"], "names": W["CHANNEL_NAMES"], "data": list(W["LOG_0"]["DATA"]),
           "dim": list(W["LOG_0"]["DATA_dim"])}
except Exception as e:
    out = {"error": "%s: %s" % (type(e).__name__, e)}
# The child's own peak (ru_maxrss would keep the peak of the forked test process across exec).
out["peak"] = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]
print("RESULT " + json.dumps(out))
"""


@pytest.mark.parametrize("name", list(ODD_RUNS) + list(MORE_ODD_RUNS))
def test_odd_run_loads_what_is_inside_and_never_blocks(tmp_path, name):
    """Each load runs in a child with a time limit, so a load that blocks fails the test instead of
    stopping the suite."""
    build, expected = {**ODD_RUNS, **MORE_ODD_RUNS}[name]
    fn = build(tmp_path / name)
    res = subprocess.run([sys.executable, "-c", LOAD_IN_CHILD, fn], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    out = json.loads(lines[-1][len("RESULT "):])
    printed = lines[:-1]
    skipped = [line for line in printed if line.startswith("skipped ")]
    # Nothing of a refused dataset or left-out grid was made: the child stays far below their sizes.
    assert out["peak"] < 256 * 2**20, out["peak"]
    if expected[0] == "refused":
        assert out["error"].startswith(expected[1].format(fn=fn)), out["error"]
        assert skipped == []
        return
    _, channels, links, *more = expected
    more = more[0] if more else {}
    assert "error" not in out, out["error"]
    assert out["logs"] == more.get("logs", ["LOG_0"]) and out["names"] == more.get("names", ["amp"])
    assert out["data"] == channels and out["dim"] == more.get("dim", channels)
    assert [line.split('"')[1] for line in skipped] == links
    assert all(line.startswith('skipped "%s" in file "%s": it ' % (path, fn)) for path, line in zip(links, skipped))
    if "printed" in more:
        assert len(printed) == len(more["printed"]), printed
        assert all(line.startswith(start.format(fn=fn)) for line, start in zip(printed, more["printed"])), printed


def stored_sizes(fn, paths):
    """What the datasets at `paths` of file fn take in memory and occupy in the file, and the largest."""
    with h5py.File(fn, "r") as f:
        memory = {p: f[p].size * f[p].dtype.itemsize for p in paths}
        in_file = min(sum(f[p].id.get_storage_size() for p in paths), os.path.getsize(fn))
    return sum(memory.values()), in_file, max(memory, key=memory.get)


@pytest.mark.parametrize("name", ["sparse_bomb", "gzip_bomb", "gzip_channels"])
def test_a_load_over_its_budget_names_the_run_its_size_and_largest_dataset(tmp_path, name):
    fn = ODD_RUNS[name][0](tmp_path / name)
    with h5py.File(fn, "r") as f:
        channels = ["/LOG_0/DATA/" + k for k in f["LOG_0/DATA"]]
    everything = ["/CHANNEL_NAMES", "/VOL_NAMES", "/LOG_0/VOLS/a"] + channels
    for load, paths in [(h5_store.load, everything), (lambda fn: h5_store.load_log(fn, "LOG_0"), everything),
                        (lambda fn: h5_store.load_data(fn, "LOG_0"), channels)]:
        memory, in_file, largest = stored_sizes(fn, paths)
        with pytest.raises(ValueError) as info:
            load(fn)
        assert str(info.value) == (
            'file "%s" is not loaded: the %d datasets it reads would take %d bytes in memory and occupy %d bytes in '
            'the file; the largest is "%s" with %d bytes (a load over 268435456 bytes in memory is done only when '
            'that is at most 64 times the bytes it reads from the file)'
            % (fn, len(paths), memory, in_file, largest, stored_sizes(fn, [largest])[0]))


@pytest.mark.parametrize("vols, block", [
    ({"x": list(range(200)), "y": list(range(200)), "z": list(range(100))}, np.arange(4_000_000.0)),  # all points
    ({"x": list(range(200)), "y": list(range(200)), "z": list(range(100))}, np.arange(3.0)),  # stopped after 3
    ({"x": list(range(1000))}, np.ones((1000, 25_000))),  # a channel of 200 MB, stored uncompressed
])
def test_runs_of_ordinary_size_load_whole(fn, capsys, vols, block):
    h5_store.create_basic(fn, vols, ["c"])
    h5_store.vol_write(fn, vols, "LOG_0")
    h5_store.data_write(fn, [block], ["c"], "LOG_0")
    log = h5_store.load(fn)["LOG_0"]
    assert capsys.readouterr().out == ""
    grid = log["DATA_dim"]["c"]
    assert grid.shape == tuple(len(v) for v in vols.values()) + block.shape[1:]
    np.testing.assert_array_equal(grid.reshape((-1,) + block.shape[1:])[:len(block)], block)
    assert len(log["DATA"]["c"]) == len(block)


SPECIAL = {
    "a named pipe": os.mkfifo,
    "a symbolic link to a named pipe": lambda fn: (os.mkfifo(fn + ".pipe"), os.symlink(fn + ".pipe", fn)),
    "a directory": os.mkdir,
}

EVERY_FUNCTION_IN_CHILD = """
import sys
from kelvra.Utils import h5_store
fn = sys.argv[1]
calls = {
    "load": lambda: h5_store.load(fn), "load_basic": lambda: h5_store.load_basic(fn),
    "load_log": lambda: h5_store.load_log(fn, "LOG_0"), "load_vol": lambda: h5_store.load_vol(fn, "LOG_0"),
    "load_data": lambda: h5_store.load_data(fn, "LOG_0"), "print_tree": lambda: h5_store.print_tree(fn),
    "get_attr": lambda: h5_store.get_attr(fn, "IMPORTANT", False), "set_attr": lambda: h5_store.set_attr(fn, "IMPORTANT", 1),
    "append_able": lambda: h5_store.append_able(fn), "log_key_choices": lambda: h5_store.log_key_choices(fn),
    "create_basic": lambda: h5_store.create_basic(fn), "vol_write": lambda: h5_store.vol_write(fn, {}, "LOG_0"),
    "data_write": lambda: h5_store.data_write(fn, [[1.0]], ["c"], "LOG_0"),
}
for name, call in calls.items():
    try:
        call()
        print(name, "returned")
    except Exception as e:
        print(name, type(e).__name__, e)
"""


@pytest.mark.parametrize("what", list(SPECIAL))
def test_special_files_are_refused_by_every_function_before_opening(tmp_path, what):
    """Opening a named pipe waits for a writer that never comes: every call runs in one child with a
    time limit."""
    fn = str(tmp_path / "DATA.hdf5")
    SPECIAL[what](fn)
    res = subprocess.run([sys.executable, "-c", EVERY_FUNCTION_IN_CHILD, fn], capture_output=True, text=True, timeout=60)
    lines = res.stdout.splitlines()
    assert len(lines) == 13, res.stderr
    assert all(line.endswith(' OSError "%s" is %s, not a regular file; it is not opened' % (fn, what)) for line in lines), lines


@pytest.mark.parametrize("key, is_log", [
    ("LOG_0", True), ("./LOG_0", True), ("LOG_0/.", True), ("/LOG_0//", True), (b"LOG_0", True),
    ("", False), ("LOG_0/..", False), ("LOG_9", False),
])
def test_log_keys_are_taken_as_h5py_takes_them(fn, key, is_log):
    make_run(fn, {"a": [1, 2]}, {"c": [1.0, 2.0]})
    with h5py.File(fn, "r") as f:
        assert (key in f) is is_log
    loaders = [h5_store.load_vol] + [h5_store.load_data] * isinstance(key, str)  # load_data takes texts only
    for load in loaders:
        if is_log:
            assert list(load(fn, key)) == list(load(fn, "LOG_0"))
        else:
            with pytest.raises(AssertionError) as info:
                load(fn, key)
            assert str(info.value) == ' in file "%s" has no log "%s"' % (fn, key)


TREE_IN_CHILD = "import sys; from kelvra.Utils import h5_store; h5_store.print_tree(sys.argv[1])"


def test_print_tree_lists_links_as_links_and_each_object_once(tmp_path):
    """A group holding its own ancestor, a second path to a dataset, a soft link, and an external link
    to a named pipe (opening it would block: the listing runs in a child with a time limit)."""
    fn = base_run(tmp_path / "tree")
    far = pipe(tmp_path / "tree")
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA/up"] = f["LOG_0"]
        f["LOG_0/VOLS/again"] = f["LOG_0/DATA/amp"]
        f["LOG_0/DATA/twin"] = h5py.SoftLink("/LOG_0/DATA/amp")
        f["far"] = h5py.ExternalLink(far, "/LOG_0")
    res = subprocess.run([sys.executable, "-c", TREE_IN_CHILD, fn], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines() == [
        "CHANNEL_NAMES:",
        '   <HDF5 dataset "CHANNEL_NAMES": shape (1,), type "|S128">',
        "LOG_0:",
        "  DATA:",
        "    amp:",
        '       <HDF5 dataset "amp": shape (3,), type "<f8">',
        "    twin:",
        '       <a soft link to "/LOG_0/DATA/amp">',
        "    up:",
        '       <the same object as "/LOG_0">',
        "  VOLS:",
        "    a:",
        '       <HDF5 dataset "a": shape (3,), type "<f8">',
        "    again:",
        '       <the same object as "/LOG_0/DATA/amp">',
        "VOL_NAMES:",
        '   <HDF5 dataset "VOL_NAMES": shape (1,), type "|S128">',
        "far:",
        '   <an external link to "/LOG_0" in file "%s">' % far,
    ]


def test_links_leading_out_through_each_function(tmp_path, capsys):
    """Named links are refused with an error naming them; links met while walking a group are skipped
    with a warning naming them. A soft link inside the file loads as its target."""
    fn = soft_links(tmp_path / "soft")
    with h5py.File(fn, "a") as f:
        f["LOG_2"] = h5py.SoftLink("/LOG_0")
        f["LOG_0/VOLS/b"] = h5py.SoftLink("/missing")
        f["LOG_3"] = h5py.SoftLink("/out/LOG_0")
    assert h5_store.load_basic(fn) == (["amp"], ["a"], ["LOG_0", "LOG_2"])
    assert capsys.readouterr().out == ('skipped "/LOG_3" in file "%s": it leads out of the file (a soft link to '
                                       '"/out/LOG_0", through an external link to "/" in file "%s")\n'
                                       % (fn, str(tmp_path / "soft" / "other.h5")))
    data = h5_store.load_data(fn, "LOG_2")
    assert list(data) == ["amp", "twin"]
    np.testing.assert_array_equal(data["twin"], AMP)
    out = capsys.readouterr().out
    assert '"/LOG_0/DATA/ghost" in file "%s": it leads out of the file (a soft link to "/nowhere", whose target ' \
           'is missing)' % fn in out
    assert '"/LOG_0/DATA/loop" in file "%s": it is not resolved (a soft link to "/LOG_0/DATA/loop"' \
           ', in a cycle of soft links)' % fn in out
    assert list(h5_store.load_vol(fn, "LOG_0")) == ["a"]
    assert '"/LOG_0/VOLS/b"' in capsys.readouterr().out
    for call in (lambda: h5_store.load_vol(fn, "LOG_3"), lambda: h5_store.load_data(fn, "out/LOG_0"),
                 lambda: h5_store.load_log(fn, "LOG_3")):
        with pytest.raises((ValueError, AssertionError)) as info:
            call()
        if info.type is ValueError:
            assert ' in file "%s" leads out of the file (' % fn in str(info.value)
            assert str(info.value).endswith("; it is not followed")
        else:  # load_log looks the log up among the log keys, which leave it out
            assert str(info.value) == '-load_log- the log "LOG_3" is not found in file "%s"' % fn
    with pytest.raises(AssertionError, match=' has no log "LOG_9"'):
        h5_store.load_data(fn, "LOG_9")


def test_a_run_of_the_demo_size_loads_unchanged(tmp_path, capsys):
    """A 21 x 21 sweep written by the project's writers point block by point block: every dataset
    occupies at least its bytes in memory in the file, so the size rule never refuses such a run,
    and the load gives what h5py reads."""
    fn = str(tmp_path / "DATA.hdf5")
    gate, bias = list(np.linspace(-1.0, 1.0, 21)), list(np.linspace(-20e-3, 20e-3, 21))
    vols = {"gate": gate, "bias": bias}
    names = ["current", "z", "trace"]
    h5_store.create_basic(fn, vols, names)
    for log in ("LOG_0", "LOG_1"):
        h5_store.vol_write(fn, vols, log)
        rng = np.random.default_rng(3)
        for row in range(21):
            h5_store.data_write(fn, [list(rng.random(21)), list(rng.random(21) + 1j), [rng.random(50) for _ in range(21)]],
                                names, log)
    W = h5_store.load(fn)
    assert capsys.readouterr().out == ""
    assert W["LOGS"] == ["LOG_0", "LOG_1"] and W["CHANNEL_NAMES"] == names
    with h5py.File(fn, "r") as f:
        for log in ("LOG_0", "LOG_1"):
            for k in names:
                ds = f[log]["DATA"][k]
                assert ds.id.get_storage_size() >= ds.size * ds.dtype.itemsize
                np.testing.assert_array_equal(W[log]["DATA"][k], ds[()])
            np.testing.assert_array_equal(W[log]["VOLS"]["gate"], gate)
            assert W[log]["DATA_dim"]["trace"].shape == (21, 21, 50)
            np.testing.assert_array_equal(W[log]["DATA_dim"]["current"].ravel(), f[log]["DATA"]["current"][()])
