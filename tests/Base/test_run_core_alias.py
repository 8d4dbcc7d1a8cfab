"""Dash-path dictionaries, the key alias map, and the rewriting of a loaded section's references into
global keys."""

import os
import re
import subprocess
import sys

import pytest

import kelvra.Base.run_core as rc

# ---------------------------------------------------------------- DICT


def test_dict_write_creates_plain_levels_and_read_walks_them():
    d = rc.DICT()
    d["a-b-c"] = 1
    assert d == {"a": {"b": {"c": 1}}}
    assert type(dict.__getitem__(d, "a")) is dict and type(d["a-b"]) is dict
    assert d["a-b"] == {"c": 1} and d["a--b-c"] == 1 and d["-a-b-c-"] == 1
    assert d[""] is d and d["--"] is d
    d["a-b-e"] = 2
    assert d == {"a": {"b": {"c": 1, "e": 2}}}


def test_dict_write_through_a_leaf_fails_and_a_fresh_path_works():
    d = rc.DICT({"a": 5})
    with pytest.raises(TypeError):
        d["a-b"] = 1
    assert d == {"a": 5}
    d["x-y"] = 2
    assert d == {"a": 5, "x": {"y": 2}}
    with pytest.raises(TypeError):
        d["a-b"]


@pytest.mark.parametrize("key", ["", "--"])
def test_dict_write_without_a_part(key):
    d = rc.DICT()
    with pytest.raises(IndexError):
        d[key] = 1
    assert d == {}


def test_dict_other_operations_are_the_plain_dicts():
    d = rc.DICT()
    d.update({"a-b": 1})
    assert "a-b" in d and d.get("a-b") == 1 and list(d) == ["a-b"]
    with pytest.raises(KeyError) as err:
        d["a-b"]
    assert err.value.args == ("a",)
    with pytest.raises(AttributeError):
        d[5] = 1
    assert dict.__getitem__(d, "a-b") == 1


def test_nested_levels_are_read_and_stored_plainly():
    class Loud(rc.DICT):
        def __getitem__(self, k):
            raise AssertionError("override used")

        def __setitem__(self, k, v):
            raise AssertionError("override used")

    d = rc.DICT()
    dict.__setitem__(d, "g", Loud({"x": 1}))
    assert d["g-x"] == 1
    d["g-y-z"] = 2
    assert dict(dict.__getitem__(d, "g")) == {"x": 1, "y": {"z": 2}}


# ---------------------------------------------------------------- MDICT

WORKED = {"src": "gen-ch1", "al": "@src", "grp": {"a": "lock", "b": "@src"}, "deep": {"x": {"y": "z"}}, "bad": "@none"}


@pytest.mark.parametrize(
    "key, mapped",
    [
        ("src", "gen-ch1"),
        ("src-freq", "gen-ch1-freq"),
        ("!src-freq/#0", "!gen-ch1-freq/#0"),
        ("src-a-b", "gen-ch1-a-b"),
        ("al-freq", "gen-ch1-freq"),
        ("grp-a-amp", "lock-amp"),
        ("grp-b-amp", "gen-ch1-amp"),
        ("deep-x-y", "z"),
        ("grp", None),
        ("deep-x", None),
        ("bad-q", None),
        ("other-q", None),
        ("/src", None),
        ("-src", "gen-ch1"),
        ("!!src", None),
        ("src.real", "gen-ch1.real"),
    ],
)
def test_worked_alias_table(key, mapped):
    md = rc.MDICT()
    md.update(WORKED)
    assert md._map_ret_none_(key) == mapped
    assert md._map_(key) == (key if mapped is None else mapped)
    assert md._map_(sk=key) == md._map_(key)


def test_alias_chains_and_aliases_with_dashes():
    md = rc.MDICT({"a": "@b", "b": "@c", "c": "dev"})
    assert md._map_("a-x") == "dev-x"
    md = rc.MDICT({"p": "@x-y", "x": {"y": "q"}})
    assert md._map_("p") == "p"
    dict.__setitem__(md, "x-y", "r")
    assert md._map_("p") == "q"


def test_empty_entry_and_non_plain_nested_maps():
    with pytest.raises(IndexError):
        rc.MDICT({"e": ""})._map_("e-1")
    md = rc.MDICT({"g": rc.DICT({"a": "b"}), "s": rc.DICT()})
    assert md._map_("g-a") == "g-a"
    with pytest.raises(TypeError):
        md._map_ret_none_(5)


