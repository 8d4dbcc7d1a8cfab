"""The demo measurement end to end, as a new user meets it: examples/demo.py starts the simulated
devices and an instrument server in a process of its own, runs the measurement script in another
process against it, stops the server, and the run directory holds DATA.hdf5 with the copies of the
files and directories the run names. Every process is bounded in time."""

import filecmp
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from kelvra.Utils import h5_store
from processes import gone

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
LIMIT = 240  # seconds for a whole launcher run, the measurement included

GATE = "!bench-sample-gate"
BIAS = "!bench-sample-bias"


def run_example(args, cwd):
    """Runs an example script in a fresh interpreter (as `bash dev/run demo` does, without the
    script's folder on sys.path); returns the completed process and the server's pid."""
    proc = subprocess.run([sys.executable, "-P"] + [str(a) for a in args], cwd=cwd, env=dict(os.environ),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT)
    m = re.search(r"instrument server \(pid (\d+)\)", proc.stdout)
    return proc, int(m.group(1)) if m else None


def model_conductance():
    sys.path.insert(0, str(EXAMPLES))
    try:
        from standin_instruments.sample_device import conductance
    finally:
        sys.path.remove(str(EXAMPLES))
    return conductance


def test_demo_runs_the_gate_map_and_stops_its_server(tmp_path):
    proc, server_pid = run_example([EXAMPLES / "demo.py", "--runs", "out", "--timeout", LIMIT - 30], tmp_path)
    out = proc.stdout
    assert proc.returncode == 0, out + proc.stderr
    assert server_pid is not None and gone(server_pid), out
    assert "FAILED" not in out and out.count(" ok\n") == 7, out
    assert "instrument server ended (status 0)" in out

    # The run directory, under --runs relative to the working directory, with the saved copies.
    run_dir = tmp_path / "out" / "gate_map"
    assert re.search(r"run directory: %s\n" % re.escape(str(run_dir)), out), out
    assert filecmp.cmp(run_dir / "measure_gate_map.py", EXAMPLES / "measure_gate_map.py", shallow=False)
    cmp = filecmp.dircmp(run_dir / "demo_settings", EXAMPLES / "demo_settings")
    assert not (cmp.left_only or cmp.right_only or cmp.diff_files or cmp.subdirs["10-bench"].diff_files)

    # The data file, loaded as the run browser would.
    run = h5_store.load(str(run_dir / "DATA.hdf5"))
    assert run["CHANNEL_NAMES"] == ["record", "current", "current_nA", "comp", "range", BIAS]
    assert run["VOL_NAMES"] == [GATE, BIAS] and run["LOGS"] == ["LOG_0"]
    log = run["LOG_0"]
    gate, bias = log["VOLS"][GATE], log["VOLS"][BIAS]
    np.testing.assert_allclose(gate, np.linspace(-1.0, 1.0, 21))
    np.testing.assert_allclose(bias, np.linspace(-20e-3, 20e-3, 21))
    grid = log["DATA_dim"]
    assert {k: v.shape for k, v in grid.items()} == {
        "record": (21, 21, 100), "current": (21, 21), "current_nA": (21, 21), "comp": (21, 21),
        "range": (21, 21), BIAS: (21, 21)}
    assert all(v.shape[0] == 21 * 21 for v in log["DATA"].values())

    # Settings that follow the sweeps reached the instruments, and came back through the channels.
    np.testing.assert_allclose(grid[BIAS], np.broadcast_to(bias, (21, 21)))
    np.testing.assert_allclose(grid["comp"], np.broadcast_to(-25e-3 * gate[:, None], (21, 21)), rtol=1e-6)
    np.testing.assert_allclose(grid["range"], np.where(abs(bias) < 10e-3, 10e-9, 100e-9)[None, :].repeat(21, 0))
    np.testing.assert_allclose(grid["current_nA"], grid["current"] * 1e9, rtol=1e-12)
    model = model_conductance()(gate)[:, None] * bias[None, :]
    np.testing.assert_allclose(grid["current"], model, rtol=0.02, atol=1e-10)
    np.testing.assert_allclose(grid["record"].mean(axis=-1), grid["current"], rtol=0.02, atol=1e-10)
    assert re.search(r"plot +: 441 point rows, 441 trace rows, 21 rolls", out), out

    # A second demo makes a new run directory beside the first; without windows it saves no pictures.
    proc2, _ = run_example([EXAMPLES / "demo.py", "--runs", "out", "--timeout", LIMIT - 30, "--no-windows"], tmp_path)
    assert proc2.returncode == 0, proc2.stdout + proc2.stderr
    assert (tmp_path / "out" / "gate_map_1" / "DATA.hdf5").is_file()
    assert "plot windows" not in proc2.stdout and not list((tmp_path / "out" / "gate_map_1").glob("*.png"))
    assert re.search(r"plot +: 441 point rows, 441 trace rows, 21 rolls", proc2.stdout), proc2.stdout
    assert h5_store.load(str(run_dir / "DATA.hdf5"))["LOGS"] == ["LOG_0"]


