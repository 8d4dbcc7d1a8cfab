"""SNAP, the data of one display mode: channel names, seven layers of history, the settings record of
each pair shown, and the settling of the current pair."""

import math
import textwrap

import numpy as np
import pytest

from kelvra.Utils.grapher import SNAP

from processes import run_python

EMPTY2 = [[], []]


def snap(names=("A", "B"), pair=None):
    s = SNAP()
    s.setCN(list(names))
    if pair is not None:
        s.curr_xy = pair
    return s


def test_new_snapshot():
    s = SNAP()
    assert list(vars(s)) == ["depth", "D", "CN", "lCN", "xyfm", "curr_xy"]
    assert (s.depth, s.CN, s.lCN, s.xyfm, s.curr_xy) == (7, [], 0, {}, (None, None))
    assert s.D == [[]] * 7 and len({id(layer) for layer in s.D}) == 7
    assert s.getData(0) == ([], []) and s.xyfm == {}
    assert s.update_curr() == (None, None) and s.curr_xy == (None, None)
    assert list(SNAP.forms) == SNAP.forms_keys == ["mag", "phase", "real", "imag", "rot"]


def test_points_fill_the_newest_layer_and_roll_pushes_it_back():
    s = snap()
    s.up([1, 2])
    s.up([3, 4])
    assert s.D[0] == [[1, 3], [2, 4]] and s.D[1:] == [EMPTY2] * 6
    s.roll()
    assert s.D[0] == EMPTY2 and s.D[1] == [[1, 3], [2, 4]] and len(s.D) == 7
    for _ in range(5):
        s.roll()
    assert s.D[6] == [[1, 3], [2, 4]]
    s.roll()
    assert s.D == [EMPTY2] * 7
    # every layer and channel list is its own object
    assert len({id(ch) for layer in s.D for ch in layer}) == 14


def test_traces_push_a_layer_of_arrays():
    s = snap()
    s.up([1, 2])
    a, b = [1.0, 2.0], (3, 4, 5)
    s.ut([a, b])
    assert s.D[1] == [[1], [2]] and len(s.D) == 7
    assert [type(e) for e in s.D[0]] == [np.ndarray, np.ndarray]
    np.testing.assert_array_equal(s.D[0][0], a)
    np.testing.assert_array_equal(s.D[0][1], b)
    for i in range(7):
        s.ut([[i], [i]])
    assert [layer[0][0] for layer in s.D] == [6, 5, 4, 3, 2, 1, 0]


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "entry, after",
    [
        ([1], [1, 9]),
        (np.array([1.0]), np.array([1.0, 9.0])),
        (np.array([[1, 2]]), np.array([1, 2, 9])),  # np.append flattens
        (ListSub([1]), ListSub([1])),  # only exact types take values
        ((1,), (1,)),
        ("text", "text"),
    ],
)
def test_up_appends_by_exact_entry_type(entry, after):
    s = snap(["A"])
    s.D[0][0] = entry
    s.up([9])
    got = s.D[0][0]
    assert type(got) is type(after)
    np.testing.assert_array_equal(got, after)
    if type(entry) is list:
        assert got is entry  # appended in place


def test_set_channel_names():
    s = snap()
    names = ["A", "B"]
    s.up([1, 2])
    s.setCN(names)  # equal names: data stays
    assert s.D[0] == [[1], [2]]
    s.setCN(["B", "A"])  # the order counts
    assert s.CN == ["B", "A"] and s.lCN == 2 and s.D == [EMPTY2] * 7
    s.setCN(names)
    assert s.CN == names and s.CN is not names
    s.setCN(["A", "B", "C"])
    assert s.D[0] == [[], [], []] and s.lCN == 3
    with pytest.raises(AttributeError):
        s.setCN(("X",))
    assert s.CN == ["A", "B", "C"]


def test_clear_keeps_names_pairs_and_settings():
    s = snap(pair=("A", "B"))
    s.setfx("phase")
    s.up([1, 2])
    s.clear()
    assert s.D == [EMPTY2] * 7 and s.CN == ["A", "B"]
    assert s.curr_xy == ("A", "B") and s.xyfm[("A", "B")]["fx"] == "phase"


@pytest.mark.parametrize("method, values", [("up", [1, 2, 3]), ("up", [1]), ("ut", [[1]]), ("ut", [[1], [2], [3]])])
def test_wrong_number_of_values_is_refused_before_any_change(method, values):
    s = snap()
    s.up([5, 6])
    with pytest.raises(AssertionError) as err:
        getattr(s, method)(values)
    assert str(err.value) == ""
    assert s.D[0] == [[5], [6]] and s.D[1] == EMPTY2


