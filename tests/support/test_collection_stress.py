"""The collector and the runtime's generators, coroutines and functions under stress: a collection
while a body runs, objects used after the collector cleared them, and no reference kept behind by
generators that finish, are closed or are dropped half-way."""

import ctypes
import gc
import inspect
import sys
import weakref

import pytest

from kelvra import _probe as probe
from kelvra.Base import run_core as rc
from loopback import dead_addr
from kelvra.Base import servers

_TP_CLEAR = 51  # Py_tp_clear


def clear(obj):
    """Run the collector's tp_clear on `obj`, as a collection breaking a cycle through it does."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    slot = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), _TP_CLEAR))
    assert slot(obj) == 0


class Holder:
    pass


def _sweeps(root):
    root.base.update({"!A": rc.vol([1, 2]), "!B": rc.vol([10, 20]), "!C": "${!A} + ${!B}"})
    root.sort()
    return root


def _started(g):
    next(g)
    return g


def _sub(n=3):
    yield from range(n)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda r: probe.countdown(3), id="not started"),
        pytest.param(lambda r: _started(probe.countdown(3)), id="suspended"),
        pytest.param(lambda r: _started(rc.quiet_bar_replace(_sub())), id="delegating"),
        pytest.param(lambda r: _started(probe.nested(2)), id="delegating to ours"),
        pytest.param(lambda r: _started(_sweeps(r).gen()), id="Root.gen"),
        pytest.param(lambda r: _started(_sweeps(r).gen_rec([], r.dynstart)), id="Root.gen_rec"),
    ],
)
@pytest.mark.parametrize("then", ["next", "send", "throw", "close"])
def test_cleared_generator_is_finished_and_safe(root, make, then):
    g = make(root)
    clear(g)
    assert not g.gi_suspended
    if then == "close":
        assert g.close() is None
    elif then == "throw":
        with pytest.raises(KeyError):
            g.throw(KeyError("k"))
    else:
        with pytest.raises(StopIteration):
            next(g) if then == "next" else g.send(None)
    assert list(g) == []
    clear(g)
    del g
    gc.collect()


def test_cleared_coroutine_refuses_to_run_and_closes():
    c = servers.Server("side").setitem("a", 1)
    clear(c)
    with pytest.raises(RuntimeError, match="cleared"):
        c.send(None)
    with pytest.raises(RuntimeError, match="cleared"):
        c.throw(KeyError("k"))
    assert c.close() is None
    del c
    gc.collect()


def test_cleared_function_can_still_be_called():
    cls = probe.make_selfref_class()
    f = cls.kind
    clear(f)
    assert f.__defaults__ is None and f.__module__ is None
    assert str(inspect.signature(f)) == "(self, of)"
    with pytest.raises(TypeError, match="positional argument"):
        cls().kind()
    assert cls().kind(5) == 5
    del f, cls
    gc.collect()


# ---------------------------------------------------------------- a collection while the body runs


def test_collection_inside_a_running_generator_keeps_its_frame():
    # the generator is reachable only through a cycle and the loop driving it; the sub-iterator
    # collects and even clears the running generator: it goes on as if nothing happened
    def sub(h):
        for i in range(3):
            gc.collect()
            clear(h.g)
            yield i

    x = Holder()
    x.g = rc.quiet_bar_replace(sub(x))
    g = x.g
    del x
    assert list(g) == [0, 1, 2]


def test_collection_inside_a_sweep_of_a_controller_in_a_cycle():
    def values():
        gc.collect()
        return [1, 2]

    root = _sweeps(rc.Root(dead_addr(), 200))
    root.base["!A"] = rc.vol(values)
    root.sort()
    root.points = root.gen()
    points = root.points
    gone = weakref.ref(root)
    del root
    assert [dict(p).get("!C") for p in points] == [11, 21, 12, 22]
    del points
    gc.collect()
    assert gone() is None


def test_close_by_the_collector_runs_the_sub_iterators_cleanup():
    # finalisation before clearing: the suspended sub-generator's finally still sees its objects
    seen = []

    def sub(x):
        try:
            yield 1
        finally:
            seen.append(x.tag)

    for _ in range(3):
        x = Holder()
        x.tag = "tagged"
        x.g = rc.quiet_bar_replace(rc.quiet_bar_replace(sub(x)))
        next(x.g)
        del x
        gc.collect()
    assert seen == ["tagged"] * 3


def test_many_cycles_with_the_collector_at_every_allocation(root):
    _sweeps(root)
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        refs = []
        for i in range(300):
            x = Holder()
            x.g = [probe.countdown(3), probe.nested(2), rc.quiet_bar_replace(iter([x])), root.gen()][i % 4]
            x.f = probe.make_selfref_class()
            x.c = servers.Server("side").setitem("a", x)
            if i % 2:
                next(x.g)
            refs.append(weakref.ref(x))
            del x
        assert len(list(root.gen())) == 4
    finally:
        gc.set_threshold(*old)
    gc.collect()
    assert all(r() is None for r in refs)


# ---------------------------------------------------------------- nothing kept behind


def _exhaust(g):
    for _ in g:
        pass


def _half(g):
    next(g)


def _close(g):
    next(g)
    g.close()


def _throw(g):
    next(g)
    with pytest.raises(KeyError):
        g.throw(KeyError("k"))


@pytest.mark.parametrize("use", [_exhaust, _half, _close, _throw, lambda g: None])
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda a: probe.triple(a, a, a), id="triple"),
        pytest.param(lambda a: rc.quiet_bar_replace([a, a]), id="delegating"),
        pytest.param(lambda a: rc.quiet_bar_replace(probe.triple(a, a, a)), id="delegating to ours"),
    ],
)
def test_generators_release_their_arguments(make, use):
    arg = Holder()
    before = sys.getrefcount(arg)
    for _ in range(20000):
        use(make(arg))
    assert sys.getrefcount(arg) == before


@pytest.mark.parametrize("use", [_exhaust, _half, _close])
def test_controller_walks_release_their_state(root, use):
    _sweeps(root)
    use(root.gen())  # warm-up: caches made at the first walk
    gc.collect()
    refs, objects = sys.getrefcount(root), len(gc.get_objects())
    for _ in range(3000):
        use(root.gen())
    gc.collect()
    assert sys.getrefcount(root) == refs
    # A walk that kept anything would leave thousands of objects behind; the process's other threads
    # may free or make one or two meanwhile.
    assert abs(len(gc.get_objects()) - objects) < 100
