"""The launcher stops a measurement script without losing what it measured: on its --timeout, on an
interrupt or a termination request sent to the launcher alone (not to its process group), on a Ctrl+C
in the launcher's terminal, and on --timeout when a shell script started it in the background, the
script gets the interrupt a Ctrl+C gives, the run writes every point it measured to DATA.hdf5, the
script then sets its instruments to a safe state through the server, and the launcher then stops the
server and ends. Every process is bounded in time."""

import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from kelvra.Utils import h5_store
from processes import gone

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
LIMIT = 120  # seconds for a whole launcher run, its stop included

# The demo's gate map with a finer gate sweep (2001 x 21 points: far longer than any test waits), run
# by the normal point loop with RET_DATA on, so that the run keeps every channel value it took in
# root.DATA: the last channel of a point is taken last, so its count is the number of points measured.
MEASURE = """
import argparse, os, sys
import numpy as np
from kelvra.Base.run_core import Root, vol

p = argparse.ArgumentParser(); p.add_argument("--addr"); p.add_argument("--runs"); a = p.parse_args()
os.chdir(%(examples)r)
root = Root(a.addr)
root.load_dir("demo_settings")
root["!sample-gate"] = vol(np.linspace(-1.0, 1.0, 2001))
root.SAVE_PATH_MAJ = a.runs
try:
    root.run(Choose="N", action=lambda r, start: Root.run_action(r, start, True))
except KeyboardInterrupt:
    print("measured %%d points into %%s" %% (min(len(v) for v in root.DATA.values()), root.DATA_FILE), flush=True)
    root.wmethod("bench-sample-gate", 0.0)  # the safe state, through the server
    print("safe state: gate at %%r V" %% root.qmethod("bench-sample-gate"), flush=True)
    sys.exit(130)
print("the run ended by itself", flush=True)
"""

# Makes the terminal on its standard input its controlling terminal (it runs in a new session, so
# its process group is the terminal's foreground group, the one a Ctrl+C typed there reaches), then
# becomes the program of its arguments.
TERMINAL_SESSION = """
import fcntl, os, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
os.execv(sys.argv[1], sys.argv[1:])
"""


