"""The run data file as the run controller drives it: run directories, file creation, log groups,
sweep values, chunked appending and loading back onto the sweep grid."""

import os

import h5py
import numpy as np
import pytest

from kelvra.Utils import h5_store

RUN_ID = "kelvra.run_id"  # the root attribute holding a run's id


def run_points(fn, log_key, names, values, chunk):
    """Write `values` (one list of per-point values per channel) the way the controller does: after
    the first point, then after every `chunk` points, then the rest."""
    npts = len(values[0])
    done = 0
    bounds = [1] + list(range(chunk, npts, chunk)) + [npts]
    for end in bounds:
        if end <= done:
            continue
        h5_store.data_write(fn, [list(v[done:end]) for v in values], names, log_key)
        done = end


def test_dir_choices_over_existing_and_missing_runs(tmp_path):
    base = str(tmp_path / "scan")
    assert h5_store.dir_choices(base) == (None, base)
    os.mkdir(base)
    assert h5_store.dir_choices(base) == (base, base + "_1")
    assert h5_store.dir_choices(base + os.sep) == (base + os.sep, base + "_1")
    os.mkdir(base + "_1")
    os.mkdir(base + "_3")  # past the gap: never looked at
    assert h5_store.dir_choices(base) == (base + "_1", base + "_2")
    (tmp_path / "plain").write_text("a file counts as taken")
    assert h5_store.dir_choices(str(tmp_path / "plain")) == (str(tmp_path / "plain"), str(tmp_path / "plain_1"))
    assert not os.path.exists(base + "_2")


def test_run_lifecycle_then_second_log(tmp_path):
    latest, new = h5_store.dir_choices(str(tmp_path / "run"))
    assert latest is None
    os.mkdir(new)
    fn = os.path.join(new, "DATA.hdf5")
    vols = {"amp": [0.1, 0.2, 0.3], "freq": [10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120]}
    names = ["p", "tr"]
    h5_store.create_basic(fn, vols, names)
    assert h5_store.log_key_choices(fn) == (None, "LOG_0")
    h5_store.vol_write(fn, vols, "LOG_0")

    # Stopped after 29 of 36 points: first point, chunks of 12, then the rest.
    p = [float(i) for i in range(29)]
    tr = [np.arange(5.0) + i for i in range(29)]
    run_points(fn, "LOG_0", names, [p, tr], chunk=12)

    W = h5_store.load(fn)
    assert list(W) == ["CHANNEL_NAMES", "VOL_NAMES", "LOG_0", "LOGS"]
    assert W["CHANNEL_NAMES"] == names and W["VOL_NAMES"] == ["amp", "freq"] and W["LOGS"] == ["LOG_0"]
    log = W["LOG_0"]
    assert list(log) == ["VOLS", "DATA", "DATA_dim"]
    np.testing.assert_array_equal(log["VOLS"]["freq"], vols["freq"])
    np.testing.assert_array_equal(log["DATA"]["p"], p)
    np.testing.assert_array_equal(log["DATA"]["tr"], np.array(tr))
    grid = log["DATA_dim"]["p"]
    assert grid.shape == (3, 12)
    np.testing.assert_array_equal(grid.ravel()[:29], p)
    assert np.isnan(grid.ravel()[29:]).all()
    assert log["DATA_dim"]["tr"].shape == (3, 12, 5)
    assert np.isnan(log["DATA_dim"]["tr"][2, 5:]).all()
    np.testing.assert_array_equal(log["DATA_dim"]["tr"][2, 4], tr[28])

    # A second run with the same names appends a log to the same file.
    assert h5_store.dir_choices(str(tmp_path / "run")) == (new, new + "_1")
    assert h5_store.append_able(fn, vols, names) is True
    assert h5_store.log_key_choices(fn) == ("LOG_0", "LOG_1")
    h5_store.vol_write(fn, vols, "LOG_1")
    # Over-full: 40 rows for a 36-point grid (the extra rows stay in DATA).
    run_points(fn, "LOG_1", names, [list(range(40)), [np.zeros(5)] * 40], chunk=12)
    W = h5_store.load(fn)
    assert W["LOGS"] == ["LOG_0", "LOG_1"]
    np.testing.assert_array_equal(W["LOG_1"]["DATA"]["p"], np.arange(40))
    np.testing.assert_array_equal(W["LOG_1"]["DATA_dim"]["p"], np.arange(36.0).reshape(3, 12))
    assert W["LOG_1"]["DATA_dim"]["p"].dtype == np.float64
    np.testing.assert_array_equal(W["LOG_0"]["DATA"]["p"], p)  # the first log is untouched


