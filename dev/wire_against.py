"""The wire reader of this tree against the reader of another built tree: both read the same
messages (the honest traffic of tests/support/wire_corpus.py, the attacks of tests/wire_attacks.py,
messages made whole and mutants of all of them by dev/wire_mutations.py, and dicts and sets of up to
a few hundred thousand keys, some with keys of one hash value), each build in a process of its own
with the same hash seed, and every message must come out the same: loaded as the same value, or
refused with the same error.  Not part of the tests.

    PYTHONPATH=$PWD/src .venv/bin/python -P dev/wire_against.py --against SRC [--mutants N] [--seed S]

SRC is the folder holding the other build's kelvra package (an earlier checkout's src)."""

import argparse
import hashlib
import os
import pickle
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")

READ = r"""
import hashlib, pickle, sys
from kelvra import _probe
with open(sys.argv[1], "rb") as f:
    inputs = pickle.load(f)
out = []
for data in inputs:
    try:
        value = _probe.safe_loads(data)
    except pickle.UnpicklingError as exc:
        out.append("refused: %s" % exc)
        continue
    except Exception as exc:
        out.append("error: %s: %s" % (type(exc).__name__, exc))
        continue
    try:
        out.append("loaded: " + hashlib.sha256(pickle.dumps(value, 5)).hexdigest())
    except Exception as exc:
        out.append("loaded, not written again: %s" % type(exc).__name__)
with open(sys.argv[2], "wb") as f:
    pickle.dump(out, f)
"""


def text(s):
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b if len(b) < 256 else b"X" + len(b).to_bytes(4, "little") + b


def large_messages():
    """Dicts and sets whose counts of key hashes move to large tables, with and without keys given
    again (equal texts, the same text from the memo, equal ints) up to and past sixteen a hash."""
    from kelvra import _probe

    out = []
    for n in (1_000, 40_000, 200_000):
        keys = ["dev-%06d" % i for i in range(n)]
        out.append(bytes(_probe.dumps(dict.fromkeys(keys, 0.5))))
        out.append(pickle.dumps(set(keys), 4))
        out.append(pickle.dumps({i: i for i in range(n)}, 5))
        out.append(pickle.dumps({i / 7: None for i in range(n)}, 2))
        for again in (15, 16, 17, 40):
            items = [text(k) + b"K\x01" for k in keys]
            out.append(b"\x80\x04}(" + b"".join(items) + (text("again") + b"K\x02") * again + b"u.")
            out.append(b"\x80\x04}(" + b"".join(items) + text("m") + b"\x94K\x02" + b"h\x00K\x03" * again + b"u.")
            out.append(b"\x80\x04\x8f(" + b"".join(text(k) for k in keys) + b"J\x07\x00\x00\x00" * again + b"\x90.")
    return out


def inputs(mutants, seed):
    sys.path[:0] = [TESTS, os.path.join(TESTS, "support"), HERE]
    import wire_attacks as wa
    import wire_corpus as wc
    import wire_mutations as wm

    rng = random.Random(seed)
    corpus = wc.traffic()
    out = list(corpus) + [build() for build in wa.ATTACKS] + large_messages()
    seeds = [wm.parse(d) for d in corpus]
    for _ in range(mutants):
        if rng.random() < 0.2:
            out.append(wm.message(rng))
        else:
            out.append(wm.mutate(rng, rng.choice(seeds), seeds, 4 << 20))
    return out


def read_with(src, path, env):
    result = path + "." + hashlib.sha1(src.encode()).hexdigest()[:8]
    subprocess.run([sys.executable, "-P", "-c", READ, path, result], env=dict(env, PYTHONPATH=src), check=True)
    with open(result, "rb") as f:
        return pickle.load(f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--against", required=True)
    ap.add_argument("--mutants", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    import kelvra

    ours = os.path.dirname(os.path.dirname(os.path.abspath(kelvra.__file__)))
    data = inputs(args.mutants, args.seed)
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "inputs")
        with open(path, "wb") as f:
            pickle.dump(data, f)
        mine, theirs = read_with(ours, path, env), read_with(os.path.abspath(args.against), path, env)
    differ = [i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b]
    kinds = {}
    for o in mine:
        kinds[o.split(":")[0]] = kinds.get(o.split(":")[0], 0) + 1
    print("%d messages, %s; %d read differently" % (len(data), kinds, len(differ)))
    for i in differ[:20]:
        print("message %d (%d bytes):\n  this tree:  %s\n  the other:  %s" % (i, len(data[i]), mine[i][:300], theirs[i][:300]))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
