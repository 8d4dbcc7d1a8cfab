"""INSTR and repargs: command templates, the W/Q tables and dash-key routing, met through the
stand-in drivers the way the instrument server meets user drivers (item set and item get)."""

import subprocess
import sys
import os

import numpy as np
import pytest

import kelvra.Instruments.Instrument as instrument
from kelvra.Instruments.Instrument import INSTR, SOCKINSTR, TCPINSTR, repargs

from instr_standin_drivers import Bench, QuietBench


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


@pytest.mark.parametrize(
    "template, value, expected",
    [
        ("VOLT {}", 1.5, "VOLT 1.5"),
        ("P {} {}", [1, 2], "P 1 2"),
        ("P {} {}", (1, 2), "P 1 2"),
        ("P {1} {0!r} {0:>4}", ["a", "b"], "P b 'a'    a"),
        ("P {} {}", [1, 2, 3], "P 1 2"),
        ("D {}", {"a": 1}, "D {'a': 1}"),
        ("L {}", ListSub([1, 2]), "L [1, 2]"),
        ("T {}", TupleSub((1, 2)), "T (1, 2)"),
        ("A {}", np.array([1, 2]), "A [1 2]"),
        ("RESET", [1, 2], "RESET"),
        ("RESET", None, "RESET"),
        ("LIT {{}} {}", 7, "LIT {} 7"),
    ],
)
def test_repargs_fills_templates(template, value, expected):
    assert repargs(template, value) == expected


@pytest.mark.parametrize(
    "template, value, error",
    [
        ("VOLT {}", [], IndexError),
        ("P {} {}", (1,), IndexError),
        ("VOLT {:d}", 1.5, ValueError),
        ("VOLT {name}", 1, KeyError),
    ],
)
def test_repargs_passes_format_errors_on(template, value, error):
    with pytest.raises(error):
        repargs(template, value)


def test_module_body_and_tables():
    names = [n for n in vars(instrument) if not n.startswith("__")]
    assert names == ["pyvisa", "socket", "repargs", "INSTR", "TCPINSTR", "SOCKINSTR"]
    assert INSTR.__bases__ == (object,)
    assert TCPINSTR.__bases__ == SOCKINSTR.__bases__ == (INSTR,)
    for cls in (INSTR, TCPINSTR, SOCKINSTR):
        assert cls.__module__ == "kelvra.Instruments.Instrument"
    assert INSTR.W == INSTR.Q == TCPINSTR.Q == SOCKINSTR.Q == {}
    tables = [INSTR.W, INSTR.Q, TCPINSTR.W, TCPINSTR.Q, SOCKINSTR.W, SOCKINSTR.Q]
    assert len({id(t) for t in tables}) == 6
    # The entries are the plain functions of the class bodies, not bound methods.
    assert TCPINSTR.W == {"set_instrument": TCPINSTR.__dict__["setd"]}
    assert SOCKINSTR.W == {"connect": SOCKINSTR.__dict__["connect"]}
    assert TCPINSTR.setd is TCPINSTR.__dict__["setd"]
    # INSTR takes no arguments and holds nothing.
    obj = INSTR()
    assert vars(obj) == {}
    assert obj.w("x") is None and obj.q("x") is None
    with pytest.raises(TypeError):
        INSTR(1)


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                          timeout=60, check=True).stdout.splitlines()


def test_import_needs_pyvisa_and_nothing_of_the_package():
    assert run_python(
        "import sys\n"
        "import kelvra.Instruments.Instrument\n"
        "print(sorted(n for n in sys.modules if n.startswith('kelvra')))\n"
    ) == ["['kelvra', 'kelvra.Instruments', 'kelvra.Instruments.Instrument']"]
    assert run_python(
        "import sys\n"
        "sys.modules['pyvisa'] = None\n"
        "try:\n"
        "    import kelvra.Instruments.Instrument\n"
        "except ImportError as e:\n"
        "    err = e if isinstance(e, ModuleNotFoundError) else e.__cause__\n"
        "    print(type(err).__name__, err)\n"
    ) == ["ModuleNotFoundError import of pyvisa halted; None in sys.modules"]


@pytest.fixture
def bench():
    return Bench()


