"""Root: sorting, channel keys and point generation."""

import collections.abc

import pytest

from kelvra.Base import run_core as rc

TOKEN = "!ROLL"


def sorted_root(root, base, trace=None, point=None):
    root.base.update(base)
    root.TRACE.update(trace or {})
    root.POINT.update(point or {})
    root.sort()
    return root


# ---------------------------------------------------------------- two sweeps with dependent settings

def two_sweeps(root):
    return sorted_root(root, {
        "!A": rc.vol([1, 2]),
        "!B": rc.vol([10, 20, 30]),
        "!C": "${!A} + ${!B}",
        "D": 5,
    })


def test_two_sweep_walk_points_in_order(root):
    two_sweeps(root)
    assert list(root.s) == ["D", "!A", "!B", "!C"]
    assert list(root.sta) == ["D"] and list(root.dyn) == ["!A", "!B", "!C"]
    assert root.dynstart == 1 and root.CabTab == {0: "D", 1: "!A", 2: "!B", 3: "!C"}
    points = list(root.gen([], 0))
    assert [list(p.items()) for p in points] == [
        [(TOKEN, True), ("D", 5), ("!A", 1), ("!B", 10), ("!C", 11)],
        [("!B", 20), ("!C", 21)],
        [("!B", 30), ("!C", 31)],
        [(TOKEN, True), ("!A", 2), ("!B", 10), ("!C", 12)],
        [("!B", 20), ("!C", 22)],
        [("!B", 30), ("!C", 32)],
    ]
    # the token marked after the last pass waits for the next walk; referenced values stay on the board
    assert root.cabage == {TOKEN: True}
    assert root.vb == {"!A": 2, "!B": 30}
    assert root.total() == 6 and root.chunk_size() == 3
    assert root.get_vols() == {"!A": [1, 2], "!B": [10, 20, 30]}


def test_partial_walk_and_leftover_token(root):
    two_sweeps(root)
    list(root.gen([], 0))
    root.disable_roll()
    points = list(root.gen([], root.dynstart))
    # the token left by the finished walk goes out with the first point, and no later point has one
    assert list(points[0]) == [TOKEN, "!A", "!B", "!C"]
    assert all(TOKEN not in p for p in points[1:])
    assert len(points) == 6 and root.cabage == {}


def test_roll_off_and_stop_position(root):
    two_sweeps(root)
    root.roll = False
    # tp = 2 walks positions 0 and 1 only; a positive tp at the start yields cabage at once
    assert list(root.gen([], 0, 2)) == [{"D": 5, "!A": 1}, {"!A": 2}]
    assert list(root.gen([], 3, 2)) == [{}]
    # a start at or past the end yields one point holding whatever cabage holds
    root.cabage["x"] = 1
    assert list(root.gen([], 99)) == [{"x": 1}]


# ---------------------------------------------------------------- a larger tree, table driven

BIG_TREE = {
    "w": [5, "2*3"],
    "!f": rc.vol([1, 2]),
    "!g": {"amp": "${!f} * 2", "seq": [1, "${!f}+1", 3]},
    "!p": rc.vol(["a", "b"]),
    "!q": rc.vol(lambda: [0.5]),
    "!h": "${!q} * 10",
    "k": {"z": "${k/y} + 1", "y": 4},
}

# (keys of the point in order, values that differ from the previous point's)
BIG_WALK = [
    ([TOKEN, "w", "k", "!f", "!g", "!p", "!q", "!h"],
     {"w": [5, 6], "k": {"y": 4, "z": 5}, "!f": 1, "!g": {"amp": 2, "seq": [1, 2, 3]}, "!p": "a", "!q": 0.5,
      "!h": 5.0}),
    ([TOKEN, "!p", "!q", "!h"], {"!p": "b"}),
    ([TOKEN, "!f", "!g", "!p", "!q", "!h"], {"!f": 2, "!g": {"amp": 4, "seq": [1, 3, 3]}, "!p": "a"}),
    ([TOKEN, "!p", "!q", "!h"], {"!p": "b"}),
]


