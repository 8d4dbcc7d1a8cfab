"""Hostile and oversized requests against a ServerRoot in its own process: each gets one ERROR reply
within bounded time, the server's memory stays bounded, its console lines stay short, and it serves
the next request."""

import os
import pickle
import socket
import textwrap
import time

import numpy as np
import pytest
import zmq

from kelvra.Utils import common as cm

import hostile_pickles as hp
import wire_attacks as wa
from processes import ServerProcess

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the server's peak memory from /proc")

LAUNCHER = textwrap.dedent(
    """
    import sys

    from kelvra.Base import servers


    class Dev:
        def __init__(self):
            self.values = {}

        def __setitem__(self, k, v):
            if k == "strict":
                raise ValueError("refused", v)
            if k == "cap":  # the address space from now on: what is mapped now and v bytes more
                import resource

                with open("/proc/self/status") as f:
                    mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
                resource.setrlimit(resource.RLIMIT_AS, (mapped + v, mapped + v))
                return
            self.values[k] = v

        def __getitem__(self, k):
            if k == "peak":
                import resource

                return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
            if k == "trace":
                import numpy as np

                return np.arange(1_000_000, dtype=np.float64)
            if k == "size":
                return {key: getattr(v, "nbytes", None) for key, v in self.values.items()}
            return self.values.get(k)


    root = servers.ServerRoot(int(sys.argv[1]))
    root.dev = Dev()
    root.main()
    """
)

def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for the server process")


@pytest.fixture
def server_process(tmp_path):
    s = ServerProcess(tmp_path, LAUNCHER)
    yield s
    s.stop()


def is_error(reply):
    return cm.isit(reply, cm.ERROR.__maj_type__)


REFUSED = "request refused: UnpicklingError: "



HOSTILE = [(build, REFUSED, text) for build, text in hp.LOADER_REFUSALS] + [
    (hp.repr_raises, "malformed request: ", "<unprintable SEL_ACT object> is not a request object"),
    (hp.op_whose_repr_raises, "unknown request operation ", "<unprintable SEL_ACT object>"),
    (hp.long_repr, "malformed request: ['xxxx", "... (10004000 characters in all) is not a request object with op and d"),
    (hp.huge_key, "SOME OPERATION FAILED", ""),
    (hp.large_array, "malformed request: ", "<numpy.ndarray of shape (2000000,) and dtype float64> is not a request object"),
    (hp.long_bytes_with_both_quotes, "malformed request: " + repr(hp.LONG_QUOTED)[:200],
     "... (%d characters in all) is not a request object" % len(repr(hp.LONG_QUOTED))),
    (hp.error_within_budget_of_a_shared_big_int, "malformed request: ERROR([<int of 14281 bits>, <int of 14281 bits>, ",
     "... (400007 characters in all) is not a request object with op and d"),
    (hp.set_refused_with_a_shared_big_int, "SOME OPERATION FAILED", ""),
] + [(build, "", "") for build in wa.ATTACKS]  # (whatever their error says)


@pytest.mark.parametrize("build, head, text", HOSTILE, ids=[case[0].__name__ for case in HOSTILE])
def test_hostile_request_gets_one_error_and_the_server_goes_on(server_process, build, head, text):
    assert server_process.ask(cm.OP.SET, {"dev-warm": 1.0}) == "SUCCESS"
    before = peak_kb(server_process.proc.pid)
    lines_before = len(server_process.console_lines())

    data = build()
    start = time.monotonic()
    reply = server_process.raw(data)

    assert time.monotonic() - start < wa.SECONDS
    assert is_error(reply) and reply.e.startswith(head) and text in reply.e
    assert len(reply.e) < 1000
    # (the largest of the loader's refusals would take 1.16 GB if built, the attacks far more)
    assert peak_kb(server_process.proc.pid) - before < wa.memory_bound(len(data)) // 1024
    new = server_process.console_lines()[lines_before:]
    assert sum(line.startswith("======SERVER ERROR") for line in new) == 1, new
    assert all(len(line) < 400 for line in new), [len(line) for line in new]
    # The next requests are served as usual.
    assert server_process.ask(cm.OP.SET, {"dev-a": 2.5}) == "SUCCESS"
    assert server_process.ask(cm.OP.GET, ["dev-a"]) == 2.5
    assert server_process.proc.poll() is None


def test_long_text_in_a_failure_is_cut_with_its_length(server_process):
    reply = server_process.raw(hp.huge_key())
    assert is_error(reply)
    lines = server_process.console_lines()
    head = [line for line in lines if line.startswith("======SERVER ERROR at setting key")]
    assert head == ['======SERVER ERROR at setting key "nodev-' + "k" * 194 + '... (1000006 characters in all)"=====']


def test_large_honest_messages_still_travel(server_process):
    trace = server_process.ask(cm.OP.GET, ["dev-trace"])
    assert isinstance(trace, np.ndarray) and trace.shape == (1_000_000,) and trace[-1] == 999_999.0
    samples = [float(i) for i in range(1_000_000)]
    assert server_process.ask(cm.OP.SET, {"dev-samples": samples}) == "SUCCESS"
    assert server_process.ask(cm.OP.GET, ["dev-samples"]) == samples


