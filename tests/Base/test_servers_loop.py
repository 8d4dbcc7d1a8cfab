"""The request loop of ServerRoot over loopback, driven by a ZeroMQ request socket."""

import gc
import os
import pickle
import shlex
import sys
import threading
import time

import numpy as np
import pytest
import zmq

from kelvra.Base import servers
from kelvra.Utils import common as cm

from loopback import free_port


class Dev:
    """An instrument stand-in: records sets; "bad" refuses a set, "boom" fails a get."""

    def __init__(self):
        self.sets = []

    def __setitem__(self, k, v):
        if k == "bad":
            raise ValueError("device refused %r" % (v,))
        self.sets.append((k, v))

    def __getitem__(self, k):
        if k == "boom":
            raise RuntimeError("device timed out")
        if k == "func":
            return lambda: None
        return {"x": 1.5, "arr": np.arange(3)}.get(k, dict(self.sets).get(k))


class Client:
    def __init__(self, port):
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REQ)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.RCVTIMEO, 5000)
        self.sock.connect("tcp://127.0.0.1:%d" % port)

    def raw(self, data):
        self.sock.send(data)
        return pickle.loads(self.sock.recv())

    def ask(self, op, d):
        return self.raw(pickle.dumps(cm.OP(op, d)))

    def set(self, d):
        return self.ask(cm.OP.SET, d)

    def get(self, keys):
        return self.ask(cm.OP.GET, keys)

    def close(self):
        self.sock.close()
        self.ctx.term()


class Served:
    def __init__(self, port=None, cls=servers.ServerRoot):
        self.port = port or free_port()
        self.root = cls(self.port)
        self.root.dev = Dev()
        self.root.ph = servers.Phony()
        self.error = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.client = Client(self.port)

    def _run(self):
        try:
            self.root.main()
        except BaseException as e:  # reported to the test
            self.error.append(e)

    def ended(self, timeout=3.0):
        self.thread.join(timeout)
        return not self.thread.is_alive()


@pytest.fixture
def serve():
    made = []

    def start(port=None, cls=servers.ServerRoot):
        s = Served(port, cls)
        made.append(s)
        return s

    yield start
    for s in made:
        s.root.stop()
        assert s.ended(), "main did not return after stop"
        s.client.close()
        s.root = None
    gc.collect()  # the servers' destruction lines belong to this test's output


@pytest.fixture
def srv(serve):
    return serve()


def is_error(reply):
    return cm.isit(reply, cm.ERROR.__maj_type__)


def test_set_applies_keys_in_order_after_offrep(srv):
    assert srv.client.set({"dev-a": 1, "!dev-b": [1, 2], "ph-x": 3, "dev-c-d": "t"}) == "SUCCESS"
    assert srv.root.dev.sets == [("a", 1), ("b", [1, 2]), ("c-d", "t")]
    assert srv.client.set({}) == "SUCCESS"
    # get keys reach the tree as received: "!dev" names nothing
    assert srv.client.get(["!dev-a"]) is None


def test_keys_seen_before_reach_the_instrument_now_in_place(srv):
    first = srv.root.dev
    assert srv.client.set({"dev-a": 1}) == "SUCCESS"
    srv.root.dev = Dev()
    assert srv.client.set({"dev-a": 2, "!dev-a": 3}) == "SUCCESS"
    assert first.sets == [("a", 1)] and srv.root.dev.sets == [("a", 2), ("a", 3)]
    assert srv.client.get(["dev-a"]) == 3


def test_a_replaced_offrep_is_called_for_every_key(srv, monkeypatch):
    assert srv.client.set({"!dev-a": 1}) == "SUCCESS"
    calls = []

    def offrep(key):
        calls.append(key)
        return "dev-z" if key == "!dev-a" else key.lstrip("!")

    monkeypatch.setattr(cm, "offrep", offrep)
    for _ in range(2):
        assert srv.client.set({"!dev-a": 2, "dev-b": 3}) == "SUCCESS"
    assert calls == ["!dev-a", "dev-b"] * 2
    monkeypatch.undo()
    assert srv.client.set({"!dev-a": 4}) == "SUCCESS"
    assert srv.root.dev.sets == [("a", 1), ("z", 2), ("b", 3), ("z", 2), ("b", 3), ("a", 4)]


class Routed(servers.ServerRoot):
    """A server that sees every key before the tree does."""

    def __setitem__(self, k, v):
        self.seen = getattr(self, "seen", []) + [("set", k)]
        super().__setitem__(k, v)

    def __getitem__(self, k):
        self.seen = getattr(self, "seen", []) + [("get", k)]
        return super().__getitem__(k)