def test_subscript_write_builds_what_the_lookup_walks():
    md = rc.MDICT()
    md["grp-a"] = "lock"
    assert md._map_("grp-a-amp") == "lock-amp"


@pytest.mark.parametrize(
    "entries, key, message",
    [
        ({"a": "@b", "b": "@a"}, "a-x", 'alias ring in key map at "a-x": @b -> @a -> @b'),
        ({"a": "@a"}, "!a/#0", 'alias ring in key map at "a": @a -> @a'),
        ({"g": {"k": "@b"}, "b": "@c", "c": "@b"}, "g-k-x", 'alias ring in key map at "k-x": @b -> @c -> @b'),
    ],
)
def test_alias_ring_is_reported_with_its_key(entries, key, message):
    md = rc.MDICT(entries)
    for lookup in (md._map_, md._map_ret_none_):
        with pytest.raises(ValueError) as err:
            lookup(key)
        assert str(err.value) == message
    assert rc.MDICT({"a": "@b", "b": "@c"})._map_("a-x") == "a-x"  # a chain into nothing is no ring


def test_subclass_overrides_are_honoured():
    class Logged(rc.MDICT):
        seen = []

        def _map_rec_(self, ks_, sd):
            self.seen.append(ks_)
            return super()._map_rec_(ks_, sd)

    md = Logged({"grp": {"a": "lock"}})
    assert md._map_("grp-a-x") == "lock-x"
    assert Logged.seen == ["grp-a-x", "a-x"]


def _replace_then_change_nested(root):
    dict.__setitem__(root.defs, "grp", {"a": "n1"})
    assert root.map("grp-a-x") == "n1-x"
    dict.__getitem__(root.defs, "grp")["a"] = "n2"


@pytest.mark.parametrize(
    "change, key, expected",
    [
        (lambda root, mp: root.defs.__setitem__("src", "gen-ch2"), "al-freq", "gen-ch2-freq"),
        (lambda root, mp: dict.__getitem__(root.defs, "grp").__setitem__("a", "amp2"), "grp-a-x", "amp2-x"),
        (lambda root, mp: dict.__getitem__(dict.__getitem__(root.defs, "deep"), "x").clear(), "deep-x-y", "deep-x-y"),
        (lambda root, mp: _replace_then_change_nested(root), "grp-a-x", "n2-x"),
        (lambda root, mp: dict.__delitem__(root.defs, "src"), "src-freq", "src-freq"),
        (lambda root, mp: setattr(root, "defs", rc.MDICT({"src": "new"})), "src-freq", "new-freq"),
        (lambda root, mp: mp.setattr(rc.MDICT, "_map_rec_", lambda self, ks_, sd: "patched"), "src-freq", "patched"),
        (lambda root, mp: setattr(root.defs, "_map_", lambda k: "own"), "src-freq", "own"),
        (lambda root, mp: setattr(root.defs, "__dict__", {"_map_": lambda k: "own dict"}), "src-freq", "own dict"),
        (lambda root, mp: mp.setattr(rc, "spdash1", lambda ks: ["grp", "a-x"]), "src-freq", "src-freq"),
        (lambda root, mp: mp.setattr(rc, "ref3", re.compile("^s")), "src-freq", "src-freq"),
    ],
)
def test_root_map_follows_every_change_of_the_map(change, key, expected, monkeypatch):
    root = rc.Root("127.0.0.1:1", 10)
    root.defs.update(WORKED)
    for k in ("src-freq", "al-freq", "grp-a-x", "deep-x-y"):  # mapped once before the change
        root.map(k)
    change(root, monkeypatch)
    assert root.map(key) == expected
    assert root.map(key) == expected


# ---------------------------------------------------------------- global references

DROOT = {"freq": 1, "amp": 2, "!volt": 0}
PRX = "dev-lock-"


