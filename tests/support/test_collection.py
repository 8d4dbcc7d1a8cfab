"""Reference cycles through the runtime's generators, coroutines and functions are freed by the cycle
collector, as the same cycles through Python's own objects are."""

import gc
import weakref

import pytest

from kelvra import _probe as probe
from kelvra.Base import run_core as rc
from kelvra.Base import servers

from loopback import dead_addr


class Holder:
    pass


def _python_gen(x):
    yield x


def _suspended(g):
    next(g)
    return g


def _triple_cycle(x, started):
    g = probe.triple(x, 1, 2)
    return _suspended(g) if started else g


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda x: _python_gen(x), id="python generator (reference)"),
        pytest.param(lambda x: _triple_cycle(x, False), id="generator not started"),
        pytest.param(lambda x: _triple_cycle(x, True), id="generator suspended"),
        # `yield from` in progress: the sub-iterator holds the cycle
        pytest.param(lambda x: _suspended(rc.quiet_bar_replace(iter([x, 1]))), id="generator delegating"),
        pytest.param(lambda x: _suspended(rc.quiet_bar_replace(probe.triple(x, 1, 2))), id="delegating to ours"),
    ],
)
def test_generator_in_cycle_is_collected(make):
    x = Holder()
    x.g = make(x)
    gone = weakref.ref(x)
    gen_gone = weakref.ref(x.g)
    del x
    gc.collect()
    assert gone() is None and gen_gone() is None


def test_suspended_generator_in_cycle_is_closed_by_the_collector():
    closed = []

    def sub():
        try:
            yield 1
        finally:
            closed.append(True)

    x = Holder()
    x.g = rc.quiet_bar_replace(sub())
    x.keep = x
    assert next(x.g) == 1
    del x
    gc.collect()
    assert closed == [True]


def test_coroutine_in_cycle_is_collected():
    s = servers.Server("side")
    s.pending = s.setitem("a", 1)
    gone, coro_gone = weakref.ref(s), weakref.ref(s.pending)
    del s
    gc.collect()
    assert gone() is None and coro_gone() is None


def test_function_whose_default_is_its_class_is_collected():
    cls = probe.make_selfref_class()
    assert cls().kind() is cls
    gone, func_gone = weakref.ref(cls), weakref.ref(cls.kind)
    del cls
    gc.collect()
    assert gone() is None and func_gone() is None


def test_controller_in_cycle_closes_its_socket():
    root = rc.Root(dead_addr(), 300)
    root.points = root.gen()
    sock = weakref.ref(root.__socket__)
    del root
    gc.collect()
    assert sock() is None


def test_controller_in_cycle_with_a_younger_context_is_collected_without_waiting(tmp_path):
    # The collector finalises the objects of a cycle in the order of its generation lists: a context
    # made after the controller moved to an older generation is finalised first. Terminating it must
    # not wait for the controller's socket, which only the controller's finaliser closes.
    import subprocess
    import sys

    script = tmp_path / "cycle.py"
    script.write_text(
        "import gc\n"
        "from kelvra.Base.run_core import Root\n"
        "r = Root('127.0.0.1:9', 300)\n"
        "gc.collect(0)\n"
        "r.connect()\n"
        "r.me = r\n"
        "del r\n"
        "gc.collect()\n"
        "print('collected')\n"
    )
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "collected"
