"""Module functions and methods reach the module's names at call time, in every module alike: a
replaced function (or module) is used instead of the module's own, a removed one is a NameError as in
a Python module, and putting the original back restores the module's own behaviour."""

import importlib
import os
import pathlib
import tempfile
import types

import numpy as np
import pytest

import kelvra.Base.run_core as rc
from kelvra.Base import servers as sv
from kelvra.DataView import record_viewer as rv
from kelvra.Instruments import Instrument as ins
from kelvra.Utils import grapher
from kelvra.Utils import h5_store as h5
from kelvra.Utils import settings_codec as sc
from kelvra.Utils.multicharter import box_store as bs
from kelvra.Utils.multicharter import chart_style as cs
from kelvra.Utils.multicharter import charter as ch
from kelvra.Utils.multicharter import mulgrapher as mg
from kelvra.Utils.multicharter import tuner

from loopback import dead_addr

# Some rows build widgets.
pytestmark = pytest.mark.usefixtures("qapp")


def _import_matrix_import():
    """matrix_import, whose first import reads cal_table.csv in the working directory."""
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        try:
            with open("cal_table.csv", "w") as f:
                f.write("gain\n1\n")
            return importlib.import_module("kelvra.Utils.matrix_import")
        finally:
            os.chdir(here)


mi = _import_matrix_import()


def _matrix_file(text):
    """load_mtx_csv of a file holding text."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "m.csv")
        with open(path, "w") as f:
            f.write(text)
        return mi.load_mtx_csv(path)


class _Recorder(ins.INSTR):
    """An instrument that keeps the commands it is sent."""

    W = {"volt": "VOLT {}"}

    def __init__(self):
        self.sent = []

    def w(self, s):
        self.sent.append(s)


def _sent(key, value):
    instr = _Recorder()
    instr[key] = value
    return instr.sent


def _channels(first, second):
    """A point box's channel names after set_CN(first) and set_CN(second)."""
    box = bs.PointDataBox()
    box.set_CN(first)
    box.set_CN(second)
    return box.CN


def _panel_labels():
    panel = ch.PW(types.SimpleNamespace(clr=[(0, 0, 0)] * 6))
    return panel.XLabel.text(), panel.YLabel.text()


def _window_parts():
    """The kinds of the boxes and queue reader that MainWindow.init_box_store makes for a window."""
    bar = types.SimpleNamespace(set_instruments=lambda *a: None, pb=types.SimpleNamespace(setChecked=lambda on: None))
    window = types.SimpleNamespace(ab=bar)
    mg.MainWindow.init_box_store(window, None)
    return type(window.t).__name__, type(window.p).__name__, type(window.q).__name__



# h5_store
def h5_loaded(read=None):
    """A small run (two logs) written in a fresh temporary folder and read back, by `read` (file name to
    {log key: loaded log}) or else by load: per log its key, its sweep values and its channel on the grid."""
    with tempfile.TemporaryDirectory() as folder:
        fn = os.path.join(folder, "DATA.hdf5")
        h5.create_basic(fn, {"amp": [1.0, 2.0]}, ["p"])
        for log, points in (("LOG_0", [3.0, 4.0]), ("LOG_1", [5.0])):
            h5.vol_write(fn, {"amp": [1.0, 2.0]}, log)
            h5.data_write(fn, [points], ["p"], log)
        if read is None:
            W = h5.load(fn)
            logs = {k: W[k] for k in W["LOGS"]}
        else:
            logs = read(fn)
        return [(k, W["VOLS"]["amp"].tolist(), np.nan_to_num(W["DATA_dim"]["p"], nan=-1).tolist()) for k, W in logs.items()]


H5_RUN = [("LOG_0", [1.0, 2.0], [3.0, 4.0]), ("LOG_1", [1.0, 2.0], [5.0, -1.0])]


def h5_appendable():
    """Whether a file made in a fresh temporary folder takes a run of the same names."""
    with tempfile.TemporaryDirectory() as folder:
        fn = os.path.join(folder, "DATA.hdf5")
        h5.create_basic(fn, {"amp": [1.0]}, ["p"])
        return h5.append_able(fn, {"amp": [1.0]}, ["p"])


def h5_tree():
    """The member tree of a small file made in a fresh temporary folder (printed; None)."""
    with tempfile.TemporaryDirectory() as folder:
        fn = os.path.join(folder, "DATA.hdf5")
        h5.create_basic(fn, {"amp": [1.0]}, ["p"])
        h5.vol_write(fn, {"amp": [1.0]}, "LOG_0")
        return h5.print_tree(fn)


