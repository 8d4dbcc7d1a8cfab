"""A stand-in instrument server for the controller tests: a ZeroMQ REP socket on 127.0.0.1 served by
one thread, which records every request and answers it as its reply policy says.

Two policies: `Script(replies)` answers the requests in order with the replies given, and the thread
stops once the last one has gone out; `Values(values)` answers every set with "SUCCESS" and every get
from a table of values, until the server is closed.  Either way the thread stops by itself after
`limit` seconds.
"""

import copy
import pickle
import threading
import time

import zmq

from kelvra.Utils import common as cm


class Late:
    """A scripted reply sent only after `delay` seconds (the client has given up by then)."""

    def __init__(self, value, delay):
        self.value = value
        self.delay = delay


class Raw:
    """A scripted reply sent as these bytes, not pickled here."""

    def __init__(self, data):
        self.data = data


class Parts:
    """A scripted reply sent as a message of these parts."""

    def __init__(self, parts):
        self.parts = parts


class Script:
    """Answers the requests in order with `replies` (a callable reply is called with the request) and
    records each request object as it arrived."""

    def __init__(self, replies):
        self.replies = list(replies)

    def done(self, answered):
        return answered >= len(self.replies)

    def record(self, req):
        return req

    def reply(self, req, answered):
        reply = self.replies[answered]
        if isinstance(reply, Late):
            time.sleep(reply.delay)
            reply = reply.value
        if callable(reply) and not isinstance(reply, type):
            reply = reply(req)
        return reply


class Values:
    """Answers every set with "SUCCESS" and every get from `values` (a single key gets its value, a list
    of keys the list of values; an unknown key 0.0), and records each request as (op, data)."""

    def __init__(self, values=None):
        self.values = dict(values or {})

    def done(self, answered):
        return False

    def record(self, req):
        return (req.op, copy.deepcopy(req.d))

    def reply(self, req, answered):
        op, data = req.op, req.d
        if op == cm.OP.SET:
            return "SUCCESS"
        if isinstance(data, list) and len(data) == 1:
            return self.values.get(data[0], 0.0)
        return [self.values.get(k, 0.0) for k in data]


class FakeServer:
    """Serves `policy` on a free port of 127.0.0.1 until the policy is done, `close` is called or `limit`
    seconds have passed; `requests` holds what the policy recorded, `raw` the bytes of each request
    and `errors` whatever went wrong in the thread."""

    def __init__(self, policy, limit=10.0):
        self.policy = policy
        self.limit = limit
        self.requests = []
        self.raw = []  # the bytes of each request as they arrived
        self.errors = []
        self._stop = threading.Event()
        self._ctx = zmq.Context()
        self._sock = self._ctx.socket(zmq.REP)
        self._sock.setsockopt(zmq.LINGER, 0)
        self.port = self._sock.bind_to_random_port("tcp://127.0.0.1")
        self.addr = "127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        deadline = time.monotonic() + self.limit
        poller = zmq.Poller()
        poller.register(self._sock, zmq.POLLIN)
        try:
            while not self.policy.done(len(self.raw)):
                if self._stop.is_set() or time.monotonic() >= deadline:
                    return
                if not poller.poll(20):
                    continue
                data = self._sock.recv()
                answered = len(self.raw)
                self.raw.append(data)
                req = pickle.loads(data)
                self.requests.append(self.policy.record(req))
                self._send(self.policy.reply(req, answered))
        except Exception as exc:  # reported by the test through `errors`
            self.errors.append(exc)
        finally:
            self._sock.close(0)

    def _send(self, reply):
        if isinstance(reply, Parts):
            self._sock.send_multipart(reply.parts)
        else:
            self._sock.send(reply.data if isinstance(reply, Raw) else pickle.dumps(reply))

    # views of what was asked (requests recorded as (op, data))
    def sets(self):
        return [d for op, d in self.requests if op == cm.OP.SET]

    def gets(self):
        return [d for op, d in self.requests if op == cm.OP.GET]

    def wait(self, timeout=5.0):
        """Waits for the thread to finish; True when it did."""
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def close(self):
        self._stop.set()
        self._thread.join(5.0)
        self._ctx.term()
