"""Runs whose links or members are odd: soft links through soft links and in cycles, members the
layout needs that are missing, channels the sweep grid cannot take, element types and dataspaces numpy
cannot hold, names that are not UTF-8, a group named like the list of logs, very deep groups; and a
data file swapped for a named pipe while it is being opened. Every load runs in a child with a time
limit, so a load that blocks or walks without end fails its test instead of stopping the suite."""

import json
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from kelvra.Utils import h5_store
from odd_members import (creation_ordered, deep_groups, five_axes, logs_group, many_soft_links, many_sweeps,
                         null_channel, quad_channel, shared_long_path, soft_cycles, time_channel, undecodable_group,
                         without)
from odd_runs import (AMP, base_run, deflate_then_shuffle, deflate_twice, external_names, gzip_checksummed, link_chain,
                      lzf_chunks)

LOADS_IN_CHILD = """
import json, sys
from kelvra.Utils import h5_store
fn = sys.argv[1]
out = {}
for name, call in [("load", lambda: h5_store.load(fn)), ("load_basic", lambda: h5_store.load_basic(fn)),
                   ("load_log", lambda: h5_store.load_log(fn, "LOG_0")),
                   ("load_data", lambda: h5_store.load_data(fn, "LOG_0"))]:
    try:
        W = call()
        if name == "load":
            out[name] = {"logs": W["LOGS"], "data": list(W["LOG_0"]["DATA"]), "dim": list(W["LOG_0"]["DATA_dim"])}
        else:
            out[name] = "returned"
    except Exception as e:
        out[name] = {"error": "%s: %s" % (type(e).__name__, e)}
    print("END " + name)
print("RESULT " + json.dumps(out))
"""


