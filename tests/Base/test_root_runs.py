"""Root runs: run directory and data file, point settings, the normal point loop, stop and pause."""

import contextlib
import json
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import threading
import time

import h5py
import numpy as np
import pytest

from kelvra.Base import run_core as rc
from kelvra.Utils import common as cm
from kelvra.Utils import h5_store

from processes import run_python
from root_fake_server import FakeServer, Values
from unwritable import unwritable

RUN_ID = "kelvra.run_id"  # the root attribute holding a run's id

VOLTS = [0.5, 1.0]
FREQS = list(range(100, 112))


@pytest.fixture
def writes(monkeypatch):
    """Every call of h5_store.data_write, as the number of rows per block, in call order."""
    calls = []
    real = h5_store.data_write

    def recording(fn, chunked_data, chunked_names, log_key):
        calls.append([len(block) for block in chunked_data])
        return real(fn, chunked_data, chunked_names, log_key)

    monkeypatch.setattr(h5_store, "data_write", recording)
    return calls


def write_settings(folder):
    folder.mkdir()
    (folder / "a_dev.json").write_text(json.dumps({
        "NAME": "dev",
        "STAGING": {"!volt": 0.5, "!gain": "${!volt} * 2", "range": 10},
        "RUN": {"ACTIONS": ["dev-trig"], "CHARTER": "plot", "TRACE": {"spec": "np.arange(3) * $!src-freq"}},
    }))
    (folder / "b_src.json").write_text(json.dumps({
        "NAME": "src",
        "STAGING": {"!freq": 100, "!level": "${!dev-gain} + $!freq"},
    }))


def make_root(srv, tmp_path, freqs=FREQS, volts=VOLTS):
    """The measurement script: a settings directory with two instrument documents, then sweeps and
    channels from the script itself."""
    settings = tmp_path / "settings"
    if not settings.exists():
        write_settings(settings)
    root = rc.Root(srv.addr, 3000)
    root.load_dir(str(settings))
    root["!dev-volt"] = rc.vol(volts)
    root["!src-freq"] = rc.vol(freqs)
    root.SAVE_PATH_MAJ = str(tmp_path / "runs")
    root.SAVE_PATH_MNR = "exp"
    root.POINT.update({"level": "$!src-level", "*tmp": "$!dev-gain * 0", "meas": "&dev-meas * 2"})
    return root


def expected_requests(volts=VOLTS, freqs=FREQS):
    out = [("SET", [("plot-pcn", ["level", "tmp", "meas", "!src-freq"])]), ("SET", [("plot-tcn", ["spec"])])]
    for volt in volts:
        for j, freq in enumerate(freqs):
            point = [("ROLL", True), ("dev-volt", volt), ("dev-gain", volt * 2)] if j == 0 else []
            point += [("src-freq", freq), ("src-level", volt * 2 + freq)]
            out += [
                ("SET", point),
                ("GET", ["dev-trig"]),
                ("GET", ["dev-meas"]),
                ("SET", [("plot-trs", [list(np.arange(3) * freq)])]),
                ("SET", [("plot-pts", [volt * 2 + freq, 0, 0.5, freq])]),
            ]
    return out


def comparable(requests):
    out = []
    for op, d in requests:
        if isinstance(d, dict):
            d = [(k, [list(x) if isinstance(x, np.ndarray) else x for x in v] if isinstance(v, list) else v)
                 for k, v in d.items()]
        out.append((op, d))
    return out


def names(ds):
    return [x.decode() for x in ds[()]]


# ---------------------------------------------------------------- the road of one run