# record_viewer
def rv_listing(mark=False):
    """The run list the browser builds over a folder holding one run: each entry's text and point
    size; with `mark`, after Space on the run's entry marked it important."""
    from PyQt5 import QtCore, QtGui, QtWidgets

    with tempfile.TemporaryDirectory() as top:
        folder = os.path.join(top, "runs")
        os.makedirs(os.path.join(folder, "run"))
        h5.create_basic(os.path.join(folder, "run", "DATA.hdf5"), {}, [])
        owner = types.SimpleNamespace(log_list=QtWidgets.QListWidget(), log_path=pathlib.Path(folder))
        rv.LogBrowser.fresh_log_list(owner)
        if mark:
            owner.log_list.setCurrentRow(1)
            space = QtGui.QKeyEvent(QtCore.QEvent.KeyPress, QtCore.Qt.Key_Space, QtCore.Qt.NoModifier, " ")
            rv.LogBrowser.list_key_event(owner, space)
        items = [owner.log_list.item(i) for i in range(owner.log_list.count())]
        return [(item.text(), item.font().pointSize()) for item in items]


# run_core
# A controller made before any name is removed, so that a row reaches the method it names; its server
# never answers (the calls below send nothing).
ROOT = rc.Root(dead_addr())


def root(base=None):
    """The controller, holding settings `base` (none when not given)."""
    ROOT.base = {} if base is None else base
    return ROOT


def root_set(method, key, value):
    """The settings after one write through Root's `method`."""
    r = root({"a": {"b": 0}})
    getattr(r, method)(key, value)
    return r.base


def root_loaded(document):
    """The settings after Root.load(document)."""
    r = root()
    r.load(document)
    return r.base


# servers
# A server made before any name is removed, for the same reason.
SERVER = sv.Server("branch")


def phony_loaded():
    """The object that Server.load makes for a stand-in definition."""
    SERVER.load({"NAME": "dev", "PHONY": True}, "")
    return SERVER.dev


def branch_loaded():
    """The child server that Server.load_dir makes for a sub-directory."""
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(os.path.join(folder, "x-child"))
        SERVER.load_dir(folder)
        return SERVER.child


