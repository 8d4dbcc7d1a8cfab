"""Ctrl+C during the long walks over a large settings tree: building the node tree, ordering and
hoisting its items, and the controller's whole sort end promptly with KeyboardInterrupt; one that
comes while the controller receives a reply is never lost."""

import gc
import random
import signal
import threading
import time

import pytest

import kelvra.Base.run_core as rc

SETTINGS = 100_000


def large_tree():
    """A settings tree of SETTINGS plain settings side by side (each walk visits every one of them)."""
    return {"s%d" % i: i for i in range(SETTINGS)}


def interrupted(walk):
    """Runs walk() while another thread sends SIGINT to the process as soon as the walk has started;
    True when the walk itself raised KeyboardInterrupt.  The other thread can only act when the walk
    lets it (the walk holds the interpreter's lock), and an interrupt that arrives after the walk
    ended is taken here, so it cannot escape the test.  The cycle collector is paused meanwhile, so
    that its pauses do not delay the interrupt."""
    gc.collect()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    go = threading.Event()
    sender = threading.Thread(target=lambda: (go.wait(), signal.raise_signal(signal.SIGINT)))
    sender.start()
    gc.disable()
    try:
        go.set()
        walk()
    except KeyboardInterrupt:
        return True
    finally:
        gc.enable()
        try:
            sender.join()
            for _ in range(3):  # bytecode, so a pending handler runs inside this block
                pass
        except KeyboardInterrupt:
            pass
        signal.signal(signal.SIGINT, previous)
    return False


def node_tree_walk(done):
    tree = large_tree()
    return lambda: done.append(rc.toiev(tree))


def item_order_walk(done):
    items = rc.toiev(large_tree()).v
    return lambda: done.append(rc.topo_KAHN_dict_iev(items))


def hoist_walk(done):
    items = rc.toiev(large_tree()).v
    return lambda: done.append(rc.topo_VOL_dict(items))


def whole_sort(done, idle_roots):
    root = idle_roots()
    root.base.update(large_tree())

    def walk():
        root.sort()
        done.append(root.seq)

    return walk


@pytest.mark.parametrize("make_walk", [node_tree_walk, item_order_walk, hoist_walk, whole_sort])
def test_interrupt_ends_a_walk_over_a_large_tree(make_walk, idle_roots):
    done = []
    walk = make_walk(done, idle_roots) if make_walk is whole_sort else make_walk(done)
    assert interrupted(walk)
    assert done == []  # the walk never reached its end


def test_walk_runs_again_after_an_interrupt():
    tree = {"a": {"b": [1, "$../c"], "c": 2}, "d": "${a/c}"}
    assert interrupted(node_tree_walk([]))
    root = rc.toiev(tree)
    rc.mark_ref_rec(root, root, "")
    rc.topo_KAHN(root)
    assert list(root.v) == ["a", "d"] and root.v["a"].v["b"].order == [0, 1]


def taken(action, delay):
    """Runs action() while another thread sends SIGINT after `delay` seconds; True when the interrupt
    reached this thread as KeyboardInterrupt, in action or in the bytecode after it."""
    sender = threading.Thread(target=lambda: (time.sleep(delay), signal.raise_signal(signal.SIGINT)))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        sender.start()
        action()
        sender.join()
        for _ in range(3):
            pass
    except KeyboardInterrupt:
        sender.join()
        return True
    finally:
        signal.signal(signal.SIGINT, previous)
    return False


# The interrupts land at random moments of large replies (16 MiB each, so that receiving and copying
# one takes milliseconds): whether the request ends with KeyboardInterrupt or the interrupt comes
# just after it, none may be lost while the reply is copied out of ZeroMQ and freed.
def test_no_interrupt_is_lost_while_a_reply_is_received(value_server):
    srv = value_server({"dev-big": bytes(16 * 2**20)})
    root = rc.Root(srv.addr, 10_000)
    start = time.perf_counter()
    assert len(root.qmethod("dev-big")) == 16 * 2**20
    span = 1.5 * (time.perf_counter() - start)
    rng = random.Random(7)
    lost = [trial for trial in range(30) if not taken(lambda: root.qmethod("dev-big"), rng.uniform(0, span))]
    assert lost == []
    assert len(root.qmethod("dev-big")) == 16 * 2**20  # the link still works
