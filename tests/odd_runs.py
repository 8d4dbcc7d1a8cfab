"""Run folders as they may arrive from elsewhere: a run written with h5_store, then changed with h5py's
own API so that a link leads out of the file, a dataset unfolds far beyond its bytes in the file, the
file is cut short, or a script is stored as fixed-length bytes."""

import os
import zlib

import h5py
import numpy as np

from kelvra.Utils import h5_store

GRID = [1.0, 2.0, 3.0]
AMP = [0.5, 1.5, 2.5]


def base_run(folder, **attrs):
    """folder/DATA.hdf5: one log over the sweep a (3 values) with the channel amp."""
    folder.mkdir(parents=True, exist_ok=True)
    fn = str(folder / "DATA.hdf5")
    h5_store.create_basic(fn, {"a": GRID}, ["amp"])
    h5_store.vol_write(fn, {"a": GRID}, "LOG_0")
    h5_store.data_write(fn, [AMP], ["amp"], "LOG_0")
    for name, value in attrs.items():
        h5_store.set_attr(fn, name, value)
    return fn


def pipe(folder):
    """A named pipe beside the data file: opening it for reading waits for a writer that never comes."""
    path = str(folder / "other.h5")
    os.mkfifo(path)
    return path


def external_channel(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA/far"] = h5py.ExternalLink(pipe(folder), "/far")
    return fn


def external_log(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_1"] = h5py.ExternalLink(pipe(folder), "/LOG_0")
    return fn


def external_names(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        del f["CHANNEL_NAMES"]
        f["CHANNEL_NAMES"] = h5py.ExternalLink(pipe(folder), "/CHANNEL_NAMES")
    return fn


def external_storage(folder):
    """A channel whose raw data the file says are kept in the pipe."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("far", shape=(3,), dtype="f8", external=[(pipe(folder), 0, 24)])
    return fn


def virtual_channel(folder):
    """A channel mapped from a dataset of the pipe (a virtual dataset)."""
    fn = base_run(folder)
    layout = h5py.VirtualLayout(shape=(3,), dtype="f8")
    layout[:] = h5py.VirtualSource(pipe(folder), "/far", shape=(3,))
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_virtual_dataset("far", layout)
    return fn


def soft_links(folder):
    """A dangling soft link, a soft link through an external link, and a soft link to a channel of
    the same file (which loads as that channel)."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA/ghost"] = h5py.SoftLink("/nowhere")
        f["out"] = h5py.ExternalLink(pipe(folder), "/")
        f["LOG_0/DATA/through"] = h5py.SoftLink("/out/x")
        f["LOG_0/DATA/twin"] = h5py.SoftLink("/LOG_0/DATA/amp")
        f["LOG_0/DATA/loop"] = h5py.SoftLink("/LOG_0/DATA/loop")
    return fn


SPARSE_POINTS = 200_000_000


def sparse_bomb(folder):
    """A channel declared at 200,000,000 floats with nothing written (a few KB in the file)."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("big", shape=(SPARSE_POINTS,), chunks=(1_000_000,), dtype="f8")
    return fn


CHUNK = 4_000_000
CHUNKS = 10


def gzip_bomb(folder):
    """A gzip-compressed channel of zeros: 320 MB in memory from well under 1 MB in the file. One
    compressed chunk is written ten times, so the test never holds the inflated data."""
    fn = base_run(folder)
    packed = zlib.compress(np.zeros(CHUNK).tobytes(), 9)
    with h5py.File(fn, "a") as f:
        ds = f["LOG_0/DATA"].create_dataset("big", shape=(CHUNK * CHUNKS,), chunks=(CHUNK,), dtype="f8",
                                            compression="gzip")
        for i in range(CHUNKS):
            ds.id.write_direct_chunk((i * CHUNK,), packed)
    return fn


def truncated(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("pad", data=np.arange(4000.0))
    size = os.path.getsize(fn)
    with open(fn, "r+b") as fh:
        fh.truncate(size // 2)
    return fn


def fixed_script(folder):
    """FREE_CODE stored as a fixed-length byte string, as other writers store text."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f.attrs["FREE_CODE"] = np.bytes_(b"x = 41 + 1\n")
    return fn


# name: (builder, what h5_store.load does with it). "loads" with the LOG_0 DATA channels it keeps and
# the members it skips with a printed warning; "refused" with the text its error begins with ({fn}: the
# data file).
ODD_RUNS = {
    "external_channel": (external_channel, ("loads", ["amp"], ["/LOG_0/DATA/far"])),
    "external_log": (external_log, ("loads", ["amp"], ["/LOG_1"])),
    "external_names": (external_names, ("refused", 'ValueError: "/CHANNEL_NAMES" in file "{fn}" leads out')),
    "external_storage": (external_storage, ("loads", ["amp"], ["/LOG_0/DATA/far"])),
    "virtual_channel": (virtual_channel, ("loads", ["amp"], ["/LOG_0/DATA/far"])),
    "soft_links": (soft_links, ("loads", ["amp", "twin"],
                                ["/LOG_0/DATA/ghost", "/LOG_0/DATA/loop", "/LOG_0/DATA/through"])),
    "sparse_bomb": (sparse_bomb, ("refused", 'ValueError: the dataset "/LOG_0/DATA/big" in file "{fn}" is not read')),
    "gzip_bomb": (gzip_bomb, ("refused", 'ValueError: the dataset "/LOG_0/DATA/big" in file "{fn}" is not read')),
    "truncated": (truncated, ("refused", "OSError: Unable to synchronously open file (truncated file")),
    "fixed_script": (fixed_script, ("loads", ["amp"], [])),
}
