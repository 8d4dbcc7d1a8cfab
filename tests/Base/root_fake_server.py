"""A stand-in instrument server for the controller tests: a ZeroMQ REP socket on 127.0.0.1 served by
one thread, which records every request and answers from a script of replies.

The thread stops by itself once every scripted reply has gone out, or after `limit` seconds.
"""

import pickle
import threading
import time

import zmq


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


class FakeServer:
    """Answers requests in order with `replies`; a callable reply is called with the request."""

    def __init__(self, replies, limit=10.0):
        self.replies = list(replies)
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
            for reply in self.replies:
                while not self._stop.is_set() and time.monotonic() < deadline:
                    if poller.poll(20):
                        break
                else:
                    return
                data = self._sock.recv()
                self.raw.append(data)
                req = pickle.loads(data)
                self.requests.append(req)
                if isinstance(reply, Late):
                    time.sleep(reply.delay)
                    reply = reply.value
                if callable(reply) and not isinstance(reply, type):
                    reply = reply(req)
                if isinstance(reply, Parts):
                    self._sock.send_multipart(reply.parts)
                else:
                    self._sock.send(reply.data if isinstance(reply, Raw) else pickle.dumps(reply))
        except Exception as exc:  # reported by the test through `errors`
            self.errors.append(exc)
        finally:
            self._sock.close(0)

    def wait(self, timeout=5.0):
        """Waits for the thread to finish its script; True when it did."""
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def close(self):
        self._stop.set()
        self._thread.join(5.0)
        self._ctx.term()
