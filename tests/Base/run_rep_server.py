"""A stand-in instrument server for the run tests: a ZeroMQ REP socket on 127.0.0.1 served by one
thread. It answers every set request with "SUCCESS" and every get request from `values` (a single
key gets its value, a list of keys the list of values), and records each request as (op, data).

The thread ends when `close` is called or after `limit` seconds, whichever comes first.
"""

import copy
import pickle
import threading
import time

import zmq

from kelvra.Utils import common as cm


class RepServer:
    def __init__(self, values=None, limit=60.0, on_request=None):
        self.values = dict(values or {})
        self.limit = limit
        self.on_request = on_request  # called with (op, data) before the reply; may return a reply
        self.requests = []
        self.errors = []
        self._stop = threading.Event()
        self._ctx = zmq.Context()
        self._sock = self._ctx.socket(zmq.REP)
        self._sock.setsockopt(zmq.LINGER, 0)
        self.port = self._sock.bind_to_random_port("tcp://127.0.0.1")
        self.addr = "127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _answer(self, op, data):
        if op == cm.OP.SET:
            return "SUCCESS"
        if isinstance(data, list) and len(data) == 1:
            return self.values.get(data[0], 0.0)
        return [self.values.get(k, 0.0) for k in data]

    def _serve(self):
        deadline = time.monotonic() + self.limit
        poller = zmq.Poller()
        poller.register(self._sock, zmq.POLLIN)
        try:
            while not self._stop.is_set() and time.monotonic() < deadline:
                if not poller.poll(20):
                    continue
                req = pickle.loads(self._sock.recv())
                entry = (req.op, copy.deepcopy(req.d))
                self.requests.append(entry)
                reply = self.on_request(*entry) if self.on_request else None
                if reply is None:
                    reply = self._answer(*entry)
                self._sock.send(pickle.dumps(reply))
        except Exception as exc:  # reported by the tests through `errors`
            self.errors.append(exc)
        finally:
            self._sock.close(0)

    # views of what was asked
    def sets(self):
        return [d for op, d in self.requests if op == cm.OP.SET]

    def gets(self):
        return [d for op, d in self.requests if op == cm.OP.GET]

    def close(self):
        self._stop.set()
        self._thread.join(5.0)
        self._ctx.term()
