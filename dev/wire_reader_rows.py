"""The reader's hostile messages, each read in a fresh process under a capped address space: what it
did (loaded, refused, or the signal that ended it), the seconds it took, the process's peak memory
beyond what it held before, its size, and the memory the budget allows it.  Not part of the tests.

    PYTHONPATH=$PWD/src .venv/bin/python -P dev/wire_reader_rows.py [name ...]
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, TESTS)

import wire_attacks as wa  # noqa: E402

CAP = 6_000_000_000  # bytes of address space a reading process may take
TIMEOUT = 300

ROWS = [
    ("slice_chain", "slice chain, 300,000 levels"),
    ("slice_chain_then_bad_opcode", "the same, then a bad opcode"),
    ("slice_keys_over_a_shared_tuple", "1,000 slice keys over a shared tuple"),
    ("slices_of_a_long_int_referenced_100000_times", "slice of a big int x 100,000"),
    ("frombuffer_repeated", "_frombuffer, 64 dims, repeated (1 MB)"),
    ("frombuffer_repeated_16", "the same (16 MB)"),
    ("one_item_dicts", "one-item dicts (16 MB)"),
    ("many_attribute_names_x12", "120,000 new attribute names, 12 messages"),
    ("numpy_calls_dropped", "numpy calls dropped (4 MB)"),
    ("numpy_calls_dropped_64", "the same (64 MB)"),
    # The most work a byte can buy, by kind of work.
    ("frombuffer_dropped_16", "_frombuffer, 64 dims, dropped (16 MB)"),
    ("arrays_rebuilt_dropped_16", "arrays rebuilt and dropped (16 MB)"),
    ("dtypes_rebuilt_dropped_16", "dtypes rebuilt and dropped (16 MB)"),
    ("tuple_keys_over_a_shared_tuple_16", "tuple keys over a shared tuple (16 MB)"),
    ("empty_lists_16", "empty lists (16 MB)"),
    ("one_item_dicts_64", "one-item dicts (64 MB)"),
    ("frombuffer_dropped_small", "_frombuffer, 64 dims, dropped (64 KB)"),
    ("arrays_rebuilt_dropped_small", "arrays rebuilt and dropped (64 KB)"),
]

VARIANTS = {
    "frombuffer_repeated_16": ("frombuffer_repeated", {"mib": 16}, 1),
    "many_attribute_names_x12": ("many_attribute_names", {"first": 0}, 12),
    "numpy_calls_dropped_64": ("numpy_calls_dropped", {"mib": 64}, 1),
    "frombuffer_dropped_16": ("frombuffer_dropped", {"mib": 16}, 1),
    "arrays_rebuilt_dropped_16": ("arrays_rebuilt_dropped", {"mib": 16}, 1),
    "dtypes_rebuilt_dropped_16": ("dtypes_rebuilt_dropped", {"mib": 16}, 1),
    "tuple_keys_over_a_shared_tuple_16": ("tuple_keys_over_a_shared_tuple", {"mib": 16}, 1),
    "empty_lists_16": ("empty_lists", {"mib": 16}, 1),
    "one_item_dicts_64": ("one_item_dicts", {"mib": 64}, 1),
    "frombuffer_dropped_small": ("frombuffer_dropped", {"mib": 1 / 16}, 1),
    "arrays_rebuilt_dropped_small": ("arrays_rebuilt_dropped", {"mib": 1 / 16}, 1),
}

CHILD = r"""
import gc, json, pickle, resource, sys, time
sys.path[:0] = [sys.argv[1]]
import wire_attacks
from kelvra import _probe
name, kwargs, times = sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])

def status_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

# (`times` messages, each with its own numbers where the builder takes a first number)
if "first" in kwargs:
    messages = [getattr(wire_attacks, name)(**dict(kwargs, first=k * 1_000_000)) for k in range(times)]
else:
    messages = [getattr(wire_attacks, name)(**kwargs)] * times
data = messages[0]
_probe.safe_loads(pickle.dumps(0))
gc.collect()
before, rss0 = status_kb("VmHWM"), status_kb("VmRSS")
start = time.monotonic()
outcomes = []
for message in messages:
    try:
        value = _probe.safe_loads(message)
        outcomes.append("loaded")
        del value
    except pickle.UnpicklingError as exc:
        outcomes.append("refused")
        why = str(exc)
seconds = time.monotonic() - start
gc.collect()
print(json.dumps({"outcome": "/".join(sorted(set(outcomes))), "seconds": seconds,
                  "grown": (status_kb("VmHWM") - before) * 1024, "kept": (status_kb("VmRSS") - rss0) * 1024,
                  "size": len(data)}))
"""


def run(key):
    name, kwargs, times = VARIANTS.get(key, (key, {}, 1))
    cmd = ["prlimit", "--as=%d" % CAP, sys.executable, "-P", "-c", CHILD, TESTS, name, json.dumps(kwargs), str(times)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return {"outcome": "still reading after %d s" % TIMEOUT}
    if proc.returncode:
        status = "signal %d" % -proc.returncode if proc.returncode < 0 else "status %d" % proc.returncode
        return {"outcome": "ended with " + status, "error": proc.stderr.strip().splitlines()[-1:]}
    return json.loads(proc.stdout.splitlines()[-1])


def main():
    wanted = sys.argv[1:]
    print("%-44s %-10s %9s %9s %11s %11s %11s %11s" % ("message", "outcome", "seconds", "ns/byte", "peak +MB",
                                                        "kept MB", "size", "bound MB"))
    for key, title in ROWS:
        if wanted and key not in wanted:
            continue
        got = run(key)
        if "size" not in got:
            print("%-44s %s" % (title, got))
            continue
        print("%-44s %-10s %9.2f %9.0f %11.1f %11.1f %11d %11.1f" % (
            title, got["outcome"], got["seconds"], got["seconds"] * 1e9 / got["size"], got["grown"] / 1e6, got["kept"] / 1e6, got["size"],
            wa.memory_bound(got["size"]) / 1e6), flush=True)


if __name__ == "__main__":
    main()