# ---------------------------------------------------------------- module body and small helpers

def test_module_body_constants_and_shared_defaults():
    constants = {
        "NAME_OF_VOLS": "VOLS", "NAME_OF_VOL_NAMES": "VOL_NAMES", "NAME_OF_CN": "CHANNEL_NAMES",
        "LOG_NAME": "LOG", "DATA_MATRIX_NAME": "DATA", "DATA_MATRIX_DIM_NAME": "DATA_dim", "LOGS_NAME": "LOGS",
        "TABS": "  ", "IMPORTANT": "IMPORTANT", "DIM1_CODE": "DIM1_CODE", "DIM2_CODE": "DIM2_CODE",
        "FREE_CODE": "FREE_CODE",
    }
    assert {k: getattr(h5_store, k) for k in constants} == constants
    assert list(h5_store.type_shoot.items()) == [(str, "S64"), (int, np.int64), (float, np.float64),
                                                 (complex, np.complex128)]
    # Defaults are made once per function and shared by the calls that omit them.
    cb, aa = h5_store.create_basic.__defaults__, h5_store.append_able.__defaults__
    assert cb[0] is not aa[0] and cb[1] is not aa[1]


@pytest.mark.parametrize("value, expected", [
    (3, np.int64), (2.5, np.float64), ("abc", "S64"), (True, bool), (1j, np.complex128),
    ([[1.0, 2.0], [3.0, 4.0]], np.float64), ([[1, 2]], np.int64), (["a", "b"], "S64"), ([True, False], bool),
    (np.zeros(3, np.float32), np.float32), (np.zeros(3), np.float64), ([np.ones(2, np.complex64)], np.complex64),
    (np.zeros((1, 1, 1, 1)), np.float64), (None, type(None)),
])
def test_decide_type(value, expected):
    assert h5_store.decide_type(value) is expected or h5_store.decide_type(value) == expected


def test_decide_type_failures():
    with pytest.raises(Exception, match="^-decide_type- dimention too high$") as info:
        h5_store.decide_type(np.zeros((1, 1, 1, 1, 1)))
    assert type(info.value) is Exception
    with pytest.raises(IndexError):
        h5_store.decide_type([])


def test_shape_helpers():
    assert h5_store.dim("text") == 0 and h5_store.dim(4) == 0 and h5_store.dim([[1, 2, 3]]) == 2
    assert h5_store.dim_size(()) == 1 and h5_store.dim_size((3, 4)) == 12
    assert h5_store.vols_len({"a": [1, 2, 3], "b": [1]}, ["b", "a"]) == [1, 3]
    with pytest.raises(KeyError):
        h5_store.vols_len({}, ["a"])
    assert h5_store.get_vnames({"x": 1, "a": 2}) == ["x", "a"]
    lst = ["p", "q"]
    assert h5_store.get_vnames(lst) == lst and h5_store.get_vnames(lst) is not lst
    assert h5_store.decide_type_r(np.int32) is np.int32 and h5_store.decide_type_r(bool) is bool


class SubDict(dict):
    pass


