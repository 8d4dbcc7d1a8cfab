"""The runtime that every module is built on, exercised through the private probe module."""

import collections.abc
import gc
import importlib
import pickle

import pytest

from kelvra import _probe as probe

from processes import run_python


@pytest.mark.parametrize(
    "args, message",
    [
        (({}, [], "", True), "Argument 'i' has incorrect type (expected int, got bool)"),
        ((None, [], "", 1), "Argument 'd' has incorrect type (expected dict, got NoneType)"),
        ((collections.OrderedDict(), [], "", 1), "Argument 'd' has incorrect type (expected dict, got collections.OrderedDict)"),
        (({}, (), "", 1), "Argument 'l' has incorrect type (expected list, got tuple)"),
    ],
)
def test_declared_types_are_tested_exactly(args, message):
    with pytest.raises(TypeError) as err:
        probe.typed(*args)
    assert str(err.value) == message
    assert probe.typed({}, [], "", 1) == ({}, [], "", 1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.exact2(1), "exact2() takes exactly 2 positional arguments (1 given)"),
        (lambda: probe.exact2(1, 2, 3), "exact2() takes exactly 2 positional arguments (3 given)"),
        (lambda: probe.ranged(1), "ranged() takes at least 2 positional arguments (1 given)"),
        (lambda: probe.ranged(1, 2, 3, 4), "ranged() takes at most 3 positional arguments (4 given)"),
        (lambda: probe.star(), "star() takes at least 1 positional argument (0 given)"),
        (lambda: probe.Base(), "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: probe.Base(1).value(2), "value() takes exactly 1 positional argument (2 given)"),
        (lambda: probe.exact2(1, a=2), "exact2() got multiple values for keyword argument 'a'"),
        (lambda: probe.exact2(1, z=2), "exact2() got an unexpected keyword argument 'z'"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_keywords_star_args_and_kwargs():
    assert probe.star(1, 2, 3, k=4, z=5) == (1, (2, 3), 4, {"z": 5})
    assert probe.ranged(b=2, a=1) == (1, 2, 1)


def test_shared_default_grows_and_is_the_default_object():
    acc = probe.shared.__defaults__[0]
    first = probe.shared("a")
    second = probe.shared("b")
    assert first is second is acc
    assert probe.shared.__defaults__[0][-2:] == ["a", "b"]
    assert probe.shared("c", []) == ["c"]
    assert acc[-1] == "b"


def test_function_metadata_and_pickling():
    f = probe.shared
    assert (f.__name__, f.__qualname__, f.__module__) == ("shared", "shared", "kelvra._probe")
    assert f.__doc__ == "Append x to acc and return acc."
    assert probe.Base.describe.__qualname__ == "Base.describe"
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(probe.Base.describe)) is probe.Base.describe


def test_generator_is_lazy_and_forwards_send():
    g = probe.countdown(3)
    assert isinstance(g, collections.abc.Generator)
    assert next(g) == 3
    assert g.send(10) == 2
    assert next(g) == 1
    with pytest.raises(StopIteration) as stop:
        g.send(5)
    assert stop.value.value == 15
    with pytest.raises(TypeError, match="just-started"):
        probe.countdown(1).send(1)


def test_generator_parameters_are_not_sent_values():
    g = probe.triple(1, 2, ValueError("not thrown"))
    assert next(g)[:2] == (1, 2)
    with pytest.raises(StopIteration) as stop:
        g.send("sent")
    assert stop.value.value == "sent"


def test_generator_error_finishes_it():
    g = probe.countdown(3)
    next(g)
    with pytest.raises(ValueError, match="boom received"):
        g.send("boom")
    with pytest.raises(StopIteration):
        next(g)


def test_generator_throw_and_close():
    g = probe.countdown(3)
    next(g)
    with pytest.raises(KeyError):
        g.throw(KeyError("x"))
    assert list(g) == []
    g = probe.countdown(3)
    next(g)
    g.close()
    assert list(g) == []
    never_started = probe.countdown(3)
    with pytest.raises(KeyError):
        never_started.throw(KeyError)


def test_yield_from_delegates_values_throw_and_result():
    assert list(probe.nested(2)) == ["start", 2, 1, ("inner returned", 0)]
    g = probe.nested(3)
    assert next(g) == "start"
    assert next(g) == 3
    assert g.send(4) == 2
    with pytest.raises(ValueError, match="boom"):
        g.send("boom")


def _python_outer(sub):
    return (yield from sub)


@pytest.mark.parametrize("call", [lambda g: g.send(5), lambda g: g.throw(KeyError("k")), lambda g: g.close()],
                         ids=["send", "throw", "close"])
@pytest.mark.parametrize("outer", [_python_outer, "quiet_bar_replace"], ids=["python (reference)", "ours"])
def test_generator_reentered_from_its_own_body_refuses_and_goes_on(outer, call):
    if outer == "quiet_bar_replace":
        from kelvra.Base import run_core

        outer = run_core.quiet_bar_replace
    box, got = {}, []

    def sub():
        with pytest.raises(ValueError, match="generator already executing"):
            call(box["g"])
        got.append((yield 1))
        got.append((yield 2))

    box["g"] = g = outer(sub())
    assert next(g) == 1
    assert next(g) == 2  # nothing of the refused call reaches the body
    assert got == [None]


def test_deep_recursion_through_functions_raises():
    def down(n):
        return n if n == 0 else probe.apply(down, n - 1)

    assert down(50) == 0
    with pytest.raises(RecursionError):
        down(1_000_000)


def test_context_line_wraps_cause():
    def bad():
        raise KeyError("k")

    with pytest.raises(Exception) as err:
        probe.call_with_context(bad, "bad")
    assert type(err.value) is Exception
    assert str(err.value) == "while calling bad: 'k'"
    assert isinstance(err.value.__cause__, KeyError)
    assert err.value.__suppress_context__

    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.call_with_context(interrupted, "interrupted")


def test_context_line_with_text_utf8_cannot_carry():
    def bad():
        raise KeyError("k")

    with pytest.raises(Exception) as err:
        probe.call_with_context(bad, "b\udcff")
    assert str(err.value) == "while calling b\\udcff: 'k'"
    assert isinstance(err.value.__cause__, KeyError)


def test_assertion_follows_interpreter_flag():
    with pytest.raises(AssertionError, match="^flag is false$"):
        probe.check(False)
    code = "from kelvra import _probe; _probe.check(False); print('passed')"
    out = run_python(code, optimize=True)
    assert out.stdout.strip() == "passed"


def test_print_goes_through_sys_stdout(capsys):
    probe.say("hello", 1, 2.5)
    assert capsys.readouterr().out == "hello 1 2.5\n"


def test_class_from_cpp_subclassed_in_python():
    class Sub(probe.Base):
        def __init__(self):  # no super().__init__
            self.v = 5

        def value(self):
            return self.v * 2

    assert Sub().describe() == "Sub:10"
    assert probe.Base(3).describe() == "Base:3"
    assert probe.Base.__module__ == "kelvra._probe"
    assert pickle.loads(pickle.dumps(probe.Base(4))).v == 4


def test_reload_leaves_module_and_objects():
    base, shared = probe.Base, probe.shared
    importlib.reload(probe)
    assert probe.Base is base and probe.shared is shared
    assert probe.loads == 1


def test_qt_key_override_and_guarded_slot(qtbot, capsys):
    from PyQt5 import QtCore
    from PyQt5.QtTest import QTest

    cls = probe.make_widget_class()
    w = cls()
    qtbot.addWidget(w)
    w.show()
    QTest.keyClick(w, QtCore.Qt.Key_A)
    assert w.keys == [QtCore.Qt.Key_A]

    timer = QtCore.QTimer()
    timer.setSingleShot(True)
    timer.timeout.connect(w.onTick)
    timer.start(0)
    qtbot.waitUntil(lambda: getattr(w, "ticks", 0) == 1)
    qtbot.wait(10)
    assert "tick failed" in capsys.readouterr().err
    del w
    gc.collect()