@pytest.mark.parametrize(
    "key, value, sent",
    [
        ("volt", 1.5, [("w", "VOLT 1.500\n")]),
        ("volt", np.float64(0.25), [("w", "VOLT 0.250\n")]),
        ("pair", [1, 2], [("w", "PAIR 1 2\n")]),
        ("pair", (1, "b"), [("w", "PAIR 1 b\n")]),
        ("swap", [1, 2], [("w", "SWAP 2,1\n")]),
        ("literal", 5, [("w", "LIT {x}\n")]),
        ("fixed", None, [("w", "RESET\n")]),
        ("off", 5, []),
        ("count", 5, []),
    ],
)
def test_set_fills_write_templates(bench, key, value, sent):
    assert bench.__setitem__(key, value) is None
    assert bench.sent == sent
    assert bench.calls == []


def test_set_calls_plain_functions_with_the_instance(bench):
    arr = np.array([1.0, 2.0])
    lst = ListSub([3, 4])
    for value in ([], (), [1, 2], (1,), 7, "ab", arr, lst, None, {"a": 1}):
        bench["level"] = value
    assert [args for _, args in bench.calls] == [(), (), (1, 2), (1,), (7,), ("ab",), (arr,), (lst,), (None,), ({"a": 1},)]
    assert bench.calls[6][1][0] is arr and bench.calls[7][1][0] is lst
    assert bench.sent == []
    # A subclass that overrides the method still reaches Bench.level through the inherited table.
    quiet = QuietBench()
    quiet["level"] = [5]
    assert quiet.calls == [("level", (5,))]


@pytest.mark.parametrize(
    "key, answer, sent",
    [
        ("idn", "answer to *IDN? {}", [("q", "*IDN? {}")]),
        ("status", ("status", "status"), []),
        ("mode", ("status", "mode"), []),
        ("twice", "twicetwice", []),
        ("off", None, []),
    ],
)
def test_get_answers_from_the_query_table(bench, key, answer, sent):
    assert bench[key] == answer
    assert bench.sent == sent


def test_dash_keys_reach_sub_objects(bench):
    bench["ch1-gain"] = 10
    assert bench.ch1.sent == ["GAIN 10\n"]
    assert bench["ch1-gain"] == "ch1:GAIN?"
    # The rest keeps its own dashes: the dictionary gets "lo-hi" whole.
    bench["limits-lo-hi"] = [1, 2]
    assert bench.limits == {"lo-hi": [1, 2]}
    assert bench["limits-lo-hi"] == [1, 2]
    # Nested INSTR objects split again.
    bench.ch1.sub = Bench()
    bench["ch1-sub-volt"] = 2
    assert bench.ch1.sub.sent == [("w", "VOLT 2.000\n")]
    assert bench["ch1-sub-mode"] == ("status", "mode")
    assert bench.sent == []


def test_table_lookup_follows_attribute_rules():
    quiet = QuietBench()
    quiet["volt"] = 1  # W inherited from Bench
    assert quiet["idn"] == "answer to ID?"
    with pytest.raises(KeyError):
        quiet["status"]  # Q replaced whole, never merged
    # An attribute of the object itself comes first.
    quiet.W = {"volt": "V{}"}
    quiet["volt"] = 2
    assert quiet.sent == [("w", "VOLT 1.000\n"), ("q", "ID?"), ("w", "V2")]
    assert "volt" in Bench.W and Bench.W["volt"] == "VOLT {:.3f}\n"


@pytest.mark.parametrize(
    "op, key, error, text",
    [
        ("set", "nope", KeyError, "'nope'"),
        ("get", "nope", KeyError, "'nope'"),
        ("set", "", KeyError, "''"),
        ("set", "pair", IndexError, None),
        ("set", "broken", RuntimeError, "broken entry got 4"),
        ("set", "-volt", AttributeError, None),
        ("get", "-volt", AttributeError, None),
        ("set", "nothere-volt", AttributeError, "'Bench' object has no attribute 'nothere'"),
        ("get", "nothere-volt", AttributeError, "'Bench' object has no attribute 'nothere'"),
        ("set", "count-x", TypeError, None),
        ("get", "count-x", TypeError, None),
        ("set", "ch1-nope", KeyError, "'nope'"),
        ("set", 5, AttributeError, None),
        ("get", 5, AttributeError, None),
    ],
)
def test_failing_keys_send_nothing(bench, op, key, error, text):
    with pytest.raises(error) as err:
        if op == "set":
            bench[key] = [4] if key == "pair" else 4
        else:
            bench[key]
    if text is not None:
        assert str(err.value) == text
    assert bench.sent == [] and bench.ch1.sent == []
