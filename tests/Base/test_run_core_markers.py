"""Sweep and optimisation markers with their value builders, and the small run helpers of run_core."""

import collections.abc
import os
import subprocess
import sys

import numpy as np
import pytest

import kelvra.Base.run_core as rc
import kelvra.Utils.common as cm


# ---------------------------------------------------------------- sweep builders


@pytest.mark.parametrize(
    "builder, args, values",
    [
        ("vlin", (0, 1, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
        ("vlin", (1, 0, 3), [1.0, 0.5, 0.0]),
        ("vspn", (10, 2, 3), [9.0, 10.0, 11.0]),
        ("vspn", (10, 2, 1), [9.0]),
        ("vspn", (10, -2, 3), [11.0, 10.0, 9.0]),
        ("vstp", (10, 2, 0.5), [9.0, 9.5, 10.0, 10.5]),
        ("vstp", (0, -2, -0.5), [1.0, 0.5, 0.0, -0.5]),
        ("vstp", (0, 2, -0.5), []),
        ("vstp", (5, 3, 1), [3.5, 4.5, 5.5]),
    ],
)
def test_builders_make_vols_of_numpy_values(builder, args, values):
    v = getattr(rc, builder)(*args)
    assert type(v) is rc.vol and isinstance(v.arg, np.ndarray) and v.arg.dtype == float
    assert v.arg.tolist() == pytest.approx(values)
    assert cm.get_iter(v.arg) == pytest.approx(values)


@pytest.mark.parametrize("call, error", [(lambda: rc.vlin(0, 1, -1), ValueError), (lambda: rc.vstp(0, 1, 0), ZeroDivisionError)])
def test_builder_errors_come_from_numpy(call, error):
    with pytest.raises(error):
        call()


def test_builder_argument_count():
    with pytest.raises(TypeError) as err:
        rc.vlin(0, 1)
    assert str(err.value) == "vlin() takes exactly 3 positional arguments (2 given)"


# ---------------------------------------------------------------- vol and opt


def test_vol_holds_its_argument_unchanged():
    x = [1, 2]
    v = rc.vol(x)
    assert v.arg is x and v.ret() is x
    assert rc.vol("ab").arg == "ab" and rc.vol(len).arg is len and rc.vol(arg_=range(3)).arg == range(3)
    assert cm.isit(v, "VLX") and cm.m_isit(v, "vol") and not cm.m_isit(v, "opt")


def test_vol_refuses_what_is_neither_iterable_nor_callable():
    with pytest.raises(AssertionError) as err:
        rc.vol(5)
    assert err.value.args == ()


def test_vol_accepts_a_class_registered_as_iterable():
    class Later:
        pass

    collections.abc.Iterable.register(Later)
    assert isinstance(rc.vol(Later()).arg, Later)


def test_vol_sum_is_a_new_list_of_both():
    a, b = rc.vol([1, 2]), rc.vol((3,))
    s = a + b
    assert type(s) is rc.vol and s.arg == [1, 2, 3] and type(s.arg) is list
    assert a.arg == [1, 2] and b.arg == (3,)
    n = rc.vlin(0, 1, 2) + rc.vol([5])
    assert type(n.arg[0]) is np.float64
    with pytest.raises(TypeError):
        rc.vol(range(2)) + rc.vol(len)
    with pytest.raises(AttributeError):
        rc.vol([1]) + rc.opt(0)


def test_opt_marker():
    o = rc.opt(3)
    assert (o.idx, o.optv) == (3, None) and o.ret() is o
    assert rc.opt(idx=0).idx == 0
    assert cm.isit(o, "VLX") and cm.m_isit(o, "opt")


@pytest.mark.parametrize("bad, name", [(True, "bool"), (3.0, "float"), (None, "NoneType"), (np.int64(1), "numpy.int64")])
def test_opt_index_must_be_exactly_an_int(bad, name):
    with pytest.raises(TypeError) as err:
        rc.opt(bad)
    assert str(err.value) == f"Argument 'idx' has incorrect type (expected int, got {name})"


# ---------------------------------------------------------------- chunk containers


def test_empl_and_empd_make_distinct_empty_lists():
    lists = rc.empl(3)
    assert lists == [[], [], []] and len({id(x) for x in lists}) == 3
    assert rc.empl(0) == [] and rc.empl(-2) == []
    with pytest.raises(TypeError):
        rc.empl(2.0)
    d = rc.empd(["a", "b", "a"])
    assert d == {"a": [], "b": []} and list(d) == ["a", "b"] and d["a"] is not d["b"]
    with pytest.raises(TypeError):
        rc.empd([[1]])


# ---------------------------------------------------------------- silent progress bar


def test_quiet_bar_replace_is_a_lazy_silent_generator(capsys):
    g = rc.quiet_bar_replace([1, 2], 5, total=9)
    assert isinstance(g, collections.abc.Generator)
    assert list(g) == [1, 2]
    bad = rc.quiet_bar_replace(5)
    with pytest.raises(TypeError):
        next(bad)
    assert capsys.readouterr() == ("", "")
    with pytest.raises(TypeError) as err:
        rc.quiet_bar_replace()
    assert str(err.value) == "quiet_bar_replace() takes at least 1 positional argument (0 given)"


def test_quiet_bar_replace_forwards_send_and_throw():
    got = []

    def inner():
        try:
            while True:
                got.append((yield len(got)))
        except KeyError as e:
            got.append(("thrown", e.args[0]))
            yield "after"

    g = rc.quiet_bar_replace(inner())
    assert next(g) == 0
    assert g.send("x") == 1
    assert g.throw(KeyError("k")) == "after"
    assert got == ["x", ("thrown", "k")]
    with pytest.raises(StopIteration):
        next(g)


# ---------------------------------------------------------------- settings groups


def test_expand_settings_flattens_groups_in_place_of_the_group():
    inner = cm.MSET({"w": 5})
    st = {"x": 1, "g": cm.MSET({"y": 2, "x": 3, "h": inner}), "z": 4}
    target = {}
    assert rc.expand_settings(st, target) is target
    assert list(target.items()) == [("x", 3), ("y", 2), ("w", 5), ("z", 4)]
    assert isinstance(st["g"], cm.MSET)


def test_expand_settings_errors_keep_earlier_stores():
    target = {}
    with pytest.raises(AttributeError):
        rc.expand_settings(None, target)

    class Pairs:
        def items(self):
            return [("a", 1), ("b", 2, 3)]

    with pytest.raises(ValueError, match="too many values to unpack"):
        rc.expand_settings(Pairs(), target)
    assert target == {"a": 1}
    st = {"a": cm.MSET({"new": 1})}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        rc.expand_settings(st, st)


def test_expand_settings_group_that_holds_itself_raises_recursion_error():
    # Run apart: before the walk was bounded, this overflowed the C stack and killed the process.
    code = (
        "import kelvra.Base.run_core as rc, kelvra.Utils.common as cm\n"
        "g = cm.MSET({'a': 1}); g.v['g'] = g\n"
        "deep = {'x': 0}\n"
        "for i in range(200): deep = {'k%d' % i: cm.MSET(deep)}\n"
        "print(len(rc.expand_settings(deep, {})))\n"
        "try:\n"
        "    rc.expand_settings({'g': g}, {})\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert (out.returncode, out.stdout.split()) == (0, ["1", "RecursionError"]), out.stderr


# ---------------------------------------------------------------- stack and record key


def test_popn_takes_the_topmost_items_in_stack_order():
    stack = [1, 2, 3, 4]
    assert rc.popn(stack, 2) == [3, 4] and stack == [1, 2]
    assert rc.popn(stack, 0) == [] and stack == [1, 2]
    short = [1]
    with pytest.raises(Exception) as err:
        rc.popn(short, 2)
    assert type(err.value) is Exception and str(err.value) == "pop - Stack empty" and short == [1]


def test_record_key():
    k = rc.RK()
    assert (k.rec_idx, k.content) == (-1, "")
    assert str(rc.RK(2, "a*2")) == "a*2"
    assert rc.RK(content_="b").rec_idx == -1
    with pytest.raises(TypeError):
        str(rc.RK(0, 5))