class Launched:
    """A launcher process and its output: through a pipe, or through a pseudo-terminal that it has
    as its controlling terminal (terminal=True), or started in the background of a shell script
    (background=True: a non-interactive shell starts it with interrupts ignored)."""

    def __init__(self, argv, cwd, terminal=False, background=False):
        self.master = None
        self.chunks = []
        if background:
            argv = ["bash", "-c", '"$@" & wait $!', "bash", *argv]
        if terminal:
            self.master, slave = os.openpty()
            self.proc = subprocess.Popen([sys.executable, "-c", TERMINAL_SESSION, *argv], cwd=cwd,
                                         stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
            os.close(slave)
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
        else:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # every holder of the terminal's other end has closed it
                return
            if not data:
                return
            self.chunks.append(data)

    def ctrl_c(self):
        """Types Ctrl+C into the terminal."""
        assert os.tcgetpgrp(self.master) == self.proc.pid  # the launcher's group is in the foreground
        os.write(self.master, b"\x03")

    def output(self, limit):
        """Waits (at most limit seconds) for the launcher to end; returns its output."""
        try:
            if self.master is None:
                return self.proc.communicate(timeout=limit)[0]
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the launcher did not end within %g s: %s" % (limit, self._rest()))
        return self._rest()

    def _rest(self):
        if self.master is None:
            return self.proc.communicate()[0]
        self.reader.join(10.0)
        os.close(self.master)
        return b"".join(self.chunks).decode("utf-8", "replace").replace("\r\n", "\n")

    def kill(self):
        """Kills the launcher and whatever it started that is still running."""
        for pid in [self.proc.pid] + descendants(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()


def descendants(pid):
    """The ids of the processes below pid (from /proc)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def start_launcher(tmp_path, *launcher_args, terminal=False, background=False):
    script = tmp_path / "measure.py"
    script.write_text(MEASURE % {"examples": str(EXAMPLES)})
    argv = [sys.executable, "-P", str(EXAMPLES / "launcher.py"), *map(str, launcher_args), str(script),
            "--runs", str(tmp_path / "runs")]
    return Launched(argv, tmp_path, terminal=terminal, background=background)


def wait_for_the_run(data_file, limit):
    """Waits until the run has made its data file (its points follow at once), then a few seconds
    more, so that the stop comes in the middle of the run."""
    deadline = time.monotonic() + limit
    while not data_file.is_file():
        if time.monotonic() > deadline:
            raise AssertionError("the run did not start within %g s" % limit)
        time.sleep(0.1)
    time.sleep(3.0)


@pytest.mark.parametrize("stop", ["timeout", "SIGINT", "SIGTERM", "Ctrl+C in its terminal",
                                  "timeout in the background"])
def test_launcher_stops_the_script_and_every_measured_point_is_in_the_file(tmp_path, stop):
    data_file = tmp_path / "runs" / "gate_map" / "DATA.hdf5"
    if stop.startswith("timeout"):
        launched = start_launcher(tmp_path, "--timeout", 25, background=stop.endswith("background"))
    else:
        launched = start_launcher(tmp_path, terminal=stop.startswith("Ctrl+C"))
        try:
            wait_for_the_run(data_file, LIMIT - 30)
        except AssertionError:
            launched.kill()
            raise
        if stop.startswith("Ctrl+C"):
            launched.ctrl_c()
        else:
            os.kill(launched.proc.pid, getattr(signal, stop))  # the launcher alone, not its process group
    out = launched.output(LIMIT)

    m = re.search(r"measured (\d+) points into (\S+)$", out, re.M)
    assert m, out
    measured = int(m.group(1))
    assert Path(m.group(2)) == data_file
    assert 0 < measured < 2001 * 21, out
    run = h5_store.load(str(data_file))
    assert {name: len(values) for name, values in run["LOG_0"]["DATA"].items()} == dict.fromkeys(
        run["CHANNEL_NAMES"], measured)
    assert not [n for n in os.listdir(data_file.parent) if "unwritten" in n]

    # The server outlived the interrupt: the script set its safe state after it.
    assert "safe state: gate at 0.0 V" in out, out
    assert launched.proc.returncode == 130, out
    assert "killing" not in out and "ignores interrupts" not in out, out
    assert "launcher: instrument server ended (status 0)" in out, out
    server_pid = int(re.search(r"instrument server \(pid (\d+)\)", out).group(1))
    assert gone(server_pid), out


IGNORES_INTERRUPTS = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
print("ready", flush=True)
time.sleep(600)
"""


def test_a_script_that_ignores_the_interrupt_is_killed_after_the_grace_period(tmp_path, capsys):
    sys.path.insert(0, str(EXAMPLES))
    try:
        import launcher
    finally:
        sys.path.remove(str(EXAMPLES))
    proc = subprocess.Popen([sys.executable, "-c", IGNORES_INTERRUPTS], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        t0 = time.monotonic()
        status = launcher.stop_script(proc, grace=1.0)
        waited = time.monotonic() - t0
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdout.close()
    assert status == -signal.SIGKILL
    assert waited >= 1.0
    out = capsys.readouterr().out
    assert "the measurement script ignores interrupts (SIGINT)" in out and "killing it" in out, out


BROWSER_LIMIT = 20  # seconds for the run browser to end after the interrupt (it ends well within one)


def test_ctrl_c_closes_the_run_browser(tmp_path):
    """The run browser started from a terminal ends on the interrupt a Ctrl+C sends, quietly."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=str(tmp_path / "cfg"))
    proc = subprocess.Popen([sys.executable, "-P", str(EXAMPLES / "open_browser.py"), str(tmp_path)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline() == "run browser on %s\n" % tmp_path
        time.sleep(0.5)  # inside the event loop, idle
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=BROWSER_LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 130, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
