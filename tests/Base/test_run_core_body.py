"""The module body of run_core: its imports and reloads, the start method, the kind of its module
attributes, defaults made once, patterns compiled once, and a reload that changes nothing."""

import importlib
import json

import pytest

import kelvra.Base.run_core as rc

from processes import run_python


def last_json_line(code, optimize=False):
    """What a snippet run in a fresh interpreter printed last, read as JSON."""
    return json.loads(run_python(code, optimize=optimize).stdout.strip().splitlines()[-1])


def test_import_reloads_common_then_siblings_once_and_sets_spawn():
    got = last_json_line(
        """
        import importlib, json, multiprocessing, sys, types
        import kelvra.Utils
        import kelvra.Utils.common as real
        import kelvra.Utils.settings_codec, kelvra.Utils.h5_store

        calls = []
        fake = types.ModuleType("kelvra.Utils.common")
        fake.__dict__.update({k: v for k, v in vars(real).items() if not k.startswith("__")})
        fake.rl = lambda module: calls.append("common" if module is fake else module.__name__)
        sys.modules["kelvra.Utils.common"] = fake
        kelvra.Utils.common = fake

        before = multiprocessing.get_start_method(allow_none=True)
        import kelvra.Base.run_core as rc
        first = list(calls)
        get_key = rc.get_key
        again = importlib.reload(rc)
        import kelvra.Base.run_core as rc2
        print(json.dumps({
            "before": before, "after": multiprocessing.get_start_method(allow_none=True), "calls": first,
            "calls_after_reload": calls, "same_module": again is rc and rc2 is rc,
            "same_objects": rc.get_key is get_key, "cm": rc.cm is fake,
            "siblings": [rc.settings_codec is sys.modules["kelvra.Utils.settings_codec"],
                         rc.h5_store is sys.modules["kelvra.Utils.h5_store"]],
        }))
        """
    )
    assert got["calls"] == ["common", "kelvra.Utils.settings_codec", "kelvra.Utils.h5_store"]
    assert got["calls_after_reload"] == got["calls"]
    assert got["before"] is None and got["after"] == "spawn"
    assert got["same_module"] and got["same_objects"] and got["cm"] and got["siblings"] == [True, True]


def test_start_method_chosen_before_import_is_kept():
    got = last_json_line(
        """
        import json, multiprocessing
        multiprocessing.set_start_method("forkserver")
        import kelvra.Base.run_core as rc
        print(json.dumps([multiprocessing.get_start_method(), rc.PAUSE_TIME]))
        """
    )
    assert got == ["forkserver", 1]


def test_reload_in_process_keeps_module_and_objects():
    before = dict(vars(rc))
    assert importlib.reload(rc) is rc
    for name in ("get_key", "vol", "opt", "DICT", "MDICT", "ref1", "nreps", "InConsistentException", "RK"):
        assert getattr(rc, name) is before[name]


def test_module_attributes_are_the_libraries():
    import collections.abc

    import numpy
    import tqdm

    assert rc.Iterable is collections.abc.Iterable and rc.np is numpy and rc.tqdm is tqdm.tqdm
    assert rc.PAUSE_TIME == 1 and type(rc.PAUSE_TIME) is int


def test_classes_bases_and_type_tags():
    assert (rc.opt.__maj_type__, rc.opt.__mnr_type__) == ("VLX", "opt")
    assert (rc.vol.__maj_type__, rc.vol.__mnr_type__) == ("VLX", "vol")
    for cls in (rc.RK, rc.Root, rc.DICT, rc.MDICT):
        assert not hasattr(cls, "__maj_type__") and not hasattr(cls, "__mnr_type__")
    assert rc.MDICT.__bases__ == (rc.DICT,) and rc.DICT.__bases__ == (dict,)
    assert rc.InConsistentException.__bases__ == (Exception,)
    assert rc.opt.__bases__ == rc.vol.__bases__ == rc.RK.__bases__ == (object,)
    for cls in (rc.opt, rc.vol, rc.DICT, rc.MDICT, rc.RK, rc.InConsistentException):
        assert (cls.__module__, cls.__qualname__) == ("kelvra.Base.run_core", cls.__name__)


MAPPER_FUNCTIONS = (
    "get_key_list on_set_get_key_list get_key_str set_key_list set_key_str on_set_key_list on_set_key_str "
    "have_key_list have_key_str have_local_key_str _resolve_path_"
).split()


def test_each_key_function_has_its_own_identity_mapper():
    mappers = [getattr(rc, name).__defaults__ for name in MAPPER_FUNCTIONS]
    assert all(len(d) == 1 for d in mappers)
    mappers = [d[0] for d in mappers]
    assert len({id(m) for m in mappers}) == 11
    token = object()
    assert all(m(token) is token for m in mappers)
    assert rc.get_key_list.__defaults__[0] is rc.get_key_list.__defaults__[0]


def test_patterns_are_compiled_once_with_the_list_bound_at_import(monkeypatch):
    assert rc.words[0] == ".." and len(rc.words) == 69 and rc.words[1:7] == list("/!-_~#")
    monkeypatch.setattr(rc, "words", ["q"])
    assert rc.get_refs("$ab/c") == ["$ab/c"]
    assert rc.ref1.pattern == "\\$\\L<words>+" and rc.ref3.pattern == "^[-_0-9a-zA-Z]+|^![-_0-9a-zA-Z]+"


def test_functions_reach_each_other_through_the_module(monkeypatch):
    seen = []
    real = rc.get_key

    def spy(t, k):
        seen.append(k)
        return real(t, k)

    monkeypatch.setattr(rc, "get_key", spy)
    assert rc.get_key_str({"a": {"b": 2}}, "a/b") == 2
    assert seen == ["a", "b"]
    monkeypatch.setattr(rc, "spk", lambda s: s.split("."))
    assert rc.get_key_str({"a": {"b": 3}}, "a.b") == 3


def test_assertions_are_off_under_optimize():
    got = last_json_line(
        """
        import json
        import kelvra.Base.run_core as rc
        rc.climax_check("a!!")
        print(json.dumps([rc.vol(5).arg, rc.climax_check("x!")]))
        """,
        optimize=True,
    )
    assert got == [5, None]
