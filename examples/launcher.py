"""Launcher: runs a measurement script against an instrument server of its own, on one machine.

It starts the simulated devices that the definitions ask for (the sample on a free TCP port of
127.0.0.1; the VISA meter through pyvisa's simulation back end), starts `ServerRoot` in a process of
its own from the definition directory, waits until the server answers, runs the measurement script
in another process with "--addr host:port" added to its arguments, stops the server and returns the
script's exit status.

    python examples/launcher.py --defs examples/demo_definitions examples/measure_gate_map.py [args]

The server imports the driver modules that the definitions name from examples/, the script's folder,
the definition directory's parent folder and PYTHONPATH, in that order.

On --timeout, and when the launcher is interrupted (SIGINT, a Ctrl+C in its terminal), asked to
terminate (SIGTERM) or hung up on (SIGHUP), it stops the script the way a Ctrl+C does: an interrupt,
which the run turns into writing every point it measured to the data file before it ends; the
script may go on to leave its instruments in a safe state through the server, which is stopped only
after the script has ended. Only when the script has not ended STOP_GRACE seconds later is it
killed.

The script and the server each run in a process group of their own, so that a Ctrl+C in the terminal
reaches the launcher alone, and the script through it, once; the server never sees it. A launcher
started with interrupts ignored (in the background of a shell script) still gives its script the
default interrupt handling, so that its --timeout stops the script as above.

A definition that carries the key "SIM_DEVICE" (the server ignores keys it does not know) names a
simulated device: the launcher starts that device and writes its port into the definition's
CREATE_INIT (host, port) in a copy of the definition directory, so the definitions in examples/ stay
as they are.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import zmq

import kelvra
from kelvra.Utils import common as cm
from kelvra.Utils import settings_codec

EXAMPLES = os.path.dirname(os.path.abspath(__file__))
METER_YAML = os.path.join(EXAMPLES, "standin_instruments", "meter_sim.yaml")
SERVER_SCRIPT = os.path.join(EXAMPLES, "instrument_server.py")

READY_TIMEOUT = 30.0  # seconds for the server to load its definitions and answer
STOP_TIMEOUT = 10.0  # seconds for the server to end after the stop request
STOP_GRACE = 30.0  # seconds for the measurement script to write what it measured and end after an interrupt


def shown(path):
    """A path as the user would like to read it: relative to the working directory when it lies
    below it, else absolute."""
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


MISSING_MODULE = re.compile(r"No module named '([^']+)'")


class LaunchError(Exception):
    """The server could not be started or stopped."""


def free_port():
    """A TCP port of 127.0.0.1 that is free at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def child_env(extra=None, paths=()):
    """The environment of the processes the launcher starts: they import the same kelvra as this
    process, the stand-in drivers of examples/, the modules of the folders `paths` (after those) and
    open VISA resources in the simulated library."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kelvra.__file__)))
    paths = ([EXAMPLES, package_root] + [os.path.abspath(p) for p in paths]
             + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(paths))
    env["PYVISA_LIBRARY"] = METER_YAML + "@sim"
    env["PYTHONUNBUFFERED"] = "1"
    env.update(extra or {})
    return env


def render_definitions(src, dst, device_ports):
    """Copies the definition directory src to dst; a definition whose "SIM_DEVICE" names a device of
    device_ports gets that device's port as the second CREATE_INIT argument."""
    shutil.copytree(src, dst)
    for folder, _, files in os.walk(dst):
        for name in files:
            if not name.endswith("json"):
                continue
            path = os.path.join(folder, name)
            d = settings_codec.read(path)
            device = d.get("SIM_DEVICE") if type(d) is dict else None
            if device is None:
                continue
            if device not in device_ports:
                raise LaunchError("%s names the simulated device %r, which the launcher does not know"
                                  % (path, device))
            init = d.get("CREATE_INIT")
            if type(init) is not list or len(init) != 2:
                raise LaunchError("%s: CREATE_INIT of a simulated device must be [host, port]" % path)
            init[1] = device_ports[device]
            settings_codec.write(d, path)


