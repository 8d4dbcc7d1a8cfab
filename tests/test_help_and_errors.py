"""What a newcomer meets first: help() on the names the user guide uses explains them, and the
errors of the usual first mistakes say what went wrong and what to do, keeping their types."""

import importlib
import inspect
import json
import os
import pydoc
import signal
import threading

import numpy as np
import pytest
import zmq

from loopback import dead_addr, free_port

# The public names that docs/guide.md uses, classes and the functions and methods a script calls.
GUIDE_NAMES = """
kelvra.Base.run_core.Root kelvra.Base.run_core.Root.__init__ kelvra.Base.run_core.Root.run
kelvra.Base.run_core.Root.load_dir kelvra.Base.run_core.Root.load kelvra.Base.run_core.Root.am
kelvra.Base.run_core.Root.__setitem__ kelvra.Base.run_core.Root.__getitem__ kelvra.Base.run_core.Root.stop
kelvra.Base.run_core.Root.pause kelvra.Base.run_core.Root.unpause kelvra.Base.run_core.Root.ap
kelvra.Base.run_core.Root.at kelvra.Base.run_core.Root.ctx kelvra.Base.run_core.Root.qmethod
kelvra.Base.run_core.Root.wmethod kelvra.Base.run_core.vol kelvra.Base.run_core.opt
kelvra.Base.servers.ServerRoot kelvra.Base.servers.ServerRoot.__init__ kelvra.Base.servers.ServerRoot.main
kelvra.Base.servers.ServerRoot.load_dir kelvra.Base.servers.ServerRoot.stop
kelvra.Base.servers.ServerRoot.__setitem__ kelvra.Base.servers.ServerRoot.__getitem__
kelvra.Instruments.Instrument.INSTR kelvra.Instruments.Instrument.SOCKINSTR
kelvra.Instruments.Instrument.SOCKINSTR.connect kelvra.Instruments.Instrument.TCPINSTR
kelvra.Instruments.Instrument.repargs
kelvra.Utils.h5_store.load kelvra.Utils.h5_store.set_attr kelvra.Utils.h5_store.print_tree
kelvra.Utils.h5_store.load_log kelvra.Utils.h5_store.load_data kelvra.Utils.h5_store.load_vol
kelvra.Utils.settings_codec.mux_dict kelvra.Utils.settings_codec.read
kelvra.Utils.multicharter.mulgrapher.MainWindow kelvra.Utils.multicharter.mulgrapher.MainWindow.init_box_store
kelvra.Utils.grapher.RTP kelvra.Utils.grapher.RTP.run kelvra.Utils.grapher.CN kelvra.Utils.grapher.Points
kelvra.DataView.record_viewer.LogBrowser kelvra.DataView.record_viewer.LogBrowser.hit_action
""".split()


def resolve(dotted):
    parts = dotted.split(".")
    for i in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        for name in parts[i:]:
            obj = getattr(obj, name)
        return obj
    raise ImportError(dotted)


@pytest.mark.parametrize("dotted", GUIDE_NAMES)
def test_help_shows_a_docstring(dotted):
    obj = resolve(dotted)
    # a class's own docstring: help() would show a base's in its place
    doc = vars(obj).get("__doc__") if isinstance(obj, type) else obj.__doc__
    assert isinstance(doc, str) and doc.strip(), dotted
    shown = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert inspect.cleandoc(doc).splitlines()[0].strip() in shown


# ---------------------------------------------------------------- errors that say what to do
# Each case sets up a first mistake and returns what makes it fail and the texts the error (or the
# line printed with it) must hold.


def no_run_section(tmp_path):
    """A settings directory whose documents set no save path: the run cannot make its directory."""
    from kelvra.Base.run_core import Root, vol

    settings = tmp_path / "settings"
    settings.mkdir()
    (settings / "dev.json").write_text(json.dumps({"NAME": "dev", "STAGING": {"x": 0}}))
    root = Root(dead_addr(), 200)  # nothing is sent before the run directory is made
    root.load_dir(str(settings))
    root["dev-x"] = vol([1, 2])
    return lambda: root.run(Choose="N"), ["SAVE_PATH_MAJ", "SAVE_PATH_MNR", "RUN section"]


def refused_socket_instrument(tmp_path):
    from kelvra.Instruments.Instrument import SOCKINSTR

    port = free_port()
    return SOCKINSTR("127.0.0.1", port).connect, ["Connection refused", "127.0.0.1:%d" % port]


def silent_server(tmp_path):
    from kelvra.Base.run_core import Root

    addr = dead_addr()
    root = Root(addr, 100)
    return lambda: root.qmethod("dev-x"), [addr, "is it running?", "examples/instrument_server.py",
                                           "examples/launcher.py"]


@pytest.fixture
def empty_server():
    """A real instrument server with no instruments, serving in a thread until the test ends."""
    from kelvra.Base.servers import ServerRoot

    port = free_port()
    server = ServerRoot(port)
    serving = threading.Thread(target=server.main, daemon=True)
    serving.start()
    yield "127.0.0.1:%d" % port
    server.stop()
    serving.join(10)


def interrupted_run(tmp_path, addr):
    """A Ctrl+C at the 7th point of a script's own run (the sweep is of a local setting, so each
    point's set request is empty)."""
    from kelvra.Base.run_core import Root, vol

    root = Root(addr, 5000)
    calls = [0]

    def tick():
        calls[0] += 1
        if calls[0] == 7:
            signal.raise_signal(signal.SIGINT)  # the interrupt is raised here, in the 7th point
        return calls[0]

    root.ctx(tick=tick)
    root["x"] = vol(np.arange(20))
    root.ap(n="tick()")
    root.SAVE_PATH_MAJ = str(tmp_path / "runs")
    data = os.path.join(str(tmp_path / "runs"), "DATA.hdf5")
    return lambda: root.run(Choose="N"), ['run interrupted: 6 complete points of this run are in "%s" (LOG_0)' % data]


ERROR_CASES = [  # the case, and the type its error keeps
    (no_run_section, FileNotFoundError),
    (refused_socket_instrument, ConnectionRefusedError),
    (silent_server, zmq.Again),
    (interrupted_run, KeyboardInterrupt),
]


@pytest.mark.parametrize("case, kind", ERROR_CASES, ids=[c[0].__name__ for c in ERROR_CASES])
def test_error_says_what_to_do(case, kind, tmp_path, capsys, monkeypatch, request):
    monkeypatch.chdir(tmp_path)
    extra = [request.getfixturevalue("empty_server")] if case is interrupted_run else []
    fail, named = case(tmp_path, *extra)
    with pytest.raises(kind) as info:
        fail()
    told = str(info.value) + "\n" + capsys.readouterr().out
    for text in named:
        assert text in told