def loads_in_child(fn):
    """What load, load_basic, load_log and load_data do with file fn in a fresh process: their results
    and the lines each prints."""
    res = subprocess.run([sys.executable, "-c", LOADS_IN_CHILD, fn], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    out = json.loads(lines[-1][len("RESULT "):])
    printed, current = {}, []
    for line in lines[:-1]:
        if line.startswith("END "):
            printed[line[4:]], current = current, []
        else:
            current.append(line)
    return out, printed


CYCLE = "it is not resolved (a soft link to %s, in a cycle of soft links)"
LEFT_OUT = 'the channel "{ch}" of log "LOG_0" in file "{fn}" is left out of DATA_dim: '

# name: (builder, what load does): ("loads", channels in DATA, channels in DATA_dim, the lines load
# prints, each given by its beginning, {fn} standing for the file) or ("refused", its error).
ODD = {
    "link_chain": (link_chain, ("loads", ["amp"], ["amp"], [
        'skipped "/LOG_1" in file "{fn}": it is not resolved (a soft link to "/x_5/LOG_0", through more than 16 '
        'soft links)',
        'skipped "/LOG_0/VOLS/deep" in file "{fn}": it is not resolved (a soft link to "/x_5/LOG_0/VOLS/a", through '
        'more than 16 soft links)',
        'skipped "/LOG_0/DATA/deep" in file "{fn}": it is not resolved (a soft link to "/x_5/LOG_0/DATA/amp", '
        'through more than 16 soft links)'])),
    "shared_long_path": (shared_long_path, ("loads", ["amp"] + ["s%04d" % i for i in range(1000)],
                                            ["amp"] + ["s%04d" % i for i in range(1000)], [
        'skipped "/LOG_0/DATA/again" in file "{fn}": it is a group, not a dataset'])),
    "soft_cycles": (soft_cycles, ("loads", ["amp", "hops16"], ["amp", "hops16"], [
        'skipped "/LOG_0/DATA/hops17" in file "{fn}": it is not resolved (a soft link to "/h16/amp", through more '
        'than 16 soft links)',
        'skipped "/LOG_0/DATA/ping" in file "{fn}": ' + CYCLE % '"pong"',
        'skipped "/LOG_0/DATA/pong" in file "{fn}": ' + CYCLE % '"/LOG_0/DATA/ping"',
        'skipped "/LOG_0/DATA/round" in file "{fn}": ' + CYCLE % '"/c0/amp"',
        'skipped "/LOG_0/DATA/self" in file "{fn}": ' + CYCLE % '"self"'])),
    "five_axes": (five_axes, ("loads", ["amp", "block"], ["amp"], [
        LEFT_OUT.format(ch="block", fn="{fn}") + "it has 5 axes, and a channel placed on its sweep grid has at most 4 "
        "(a point of at most 3); its 3 recorded points are in DATA"])),
    "many_sweeps": (many_sweeps, ("loads", ["amp"], [], [
        LEFT_OUT.format(ch="amp", fn="{fn}") + "its sweep grid (%s) and its points would make an array of 65 axes, "
        "and numpy takes at most 64; its 1 recorded points are in DATA" % ", ".join(["1"] * 65)])),
    "no_vols": (without("LOG_0/VOLS"), ("refused", """KeyError: 'file "{fn}" has no "/LOG_0/VOLS"'""")),
    "no_channel_names": (without("CHANNEL_NAMES"), ("refused", """KeyError: 'file "{fn}" has no "/CHANNEL_NAMES"'""")),
    "no_vol_names": (without("VOL_NAMES"), ("refused", """KeyError: 'file "{fn}" has no "/VOL_NAMES"'""")),
    "null_channel": (null_channel, ("loads", ["amp"], ["amp"], [
        'skipped "/LOG_0/DATA/void" in file "{fn}": it is a dataset with a null dataspace, which holds no value'])),
    "time_channel": (time_channel, ("loads", ["amp"], ["amp"], [
        'skipped "/LOG_0/DATA/clock" in file "{fn}": it is a dataset of the HDF5 time type, which numpy has no type '
        'for'])),
    "undecodable_group": (undecodable_group, ("loads", ["amp"], ["amp"], [
        'skipped "/LOG_0/DATA/sub\\udcff" in file "{fn}": it is a group, not a dataset'])),
    "logs_group": (logs_group, ("loads", ["amp"], ["amp"], [
        'skipped "/LOGS" in file "{fn}": its name is the key of the list of log keys in the loaded run (load_log '
        'loads it)'])),
}


@pytest.mark.parametrize("name", list(ODD))
def test_odd_member_is_named_or_loads(tmp_path, name):
    build, expected = ODD[name]
    fn = build(tmp_path / name)
    out, printed = loads_in_child(fn)
    load = out["load"]
    if expected[0] == "refused":
        assert load == {"error": expected[1].format(fn=fn)}
        return
    _, data, dim, lines = expected
    assert load == {"logs": ["LOG_0"], "data": data, "dim": dim}
    assert printed["load"] == [line.format(fn=fn) for line in lines]
    # The steps on their own end too, and name what they skip the same way.
    assert out["load_basic"] == out["load_log"] == out["load_data"] == "returned"
    assert set(printed["load_log"]) <= set(printed["load"]) and set(printed["load_data"]) <= set(printed["load"])


@pytest.mark.parametrize("fan, depth", [(2, 3), (3, 2), (2, 4), (4, 2), (1, 14), (1, 15)])
def test_a_soft_link_chain_is_followed_exactly_when_the_library_follows_it(tmp_path, fan, depth):
    """The library allows 16 soft links in one look-up, counting those met in the targets of others:
    a channel through the chain loads when h5py reaches it, and is skipped when h5py cannot."""
    fn = link_chain(tmp_path / "chain", fan, depth)
    with h5py.File(fn, "r") as f:
        try:
            f["LOG_0/DATA/deep"]
            library = True
        except (KeyError, RuntimeError):  # RuntimeError: "too many links"
            library = False
    data = h5_store.load_data(fn, "LOG_0")
    assert ("deep" in data) is library
    if library:
        np.testing.assert_array_equal(data["deep"], AMP)


def test_the_same_relative_target_from_two_groups_leads_to_each_group_own_member(tmp_path, capsys):
    """A soft-link target resolved once stands for that target from the same group only."""
    fn = base_run(tmp_path / "rel")
    with h5py.File(fn, "a") as f:
        f["LOG_0/VOLS/x"] = [9.0, 8.0, 7.0]
        f["LOG_0/DATA/x"] = f["LOG_0/DATA/amp"]
        for group in ("LOG_0/VOLS", "LOG_0/DATA"):
            f[group + "/twin"] = h5py.SoftLink("x")
    log = h5_store.load_log(fn, "LOG_0")
    assert log["VOLS"]["twin"].tolist() == [9.0, 8.0, 7.0]
    assert log["DATA"]["twin"].tolist() == AMP
    assert capsys.readouterr().out == ""


def test_names_and_logs_reached_through_a_cycle_are_refused_naming_them(tmp_path):
    fn = soft_cycles(tmp_path / "cycles")
    with h5py.File(fn, "a") as f:
        del f["CHANNEL_NAMES"]
        f["CHANNEL_NAMES"] = h5py.SoftLink("/c0/CHANNEL_NAMES")
    with pytest.raises(ValueError) as info:
        h5_store.load_basic(fn)
    assert str(info.value) == ('"/CHANNEL_NAMES" in file "%s" is not resolved (a soft link to "/c0/CHANNEL_NAMES", '
                               'in a cycle of soft links); it is not followed' % fn)
    with pytest.raises(ValueError) as info:
        h5_store.load_vol(fn, "c1/LOG_0")
    assert str(info.value) == ('"c1/LOG_0" in file "%s" is not resolved (a soft link to "/c2", in a cycle of soft '
                               'links); it is not followed' % fn)


# ---------------------------------------------------------------- a named pipe swapped in

SWAP_IN_CHILD = """
import os, sys
from kelvra.Utils import h5_store
fn, fifo, step = sys.argv[1:]
real = getattr(os, step)

def swapped(*args, **kwargs):
    # Looks at the file as the module asked, then puts the named pipe in its place.
    result = real(*args, **kwargs)
    setattr(os, step, real)
    os.replace(fifo, fn)
    return result

setattr(os, step, swapped)
try:
    W = h5_store.load(fn)
    print("loaded", W["LOGS"], W["LOG_0"]["DATA"]["amp"].tolist())
except Exception as e:
    print(type(e).__name__, e)
print("now", "a named pipe" if os.path.exists(fn) and not os.path.isfile(fn) else "a file")
"""


@pytest.mark.parametrize("step, outcome", [
    ("stat", 'OSError "{fn}" is a named pipe, not a regular file; it is not opened'),   # after the check
    ("fstat", 'OSError "{fn}" is a named pipe, not a regular file; it is not opened'),  # after the opening
])
def test_a_named_pipe_swapped_in_while_opening_never_blocks(tmp_path, step, outcome):
    """The pipe takes the data file's name right after the module has looked at it: before the
    module's own opening, what was opened is refused as the named pipe it is; after it, the file
    opened has no name any more, so the name is opened again, and what it leads to now is refused
    as the named pipe it is."""
    fn = base_run(tmp_path / "run")
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    res = subprocess.run([sys.executable, "-c", SWAP_IN_CHILD, fn, fifo, step], capture_output=True, text=True,
                         timeout=60)
    assert res.stdout.splitlines() == [outcome.format(fn=fn), "now a named pipe"], res.stderr


# (set_attr creates no file and changes a file whole through a copy: test_h5_store_save.py)
@pytest.mark.parametrize("mode_user", ["create_basic", "vol_write", "data_write"])
def test_writers_create_and_change_the_file_they_check(tmp_path, mode_user):
    """Writing opens the named file itself: a new file is made (mode "a" or "w"), an existing one is
    changed in place, and the file keeps its inode."""
    fn = str(tmp_path / "DATA.hdf5")
    write = {
        "create_basic": lambda: h5_store.create_basic(fn, {"a": [1.0, 2.0]}, ["amp"]),
        "vol_write": lambda: h5_store.vol_write(fn, {"a": [1.0, 2.0]}, "LOG_0"),
        "data_write": lambda: h5_store.data_write(fn, [[1.5]], ["amp"], "LOG_0"),
    }[mode_user]
    write()
    first = os.stat(fn).st_ino
    write()
    assert os.stat(fn).st_ino == first
    with h5py.File(fn, "r") as f:
        members = sorted(f) + sorted(f.attrs)
    assert members == {"create_basic": ["CHANNEL_NAMES", "VOL_NAMES", "kelvra.run_id"], "vol_write": ["LOG_0"],
                       "data_write": ["LOG_0"]}[mode_user]
    if mode_user == "data_write":
        assert h5_store.load_data(fn, "LOG_0")["amp"].tolist() == [1.5, 1.5]


# ---------------------------------------------------------------- the member listing

TREE_IN_CHILD = "import sys; from kelvra.Utils import h5_store; h5_store.print_tree(sys.argv[1])"


def tree_in_child(fn):
    res = subprocess.run([sys.executable, "-c", TREE_IN_CHILD, fn], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONIOENCODING": "utf-8:strict"})
    assert res.returncode == 0, res.stderr
    return res.stdout.splitlines()


def test_print_tree_lists_groups_as_deep_as_the_file_goes(tmp_path):
    lines = tree_in_child(deep_groups(tmp_path / "deep", 3000))
    assert len(lines) == 3002
    assert lines[:2] == ["g:", "  g:"] and lines[2999] == "  " * 2999 + "g:"
    assert lines[3000] == "  " * 3000 + "end:"
    assert lines[3001] == "  " * 3001 + ' <HDF5 dataset "end": shape (2,), type "<f8">'


def test_print_tree_names_members_that_are_not_utf8(tmp_path):
    """A log whose name is not UTF-8, holding a group whose name is not UTF-8 either: listed with the
    bytes escaped, and the load names what it skips inside them the same way."""
    fn = base_run(tmp_path / "bytes")
    with h5py.File(fn, "a") as f:
        f.copy("LOG_0", "tmp")
        f.id.links.move(b"tmp", f.id, b"LOG_\xff")
        odd = h5py.Group(h5py.h5g.open(f.id, b"LOG_\xff"))
        odd["DATA"].create_group(b"in\xfe").create_dataset("x", data=[1.0])
    lines = tree_in_child(fn)
    i = lines.index("LOG_\\udcff:")
    assert lines[i + 1:i + 5] == ["  DATA:", "    amp:", '       <HDF5 dataset "b\'amp\'": shape (3,), type "<f8">',
                                  "    in\\udcfe:"]
    W = h5_store.load(fn)
    assert W["LOGS"] == ["LOG_0", "LOG_\udcff"] and W["LOG_\udcff"]["DATA"]["amp"].tolist() == AMP


# ---------------------------------------------------------------- odd files against every function that reads

EVERY_READER_IN_CHILD = """
import contextlib, io, json, sys
from kelvra.Utils import h5_store
fn = sys.argv[1]
calls = {
    "load": lambda: h5_store.load(fn), "load_basic": lambda: h5_store.load_basic(fn),
    "load_log": lambda: h5_store.load_log(fn, "LOG_0"), "load_vol": lambda: h5_store.load_vol(fn, "LOG_0"),
    "load_data": lambda: h5_store.load_data(fn, "LOG_0"), "print_tree": lambda: h5_store.print_tree(fn),
    "get_attr": lambda: h5_store.get_attr(fn, "IMPORTANT", False),
    "append_able": lambda: h5_store.append_able(fn, {"a": []}, ["amp"]),
    "log_key_choices": lambda: h5_store.log_key_choices(fn),
}
out = {}
for name, call in calls.items():
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            W = call()
        if name == "load":
            ended = {"logs": W["LOGS"], "data": list(W["LOG_0"]["DATA"])}
        else:
            ended = "returned %.60r" % (W,)
    except Exception as e:
        ended = "%s: %s" % (type(e).__name__, e)
    out[name] = {"ended": ended, "printed": printed.getvalue().splitlines()}
print(json.dumps(out))
"""

BURST = 'ValueError: the dataset "/LOG_0/DATA/burst" in file "{fn}" is not read: one of its stored chunks inflates past '
LOADS = ("load", "load_log", "load_data")

# name: (builder, what the functions do that differs from returning quietly): for a function, the
# beginning of its error, or of each line it prints ("printed"), or for load what it returns.
ODD_FILES = {
    "deflate then shuffle": (lambda d: deflate_then_shuffle(d, 1 << 20), {
        f: BURST + "the 8 bytes its chunk shape declares" for f in LOADS}),
    "deflate twice": (lambda d: deflate_twice(d, 4 << 20), {
        f: BURST + "the 1048576 bytes its chunk shape declares" for f in LOADS}),
    "lzf": (lambda d: lzf_chunks(d, 1 << 20), {"printed": {f: [
        'skipped "/LOG_0/DATA/packed" in file "{fn}": its data pass through the HDF5 filter 32000 ("lzf"), whose '
        'output size is not known before it runs'] for f in LOADS}}),
    "shuffle, gzip and checksum": (gzip_checksummed, {"load": {"logs": ["LOG_0"], "data": ["amp", "scaled", "sum"]}}),
    "many soft links": (lambda d: many_soft_links(d, 3000), {"printed": {f: [
        'skipped "/LOG_0/DATA/ghost%06d" in file "{fn}": it leads out of the file (a soft link to "/nowhere/%d", '
        'whose target is missing)' % (i, i) for i in range(3000)] for f in LOADS}}),
    "creation order": (creation_ordered, {"load": {"logs": ["LOG_%d" % i for i in range(12)], "data": ["amp"]},
                                          "log_key_choices": "returned ('LOG_11', 'LOG_12')"}),
    "128-bit floats": (quad_channel, {
        "get_attr": 'ValueError: the root attribute "IMPORTANT" of file "{fn}" could not be read: ', "printed": {
        **{f: ['skipped "/LOG_0/DATA/quad" in file "{fn}": it is a dataset of a float of 16 bytes, which numpy has '
               'no type for'] for f in LOADS},
        "print_tree": {6: "    quad:", 7: '       <HDF5 dataset "quad": shape (3,), type: a float of 16 bytes>'}}}),
    "time type": (time_channel, {"printed": {**{f: ['skipped "/LOG_0/DATA/clock"'] for f in LOADS}, "print_tree": {
        6: "    clock:", 7: '       <HDF5 dataset "clock": shape (3,), type: the HDF5 time type of 4 bytes>'}}}),
    "names linked to a pipe": (external_names, {
        f: 'ValueError: "/CHANNEL_NAMES" in file "{fn}" leads out of the file (an external link to '
        for f in ("load", "load_basic", "load_log", "append_able")}),
}


@pytest.mark.parametrize("name", list(ODD_FILES))
def test_every_reader_ends_on_odd_files_and_names_what_it_leaves(tmp_path, name):
    """Each file is read by every function that reads a run, in one child with a time limit (the pipe
    would block whatever opened it)."""
    build, expected = ODD_FILES[name]
    fn = build(tmp_path / "run")
    res = subprocess.run([sys.executable, "-c", EVERY_READER_IN_CHILD, fn], capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout)
    printed = expected.get("printed", {})
    for function, got in out.items():
        want = expected.get(function)
        if isinstance(want, str):
            assert got["ended"].startswith(want.format(fn=fn)), (function, got)
        elif isinstance(want, dict):
            assert got["ended"] == want, (function, got)
        else:
            assert isinstance(got["ended"], dict) or got["ended"].startswith("returned"), (function, got)
        lines = printed.get(function, None if function == "print_tree" else [])  # a listing prints its members
        if lines is None:
            continue
        if isinstance(lines, dict):  # lines of a listing, by their number
            assert all(got["printed"][i] == line for i, line in lines.items()), (function, got["printed"])
        else:
            assert len(got["printed"]) == len(lines), (function, got["printed"][:5])
            assert all(line.startswith(start.format(fn=fn)) for line, start in zip(got["printed"], lines)), function


def test_data_through_shuffle_gzip_checksum_and_scale_offset_load_as_h5py_reads_them(tmp_path):
    fn = gzip_checksummed(tmp_path / "run")
    data = h5_store.load_data(fn, "LOG_0")
    with h5py.File(fn, "r") as f:
        for name in ("sum", "scaled"):
            np.testing.assert_array_equal(data[name], f["LOG_0/DATA"][name][()])
