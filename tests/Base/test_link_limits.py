"""The bounds of the link's sockets, met over loopback: the largest message each end takes, how much one
peer can make the server hold, and a server that runs out of memory on a request and goes on."""

import os
import pickle
import socket
import struct
import textwrap
import time

import numpy as np
import pytest
import zmq

from kelvra.Base import run_core as rc
from kelvra.Base import servers
from kelvra.Utils import common as cm

from loopback import free_port
from processes import ServerProcess
from root_fake_server import FakeServer, Values

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the server's memory from /proc")

MB = 1_000_000

LAUNCHER = textwrap.dedent(
    """
    import resource
    import sys
    import time

    import numpy as np

    from kelvra.Base import servers


    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024


    class Dev:
        def __init__(self):
            self.values = {}

        def __setitem__(self, k, v):
            if k == "cap":  # the address space from now on: what is mapped now and v bytes more
                limit = status("VmSize") + v
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            elif k == "hold":
                time.sleep(v)
            elif k == "zeros":  # values larger than a request may be
                self.values[k] = bytearray(v)
            elif k == "pad":
                self.values[k] = "p" * v
            elif k == "ints":
                self.values[k] = [int.from_bytes(bytes([i + 1]) * v, "little") for i in range(8)]
            else:
                self.values[k] = v

        def __getitem__(self, k):
            if k == "peak":
                return status("VmHWM")
            if k == "fresh":  # a new 1 MB array at each read, as a driver's trace is
                return np.full(125_000, 0.5)
            if k == "fresh-list":  # the same as a new list of floats (5 MB of memory)
                return [float(i) for i in range(125_000)]
            if k == "broadcast":  # 400 MB of data written, 8 bytes in memory
                return np.broadcast_to(1.0, (50_000_000,))
            if k == "calloc":  # 400 MB of zeros that take no memory until read
                return np.zeros(50_000_000)
            if k == "nested":
                return {"trace": np.broadcast_to(1.0, (50_000_000,)), "n": 1}
            return self.values.get(k)


    if len(sys.argv) > 2:
        servers.MAX_MESSAGE_BYTES = int(sys.argv[2])
    root = servers.ServerRoot(int(sys.argv[1]))
    root.dev = Dev()
    root.main()
    """
)


@pytest.fixture
def start_server(tmp_path):
    made = []

    def start(*args):
        made.append(ServerProcess(tmp_path, LAUNCHER, *args))
        return made[-1]

    yield start
    for s in made:
        s.stop()


def is_error(reply):
    return cm.isit(reply, cm.ERROR.__maj_type__)


