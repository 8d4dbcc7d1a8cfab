"""What one request of many empty parts costs an instrument server: ZeroMQ keeps every part of a
message until its last one arrives, bounding each part (MAX_MESSAGE_BYTES) and the number of whole
messages waiting, but not the parts of one message.  Not run by CI.

    PYTHONPATH=$PWD/src .venv/bin/python dev/many_parts.py [--room MB] [MB of parts ...]

A server on 127.0.0.1 is started in a process of its own; a raw TCP peer passes the handshake and sends
one message of that many megabytes of empty parts (two bytes each on the wire), then reads the reply.
The script prints the server's peak memory before and after, the reply, and whether the server still
answers a controller.  With --room, the server's address space is capped at what it maps when it
starts serving and that many megabytes more."""

import os
import pathlib
import pickle
import socket
import struct
import subprocess
import sys
import tempfile
import time

import zmq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from loopback import free_port  # noqa: E402

SERVER = """
import resource
import sys
from kelvra.Base import servers

if len(sys.argv) > 2:
    mapped = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:")][0]
    room = mapped + int(sys.argv[2]) * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (room, room))

def peak():
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]

class Dev:
    def __setitem__(self, k, v):
        pass

    def __getitem__(self, k):
        return peak()

root = servers.ServerRoot(int(sys.argv[1]))
root.dev = Dev()
root.main()
"""


def ask(port, op, d):
    from kelvra.Utils import common as cm

    ctx = zmq.Context()
    sock = ctx.socket(zmq.REQ)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, 60_000)
    sock.connect("tcp://127.0.0.1:%d" % port)
    try:
        sock.send(pickle.dumps(cm.OP(getattr(cm.OP, op), d)))
        return pickle.loads(sock.recv())
    finally:
        ctx.destroy(linger=0)


def flood(port, megabytes):
    """One DEALER message of `megabytes` MB of empty parts and a last part; what came back."""
    conn = socket.create_connection(("127.0.0.1", port))
    conn.settimeout(120)
    conn.sendall(b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\x00") + b"\x00" * 32)
    greeting = b""
    while len(greeting) < 64:
        greeting += conn.recv(64 - len(greeting))
    ready = b"\x05READY" + b"\x0bSocket-Type" + struct.pack(">I", 6) + b"DEALER"
    conn.sendall(b"\x04" + bytes([len(ready)]) + ready)
    block = b"\x01\x00" * (1 << 19)  # 1 MB of empty parts, each announcing more to come
    got = b""
    try:
        for _ in range(megabytes):
            conn.sendall(block)
        conn.sendall(b"\x00\x01N")  # the last part
        while b"refused" not in got:  # the server's greeting, then its error reply
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionError) as e:
        got += repr(e).encode()
    conn.close()
    return got


def main():
    args = sys.argv[1:]
    room = []
    if args[:1] == ["--room"]:
        room, args = [args[1]], args[2:]
    sizes = [int(a) for a in args] or [19]
    with tempfile.TemporaryDirectory() as tmp:
        script = pathlib.Path(tmp, "server.py")
        script.write_text(SERVER)
        for megabytes in sizes:
            port = free_port()
            server = subprocess.Popen([sys.executable, "-P", str(script), str(port), *room], stdout=subprocess.DEVNULL)
            try:
                time.sleep(1.0)
                before = ask(port, "GET", ["dev-peak"])
                t0 = time.perf_counter()
                reply = flood(port, megabytes)
                seconds = time.perf_counter() - t0
                try:  # (a server that ran out of room may take a moment to end)
                    server.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    pass
                alive = server.poll() is None
                after = ask(port, "GET", ["dev-peak"]) if alive else None
                print("%4d MB of empty parts: %.1f s; server peak %d MB -> %s; reply %r" % (
                    megabytes, seconds, before >> 20, "%d MB" % (after >> 20) if alive else
                    "ended with %s" % server.returncode, reply[-80:]))
            finally:
                if server.poll() is None:
                    server.kill()
                server.wait()


if __name__ == "__main__":
    main()