def test_a_subclass_or_patched_routing_is_used_by_the_loop(serve, monkeypatch):
    sub = serve(cls=Routed)
    assert sub.client.set({"dev-a": 1, "!dev-b": 2}) == "SUCCESS" and sub.client.get(["dev-a"]) == 1
    assert sub.root.seen == [("set", "dev-a"), ("set", "dev-b"), ("get", "dev-a")]
    assert sub.root.dev.sets == [("a", 1), ("b", 2)]

    plain = serve()
    monkeypatch.setattr(servers.Server, "__setitem__", lambda self, k, v: self.dev.sets.append(("patched", k)))
    assert plain.client.set({"dev-a": 1}) == "SUCCESS"
    assert plain.root.dev.sets == [("patched", "dev-a")]


def test_failed_key_is_printed_the_rest_applied_and_next_request_served(srv, capsys):
    reply = srv.client.set({"!nope-x": 1, "dev-bad": 2, "dev-ok": 3})
    assert is_error(reply) and reply.e == "SOME OPERATION FAILED"
    assert srv.root.dev.sets == [("ok", 3)]
    assert capsys.readouterr().out.splitlines() == [
        '======SERVER ERROR at setting key "!nope-x"=====',
        'there is no such a sub key as "nope" with key as "nope-x"',
        '======SERVER ERROR at setting key "dev-bad"=====',
        "device refused 2",
    ]
    assert srv.client.set({"dev-next": 4}) == "SUCCESS"


@pytest.mark.parametrize(
    "keys, expected",
    [
        ([], []),
        (["dev-x"], 1.5),
        (("dev-x",), 1.5),
        (["nope-x", "dev-x"], [None, 1.5]),
        (["ph-anything", "port", "STOP"], [None, "PORT", False]),
        (["nothing"], None),
    ],
)
def test_get_answers_bare_for_one_key_else_a_list(srv, keys, expected):
    if isinstance(expected, list):
        expected = [srv.port if e == "PORT" else e for e in expected]
    assert srv.client.get(keys) == expected


def test_get_of_an_array_arrives_whole(srv):
    assert np.array_equal(srv.client.get(["dev-arr"]), np.arange(3))


@pytest.mark.parametrize(
    "keys, key, cause",
    [
        (["dev-boom"], "dev-boom", "RuntimeError: device timed out"),
        (["dev-x", "dev-boom"], "dev-boom", "RuntimeError: device timed out"),
        (["dev-func"], "dev-func", "cannot be sent"),
        (["dev-x", "dev-func"], "dev-func", "cannot be sent"),
        (["__class__"], "__class__", "refused key"),
    ],
)
def test_get_failures_answer_one_error_naming_the_key(srv, capsys, keys, key, cause):
    reply = srv.client.get(keys)
    assert is_error(reply) and '"%s"' % key in reply.e and cause in reply.e
    out = capsys.readouterr().out
    assert '======SERVER ERROR at ' in out and '"%s"=====' % key in out
    assert srv.client.get(["dev-x"]) == 1.5


@pytest.mark.parametrize("key", ["__class__", "!__dict__", "dev-__dict__", "ph-__init__-x", "dev-c-__class__"])
def test_keys_reaching_internals_are_refused(srv, capsys, key):
    before = dict(vars(srv.root))
    reply = srv.client.set({key: 1, "dev-ok": 2})
    assert is_error(reply) and reply.e == "SOME OPERATION FAILED"
    # a server of another test that the collector ends meanwhile may print its destruction line
    lines = [l for l in capsys.readouterr().out.splitlines() if not l.endswith("Server Is Destroyed")]
    assert lines[0] == '======SERVER ERROR at setting key "{}"====='.format(key)
    assert lines[1] == 'refused key "{}": no part of a key may start with "__"'.format(key.lstrip("!"))
    reply = srv.client.get([key.lstrip("!")])  # get keys are not passed through offrep
    assert is_error(reply) and "refused key" in reply.e
    assert vars(srv.root) == before and type(srv.root) is servers.ServerRoot
    assert srv.root.dev.sets == [("ok", 2)]