FAILING_SCRIPT = """
import argparse
from kelvra.Base.run_core import Root
p = argparse.ArgumentParser(); p.add_argument("--addr"); a = p.parse_args()
root = Root(a.addr, 5000)
assert root.qmethod("plot-summary")["points"] == 0
raise SystemExit("measurement failed on purpose")
"""

BROKEN_DEFINITION = '{"NAME": "dev", "MODULE": "no_such_driver_module", "CLASS": "Dev", "CREATE_INIT": [], "ACTUAL_INIT": {}}'


@pytest.mark.parametrize("case", ["failing script", "broken definitions"])
def test_launcher_reports_failures_and_leaves_no_server(tmp_path, case):
    script = tmp_path / "measure.py"
    script.write_text(FAILING_SCRIPT)
    args = [EXAMPLES / "launcher.py", "--timeout", 60]
    if case == "broken definitions":
        (tmp_path / "defs").mkdir()
        (tmp_path / "defs" / "dev.json").write_text(BROKEN_DEFINITION)
        args += ["--defs", tmp_path / "defs"]
    proc, server_pid = run_example(args + [script], tmp_path)
    out = proc.stdout + proc.stderr
    if case == "failing script":
        assert proc.returncode == 1, out
        assert "measurement failed on purpose" in out
        assert "launcher: the measurement script failed (status 1)" in out
        assert server_pid is not None and gone(server_pid), out
    else:
        assert proc.returncode == 2, out
        assert "reading file 'dev.json'" in out and "no_such_driver_module" in out
        assert "launcher: the instrument server ended with status" in out
        assert "could not import the module 'no_such_driver_module'" in out
        assert "the folder that holds no_such_driver_module.py" in out and "on PYTHONPATH" in out
        assert server_pid is None


# A driver of one's own, kept beside one's script or beside one's definition directory.
OWN_DRIVER = """
from kelvra.Instruments.Instrument import INSTR


class Counter(INSTR):
    def __init__(self, start):
        self.n = start

    def step(self, by):
        self.n += by

    def count(self, key):
        return self.n

    W = {"step": step}
    Q = {"count": count}
"""

OWN_DEFINITION = '{"NAME": "counter", "MODULE": "my_counter", "CLASS": "Counter", "CREATE_INIT": [10], "ACTUAL_INIT": {"step": 3}}'

OWN_SCRIPT = """
import argparse
from kelvra.Base.run_core import Root

p = argparse.ArgumentParser(); p.add_argument("--addr"); a = p.parse_args()
print("count:", Root(a.addr, 5000).qmethod("counter-count"))
"""


@pytest.mark.parametrize("beside", ["script", "definitions"])
def test_launcher_serves_drivers_kept_beside_the_script_or_the_definitions(tmp_path, beside):
    project, lab = tmp_path / "project", tmp_path / "lab"
    (lab / "defs").mkdir(parents=True)
    project.mkdir()
    (lab / "defs" / "counter.json").write_text(OWN_DEFINITION)
    (project / "measure.py").write_text(OWN_SCRIPT)
    ((project if beside == "script" else lab) / "my_counter.py").write_text(OWN_DRIVER)
    proc, server_pid = run_example([EXAMPLES / "launcher.py", "--defs", lab / "defs", project / "measure.py"],
                                   tmp_path)
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0, out
    assert "count: 13" in out
    assert server_pid is not None and gone(server_pid), out
