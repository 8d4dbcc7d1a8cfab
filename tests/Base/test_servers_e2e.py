"""A real controller run against a real instrument server in another process."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

try:
    from kelvra.Base import run_core
except ImportError as e:  # the controller module is not built yet
    pytest.skip("the controller module does not import: %s" % e, allow_module_level=True)
if not hasattr(getattr(run_core, "Root", None), "run"):
    pytest.skip("the controller Root cannot run yet", allow_module_level=True)

from kelvra.Utils import h5_store  # noqa: E402

from loopback import free_port  # noqa: E402

DRIVER = textwrap.dedent(
    """
    class Source:
        '''A voltage source whose read-back is the value last set, and which keeps every set.'''

        def __init__(self, offset):
            self.offset = offset
            self.volt = None
            self.log = []

        def __setitem__(self, k, v):
            self.log.append([k, v])
            if k == "volt":
                self.volt = v

        def __getitem__(self, k):
            if k == "read":
                return self.volt + self.offset
            if k == "log":
                return self.log
            raise KeyError(k)
    """
)

LAUNCHER = textwrap.dedent(
    """
    import sys

    sys.path.insert(0, sys.argv[3])
    from kelvra.Base import servers

    root = servers.ServerRoot(int(sys.argv[1]))
    root.load_dir(sys.argv[2])
    root.main()
    print("server done", flush=True)
    """
)


@pytest.fixture
def server_from_definitions(tmp_path):
    """A ServerRoot process filled from a definition directory; yields its port and the process."""
    code = tmp_path / "code"
    code.mkdir()
    (code / "e2e_source_drv.py").write_text(DRIVER)
    (code / "launch_server.py").write_text(LAUNCHER)
    defs = tmp_path / "defs"
    (defs / "1-rack").mkdir(parents=True)
    common = {"MODULE": "e2e_source_drv", "CLASS": "Source", "ACTUAL_INIT": {"volt": 0.0}}
    (defs / "1-rack" / "src.json").write_text(json.dumps(dict(common, NAME="src", CREATE_INIT=[0.5])))
    (defs / "plot.json").write_text(json.dumps(dict(common, NAME="plot", CREATE_INIT=[0])))
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, str(code / "launch_server.py"), str(port), str(defs), str(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ),
    )
    yield port, proc
    if proc.poll() is None:
        proc.kill()
    proc.communicate(timeout=20)


def test_root_runs_a_sweep_through_a_server_process(server_from_definitions, tmp_path):
    port, proc = server_from_definitions
    root = run_core.Root("127.0.0.1:%d" % port, 10000)
    root.set("!rack-src-volt", run_core.vol([0.1, 0.2, 0.3]))
    root.POINT["readback"] = "q_method('rack-src-read')"
    root.CHARTER = "plot"
    root.SAVE_PATH_MAJ = str(tmp_path / "runs")
    root.SAVE_PATH_MNR = "sweep"
    root.run("N")

    # what reached the server: every point's setting and the plot keys
    src_log = root.qmethod("rack-src-log")
    assert src_log == [["volt", 0.0], ["volt", 0.1], ["volt", 0.2], ["volt", 0.3]]
    plot_log = root.qmethod("plot-log")
    assert plot_log[0] == ["volt", 0.0]
    assert [k for k, _ in plot_log[1:3]] == ["pcn", "tcn"]
    assert plot_log[1][1] == ["readback", "!rack-src-volt"]
    pts = [v for k, v in plot_log if k == "pts"]
    assert np.allclose(pts, [[0.6, 0.1], [0.7, 0.2], [0.8, 0.3]])
    # what was recorded: the read-back that the server answered at every point
    data = h5_store.load(root.DATA_FILE)[root.LOG_KEY]["DATA"]
    assert np.allclose(data["readback"], [0.6, 0.7, 0.8])

    assert root.wmethod("STOP", True) == "SUCCESS"
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert "server done" in lines and lines[-1].endswith("Server Is Destroyed")


def test_values_keep_their_types_both_ways(server_from_definitions):
    """A set carries each value to the driver as it was, and a get brings it back as the driver holds it."""
    port, proc = server_from_definitions
    root = run_core.Root("127.0.0.1:%d" % port, 10000)
    values = [np.float64(0.25), np.float32(-1.5), np.int64(-7), np.uint8(200), np.bool_(False), np.complex128(1j),
              np.longdouble(2), 3, 2**70, 0.5, "é", b"\x00", (1, 2), [np.int32(1), {"a": None}], {1, 2},
              np.linspace(0, 1, 5)]
    for v in values:
        assert root.wmethod("rack-src-volt", v) == "SUCCESS"
    log = root.qmethod("rack-src-log")[1:]
    assert [k for k, _ in log] == ["volt"] * len(values)
    for (_, got), v in zip(log, values):
        assert type(got) is type(v)
        assert np.array_equal(got, v) if isinstance(v, np.ndarray) else repr(got) == repr(v)
    assert root.wmethod("STOP", True) == "SUCCESS"
    proc.communicate(timeout=20)
