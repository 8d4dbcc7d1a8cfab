"""The user guide (docs/guide.md) is true: every fenced block of it is an example that runs.

The blocks run in order in one fresh interpreter, in a copy of examples/, against an instrument
server that serves the demo's definitions with the simulated devices (as examples/launcher.py
starts it), with `addr` holding its address. A block marked "file=NAME" is written to NAME instead of
run. Every `print(...)  # text` line of a block must print text (as one line of the output)."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
GUIDE = REPO / "docs" / "guide.md"
EXAMPLES = REPO / "examples"
LIMIT = 180  # seconds for all the examples

FENCE = re.compile(r"^```(\S*)[ \t]*(.*?)\n(.*?)^```[ \t]*$", re.M | re.S)
PRINTED = re.compile(r"^\s*print\(.*\)\s+# (.+)$")

RUNNER = r"""
import contextlib, io, json, os, sys
sys.path.insert(0, os.getcwd())  # as for a script in this folder: its driver modules import
blocks, addr = json.load(open(sys.argv[1])), sys.argv[2]
ns = {"__name__": "__main__", "addr": addr}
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


def test_every_block_is_an_example_that_runs():
    blocks = guide_blocks()
    assert blocks
    for b in blocks:
        assert b["lang"] in ("python", "json"), b
        assert b["lang"] == "python" or b["file"], b  # data blocks are files the examples use
        assert not b["info"] or b["file"], b
        if b["lang"] == "json":
            json.loads(b["code"])


@pytest.fixture
def demo_server(tmp_path):
    """The demo's instrument server with its simulated devices, as examples/launcher.py starts it."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        import launcher
        from standin_instruments.sample_device import SampleDevice
    finally:
        sys.path.remove(str(EXAMPLES))
    with SampleDevice() as sample:
        defs = tmp_path / "definitions"
        launcher.render_definitions(str(EXAMPLES / "demo_definitions"), str(defs), {"sample": sample.port})
        with launcher.ServerProcess(str(defs), quiet=True) as server:
            yield server.addr


def test_guide_examples_run_as_written(tmp_path, demo_server):
    work = tmp_path / "examples"
    shutil.copytree(EXAMPLES, work, ignore=shutil.ignore_patterns("__pycache__", "runs"))
    blocks = tmp_path / "blocks.json"
    blocks.write_text(json.dumps(guide_blocks()))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=str(tmp_path / "config"))
    proc = subprocess.run([sys.executable, "-P", "-c", RUNNER, str(blocks), demo_server], cwd=work, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=LIMIT)
    assert proc.returncode == 0 and "all blocks ran\n" in proc.stdout, proc.stdout + proc.stderr
    # what the examples left: the run of section 1, nothing else in runs/
    assert os.listdir(work / "runs") == ["gate_map"]
    assert (work / "runs" / "gate_map" / "DATA.hdf5").is_file()
