import numpy as np
import pytest

from kelvra.Utils.multicharter import box_store as bs

from processes import run_python

KINDS = [(bs.PointDataBox, []), (bs.TraceDataBox, None)]  # (class, content of a fresh roll with no channel)


def snapshot(box):
    """The rolls as nested lists of values, for comparing a box before and after a call."""
    return [[list(ch) for ch in roll] for roll in box.box]


@pytest.mark.parametrize("cls,_", KINDS)
def test_new_box(cls, _):
    b = cls()
    assert (b.CN, b.nc, b.id2n, b.dirty) == ([], 0, {}, True)
    assert b.box == [[]] * 6 and len({id(r) for r in b.box}) == 6
    assert bs.PAUSE_TIME == 1
    assert type(b).__mro__ == (cls, object)


@pytest.mark.parametrize("first,second,cn,kept", [
    ([], ["a", "b"], ["a", "b"], False),
    (["a", "b"], ["a", "b", "a"], ["a", "b"], True),
    ([1, 2], ["1", "2"], ["1", "2"], True),
    (["a", "b"], ["b", "a"], ["b", "a"], False),
    (["a", "b"], ("a",), ["a"], False),
])
def test_set_cn_keeps_rolls_only_for_the_same_names(first, second, cn, kept):
    b = bs.PointDataBox()
    b.set_CN(first)
    b.ap(list(range(len(b.CN))))
    before = snapshot(b)
    b.dirty = False
    b.set_CN(second)
    assert (b.CN, b.nc, b.id2n) == (cn, len(cn), {n: i for i, n in enumerate(cn)})
    assert b.dirty is False
    assert len(b.box) == 6
    if kept:
        assert snapshot(b) == before
    else:
        assert snapshot(b) == [[[] for _ in cn] for _ in range(6)]
        roll = b.box[0]
        roll[0].append("x")  # every channel list is its own object
        assert [len(ch) for ch in b.box[1]] == [0] * len(cn) and [len(ch) for ch in roll[1:]] == [0] * (len(cn) - 1)


def test_points_append_and_roll():
    b = bs.PointDataBox()
    b.set_CN(["a", "b"])
    v = object()
    b.ap((1, 2))
    b.ap([5, v])
    assert snapshot(b)[0] == [[1, 5], [2, v]] and b.box[0][1][1] is v
    b.dirty = False
    b.__roll__()
    assert b.dirty is False
    assert snapshot(b)[:2] == [[[], []], [[1, 5], [2, v]]]
    b.ap([3, 4])
    assert snapshot(b)[:2] == [[[3], [4]], [[1, 5], [2, v]]]
    assert b.get_data(1, "b", "a") == ([2, v], [1, 5]) and b.get_data(1, "b", "a")[0] is b.box[1][1]
    for _ in range(5):
        b.__roll__()
    assert len(b.box) == 6 and snapshot(b)[5] == [[3], [4]]
    b.__roll__()
    assert snapshot(b) == [[[], []]] * 6


def test_traces_shift_and_store_sets_unchanged():
    b = bs.TraceDataBox()
    b.set_CN(["t", "v"])
    sets = [(np.arange(3) + k, np.arange(3) * k) for k in range(7)]
    b.dirty = False
    b.at(sets[0])
    assert b.dirty is True and b.box[0] is sets[0] and b.box[1:] == [[]] * 5
    for s in sets[1:]:
        b.at(s)
    assert len(b.box) == 6 and [r is s for r, s in zip(b.box, sets[::-1])] == [True] * 6
    x, y = b.get_data(0, "v", "t")
    assert x is sets[6][1] and y is sets[6][0]


@pytest.mark.parametrize("cls", [bs.PointDataBox, bs.TraceDataBox])
def test_get_data_of_a_roll_without_data_is_empty(cls):
    b = cls()
    b.set_CN(["a", "b"])
    assert b.get_data(3, "a", "b") == ([], [])
    b.__init_box__()  # the window's clear path empties the rolls this way
    assert b.get_data(0, "b", "b") == ([], [])


@pytest.mark.parametrize("n,x,err", [(6, "a", IndexError), (0, "c", KeyError), (0, 1, KeyError)])
def test_get_data_errors(n, x, err):
    b = bs.TraceDataBox()
    b.set_CN(["a", "b"])
    b.at([[1], [2]])
    with pytest.raises(err):
        b.get_data(n, x, "b")


@pytest.mark.parametrize("cls,method,names,data,message", [
    (bs.PointDataBox, "ap", ["a", "b"], [1, 2, 3],
     "-PointDataBox\n-ap\n-Length Must be same\nthe CN : ['a', 'b']\ngiven data : [1, 2, 3]"),
    (bs.PointDataBox, "ap", ["a", "b"], [1.5],
     "-PointDataBox\n-ap\n-Length Must be same\nthe CN : ['a', 'b']\ngiven data : [1.5]"),
    (bs.TraceDataBox, "at", ["t"], [[1, 2], [3]],
     "-TraceDataBox\n-at\n-Length Must be same\nthe CN : ['t']\ngiven data : [[1, 2], [3]]"),
    (bs.TraceDataBox, "at", [], [[0]],
     "-TraceDataBox\n-at\n-Length Must be same\nthe CN : []\ngiven data : [[0]]"),
])
def test_refused_data_changes_nothing_but_dirty(cls, method, names, data, message):
    b = cls()
    b.set_CN(names)
    getattr(b, method)([0] * len(names) if method == "ap" else [[0]] * len(names))
    before = [list(r) for r in b.box]
    b.dirty = False
    with pytest.raises(AssertionError) as e:
        getattr(b, method)(data)
    assert str(e.value) == message
    assert b.dirty is True
    assert [list(r) for r in b.box] == before


def test_point_without_channels():
    b = bs.PointDataBox()
    b.dirty = False
    b.ap([])
    assert b.dirty is True and b.box == [[]] * 6


@pytest.mark.parametrize("cls,head", [(bs.PointDataBox, "PointDataBox"), (bs.TraceDataBox, "TraceDataBox")])
def test_show_info(cls, head, capsys):
    b = cls()
    b.set_CN(["a", 2])
    b.show_info()
    assert capsys.readouterr().out == head + "\n['a', '2']\n"


OPTIMIZED = """
from kelvra.Utils.multicharter import box_store as bs
p = bs.PointDataBox(); p.set_CN(["a", "b"])
p.ap([7])
print(p.box[0], p.dirty)
try:
    p.ap([1, 2, 3])
except IndexError:
    print("IndexError", p.box[0])
t = bs.TraceDataBox(); t.set_CN(["a", "b"])
t.at(["only"])
print(t.box[0])
"""


def test_length_check_is_an_assertion():
    out = run_python(OPTIMIZED, optimize=True)
    assert out.stdout.splitlines() == ["[[7], []] True", "IndexError [[7, 1], [2]]", "['only']"]