def zmtp_peer(port):
    """A raw TCP connection that has passed the ZeroMQ handshake as a DEALER peer."""
    conn = socket.create_connection(("127.0.0.1", port))
    conn.settimeout(10)
    conn.sendall(b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\x00") + b"\x00" * 32)
    greeting = b""
    while len(greeting) < 64:
        greeting += conn.recv(64 - len(greeting))
    ready = b"\x05READY" + b"\x0bSocket-Type" + struct.pack(">I", 6) + b"DEALER"
    conn.sendall(b"\x04" + bytes([len(ready)]) + ready)
    return conn


def disconnected(conn):
    """True when the server closes the connection (within the connection's time-out)."""
    try:
        while conn.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


# A peer that announces a 1.45 GB frame and sends 1 MB of it is disconnected when the frame's header
# arrives; another peer's 80 MB set is answered.  The server's address space is capped at 1.6 GB
# above what it maps when serving: a server that made room for the giant frame would have too little
# left for the honest set.
def test_a_frame_over_the_maximum_disconnects_its_peer_and_the_server_goes_on(start_server):
    server = start_server()
    assert server.ask(cm.OP.SET, {"dev-warm": np.zeros(3), "dev-cap": 1_600 * MB}) == "SUCCESS"
    giant = zmtp_peer(server.port)
    try:
        giant.sendall(b"\x01\x00" + b"\x02" + struct.pack(">Q", 1_450 * MB) + bytes(MB))
    except (ConnectionResetError, BrokenPipeError):
        pass  # (the server let go while the frame was still being sent)
    assert disconnected(giant)
    giant.close()

    honest = np.arange(10 * MB, dtype=np.float64)
    assert server.ask(cm.OP.SET, {"dev-big": honest}) == "SUCCESS"
    assert server.proc.poll() is None
    assert np.array_equal(server.ask(cm.OP.GET, ["dev-big"]), honest)


# The setting is read when the socket is made: a smaller maximum disconnects a larger request at the
# server, and a controller whose maximum is below the reply's size gets no reply (its time-out).
def test_max_message_bytes_is_read_by_both_ends(start_server, monkeypatch):
    server = start_server(10_000)
    assert server.ask(cm.OP.SET, {"dev-small": bytes(9_000)}) == "SUCCESS"
    server.sock.send(pickle.dumps(cm.OP(cm.OP.SET, {"dev-large": bytes(11_000)})))
    assert server.sock.poll(1_000) == 0  # (its peer was disconnected: the request is gone)
    server.sock.close(0)
    server.sock = server.socket(zmq.REQ)
    assert server.ask(cm.OP.GET, ["dev-large"]) is None and len(server.ask(cm.OP.GET, ["dev-small"])) == 9_000

    fake = FakeServer(Values({"small": bytes(9_000), "large": bytes(11_000)}))
    try:
        monkeypatch.setattr(rc, "MAX_MESSAGE_BYTES", 10_000)
        root = rc.Root(fake.addr, 1_000)
        assert root.qmethod("small") == bytes(9_000)
        with pytest.raises(zmq.Again):
            root.qmethod("large")
        monkeypatch.setattr(rc, "MAX_MESSAGE_BYTES", 12_000)
        root.connect()
        assert root.qmethod("large") == bytes(11_000)
    finally:
        fake.close()


@pytest.mark.parametrize("value, error", [
    ("1e9", TypeError), (True, TypeError), (2.0**30, TypeError), (0, ValueError), (-1, ValueError), (2**63, ValueError),
])
def test_a_max_message_bytes_that_is_no_byte_count_is_refused_by_name(monkeypatch, value, error):
    monkeypatch.setattr(servers, "MAX_MESSAGE_BYTES", value)
    with pytest.raises(error, match=r"^kelvra\.Base\.servers\.MAX_MESSAGE_BYTES must be "):
        servers.ServerRoot(free_port()).main()
    monkeypatch.setattr(rc, "MAX_MESSAGE_BYTES", value)
    with pytest.raises(error, match=r"^kelvra\.Base\.run_core\.MAX_MESSAGE_BYTES must be "):
        rc.Root("127.0.0.1:%d" % free_port(), 100)


# One DEALER peer sends 48 sets of 25 MB without waiting for a reply while the server is busy with its
# first request: a few wait in the server, the rest stays with the peer.  The server's real peak
# memory grows by a few of them, not by the whole 1.2 GB.  (Such a peer is outside the protocol: of
# its replies, those beyond the few that may wait for it can be dropped.)
def test_one_peer_cannot_queue_more_than_a_few_messages_in_the_server(start_server):
    server = start_server()
    assert server.ask(cm.OP.SET, {"dev-warm": np.zeros(3)}) == "SUCCESS"
    before = server.ask(cm.OP.GET, ["dev-peak"])
    flood = server.socket(zmq.DEALER)
    flood.send_multipart([b"", pickle.dumps(cm.OP(cm.OP.SET, {"dev-hold": 2.0}))])
    message = pickle.dumps(cm.OP(cm.OP.SET, {"dev-v": np.ones(25 * MB // 8)}), protocol=5)
    for _ in range(48):
        flood.send_multipart([b"", message], copy=False)  # (the same bytes each time)
    flood.send_multipart([b"", pickle.dumps(cm.OP(cm.OP.SET, {"dev-last": True}))])
    deadline = time.monotonic() + 60
    while server.ask(cm.OP.GET, ["dev-last"]) is not True and time.monotonic() < deadline:
        time.sleep(0.05)
    replies = []
    while flood.poll(1_000):
        replies.append(flood.recv_multipart()[1])
    assert 5 <= len(replies) <= 50 and set(replies) == {pickle.dumps("SUCCESS")}, len(replies)
    grown = server.ask(cm.OP.GET, ["dev-peak"]) - before
    # sixteen waiting, one being read, one loaded and the value stored: far from the 48 sent
    assert grown < 30 * 25 * MB, grown
    assert server.ask(cm.OP.GET, ["dev-v"]).shape == (25 * MB // 8,)


# A request that the server cannot hold (too large to copy out of ZeroMQ in the memory left) or
# cannot load gets one error reply and a console line that says so; the next request is served.
# The server is left room for the message as ZeroMQ receives it and half as much again (no room for
# its copy), or for three times the message (room for its copy, not for its 2.2 million floats).
@pytest.mark.parametrize("message, room, head", [
    (lambda: bytes(200 * MB), 1.5, "request refused: out of memory while receiving a request of 200000000 bytes"),
    (lambda: pickle.dumps(cm.OP(cm.OP.SET, {"dev-x": [0.5 + i for i in range(20 * MB // 9)]})), 3,
     "request refused: UnpicklingError: "),
], ids=["receiving", "reading"])
def test_a_memory_error_on_a_request_is_answered_and_the_server_goes_on(start_server, message, room, head):
    server = start_server()
    message = message()
    assert server.ask(cm.OP.SET, {"dev-warm": np.zeros(3), "dev-cap": int(len(message) * room)}) == "SUCCESS"
    lines_before = len(server.console_lines())

    reply = server.raw(message)

    assert is_error(reply) and reply.e.startswith(head) and ("MemoryError" in reply.e or "out of memory" in reply.e), reply.e
    new = server.console_lines()[lines_before:]
    assert new[0] == "======SERVER ERROR refused request=====" and reply.e.endswith(new[1]), new
    assert server.ask(cm.OP.SET, {"dev-a": 2.5}) == "SUCCESS" and server.ask(cm.OP.GET, ["dev-a"]) == 2.5
    assert server.proc.poll() is None


# A get names one large value many times.  A value the writer takes whole (an int of 1 MB) is written
# once and named again; one it leaves to pickle (the same int beside an array: pickle copies an int
# every time) or a value larger than the maximum is refused as soon as the reply would pass the
# maximum, with a short ERROR naming it.  Writing stops there: the server's memory grows by a few
# copies of the value, not by the reply (2,000 names of a 5 MB int would make 10 GB).
@pytest.mark.parametrize("keys, served", [
    (["dev-int"] * 40, True),
    (["dev-int", "dev-text", "dev-int", "dev-bytes"] * 10, True),
    (["dev-array"] + ["dev-int"] * 40, False),
    (["dev-int"] * 2_000 + ["dev-array"], False),
    (["dev-ints"], False),
    (["dev-zeros"], False),
], ids=["int-x40", "int-text-bytes-x10", "int-beside-array-x40", "int-beside-array-x2000", "distinct-ints", "array-over-max"])
def test_a_reply_never_passes_the_maximum_and_a_value_named_again_is_not_copied(start_server, keys, served):
    limit = 4 * MB
    server = start_server(limit)
    big = 3 ** 4_000_000  # 792 kB
    values = {"dev-int": big, "dev-text": "t" * MB, "dev-bytes": b"b" * MB, "dev-array": np.arange(4.0),
              "dev-ints": MB, "dev-zeros": limit}
    for key, value in values.items():
        assert server.ask(cm.OP.SET, {key: value}) == "SUCCESS"
    before = server.ask(cm.OP.GET, ["dev-peak"])
    lines_before = len(server.console_lines())

    server.sock.send(pickle.dumps(cm.OP(cm.OP.GET, keys)))
    data = server.sock.recv()

    assert len(data) <= limit
    grown = server.ask(cm.OP.GET, ["dev-peak"]) - before
    assert grown < 20 * MB, grown
    reply = pickle.loads(data)
    new = server.console_lines()[lines_before:]
    if served:
        assert reply == [values[k] for k in keys] and new == []
        assert len(data) < 3.1 * MB
        root = rc.Root("127.0.0.1:%d" % server.port)
        assert root.qbash(keys) == reply  # (the controller reads such a reply as pickle does)
        return
    assert is_error(reply) and len(reply.e) < 600, reply.e
    assert reply.e.startswith('the value of key "%s' % keys[0] if len(keys) == 1 else 'the value of key "[')
    assert "cannot be sent: its reply is larger than 4000000 bytes, the limit kelvra.Base.servers." \
           "MAX_MESSAGE_BYTES sets (writing it stopped after " in reply.e, reply.e
    assert len(new) == 2 and new[0].startswith("======SERVER ERROR at replying to key ") and reply.e.endswith(new[1])
    assert all(len(line) < 600 for line in new)
    assert server.ask(cm.OP.GET, ["dev-array"]).tolist() == [0.0, 1.0, 2.0, 3.0]


# Honest messages near either limit travel whole.  Set requests near the controller writer's 60 kB
# (a list of floats and a numpy scalar) are applied as sent, and gets whose replies end just under or
# just over a 100,000-byte limit are answered with their values or, past the limit, the short ERROR:
# never a message that nobody can load.
def test_honest_messages_near_either_limit_travel_whole(start_server):
    limit = 100_000
    server = start_server(limit)
    root = rc.Root("127.0.0.1:%d" % server.port)
    for n in range(6630, 6665):
        assert root.wbash({"dev-points": [0.25] * n, "dev-amp": np.float64(n)}) == "SUCCESS"
        points, amp = root.qbash(["dev-points", "dev-amp"])
        assert points == [0.25] * n and type(amp) is np.float64 and amp == n

    def reply_to(n):
        assert server.ask(cm.OP.SET, {"dev-pad": n, "dev-s": np.float64(0.5)}) == "SUCCESS"
        server.sock.send(pickle.dumps(cm.OP(cm.OP.GET, ["dev-pad", "dev-s"])))
        return server.sock.recv()

    around = len(reply_to(1000)) - 1000
    outcomes = set()
    for n in range(limit - around - 30, limit - around + 6):
        data = reply_to(n)
        assert len(data) <= limit
        reply = pickle.loads(data)
        outcomes.add(is_error(reply))
        if is_error(reply):
            assert "its reply is larger than 100000 bytes" in reply.e, reply.e
        else:
            assert reply == ["p" * n, 0.5] and type(reply[1]) is np.float64
    assert outcomes == {True, False}


# A get's memory is bounded by the limit, not by its values: a driver that makes a new 1 MB array (or
# list of floats) at each read is not read 500 times (500 MB, 2.5 GB) when a few reads already pass a
# 4 MB limit, and an array whose data takes 400 MB once written but next to nothing in memory
# (broadcast, untouched zeros) is refused before numpy copies its data out, alone, inside another
# value or beside others.  Measured as the fresh server process's peak memory; a reply within the
# limit is still served.
@pytest.mark.parametrize("keys, why", [
    (["dev-fresh"] * 3, None),
    (["dev-fresh"] * 500, "(its first 5 values take at least 5000000 bytes)"),
    (["dev-fresh-list"] * 500, "(its first 4 values take at least 4500000 bytes)"),
    (["dev-broadcast"], "(writing it stopped after "),
    (["dev-calloc"], "(writing it stopped after "),
    (["dev-nested"], "(writing it stopped after "),
    (["dev-n", "dev-calloc", "dev-n"], "(its first 2 values take at least 400000000 bytes)"),
], ids=["fresh-x3", "fresh-x500", "fresh-list-x500", "broadcast", "calloc", "broadcast-inside-a-dict", "calloc-beside-others"])
def test_a_get_costs_memory_bounded_by_the_limit_not_by_its_values(start_server, keys, why):
    server = start_server(4 * MB)
    assert server.ask(cm.OP.SET, {"dev-n": 7}) == "SUCCESS"
    before = server.ask(cm.OP.GET, ["dev-peak"])

    reply = server.ask(cm.OP.GET, keys)

    grown = server.ask(cm.OP.GET, ["dev-peak"]) - before
    if why is None:
        assert [v.tolist() for v in reply] == [[0.5] * 125_000] * 3
        return
    assert grown < 30 * MB, grown
    assert is_error(reply) and len(reply.e) < 600, reply.e
    assert "cannot be sent: its reply is larger than 4000000 bytes, the limit kelvra.Base.servers." \
           "MAX_MESSAGE_BYTES sets " + why in reply.e, reply.e
    assert server.ask(cm.OP.GET, ["dev-n"]) == 7


def zmtp_message(body):
    """A DEALER's request as it travels: the empty delimiter part, then `body` as the last part."""
    size = bytes([0x00, len(body)]) if len(body) < 256 else b"\x02" + struct.pack(">Q", len(body))
    return b"\x01\x00" + size + body


# A peer that sends 40 gets of a 50 MB array and never reads (not even from its connection) makes the
# server hold no more than a few replies: the rest are dropped.  A controller beside it is served all
# the while and loses no reply.
def test_replies_a_peer_does_not_read_do_not_pile_up_in_the_server(start_server):
    import threading

    server = start_server()
    array = np.arange(50 * MB // 8, dtype=np.float64)
    assert server.ask(cm.OP.SET, {"dev-big": array, "dev-cap": 1_500 * MB}) == "SUCCESS"
    assert np.array_equal(server.ask(cm.OP.GET, ["dev-big"]), array)
    before = server.ask(cm.OP.GET, ["dev-peak"])

    served, failed, done = [], [], threading.Event()

    def honest():
        try:
            root = rc.Root("127.0.0.1:%d" % server.port, 30_000)
            i = 0
            while not done.is_set() or i < 200:
                i += 1
                assert root.wmethod("dev-n", i) == "SUCCESS"
                assert root.qbash(["dev-n", "dev-mark"])[0] == i
                served.append(i)
        except BaseException as e:  # (reported by the test)
            failed.append(e)

    thread = threading.Thread(target=honest)
    thread.start()
    hostile = zmtp_peer(server.port)
    hostile.sendall(zmtp_message(pickle.dumps(cm.OP(cm.OP.GET, ["dev-big"]))) * 40 +
                    zmtp_message(pickle.dumps(cm.OP(cm.OP.SET, {"dev-mark": True}))))
    deadline = time.monotonic() + 60
    while server.ask(cm.OP.GET, ["dev-mark"]) is not True and time.monotonic() < deadline:
        time.sleep(0.1)
    done.set()
    thread.join(60)
    grown = server.ask(cm.OP.GET, ["dev-peak"]) - before
    hostile.close()

    assert not failed and len(served) >= 200, failed
    # four waiting, one being sent and one or two being written, of the forty
    assert grown < 8 * 50 * MB, grown
    assert server.proc.poll() is None
