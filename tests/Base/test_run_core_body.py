"""The module body of run_core: its imports and reloads, the start method, the order and kind of its
module attributes, defaults made once, patterns compiled once, and a reload that changes nothing."""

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


# The module body binds these names in this order (other parts of the body sit in between).
BODY_ORDER = (
    "Iterable threading time os regex np tqdm cm settings_codec h5_store zmq mp PAUSE_TIME "
    "empl empd quiet_bar_replace shift_climax climax_check opt vol vlin vspn vstp "
    "nums words ref1 ref2 ref3 ref4 ref5 brrrt nreps "
    "do_nums spk clix no_clix spdash spdash1 jnk slash noslash_front noslash_back noslash dot nodot "
    "InConsistentException incost_exception get_key get_key_list on_set_get_key on_set_get_key_list get_key_str "
    "set_key_value set_key_list set_key_str on_set_key_value on_set_key_list on_set_key_str have_key "
    "have_key_list resolve_local_key_list resolve_local_key_str have_key_str have_local_key_str "
    "ref_str get_refs get_refs_mach _resolve_path_ expand_settings IEV isiev toiev "
    "is_outer_ref_list is_outer_ref_str is_self_ref_str is_brother_ref_str brother_ref_str handle_refs "
    "mark_ref_rec mark_ref_extra clear_ref_kiev load_ref_kiev clear_ref_liev load_ref_liev "
    "topo_KAHN_dict_iev topo_KAHN_list_iev topo_KAHN clear_vol_dict set_vol_dict mark_vol_dict topo_VOL_split "
    "topo_VOL_dict get_vols_iev get_vols_kiev dfs_create_list locate_cab "
    "DICT MDICT to_global_ref_str to_global_ref_dict to_global_ref_list popn RK Root"
).split()


def test_module_attributes_in_body_order():
    names = list(vars(rc))
    assert sorted(BODY_ORDER, key=names.index) == BODY_ORDER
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
    assert rc.RK.__init__.__defaults__ == (-1, "")
    for name in ("get_key", "have_key", "spk", "do_nums", "popn", "to_global_ref_str"):
        assert getattr(rc, name).__defaults__ is None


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
