"""Settings text of a large document (about 10 MB): settings_codec's dumps, write and read against
the standard json module's dumps and loads of the same value, both measured in this run."""

import json
import os
import tempfile
import time

from kelvra.Utils import settings_codec as sc

REPEATS = 5


def document(target_bytes=10_000_000):
    """A settings-like tree: sections of instruments with scalars, texts, flags and sweep lists."""
    doc = {}
    i = 0
    while True:
        doc["section_%05d" % i] = {
            "NAME": "instrument %d" % i,
            "CONNECT": i % 3 != 0,
            "gain": 1.5 * i,
            "offset": -0.001 * i,
            "count": i * 7,
            "label": "channel é %d" % i,
            "path": "C:\\data\\run_%d" % i,
            "sweep": [j * 0.25 for j in range(40)],
            "points": [[j, j + 0.5, "p%d" % j] for j in range(4)],
            "RUN": {"DELAY": 0.01, "CHUNK_SIZE": 100, "MODE": None, "ORDER": ["a", "b", "c"]},
        }
        i += 1
        if i % 500 == 0 and len(json.dumps(doc)) >= target_bytes:
            return doc


def best(f):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(what, ours, base):
    print("%-34s settings_codec %8.1f ms   json %8.1f ms   ratio %.2f" % (what, ours * 1e3, base * 1e3, ours / base))


def main():
    value = document()
    text = sc.dumps(value)
    print("document: %d sections, settings text %.1f MB, json text %.1f MB (best of %d runs)"
          % (len(value), len(text) / 1e6, len(json.dumps(value)) / 1e6, REPEATS))
    report("text of the value (dumps)", best(lambda: sc.dumps(value)), best(lambda: json.dumps(value)))
    with tempfile.TemporaryDirectory() as tmp:
        ours_path = os.path.join(tmp, "settings.json")
        json_path = os.path.join(tmp, "baseline.json")

        def json_write():
            with open(json_path, "w") as f:
                f.write(json.dumps(value))

        def json_read():
            with open(json_path) as f:
                return json.loads(f.read())

        report("file written (write)", best(lambda: sc.write(value, ours_path)), best(json_write))
        report("file read back (read)", best(lambda: sc.read(ours_path)), best(json_read))
        assert sc.read(ours_path) == value


if __name__ == "__main__":
    main()
