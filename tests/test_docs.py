"""The user guide (docs/guide.md) is true: every fenced block of it is an example that runs.

The guide's Python blocks run as the guide says: in order, as one script in a copy of examples/,
started by the shell block's command (examples/launcher.py, which starts the simulated devices and an
instrument server serving the demo's definitions and adds "--addr host:port" to the script's
arguments), and then a second time, which must print the same. A block marked "file=NAME" is written to NAME instead of run. Every `print(...)  # text`
line of a block must print text (as one line of the output).
"""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from kelvra.Utils import h5_store


REPO = Path(__file__).resolve().parent.parent
GUIDE = REPO / "docs" / "guide.md"
EXAMPLES = REPO / "examples"
LIMIT = 180  # seconds for one pass of all the examples

FENCE = re.compile(r"^```(\S*)[ \t]*(.*?)\n(.*?)^```[ \t]*$", re.M | re.S)
PRINTED = re.compile(r"^\s*print\(.*\)\s+# (.+)$")

# guide_session.py: the guide's blocks, in order, each checked for the lines it says it prints
RUNNER = r"""
import contextlib, io, json, os, sys
blocks = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "guide_blocks.json")))
ns = {"__name__": "__main__"}
for b in blocks:
    if b["file"]:
        os.makedirs(os.path.dirname(b["file"]) or ".", exist_ok=True)
        with open(b["file"], "w") as f:
            f.write(b["code"])
        continue
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(b["code"], "docs/guide.md, block at line %d" % b["line"], "exec"), ns)
    sys.stdout.write(out.getvalue())
    lines = [x.strip() for x in out.getvalue().splitlines()]
    for expected in b["expected"]:
        if expected not in lines:
            sys.exit("block at line %d: %r was not printed" % (b["line"], expected))
print("all blocks ran")
"""


def guide_blocks():
    text = GUIDE.read_text()
    out = []
    for m in FENCE.finditer(text):
        lang, info, code = m.group(1), m.group(2), m.group(3)
        line = text.count("\n", 0, m.start()) + 1
        file = info[len("file="):] if info.startswith("file=") else ""
        out.append({"lang": lang, "info": info, "file": file, "code": code, "line": line,
                    "expected": [e.group(1).strip() for e in map(PRINTED.match, code.splitlines()) if e]})
    return out


# The one shell block: the commands that run the script, from the repository's root.
SESSION = "guide_session.py"
COMMANDS = ["cd examples", "../.venv/bin/python launcher.py " + SESSION]


def test_every_block_is_an_example_that_runs():
    blocks = guide_blocks()
    assert blocks
    assert [b["code"].splitlines() for b in blocks if b["lang"] == "sh"] == [COMMANDS]
    for b in blocks:
        assert b["lang"] in ("python", "json", "sh"), b
        assert b["lang"] != "json" or b["file"], b  # data blocks are files the examples use
        assert not b["info"] or b["file"], b
        if b["lang"] == "json":
            json.loads(b["code"])


def test_guide_examples_run_as_written(tmp_path):
    repo = tmp_path / "repo"
    work = repo / "examples"
    shutil.copytree(EXAMPLES, work, ignore=shutil.ignore_patterns("__pycache__", "runs"))
    (work / "guide_blocks.json").write_text(json.dumps([b for b in guide_blocks() if b["lang"] != "sh"]))
    (work / SESSION).write_text(RUNNER)
    # the shell block's commands, with this interpreter for ../.venv/bin/python
    folder = COMMANDS[0].split()[1]
    python, *args = COMMANDS[1].split()
    assert (repo / folder / python).resolve().parent == (repo / ".venv" / "bin").resolve()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=str(tmp_path / "config"))
    # twice: a reader runs the script again, and it prints what its comments say again
    for _ in range(2):
        proc = subprocess.run([sys.executable, *args], cwd=repo / folder, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT)
        assert proc.returncode == 0 and "all blocks ran\n" in proc.stdout, proc.stdout + proc.stderr
    # what the examples left: the run directory of section 1, which each pass added a log to
    assert os.listdir(work / "runs") == ["gate_map"]
    assert h5_store.load(str(work / "runs" / "gate_map" / "DATA.hdf5"))["LOGS"] == ["LOG_0", "LOG_1"]