def test_run_end_to_end(value_server, tmp_path, monkeypatch, capsys, writes):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "script.py").write_text("# the measurement script\n")
    srv = value_server({"dev-meas": 0.25})
    root = make_root(srv, tmp_path)
    root.FILE_TO_SAVE = ["script.py"]
    root.DIR_TO_SAVE = ["settings"]
    assert root.run() is None
    assert capsys.readouterr().out == "!src-freq\n"
    assert comparable(srv.requests) == expected_requests()
    # the data file: names, sweep values and every point's recorded channels
    run_dir = tmp_path / "runs" / "exp"
    assert root.SAVE_PATH == str(run_dir) and root.DATA_FILE == str(run_dir / "DATA.hdf5")
    assert root.LOG_KEY == "LOG_0"
    with h5py.File(root.DATA_FILE, "r") as f:
        assert names(f["VOL_NAMES"]) == ["!dev-volt", "!src-freq"]
        assert names(f["CHANNEL_NAMES"]) == ["spec", "level", "meas", "!src-freq"]
        assert list(f) == ["CHANNEL_NAMES", "LOG_0", "VOL_NAMES"]
        assert list(f["LOG_0/VOLS/!dev-volt"]) == VOLTS and list(f["LOG_0/VOLS/!src-freq"]) == FREQS
        data = f["LOG_0/DATA"]
        assert sorted(data) == sorted(["spec", "level", "meas", "!src-freq"])
        grid = [(v, q) for v in VOLTS for q in FREQS]
        assert list(data["!src-freq"]) == [q for _, q in grid]
        assert list(data["level"]) == [v * 2 + q for v, q in grid]
        assert list(data["meas"]) == [0.5] * len(grid)
        assert data["spec"].shape == (len(grid), 3) and list(data["spec"][13]) == [0, 101, 202]
    # written after the first point, after each chunk of 12 points (the inner sweep), then the rest
    assert writes == [[1] * 4, [12] * 4, [11] * 4]
    # the settings files were copied into the run directory, under their relative paths
    assert (run_dir / "script.py").read_text() == "# the measurement script\n"
    assert (run_dir / "settings" / "b_src.json").exists()
    assert root.Temp["dev-range"] == 10 and root.Temp["CHANNEL-tmp"] == 0


def test_second_A_run_appends_a_log_and_copies_nothing(value_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "note.txt").write_text("first")
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=[1, 2])
    root.FILE_TO_SAVE = ["note.txt"]
    root.run("A")
    (tmp_path / "note.txt").write_text("second")
    root.run("A")
    run_dir = tmp_path / "runs" / "exp"
    assert root.SAVE_PATH == str(run_dir) and root.LOG_KEY == "LOG_1"
    assert not (tmp_path / "runs" / "exp_1").exists()
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/level"]) == list(f["LOG_1/DATA/level"]) == [2.0, 3.0, 3.0, 4.0]
    assert (run_dir / "note.txt").read_text() == "first"


def test_choices_N_with_a_gap_C_and_X(value_server, tmp_path, capsys):
    srv = value_server()
    runs = tmp_path / "runs"
    for name in ("exp", "exp_1", "exp_3"):
        (runs / name).mkdir(parents=True)
    root = make_root(srv, tmp_path, freqs=[1])
    root.run("N")  # the first free candidate; exp_3, after the gap, is never looked at
    assert root.SAVE_PATH == str(runs / "exp_2") and root.LOG_KEY == "LOG_0"
    run_id = h5_store.get_attr(root.DATA_FILE, RUN_ID, None)
    (runs / "exp_3").rmdir()
    root.run("A")
    assert root.SAVE_PATH == str(runs / "exp_2") and root.LOG_KEY == "LOG_1"
    assert h5_store.get_attr(root.DATA_FILE, RUN_ID, None) == run_id is not None  # the same run
    # "C" replaces the latest run directory's data file by one holding only this run, in the same
    # file (same inode), with a run id of its own
    inode = os.stat(root.DATA_FILE).st_ino
    root.run("C")
    assert root.SAVE_PATH == str(runs / "exp_2") and root.LOG_KEY == "LOG_0"
    new_id = h5_store.get_attr(root.DATA_FILE, RUN_ID, None)
    assert new_id is not None and new_id != run_id and os.stat(root.DATA_FILE).st_ino == inode
    with h5py.File(root.DATA_FILE, "r") as f:
        assert [k for k in f if k.startswith("LOG")] == ["LOG_0"]
    capsys.readouterr()
    before = len(srv.requests)
    assert root.run("X") is None
    assert capsys.readouterr().out == "!src-freq\nExperiment Aborted\n"
    assert len(srv.requests) == before and sorted(os.listdir(runs)) == ["exp", "exp_1", "exp_2"]
    with pytest.raises(AssertionError):
        root.initiate_run("Q")


