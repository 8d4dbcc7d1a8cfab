"""Ctrl+C during the long walks over a large settings tree: building the node tree, ordering and
hoisting its items, and the controller's whole sort end promptly with KeyboardInterrupt; one that
comes while the controller receives a reply is never lost.  After an interrupt (or any error a
signal handler raises) anywhere in a request, the next request goes through, and signals that come
during the wait for a reply do not stretch its time-out."""

import gc
import os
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


# ---------------------------------------------------------------- the link after an interrupt

# Sends SIGINT to the process argv[1] at random moments, as Ctrl+C keys pressed by a hand much
# faster than any: argv[2] interrupts, 0.5 to 3 ms apart, every fifth followed by a second one
# within 0.2 ms; from another process, so that the moments do not depend on this interpreter's lock.
CTRL_C_KEYS = """
import os, random, signal, sys, time
pid, count = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(int(sys.argv[3]))
for n in range(count):
    time.sleep(rng.uniform(0.5e-3, 3e-3))
    os.kill(pid, signal.SIGINT)
    if n % 5 == 0:
        time.sleep(rng.uniform(0, 0.2e-3))
        os.kill(pid, signal.SIGINT)
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_ctrl_c_at_random_moments_of_small_requests_leaves_a_working_link(value_server, seed):
    """Interrupts land at random moments of a sweep of small requests: in the send (the binding
    raises after a send that went out), the wait, the reply, the code around them, some while the
    link recovers from the one before.  No request fails other than by the interrupt, and the
    request after the last one (the safe state a script sets after its interrupt) goes through."""
    import subprocess
    import sys

    srv = value_server({"dev-x": 1.5}, limit=120.0)
    root = rc.Root(srv.addr, 10_000)
    failed, interrupted, requests = [], 0, 0
    armed = False  # an interrupt raises KeyboardInterrupt only inside a request, never in the loop itself

    def interrupt(signum, frame):
        if armed:
            raise KeyboardInterrupt

    # An interrupt that lands in a finaliser (Python code, such as a socket's) is lost there, as it
    # is anywhere in Python ("Exception ignored in ..."); those are kept aside here, any other error
    # of a finaliser fails the test.  The cycle collector, which runs finalisers of any object at
    # any moment, is paused meanwhile.
    unraisable, hook = [], sys.unraisablehook
    gc.collect()
    gc.disable()
    sys.unraisablehook = unraisable.append
    previous = signal.signal(signal.SIGINT, interrupt)
    keys = subprocess.Popen([sys.executable, "-c", CTRL_C_KEYS, str(os.getpid()), "300", str(seed)])
    try:
        while keys.poll() is None:
            requests += 1
            try:
                armed = True
                assert root.wmethod("dev-x", 0.0) == "SUCCESS"
                assert root.qmethod("dev-x") == 1.5
                armed = False
            except KeyboardInterrupt:
                armed = False
                interrupted += 1
            except Exception as e:
                armed = False
                failed.append(repr(e))
    finally:
        armed = False
        if keys.poll() is None:
            keys.kill()
        keys.wait()
        signal.signal(signal.SIGINT, previous)
        sys.unraisablehook = hook
        gc.enable()
    try:
        assert root.wmethod("dev-x", 0.0) == "SUCCESS"
    finally:
        root.__socket__.close(0)
    assert failed[:5] == [], "%d of %d requests failed" % (len(failed), requests)
    assert interrupted > 0
    assert [u.exc_type for u in unraisable if u.exc_type is not KeyboardInterrupt] == []


@pytest.mark.parametrize("error", [TimeoutError, KeyboardInterrupt])
def test_an_error_raised_by_a_signal_handler_in_the_wait_leaves_a_working_link(scripted_server, error):
    """A time limit's handler (SIGALRM raising TimeoutError) ends a request whose reply is late; the
    next request gets its own reply, not the late one."""
    from root_fake_server import Late

    srv = scripted_server(Late(1.0, 1.0), 2.0)
    root = rc.Root(srv.addr, 10_000)

    def expire(signum, frame):
        raise error("time is up")

    previous = signal.signal(signal.SIGALRM, expire)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(error, match="time is up"):
            root.qmethod("dev-x")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    try:
        assert root.qmethod("dev-x") == 2.0
    finally:
        root.__socket__.close(0)


def test_time_out_is_a_deadline_however_often_signals_come(idle_roots):
    """A harmless handler of a signal that comes every 0.3 s (a watchdog, a GUI's timer) does not
    make a request with TIMEOUT 1000 ms wait longer: zmq.Again comes after about one second, while
    the signals still come (they stop after ALARMS_FOR seconds, so that the test ends either way)."""
    import zmq

    from loopback import dead_addr

    ALARMS_FOR = 10.0
    root = rc.Root(dead_addr(), 1000)
    main = threading.main_thread().ident
    stop = threading.Event()
    alarms = []

    def alarm():
        end = time.monotonic() + ALARMS_FOR
        while not stop.wait(0.3) and time.monotonic() < end:
            signal.pthread_kill(main, signal.SIGALRM)
        stop.set()

    previous = signal.signal(signal.SIGALRM, lambda signum, frame: alarms.append(signum))
    sender = threading.Thread(target=alarm, daemon=True)
    try:
        sender.start()
        start = time.monotonic()
        with pytest.raises(zmq.Again, match="within its time-out of 1000 ms"):
            root.qmethod("dev-x")
        waited = time.monotonic() - start
        still_coming = not stop.is_set()
    finally:
        stop.set()
        sender.join(5.0)
        signal.signal(signal.SIGALRM, previous)
        root.__socket__.close(0)
    assert alarms  # the wait was interrupted
    assert still_coming, "zmq.Again came only after the signals stopped (%.1f s)" % waited
    assert waited >= 1.0
