"""Ordering a settings tree: node tree, reference graph, topological order, sweep hoisting, flattening."""

import os
import re
import subprocess
import sys

import pytest

import kelvra.Base.run_core as rc

from processes import run_python


def order_tree(tree, exos=()):
    """The controller's sort: node tree, reference graph, per-item order, hoisting, flattening."""
    root = rc.toiev(tree)
    rc.mark_ref_rec(root, root, "")
    rc.mark_ref_extra(root, list(exos))
    for key, node in root.v.items():
        rc.topo_KAHN(node)
        node._cabage_key_ = key
    ordered = rc.topo_VOL_dict(root.v)
    L, CK = [], {}
    for key, node in ordered.items():
        rc.dfs_create_list(node, L, key, CK)
    return root, ordered, L, CK


BRACED = re.compile(r"\$\{([^}]*)\}")


def evaluate(L):
    """Steps through the evaluation list as the controller does: each referenced node's value is kept
    under its `path` and read back by the key string inside "${...}"."""
    board, values = {}, {}
    for node in L:
        v = node.v
        if rc.isiev(node) and type(v) is str:
            v = eval(BRACED.sub(lambda m: repr(board[m.group(1)]), v))
        elif type(v) in (dict, list):
            v = None
        elif isinstance(v, rc.vol):
            v = list(v.arg)[0]
        values[id(node)] = v
        if hasattr(node, "path"):
            board[node.path] = v
    return values


# ---------------------------------------------------------------- the whole sort


def realistic_tree():
    return {
        "!src-freq": "$center+$span*0.5",
        "center": 5.0,
        "span": rc.vol([1, 2]),
        "gain": {"total": "$coarse+$fine", "coarse": 10, "fine": "${gain/coarse}/100"},
        "chan": ["$/gain/total", {"a": "$../#0", "b": "$a*2"}, "$#-1", "$center"],
        "bias": rc.vol([0.5]),
        "count": "3*2",
    }


def test_whole_sort_orders_rewrites_and_flattens():
    tree = realistic_tree()
    root, ordered, L, CK = order_tree(tree)

    assert list(ordered) == ["center", "gain", "count", "chan", "span", "!src-freq", "bias"]
    assert root.v["chan"].order == [0, 3, 1, 2]
    assert list(root.v["gain"].v) == ["coarse", "fine", "total"]

    keys_in_L = [getattr(n, "path", None) or getattr(n, "_cabage_key_", None) for n in L]
    assert keys_in_L == [
        "center", "gain/coarse", "gain/fine", "gain/total", "gain", "count", "chan/#0", "chan/#3",
        "chan/#1/a", None, None, None, "chan", "span", "!src-freq", "bias",
    ]
    assert CK == {0: "center", 4: "gain", 5: "count", 12: "chan", 13: "span", 14: "!src-freq", 15: "bias"}
    assert [rc.locate_cab(CK, i) for i in (0, 1, 4, 9, 12, 14, 15, 16)] == [
        "center", "gain", "gain", "chan", "chan", "!src-freq", "bias", ""]

    assert root["!src-freq"].v == "${center}+${span}*0.5"
    assert root["gain/total"].v == "${gain/coarse}+${gain/fine}"
    assert root["chan/#0"].v == "${gain/total}"  # written with a leading "/"
    assert root["chan/#2"].v == "${chan/#3}"  # written as "#-1"
    assert root["chan/#1/b"].v == "${chan/#1/a}*2"
    assert root["chan/#1/a"].v == "${chan/#0}"

    # Every braced key is the recorded path of a node that is evaluated before the referring one.
    position = {id(n): i for i, n in enumerate(L)}
    paths = {n.path: n for n in L if hasattr(n, "path")}
    for i, n in enumerate(L):
        if type(n.v) is str:
            for key in BRACED.findall(n.v):
                assert position[id(paths[key])] < i

    values = evaluate(L)
    value = {k: values[id(root[k])] for k in ("!src-freq", "gain/total", "chan/#1/b", "chan/#2")}
    assert value == {"!src-freq": 5.5, "gain/total": pytest.approx(10.1), "chan/#1/b": pytest.approx(20.2),
                     "chan/#2": 5.0}

    # The settings tree keeps its texts as loaded; leaves are shared, containers are not.
    assert tree["chan"][2] == "$#-1" and tree["!src-freq"] == "$center+$span*0.5"
    assert root.v["span"].v is tree["span"]