@pytest.mark.parametrize("choose, where", [("A", "exp_1"), ("N", "exp_1"), ("C", "exp"), ("X", None)])
def test_unreadable_latest_data_file_blocks_no_choice(value_server, tmp_path, choose, where):
    srv = value_server()
    (tmp_path / "runs" / "exp").mkdir(parents=True)
    (tmp_path / "runs" / "exp" / "DATA.hdf5").write_bytes(b"left broken by a crash")
    root = make_root(srv, tmp_path, freqs=[1])
    assert root.initiate_run(choose) is (where is not None)
    if where:
        assert root.SAVE_PATH == str(tmp_path / "runs" / where)
        assert h5_store.log_key_choices(root.DATA_FILE)[0] == "LOG_0"


def test_chunk_size_path_and_cz(value_server, tmp_path):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=[1, 2, 3])
    assert root.chunk_size() == 1  # not sorted yet
    root.sort()
    assert root.chunk_size() == 3
    assert root.path() == os.path.join(str(tmp_path / "runs"), "exp") == root.SAVE_PATH
    root.run()
    assert root.cz == 10


# ---------------------------------------------------------------- point settings

def test_set_val_groups_and_conditions(value_server):
    srv = value_server()
    root = rc.Root(srv.addr, 3000)
    root.Temp = {}
    sel_off, sel_on = cm.SEL_ACT(False, 5), cm.SEL_ACT(1, 6)
    group = cm.MSET({"!a": 1, "b": 2, "!c": cm.MSET({"!d": 3})})
    root.set_val({"!x": sel_off, "!y": sel_on, "!g": group, "u": 4, "!a": 9})
    root.set_val({})
    root.set_single("!k", sel_off)
    root.set_single("plain", 7)
    assert srv.sets()[0] == {"y": 6, "a": 9, "d": 3}
    assert list(srv.sets()[0]) == ["y", "a", "d"]
    assert srv.sets()[1] == {}
    assert srv.sets()[2]["k"] is not None and len(srv.sets()) == 3
    assert root.Temp["!x"] is sel_off and root.Temp["b"] == 2 and root.Temp["!a"] == 9 and root.Temp["plain"] == 7
    assert "!g" not in root.Temp and root.L == {} and root.st_ex == {}


# ---------------------------------------------------------------- failures and mended behaviour

def test_failing_point_keeps_what_was_measured(value_server, tmp_path, writes):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(20)))
    root.POINT["bad"] = "1 / ($!src-freq - 5)"
    with pytest.raises(Exception, match="division by zero"):
        root.run()
    # points 0..4 were measured completely: the first was written after it, the rest before the error left
    assert writes == [[1] * 5, [4] * 5]
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/!src-freq"]) == [0, 1, 2, 3, 4]
        assert len(f["LOG_0/DATA/spec"]) == 5


def test_interrupt_within_a_chunk_write_ends_the_run_after_the_write(value_server, tmp_path, monkeypatch):
    # A Ctrl+C that comes while a block is being written is held until the block is in the file: a
    # block cut between two channels could not go to the file any more.
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(20)))  # cz 20: writes after points 0 and 20
    real = h5_store.data_write
    calls = [0]

    def interrupted(fn, chunked_data, chunked_names, log_key):
        calls[0] += 1
        if calls[0] == 2:
            os.kill(os.getpid(), signal.SIGINT)  # handled at the next Python instruction
        return real(fn, chunked_data, chunked_names, log_key)

    monkeypatch.setattr(h5_store, "data_write", interrupted)
    with pytest.raises(KeyboardInterrupt):
        root.run()
    assert calls[0] == 2
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert not [n for n in os.listdir(root.SAVE_PATH) if "unwritten" in n]
    with h5py.File(root.DATA_FILE, "r") as f:  # the 21 points measured before the interrupt
        assert list(f["LOG_0/DATA/!src-freq"]) == list(range(20)) + [0]
        assert len(f["LOG_0/DATA/spec"]) == 21


HOLDER = """
import h5py, sys
f = h5py.File(sys.argv[1], "a")
print("held", flush=True)
sys.stdin.readline()
f.close()
"""


class Holder:
    """Another process that holds the data file open, so that writes to it block."""

    def __init__(self, path):
        self.p = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        assert self.p.stdout.readline().strip() == "held"

    def release(self):
        if self.p.poll() is None:
            self.p.stdin.write("\n")
            self.p.stdin.flush()
            self.p.wait(10)


