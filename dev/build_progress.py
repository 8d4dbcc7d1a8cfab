"""The terminal's view of a build: reads the output of the install (pip -v, CMake, ninja) on stdin and
prints one line per module compiled and per module linked. While the build works without a new such
line (a long compile step, link-time optimisation, pip installing the dependencies), it says every
--every seconds (KELVRA_BUILD_HEARTBEAT, else 20) where it is: the step counter, the modules still
being built and the time so far, so that a build never looks hung. The header goes out before the
first line of real work, so that a build with nothing to do prints nothing at all.

    ... 2>&1 | tee build.log | python dev/build_progress.py [--header TEXT] [--every SECONDS]

It reads its input to the end whatever happens (the build's exit status is the pipeline's business)
and always exits 0.
"""
import argparse
import os
import re
import select
import sys
import time

STEP = re.compile(r"^\[(\d+)/(\d+)\] (Building|Linking) CXX ")


def duration(seconds):
    """ "3 min 05 s" or "42 s", as dev/run says it."""
    s = int(seconds)
    return "%d min %02d s" % (s // 60, s % 60) if s >= 60 else "%d s" % s


def step_of(line):
    """(done, total, what, module) of a compile or link line of ninja, else None."""
    m = STEP.match(line)
    if not m:
        return None
    name = line.split()[-1]
    if m.group(3) == "Linking":
        what = "linking"
        name = name.rsplit("/", 1)[-1].split(".", 1)[0]
        name = name[3:] if name.startswith("lib") else name
    elif name.endswith("cmake_pch.hxx.gch"):
        what, name = "precompiling", "pybind11 headers"
    else:
        what = "compiling"
        name = re.sub(r"\.dir/.*", "", name).rsplit("/", 1)[-1]
    return int(m.group(1)), int(m.group(2)), what, name


class Progress:
    def __init__(self, header, every, out):
        self.header = header
        self.every = every
        self.out = out
        self.t0 = time.monotonic()
        self.started = not header  # the heartbeat speaks only once the header is out
        self.last_said = self.t0
        self.seen = set()
        self.building = {}  # modules with a finished compile step and no link yet, in order
        self.done = self.total = 0
        self.phase = "installing the dependencies"

    def say(self, text):
        if not self.started:
            self.started = True
            self._write(self.header)
        self._write(text)

    def _write(self, text):
        self.last_said = time.monotonic()
        try:
            self.out.write(text + "\n")
            self.out.flush()
        except (OSError, ValueError):
            pass  # nobody reads the terminal any more: keep reading the build

    def line(self, raw):
        line = raw.strip()
        step = step_of(line)
        if step is None:
            if line.startswith(("Building wheel for", "*** Configuring CMake")):
                self.phase = "configuring the build"
            elif line.startswith(("Successfully built", "Installing collected packages")):
                self.phase = "installing kelvra"
            return
        self.done, self.total, what, name = step
        self.phase = "building" if self.done < self.total else "installing kelvra"
        if what == "compiling":
            self.building.setdefault(name, None)
        elif what == "linking":
            self.building.pop(name, None)
        if (what, name) not in self.seen:
            self.seen.add((what, name))
            self.say("  %9s %s %s" % ("[%d/%d]" % (self.done, self.total), what, name))

    def next_beat(self):
        """Seconds until the next heartbeat is due; None while the build has not said anything."""
        if not self.started:
            return None
        return max(0.0, self.last_said + self.every - time.monotonic())

    def beat(self):
        so_far = "(%s so far)" % duration(time.monotonic() - self.t0)
        if self.phase != "building":
            self.say("  %s %s" % (self.phase, so_far))
            return
        names = list(self.building)
        modules = ", ".join(names[-4:]) + (" and %d more" % (len(names) - 4) if len(names) > 4 else "")
        self.say("  %9s still building%s %s" % ("[%d/%d]" % (self.done, self.total),
                                                 " " + modules if modules else "", so_far))


def run(header, every, fd, out):
    progress = Progress(header, every, out)
    pending = b""
    while True:
        wait = progress.next_beat()
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            progress.beat()
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        lines = (pending + chunk).split(b"\n")
        pending = lines.pop()
        for raw in lines:
            progress.line(raw.decode("utf-8", "replace"))
    if pending:
        progress.line(pending.decode("utf-8", "replace"))


def drain(fd):
    while os.read(fd, 65536):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--header", default="", help="printed before the first line of real work")
    parser.add_argument("--every", type=float, default=float(os.environ.get("KELVRA_BUILD_HEARTBEAT", 20)),
                        help="seconds of quiet before a heartbeat line (KELVRA_BUILD_HEARTBEAT, else 20)")
    args = parser.parse_args()
    fd = sys.stdin.fileno()
    try:
        run(args.header, args.every, fd, sys.stdout)
    except KeyboardInterrupt:  # a Ctrl+C stops the build too
        sys.exit(130)
    except Exception as e:  # never leave the build writing into a closed pipe
        try:
            print("  (the progress display failed: %s; the build goes on, see its log)" % e, flush=True)
        except OSError:
            pass
        drain(fd)


if __name__ == "__main__":
    main()
