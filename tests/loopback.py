"""Loopback addresses for the tests."""

import zmq


def dead_addr():
    """A "host:port" address of 127.0.0.1 where nothing answers (a port that was free a moment ago)."""
    s = zmq.Context.instance().socket(zmq.REP)
    port = s.bind_to_random_port("tcp://127.0.0.1")
    s.close(0)
    return "127.0.0.1:%d" % port
