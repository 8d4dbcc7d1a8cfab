"""The run controller Root: construction, the server link, settings access and expression evaluation."""

import copyreg
import gc
import io
import os
import pickle
import signal
import sys
import threading
import time
import types

import numpy as np
import pytest
import zmq

from kelvra.Base import run_core as rc
from kelvra.Utils import common as cm

import hostile_pickles as hp
import wire_attacks as wa
from loopback import dead_addr
from processes import run_python
from root_fake_server import Late, Parts, Raw


RUN_ATTR = [
    ["SAVE_PATH", ""], ["DATA_FILE", ""], ["LOG_KEY", ""], ["SAVE_PATH_MAJ", ""], ["SAVE_PATH_MNR", ""],
    ["SETTING_PATH", ""], ["DIR_TO_SAVE", []], ["FILE_TO_SAVE", []], ["ACTIONS", []], ["POINT", {}],
    ["TRACE", {}], ["CHARTER", None], ["TOKEN_KEY", "ROLL"], ["DELAY", 0], ["LASTDO", []], ["CHUNK_SIZE", 50],
]


# ---------------------------------------------------------------- class statement and construction

def test_class_and_argument_count():
    assert rc.Root.__module__ == "kelvra.Base.run_core" and rc.Root.__bases__ == (object,)
    with pytest.raises(TypeError):
        rc.Root()
    with pytest.raises(TypeError):
        rc.Root("127.0.0.1:1", 10, 3)


def test_construction_state(root):
    assert root.__run_attr__ == RUN_ATTR
    for name, default in RUN_ATTR:
        assert getattr(root, name) == default
    assert root.base == {} and type(root.defs) is rc.MDICT and len(root.defs) == 0
    assert root.exos == [] and root.vb == {} and root.cabage == {} and root.MACROS == {}
    assert root.BEF == [] and root.AHEAD == [] and root.AFF == []
    assert root.fresh is True and root.roll is True and root.dirty is True
    g = root.globals
    assert list(g) == ["np", "root", "self", "w_method", "q_method", "gkstr"]
    assert g["np"] is np and g["root"] is root and g["self"] is root and g["gkstr"] is rc.get_key_str
    assert g["w_method"] == root.wmethod and g["w_method"].__self__ is root
    assert g["q_method"] == root.qmethod and g["q_method"].__self__ is root


def test_defaults_are_new_per_controller(root):
    other = rc.Root(root.addr, 300)
    root.POINT["x"] = "1"
    root.ACTIONS.append("k")
    assert other.POINT == {} and other.ACTIONS == []
    for (_, a), (_, b) in zip(root.__run_attr__, other.__run_attr__):
        if isinstance(a, (list, dict)):
            assert a is not b
    assert root.globals is not other.globals and root.base is not other.base


@pytest.mark.parametrize("args, expected", [((), 6666), ((100,), 100)])
def test_socket_options(root, args, expected):
    r = rc.Root(root.addr, *args)
    assert r.TIMEOUT == expected
    assert r.__socket__.getsockopt(zmq.RCVTIMEO) == expected
    assert r.__socket__.getsockopt(zmq.CONNECT_TIMEOUT) == expected
    assert r.__socket__.type == zmq.REQ


def test_connects_to_address_and_sends_nothing_at_construction(scripted_server):
    srv = scripted_server("SUCCESS")
    r = rc.Root(srv.addr)
    assert srv.requests == []
    assert r.wmethod("a", 1) == "SUCCESS"  # reaches the server at "tcp://" + addr
    assert len(srv.requests) == 1


def test_bad_address_fails_construction():
    with pytest.raises(zmq.ZMQError):
        rc.Root("no-port-here")


# ---------------------------------------------------------------- requests and replies