CASES = [
    # module, name another function calls, that call, what it gives with the module's own function
    (sc, "mux_key", lambda: sc.mux_dict({"a::b": {"b": 1}}), {"a": 1}),
    (sc, "mux_act", lambda: sc.mux_dict({"a::b": {"b": 1}}), {"a": 1}),
    # run_core
    (rc, "get_key", lambda: rc.get_key_str({"a": {"b": 1}}, "a/b"), 1),
    (rc, "spk", lambda: rc.is_self_ref_str("a/b", "a"), True),
    (rc, "get_key_str", lambda: root({"a": {"b": 1}})["a/b"], 1),
    (rc, "set_key_str", lambda: root_set("set", "a/b", 2), {"a": {"b": 2}}),
    (rc, "on_set_key_str", lambda: root_set("__setitem__", "a/b", 3), {"a": {"b": 3}}),
    (rc, "get_refs", lambda: root().eval_str("1 + 1"), 2),
    (rc, "do_nums", lambda: root().eval_str("2k"), 2000),
    (rc, "shift_climax", lambda: root_loaded({"STAGING": {"a": 1}}), {"a": 1}),
    (rc, "to_global_ref_str", lambda: root_loaded({"STAGING": {"a": 1, "b": "$a"}}), {"a": 1, "b": "${a}"}),
    (rc, "IEV", lambda: rc.toiev({"a": 1}).v["a"].v, 1),
    (rc, "MDICT", lambda: type(rc.Root(dead_addr()).defs).__name__, "MDICT"),
    # servers
    (sv, "Phony", lambda: type(phony_loaded()).__name__, "Phony"),
    (sv, "Server", lambda: type(branch_loaded()).__name__, "Server"),
    # settings_codec: the writer
    (sc, "dumps", lambda: sc.dumpList([1, "a"], 0), '[1,"a"]'),
    (sc, "dumps", lambda: sc.dumpDict({"k": [True]}, 1), '{\n\t\t"k":[true]\n\t}'),
    # matrix_import
    (mi, "digest", lambda: _matrix_file("ab\n2.5\ncd\n1\n"), {"ab": 2.5, "cd": 1.0}),
    # Instrument
    (ins, "repargs", lambda: _sent("volt", 2), ["VOLT 2"]),
    # box_store
    (bs, "once_str_list", lambda: _channels(["a", "b", "a"], ["b"]), ["b"]),
    (bs, "check_same", lambda: _channels(["a"], ("a",)), ["a"]),
    (bs, "n_card", lambda: bs.PointDataBox().box, [[]] * 6),
    # chart_style
    (cs, "np", lambda: cs.forms["mag"]([3 + 4j], 0).tolist(), [5.0]),
    # charter
    (ch, "QLabel", _panel_labels, ("X:", "Y:")),
    # mulgrapher
    (mg, "TraceDataBox", _window_parts, ("TraceDataBox", "PointDataBox", "QueueHandler")),
    (mg, "QueueHandler", _window_parts, ("TraceDataBox", "PointDataBox", "QueueHandler")),
    # grapher
    (grapher, "SNAP", lambda: grapher.RTP().P.getf(), {"fx": "real", "fy": "mag", "rx": 0, "ry": 0}),
    # tuner
    (tuner, "get_matches", lambda: tuner.xy_pair_from_match("(t, v.*)", ["t", "vx", "vy"]), [("t", "vx"), ("t", "vy")]),
    (tuner, "de_space", lambda: tuner.get_matches("v x;i.*", ["ix", "vx"]), ["vx", "ix"]),
    # h5_store
    (h5, "decide_type_r", lambda: h5.decide_type([[2.5]]), np.float64),
    (h5, "decide_type", lambda: h5.ser_to_shape(np.array([1, 2]), [2]).dtype, np.float64),
    (h5, "dim_size", lambda: h5.ser_to_shape(np.array([1.0]), (2,)).shape, (2,)),
    (h5, "get_vnames", h5_appendable, True),
    (h5, "print_tree_rec", h5_tree, None),
    (h5, "load_basic", h5_loaded, H5_RUN),
    (h5, "load_log", h5_loaded, H5_RUN),
    (h5, "load_vol", h5_loaded, H5_RUN),
    (h5, "load_data", h5_loaded, H5_RUN),
    (h5, "ser_to_shape", h5_loaded, H5_RUN),
    (h5, "vols_len", h5_loaded, H5_RUN),
    (h5, "load_vol", lambda: h5_loaded(lambda fn: {"LOG_1": h5.load_log(fn, "LOG_1")}), H5_RUN[1:]),
    (h5, "load_basic", lambda: h5_loaded(lambda fn: {"LOG_0": h5.load_log(fn, "LOG_0")}), H5_RUN[:1]),
    # record_viewer
    (rv, "create_new_item", rv_listing, [("..", 12), ("run", 13)]),
    (rv, "weight_item", rv_listing, [("..", 12), ("run", 13)]),
    (rv, "valuable", lambda: rv_listing(mark=True), [("..", 12), ("run", 14)]),
    (rv, "weight_item", lambda: rv.create_new_item("x").font().pointSize(), 12),
]


def chain(error):
    """An error and the errors it was raised from, as "Type: message"."""
    out = []
    while error is not None:
        out.append("%s: %s" % (type(error).__name__, error))
        error = error.__cause__
    return out


@pytest.mark.parametrize("module, name, call, result", CASES)
def test_removed_module_function_is_a_name_error(monkeypatch, module, name, call, result):
    monkeypatch.delattr(module, name)
    with pytest.raises(Exception) as err:
        call()
    assert chain(err.value)[-1] == "NameError: name '%s' is not defined" % name
    monkeypatch.undo()
    assert call() == result


class Recording:
    """Stands in for a module bound as a module-level name: hands out the module's own attributes and
    records the names asked for."""

    def __init__(self, own, asked):
        self._own, self._asked = own, asked

    def __getattr__(self, name):
        self._asked.append(name)
        return getattr(self._own, name)


def stand_in(own, calls):
    """What replaces `own` for a test: a recording proxy of a module, else a recording wrapper."""
    if isinstance(own, types.ModuleType):
        return Recording(own, calls)
    return lambda *a: calls.append(a) or own(*a)


@pytest.mark.parametrize("module, name, call, result", CASES)
def test_replaced_module_function_is_called(monkeypatch, module, name, call, result):
    calls = []
    monkeypatch.setattr(module, name, stand_in(getattr(module, name), calls))
    assert call() == result
    assert calls
