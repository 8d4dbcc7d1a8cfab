"""Mistakes in a run's settings are told before the run makes anything: a sweep without values, a
DELAY or CHUNK_SIZE that is not a number. The error names the key and the value and, when a settings
file's RUN section gave it, the file; no run directory is made and nothing is sent to the server.
Every number that the run can use keeps working."""

import decimal
import fractions
import json
import math

import h5py
import numpy as np
import pytest

from kelvra.Base import run_core as rc


def make_root(srv, tmp_path, run_section):
    """A measurement script: a settings directory whose one document has the RUN section given, and a
    sweep of two points set by the script."""
    settings = tmp_path / "settings"
    settings.mkdir()
    (settings / "dev.json").write_text(json.dumps({
        "NAME": "dev",
        "STAGING": {"!volt": 0.5},
        "RUN": dict({"CHARTER": "plot", "POINT": {"twice": "$!dev-volt * 2"}}, **run_section),
    }))
    root = rc.Root(srv.addr, 3000)
    root.load_dir(str(settings))
    root["!dev-volt"] = rc.vol([0.5, 1.0])
    root.SAVE_PATH_MAJ = str(tmp_path / "runs")
    root.SAVE_PATH_MNR = "exp"
    return root


def empty_sweep(root):
    root["!dev-volt"] = rc.vol(np.linspace(-1, 1, 0))


def nested_empty_sweep(root):
    root["dev-ramp"] = {"up": rc.vol([1, 2]), "down": rc.vol([])}


FILE = '"{settings}/dev.json"'

MISTAKES = [
    # (RUN section of the file, what the script does, error, what its message says)
    ({}, empty_sweep, ValueError,
     'the sweep "!dev-volt" has no values (vol(array([], dtype=float64))): a sweep takes one point per value'),
    ({}, nested_empty_sweep, ValueError, 'the sweep "dev-ramp_down" has no values (vol([]))'),
    ({"DELAY": "0.01"}, None, TypeError,
     "DELAY in the RUN section of " + FILE + " is '0.01' (type str): the seconds to wait after each point's "
     "settings must be a number (an int or a float), 0 or more; write 0.01 without the quotes."),
    ({"DELAY": "0.02"}, lambda root: setattr(root, "DELAY", "0.01"), TypeError,
     "root.DELAY is '0.01' (type str): the seconds to wait"),
    ({}, lambda root: setattr(root, "DELAY", None), TypeError, "root.DELAY is None (type NoneType)"),
    ({"DELAY": -1}, None, ValueError, "DELAY in the RUN section of " + FILE + " is -1 (type int): the seconds to "
     "wait after each point's settings must be a finite number from 0 to 9e9 (about 285 years)."),
    ({}, lambda root: setattr(root, "DELAY", math.nan), ValueError, "root.DELAY is nan (type float)"),
    ({}, lambda root: setattr(root, "DELAY", 2**70), ValueError, "root.DELAY is 1180591620717411303424 (type int)"),
    ({}, lambda root: setattr(root, "DELAY", np.array([0.01, 0.02])), TypeError,
     "root.DELAY is array([0.01, 0.02]) (type numpy.ndarray)"),
    ({"CHUNK_SIZE": "50"}, None, TypeError,
     "CHUNK_SIZE in the RUN section of " + FILE + " is '50' (type str): the points per batch of the batched "
     "loops (run(mode=\"A\")) must be a number (an int); write 50 without the quotes."),
]


MISTAKE_IDS = ["empty sweep", "empty nested sweep", "DELAY text in a file", "DELAY text set after a file's",
               "DELAY None", "DELAY negative in a file", "DELAY nan", "DELAY too long", "DELAY array", "CHUNK_SIZE text in a file"]


@pytest.mark.parametrize("run_section, script, error, message", MISTAKES, ids=MISTAKE_IDS)
def test_a_mistake_is_named_before_the_run_makes_anything(value_server, tmp_path, capsys, run_section, script,
                                                          error, message):
    srv = value_server()
    root = make_root(srv, tmp_path, run_section)
    if script:
        script(root)
    with pytest.raises(error) as e:
        root.run(Choose="N")
    assert message.format(settings=tmp_path / "settings") in str(e.value)
    assert str(e.value).endswith(". The run made nothing.")
    assert not (tmp_path / "runs").exists()
    assert srv.requests == []
    assert capsys.readouterr().out == "!dev-volt\n"  # the innermost sweep is still told first
    # the same run goes once the mistake is mended
    root.DELAY, root.CHUNK_SIZE = 0, 50
    root["!dev-volt"] = rc.vol([0.5, 1.0])
    root["dev-ramp"] = 0
    root.run(Choose="N")
    with h5py.File(tmp_path / "runs" / "exp" / "DATA.hdf5", "r") as f:
        assert list(f["LOG_0/DATA/twice"]) == [1.0, 2.0]


def test_an_aborted_run_checks_nothing(value_server, tmp_path, capsys):
    root = make_root(value_server(), tmp_path, {"DELAY": "0.01"})
    assert root.initiate_run("X") is False
    assert capsys.readouterr().out == "!dev-volt\nExperiment Aborted\n"


@pytest.mark.parametrize("delay", [
    0, 0.0, 0.001, np.float64(0.001), np.float32(0.001), np.int64(0), np.float32(0), fractions.Fraction(1, 1000),
    "file",
])
def test_every_number_of_seconds_works(value_server, tmp_path, delay):
    root = make_root(value_server(), tmp_path, {"DELAY": 0.001} if delay == "file" else {})
    if delay != "file":
        root.DELAY = delay
    root.run(Choose="N")
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/twice"]) == [1.0, 2.0]


@pytest.mark.parametrize("chunk_size", [2, 2.5, np.int64(2), np.float32(2), decimal.Decimal(2)])
def test_every_number_of_points_per_batch_works(value_server, tmp_path, chunk_size):
    root = make_root(value_server(), tmp_path, {})
    root.CHUNK_SIZE = chunk_size
    root.run(Choose="N", mode="A")
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/twice"]) == [1.0, 2.0]
