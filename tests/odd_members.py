"""Run files whose links or members are odd in ways other HDF5 writers (or a hand edit) produce: soft
links through soft links, cycles of soft links, members missing from the layout, channels of shapes and
element types the sweep grid cannot take, names that are not UTF-8, very deep groups, very many logs.
Each builder writes folder/DATA.hdf5 and returns its name."""

import h5py
import numpy as np

from kelvra.Utils import h5_store
from odd_runs import GRID, base_run


def shared_long_path(folder, links=1000, parts=1000):
    """`links` channels that are soft links to one soft link whose target is a path of `parts` parts
    (DATA holds itself): resolving that path once per channel would take links * parts steps."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA/again"] = f["LOG_0/DATA"]
        f["long"] = h5py.SoftLink("/LOG_0/DATA/" + "again/" * parts + "amp")
        for i in range(links):
            f["LOG_0/DATA/s%04d" % i] = h5py.SoftLink("/long")
    return fn


def soft_cycles(folder):
    """A soft link to itself, two soft links to each other, and a channel through a cycle three links
    long; beside them a chain of 16 soft links (the most a look-up follows) and one of 17."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        data = f["LOG_0/DATA"]
        data["self"] = h5py.SoftLink("self")
        data["ping"] = h5py.SoftLink("pong")
        data["pong"] = h5py.SoftLink("/LOG_0/DATA/ping")
        f["c0"] = h5py.SoftLink("/c1")
        f["c1"] = h5py.SoftLink("/c2")
        f["c2"] = h5py.SoftLink("/c0")
        data["round"] = h5py.SoftLink("/c0/amp")
        f["h1"] = h5py.SoftLink("/LOG_0/DATA")
        for i in range(2, 18):
            f["h%d" % i] = h5py.SoftLink("/h%d" % (i - 1))
        data["hops16"] = h5py.SoftLink("/h15/amp")
        data["hops17"] = h5py.SoftLink("/h16/amp")
    return fn


def five_axes(folder):
    """A channel of 5 axes: 3 points of 1 x 2 x 1 x 2 values."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA/block"] = np.arange(12.0).reshape(3, 1, 2, 1, 2)
    return fn


def many_sweeps(folder, count=65):
    """`count` sweeps of one value each and a channel of one point, written by h5_store's own writers:
    a sweep grid of `count` axes."""
    folder.mkdir(parents=True, exist_ok=True)
    fn = str(folder / "DATA.hdf5")
    vols = {"v%02d" % i: [float(i)] for i in range(count)}
    h5_store.create_basic(fn, vols, ["amp"])
    h5_store.vol_write(fn, vols, "LOG_0")
    h5_store.data_write(fn, [[1.5]], ["amp"], "LOG_0")
    return fn


def without(path):
    def build(folder):
        fn = base_run(folder)
        with h5py.File(fn, "a") as f:
            del f[path]
        return fn
    build.__doc__ = "A run without %s." % path
    return build


def null_channel(folder):
    """A channel with a null dataspace: no value at all."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("void", data=h5py.Empty("f8"))
    return fn


def time_channel(folder):
    """A channel of the HDF5 time type, which numpy has no type for."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        space = h5py.h5s.create_simple((3,))
        h5py.h5d.create(f["LOG_0/DATA"].id, b"clock", h5py.h5t.UNIX_D32LE, space)
    return fn


def undecodable_group(folder):
    """A group under DATA whose name is not UTF-8 (skipped by a load, listed by print_tree)."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_group(b"sub\xff")
    return fn


def logs_group(folder):
    """A top-level group named LOGS, the key the list of logs has in a loaded run."""
    fn = base_run(folder)
    h5_store.vol_write(fn, {"a": GRID}, "LOGS")
    return fn


def deep_groups(folder, depth=3000):
    """`depth` groups, each inside the one before, with a dataset at the bottom."""
    folder.mkdir(parents=True, exist_ok=True)
    fn = str(folder / "DATA.hdf5")
    with h5py.File(fn, "w") as f:
        g = f.id
        for _ in range(depth):
            g = h5py.h5g.create(g, b"g")
        h5py.Group(g)["end"] = np.arange(2.0)
    return fn


def many_soft_links(folder, links):
    """`links` soft links to missing targets in the DATA group of the log, beside its channel."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        data = f["LOG_0/DATA"].id
        for i in range(links):
            data.links.create_soft(b"ghost%06d" % i, b"/nowhere/%d" % i)
    return fn


def creation_ordered(folder, logs=12):
    """`logs` logs in a file whose root group keeps the order its members were made in, as h5py makes
    a file while its track_order setting is on."""
    folder.mkdir(parents=True, exist_ok=True)
    fn = str(folder / "DATA.hdf5")
    config = h5py.get_config()
    before, config.track_order = config.track_order, True
    try:
        h5_store.create_basic(fn, {"a": GRID}, ["amp"])
        for i in range(logs):
            h5_store.vol_write(fn, {"a": GRID}, "LOG_%d" % i)
            h5_store.data_write(fn, [[float(i)] * 3], ["amp"], "LOG_%d" % i)
    finally:
        config.track_order = before
    return fn


def quad_channel(folder):
    """A channel and an IMPORTANT mark of 128-bit floats as other programs store them (112 bits of
    mantissa, 15 of exponent)."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        t = h5py.h5t.IEEE_F64LE.copy()
        t.set_size(16)
        t.set_precision(128)
        t.set_fields(127, 112, 15, 0, 112)
        t.set_ebias(16383)
        ds = h5py.h5d.create(f["LOG_0/DATA"].id, b"quad", t, h5py.h5s.create_simple((3,)))
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.zeros(3, "V16"), mtype=t)
        h5py.h5a.create(f.id, b"IMPORTANT", t, h5py.h5s.create(h5py.h5s.SCALAR))
    return fn