class Relay(threading.Thread):
    """Copies the lines of a child's output to our standard output, each behind a prefix, and keeps
    them for error reports."""

    def __init__(self, stream, prefix, echo=True):
        super().__init__(daemon=True)
        self.stream = stream
        self.prefix = prefix
        self.echo = echo
        self.lines = []
        self.start()

    def run(self):
        for raw in iter(self.stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            if self.echo:
                print(self.prefix + line, flush=True)
        self.stream.close()


def missing_module_hint(lines, env):
    """For a server that ended because a driver module could not be imported (its last
    "No module named 'x'" among its output lines): what to add to PYTHONPATH, and where the server
    looked; else an empty text."""
    names = [m.group(1) for m in map(MISSING_MODULE.search, lines) if m]
    if not names:
        return ""
    top = names[-1].split(".")[0]
    looked = [shown(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    return ("\nthe instrument server could not import the module %r. A module of your own: put the folder "
            "that holds %s.py (or the package %s/) on PYTHONPATH when you start the launcher "
            "(PYTHONPATH=/path/to/that/folder %s %s ...); the server looked in %s and its installed packages. "
            "A package from elsewhere: install it (%s -m pip install ...)."
            % (names[-1], top, top, shown(sys.executable), shown(os.path.abspath(__file__)), ", ".join(looked),
               shown(sys.executable)))


class ServerProcess:
    """`ServerRoot` in a process of its own, serving a definition directory on a free port of
    127.0.0.1. Use it as a context manager: leaving the block stops the server (and kills it if it
    does not end in time), so no server outlives its launcher.

    The process has a process group of its own: a Ctrl+C in the launcher's terminal does not reach
    it, so the measurement script can still reach its instruments after its interrupt, and the
    launcher stops the server once the script has ended."""

    def __init__(self, defs, env=None, prefix="server | ", quiet=False):
        self.defs = defs
        self.env = env if env is not None else child_env()
        self.prefix = prefix
        self.quiet = quiet
        self.proc = None
        self.relay = None
        self.port = None
        self.ready = False  # it answered; stop() ends it

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.port

    def start(self, ready_timeout=READY_TIMEOUT):
        # A port found free may be taken before the server binds it: try another one then.
        for attempt in range(3):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [sys.executable, SERVER_SCRIPT, "--port", str(self.port), "--defs", self.defs],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
                process_group=0)
            self.relay = Relay(self.proc.stdout, self.prefix, echo=not self.quiet)
            try:
                self._wait_ready(ready_timeout)
                self.ready = True
                return self
            except LaunchError as e:
                if self.proc.poll() is None:
                    self.proc.kill()
                self._end()
                if attempt < 2 and any("Address already in use" in x for x in self.relay.lines):
                    continue
                hint = missing_module_hint(self.relay.lines, self.env)
                if self.quiet and self.relay.lines:
                    raise LaunchError("%s; its last lines:\n%s%s" % (e, "\n".join(self.relay.lines[-15:]), hint)) from None
                if hint:
                    raise LaunchError("%s%s" % (e, hint)) from None
                raise
            except BaseException:
                # An interrupt while the server starts: the server, deaf to it, ends here too.
                if self.proc.poll() is None:
                    self.proc.kill()
                self._end()
                raise

    def _wait_ready(self, timeout):
        """Polls with an empty get request (answered with an empty list) until the server answers,
        the process ends, or timeout seconds pass."""
        ctx = zmq.Context.instance()
        sock = ctx.socket(zmq.REQ)
        sock.setsockopt(zmq.LINGER, 0)
        try:
            sock.connect("tcp://" + self.addr)
            sock.send_pyobj(cm.OP(cm.OP.GET, []))
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if sock.poll(100):
                    sock.recv_pyobj()
                    return
                if self.proc.poll() is not None:
                    raise LaunchError("the instrument server ended with status %s before it served"
                                      % self.proc.returncode)
            raise LaunchError("the instrument server did not answer within %g s" % timeout)
        finally:
            sock.close(0)

    def stop(self, timeout=STOP_TIMEOUT):
        """Asks the server to end (the one-part key STOP set to true ends its loop after the reply)
        and waits for its process; kills it when it does not end in time. Returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            sock = zmq.Context.instance().socket(zmq.REQ)
            sock.setsockopt(zmq.LINGER, 0)
            try:
                sock.connect("tcp://" + self.addr)
                sock.send_pyobj(cm.OP(cm.OP.SET, {"STOP": True}))
                deadline = time.monotonic() + timeout
                # A server that is ending by itself (one that was interrupted) sends no reply.
                while not sock.poll(100) and self.proc.poll() is None:
                    if time.monotonic() > deadline:
                        print(self.prefix + "no reply to the stop request within %g s" % timeout, flush=True)
                        break
            finally:
                sock.close(0)
        return self._end(timeout)

    def _end(self, timeout=STOP_TIMEOUT):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            print(self.prefix + "did not end within %g s; killing it" % timeout, flush=True)
            self.proc.kill()
            self.proc.wait()
        self.relay.join(5.0)
        return self.proc.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def ignores_interrupts(pid):
    """True when the process pid ignores SIGINT (as the kernel reports it in /proc; False where
    there is no /proc)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1)
    except (OSError, ValueError):
        pass
    return False


def interrupt_script(proc, grace):
    """Sends the script the interrupt a Ctrl+C gives, and says so when it ignores it."""
    proc.send_signal(signal.SIGINT)
    if ignores_interrupts(proc.pid):
        print("launcher: the measurement script ignores interrupts (SIGINT), so it cannot end the way a "
              "Ctrl+C ends it; it is killed if it has not ended within %g s" % grace, flush=True)


def stop_script(proc, grace=STOP_GRACE):
    """Stops the measurement script as a Ctrl+C in its terminal does: an interrupt, which the run
    turns into writing what it measured and ending, after which the script may leave its
    instruments safe. A further interrupt or termination request to the launcher meanwhile is
    passed on as a further interrupt, as a second Ctrl+C in the script's own terminal would be. The
    script is killed only when it has not ended grace seconds after the first interrupt. Returns
    its exit status."""
    if proc.poll() is None:
        deadline = time.monotonic() + grace
        interrupt_script(proc, grace)
        while proc.poll() is None:
            try:
                proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                print("launcher: the measurement script did not end within %g s of the interrupt; killing it"
                      % grace, flush=True)
                proc.kill()
            except KeyboardInterrupt:
                print("launcher: interrupted again; passing the interrupt on to the measurement script", flush=True)
                proc.send_signal(signal.SIGINT)
    return proc.wait()


def start_script(script, args, env):
    """Starts the measurement script in a process of its own, in a process group of its own, with
    the default interrupt handling: a launcher that ignores interrupts (a background job of a shell
    script starts so) holds a handler of its own while the script starts, since an ignored signal
    stays ignored in the programs a process starts, where a handled one does not."""
    ignored = (threading.current_thread() is threading.main_thread()
               and signal.getsignal(signal.SIGINT) == signal.SIG_IGN)
    if ignored:
        signal.signal(signal.SIGINT, lambda signum, frame: None)
    try:
        return subprocess.Popen([sys.executable, script] + list(args), stdin=subprocess.DEVNULL, env=env,
                                process_group=0)
    finally:
        if ignored:
            signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_script(script, args, env, timeout=None):
    """Runs the measurement script in a process of its own (its output goes straight to ours, so
    the progress bar draws live) and returns its exit status. When it runs longer than timeout
    seconds it is stopped with stop_script; when the launcher is interrupted it is stopped the same
    way and the KeyboardInterrupt goes on. The script has a process group of its own, so that a
    Ctrl+C in the terminal reaches it once, through the launcher."""
    proc = start_script(script, args, env)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        print("launcher: the measurement script ran longer than %g s; stopping it" % timeout, flush=True)
        return stop_script(proc)
    except BaseException:
        stop_script(proc)
        raise


TERMINATING = ("SIGTERM", "SIGHUP")  # signals that stop the launcher as an interrupt does


def interrupt_on_termination():
    """Makes a termination request (SIGTERM) or a hang-up (SIGHUP, its terminal closed) to the
    launcher act as an interrupt, so that it stops the script and then the server the same way;
    returns the previous handlers, to give to restore_handlers (none when the launcher does not run
    in the main thread, where handlers cannot be set)."""
    if threading.current_thread() is not threading.main_thread():
        return {}

    def interrupt(signum, frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)

    previous = {}
    for name in TERMINATING:
        if hasattr(signal, name):
            previous[name] = signal.signal(getattr(signal, name), interrupt)
    return previous


def restore_handlers(previous):
    for name, handler in previous.items():
        signal.signal(getattr(signal, name), handler)


def stop_server(server):
    """Stops the server and returns its exit status; an interrupt meanwhile (the server, in a
    process group of its own, gets none) does not leave it running."""
    while True:
        try:
            return server.stop()
        except KeyboardInterrupt:
            print("launcher: interrupted; stopping the instrument server first", flush=True)


def check_visa_simulation():
    """The simulated VISA meter needs pyvisa's simulation back end; say so before anything starts."""
    import importlib.util

    if importlib.util.find_spec("pyvisa_sim") is None:
        raise LaunchError("the simulated VISA meter needs the package pyvisa-sim, which is not installed "
                          "(install it with: %s -m pip install pyvisa-sim)" % sys.executable)


def launch(script, script_args=(), defs=None, timeout=None, server_env=None):
    """Starts the simulated devices and the instrument server, runs the script against them and
    stops everything; returns the script's exit status. server_env: further environment entries
    for the server's process only."""
    from standin_instruments.sample_device import SampleDevice

    check_visa_simulation()
    defs = defs or os.path.join(EXAMPLES, "demo_definitions")
    env = child_env()
    # The driver modules that one keeps beside one's script or one's definitions.
    server_paths = [os.path.dirname(os.path.abspath(script)),
                    os.path.dirname(os.path.abspath(os.path.normpath(defs)))]
    previous = interrupt_on_termination()
    try:
        with SampleDevice() as sample, tempfile.TemporaryDirectory(prefix="kelvra-defs-") as tmp:
            rendered = os.path.join(tmp, os.path.basename(os.path.normpath(defs)))
            render_definitions(defs, rendered, {"sample": sample.port})
            print("launcher: simulated sample on 127.0.0.1:%d, simulated VISA meter from %s"
                  % (sample.port, shown(METER_YAML)), flush=True)
            server = ServerProcess(rendered, child_env(server_env, server_paths))
            status = 1
            try:
                server.start()  # (a server that does not come up is ended there)
                print("launcher: instrument server (pid %d) serves %s on %s"
                      % (server.proc.pid, shown(defs), server.addr), flush=True)
                status = run_script(script, list(script_args) + ["--addr", server.addr], env, timeout)
            except KeyboardInterrupt:
                status = 130
                print("launcher: interrupted", flush=True)
            finally:
                if server.ready:
                    server_status = stop_server(server)
                    print("launcher: instrument server ended (status %s)" % server_status, flush=True)
    finally:
        restore_handlers(previous)
    if status == -signal.SIGINT:  # the script let its KeyboardInterrupt end it, as Python does then
        status = 130
    if status not in (0, 130):
        print("launcher: the measurement script failed (status %s)" % status, flush=True)
    return status


def launch_with_windows(script, script_args=(), windows=None, defs=None, timeout=None):
    """As launch, with the plot windows (a plot_windows.PlotWindows, None for none): they start
    before the server, whose process gets the address of their queues, and close after the server
    has ended, each saving a picture into the run directory."""
    if windows is None:
        return launch(script, script_args, defs, timeout)
    server_env = windows.start()
    try:
        return launch(script, script_args, defs, timeout, server_env=server_env)
    finally:
        windows.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Run a measurement script against its own instrument server.")
    parser.add_argument("--defs", default=os.path.join(EXAMPLES, "demo_definitions"),
                        help="instrument definition directory (default: the demo's)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="stop the measurement script after this many seconds")
    parser.add_argument("script", help="the measurement script")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="arguments for the script")
    a = parser.parse_args(argv)
    try:
        return launch(a.script, a.args, a.defs, a.timeout)
    except LaunchError as e:
        print("launcher: %s" % e, flush=True)
        return 2


if __name__ == "__main__":
    sys.path.insert(0, EXAMPLES)
    sys.exit(main())
