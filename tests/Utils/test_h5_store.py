"""The run data file as the run controller drives it: run directories, file creation, log groups,
sweep values, chunked appending and loading back onto the sweep grid."""

import os

import h5py
import numpy as np
import pytest

from kelvra.Utils import h5_store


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