@pytest.mark.parametrize("call, arg, expected, got", [
    (lambda p: h5_store.create_basic(p, SubDict()), "vols", "dict", "SubDict"),
    (lambda p: h5_store.create_basic(p, {}, ("a",)), "pn_", "list", "tuple"),
    (lambda p: h5_store.append_able(None), "fn", "str", "NoneType"),
    (lambda p: h5_store.log_key_choices(b"x"), "fn", "str", "bytes"),
    (lambda p: h5_store.vol_write(p, {}, 0), "log_key", "str", "int"),
    (lambda p: h5_store.data_write(p, [], ("a",), "LOG_0"), "chunked_names", "list", "tuple"),
    (lambda p: h5_store.load(os.path), "fn", "str", "module"),
    (lambda p: h5_store.load_data(p, None), "log_key", "str", "NoneType"),
    (lambda p: h5_store.load_log(p, 0), "lk", "str", "int"),
    (lambda p: h5_store.get_attr(p, 1, None), "w", "str", "int"),
    (lambda p: h5_store.print_tree_rec({}, True), "idt", "int", "bool"),
])
def test_declared_types_refused_before_the_file_is_touched(tmp_path, call, arg, expected, got):
    fn = str(tmp_path / "DATA.hdf5")
    with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type \(expected {expected}, got {got}\)$"):
        call(fn)
    assert not os.path.exists(fn)


def test_argument_counts():
    with pytest.raises(TypeError, match=r"^data_write\(\) takes exactly 4 positional arguments \(3 given\)$"):
        h5_store.data_write("f", [], [])
    with pytest.raises(TypeError, match=r"^create_basic\(\) takes at most 3 positional arguments \(4 given\)$"):
        h5_store.create_basic("f", {}, [], 1)


# ---------------------------------------------------------------- file creation, appendability, log keys

@pytest.mark.parametrize("vols, names, expected", [
    ({"amp": [1], "freq": [2]}, ["a", "b"], True),
    ({"freq": [2], "amp": [1]}, ["a", "b"], False),
    ({"amp": [1], "freq": [2]}, ["b", "a"], False),
    ({"amp": [1], "freq": [2]}, ["a", "b", "c"], False),
    ({"amp": [1]}, ["a", "b"], False),
])
def test_append_able(tmp_path, vols, names, expected):
    fn = str(tmp_path / "DATA.hdf5")
    h5_store.create_basic(fn, {"amp": [1], "freq": [2]}, ["a", "b"])
    assert h5_store.append_able(fn, vols, names) is expected