def test_sorting_again_gives_the_same_order():
    first = order_tree(realistic_tree())[2]
    second = order_tree(realistic_tree())[2]
    assert [getattr(n, "path", None) for n in first] == [getattr(n, "path", None) for n in second]


def test_flags_and_edges_of_the_reference_graph():
    root = rc.toiev({"a": rc.vol([1]), "b": {"c": rc.opt(0)}, "d": 1, "e": "$d+$d", "f": "$b/c"})
    assert rc.mark_ref_rec(root, root, "") == ([], True)
    assert [rc.isiev(root[k]) and root[k].has("iVolFlag") for k in ("a", "b", "b/c", "d", "e")] == [
        True, True, True, False, False]
    assert root.iVolFlag is True
    assert root["e"].iRefI == ["d"] and root["d"].iRefO == ["e"]  # one edge for two references
    assert root["e"].v == "${d}+${d}"
    assert root["b/c"].hasRef and not root["b"].has("hasRef")
    assert root["f"].iRefI == ["b"] and root["b"].iRefO == ["f"]


@pytest.mark.parametrize(
    "tree, node, iref_i, referee, iref_o",
    [
        ({"x": {"p": 1, "q": "$p"}, "y": "$x/p"}, "x/q", ["p"], "x/p", ["q"]),
        ({"x": {"p": 1, "q": "$p"}, "y": "$x/p"}, "y", ["x"], "x", ["y"]),
        ({"x": {"z": 1, "w": "$z"}, "z": 2}, "x/w", ["z"], "x/z", ["w"]),
        ({"a": {"b": {"c": 1}}, "d": "$a/b/c"}, "d", ["a"], "a", ["d"]),
        ({"s": {"a": {"b": "$../c/d"}, "c": {"d": 1}}}, "s/a", ["c"], "s/c", ["a"]),
        ({"l": [1, "$#0"]}, "l/#1", ["#0"], "l/#0", ["#1"]),
        ({"l": [1, 2, "$#01"]}, "l/#2", ["#1"], "l/#1", ["#2"]),
    ],
)
def test_each_reference_is_one_edge_between_siblings(tree, node, iref_i, referee, iref_o):
    root = rc.toiev(tree)
    rc.mark_ref_rec(root, root, "")
    assert root[node].iRefI == iref_i
    assert root[referee].iRefO == iref_o


def test_relative_reference_wins_and_deeper_nodes_get_no_edge():
    root = rc.toiev({"x": {"z": 1, "w": "$z"}, "z": 2, "a": {"b": {"c": 1}}, "d": "$a/b/c"})
    rc.mark_ref_rec(root, root, "")
    assert root["x/w"].v == "${x/z}"
    assert not root["z"].has("hasRef")
    assert not root["a/b"].has("iRefO") and not root["a/b/c"].has("iRefO")


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "tree, message",
    [
        ({"a": {"b": "$a"}}, 'can not reference itself or parents "$a" at key "a/b"'),
        ({"a": "$a"}, 'can not reference itself or parents "$a" at key "a"'),
        ({"l": [1, "$#-1"]}, 'can not reference itself or parents "$#-1" at key "l/#1"'),
        ({"a": "$zz"}, 'can not find the reference "$zz" at key "a"'),
        ({"a": {"b": 1}, "c": "$a/q+1"}, 'can not find the reference "$a/q" at key "c"'),
    ],
)
def test_bad_references_are_refused(tree, message):
    root = rc.toiev(tree)
    with pytest.raises(Exception) as info:
        rc.mark_ref_rec(root, root, "")
    assert type(info.value) is Exception
    assert str(info.value) == message


def test_references_before_a_failure_stay_rewritten():
    root = rc.toiev({"a": 1, "b": "$a+$nope"})
    with pytest.raises(Exception, match="can not find"):
        rc.mark_ref_rec(root, root, "")
    assert root["b"].v == "${a}+$nope"
    assert root["a"].hasRef


def test_climax_error_names_the_key_and_chains_the_assertion():
    root = rc.toiev({"a": "$b/!c", "b": {"!c": 1}})
    with pytest.raises(Exception) as info:
        rc.mark_ref_rec(root, root, "")
    assert str(info.value) == 'mark_ref_rec climax error at at key "a"\nkey "b/!c" climax should only be at start'
    assert type(info.value.__cause__) is AssertionError


