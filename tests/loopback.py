"""Loopback addresses for the tests."""

import socket


def free_port():
    """A port of 127.0.0.1 where nothing listens, for a server a test starts (free a moment ago: the probe
    socket is closed at once here, where a ZeroMQ socket would let go of its port later, in its I/O thread)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dead_addr():
    """A "host:port" address of 127.0.0.1 where nothing answers: a request sent there waits for its
    time-out."""
    return "127.0.0.1:%d" % free_port()