def test_without_assertions_surplus_is_ignored_and_shortage_fails_midway():
    code = textwrap.dedent(
        """
        from kelvra.Utils.grapher import SNAP
        s = SNAP(); s.setCN(["A", "B"])
        s.up([1, 2, 3])
        print(s.D[0])
        try:
            s.up([4])
        except IndexError:
            print("IndexError", s.D[0])
        try:
            s.ut([[7]])
        except IndexError:
            print("IndexError", s.D[0][0].tolist(), s.D[0][1], s.D[1])
        """
    )
    out = run_python(code, optimize=True).stdout
    assert out.splitlines() == [
        "[[1], [2]]",
        "IndexError [[1, 4], [2]]",
        "IndexError [7] [] [[1, 4], [2]]",
    ]


def test_settings_records_per_pair():
    s = snap(["A", "B", "C"], pair=("A", "B"))
    assert s.tplt() == {"fx": "real", "fy": "mag", "rx": 0, "ry": 0}
    assert s.tplt() is not s.tplt()
    assert s.check() == 0 and s.check() == 1
    assert s.fidxs() == (2, 0, 0, 0)
    s.setfx("phase")
    s.setry("anything")
    assert s.fidxs() == (1, 0, 0, "anything")
    rec = s.getf()
    assert rec is s.xyfm[("A", "B")] and list(rec) == ["fx", "fy", "rx", "ry"]
    s.curr_xy = ("B", "A")
    assert s.fidxs() == (2, 0, 0, 0)  # a new pair gets its own record
    s.setfy("rot")
    s.setrx(0.5)
    assert s.xyfm == {
        ("A", "B"): {"fx": "phase", "fy": "mag", "rx": 0, "ry": "anything"},
        ("B", "A"): {"fx": "real", "fy": "rot", "rx": 0.5, "ry": 0},
    }
    s.curr_xy = (None, None)
    assert s.check() == 0 and (None, None) in s.xyfm
    s.getf()["fx"] = "nope"
    with pytest.raises(ValueError):
        s.fidxs()


def test_get_data_applies_the_forms_of_the_pair():
    s = snap(pair=("A", "B"))
    s.D[0] = [[3 + 4j], [1, -1]]
    x, y = s.getData(0)
    np.testing.assert_array_equal(x, [3.0])
    np.testing.assert_array_equal(y, [1, 1])
    s.setfx("imag")
    s.setfy("phase")
    x, y = s.getData(0)
    np.testing.assert_array_equal(x, [4.0])
    np.testing.assert_allclose(y, [0, math.pi])
    x, y = s.getData(6)
    assert x.size == y.size == 0
    with pytest.raises(IndexError):
        s.getData(7)
    s.setfx("nope")
    with pytest.raises(KeyError):
        s.getData(0)


@pytest.mark.parametrize(
    "values, ang, expected",
    [([1j], math.pi / 2, [-1.0]), ([1 + 2j, 3], 0, [1.0, 3.0]), ([2], math.pi, [-2.0]), ([1 + 1j], math.pi / 4, [0.0])],
)
def test_rot_form(values, ang, expected):
    got = SNAP.forms["rot"](values, ang)
    assert isinstance(got, np.ndarray)
    np.testing.assert_allclose(got, expected, atol=1e-12)


def test_get_data_without_a_pair_or_with_a_missing_name():
    s = snap(pair=(None, "B"))
    assert s.getData(0) == ([], []) and s.xyfm == {}
    s.curr_xy = ("Z", "B")
    with pytest.raises(ValueError):
        s.getData(0)
    s = snap(["A"], pair=("A", "A"))
    s.D[0] = [["text"]]
    with pytest.raises(TypeError):
        s.getData(0)


@pytest.mark.parametrize(
    "names, before, args, after, result",
    [
        (["A", "B", "C"], (None, None), (), ("A", "B"), (0, 1)),
        (["A"], (None, None), (), ("A", "A"), (0, 0)),
        ([], (None, None), (), (None, None), (None, None)),
        (["B", "C"], ("A", "B"), (), ("B", "B"), (0, 0)),
        (["A", "B", "C"], ("C", "A"), (), ("C", "A"), (2, 0)),
        (["A", "B"], (None, None), ("Z",), ("Z", "B"), (None, 1)),
        (["A", "B"], ("A", "B"), (None, "Q"), ("A", "Q"), (0, None)),
        ([], ("A", "B"), (), (None, None), (None, None)),
    ],
)
def test_update_curr_settles_the_pair(names, before, args, after, result):
    s = snap(names, pair=before)
    assert s.update_curr(*args) == result
    assert s.curr_xy == after


def test_didx_and_a_pair_naming_an_unknown_channel():
    s = snap(["A", "B", "A"])
    assert s.didx("A") == 0 and s.didx(name="B") == 1
    s.update_curr(xn="Z")
    with pytest.raises(ValueError):
        s.getData(0)