@pytest.mark.parametrize(
    "call, op, data",
    [
        (lambda r: r.wmethod("dev-volt", 1.5), "SET", {"dev-volt": 1.5}),
        (lambda r: r.wbash({"a": 1, "b": [2]}), "SET", {"a": 1, "b": [2]}),
        (lambda r: r.wbash({}), "SET", {}),
        (lambda r: r.qmethod("dev-volt"), "GET", ["dev-volt"]),
        (lambda r: r.qbash(["a", "b"]), "GET", ["a", "b"]),
        (lambda r: r.qbash([]), "GET", []),
    ],
)
def test_request_shapes(scripted_server, call, op, data):
    srv = scripted_server("SUCCESS")
    r = rc.Root(srv.addr, 2000)
    assert call(r) == "SUCCESS"
    (req,) = srv.requests
    assert type(req) is cm.OP and req.op == getattr(cm.OP, op)
    assert type(req.d) is type(data) and req.d == data


class Plain:
    """A plain class of this module, which requests may carry."""

    def __init__(self, x):
        self.x = x


def _fast_pickle(obj):
    out = io.BytesIO()
    p = pickle.Pickler(out, 4)
    p.fast = 1
    p.dump(obj)
    return out.getvalue()


REQUEST_VALUES = [
    None, True, False, 0, 255, 65536, -1, 2**31, -2**31 - 1, -2**63, 2**64, 1.5, float("inf"), -0.0, "", "é€😀",
    "\ud800", "x" * 300, b"\x00\xff", b"z" * 300, (), (1,), (1, 2, 3), (1, 2, 3, 4), [], [1], list(range(2500)),
    {i: str(i) for i in range(2000)}, np.float64(0.1), np.float32(2.5), np.float16(1), np.longdouble(3), np.int8(-3),
    np.uint64(2**64 - 1), np.int64(-5), np.bool_(True), np.complex64(1 - 2j), np.datetime64("2020-01-01"),
    np.str_("s"), np.arange(3), {1, 2}, 1 + 2j, Plain([1, {"a": np.int16(4)}]), cm.SEL_ACT(1.0, True),
    [1.0] * 10000, "q" * 70000,
]


@pytest.mark.parametrize("value", REQUEST_VALUES, ids=lambda v: type(v).__name__)
def test_requests_are_plain_pickles_that_load_as_sent(scripted_server, value):
    srv = scripted_server("SUCCESS")
    r = rc.Root(srv.addr, 2000)
    assert r.wbash({"k": value}) == "SUCCESS"
    sent = srv.raw[0]
    w = cm.OP(cm.OP.SET, {"k": value})
    # the bytes pickle itself writes (with or without its memo) for the same request
    assert sent in (_fast_pickle(w), pickle.dumps(w))
    got = srv.requests[0].d["k"]
    assert type(got) is type(value)
    if isinstance(value, Plain):
        assert got.x == value.x and type(got.x[1]["a"]) is np.int16
    elif isinstance(value, cm.SEL_ACT):
        assert (got.v, got.flag) == (value.v, value.flag)
    elif isinstance(value, np.ndarray):
        assert np.array_equal(got, value)
    elif value == value:
        assert got == value and repr(got) == repr(value)


def _shared():
    inner = [1]
    return {"a": inner, "b": (inner,)}


def _self_holding():
    loop = [1]
    loop.append(loop)
    return {"a": loop}


@pytest.mark.parametrize("make, check", [
    (_shared, lambda d: d["a"] is d["b"][0]),
    (_self_holding, lambda d: d["a"][1] is d["a"]),
])
def test_requests_keep_shared_and_self_holding_values_one_object(scripted_server, make, check):
    srv = scripted_server("SUCCESS")
    r = rc.Root(srv.addr, 2000)
    assert r.wbash(make()) == "SUCCESS"
    assert check(srv.requests[0].d)


@pytest.mark.parametrize("hook, expected", [
    (lambda mp: mp.setattr(Plain, "__reduce__", lambda self: (str, ("by reduce",)), raising=False), "by reduce"),
    (lambda mp: mp.setattr(Plain, "__getstate__", lambda self: {"x": "by getstate"}, raising=False), "by getstate"),
    (lambda mp: mp.setitem(copyreg.dispatch_table, Plain, lambda o: (str, ("by copyreg",))), "by copyreg"),
    (lambda mp: mp.setitem(copyreg.dispatch_table, np.float64, lambda o: (str, ("by copyreg",))), "by copyreg"),
])
def test_requests_follow_pickle_hooks_changed_after_first_use(scripted_server, hook, expected, monkeypatch):
    srv = scripted_server("SUCCESS", "SUCCESS")
    r = rc.Root(srv.addr, 2000)
    r.wbash({"p": Plain(1), "f": np.float64(1)})
    hook(monkeypatch)
    r.wbash({"p": Plain(1), "f": np.float64(1)})
    d = srv.requests[1].d
    assert expected in (d["p"], getattr(d["p"], "x", None), d["f"])