@pytest.mark.parametrize(
    "text, rewritten",
    [
        ("$freq * 2", "${dev-lock-freq} * 2"),
        ("${amp}+$freq", "${dev-lock-amp}+${dev-lock-freq}"),
        ("$freq + $freq", "${dev-lock-freq} + ${dev-lock-freq}"),
        ("$other", "$other"),
        ("$freq/x", "$freq/x"),
        ("$../freq", "$../freq"),
        ("$./freq", "$./freq"),
        ("$!volt", "${!dev-lock-volt}"),
        ("&freq", "&freq"),
        ("&freq+$freq", "&freq+${dev-lock-freq}"),
        ("no refs", "no refs"),
    ],
)
def test_to_global_ref_str_with_prefix(text, rewritten):
    assert rc.to_global_ref_str(DROOT, rc.MDICT(), PRX, text) == rewritten


def test_alias_map_is_asked_before_the_section():
    md = rc.MDICT({"src": "gen-ch1"})
    assert rc.to_global_ref_str({}, md, PRX, "$src-x") == "${gen-ch1-x}"
    assert rc.to_global_ref_str(DROOT, md, PRX, "$!src-x") == "${!gen-ch1-x}"
    md["freq"] = "f0"
    assert rc.to_global_ref_str(DROOT, md, PRX, "$freq") == "${f0}"


@pytest.mark.parametrize(
    "droot, text, rewritten",
    [
        ({"a": 1}, "$ab + $a", "$ab + ${p-a}"),
        ({"a": 1}, "$a + $ab + $a", "${p-a} + $ab + ${p-a}"),
        ({"a": 1, "ab": 2}, "$ab + $a", "${p-ab} + ${p-a}"),
        ({"a": 1}, "$ab/c+${a}", "$ab/c+${p-a}"),
    ],
)
def test_each_reference_is_rewritten_where_it_was_found(droot, text, rewritten):
    assert rc.to_global_ref_str(droot, rc.MDICT(), "p-", text) == rewritten


def test_section_rewritten_in_place():
    d = {"a": "$freq", "b": ["$amp", ("$freq",), {"c": "$freq"}, rc.DICT({"k": "$freq"})], "d": 5, "e": rc.vol(["$amp"])}
    keep_b = d["b"]
    assert rc.to_global_ref_dict(DROOT, rc.MDICT(), PRX, d) is None
    assert list(d) == ["a", "b", "d", "e"] and d["b"] is keep_b
    assert d["a"] == "${dev-lock-freq}"
    assert d["b"][:3] == ["${dev-lock-amp}", ("$freq",), {"c": "${dev-lock-freq}"}]
    assert dict(d["b"][3]) == {"k": "$freq"} and d["e"].arg == ["$amp"]
    lst = ["$amp", ["$freq"]]
    assert rc.to_global_ref_list(DROOT, rc.MDICT(), PRX, lst) is None
    assert lst == ["${dev-lock-amp}", ["${dev-lock-freq}"]]


def test_section_rewritten_through_a_map_and_partial_on_failure():
    md = rc.MDICT({"src": "gen-ch1", "bad": ""})
    d = {"x": "$src-f", "y": "$bad-1", "z": "$freq"}
    with pytest.raises(IndexError):
        rc.to_global_ref_dict(DROOT, md, PRX, d)
    assert d == {"x": "${gen-ch1-f}", "y": "$bad-1", "z": "$freq"}


def test_any_object_with_the_map_contract_serves_as_map():
    class Upper:
        def _map_ret_none_(self, sk):
            return sk.upper() if sk.startswith("m") else None

    assert rc.to_global_ref_str(DROOT, Upper(), PRX, "$mx+$amp+$q") == "${MX}+${dev-lock-amp}+$q"
    with pytest.raises(TypeError):
        rc.to_global_ref_str(DROOT, Upper(), PRX, 5)


def test_section_that_holds_itself_raises_recursion_error():
    # Run apart: before the walks were bounded, this overflowed the C stack and killed the process.
    code = (
        "import kelvra.Base.run_core as rc\n"
        "d = {'a': '$freq'}; d['self'] = d\n"
        "l = ['$freq']; l.append(l)\n"
        "for walk, value in ((rc.to_global_ref_dict, d), (rc.to_global_ref_list, l)):\n"
        "    try:\n"
        "        walk({'freq': 1}, rc.MDICT(), 'p-', value)\n"
        "    except RecursionError:\n"
        "        print('RecursionError')\n"
        "print(d['a'], l[0])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert (out.returncode, out.stdout.split()) == (0, ["RecursionError", "RecursionError", "${p-freq}", "${p-freq}"]), \
        out.stderr