@pytest.mark.parametrize("choose, log", [("A", "LOG_1"), ("C", "LOG_0")])
def test_a_run_starts_into_a_file_held_for_a_moment(value_server, tmp_path, choose, log):
    # A save (or a reader) holding the latest run's file when the next run starts: the run waits
    # for it instead of failing before its first point.
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=[1, 2], volts=[0.5])
    root.run()
    holder = Holder(root.DATA_FILE)
    release = threading.Timer(0.5, holder.release)
    release.start()
    try:
        root.run(choose)
    finally:
        release.join()
    assert root.SAVE_PATH == str(tmp_path / "runs" / "exp")
    with h5py.File(root.DATA_FILE, "r") as f:
        assert sorted(k for k in f if k.startswith("LOG_")) == ["LOG_0", "LOG_1"][: int(log[-1]) + 1]
    assert list(h5_store.load(root.DATA_FILE)[log]["DATA"]["!src-freq"]) == [1, 2]


def test_blocked_write_is_retried_at_the_next_chunk(value_server, tmp_path, capsys, writes):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(10)), volts=[0.5, 1.0, 1.5])
    count, holders = [0], []

    def tick():
        count[0] += 1
        if count[0] == 5:
            holders.append(Holder(root.DATA_FILE))
        if count[0] == 15:
            holders[0].release()

    root.keep(tick=tick)
    root.LASTDO = ["tick()"]
    try:
        root.run()
    finally:
        for h in holders:
            h.release()
    assert capsys.readouterr().out.count("hdf5 file writing IO temporarily blocked") == 1
    assert [w[0] for w in writes] == [1, 10, 20, 9]  # the blocked block of 10 went out with the next
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/!src-freq"]) == list(range(10)) * 3


SAVER = """
import sys
from kelvra.Utils import h5_store
fn, made = sys.argv[1], 0
print("saving", flush=True)
while sys.stdin.readline():
    made += 1
    if made % 2:
        h5_store.set_attr(fn, "FREE_CODE", "# save %d\\n" % made + "plot(x, y)\\n" * 5000)
    else:
        h5_store.set_attr(fn, "IMPORTANT", made % 4 == 0)
    print(made, flush=True)
"""


def test_saves_into_a_run_being_measured_keep_every_point(value_server, tmp_path, capsys):
    # The run browser's saves (Ctrl+S, the important mark) put a changed copy of DATA.hdf5 in its
    # place while the run writes its chunks: the run goes on and every point lands in the file.
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(10)), volts=list(range(60)))
    saver = []

    def save():  # one save at each point, made by another process while the run goes on
        if not saver:
            saver.append(subprocess.Popen([sys.executable, "-c", SAVER, root.DATA_FILE], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True))
            assert saver[0].stdout.readline() == "saving\n"
        saver[0].stdin.write("save\n")
        saver[0].stdin.flush()

    root.keep(save=save)
    root.LASTDO = ["save()"]
    try:
        assert root.run() is None
    finally:
        saver[0].stdin.close()
        made = saver[0].stdout.read().split()
        assert saver[0].wait(60) == 0
    assert int(made[-1]) == 600  # every save was made, none refused
    assert not [n for n in os.listdir(root.SAVE_PATH) if "unwritten" in n]
    log = h5_store.load(root.DATA_FILE)["LOG_0"]
    assert list(log["DATA"]["!src-freq"]) == list(range(10)) * 60
    assert len(log["DATA"]["spec"]) == 600
    assert h5_store.get_attr(root.DATA_FILE, "FREE_CODE", None).startswith("# save 599\n")


def test_final_write_gives_up_on_stop_and_saves_beside(value_server, tmp_path, capsys):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(3)))
    holders = []
    root.keep(hold=lambda: holders.append(Holder(root.DATA_FILE)))
    root.LASTDO = ["hold() if $!src-freq == 1 and $!dev-volt == 1.0 else None"]
    failures = []
    old_hook = threading.excepthook
    threading.excepthook = lambda args: failures.append(args.exc_value)
    try:
        root.run(block=False)
        deadline = time.monotonic() + 20
        while "temporarily blocked" not in capsys.readouterr().out and time.monotonic() < deadline:
            time.sleep(0.05)
        t0 = time.monotonic()
        root.stop()
        assert time.monotonic() - t0 < 5 and not root.th.is_alive()
    finally:
        threading.excepthook = old_hook
        for h in holders:
            h.release()
    (err,) = failures
    assert "stop requested" in str(err) and isinstance(err.__cause__, BlockingIOError)
    side = str(err).split('saved to "')[1].rstrip('"')
    assert os.path.dirname(side) == root.SAVE_PATH and side != root.DATA_FILE
    with h5py.File(side, "r") as f:  # the points after the first waited for the final write
        assert list(f["LOG_0/DATA/!src-freq"]) == [1, 2, 0, 1, 2]
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/!src-freq"]) == [0]