@pytest.mark.parametrize(
    "data, text",
    [
        (b"not a pickle", "request refused"),
        (pickle.dumps({"op": "SET", "d": {}}), "malformed request"),
        (pickle.dumps(cm.OP(cm.OP.SET, 5)), "malformed set request"),
        (pickle.dumps(cm.OP(cm.OP.GET, 5)), "malformed get request"),
        (pickle.dumps(cm.OP("DEL", ["dev-x"])), "unknown request operation 'DEL'"),
        (pickle.dumps(cm.OP(np.array(["SET", "GET"]), {})), "request failed: ValueError"),
        (pickle.dumps(cm.OP(cm.OP.GET, {"dev-x": 1})), "request failed: KeyError"),
    ],
)
def test_bad_requests_get_one_error_and_the_loop_goes_on(srv, capsys, data, text):
    reply = srv.client.raw(data)
    assert is_error(reply) and text in reply.e
    assert "======SERVER ERROR" in capsys.readouterr().out
    assert srv.root.dev.sets == []
    assert srv.client.set({"dev-a": 1}) == "SUCCESS" and srv.root.dev.sets == [("a", 1)]


@pytest.mark.parametrize(
    "value",
    [(1,), (), set(), {1, 2}, frozenset(), frozenset({3}), [[], (), {}], {"a": (1, [2.5, None])}, "text", b"\x00b", 7],
)
def test_a_malformed_request_is_shown_by_its_repr(srv, capsys, value):
    reply = srv.client.raw(pickle.dumps(value))
    assert reply.e == "malformed request: %r is not a request object with op and d" % (value,)
    assert capsys.readouterr().out.splitlines()[1] == repr(value)


class BrokenConsole:
    def write(self, text):
        raise OSError("console gone")

    def flush(self):
        pass


def test_a_failure_while_answering_is_answered_too(srv, monkeypatch):
    monkeypatch.setattr(sys, "stdout", BrokenConsole())
    reply = srv.client.raw(b"not a pickle")
    assert is_error(reply) and reply.e == "request failed while it was answered"
    reply = srv.client.set({"dev-bad": 1})
    assert is_error(reply) and reply.e == "request failed while it was answered"
    monkeypatch.undo()
    assert srv.client.set({"dev-a": 1}) == "SUCCESS" and srv.error == []


def test_a_value_nested_too_deep_to_send_is_answered(srv, capsys):
    deep = []
    for _ in range(100_000):
        deep = [deep]
    srv.root.dev.sets.append(("deep", deep))
    reply = srv.client.get(["dev-deep"])
    assert is_error(reply) and 'the value of key "dev-deep" cannot be sent: RecursionError' in reply.e
    assert srv.client.get(["dev-x"]) == 1.5


class Payload:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.system, ("touch " + shlex.quote(self.path),))


@pytest.mark.parametrize("wrap", [lambda p: p, lambda p: cm.OP(cm.OP.SET, {"dev-a": 1, "dev-b": p})])
def test_a_pickle_that_would_run_a_command_is_refused_with_nothing_run(srv, tmp_path, wrap):
    marker = tmp_path / "ran"
    data = pickle.dumps(wrap(Payload(str(marker))))
    reply = srv.client.raw(data)
    assert is_error(reply) and "request refused" in reply.e and "posix.system" in reply.e
    assert not marker.exists() and srv.root.dev.sets == []
    assert srv.client.get(["dev-x"]) == 1.5


def test_set_of_stop_ends_main_after_its_reply(srv):
    assert srv.client.set({"dev-a": 1, "STOP": True}) == "SUCCESS"
    assert srv.ended() and srv.error == []
    assert srv.root.__socket__.closed


def test_set_of_stop_without_truth_value_ends_main_cleanly(srv, capsys):
    assert srv.client.set({"STOP": np.array([1, 2])}) == "SUCCESS"
    assert srv.ended() and srv.error == []
    assert "without a truth value" in capsys.readouterr().out


def test_stop_from_another_thread_ends_main_without_a_request(srv):
    assert srv.client.get(["dev-x"]) == 1.5
    time.sleep(0.2)  # main is waiting for the next request
    srv.root.stop()
    assert srv.ended(timeout=2.0) and srv.error == []


def test_port_is_free_again_after_main_returns(serve):
    first = serve()
    first.root.stop()
    assert first.ended()
    second = serve(first.port)
    assert second.client.get(["dev-x"]) == 1.5 and second.error == []


def listening_addresses(port):
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return {r[1].split(":")[0] for r in rows if r[3] == "0A" and int(r[1].split(":")[1], 16) == port}


@pytest.mark.skipif(not os.path.exists("/proc/net/tcp"), reason="needs /proc/net/tcp")
def test_binds_loopback_by_default(srv):
    assert srv.client.get(["dev-x"]) == 1.5
    assert listening_addresses(srv.port) == {"0100007F"}


def test_port_in_use_raises_before_the_loop(srv, serve):
    assert srv.client.get(["dev-x"]) == 1.5
    other = servers.ServerRoot(srv.port)
    with pytest.raises(zmq.ZMQError):
        other.main()
    assert other.__socket__.closed
