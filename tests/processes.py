"""Helpers of the tests that start processes of their own."""

import os
import pickle
import subprocess
import sys
import textwrap


def gone(pid):
    """True when no process of that id exists any more."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def run_python(code, *args, optimize=False, check=True, cwd=None, timeout=120):
    """Runs `code` (dedented) in a fresh interpreter of this environment with `args` as sys.argv[1:] and
    returns the finished process with its output as text. With optimize=True the interpreter runs under -O,
    where assert statements are off. With check=True the run must end with exit status 0 (its error output
    is the message otherwise). The run is stopped after `timeout` seconds."""
    flags = ["-O"] if optimize else []
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, cwd=cwd, timeout=timeout)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


class ServerProcess:
    """An instrument server in a process of its own, started from `launcher` (a script that takes the
    port and then `args` as its arguments), with its console in a file and a REQ socket to ask it. It
    stops when the test ends (killed after 10 s otherwise)."""

    def __init__(self, tmp_path, launcher, *args):
        import zmq

        from loopback import free_port

        self.port = free_port()
        self.console = tmp_path / "console.txt"
        script = tmp_path / "launch_server.py"
        script.write_text(launcher)
        self.out = open(self.console, "w")
        self.proc = subprocess.Popen([sys.executable, "-u", "-P", str(script), str(self.port), *map(str, args)],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.ctx = zmq.Context()
        self.sock = self.socket(zmq.REQ)

    def socket(self, kind):
        import zmq

        sock = self.ctx.socket(kind)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, 30000)
        sock.connect("tcp://127.0.0.1:%d" % self.port)
        return sock

    def raw(self, data):
        self.sock.send(data, copy=False)
        return pickle.loads(self.sock.recv())

    def ask(self, op, d):
        from kelvra.Utils import common as cm

        return self.raw(pickle.dumps(cm.OP(op, d)))

    def console_lines(self):
        self.out.flush()
        return self.console.read_text().splitlines()

    def stop(self):
        import zmq

        from kelvra.Utils import common as cm

        try:
            if self.proc.poll() is None:
                self.ask(cm.OP.SET, {"STOP": True})
                self.proc.wait(timeout=10)
        except (zmq.ZMQError, subprocess.TimeoutExpired):
            pass  # (a server that left a request unanswered is ended below)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.ctx.destroy(linger=0)
            self.out.close()