def test_request_with_a_class_its_module_no_longer_holds_fails_as_pickle_does(scripted_server, monkeypatch):
    srv = scripted_server("SUCCESS")
    r = rc.Root(srv.addr, 2000)
    old = Plain(1)
    monkeypatch.setattr(sys.modules[__name__], "Plain", type("Plain", (), {}))
    with pytest.raises(pickle.PicklingError):
        r.wbash({"p": old})
    assert r.wbash({"p": 1}) == "SUCCESS"


def test_replies_come_back_unchanged(scripted_server):
    srv = scripted_server(7, np.arange(3), [1 + 2j, None], cm.MSET({"x": 1}))
    r = rc.Root(srv.addr, 2000)
    assert r.qmethod("a") == 7
    assert np.array_equal(r.qmethod("b"), np.arange(3))
    assert r.qbash(["c", "d"]) == [1 + 2j, None]
    assert type(r.qmethod("e")) is cm.MSET


def test_requests_go_through_sdrc(root):
    seen = []

    class Recording(rc.Root):
        def sdrc(self, w):
            seen.append((w.op, w.d))
            return "ok"

    r = Recording(root.addr, 300)
    assert r.wmethod("k", 2) == "ok" and r.qmethod("k") == "ok"
    assert seen == [(cm.OP.SET, {"k": 2}), (cm.OP.GET, ["k"])]


def _instance_tag():
    op = cm.OP(cm.OP.GET, ["a"])
    op.__maj_type__ = cm.ERROR.__maj_type__  # on the instance: an attribute OP does not have
    return op


INSTANCE_TAG = _instance_tag()