def test_climax_check_is_off_under_optimize():
    code = (
        "import kelvra.Base.run_core as rc\n"
        "root = rc.toiev({'a': '$b/!c', 'b': {'!c': 1}})\n"
        "rc.mark_ref_rec(root, root, '')\n"
        "print(root['a'].v, root['a'].iRefI)\n"
    )
    out = run_python(code, optimize=True)
    assert out.stdout.strip() == "${b/!c} ['b']"


@pytest.mark.parametrize(
    "tree, item, message_key",
    [
        ({"a": "$b", "b": "$a"}, None, "a"),
        ({"z": "$a", "a": "$b", "b": "$a"}, None, "z"),
        ({"x": {"p": "$q", "q": "$p"}}, "x", "p"),
        ({"l": ["$#1", "$#0"]}, "l", "#0"),
    ],
)
def test_loops_name_the_first_child_left(tree, item, message_key):
    root = rc.toiev(tree)
    rc.mark_ref_rec(root, root, "")
    node = root if item is None else root[item]
    before = node.v
    with pytest.raises(Exception) as info:
        if item is None:
            rc.topo_VOL_dict(root.v)
        else:
            rc.topo_KAHN(node)
    assert type(info.value) is Exception
    assert str(info.value) == 'during topo KAHN , at around key "{}" has a loop'.format(message_key)
    assert node.v is before and not node.has("order")


def test_order_pairs_add_edges_and_skip_missing_keys():
    root = rc.toiev({"a": 1, "b": 2, "x": {"p": 1, "q": 2}})
    rc.mark_ref_extra(root, [["b", "a"], ["a", "zz"], ["zz"], ["x/q", "x/p"]])
    assert root["b"].iRefO == ["a"] and root["a"].iRefI == ["b"]
    assert root["x/q"].iRefO == ["x/p"] and root["x/p"].iRefI == ["x/q"]
    rc.topo_KAHN(root["x"])  # whole key strings name no sibling inside x
    assert list(root["x"].v) == ["p", "q"]
    assert list(rc.topo_VOL_dict(root.v)) == ["b", "x", "a"]
    with pytest.raises(IndexError):
        rc.mark_ref_extra(root, [["a"]])
    lst = rc.toiev({"l": [1, 2]})
    rc.mark_ref_extra(lst, [["l/#1", "l/#0"]])
    assert lst["l/#0"].iRefI == ["l/#1"]
    rc.topo_KAHN(lst["l"])  # names of another form are no sibling edges of the list
    assert lst["l"].order == [0, 1]


def test_order_pair_failure_names_the_pair(monkeypatch):
    root = rc.toiev({"a": 1, "b": 2})
    real = rc.get_key_str

    def failing(r, s, *m):
        if s == "b":
            raise KeyError("b is gone")
        return real(r, s, *m)

    monkeypatch.setattr(rc, "get_key_str", failing)
    with pytest.raises(Exception) as info:
        rc.mark_ref_extra(root, [["a", "b"]])
    assert str(info.value) == "during handling second extra order key ['a', 'b'] \n'b is gone'"
    assert type(info.value.__cause__) is KeyError


# ---------------------------------------------------------------- topological order


def nodes(*names, **iref_i):
    made = {n: rc.IEV(i) for i, n in enumerate(names)}
    for n, before in iref_i.items():
        for b in before:
            made[n].add_iRefI(b)
            if b in made:
                made[b].add_iRefO(n)
    return made


def test_kahn_queue_is_first_in_first_out():
    kiev = nodes("a", "b", "c", "d", b=["d"], c=["a", "zz"])
    out = rc.topo_KAHN_dict_iev(kiev)
    assert list(out) == ["a", "d", "c", "b"]
    assert all(out[k] is kiev[k] for k in kiev) and list(kiev) == ["a", "b", "c", "d"]
    assert kiev["c"].rRefI == [] and kiev["c"].iRefI == ["a", "zz"]
    assert rc.topo_KAHN_dict_iev({}) == {}


def test_list_sort_keeps_elements_and_sets_order():
    liev = [rc.IEV(0), rc.IEV(1)]
    liev[0].add_iRefI("#1")
    liev[1].add_iRefO("#0")
    assert rc.topo_KAHN_list_iev(liev) == [1, 0]
    assert rc.topo_KAHN_list_iev([rc.IEV(i) for i in range(3)]) == [0, 1, 2]
    assert rc.topo_KAHN_list_iev([]) == []


