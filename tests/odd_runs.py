"""Run folders as they may arrive from elsewhere: a run written with h5_store, then changed with h5py's
own API so that a link leads out of the file, datasets or sweep grids unfold far beyond the bytes in
the file, the file is cut short, a member is not what the layout says it is, or a script is stored as
fixed-length bytes."""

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


def link_chain(folder, fan=20, depth=5):
    """Soft links x_0 .. x_depth at the top level, x_0 naming the root and x_d the path of `fan` parts
    x_(d-1)/x_(d-1)/...: a look-up that follows every link walks fan**depth links. A channel, a sweep
    value and a log reach the chain."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["x_0"] = h5py.SoftLink("/")
        for d in range(1, depth + 1):
            f["x_%d" % d] = h5py.SoftLink("/" + "/".join(["x_%d" % (d - 1)] * fan))
        top = "/x_%d" % depth
        f["LOG_0/DATA/deep"] = h5py.SoftLink(top + "/LOG_0/DATA/amp")
        f["LOG_0/VOLS/deep"] = h5py.SoftLink(top + "/LOG_0/VOLS/a")
        f["LOG_1"] = h5py.SoftLink(top + "/LOG_0")
    return fn


SPARSE_POINTS = 200_000_000


def sparse_bomb(folder):
    """A channel declared at 200,000,000 floats with nothing written (a few KB in the file)."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("big", shape=(SPARSE_POINTS,), chunks=(1_000_000,), dtype="f8")
    return fn


def gzip_zeros(group, name, chunk, chunks):
    """A gzip-compressed dataset of chunk * chunks zeros: one compressed chunk written `chunks` times,
    so that nothing here ever holds the inflated data."""
    packed = zlib.compress(np.zeros(chunk).tobytes(), 9)
    ds = group.create_dataset(name, shape=(chunk * chunks,), chunks=(chunk,), dtype="f8", compression="gzip")
    for i in range(chunks):
        ds.id.write_direct_chunk((i * chunk,), packed)


def gzip_bomb(folder):
    """A gzip-compressed channel of zeros: 320 MB in memory from well under 1 MB in the file."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        gzip_zeros(f["LOG_0/DATA"], "big", 4_000_000, 10)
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


def gzip_channels(folder):
    """Twelve gzip-compressed channels of 250 MiB of zeros each, each below the size a single dataset
    may take, together 3 GB in memory from 3 MB in the file."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        for i in range(12):
            gzip_zeros(f["LOG_0/DATA"], "c%02d" % i, 4_096_000, 8)
    return fn


