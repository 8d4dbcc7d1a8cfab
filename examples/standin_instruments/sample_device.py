"""A simulated sample on a TCP port of 127.0.0.1: a gate and a bias voltage source with a current
meter, speaking a line protocol (one answer line per command line, so that a driver that waits for an
answer after every command never waits in vain).

Commands (lines end with "\\n"):
    GATE <v> | BIAS <v> | COMP <v>    set a voltage, answer "OK"
    GATE? | BIAS? | COMP?             the voltage last set
    TRIG                              acquire one point: latch the current and a 100-sample record
    CURR?                             the latched current (A)
    TRACE?                            the latched record, comma-separated (A)
    COUNT?                            number of acquisitions so far
    *IDN?                             identification
Anything else is answered with "ERR <reason>".

The current follows a model a person can check: I = G(gate) * bias, where G has two conductance
peaks, at PEAKS[0] and PEAKS[1] volts, the second the higher one, plus a small noise that is the same
from run to run (a fixed seed).
"""

import math
import random
import socket
import threading

IDN = "KELVRA-SIM,SAMPLE,0,1.0"
# (centre in V, height in S, half width in V) of each conductance peak.
PEAKS = ((-0.5, 1.2e-6, 0.08), (0.4, 2.0e-6, 0.08))
TRACE_LEN = 100
NOISE_REL = 0.002  # relative current noise
NOISE_ABS = 2e-12  # absolute current noise (A)


def conductance(gate):
    """The model's conductance (S) at a gate voltage."""
    return sum(h / (1.0 + ((gate - c) / w) ** 2) for c, h, w in PEAKS)


def model_current(gate, bias):
    """The model's noiseless current (A)."""
    return conductance(gate) * bias


class SampleState:
    """The device's settings and its latched acquisition."""

    def __init__(self, seed=1234):
        self.volts = {"GATE": 0.0, "BIAS": 0.0, "COMP": 0.0}
        self.count = 0
        self.current = 0.0
        self.trace = [0.0] * TRACE_LEN
        self.rng = random.Random(seed)

    def noisy(self, value):
        return value * (1.0 + self.rng.gauss(0.0, NOISE_REL)) + self.rng.gauss(0.0, NOISE_ABS)

    def trigger(self):
        ideal = model_current(self.volts["GATE"], self.volts["BIAS"])
        self.count += 1
        self.current = self.noisy(ideal)
        self.trace = [self.noisy(ideal) for _ in range(TRACE_LEN)]

    def handle(self, line):
        """The answer (without line end) to one command line."""
        parts = line.split()
        if not parts:
            return "ERR empty command"
        head = parts[0].upper()
        if head in self.volts and len(parts) == 2:
            try:
                value = float(parts[1])
            except ValueError:
                return "ERR not a number: %s" % parts[1]
            if not math.isfinite(value):
                return "ERR not finite: %s" % parts[1]
            self.volts[head] = value
            return "OK"
        if head.endswith("?") and head[:-1] in self.volts and len(parts) == 1:
            return repr(self.volts[head[:-1]])
        if head == "TRIG" and len(parts) == 1:
            self.trigger()
            return "OK"
        if head == "CURR?":
            return repr(self.current)
        if head == "TRACE?":
            return ",".join(repr(v) for v in self.trace)
        if head == "COUNT?":
            return str(self.count)
        if head == "*IDN?":
            return IDN
        return "ERR unknown command: %s" % line.strip()


class SampleDevice:
    """Serves one SampleState on 127.0.0.1 (a free port unless one is given), one client at a time,
    in a daemon thread. `close` stops it; every wait in it is bounded, so it never holds up a process
    that ends."""

    def __init__(self, port=0, seed=1234):
        self.state = SampleState(seed)
        self.srv = socket.create_server(("127.0.0.1", port))
        self.srv.settimeout(0.2)
        self.port = self.srv.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="sample-device", daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            while not self._stop.is_set():
                try:
                    conn, _ = self.srv.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                with conn:
                    self._talk(conn)
        finally:
            self.srv.close()

    def _talk(self, conn):
        conn.settimeout(0.2)
        buf = b""
        while not self._stop.is_set():
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                answer = self.state.handle(line.decode("ascii", "replace"))
                try:
                    conn.sendall(answer.encode("ascii") + b"\n")
                except OSError:
                    return

    def close(self):
        self._stop.set()
        self._thread.join(2.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    import argparse
    import time

    parser = argparse.ArgumentParser(description="Serve the simulated sample on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0, help="TCP port (default: a free one)")
    args = parser.parse_args()
    with SampleDevice(args.port) as dev:
        print("simulated sample on 127.0.0.1:%d (Ctrl-C ends it)" % dev.port, flush=True)
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