def test_topo_kahn_orders_every_container_below():
    root = rc.toiev({"l": [{"b": "$a", "a": 1}, {"d": 1}], "x": 5})
    rc.mark_ref_rec(root, root, "")
    rc.topo_KAHN(root["l"])
    assert root["l"].order == [0, 1]
    assert list(root["l/#0"].v) == ["a", "b"]
    leaf = root["x"]
    rc.topo_KAHN(leaf)
    assert not leaf.has("order") and leaf.v == 5


def test_mappings_other_than_dicts_are_walked_through_their_item_pairs():
    # Run apart: items that were not 2-tuples used to be indexed blindly and crashed the process.
    code = (
        "import kelvra.Base.run_core as rc\n"
        "class Pairs:\n"
        "    def __init__(self, items): self.its = items; self.d = {p[0]: p[1] for p in items if type(p) is tuple and len(p) == 2}\n"
        "    def items(self): return [list(p) if type(p) is tuple and len(p) == 2 else p for p in self.its]\n"
        "    def __getitem__(self, k): return self.d[k]\n"
        "    def __contains__(self, k): return k in self.d\n"
        "    def __iter__(self): return iter(self.d)\n"
        "    def __len__(self): return len(self.its)\n"
        "root = rc.toiev({'s': rc.vol([1]), 'b': '$s', 'a': 1})\n"
        "rc.mark_ref_rec(root, root, '')\n"
        "kiev = Pairs(list(root.v.items()))\n"
        "print(list(rc.topo_KAHN_dict_iev(kiev)), list(rc.topo_VOL_dict(kiev)), list(rc.get_vols_kiev(kiev)))\n"
        "for bad in (('a',), 5, ('a', root.v['a'], 3)):\n"
        "    for fn in (rc.clear_vol_dict, rc.set_vol_dict, rc.mark_vol_dict, rc.topo_VOL_split, rc.get_vols_kiev,\n"
        "               rc.clear_ref_kiev, rc.load_ref_kiev, rc.topo_KAHN_dict_iev):\n"
        "        try:\n"
        "            fn(Pairs([bad]))\n"
        "        except (TypeError, ValueError) as e:\n"
        "            print(type(e).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "['s', 'a', 'b'] ['a', 's', 'b'] ['s']"
    assert lines[1:] == ["ValueError not enough values to unpack (expected 2, got 1)"] * 8 + [
        "TypeError cannot unpack non-iterable int object"] * 8 + ["ValueError too many values to unpack (expected 2)"] * 8


# ---------------------------------------------------------------- sweep hoisting


@pytest.mark.parametrize(
    "tree, expected",
    [
        ({"s1": rc.vol([1]), "b": "$s1", "a": 1, "s2": rc.vol([2]), "c": 2, "d": "$s2"},
         ["a", "c", "s1", "b", "s2", "d"]),
        ({"t": "$s1", "s2": {"v": rc.vol([1]), "r": "$t"}, "s1": rc.vol([2]), "x": 0},
         ["x", "s1", "t", "s2"]),
        ({"s1": rc.vol([1]), "b": "$s1", "s2": {"v": rc.vol([2]), "r": "$b"}, "c": 3},
         ["c", "s1", "b", "s2"]),
        ({"a": "$b", "b": 1, "c": 2}, ["b", "c", "a"]),
        ({}, []),
    ],
)
def test_hoisting(tree, expected):
    root = rc.toiev(tree)
    rc.mark_ref_rec(root, root, "")
    out = rc.topo_VOL_dict(root.v)
    assert list(out) == expected
    assert out is not root.v


def test_hoisting_flags_and_split():
    root = rc.toiev({"s1": rc.vol([1]), "b": "$s1", "a": 1, "s2": rc.vol([2]), "c": 2, "d": "$s2"})
    rc.mark_ref_rec(root, root, "")
    kiev = rc.topo_KAHN_dict_iev(root.v)
    rc.clear_ref_kiev(kiev)
    rc.load_ref_kiev(kiev)
    rc.set_vol_dict(kiev)
    rc.mark_vol_dict(kiev)
    assert {k: getattr(n, "rVolFlag", None) for k, n in kiev.items()} == {
        "s1": 2, "a": None, "s2": 2, "c": None, "b": 1, "d": 1}
    A, B, C = rc.topo_VOL_split(kiev)
    assert (list(A), list(B), list(C)) == (["a", "c"], ["s1"], ["s2", "b", "d"])
    rc.clear_vol_dict(kiev)
    assert [getattr(n, "rVolFlag", None) for n in kiev.values()] == [0, None, 0, None, 0, 0]


def test_get_vols_lists_markers_by_flattened_name():
    f, s, o = rc.vol([1, 2]), rc.vol(len), rc.opt(3)
    root = rc.toiev({"f": f, "dev": {"sweep": [0, 1, s], "o": o}, "x": 1})
    assert rc.get_vols_kiev(root.v) == {"f": f.arg, "dev_sweep_2": len}
    assert rc.get_vols_kiev(root.v, "opt") == {"dev_o": o}
    assert rc.get_vols_iev(root["dev"], "dev") == {"dev_sweep_2": len}
    assert rc.get_vols_iev(root["f"]) == {"": f.arg}
    assert rc.get_vols_iev.__annotations__ == {"return": dict}
    with pytest.raises(TypeError):
        rc.get_vols_iev(rc.toiev({1: f}))


# ---------------------------------------------------------------- flattening


def test_dfs_create_list_post_order_paths_and_positions():
    item = rc.toiev({"a": 1, "b": ["x", "y"]})
    item.v["b"].order = [1, 0]
    for n in (item.v["a"], item.v["b"], item.v["b"].v[0], item.v["b"].v[1], item):
        n.hasRef = True
    item._cabage_key_ = "key"
    L, CK = [], {}
    rc.dfs_create_list(item, L, "key", CK)
    assert [n.v if type(n.v) is not dict else "item" for n in L[:3]] == [1, "y", "x"]
    assert L[3] is item.v["b"] and L[4] is item
    assert [n.path for n in L] == ["key/a", "key/b/#1", "key/b/#0", "key/b", "key"]
    assert CK == {4: "key"}


def test_dfs_create_list_shares_its_default_table_and_needs_order():
    shared = rc.dfs_create_list.__defaults__[1]
    node = rc.IEV(1)
    node._cabage_key_ = "k"
    L = []
    rc.dfs_create_list(node, L)
    rc.dfs_create_list(node, L)
    assert rc.dfs_create_list.__defaults__[1] is shared
    assert shared[0] == "" and shared[1] == ""
    with pytest.raises(AttributeError):
        rc.dfs_create_list(rc.toiev([1]), [])


@pytest.mark.parametrize("idx, expected", [(2, "dev"), (4, "dev"), (5, "freq"), (9, "freq"), (10, "")])
def test_locate_cab(idx, expected):
    assert rc.locate_cab({4: "dev", 9: "freq"}, idx) == expected
    assert rc.locate_cab({}, idx) == ""


# ---------------------------------------------------------------- nodes


def test_node_fields_exist_only_once_written():
    n = rc.IEV(5)
    assert vars(n) == {"v": 5} and rc.isiev(n) and not rc.isiev(5)
    assert not n.has("iRefI") and n.has("v")
    with pytest.raises(TypeError, match=r"^hasattr\(\): attribute name must be string$"):
        n.has(5)
    with pytest.raises(AttributeError):
        n.get_nxt()
    n.add_iRefI("a")
    n.add_iRefI("a")
    assert n.iRefI == ["a"]
    n.add_iRefO("x")
    n.load_ref()
    assert n.rRefI == ["a"] and n.rRefI is not n.iRefI
    assert n.rRefO == ["x"] and n.rRefO is not n.iRefO
    held = n.rRefO
    n.run_ref_clear()
    assert held == [] and n.rRefO is held
    n.init_ref_reset()
    assert n.iRefI == [] and n.iRefO == []
    m = rc.IEV(1)
    m.add_iRefO("y")
    m.load_ref()
    assert not m.has("rRefI") and m.rRefO == ["y"]
    m.add_iRefO("z")
    assert m.rRefO == ["y"]
    m.set_nxt(3)
    assert m.get_nxt() == 3
    m.clear_nxt()
    assert m.get_nxt() is None
    assert rc.IEV.__maj_type__ == "IEV" and not hasattr(rc.IEV, "__mnr_type__")


@pytest.mark.parametrize("value", [(1, 2), {1, 2}, type("Sub", (dict,), {})(a=1), None, "txt"])
def test_toiev_leaves_keep_the_very_object(value):
    node = rc.toiev(value)
    assert node.v is value


def test_toiev_builds_new_containers():
    tree = {"a": [1, {"b": 2}], "e": {}, "f": []}
    root = rc.toiev(tree)
    assert type(root.v) is dict and list(root.v) == ["a", "e", "f"]
    assert root["a/#1/b"].v == 2 and root["a/#1/b"] is root.v["a"].v[1].v["b"]
    assert root.v["e"].v == {} and root.v["f"].v == []
    assert tree == {"a": [1, {"b": 2}], "e": {}, "f": []}


def test_run_copies_of_a_dictionary_keep_only_sibling_edges():
    kiev = nodes("a", "b")
    kiev["b"].add_iRefI("zz")
    rc.load_ref_kiev(kiev)
    assert not kiev["b"].has("rRefI") and not kiev["a"].has("rRefO")
    kiev = nodes("a", "b", b=["a", "zz"])
    rc.load_ref_kiev(kiev)
    assert kiev["b"].rRefI == ["a"] and kiev["a"].rRefO == ["b"]
    rc.clear_ref_kiev(kiev)
    assert kiev["b"].rRefI == [] and kiev["a"].rRefO == []
    liev = [rc.IEV(0), rc.IEV(1)]
    liev[1].add_iRefI("whatever")
    rc.load_ref_liev(liev)
    assert liev[1].rRefI == ["whatever"] and not liev[0].has("rRefI")
    rc.clear_ref_liev(liev)
    assert liev[1].rRefI == []


# ---------------------------------------------------------------- key-string classification


@pytest.mark.parametrize(
    "fn, cur, ref, expected",
    [
        ("is_self_ref_str", "a/b", "a/b", True),
        ("is_self_ref_str", "a/b", "a", True),
        ("is_self_ref_str", "a/b", "", True),
        ("is_self_ref_str", "a/b", "a/b/c", True),
        ("is_self_ref_str", "a/b", "a/c", False),
        ("is_self_ref_str", "a/b", "b", False),
        ("is_outer_ref_str", "a/b", "a/b/c", False),
        ("is_outer_ref_str", "a/b", "a/c", True),
        ("is_outer_ref_str", "a/b", "a", True),
        ("is_brother_ref_str", "a/b", "a/c/d", True),
        ("is_brother_ref_str", "a/b", "x/c", False),
        ("is_brother_ref_str", "a/b/c", "a", False),
        ("brother_ref_str", "a/b", "a/c/d", "a/c"),
        ("brother_ref_str", "x", "y/z", "y"),
    ],
)
def test_key_string_classification(fn, cur, ref, expected):
    assert getattr(rc, fn)(cur, ref) == expected


def test_outer_ref_list_and_brother_errors():
    assert rc.is_outer_ref_list(["a"], ["a", "b"]) is False
    assert rc.is_outer_ref_list(["a", "b"], ["c"]) is True
    with pytest.raises(ValueError, match='key "a" leads to no sibling of key "a/b"'):
        rc.brother_ref_str("a/b", "a")


def test_handle_refs_splits_sibling_edges_from_outer_references():
    assert rc.handle_refs("a/b", ["a/c/d", "a/b/x", "q", "a", "a/c"]) == (["a/c", "a/c"], ["q", "a"])
    assert rc.handle_refs("", ["a"]) == ([], [])


def test_module_names_are_looked_up_when_called(monkeypatch):
    calls = []
    real = rc.handle_refs

    def spy(cur_, refs):
        calls.append((cur_, list(refs)))
        return real(cur_, refs)

    monkeypatch.setattr(rc, "handle_refs", spy)
    root = rc.toiev({"a": 1, "b": "$a"})
    rc.mark_ref_rec(root, root, "")
    assert ("b", ["a"]) in calls and ("", []) in calls


def test_fan_in_and_fan_out_keep_unique_edges_in_input_order():
    tree = {"sum": "+".join("$d%d" % i for i in reversed(range(40))), "hub": 1}
    tree.update({"d%d" % i: "$hub+$hub" for i in range(40)})
    root, ordered, L, CK = order_tree(tree, exos=[["hub", "d3"], ["hub", "d3"]])
    assert root["hub"].iRefO == ["d%d" % i for i in range(40)]
    assert root["sum"].iRefI == ["d%d" % i for i in reversed(range(40))]
    assert root["d3"].iRefI == ["hub"]
    assert list(ordered) == ["hub"] + ["d%d" % i for i in range(40)] + ["sum"]
    assert evaluate(L)[id(root["sum"])] == 80
    assert list(rc.topo_KAHN_dict_iev(root.v))[-1] == "sum" and root["sum"].rRefI == []  # consumed


def test_node_class_belongs_to_the_module():
    assert (rc.IEV.__module__, rc.IEV.__qualname__) == ("kelvra.Base.run_core", "IEV")