# A reply is a failure exactly when common.isit says so; every other reply comes back as the
# interpreter's own loader makes it, whatever protocol the server pickled it with.
@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize(
    "value",
    [
        "SUCCESS", "ERROR", cm.ERROR("dev-volt: out of range"), cm.ERROR(), cm.OP(cm.OP.SET, {"a": 1}),
        cm.SEL_ACT(True, [1]), cm.MSET({"x": cm.MSET({})}), INSTANCE_TAG, {"__maj_type__": "ERROR"},
        None, True, 3, 2.5, 1 + 2j, b"\x00", bytearray(b"ab"), {1, 2}, frozenset({3}), (1, "a"), [cm.ERROR("in a list")],
        np.float32(1.5), np.int8(-3), np.bool_(True), np.arange(3.0), np.array(["a"]),
    ],
)
def test_a_reply_fails_exactly_when_isit_says_so(scripted_server, value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    srv = scripted_server(Raw(data), "SUCCESS")
    r = rc.Root(srv.addr, 2000)
    if value is INSTANCE_TAG:
        # (a request or reply object holds only the attributes its class sets)
        with pytest.raises(pickle.UnpicklingError, match="names an attribute the class does not have"):
            r.qmethod("k")
    elif cm.isit(pickle.loads(data), cm.ERROR.__maj_type__):
        with pytest.raises(AssertionError, match="Error setting values : " + value.e):
            r.qmethod("k")
    else:
        back, plain = r.qmethod("k"), pickle.loads(data)
        assert type(back) is type(plain)
        if isinstance(plain, np.ndarray):
            assert plain.dtype == back.dtype and np.array_equal(plain, back)
        elif isinstance(plain, (cm.OP, cm.SEL_ACT, cm.MSET)):
            assert repr(vars(back)) == repr(vars(plain))
        elif isinstance(plain, list):
            assert type(back[0]) is cm.ERROR and back[0].e == plain[0].e
        else:
            assert back == plain
    assert r.wmethod("k", 1) == "SUCCESS"


def test_error_reply_raises(scripted_server):
    srv = scripted_server(cm.ERROR("dev-volt: out of range"), "SUCCESS")
    r = rc.Root(srv.addr, 2000)
    with pytest.raises(AssertionError) as info:
        r.wmethod("dev-volt", 99)
    assert str(info.value) == "Error setting values : dev-volt: out of range check server for error "
    assert r.wmethod("dev-volt", 1) == "SUCCESS"  # the link goes on


@pytest.mark.parametrize("optimize", [False, True])
def test_error_reply_raises_with_assertions_off(scripted_server, optimize):
    srv = scripted_server(cm.ERROR("boom"))
    code = """
        import sys
        from kelvra.Base import run_core as rc
        r = rc.Root(sys.argv[1], 5000)
        try:
            r.wmethod("k", 1)
        except AssertionError as e:
            print("RAISED", sys.flags.optimize, repr(str(e)))
        else:
            print("RETURNED")
        """
    out = run_python(code, srv.addr, optimize=optimize, check=False)
    assert out.stdout.split("\n")[0] == "RAISED %d %r" % (optimize, "Error setting values : boom check server for error ")


def test_error_reply_holding_a_huge_value_raises_a_short_text_at_once(scripted_server):
    # ERROR([a 4,300-digit int] * 20_000) in 42 KB: its whole text would have 86,000,000 characters.
    srv = scripted_server(Raw(hp.error_within_budget_of_a_shared_big_int()), "SUCCESS")
    code = """
        import resource, sys
        from kelvra.Base import run_core as rc
        r = rc.Root(sys.argv[1], 5000)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            r.wmethod("k", 1)
        except AssertionError as e:
            print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
            print(e)
        print(r.wmethod("k", 2))
        """
    out = run_python(code, srv.addr, timeout=20)  # 7 s before texts were bounded (36 s at 100,001 items)
    grown_kb, text, after = out.stdout.splitlines()
    assert text.startswith("Error setting values : [<int of 14281 bits>, <int of 14281 bits>, ")
    assert text.endswith("... (400000 characters in all) check server for error ")
    assert len(text) < 1100 and int(grown_kb) < 64 * 1024
    assert after == "SUCCESS"


def test_time_out_then_next_request_served(scripted_server):
    srv = scripted_server(Late("too late", 1.0), "fresh")
    r = rc.Root(srv.addr, 400)
    first = r.__socket__
    with pytest.raises(zmq.Again):
        r.qmethod("a")
    assert first.closed and r.__socket__ is not first
    assert r.__socket__.getsockopt(zmq.RCVTIMEO) == 400
    time.sleep(1.0)  # the server is busy with the late reply until then
    assert r.qmethod("b") == "fresh"  # nothing retried, the new request goes out
    assert [q.d for q in srv.requests] == [["a"], ["b"]]


def test_time_out_names_the_server_and_the_wait():
    # a peer that takes the request and never answers
    silent = zmq.Context.instance().socket(zmq.REP)
    silent.setsockopt(zmq.LINGER, 0)
    port = silent.bind_to_random_port("tcp://127.0.0.1")
    try:
        r = rc.Root("127.0.0.1:%d" % port, 150)
        t0 = time.monotonic()
        with pytest.raises(zmq.Again) as info:
            r.qmethod("a")
        elapsed = time.monotonic() - t0
        err = info.value
        assert isinstance(err, zmq.ZMQError) and err.errno == zmq.EAGAIN
        assert isinstance(err.__cause__, zmq.Again)
        text = str(err)
        assert text.startswith('no reply from the instrument server at "tcp://127.0.0.1:%d" within its time-out '
                               "of 150 ms (waited " % port)
        waited = float(text.rsplit("(waited ", 1)[1].split(" s)")[0])
        assert 0.1 <= waited <= elapsed + 0.0005  # (the text rounds to milliseconds)
        assert silent.poll(2000) and pickle.loads(silent.recv()).d == ["a"]  # it did go out
    finally:
        silent.close(0)


def test_interrupted_wait_then_next_request_served(scripted_server):
    srv = scripted_server(Late("too late", 1.0), "fresh")
    r = rc.Root(srv.addr, 5000)
    main = threading.get_ident()
    threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        r.qmethod("a")
    time.sleep(1.0)  # the server is busy with the late reply until then
    assert r.qmethod("b") == "fresh"
    assert [q.d for q in srv.requests] == [["a"], ["b"]]


def test_no_server_each_request_times_out(root):
    for _ in range(2):
        with pytest.raises(zmq.Again):
            root.qmethod("x")


_trap_ran = []


def _trap(*args):
    _trap_ran.append(args)
    return "trapped"


class Trap:
    def __reduce__(self):
        return (_trap, ("ran",))


@pytest.mark.parametrize(
    "payload, name",
    [
        (pickle.dumps(Trap()), "_trap"),
        (pickle.dumps(os.system), "system"),
        (pickle.dumps(zmq.Context), "Context"),
    ],
)
def test_unsafe_replies_refused(scripted_server, payload, name):
    srv = scripted_server(Raw(payload), "SUCCESS")
    r = rc.Root(srv.addr, 2000)
    with pytest.raises(pickle.UnpicklingError, match=name):
        r.qmethod("x")
    assert _trap_ran == []
    assert r.qmethod("y") == "SUCCESS"


REPLY_REFUSALS = hp.LOADER_REFUSALS


@pytest.mark.parametrize("build, text", REPLY_REFUSALS, ids=[case[0].__name__ for case in REPLY_REFUSALS])
def test_hostile_replies_refused_then_next_request_served(scripted_server, build, text):
    srv = scripted_server(Raw(build()), "SUCCESS")
    r = rc.Root(srv.addr, 5000)
    with pytest.raises(pickle.UnpicklingError, match=text):
        r.qmethod("x")
    assert r.qmethod("y") == "SUCCESS"


# A controller given the reply in a process of its own (a crash shows as the signal that ended it),
# after a first request that warms it up.
READ_REPLY = """
import pickle
from kelvra.Base import run_core
from root_fake_server import FakeServer, Raw, Script

srv = FakeServer(Script(["SUCCESS", Raw(data), "SUCCESS"]), limit=300)
root = run_core.Root(srv.addr, 120000)
root.qmethod("warm")
before, start = peak_kb(), time.monotonic()
try:
    root.qmethod("x")
    outcome, text = "returned", ""
except (pickle.UnpicklingError, AssertionError) as exc:
    outcome, text = type(exc).__name__, str(exc)
print(json.dumps({"outcome": outcome, "text": len(text), "seconds": time.monotonic() - start,
                  "grown": (peak_kb() - before) * 1024, "size": len(data), "next": root.qmethod("y")}))
"""


@pytest.mark.parametrize("build", wa.ATTACKS, ids=lambda f: f.__name__)
def test_attack_replies_raise_in_bounded_time_and_memory_then_next_request_served(build):
    got = wa.run_reader(READ_REPLY, build, os.path.dirname(__file__))
    # Refused; or, where the loader may load it, the failure reply it is raised as, in a short text.
    allowed = {"UnpicklingError"} if build in wa.MUST_REFUSE else {"UnpicklingError", "AssertionError", "returned"}
    assert got["outcome"] in allowed and got["text"] < 10_000, got
    assert got["seconds"] < wa.SECONDS, got
    assert got["grown"] < wa.memory_bound(got["size"]), got
    assert got["next"] == "SUCCESS"


@pytest.mark.parametrize("parts", [[pickle.dumps("SUCCESS"), b"x"], [b"", pickle.dumps(1), b"x" * 100_000]])
def test_a_reply_of_several_parts_is_refused_and_the_next_request_goes_out_at_once(scripted_server, parts):
    srv = scripted_server(Parts(parts), "SUCCESS")
    r = rc.Root(srv.addr, 60000)
    first = r.__socket__
    with pytest.raises(pickle.UnpicklingError, match=r'a reply of %d parts from the instrument server at "tcp://%s"'
                       % (len(parts), srv.addr)):
        r.qmethod("x")
    # The same socket, every part received: no time-out, no new socket.
    assert r.qmethod("y") == "SUCCESS" and r.__socket__ is first
    assert [q.d for q in srv.requests] == [["x"], ["y"]]


def test_unpicklable_request_sends_nothing(scripted_server):
    srv = scripted_server("SUCCESS")
    r = rc.Root(srv.addr, 2000)
    with pytest.raises((pickle.PicklingError, AttributeError)):
        r.wmethod("k", lambda: 1)
    assert r.wmethod("k", 1) == "SUCCESS"
    assert [q.d for q in srv.requests] == [{"k": 1}]


def test_connect_again_makes_new_link(scripted_server):
    srv = scripted_server("SUCCESS")
    r = rc.Root(dead_addr(), 200)
    old_ctx, old_sock = r.__context__, r.__socket__
    r.addr = srv.addr
    r.connect()
    assert r.__context__ is not old_ctx and r.__socket__ is not old_sock
    assert r.wbash({}) == "SUCCESS"


# ---------------------------------------------------------------- namespace

def test_ctx_and_keep(root):
    before = dict(root.globals)
    root.ctx()
    assert root.globals == before
    fake = object()
    root.ctx(np=fake, a=1)
    assert root.eval_str("np") is fake
    root.keep(a=5)
    assert root.eval_str("a + 1") == 6
    root.keep(a=7)
    assert root.eval_str("a + 1") == 8
    assert root.ctx(b=1) is None and root.keep() is None
    for method in (root.ctx, root.keep):
        with pytest.raises(TypeError):
            method({"a": 1})


# ---------------------------------------------------------------- settings access

def test_keys_follow_base_then_sorted_items(root):
    root.base.update({"b": 1, "a": 2})
    assert root.keys() == ["b", "a"]
    assert root.keys() is not root.keys()
    root.s = {"a": None, "b": None}
    root.base["c"] = 3
    assert root.keys() == ["a", "b"]


def test_alias_mapping_twice_and_moves(root):
    dict.update(root.defs, {"a": "b", "b": "c"})
    root.base.update({"c-x": 0, "a-x": 0, "p": {"q": 1, "r": 2}, "z": 1})
    assert root.map("a-x") == "b-x"
    assert root.map("!a-x") == "!b-x"
    assert root.map("zz-x") == "zz-x"
    root["a-x"] = 5  # mapped twice: a -> b -> c
    assert root.base["c-x"] == 5 and root.base["a-x"] == 0
    assert list(root.base) == ["a-x", "p", "z", "c-x"]
    root.set("a-x", 6)  # unmapped, and keeps its place
    assert root.base["a-x"] == 6 and list(root.base) == ["a-x", "p", "z", "c-x"]
    root["p/q"] = 3  # every dictionary key walked moves to the end
    assert list(root.base) == ["a-x", "z", "c-x", "p"] and list(root.base["p"]) == ["r", "q"]
    root.set("p/new", 1)
    assert list(root.base["p"]) == ["r", "q", "new"]


def test_item_access(root):
    root.base.update({"l": [1, [2, 3]], "d": {"e": "x"}})
    assert root[""] is root.base and root["/"] is root.base
    assert root["l/#-1/#0"] == 2
    assert root["d"] is root.base["d"]
    root["l/#0"] = 9
    assert root.base["l"] == [9, [2, 3]]


@pytest.mark.parametrize(
    "op, key, prefix, cause",
    [
        ("get", "d/missing/x", 'Root-getting key : "d/missing/x"\n', KeyError),
        ("get", "l/#5", 'Root-getting key : "l/#5"\n', IndexError),
        ("get", "l/#ab", 'Root-getting key : "l/#ab"\n', ValueError),
        ("get", "d/#0", 'Root-getting key : "d/#0"\n', rc.InConsistentException),
        ("get", "\udcff/x", 'Root-getting key : "\udcff/x"\n', KeyError),  # not UTF-8-encodable
        ("set", "", 'Root-set key : ""\n', IndexError),
        ("set", "nope/x", 'Root-set key : "nope/x"\n', KeyError),
        ("item", "nope/x", 'Root-__setitem__ key : "nope/x"\n', KeyError),
        ("item", "l/#9", 'Root-__setitem__ key : "l/#9"\n', IndexError),
    ],
)
def test_wrapped_failures(root, op, key, prefix, cause):
    root.base.update({"l": [1], "d": {"e": 1}})
    with pytest.raises(Exception) as info:
        if op == "get":
            root[key]
        elif op == "set":
            root.set(key, 1)
        else:
            root[key] = 1
    err = info.value
    assert type(err) is Exception and isinstance(err.__cause__, cause)
    assert str(err) == prefix + str(err.__cause__)


def test_interrupt_is_not_wrapped(root):
    class InterruptingMap:
        def _map_(self, k):
            raise KeyboardInterrupt

    root.defs = InterruptingMap()
    with pytest.raises(KeyboardInterrupt):
        root["x"] = 1


# ---------------------------------------------------------------- expression evaluation

@pytest.mark.parametrize(
    "vb, text, expected",
    [
        ({"a": 2}, "$a + $a", 4),
        ({"a": 3}, "${a} * $a", 9),
        ({"a/b": 2, "c": 5}, "$a/b * ${c} + $c", 15),
        ({}, "1 + 1", 2),
        ({}, "10m", 0.01),
        ({}, "2.5k", 2500.0),
        ({}, "3M + 1K", 3_001_000),
        ({"ch1m": 5}, "$ch1m + 1", 6),
        ({"dev-2k": 7}, "${dev-2k} * 2k", 14000),
        ({"x5u": 1}, "$x5u + 5u", 1.000005),
        ({"!dev-v": 4}, "$!dev-v", 4),
        ({"a": "text"}, "$a.upper()", "TEXT"),
        ({}, "[n for n in (1, 2)]", [1, 2]),
        ({}, " \t1 + 1", 2),
    ],
)
def test_eval_str_table(root, vb, text, expected):
    expect = pytest.approx(expected) if isinstance(expected, float) else expected
    root.vb.update(vb)
    assert root.eval_str(text) == expect
    root.Temp = dict(vb)
    root.vb.clear()
    assert root.eval_str_tmp(text) == expect


def test_eval_reads_through_self_and_root(root):
    root.DELAY = 3
    assert root.eval_str("self.DELAY + root.DELAY") == 6
    assert root.eval_str("(z := 4) + 1") == 5 and root.globals["z"] == 4


def test_each_evaluation_reads_current_values(root):
    # the same text evaluated again sees what changed in between
    for value in (1, 2, 3):
        root.keep(gain=value)
        root.vb["x"] = value * 10
        assert root.eval_str("gain + $x") == value * 11
        root.Temp = {"x": value}
        assert root.eval_str_tmp("gain * $x") == value * value


@pytest.mark.parametrize(
    "patch, expected",
    [
        (lambda mp: mp.setitem(rc.nreps, "k", "(({}) * 10) "), 21),
        (lambda mp: mp.setattr(rc, "nreps", dict(rc.nreps, k="(({}) * 100) ")), 201),
        (lambda mp: mp.setattr(rc, "do_nums", lambda s: s.replace("2k", "7")), 8),
        (lambda mp: mp.setattr(rc, "ref_str", lambda r: "b"), 2010),
        (lambda mp: mp.setattr(rc, "get_refs", lambda s: []), SyntaxError),
        (lambda mp: mp.setattr(rc, "nums", "[0-9]+[pnumKMGT]"), SyntaxError),
        (lambda mp: mp.setattr(rc, "ref1", rc.regex.compile(r"\$b")), SyntaxError),
        (lambda mp: mp.setattr(rc, "ref2", rc.regex.compile(r"2k")), 6),
        (lambda mp: mp.setattr(rc, "regex", types.SimpleNamespace(compile=lambda p, _re=rc.regex: _re.compile("x^"))), SyntaxError),
    ],
    ids=["nreps-changed", "nreps-rebound", "do_nums", "ref_str", "get_refs", "nums", "ref1", "ref2", "regex"],
)
def test_eval_follows_the_rewrite_names_as_bound_now(root, monkeypatch, patch, expected):
    # a text evaluated before, while and after a name its rewrite goes through is changed
    root.vb.update(a=1, b=10, k=5)
    root.Temp = dict(root.vb)
    for method in (root.eval_str, root.eval_str_tmp):
        assert method("$a + 2k") == 2001
    patch(monkeypatch)
    for method in (root.eval_str, root.eval_str_tmp):
        for _ in range(2):
            if expected is SyntaxError:
                with pytest.raises(Exception) as info:
                    method("$a + 2k")
                assert type(info.value.__cause__) is SyntaxError
            else:
                assert method("$a + 2k") == expected
    monkeypatch.undo()
    for method in (root.eval_str, root.eval_str_tmp):
        assert method("$a + 2k") == 2001


@pytest.mark.parametrize(
    "method, text, shown",
    [
        ("eval_str", "$zz + 1", 'self.vb["zz"] + 1'),
        ("eval_str_tmp", "$zz + 1", 'self.Temp["zz"] + 1'),
        ("eval_str", "undefined_name * 2k", "undefined_name * ((2) * 1000) "),
        ("eval_str", "1 +", "1 +"),
    ],
)
def test_eval_failures_wrapped(root, method, text, shown):
    root.Temp = {}
    with pytest.raises(Exception) as info:
        getattr(root, method)(text)
    err = info.value
    assert type(err) is Exception and err.__cause__ is not None
    assert str(err) == 'eval_str - "%s"\n%s' % (shown, err.__cause__)


def test_eval_non_text_not_wrapped(root):
    with pytest.raises(TypeError) as info:
        root.eval_str(5)
    assert type(info.value) is TypeError


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"x": "1+1", "y": [3, "2*2"], "z": {"w": "2k"}}, {"x": 2, "y": [3, 4], "z": {"w": 2000}}),
        ((1, "2"), None),
        ({1, 2}, None),
        (True, True),
        (None, None),
        (7, 7),
        (1.5, 1.5),
        ("3*3", 9),
        (np.float64(1.0), None),
        (ListSub(["1"]), None),
        (rc.vol([1, 2]), None),
        ([("a",), "1"], [None, 1]),
    ],
)
def test_eval_hier_table(root, value, expected):
    got = root.eval_hier(value)
    assert got == expected
    if isinstance(expected, dict):
        assert list(got) == list(expected) and got is not value


