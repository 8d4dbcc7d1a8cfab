"""A save of the run browser (h5_store.set_attr of a script) on runs of 80 MB and 1 GB, against the
same attribute written into the file in place with raw h5py, in the same process.

set_attr changes a copy of the file and puts it in the file's place, so that a process killed
during a save leaves the file whole; its cost grows with the size of the file (a copy and a sync to
the disk), where the in-place write costs about the same for any size. Printed per size: the best of
ROUNDS saves each way, in seconds, and their ratio. Then the space saves leave in a file: a small
run saved SAVES times with a script of 1 MiB that grows by 1 kB a save, its size before and after,
against the size of the run with one script. The files are made in the temporary folder and removed
afterwards.
"""

import os
import tempfile
import time

import h5py
import numpy as np

from kelvra.Utils import h5_store

ROUNDS = 3
SIZES_MB = (80, 1024)
SCRIPT = "import numpy as np\n" + "plot(x, y)  # a line of the editor\n" * 2000


def make_run(fn, mb):
    h5_store.create_basic(fn, {"v": list(range(100))}, ["trace"])
    h5_store.vol_write(fn, {"v": list(range(100))}, "LOG_0")
    per_point = max(1, mb * 1024 * 1024 // 8 // 100)
    rng = np.random.default_rng(1)
    for i in range(10):  # ten chunks of ten points, as a run writes them
        h5_store.data_write(fn, [rng.random((10, per_point))], ["trace"], "LOG_0")


def best(save, fn):
    times = []
    for i in range(ROUNDS):
        t0 = time.perf_counter()
        save(fn, SCRIPT + "# round %d\n" % i)
        times.append(time.perf_counter() - t0)
    return min(times)


def in_place(fn, text):
    with h5py.File(fn, "a") as f:
        f.attrs["FREE_CODE"] = text


SAVES = 20


def dead_space(folder):
    fn = os.path.join(folder, "DATA.hdf5")
    make_run(fn, 0)
    start = os.path.getsize(fn)
    for i in range(SAVES):
        h5_store.set_attr(fn, "FREE_CODE", "# save %d\n" % i + "x" * ((1 << 20) + 1000 * i))
    end = os.path.getsize(fn)
    one = start + (1 << 20) + 1000 * SAVES
    print(f"{SAVES} saves of a 1 MiB script: {start / 1e3:.1f} kB -> {end / 1e6:.2f} MB, "
          f"{end / one:.2f} times the run with one script")
    os.remove(fn)


def main():
    folder = tempfile.mkdtemp()
    try:
        dead_space(folder)
        for mb in SIZES_MB:
            fn = os.path.join(folder, "DATA.hdf5")
            make_run(fn, mb)
            base = best(in_place, fn)
            whole = best(lambda f, t: h5_store.set_attr(f, "FREE_CODE", t), fn)
            print(f"{os.path.getsize(fn) / 2**20:7.0f} MB  in place {base:8.4f} s  set_attr {whole:8.4f} s  "
                  f"ratio {whole / base:8.1f}")
            os.remove(fn)
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