def test_final_write_after_a_stop_waits_for_a_briefly_held_file(value_server, tmp_path, capsys):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(3)))
    holders = []

    def hold_and_stop():
        holders.append(Holder(root.DATA_FILE))
        threading.Timer(1.0, holders[0].release).start()
        root.stop()

    root.keep(hold_and_stop=hold_and_stop)
    root.LASTDO = ["hold_and_stop() if $!src-freq == 1 and $!dev-volt == 1.0 else None"]
    try:
        root.run()
    finally:
        for h in holders:
            h.release()
    assert "temporarily blocked" in capsys.readouterr().out
    assert not [n for n in os.listdir(root.SAVE_PATH) if "unwritten" in n]
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/!src-freq"]) == [0, 1, 2, 0, 1]  # every point measured before the stop


def test_final_write_gives_up_on_interrupt(value_server, tmp_path, monkeypatch, capsys):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=[1, 2])

    class Interrupting:
        @staticmethod
        def sleep(seconds):
            raise KeyboardInterrupt

    def blocked(*args):
        raise BlockingIOError(11, "held elsewhere")

    real = h5_store.data_write
    calls = [0]

    def first_ok(*args):
        calls[0] += 1
        return real(*args) if calls[0] == 1 else blocked()

    monkeypatch.setattr(h5_store, "data_write", first_ok)
    monkeypatch.setattr(rc, "time", Interrupting)
    with pytest.raises(KeyboardInterrupt) as err:
        root.run()
    assert "interrupted" in str(err.value)
    side = str(err.value).split('saved to "')[1].rstrip('"')
    assert side.endswith(".pickle")  # the fake store refuses the side file too
    import pickle
    with open(side, "rb") as f:
        saved = pickle.load(f)
    assert saved["CHANNEL_NAMES"] == root.CHANNEL_NAMES and [len(b) for b in saved["CHUNK"]] == [3] * 4


HELD_FOR_A_WHILE = """
import h5py, sys, time
f = h5py.File(sys.argv[1], "a")  # a notebook that opened the run's file
print("held", flush=True)
time.sleep(float(sys.argv[2]))
f.close()
"""


def test_a_final_write_that_waits_for_a_file_held_for_writing_says_once_what_it_waits_for(value_server, tmp_path,
                                                                                           capsys):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(3)))
    holders = []

    def hold():  # at the last point: the final write meets the file held, which is let go after 3 s
        holders.append(subprocess.Popen([sys.executable, "-c", HELD_FOR_A_WHILE, root.DATA_FILE, "3"],
                                        stdout=subprocess.PIPE, text=True))
        assert holders[0].stdout.readline() == "held\n"

    root.keep(hold=hold)
    root.LASTDO = ["hold() if $!src-freq == 2 and $!dev-volt == 1.0 else None"]
    try:
        root.run()
    finally:
        for h in holders:
            h.kill()
            h.wait()
    out = capsys.readouterr().out
    said = (f'the final write of this run waits for the data file "{root.DATA_FILE}": another process holds it '
            "for writing (a console or a notebook that opened it, a save); the run goes on waiting until it is "
            "free, and Ctrl+C saves the unwritten points beside it instead\n")
    assert out.count(said) == 1 and "temporarily blocked" in out.split(said)[0]
    assert "temporarily blocked" not in out.split(said)[1]
    assert not [n for n in os.listdir(root.SAVE_PATH) if "unwritten" in n]
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/!src-freq"]) == [0, 1, 2, 0, 1, 2]


def room_past_the_end(fn):
    """The bytes of disk the file holds past its end."""
    st = os.stat(fn)
    return st.st_blocks * 512 - st.st_size