def test_big_tree_walk_table(root):
    sorted_root(root, BIG_TREE)
    assert list(root.sta) == ["w", "k"] and list(root.dyn) == ["!f", "!g", "!p", "!q", "!h"]
    assert root.total() == 4 and root.chunk_size() == 1
    points = list(root.gen([], 0))
    assert len(points) == len(BIG_WALK)
    state = {}
    for point, (keys, changed) in zip(points, BIG_WALK):
        assert list(point) == keys
        state.update(changed)
        for k in keys:
            if k != TOKEN:
                assert point[k] == state[k], k
    # the dictionary container is rebuilt in its evaluation order: y before z, which reads it
    assert list(points[0]["k"]) == ["y", "z"]


def test_opt_markers_start_the_dynamic_part(root):
    m = rc.opt(0)
    m.optv = 0.25
    sorted_root(root, {"a": 1, "!o": {"x": m}, "b": 2})
    assert root.get_opts() == {"!o_x": m} and root.get_vols() == {}
    assert list(root.sta) == ["a", "b"] and list(root.dyn) == ["!o"]
    assert root.total() == 1 and root.chunk_size() == 1
    assert list(root.gen([], root.dynstart)) == [{TOKEN: True, "!o": {"x": 0.25}}]


def test_empty_sweep_yields_nothing_and_keeps_cabage(root):
    sorted_root(root, {"a": 7, "!s": rc.vol([])})
    assert root.total() == 0
    assert list(root.gen([], 0)) == []
    assert root.cabage == {TOKEN: True, "a": 7}


def test_before_sort(root):
    root.base["!s"] = rc.vol([1, 2])
    assert root.get_vols() == {} and root.get_opts() == {} and root.total() == 1


# ---------------------------------------------------------------- channels

def test_channel_numbering_and_rewrites(root):
    root.defs["dev"] = "mapped"
    sorted_root(
        root,
        {"a": {"b": 1}, "t2": 3},
        trace={"t1": "1", "*t2": "2", "t3": "$t1 + $t1"},
        point={"p1": "${a/b} + $t3 + &dev-volt", "*p2": "$t2 * &{x/y}", "zz": "$p2"},
    )
    assert root.rec_key_TRACE == ["t1", "t3"] and root.rec_key_POINT == ["p1", "zz"]
    assert root.CHANNEL_NAMES == ["t1", "t3", "p1", "zz"]
    assert root.CHANNEL_NAMES_SHOT == ["t1", "t2", "t3", "p1", "p2", "zz"]
    assert root.lcm == 4
    idx = {k: r.rec_idx for k, r in {**root.TRACE_SHOT, **root.POINT_SHOT}.items()}
    assert idx == {"t1": 0, "t2": -1, "t3": 1, "p1": 2, "p2": -1, "zz": 3}
    assert str(root.TRACE_SHOT["t3"]) == 'self.Temp["CHANNEL-t1" ]  + self.Temp["CHANNEL-t1" ] '
    assert str(root.POINT_SHOT["p1"]) == (
        'gkstr(self.Temp ,"a/b") + self.Temp["CHANNEL-t3" ]  + q_method("mapped-volt")')
    # a setting wins over a channel of the same name
    assert str(root.POINT_SHOT["p2"]) == 'gkstr(self.Temp ,"t2") * q_method("x/y")'
    assert str(root.POINT_SHOT["zz"]) == 'self.Temp["CHANNEL-p2" ] '
    assert root.ievs["a/b"].hasRef is True and root.ievs["t2"].hasRef is True
    assert root.TRACE["t3"] == "$t1 + $t1"  # the channel dictionaries keep their texts
    # a channel cannot read a later channel of its own table
    with pytest.raises(Exception) as err:
        root.decide_run_keys({"*q": "$later + 1", "later": "1"})
    assert str(err.value) == 'CHANNELS  at key "q" , cant find reference "$later"'
    assert err.value.__cause__ is None
    # point channels may read trace channels; a trace channel cannot read a point channel
    root.TRACE["bad"] = "${p1}"
    with pytest.raises(Exception, match='^CHANNELS  at key "bad" , cant find reference "\\$\\{p1\\}"$'):
        root.sort()