def test_empty_file_and_replacing_create(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    h5_store.create_basic(fn)
    assert h5_store.append_able(fn) is True
    assert h5_store.load(fn) == {"CHANNEL_NAMES": [], "VOL_NAMES": [], "LOGS": []}
    h5_store.vol_write(fn, {"v": [1]}, "LOG_0")
    h5_store.set_attr(fn, "IMPORTANT", True)
    first_id = h5_store.get_attr(fn, RUN_ID, None)
    h5_store.create_basic(fn, {"v": [1]}, ["c"])  # replaces the file: logs and attributes go
    with h5py.File(fn, "r") as f:  # but for the new run's own id
        assert list(f) == ["CHANNEL_NAMES", "VOL_NAMES"] and list(f.attrs) == [RUN_ID]
    assert len({first_id, h5_store.get_attr(fn, RUN_ID, None)}) == 2
    assert h5_store.create_basic.__defaults__ == ({}, [])
    with pytest.raises(FileNotFoundError):
        h5_store.append_able(str(tmp_path / "missing.hdf5"))


def test_a_run_loads_and_lists_the_same_with_or_without_its_run_id(tmp_path, capsys):
    """Runs written before runs had an id load as before; the id is no member and is not loaded."""
    def written(name, keep_id):
        fn = str(tmp_path / name)
        h5_store.create_basic(fn, {"v": [1.0, 2.0]}, ["c"])
        h5_store.vol_write(fn, {"v": [1.0, 2.0]}, "LOG_0")
        h5_store.data_write(fn, [[3.0, 4.0]], ["c"], "LOG_0")
        h5_store.set_attr(fn, "FREE_CODE", "x = 1")  # a save keeps the id
        if not keep_id:
            with h5py.File(fn, "a") as f:
                del f.attrs[RUN_ID]
        return fn

    with_id, without_id = written("with.hdf5", True), written("without.hdf5", False)
    run_id = h5_store.get_attr(with_id, RUN_ID, None)
    assert isinstance(run_id, str) and len(run_id) == 32 and h5_store.get_attr(without_id, RUN_ID, None) is None
    loaded = [h5_store.load(fn) for fn in (with_id, without_id)]
    assert list(loaded[0]) == list(loaded[1]) == ["CHANNEL_NAMES", "VOL_NAMES", "LOG_0", "LOGS"]
    np.testing.assert_equal(loaded[0], loaded[1])
    capsys.readouterr()
    listings = []
    for fn in (with_id, without_id):
        h5_store.print_tree(fn)
        listings.append(capsys.readouterr().out.replace(fn, ""))
    assert listings[0] == listings[1] and "run_id" not in listings[0]


@pytest.mark.parametrize("members, expected", [
    ([], (None, "LOG_0")),
    (["LOG_0", "LOG_1"], ("LOG_1", "LOG_2")),
    (["LOG_0", "LOG_2"], ("LOG_0", "LOG_1")),
    (["LOG_01", "LOG_1"], (None, "LOG_0")),
])
def test_log_key_choices(tmp_path, members, expected):
    fn = str(tmp_path / "DATA.hdf5")
    h5_store.create_basic(fn)
    for name in members:
        h5_store.vol_write(fn, {}, name)
    assert h5_store.log_key_choices(fn) == expected


# ---------------------------------------------------------------- layout, checked with raw h5py

def test_file_layout(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    h5_store.create_basic(fn, {"amp": [1, 2], "f": [0.5]}, ["p", "tr", "z"])
    h5_store.vol_write(fn, {"amp": [1, 2], "f": [0.5]}, "LOG_0")
    h5_store.data_write(fn, [[1.5], [np.arange(5.0)], [[1j, 2j]]], ["p", "tr", "z"], "LOG_0")
    h5_store.data_write(fn, [[2.5, 3.5, 4.5], [np.arange(5.0)] * 3, [[3j, 4j]] * 3], ["p", "tr", "z"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f) == ["CHANNEL_NAMES", "LOG_0", "VOL_NAMES"]
        assert list(f["LOG_0"]) == ["DATA", "VOLS"]
        for name, stored in [("VOL_NAMES", [b"amp", b"f"]), ("CHANNEL_NAMES", [b"p", b"tr", b"z"])]:
            ds = f[name]
            t = ds.id.get_type()
            assert ds.dtype == np.dtype("S128") and ds.shape == (len(stored),) and ds.chunks is None
            assert t.get_cset() == h5py.h5t.CSET_ASCII and t.get_strpad() == h5py.h5t.STR_NULLPAD
            assert ds[()].tolist() == stored
            assert t.get_size() == 128 and ds.id.get_storage_size() == 128 * len(stored)
        vols = f["LOG_0/VOLS"]
        assert vols["amp"].dtype == np.int64 and vols["f"].dtype == np.float64 and vols["amp"].chunks is None
        expected = {"p": (np.float64, (4,), (1,), (None,)), "tr": (np.float64, (4, 5), (1, 5), (None, 5)),
                    "z": (np.complex128, (4, 2), (1, 2), (None, 2))}
        for name, (dtype, shape, chunks, maxshape) in expected.items():
            ds = f["LOG_0/DATA"][name]
            assert (ds.dtype, ds.shape, ds.chunks, ds.maxshape) == (dtype, shape, chunks, maxshape)
            assert ds.id.get_create_plist().get_nfilters() == 0 and ds.compression is None
        np.testing.assert_array_equal(f["LOG_0/DATA/p"][()], [1.5, 2.5, 3.5, 4.5])


def test_first_block_fixes_the_chunk_shape(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    traces = [[complex(i, j) for j in range(5)] for i in range(3)]
    h5_store.data_write(fn, [traces, [True, False, True]], ["tr", "flag"], "LOG_0")
    with h5py.File(fn, "r") as f:
        assert list(f) == ["LOG_0"] and list(f["LOG_0"]) == ["DATA"]  # no name lists, no VOLS
        tr, flag = f["LOG_0/DATA/tr"], f["LOG_0/DATA/flag"]
        assert (tr.dtype, tr.shape, tr.chunks, tr.maxshape) == (np.complex128, (3, 5), (3, 5), (None, 5))
        assert flag.dtype == np.bool_ and flag.chunks == (3,)


# ---------------------------------------------------------------- root attributes and listing

def test_root_attributes(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    h5_store.create_basic(fn)
    default = False
    assert h5_store.get_attr(fn, "IMPORTANT", default) is default
    h5_store.set_attr(fn, "IMPORTANT", True)
    got = h5_store.get_attr(fn, "IMPORTANT", False)
    assert got == True and isinstance(got, np.bool_)  # noqa: E712
    h5_store.set_attr(fn, "FREE_CODE", "print(1)\n")
    assert h5_store.get_attr(fn, "FREE_CODE", "") == "print(1)\n"
    h5_store.set_attr(fn, "IMPORTANT", "now a text")
    assert h5_store.get_attr(fn, "IMPORTANT", None) == "now a text"
    assert h5_store.get_attr(fn, "important", 7) == 7  # names are case-sensitive
    with pytest.raises(FileNotFoundError):
        h5_store.get_attr(str(tmp_path / "none.hdf5"), "IMPORTANT", False)
    with pytest.raises(TypeError):
        h5_store.set_attr(fn, "bad", None)
    with h5py.File(fn, "r") as f:  # still readable after the failed write
        assert f.attrs["FREE_CODE"] == "print(1)\n"


def test_print_tree_lines(tmp_path, capsys):
    fn = str(tmp_path / "DATA.hdf5")
    h5_store.create_basic(fn, {"amp": [1, 2]}, ["ch"])
    h5_store.vol_write(fn, {"amp": [1, 2]}, "LOG_0")
    h5_store.data_write(fn, [[1.0]], ["ch"], "LOG_0")
    h5_store.print_tree(fn)
    assert capsys.readouterr().out.splitlines() == [
        "CHANNEL_NAMES:",
        '   <HDF5 dataset "CHANNEL_NAMES": shape (1,), type "|S128">',
        "LOG_0:",
        "  DATA:",
        "    ch:",
        '       <HDF5 dataset "ch": shape (1,), type "<f8">',
        "  VOLS:",
        "    amp:",
        '       <HDF5 dataset "amp": shape (2,), type "<i8">',
        "VOL_NAMES:",
        '   <HDF5 dataset "VOL_NAMES": shape (1,), type "|S128">',
    ]
    with h5py.File(fn, "r") as f:
        h5_store.print_tree_rec(f["VOL_NAMES"])
    assert capsys.readouterr().out == ' <HDF5 dataset "VOL_NAMES": shape (1,), type "|S128">\n'
    empty = str(tmp_path / "empty.hdf5")
    h5py.File(empty, "w").close()
    h5_store.print_tree(empty)
    assert capsys.readouterr().out == ""
    h5_store.print_tree_rec({"a": {"b": 1}}, 1)
    assert capsys.readouterr().out == "  a:\n    b:\n       1\n"
    with pytest.raises(TypeError):
        h5_store.print_tree_rec({"x": 1, 2: 3})
    assert capsys.readouterr().out == "x:\n   1\n"
