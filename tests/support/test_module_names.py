"""Module functions reach one another through the module's names at call time, in every module alike:
a replaced function is called instead of the module's own, a removed one is a NameError as in a
Python module, and putting the original back restores the module's own behaviour."""

import pytest

import kelvra.Base.run_core as rc
from kelvra.Utils import grapher
from kelvra.Utils import settings_codec as sc
from kelvra.Utils.multicharter import tuner

CASES = [
    # module, name another function calls, that call, what it gives with the module's own function
    (sc, "mux_key", lambda: sc.mux_dict({"a::b": {"b": 1}}), {"a": 1}),
    (sc, "mux_act", lambda: sc.mux_dict({"a::b": {"b": 1}}), {"a": 1}),
    (rc, "get_key", lambda: rc.get_key_str({"a": {"b": 1}}, "a/b"), 1),
    (rc, "spk", lambda: rc.is_self_ref_str("a/b", "a"), True),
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
