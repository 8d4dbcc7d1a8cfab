"""Module functions reach one another through the module's names at call time, in every module alike:
a replaced function is called instead of the module's own, a removed one is a NameError as in a
Python module, and putting the original back restores the module's own behaviour."""

import os
import tempfile

import pytest

import kelvra.Base.run_core as rc
from kelvra.Base import servers as sv
from kelvra.Utils import settings_codec as sc

from loopback import dead_addr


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
    # servers
    (sv, "Phony", lambda: type(phony_loaded()).__name__, "Phony"),
    (sv, "Server", lambda: type(branch_loaded()).__name__, "Server"),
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
