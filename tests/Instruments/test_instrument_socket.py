"""SOCKINSTR against a loopback TCP device: a thread that plays a bounded script of steps with
time-outs, so a failing test never hangs the suite."""

import gc
import socket
import sys
import threading

import pytest

from kelvra.Instruments.Instrument import SOCKINSTR

from instr_standin_drivers import BareSocketMeter, SocketMeter

STEP_TIMEOUT = 5.0


class Peer:
    """A device on 127.0.0.1 that accepts one connection and plays `script`:
    ("recv", n) reads exactly n bytes into `received`, ("send", data), ("set", event),
    ("wait", event) waits for the test, ("close",) closes the connection."""

    def __init__(self, script):
        self.script = script
        self.received = []
        self.error = None
        self.connected = threading.Event()
        self.srv = socket.create_server(("127.0.0.1", 0))
        self.srv.settimeout(STEP_TIMEOUT)
        self.port = self.srv.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.srv.accept()
            self.connected.set()
            with conn:
                conn.settimeout(STEP_TIMEOUT)
                for step in self.script:
                    if step[0] == "recv":
                        data = b""
                        while len(data) < step[1]:
                            chunk = conn.recv(step[1] - len(data))
                            if not chunk:
                                break
                            data += chunk
                        self.received.append(data)
                    elif step[0] == "send":
                        conn.sendall(step[1])
                    elif step[0] == "set":
                        step[1].set()
                    elif step[0] == "wait":
                        step[1].wait(STEP_TIMEOUT)
                    elif step[0] == "close":
                        break
        except Exception as exc:  # reported by finish()
            self.error = exc
        finally:
            self.srv.close()

    def finish(self):
        self.thread.join(2 * STEP_TIMEOUT)
        assert not self.thread.is_alive()
        if self.error is not None:
            raise self.error
        return self.received


@pytest.fixture
def peers():
    made = []

    def make(script):
        made.append(Peer(script))
        return made[-1]

    yield make
    for peer in made:
        peer.srv.close()
        peer.thread.join(2 * STEP_TIMEOUT)


def connected_meter(peer, **kw):
    meter = SocketMeter("127.0.0.1", peer.port, **kw)
    meter["connect"] = []
    assert peer.connected.wait(STEP_TIMEOUT)
    return meter


def test_constructor_makes_an_unconnected_socket(peers):
    peer = peers([])
    meter = SocketMeter("127.0.0.1", peer.port)
    assert (meter.host, meter.port) == ("127.0.0.1", peer.port)
    assert (meter.d.family, meter.d.type) == (socket.AF_INET, socket.SOCK_STREAM)
    assert 0 < meter.d.gettimeout() < 60
    with pytest.raises(OSError):
        meter.d.getpeername()
    assert not peer.connected.is_set()
    assert meter.connect() is None
    assert meter.d.getpeername() == ("127.0.0.1", peer.port)
    peer.finish()
    assert SOCKINSTR("h", 1, timeout=0.5).d.gettimeout() == 0.5
    assert SOCKINSTR("h", 1, timeout=None).d.gettimeout() is None


@pytest.mark.parametrize("value", [None, 0, [1], ("x",)])
def test_connect_key_takes_only_an_empty_list_or_tuple(peers, value):
    peer = peers([])
    meter = SocketMeter("127.0.0.1", peer.port)
    with pytest.raises(TypeError, match=r"connect\(\) takes exactly 1 positional argument"):
        meter["connect"] = value
    with pytest.raises(OSError):
        meter.d.getpeername()
    meter["connect"] = ()
    peer.finish()


def test_socket_errors_reach_the_caller():
    with pytest.raises(TypeError):
        SOCKINSTR("127.0.0.1", "80")["connect"] = []
    meter = SocketMeter("127.0.0.1", 1)
    with pytest.raises(OSError):
        meter["volt"] = 1  # a template write before "connect"


def test_exchanges_send_bytes_as_given(peers):
    peer = peers([
        ("recv", 10), ("send", b"OK\n"),
        ("recv", 6), ("send", b"KELVRA SOCK\r\n"),
        ("recv", 6), ("send", b"1.50\n"),
        ("recv", 6), ("send", b"1.50\n"),
        ("recv", 4), ("send", b"\x00\xffraw"),
    ])
    meter = connected_meter(peer)
    meter["volt"] = 1.5  # the answer is taken and dropped
    assert meter["idn"] == b"KELVRA SOCK\r\n"
    assert meter.q("VOLT?\n") == b"1.50\n"
    assert meter.qb("VOLT?\n") == b"1.50\n"
    assert meter.w("RAW?") == b"\x00\xffraw"
    assert peer.finish() == [b"VOLT 1.50\n", b"*IDN?\n", b"VOLT?\n", b"VOLT?\n", b"RAW?"]


def test_long_answer_is_split_across_exchanges(peers):
    answer = bytes(range(256)) * 78 + b"tail" * 8  # 20,000 bytes
    assert len(answer) == 20000
    sent = threading.Event()
    peer = peers([("send", answer), ("set", sent), ("recv", 2), ("recv", 2)])
    meter = connected_meter(peer)
    # The whole answer is waiting on the loopback before the first exchange receives.
    assert sent.wait(STEP_TIMEOUT)
    first = meter.q("A\n")
    second = meter.qb("B\n")
    assert (len(first), len(second)) == (16384, 3616)
    assert first + second == answer
    assert peer.finish() == [b"A\n", b"B\n"]


@pytest.mark.parametrize(
    "command, error",
    [("VOLT 1µ\n", UnicodeEncodeError), (b"VOLT?\n", AttributeError), (5, AttributeError)],
)
def test_non_ascii_command_is_refused_before_sending(peers, command, error):
    peer = peers([("recv", 6), ("send", b"ok")])
    meter = connected_meter(peer)
    with pytest.raises(error):
        meter.w(command)
    with pytest.raises(UnicodeEncodeError):
        meter["mode"] = "ä"
    assert meter.w("VOLT?\n") == b"ok"
    assert peer.finish() == [b"VOLT?\n"]


def test_silent_device_times_out(peers):
    release = threading.Event()
    peer = peers([("recv", 6), ("wait", release)])
    meter = connected_meter(peer, timeout=0.3)
    try:
        with pytest.raises(TimeoutError):
            meter["idn"]
    finally:
        release.set()
    assert peer.finish() == [b"*IDN?\n"]


def test_closed_device_gives_an_empty_answer(peers):
    peer = peers([("recv", 6), ("close",)])
    meter = connected_meter(peer)
    assert meter["idn"] == b""
    peer.finish()


def test_finaliser_closes_the_socket(peers, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    peer = peers([("recv", 1)])
    meter = connected_meter(peer)
    sock = meter.d
    del meter
    gc.collect()
    assert sock.fileno() == -1
    assert peer.finish() == [b""]  # the device sees the connection end
    # A driver that skipped the base constructor has no socket: its exchanges fail on d and
    # its finaliser does nothing.
    bare = BareSocketMeter("127.0.0.1", 1)
    with pytest.raises(AttributeError, match="'d'"):
        bare["connect"] = []
    del bare
    gc.collect()
    assert unraisable == []