@pytest.mark.parametrize("ending", ["normal", "error", "interrupt"])
def test_a_run_s_file_gives_back_the_room_past_its_end_when_the_run_ends(value_server, tmp_path, monkeypatch,
                                                                       ending):
    # Every chunk write sets room aside past the file's end (what the chunk may add and a margin);
    # the last write of the run gives back what was not used.
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(40)), volts=[0.5, 1.0, 1.5])
    if ending == "error":
        root.POINT["bad"] = "1 / ($!src-freq - 30) if $!dev-volt == 1.0 else 0"
    elif ending == "interrupt":
        real, calls = h5_store.data_write, [0]

        def interrupted(*args):
            calls[0] += 1
            if calls[0] == 3:
                os.kill(os.getpid(), signal.SIGINT)  # handled once the write is done
            return real(*args)

        monkeypatch.setattr(h5_store, "data_write", interrupted)
    with {"normal": contextlib.nullcontext, "error": lambda: pytest.raises(Exception, match="division by zero"),
          "interrupt": lambda: pytest.raises(KeyboardInterrupt)}[ending]():
        root.run()
    points = {"normal": 120, "error": 70, "interrupt": 81}[ending]
    assert len(h5_store.load(root.DATA_FILE)["LOG_0"]["DATA"]["!src-freq"]) == points
    assert room_past_the_end(root.DATA_FILE) < 8192  # a block of the file system at most (it kept 110 KB)


class TurnsBad(Values):
    """A driver whose "dev-raw" answers a number, then from its `after`-th reading on a dict, which no
    channel dataset can hold."""

    def __init__(self, after):
        super().__init__()
        self.after, self.reads = after, 0

    def reply(self, req, answered):
        if req.op == cm.OP.GET and req.d == ["dev-raw"]:
            self.reads += 1
            return {"state": "overload"} if self.reads > self.after else 1.5
        return super().reply(req, answered)


@pytest.fixture
def bad_run(tmp_path):
    """A run of 2 x 20 points whose "raw" channel turns unstorable at point 30: the chunk of points
    21..39 cannot go to the data file."""
    srv = FakeServer(TurnsBad(30), limit=60.0)
    root = make_root(srv, tmp_path, freqs=list(range(20)))
    root.POINT["raw"] = "&dev-raw"
    yield root
    srv.close()
    assert not srv.errors


def assert_whole_log(root, points):
    """Every channel of the run's log holds the same `points` points, and the load says nothing."""
    with h5py.File(root.DATA_FILE, "r") as f:
        assert {name: len(ds) for name, ds in f["LOG_0/DATA"].items()} == {name: points for name in root.CHANNEL_NAMES}
    log = h5_store.load(root.DATA_FILE)["LOG_0"]
    assert list(log["DATA"]["!src-freq"]) == list(range(20)) + [0]


def saved_chunk(path, root):
    with open(path, "rb") as f:
        saved = pickle.load(f)
    assert saved["DATA_FILE"] == os.path.abspath(root.DATA_FILE) and saved["CHANNEL_NAMES"] == root.CHANNEL_NAMES
    chunk = dict(zip(saved["CHANNEL_NAMES"], saved["CHUNK"]))
    assert chunk["!src-freq"] == list(range(1, 20)) and chunk["raw"][-1] == {"state": "overload"}


def test_a_chunk_that_cannot_be_stored_writes_no_channel(bad_run, tmp_path, monkeypatch, capsys):
    root = bad_run
    monkeypatch.chdir(tmp_path)
    root.SAVE_PATH_MAJ = "runs"  # a relative run folder: the pickle names the data file by its absolute path
    with pytest.raises(TypeError):
        root.run()
    assert_whole_log(root, 21)  # the first point and the first chunk; no channel has more
    out = capsys.readouterr().out
    side = out.split('unwritten points were saved to "')[1].split('"')[0]
    assert os.path.dirname(side) == root.SAVE_PATH and side.endswith(".pickle")
    assert sorted(os.listdir(root.SAVE_PATH)) == sorted(["DATA.hdf5", os.path.basename(side)])  # no empty file left beside
    saved_chunk(side, root)


