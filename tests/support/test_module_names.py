"""Module functions reach one another through the module's names at call time, in every module alike:
a replaced function is called instead of the module's own, a removed one is a NameError as in a
Python module, and putting the original back restores the module's own behaviour."""

import pytest

import kelvra.Base.run_core as rc
from kelvra.Utils import grapher
from kelvra.Utils import settings_codec as sc
from kelvra.Utils.multicharter import tuner

# ---- settings_codec, matrix_import, Instrument, box_store, charter, mulgrapher: what their rows use
import importlib
import os
import tempfile
import types

from kelvra.Instruments import Instrument as ins
from kelvra.Utils.multicharter import box_store as bs
from kelvra.Utils.multicharter import charter as ch
from kelvra.Utils.multicharter import mulgrapher as mg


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


_qt = []


def _panel_labels():
    from PyQt5.QtWidgets import QApplication

    if not _qt:
        _qt.append(QApplication.instance() or QApplication([]))
    panel = ch.PW(types.SimpleNamespace(clr=[(0, 0, 0)] * 6))
    return panel.XLabel.text(), panel.YLabel.text()


def _window_parts():
    """The kinds of the boxes and queue reader that MainWindow.init_box_store makes for a window."""
    bar = types.SimpleNamespace(set_instruments=lambda *a: None, pb=types.SimpleNamespace(setChecked=lambda on: None))
    window = types.SimpleNamespace(ab=bar)
    mg.MainWindow.init_box_store(window, None)
    return type(window.t).__name__, type(window.p).__name__, type(window.q).__name__


CASES = [
    # module, name another function calls, that call, what it gives with the module's own function
    (sc, "mux_key", lambda: sc.mux_dict({"a::b": {"b": 1}}), {"a": 1}),
    (sc, "mux_act", lambda: sc.mux_dict({"a::b": {"b": 1}}), {"a": 1}),
    (rc, "get_key", lambda: rc.get_key_str({"a": {"b": 1}}, "a/b"), 1),
    (rc, "spk", lambda: rc.is_self_ref_str("a/b", "a"), True),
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


@pytest.mark.parametrize("module, name, call, result", CASES)
def test_replaced_module_function_is_called(monkeypatch, module, name, call, result):
    own = getattr(module, name)
    calls = []
    monkeypatch.setattr(module, name, lambda *a: calls.append(a) or own(*a))
    assert call() == result
    assert calls
