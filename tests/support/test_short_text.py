"""The short texts both ends of the link make of values for console lines and error messages
(wire::short_repr and wire::short_str, reached through the probe module)."""

import re

import numpy as np
import pytest

from kelvra import _probe as probe
from kelvra.Utils import common as cm

from processes import run_python

LIMIT = 200
# "... (at least N characters in all)", N of at most 19 digits.
LONGEST_NOTE = 52


def cut(text, limit=LIMIT):
    return text if len(text) <= limit else text[:limit] + "... (%d characters in all)" % len(text)


class Named:
    def __repr__(self):
        return "Named()"


def _list_inside_itself():
    items = [1]
    items.append(items)
    return items


def _request_inside_itself_through_a_list():
    group = cm.MSET({})
    group.v["again"] = [group]
    return group


ORDINARY = [
    None, True, -2**63, 2**64 + 5, -10**199, 1.5, float("nan"), 1 + 2j, "it's", 'say "a"', "é\n" * 300, b"\x00'\"",
    bytearray(b"'ab"), bytearray(b"'" * 1000), [bytearray(b"'\"\x00" * 1000)] * 2, (), (1,), {"a": [1, (2,)]}, {1, 2},
    frozenset(), frozenset({3}), slice(1, None, "x"),
    cm.OP(cm.OP.SET, {"dev-a": 1}), cm.ERROR("boom"), cm.SEL_ACT(True, [1]), cm.MSET({"x": cm.MSET({})}),
    np.float32(1.5), np.int8(-3), np.datetime64("2020-01-01"), np.arange(3.0), np.array(["a"]), np.str_("abc"),
    ValueError(), ValueError(1), ValueError("a", [2]), KeyError("k"), OSError(2, "gone"), Named(),
    _list_inside_itself(), _request_inside_itself_through_a_list(), ["x" * 10_000] * 100, list(range(100_000)),
]


@pytest.mark.parametrize("value", ORDINARY, ids=[type(v).__name__ for v in ORDINARY])
def test_ordinary_values_print_as_the_interpreter_prints_them(value):
    assert probe.short_repr(value) == cut(repr(value))
    assert probe.short_str(value) == cut(str(value))


@pytest.mark.parametrize(
    "value, text",
    [
        (10**300, "<int of 997 bits>"),
        ([-(10**300)], "[<int of 997 bits>]"),
        (np.zeros((2000, 3)), "<numpy.ndarray of shape (2000, 3) and dtype float64>"),
        (np.bytes_(b"x" * 1000), "<numpy.bytes_ of length 1000>"),
        (cm.SEL_ACT.__new__(cm.SEL_ACT), "<unprintable SEL_ACT object>"),  # its repr fails
    ],
    ids=["int", "int_in_a_list", "large_array", "long_numpy_bytes", "repr_fails"],
)
def test_values_too_large_to_print_are_described(value, text):
    assert probe.short_repr(value) == text


def test_past_the_limit_floats_are_not_formatted_and_the_length_is_a_lower_bound():
    value = [0.1 * i for i in range(1000)]
    text = probe.short_repr(value)
    head, total = re.fullmatch(r"(.{200})\.\.\. \(at least (\d+) characters in all\)", text).groups()
    assert head == repr(value)[:200] and 2 * len(value) < int(total) < len(repr(value))


def test_a_longer_limit_keeps_more():
    assert probe.short_str("x" * 2000, 1000) == "x" * 1000 + "... (2000 characters in all)"
    assert probe.short_str(cm.ERROR("x" * 999), 1000) == "ERROR('" + "x" * 993 + "... (1008 characters in all)"


# Values small in memory whose whole text is enormous or slow to make: each must be made at once,
# with a short text and no memory to speak of.  Each value is built in a fresh process from the code
# given; `nest(n)` makes request objects n levels deep, each holding the next one twice.
HOSTILE = [
    ("a big int referenced 100,000 times", "cm.ERROR([10**4299] * 100_001)", "short_repr",
     "ERROR([<int of 14281 bits>, <int of 14281 bits>, "),
    ("a float referenced 10,000,000 times", "cm.OP('SET', {'dev-a': [-1.2345678901234568e-300] * 10_000_000})",
     "short_repr", "OP('SET', {'dev-a': [-1.2345678901234568e-300, "),
    ("request objects nested 60 levels", "nest(60)", "short_repr", "MSET({'a': MSET({'a': MSET("),
    ("an exception carrying a huge argument", "ValueError('refused', cm.SEL_ACT(True, [10**4299] * 100_000))",
     "short_str", "('refused', SEL_ACT(True, [<int of 14281 bits>, "),
    ("a dict with a huge key", "{(cm.MSET([10**4299] * 100_000),): 1}", "short_repr", "{(MSET([<int of 14281 bits>, "),
]

HOSTILE_CODE = """
    import resource, sys
    from kelvra import _probe as probe
    from kelvra.Utils import common as cm

    def nest(levels):
        x = cm.MSET({"v": [10**4299] * 1000})
        for _ in range(levels):
            x = cm.MSET({"a": x, "b": x})
        return x

    value = eval(sys.argv[1])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    text = getattr(probe, sys.argv[2])(value)
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    print(text)
    """


@pytest.mark.parametrize("code, call, head", [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_values_get_a_short_text_at_once(code, call, head):
    # Each took from 20 s to forever and hundreds of megabytes when whole values were formatted.
    out = run_python(HOSTILE_CODE, code, call, timeout=20)
    grown_kb, text = out.stdout.split("\n", 1)
    text = text.rstrip("\n")
    assert text.startswith(head) and re.search(r"\.\.\. \((at least )?\d+ characters in all\)$", text), text
    assert len(text) <= LIMIT + LONGEST_NOTE
    assert int(grown_kb) < 64 * 1024