FSIZE_RUN = """
import resource, signal, sys
from kelvra.Base import run_core as rc
root = rc.Root(sys.argv[1], 3000)
root.SAVE_PATH_MAJ = sys.argv[2]
root.SAVE_PATH_MNR = "exp"
root["!a"] = rc.vol(list(range(40)))
root["!b"] = rc.vol(list(range(10)))
root.POINT["tr"] = "np.arange(200) * $!a"
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.RLIM_INFINITY))
try:
    root.run()
except OSError as e:
    print(e.errno, e)
    print(type(e.__cause__).__name__, e.__cause__)
"""


def test_a_run_that_reaches_the_file_size_limit_ends_and_keeps_every_point(value_server, tmp_path):
    # Each chunk of 10 points adds 16 kB: the limit of 200 kB comes within the run. The HDF5 library
    # must never meet the failed write (the process crashed in closing the file after it).
    srv = value_server()
    proc = run_python(FSIZE_RUN, srv.addr, str(tmp_path))
    ended, cause = proc.stdout.strip().splitlines()[-2:]
    data_file = tmp_path / "exp" / "DATA.hdf5"
    side = tmp_path / "exp" / "DATA_LOG_0_unwritten.hdf5"
    assert ended == ('27 [Errno 27] the data file "%s" reached the file size limit of this process; the run ends, '
                     'and its 10 unwritten points were saved to "%s"' % (data_file, side))
    assert cause.startswith('OSError [Errno 27] File too large: "%s" holds ' % data_file)
    # every chunk before the refused one is in the data file, and the refused one beside it
    written = h5_store.load(str(data_file))["LOG_0"]["DATA"]
    kept = h5_store.load(str(side))
    assert kept["CHANNEL_NAMES"] == ["tr", "!b"] and kept["VOL_NAMES"] == ["!a", "!b"]
    assert list(kept["LOG_0"]["VOLS"]["!b"]) == list(range(10))
    points = len(written["!b"])
    assert points % 10 == 1 and len(written["tr"]) == points and len(kept["LOG_0"]["DATA"]["tr"]) == 10
    measured = [(a, b) for a in range(40) for b in range(10)][:points + 10]
    both = {k: np.concatenate([written[k], kept["LOG_0"]["DATA"][k]]) for k in written}
    assert list(both["!b"]) == [b for _, b in measured]
    assert np.array_equal(both["tr"], [np.arange(200) * a for a, _ in measured])


def chown_or_skip(path, uid):
    try:
        os.chown(path, uid, -1)
    except PermissionError:
        pytest.skip("changing a folder's owner needs root")


@pytest.mark.parametrize("spare, used", [
    (None, True),              # made by the run, private
    ("own 0777", True),        # the user's own: made private, then used
    ("other 0777", False),     # another user's, open to all: a new private folder instead
    ("symlink", False),        # a link to the user's own folder: not followed
])
def test_a_chunk_that_cannot_be_kept_beside_the_file_goes_to_the_temporary_folder(bad_run, tmp_path, monkeypatch,
                                                                                    capsys, spare, used):
    # The run folder becomes unwritable mid-run: nothing can be created in it any more (the data file
    # itself stays writable), so the chunk that fails has no place beside the file.
    root = bad_run
    tmp = tmp_path / "tmp"
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    tmp.mkdir()
    folder = tmp / "kelvra-unwritten"
    if spare == "symlink":
        (tmp_path / "mine").mkdir(mode=0o700)
        folder.symlink_to(tmp_path / "mine")
    elif spare:
        folder.mkdir()
        os.chmod(folder, 0o777)
        if spare.startswith("other"):
            chown_or_skip(folder, 4321)
    locks = []
    root.keep(lock=lambda: locks.append(unwritable(root.SAVE_PATH)) or locks[-1].__enter__())
    root.LASTDO = ["lock() if $!src-freq == 5 and $!dev-volt == 1.0 else None"]
    try:
        with pytest.raises(TypeError):
            root.run()
    finally:
        for lock in locks:
            lock.__exit__(None, None, None)
    assert_whole_log(root, 21)
    out = capsys.readouterr().out
    side = out.split('unwritten points were saved to "')[1].split('"')[0]
    assert "nothing could be written beside the data file: [Errno " in out and "exp/DATA_LOG_0_unwritten" in out
    where = os.path.dirname(side)
    if used:
        assert side == str(folder / "exp_DATA_LOG_0_unwritten.pickle")
    else:
        assert where.startswith(str(tmp / "kelvra-unwritten-")) and os.path.basename(side) == \
            "exp_DATA_LOG_0_unwritten.pickle"
        assert '"%s" is ' % folder in out and "so a new private folder was made for them" in out
        assert os.listdir(folder) == []
    st = os.lstat(where)
    assert st.st_uid == os.getuid() and st.st_mode & 0o777 == 0o700
    saved_chunk(side, root)