def test_a_200_mb_array_is_set_and_read_back(server_process):
    big = np.arange(25_000_000, dtype=np.float64)  # 200 MB
    assert server_process.ask(cm.OP.SET, {"dev-big": big}) == "SUCCESS"
    assert server_process.ask(cm.OP.GET, ["dev-size"])["big"] == 200_000_000
    back = server_process.ask(cm.OP.GET, ["dev-big"])
    assert back.dtype == big.dtype and np.array_equal(back, big)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_requests_of_every_pickle_protocol_are_served(server_process, protocol):
    values = {"dev-trace1": np.linspace(0, 1, 1000), "dev-gain": np.float32(2.5), "dev-tags": {"a", "b"},
              "dev-raw": b"\x00\xff", "dev-grp": cm.MSET({"x": 1 + 2j})}
    assert server_process.raw(pickle.dumps(cm.OP(cm.OP.SET, values), protocol=protocol)) == "SUCCESS"
    back = server_process.raw(pickle.dumps(cm.OP(cm.OP.GET, ["dev-trace1", "dev-gain", "dev-tags", "dev-raw", "dev-grp"]), protocol=protocol))
    assert np.array_equal(back[0], values["dev-trace1"]) and back[1:4] == [np.float32(2.5), {"a", "b"}, b"\x00\xff"]
    assert type(back[4]) is cm.MSET and back[4].v == {"x": 1 + 2j}


def client(kind, port):
    sock = zmq.Context.instance().socket(kind)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, 30000)
    sock.connect("tcp://127.0.0.1:%d" % port)
    return sock


def req_two_parts(port, request):
    with client(zmq.REQ, port) as sock:
        sock.send_multipart([request, b"x"])
        return pickle.loads(sock.recv())


def dealer_envelope(port, request):
    with client(zmq.DEALER, port) as sock:
        sock.send_multipart([b"", request, b"x"])
        empty, reply = sock.recv_multipart()
        assert empty == b""
        return pickle.loads(reply)


def raw_tcp_bytes(port, request):
    # 12 bytes as an old-style peer frames them: an empty identity, then an empty delimiter and two
    # parts.  The reply comes back in the same framing after the server's greeting.
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(b"\x01\x00\x01\x01\x03\x01ab\x03\x00cd")
        conn.settimeout(30)
        got = b""
        while not got.endswith(b"b."):
            chunk = conn.recv(4096)
            assert chunk, got
            got += chunk
    return pickle.loads(got[got.index(b"\x80\x04") :])


@pytest.mark.parametrize("send", [req_two_parts, dealer_envelope, raw_tcp_bytes])
def test_a_request_of_several_parts_gets_one_error_and_the_next_is_served_at_once(server_process, send):
    assert server_process.ask(cm.OP.SET, {"dev-a": 1}) == "SUCCESS"
    lines_before = len(server_process.console_lines())

    reply = send(server_process.port, pickle.dumps(cm.OP(cm.OP.GET, ["dev-a"])))

    assert is_error(reply) and reply.e == "request refused: a request of 2 parts (a request is one message of one part); nothing was loaded"
    new = server_process.console_lines()[lines_before:]
    assert new == ["======SERVER ERROR refused request=====", reply.e[len("request refused: ") :]]
    assert server_process.ask(cm.OP.GET, ["dev-a"]) == 1
    assert server_process.proc.poll() is None


def test_a_300_mb_value_that_is_no_request_costs_no_more_than_itself(server_process):
    # Measured by the server itself: its peak resident memory before and after.
    before_kb = server_process.ask(cm.OP.GET, ["dev-peak"])
    message = pickle.dumps(b"\x00" * 300_000_000, protocol=4)
    reply = server_process.raw(message)
    del message
    after_kb = server_process.ask(cm.OP.GET, ["dev-peak"])

    assert is_error(reply) and reply.e.startswith("malformed request: b'\\x00\\x00")
    assert reply.e.endswith("... (1200000003 characters in all) is not a request object with op and d")
    # The message as received and as loaded, and nothing of the size of its repr (4 times more).
    assert (after_kb - before_kb) * 1024 < 2.5 * 300_000_000


# A set of 200,000 keys that all fail prints the lines of the first twenty and one line counting the
# rest; the reply is the one failure reply, as for any failing set.
def test_one_request_prints_a_bounded_number_of_console_lines(server_process):
    assert server_process.ask(cm.OP.SET, {"dev-a": 1}) == "SUCCESS"
    lines_before = len(server_process.console_lines())
    keys = ["nodev%d-x" % i for i in range(200_000)]

    reply = server_process.ask(cm.OP.SET, dict.fromkeys(keys, 0) | {"dev-a": 3})

    assert is_error(reply) and reply.e == "SOME OPERATION FAILED"
    new = server_process.console_lines()[lines_before:]
    assert new[0:40:2] == ['======SERVER ERROR at setting key "%s"=====' % key for key in keys[:20]]
    assert len(new) == 41 and new[40] == "... and 199980 more keys failed", new[38:]
    assert server_process.ask(cm.OP.GET, ["dev-a"]) == 3  # (the keys after them are still set)


# A get whose reply cannot be made (memory runs out while it is written, though each value alone
# could be written) is answered with the error itself, short, not with a value's pickle.
def test_the_error_of_a_reply_that_cannot_be_made_is_the_error_short(server_process):
    big = 3 ** 2_000_000  # 396 kB
    assert server_process.ask(cm.OP.SET, {"dev-big": big, "dev-arr": np.arange(3.0)}) == "SUCCESS"
    assert server_process.ask(cm.OP.SET, {"dev-cap": 150_000_000}) == "SUCCESS"
    lines_before = len(server_process.console_lines())

    reply = server_process.ask(cm.OP.GET, ["dev-arr"] + ["dev-big"] * 2_000)  # (pickle copies each int)

    assert is_error(reply) and "MemoryError" in reply.e and len(reply.e) < 600, reply.e[:1000]
    new = server_process.console_lines()[lines_before:]
    assert len(new) == 2 and all(len(line) < 600 for line in new) and "MemoryError" in new[1], new
    assert server_process.ask(cm.OP.GET, ["dev-arr"]).tolist() == [0.0, 1.0, 2.0]