def test_eval_hier_uses_own_eval_str(root):
    class Rooted(rc.Root):
        def eval_str(self, s_):
            return "<" + s_ + ">"

    r = Rooted(root.addr, 300)
    assert r.eval_hier({"a": ["x", 1]}) == {"a": ["<x>", 1]}


# ---------------------------------------------------------------- finaliser

def test_del_stops_then_closes_under_gc(root):
    calls = []

    class Watched(rc.Root):
        def stop(self):
            calls.append(self.__socket__.closed)

    r = Watched(root.addr, 300)
    sock = r.__socket__
    del r
    assert calls == []  # the namespace keeps the controller in a cycle
    gc.collect()
    assert calls == [False] and sock.closed

    plain = rc.Root(root.addr, 300)
    sock = plain.__socket__
    del plain
    gc.collect()
    assert sock.closed


@pytest.mark.parametrize("args", [("127.0.0.1:1", 10, 3), ("127.0.0.1:1", "soon")])
def test_failed_construction_is_collected_without_a_report(args, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    with pytest.raises(TypeError):
        rc.Root(*args)
    gc.collect()
    assert reported == []


def test_del_closes_socket_when_stop_fails(root, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    class Failing(rc.Root):
        def stop(self):
            raise RuntimeError("stop failed")

    r = Failing(root.addr, 300)
    sock = r.__socket__
    del r
    gc.collect()
    # An open socket would keep the collected context's termination waiting for ever.
    assert sock.closed
    assert [str(e) for e in reported] == ["stop failed"]