# ---------------------------------------------------------------- stop and pause

def test_stop_from_a_channel_expression(value_server, tmp_path):
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(20)))
    root.POINT["*halt"] = "self.stop() if $!src-freq == 3 else 0"
    root.run()
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0/DATA/!src-freq"]) == [0, 1, 2, 3]
    assert root.ShouldStop is True


def test_pause_and_stop_of_a_worker_run(value_server, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(rc, "PAUSE_TIME", 0.02)
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(1000)))
    root.DELAY = 0.002
    root.run(block=False)
    time.sleep(0.2)
    root.pause()
    time.sleep(0.1)
    held = len(srv.requests)
    time.sleep(0.4)
    assert len(srv.requests) == held and root.th.is_alive()
    assert "pausing" in capsys.readouterr().out
    root.unpause()
    time.sleep(0.2)
    assert len(srv.requests) > held
    root.stop()
    assert not root.th.is_alive() and root.ShouldStop is True
    with h5py.File(root.DATA_FILE, "r") as f:
        measured = list(f["LOG_0/DATA/!src-freq"])
    assert 0 < len(measured) < 2000 and measured == list(range(len(measured)))
    plotted = [d["plot-pts"][-1] for d in srv.sets() if "plot-pts" in d]
    assert plotted == measured  # the last point measured is in the file


def test_stop_during_pause_ends_the_wait(value_server, tmp_path, monkeypatch):
    monkeypatch.setattr(rc, "PAUSE_TIME", 0.2)
    srv = value_server()
    root = make_root(srv, tmp_path, freqs=list(range(1000)))
    root.DELAY = 0.002
    root.run(block=False)
    time.sleep(0.1)
    root.pause()
    time.sleep(0.3)
    t0 = time.monotonic()
    root.stop()
    assert time.monotonic() - t0 < 2 and not root.th.is_alive()


def test_run_control_switches(value_server):
    srv = value_server()
    root = rc.Root(srv.addr, 3000)
    root.stop()
    assert root.ShouldStop is True
    root.ap(a="1", b="2")
    root.ap(a="3")
    root.at(t="[1]")
    assert root.POINT == {"a": "3", "b": "2"} and root.TRACE == {"t": "[1]"}
    root.CHARTER = "plot"
    root.disable_charter()
    assert (root.CHARTER, root.TOKEN_KEY, root.roll) == (None, None, False)
    root.enable_roll()
    assert root.roll is True and root.TOKEN_KEY is None
    root.pause()
    assert root.ShouldPause is True and root.__pausen__ == 0
    with pytest.raises(TypeError):
        root.ap(1)
    with pytest.raises(TypeError, match=r"Argument 'idx' has incorrect type \(expected int, got bool\)"):
        root.run_action(True)


OPT_RUN = """
import sys
from kelvra.Base import run_core as rc
root = rc.Root(sys.argv[1], 3000)
root.SAVE_PATH_MAJ = sys.argv[2]
root.SAVE_PATH_MNR = "exp"
m = rc.opt(0)
m.optv = 2.5
root.base["!o"] = m
root.POINT["o"] = "$!o"
root.sort()
try:
    root.run()
except AssertionError as e:
    print("refused:", e)
else:
    print("ran")
"""


@pytest.mark.parametrize("optimize, out", [(False, "refused: Can't do run with opt instance"), (True, "ran")])
def test_run_refuses_optimisation_markers_while_asserts_are_on(value_server, tmp_path, optimize, out):
    srv = value_server()
    proc = run_python(OPT_RUN, srv.addr, str(tmp_path), optimize=optimize, check=False)
    assert proc.stdout.strip().splitlines()[-1] == out, proc.stderr
    if optimize:
        with h5py.File(tmp_path / "exp" / "DATA.hdf5", "r") as f:
            assert list(f["LOG_0/DATA/o"]) == [2.5]