def test_decide_run_keys_with_default_table(root):
    rec, table = root.decide_run_keys({"x": "1", "*y": "2"}, 5)
    assert rec == ["x"] and table["x"].rec_idx == 5 and table["y"].rec_idx == -1


def test_order_pairs_and_show_order(root, capsys):
    root.order(["a", "b", "c"], ["d"], "xyz")
    assert root.exos == [["a", "b"], ["b", "c"], ["x", "y"], ["y", "z"]]
    root.show_order()
    assert capsys.readouterr().out == ""
    sorted_root(root, {"a": 1, "c": 2, "b": 3})
    root.show_order()
    assert capsys.readouterr().out == "a\nb\nc\n"


# ---------------------------------------------------------------- errors

def test_failing_expression_inside_nested_sweeps(root):
    sorted_root(root, {"!A": rc.vol([1]), "!B": rc.vol([1]), "!C": "${!B} / 0"})
    with pytest.raises(Exception) as err:
        list(root.gen([], 0))
    text = str(err.value)
    assert text.startswith(
        'gen : during sweeping at "!A" \n'
        'gen : during sweeping at "!B" \n'
        'gen : during evaluating key "!C" when evaluating : \n"${!B} / 0"\n'
        'eval_str - ')
    assert text.endswith("division by zero")
    chain, e = [], err.value
    while e is not None:
        chain.append(type(e))
        e = e.__cause__
    assert chain[:3] == [Exception, Exception, Exception] and chain[-1] is ZeroDivisionError


def test_failure_before_any_sweep_is_not_wrapped_by_a_sweep(root):
    sorted_root(root, {"a": "1/0", "!s": rc.vol([1])})
    with pytest.raises(Exception) as err:
        next(root.gen([], 0))
    assert str(err.value).startswith('gen : during evaluating key "a" when evaluating : \n"1/0"\n')


# ---------------------------------------------------------------- the generator protocol

def test_generator_protocol(root):
    two_sweeps(root)
    g = root.gen([], 0)
    assert isinstance(g, collections.abc.Generator)
    assert root.cabage == {}  # lazy: nothing happens before the first point is asked for
    first = next(g)
    assert first[TOKEN] is True
    assert g.send("ignored") == {"!B": 20, "!C": 21}
    g.close()  # GeneratorExit passes unwrapped; the walk's items stay in cabage
    with pytest.raises(StopIteration):
        next(g)
    g = root.gen([], 0)
    next(g)
    with pytest.raises(Exception) as err:
        g.throw(ValueError("from outside"))
    assert str(err.value) == (
        'gen : during sweeping at "!A" \ngen : during sweeping at "!B" \nfrom outside')
    assert isinstance(err.value.__cause__.__cause__, ValueError)


@pytest.mark.parametrize("name", ["gen", "gen_rec"])
def test_declared_types_and_shared_defaults(root, name):
    assert rc.Root.gen.__defaults__[0] is not rc.Root.gen_rec.__defaults__[0]
    with pytest.raises(TypeError, match=r"Argument 'stack' has incorrect type \(expected list, got tuple\)"):
        getattr(root, name)(())
    with pytest.raises(TypeError, match=r"Argument 'idx' has incorrect type \(expected int, got bool\)"):
        getattr(root, name)([], True)
    with pytest.raises(TypeError, match=r"Argument 'tp' has incorrect type \(expected int, got NoneType\)"):
        getattr(root, name)([], 0, None)