def group_in_data(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_group("sub")
    return fn


def scalar_channel(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA/one"] = 4.5
    return fn


def empty_channel(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("none", shape=(0,), dtype="f8")
    return fn


def log_dataset(folder):
    """A top-level member named like a log that is a dataset."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_1"] = np.arange(3.0)
    return fn


def numeric_names(folder):
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        del f["CHANNEL_NAMES"]
        f["CHANNEL_NAMES"] = np.array([1.5])
    return fn


def scalar_sweep(folder):
    """The sweep values of "a" stored as one value, with no axis."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        del f["LOG_0/VOLS/a"]
        f["LOG_0/VOLS/a"] = 2.0
    return fn


MISSING_FILTER = 32123  # a filter number no HDF5 installation has


def missing_filter(folder):
    """A channel whose stored chunk says it passed through a filter that is not installed here."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((3,))
        dcpl.set_filter(MISSING_FILTER, h5py.h5z.FLAG_OPTIONAL, ())
        ds = h5py.h5d.create(f["LOG_0/DATA"].id, b"packed", h5py.h5t.IEEE_F64LE, h5py.h5s.create_simple((3,)), dcpl=dcpl)
        ds.write_direct_chunk((0,), np.array(AMP).tobytes())
    return fn


def aborted_sweep(folder):
    """Three sweeps of 1,000 values stopped after three points, written with h5_store's own writers:
    a sweep grid of 10**9 points for 34 KB in the file."""
    folder.mkdir(parents=True, exist_ok=True)
    fn = str(folder / "DATA.hdf5")
    vols = {v: list(range(1000)) for v in ("x", "y", "z")}
    h5_store.create_basic(fn, vols, ["amp"])
    h5_store.vol_write(fn, vols, "LOG_0")
    h5_store.data_write(fn, [AMP], ["amp"], "LOG_0")
    return fn


def undecodable_names(folder):
    """Names that are not UTF-8: a channel in DATA, a second link to the log, an entry of CHANNEL_NAMES."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset(b"\xb5V", data=AMP)
        f.id.links.create_hard(b"LOG_\xff", f.id, b"LOG_0")
        del f["CHANNEL_NAMES"]
        f["CHANNEL_NAMES"] = np.array([b"amp", b"\xb5V"], "S128")
    return fn


# name: (builder, what h5_store.load does with it). "loads" with the LOG_0 DATA channels it keeps and
# the members it skips with a printed warning, and optionally a dict of what else the load test
# checks: "dim", the channels in DATA_dim when they differ; "printed", the beginning of every printed
# line in order; "logs" and "names", the LOGS and CHANNEL_NAMES entries when they differ from
# ["LOG_0"] and ["amp"]. "refused" with the text its error begins with ({fn}: the data file).
# Every run here has the names of base_run, and the run browser's tests open each of them too.
ODD_RUNS = {
    "external_channel": (external_channel, ("loads", ["amp"], ["/LOG_0/DATA/far"])),
    "external_log": (external_log, ("loads", ["amp"], ["/LOG_1"])),
    "external_names": (external_names, ("refused", 'ValueError: "/CHANNEL_NAMES" in file "{fn}" leads out')),
    "external_storage": (external_storage, ("loads", ["amp"], ["/LOG_0/DATA/far"])),
    "virtual_channel": (virtual_channel, ("loads", ["amp"], ["/LOG_0/DATA/far"])),
    "soft_links": (soft_links, ("loads", ["amp", "twin"],
                                ["/LOG_0/DATA/ghost", "/LOG_0/DATA/loop", "/LOG_0/DATA/through"])),
    "link_chain": (link_chain, ("loads", ["amp"], ["/LOG_1", "/LOG_0/VOLS/deep", "/LOG_0/DATA/deep"])),
    "sparse_bomb": (sparse_bomb, ("refused", 'ValueError: file "{fn}" is not loaded: the 5 datasets it reads would '
                                             'take 1600000304 bytes in memory')),
    "gzip_bomb": (gzip_bomb, ("refused", 'ValueError: file "{fn}" is not loaded: the 5 datasets it reads would take '
                                         '320000304 bytes in memory')),
    "gzip_channels": (gzip_channels, ("refused", 'ValueError: file "{fn}" is not loaded: the 16 datasets it reads '
                                                 'would take 3145728304 bytes in memory')),
    "truncated": (truncated, ("refused", "OSError: Unable to synchronously open file (truncated file")),
    "fixed_script": (fixed_script, ("loads", ["amp"], [])),
    "group_in_data": (group_in_data, ("loads", ["amp"], ["/LOG_0/DATA/sub"], {
        "printed": ['skipped "/LOG_0/DATA/sub" in file "{fn}": it is a group, not a dataset']})),
    "scalar_channel": (scalar_channel, ("loads", ["amp", "one"], [], {"dim": ["amp"], "printed": [
        'the channel "one" of log "LOG_0" in file "{fn}" is left out of DATA_dim: it holds a single value']})),
    "empty_channel": (empty_channel, ("loads", ["amp", "none"], [])),
    "scalar_sweep": (scalar_sweep, ("loads", ["amp"], [], {"dim": [], "printed": [
        'the channel "amp" of log "LOG_0" in file "{fn}" is left out of DATA_dim: the sweep values "a" are a single '
        'value, with no axis']})),
    "log_dataset": (log_dataset, ("loads", ["amp"], ["/LOG_1"], {
        "printed": ['skipped "/LOG_1" in file "{fn}": it is a dataset, not a log group']})),
    "numeric_names": (numeric_names, ("refused", 'ValueError: "/CHANNEL_NAMES" in file "{fn}" is not a list of names: '
                                                 'its entries are float64, not texts')),
    "missing_filter": (missing_filter, ("refused", 'OSError: the dataset "/LOG_0/DATA/packed" in file "{fn}" needs the '
                                                   'HDF5 filter %d, which is not available here' % MISSING_FILTER)),
}

# The same for runs with other names, which only the load test takes.
MORE_ODD_RUNS = {
    "aborted_sweep": (aborted_sweep, ("loads", ["amp"], [], {"dim": [], "printed": [
        'the channel "amp" of log "LOG_0" in file "{fn}" is left out of DATA_dim: its sweep grid (1000, 1000, 1000) '
        'would take 8000000000 bytes in memory']})),
    "undecodable_names": (undecodable_names, ("loads", ["amp", "\udcb5V"], [], {
        "logs": ["LOG_0", "LOG_\udcff"], "names": ["amp", "\udcb5V"]})),
}


# ---------------------------------------------------------------- files the HDF5 library itself would
# unfold: each builder takes its size, so that the same file is made small for the tests and at full
# size by hand.

def point_chunks(folder, points):
    """A channel of `points` values stored one value per chunk, as a measurement whose first block
    holds one point stores it."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        ds = f["LOG_0/DATA"].create_dataset("long", shape=(points,), chunks=(1,), maxshape=(None,), dtype="f8")
        ds[:] = np.arange(points, dtype="f8")
    return fn


def unwritten_chunks(folder, points):
    """A channel declared at `points` values of one value per chunk, none of them written."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("ghost", shape=(points,), chunks=(1,), maxshape=(None,), dtype="f8")
    return fn


def declared_chunks(folder, chunk_bytes, channels=3):
    """`channels` channels of three values, each in one gzip chunk whose shape declares `chunk_bytes`."""
    fn = base_run(folder)
    packed = zlib.compress(bytes(chunk_bytes), 9)
    with h5py.File(fn, "a") as f:
        for i in range(channels):
            ds = f["LOG_0/DATA"].create_dataset("c%d" % i, shape=(3,), chunks=(chunk_bytes // 8,), maxshape=(None,),
                                                dtype="f8", compression="gzip")
            ds.id.write_direct_chunk((0,), packed)
    return fn


def overflowing_chunk(folder, inflated):
    """A gzip channel of three values in a chunk declared at 24 bytes whose stored stream inflates to
    `inflated` bytes."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        ds = f["LOG_0/DATA"].create_dataset("burst", shape=(3,), chunks=(3,), dtype="f8", compression="gzip")
        ds.id.write_direct_chunk((0,), zlib.compress(bytes(inflated), 9))
    return fn


def share_first_heap_object(fn, count, first):
    """In file fn, makes the `count` variable-length records that follow the record of `first` bytes
    (HDF5 stores each as 4 bytes of length and a 12-byte reference into its global heap) name the
    same stored object as that one."""
    with open(fn, "r+b") as fh:
        raw = bytearray(fh.read())
        at = 0
        while True:
            at = raw.index(first.to_bytes(4, "little"), at)
            if raw[at + 16:at + 20] == (1).to_bytes(4, "little"):
                break
            at += 1
        record = raw[at:at + 16]
        for i in range(1, count):
            raw[at + 16 * i:at + 16 * (i + 1)] = record
        fh.seek(0)
        fh.write(raw)


def shared_vlen(folder, count, first, where):
    """`count` variable-length texts that all name one stored text of `first` bytes: `count` times
    `first` bytes once read. `where` is "channel" (a channel of DATA) or the name of a root attribute."""
    fn = base_run(folder)
    texts = ["x" * first] + ["y"] * (count - 1)
    with h5py.File(fn, "a") as f:
        if where == "channel":
            f["LOG_0/DATA"].create_dataset("notes", data=texts, dtype=h5py.string_dtype())
        else:
            f.attrs.create(where, texts, dtype=h5py.string_dtype())
    share_first_heap_object(fn, count, first)
    return fn


def mapped_channel(folder, mappings, libver="earliest"):
    """A virtual channel of `mappings` values, each mapped from one value of a dataset in the same file,
    with object headers in the oldest or the newest format (`libver`)."""
    fn = base_run(folder)
    layout = h5py.VirtualLayout(shape=(mappings,), dtype="f8")
    source = h5py.VirtualSource(".", "/LOG_0/DATA/amp", shape=(3,))
    for i in range(mappings):
        layout[i] = source[i % 3]
    with h5py.File(fn, "a", libver=libver) as f:
        f["LOG_0/DATA"].create_virtual_dataset("mapped", layout)
    return fn


def many_logs(folder, logs):
    """`logs` logs, each the three points of base_run."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        for i in range(1, logs):
            log = f.create_group("LOG_%d" % i)
            log.create_group("VOLS").create_dataset("a", data=GRID)
            log.create_group("DATA").create_dataset("amp", data=AMP, chunks=(3,), maxshape=(None,))
    return fn


def measured_run(folder, points, block=1000):
    """A run of `points` points over one sweep written by h5_store's writers as a measurement writes
    it: a first block of one point (so every chunk holds one point), then blocks of `block` points."""
    folder.mkdir(parents=True, exist_ok=True)
    fn = str(folder / "DATA.hdf5")
    sweep = {"t": list(range(points))}
    h5_store.create_basic(fn, sweep, ["amp"])
    h5_store.vol_write(fn, sweep, "LOG_0")
    h5_store.data_write(fn, [[0.0]], ["amp"], "LOG_0")
    for lo in range(1, points, block):
        h5_store.data_write(fn, [np.arange(lo, min(points, lo + block), dtype="f8")], ["amp"], "LOG_0")
    return fn


# ---------------------------------------------------------------- filter pipelines other writers use:
# each builder takes the size its stored stream inflates to, so that the same file is made small for
# the tests and at full size by hand.

def deflate_stream(size, levels=1):
    """`size` zero bytes deflated `levels` times over, made piece by piece (nothing here holds them)."""
    packer = zlib.compressobj(9)
    piece = bytes(min(size, 1 << 20))
    parts, left = [], size
    while left > 0:
        parts.append(packer.compress(piece[:min(left, len(piece))]))
        left -= len(piece)
    stream = b"".join(parts) + packer.flush()
    for _ in range(levels - 1):
        stream = zlib.compress(stream, 9)
    return stream


def shuffled(raw, itemsize):
    """`raw` with HDF5's shuffle applied: byte j of every element first, for each j in turn; the bytes
    past the last whole element stay at the end."""
    n = len(raw) // itemsize
    head = np.frombuffer(raw[:n * itemsize], np.uint8).reshape(n, itemsize).T.tobytes()
    return head + raw[n * itemsize:]


def piped_channel(folder, name, filters, chunk, shape, raw_chunks):
    """A channel `name` of float64 values stored through `filters` ((id, cd_values) in the order they
    are applied), chunks of `chunk` values, each stored chunk given as written (`raw_chunks`)."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((chunk,))
        for code, values in filters:
            dcpl.set_filter(code, h5py.h5z.FLAG_OPTIONAL, values)
        ds = h5py.h5d.create(f["LOG_0/DATA"].id, name.encode(), h5py.h5t.IEEE_F64LE,
                             h5py.h5s.create_simple(shape, (h5py.h5s.UNLIMITED,)), dcpl=dcpl)
        for i, raw in enumerate(raw_chunks):
            ds.write_direct_chunk((i * chunk,), raw)
    return fn


DEFLATE, SHUFFLE, FLETCHER32, LZF = 1, 2, 3, 32000


def deflate_then_shuffle(folder, inflated):
    """One value in a chunk declared at 8 bytes, deflated and then shuffled: its stored stream
    inflates to `inflated` bytes once the shuffle is undone."""
    raw = shuffled(deflate_stream(inflated), 8)
    return piped_channel(folder, "burst", [(DEFLATE, (9,)), (SHUFFLE, (8,))], 1, (1,), [raw])


def deflate_twice(folder, inflated):
    """A chunk declared at 1 MiB deflated twice: the outer stream inflates to a small inner one,
    which inflates to `inflated` bytes."""
    return piped_channel(folder, "burst", [(DEFLATE, (9,)), (DEFLATE, (9,))], 131072, (3,),
                         [deflate_stream(inflated, 2)])


def lzf_chunks(folder, inflated, chunks=4):
    """`chunks` LZF chunks of one value each, each holding a stream that inflates to `inflated` bytes
    (made by the filter itself, from a dataset of one large chunk)."""
    scratch = str(folder) + "-lzf.h5"
    with h5py.File(scratch, "w") as f:
        big = f.create_dataset("z", shape=(inflated // 8,), chunks=(inflated // 8,), dtype="f8", compression="lzf")
        big[...] = 0.0
        raw = big.id.read_direct_chunk((0,))[1]
    os.remove(scratch)
    return piped_channel(folder, "packed", [(LZF, ())], 1, (chunks,), [raw] * chunks)


def gzip_checksummed(folder):
    """A channel as h5py writes it with shuffle, gzip and a checksum: it loads as h5py reads it."""
    fn = base_run(folder)
    with h5py.File(fn, "a") as f:
        f["LOG_0/DATA"].create_dataset("sum", data=np.arange(3000.0), chunks=(100,), shuffle=True, compression="gzip",
                                       fletcher32=True)
        f["LOG_0/DATA"].create_dataset("scaled", data=np.arange(3000.0), chunks=(100,), scaleoffset=3, shuffle=True,
                                       compression="gzip")
    return fn
