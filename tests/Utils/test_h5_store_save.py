"""set_attr, what the run browser's saves go through: never a new file, never a stored value lost to a
value that cannot be stored, and a file that opens with all its points whenever the saving process is
killed."""

import contextlib
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np
import pytest

from kelvra.Utils import h5_store

from unwritable import unwritable

POINTS = 50


@pytest.fixture
def run(tmp_path):
    """A run data file with one log of POINTS points and a stored script."""
    fn = str(tmp_path / "run" / "DATA.hdf5")
    os.mkdir(tmp_path / "run")
    h5_store.create_basic(fn, {"v": list(range(POINTS))}, ["c"])
    h5_store.vol_write(fn, {"v": list(range(POINTS))}, "LOG_0")
    h5_store.data_write(fn, [np.arange(float(POINTS))], ["c"], "LOG_0")
    h5_store.set_attr(fn, "FREE_CODE", "kept = 1\n")
    return fn


def attr_storage(fn, name):
    """How the attribute is stored: variable-length text or not, its character set, its shape."""
    with h5py.File(fn, "r") as f:
        aid = f.attrs.get_id(name)
        t = aid.get_type()
        return (isinstance(t, h5py.h5t.TypeStringID) and t.is_variable_str(), t.get_cset(), aid.shape)


@pytest.mark.parametrize("where", ["missing", "dangling link", "missing folder"])
def test_no_file_is_created(tmp_path, where):
    fn = tmp_path / "DATA.hdf5"
    if where == "dangling link":
        os.symlink(tmp_path / "moved.hdf5", fn)
    if where == "missing folder":
        fn = tmp_path / "gone" / "DATA.hdf5"
    with pytest.raises(FileNotFoundError) as err:
        h5_store.set_attr(str(fn), "FREE_CODE", "x = 1\n")
    assert err.value.filename == str(fn)
    assert sorted(os.listdir(tmp_path)) == (["DATA.hdf5"] if where == "dangling link" else [])


@pytest.mark.parametrize("value, error", [
    ("ran = 1  # \udcff", UnicodeEncodeError),  # a channel name that was not UTF-8, as text
    (None, TypeError),
    ({"a": 1}, TypeError),
])
def test_a_value_that_cannot_be_stored_keeps_the_stored_one(run, value, error):
    before = attr_storage(run, "FREE_CODE")
    assert before == (True, h5py.h5t.CSET_UTF8, ())  # today's texts: variable-length UTF-8, scalar
    with pytest.raises(error):
        h5_store.set_attr(run, "FREE_CODE", value)
    assert h5_store.get_attr(run, "FREE_CODE", None) == "kept = 1\n"
    assert attr_storage(run, "FREE_CODE") == before
    assert os.listdir(os.path.dirname(run)) == ["DATA.hdf5"]


def test_the_changed_file_takes_the_place_of_the_old(run, tmp_path):
    os.chmod(run, 0o640)
    link = tmp_path / "link.hdf5"
    os.symlink(run, link)
    old = os.stat(run)
    h5_store.set_attr(str(link), "DIM1_CODE", "plot(1)\n")
    new = os.stat(run)
    # a new file under the same name, with the old one's permissions; the link still leads to it
    assert new.st_ino != old.st_ino and stat.S_IMODE(new.st_mode) == 0o640 and os.path.islink(link)
    assert os.listdir(os.path.dirname(run)) == ["DATA.hdf5"]
    loaded = h5_store.load(run)
    assert list(loaded["LOG_0"]["DATA"]["c"]) == list(range(POINTS))
    assert h5_store.get_attr(run, "DIM1_CODE", None) == "plot(1)\n"
    assert h5_store.get_attr(run, "FREE_CODE", None) == "kept = 1\n"
    assert attr_storage(run, "DIM1_CODE") == attr_storage(run, "FREE_CODE")


@pytest.mark.parametrize("what", ["file", "folder"])
def test_a_file_or_folder_that_may_not_be_written_is_left_as_it_was(run, what):
    target = run if what == "file" else os.path.dirname(run)
    with unwritable(target):
        with pytest.raises(PermissionError) as err:
            h5_store.set_attr(run, "FREE_CODE", "lost = 1\n")
    assert run in str(err.value)
    assert h5_store.get_attr(run, "FREE_CODE", None) == "kept = 1\n"
    assert os.listdir(os.path.dirname(run)) == ["DATA.hdf5"]


SAVER = r"""
import sys
from kelvra.Utils import h5_store
fn = sys.argv[1]
print("saving", flush=True)
i = 0
while True:
    i += 1
    h5_store.set_attr(fn, "FREE_CODE", "# save %d\n" % i + "x = 1\n" * (20000 + 500 * (i % 40)))
    h5_store.set_attr(fn, "DIM1_CODE", "y = %d\n" % i * (i % 7 + 1))
"""


def test_a_save_killed_at_any_moment_leaves_a_whole_file(run):
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4_000_000_000, 4_000_000_000))

    with h5py.File(run, "a") as f:  # a run of a few MB, so that kills also land while it is copied
        f.create_dataset("LOG_0/DATA/trace", data=np.random.default_rng(46).random((POINTS, 10000)))
    rnd = random.Random(46)
    texts = 0
    for _ in range(30):
        saver = subprocess.Popen([sys.executable, "-c", SAVER, run], stdout=subprocess.PIPE, preexec_fn=limit)
        assert saver.stdout.readline() == b"saving\n"
        try:
            saver.wait(rnd.uniform(0.0, 0.4))
        except subprocess.TimeoutExpired:
            pass
        saver.send_signal(signal.SIGKILL)
        saver.wait()
        saver.stdout.close()
        assert list(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == list(range(POINTS))
        code = h5_store.get_attr(run, "FREE_CODE", None)
        # the last script saved whole, or the one before it
        assert code == "kept = 1\n" or code.count("x = 1\n") == 20000 + 500 * (int(code.split()[2]) % 40)
        texts += code != "kept = 1\n"
        h5_store.set_attr(run, "FREE_CODE", "kept = 1\n")  # and it takes the next save
    assert texts > 0  # the saver did get its saves in between the kills


# ---------------------------------------------------------------- whose the saved file is

AS_USER = r"""
import os, sys
import fcntl, io, resource, shutil, stat, tempfile, time  # what a save imports, while it still may
from kelvra.Utils import h5_store
import h5py, numpy
fn, uid, gid, groups, what = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
os.setgroups([int(g) for g in groups.split(",") if g])
os.setgid(gid)
os.setuid(uid)
try:
    if what == "save":
        h5_store.set_attr(fn, "FREE_CODE", "saved = 1\n")
    else:
        h5_store.data_write(fn, [numpy.arange(3.0)], ["c"], "LOG_0")
    print("done")
except Exception as e:
    print(type(e).__name__, e)
"""

OWNER, LAB, SAVER_UID, OTHER_GID = 4101, 4200, 4102, 4300


@pytest.fixture
def shared_run():
    """A run owned by the measuring account OWNER and the group LAB (0664, in a folder 0775 of the
    same owner), in a folder other users may reach; only root can make one."""
    if os.geteuid() != 0:
        pytest.skip("making files of other users needs root")
    top = tempfile.mkdtemp(prefix="kelvra-shared-run-")
    os.chmod(top, 0o755)
    folder = os.path.join(top, "run")
    os.mkdir(folder)
    fn = os.path.join(folder, "DATA.hdf5")
    h5_store.create_basic(fn, {"v": [0.0]}, ["c"])
    h5_store.vol_write(fn, {"v": [0.0]}, "LOG_0")
    h5_store.set_attr(fn, "FREE_CODE", "kept = 1\n")
    for path, mode in ((folder, 0o775), (fn, 0o664)):
        os.chown(path, OWNER, LAB)
        os.chmod(path, mode)
    yield fn
    shutil.rmtree(top)


def as_user(fn, uid, gid, groups, what):
    proc = subprocess.run([sys.executable, "-c", AS_USER, fn, str(uid), str(gid), ",".join(map(str, groups)), what],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_a_colleague_s_save_keeps_the_run_its_group_s_and_its_owner_can_go_on(shared_run):
    # A member of the lab (its own group first) saves: it cannot give the file to the owner, but the
    # file keeps its group and mode, so the measuring account still writes its run.
    before = os.stat(shared_run)
    assert as_user(shared_run, SAVER_UID, OTHER_GID, [OTHER_GID, LAB], "save") == "done"
    after = os.stat(shared_run)
    assert after.st_ino != before.st_ino  # a real save, by the copy
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (SAVER_UID, LAB, 0o664)
    assert as_user(shared_run, OWNER, LAB, [LAB], "write") == "done"
    assert list(h5_store.load(shared_run)["LOG_0"]["DATA"]["c"]) == [0.0, 1.0, 2.0]
    assert h5_store.get_attr(shared_run, "FREE_CODE", None) == "saved = 1\n"


def test_a_save_that_cannot_keep_the_group_is_refused(shared_run):
    # Writable by all, saved by someone outside the lab: the copy could not be the lab's.
    os.chmod(shared_run, 0o666)
    os.chmod(os.path.dirname(shared_run), 0o777)
    before = os.stat(shared_run)
    out = as_user(shared_run, SAVER_UID, OTHER_GID, [OTHER_GID], "save")
    assert out.startswith("PermissionError") and shared_run in out and "left as it was" in out and "group" in out
    assert os.stat(shared_run).st_ino == before.st_ino
    assert h5_store.get_attr(shared_run, "FREE_CODE", None) == "kept = 1\n"
    assert os.listdir(os.path.dirname(shared_run)) == ["DATA.hdf5"]


def test_extended_attributes_are_kept_and_a_file_of_several_names_is_refused(run, tmp_path):
    try:
        os.setxattr(run, "user.sample", b"wafer 7")
    except OSError as e:
        pytest.skip(f"no user extended attributes here: {e}")
    h5_store.set_attr(run, "FREE_CODE", "saved = 1\n")
    assert os.getxattr(run, "user.sample") == b"wafer 7"
    other = tmp_path / "other_name.hdf5"
    os.link(run, other)
    with pytest.raises(OSError) as err:
        h5_store.set_attr(run, "FREE_CODE", "lost = 1\n")
    assert run in str(err.value) and "2 names (hard links)" in str(err.value)
    assert os.stat(run).st_ino == os.stat(other).st_ino
    assert h5_store.get_attr(str(other), "FREE_CODE", None) == "saved = 1\n"


# ---------------------------------------------------------------- room for the copy

LIMITED = r"""
import resource, signal, sys
from kelvra.Utils import h5_store
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
fn, limit = sys.argv[1], int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    h5_store.set_attr(fn, "FREE_CODE", "x = 1\n" * 20000)
    print("saved")
except OSError as e:
    print(e.errno, e)
"""


@contextlib.contextmanager
def tiny_disk(tmp_path):
    """A file system of 2 MiB (a tmpfs), or a skip where none can be mounted."""
    mnt = tmp_path / "disk"
    mnt.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mnt)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a small file system: {made.stderr.strip()}")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


@pytest.mark.parametrize("room", ["file size limit", "full disk"])
def test_a_save_without_room_for_its_copy_leaves_the_file_as_it_was(tmp_path, room):
    with contextlib.ExitStack() as stack:
        folder = stack.enter_context(tiny_disk(tmp_path)) if room == "full disk" else tmp_path
        fn = str(folder / "DATA.hdf5")
        h5_store.create_basic(fn, {"v": list(range(10))}, ["c"])
        h5_store.vol_write(fn, {"v": list(range(10))}, "LOG_0")
        h5_store.data_write(fn, [np.random.default_rng(1).random((10, 6000))], ["c"], "LOG_0")  # 480 kB
        h5_store.set_attr(fn, "FREE_CODE", "kept = 1\n")
        if room == "full disk":  # what the measurement left: 400 kB free, less than a copy takes
            fs = os.statvfs(folder)
            with open(folder / "other_run.bin", "wb") as f:
                f.write(b"\0" * (fs.f_bavail * fs.f_frsize - 400_000))
        with open(fn, "rb") as f:
            before = f.read()
        listed = sorted(os.listdir(folder))
        limit = 1 << 30 if room == "full disk" else len(before) + 200_000
        out = run_python_code(LIMITED, fn, str(limit))
        errno_, text = out.split(" ", 1)
        assert int(errno_) == (28 if room == "full disk" else 27)
        assert fn in text and "left as it was" in text and ("disk is full" if room == "full disk" else "file size limit") in text
        with open(fn, "rb") as f:
            assert f.read() == before
        assert sorted(os.listdir(folder)) == listed
        assert list(h5_store.load(fn)["LOG_0"]["DATA"]["c"][:, 0]) == list(np.random.default_rng(1).random((10, 6000))[:, 0])


def run_python_code(code, *args):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_a_save_that_fails_while_copying_names_the_file(run, monkeypatch):
    import shutil as shutil_module

    def disk_fills(src, dst):
        with open(dst, "wb") as f:
            f.write(b"\0" * 1000)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(shutil_module, "copyfile", disk_fills)
    with pytest.raises(OSError) as err:
        h5_store.set_attr(run, "FREE_CODE", "lost = 1\n")
    assert str(err.value).startswith(f'"{run}" is left as it was: the save could not be completed')
    assert "No space left on device" in str(err.value)
    monkeypatch.undo()
    assert h5_store.get_attr(run, "FREE_CODE", None) == "kept = 1\n"
    assert os.listdir(os.path.dirname(run)) == ["DATA.hdf5"]


def test_a_save_s_check_sees_the_locked_file_and_its_refusal_leaves_it_as_it_was(run):
    """The check of a save is handed the file while no other process can write it (a reader or a
    measurement finds it busy meanwhile); what it raises leaves the file byte for byte as it was."""
    before = open(run, "rb").read()
    seen = []

    def check(f):
        seen.append(f.attrs["FREE_CODE"])
        probe = subprocess.run([sys.executable, "-c", "import sys; from kelvra.Utils import h5_store\n"
                                "try: h5_store.get_attr(sys.argv[1], 'FREE_CODE', None)\n"
                                "except BlockingIOError: print('busy')", run],
                               capture_output=True, text=True, timeout=60)
        seen.append(probe.stdout.strip())
        raise ValueError("another text is stored now")

    with pytest.raises(ValueError, match="another text is stored now"):
        h5_store.set_attr(run, "FREE_CODE", "lost = 1\n", check=check)
    assert seen == ["kept = 1\n", "busy"]
    assert open(run, "rb").read() == before and os.listdir(os.path.dirname(run)) == ["DATA.hdf5"]
    h5_store.set_attr(run, "FREE_CODE", "saved = 1\n", check=lambda f: None)
    assert h5_store.get_attr(run, "FREE_CODE", None) == "saved = 1\n"


@pytest.mark.parametrize("raised", [RuntimeError("stored text changed"), NotImplementedError(),
                                    PermissionError(13, "not yours"), TimeoutError("no answer"),
                                    OSError(28, "full"), KeyError("FREE_CODE")], ids=type)
def test_what_a_save_s_check_raises_reaches_the_caller_as_that_very_object(run, raised):
    before = open(run, "rb").read()

    def check(f):
        raise raised

    with pytest.raises(type(raised)) as err:
        h5_store.set_attr(run, "FREE_CODE", "lost = 1\n", check=check)
    assert err.value is raised
    assert open(run, "rb").read() == before and os.listdir(os.path.dirname(run)) == ["DATA.hdf5"]


# ---------------------------------------------------------------- the space a save leaves

def test_saves_of_scripts_do_not_grow_the_file_by_each_script(run):
    size = os.path.getsize(run)
    for i in range(20):  # a script of 1 MiB and more, saved again and again as it grows
        h5_store.set_attr(run, "FREE_CODE", "# %02d\n" % i + "x" * ((1 << 20) + 1000 * i))
        h5_store.set_attr(run, "IMPORTANT", i % 2 == 0)
    # the space of a replaced script is used again; what was written after it in the file (here the
    # mark, first stored after the first script) keeps it, once (21 MB before)
    assert os.path.getsize(run) < size + 2 * (1 << 20) + 100_000
    assert h5_store.get_attr(run, "FREE_CODE", None).startswith("# 19\n")
    assert attr_storage(run, "FREE_CODE") == (True, h5py.h5t.CSET_UTF8, ())
    h5_store.set_attr(run, "IMPORTANT", "not a mark")  # another type replaces the stored one
    assert h5_store.get_attr(run, "IMPORTANT", None) == "not a mark"
    with h5py.File(run, "a") as f:  # a text another program stored as bytes (ASCII, not UTF-8)
        f.attrs.create("DIM1_CODE", b"old", dtype=h5py.special_dtype(vlen=bytes))
    h5_store.set_attr(run, "DIM1_CODE", "plot(x)  # \u00b5V\n")
    assert h5_store.get_attr(run, "DIM1_CODE", None) == "plot(x)  # \u00b5V\n"
    assert list(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == list(range(POINTS))


# ---------------------------------------------------------------- a file another process writes

WRITER = r"""
import sys, time, h5py
f = h5py.File(sys.argv[1], "a")  # locked as a chunk write or a save locks it
print("held", flush=True)
time.sleep(float(sys.argv[2]))
f.close()
"""


def held_by_writer(fn, seconds):
    writer = subprocess.Popen([sys.executable, "-c", WRITER, fn, str(seconds)], stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "held\n"
    return writer


@pytest.mark.parametrize("call", ["load", "set_attr"])
def test_readers_and_saves_wait_for_a_file_being_written(run, call):
    writer = held_by_writer(run, 0.5)
    if call == "load":
        assert list(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == list(range(POINTS))
    else:
        h5_store.set_attr(run, "FREE_CODE", "saved = 1\n")
        assert h5_store.get_attr(run, "FREE_CODE", None) == "saved = 1\n"
    assert writer.wait(10) == 0


def test_a_file_written_for_long_is_refused_with_a_message_saying_so(run):
    writer = held_by_writer(run, 30)
    try:
        with pytest.raises(BlockingIOError) as err:
            h5_store.load(run)
    finally:
        writer.kill()
        writer.wait()
    assert run in str(err.value) and "is being written by another process" in str(err.value)
    assert "stayed locked for 5.0 s" in str(err.value)  # the default of h5_store.LOCK_WAIT
    assert "unable to lock file" in str(err.value.__cause__)


class Held:
    """Another process that holds the file open in `mode` ("r" as a reader, "a" as a chunk write or a
    notebook) until it is released."""

    def __init__(self, fn, mode, env=None):
        code = "import h5py, sys; f = h5py.File(sys.argv[1], sys.argv[2]); print('held', flush=True); sys.stdin.read()"
        self.proc = subprocess.Popen([sys.executable, "-c", code, fn, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        assert self.proc.stdout.readline() == "held\n"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(20)


@pytest.mark.parametrize("setting, call", [("LOCK_WAIT", lambda fn: h5_store.load(fn)),
                                           ("ATTR_LOCK_WAIT", lambda fn: h5_store.get_attr(fn, "FREE_CODE", None))])
def test_the_waits_for_a_locked_file_are_settings_read_at_each_call(run, monkeypatch, setting, call):
    writer = Held(run, "a")
    try:
        monkeypatch.setattr(h5_store, setting, 0.25)
        with pytest.raises(BlockingIOError, match=r"stayed locked for 0\.25 s"):
            call(run)
        for bad in (-1, float("nan"), "5 s"):
            monkeypatch.setattr(h5_store, setting, bad)
            with pytest.raises(ValueError, match=f"h5_store.{setting} is the time in seconds .* not {bad!r}"):
                call(run)
    finally:
        writer.release()
    monkeypatch.undo()
    assert h5_store.get_attr(run, "FREE_CODE", None) == "kept = 1\n"


DATA_WRITE = r"""
import sys
import numpy as np
from kelvra.Utils import h5_store
try:
    h5_store.data_write(sys.argv[1], [np.arange(3.0)], ["c"], "LOG_0")
    print("written")
except (BlockingIOError, FileExistsError):
    print("busy")
"""


def test_a_save_that_waited_holds_the_file_another_save_left(run, monkeypatch):
    """A save waits for a reader; meanwhile another save puts its copy in the file's place, and the
    reader lets go. The waiting save must then hold the file now at the name, not the one replaced:
    a chunk write from another process during its check finds the file busy."""
    reader = Held(run, "r")
    real_sleep, landed = time.sleep, []

    def sleep(seconds):  # the save is waiting for the reader's lock
        if not landed:
            landed.append(1)
            shutil.copyfile(run, run + ".other")
            with h5py.File(run + ".other", "a") as f:
                f.attrs["NOTE"] = "the other save"
            os.replace(run + ".other", run)
            reader.release()
        real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    seen = []
    h5_store.set_attr(run, "IMPORTANT", True,
                      check=lambda f: seen.append((f.attrs.get("NOTE"), run_python_code(DATA_WRITE, run))))
    monkeypatch.undo()
    assert landed and seen == [("the other save", "busy")]
    assert h5_store.get_attr(run, "NOTE", None) == "the other save" and h5_store.get_attr(run, "IMPORTANT", None)
    assert len(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == POINTS
    assert os.listdir(os.path.dirname(run)) == ["DATA.hdf5"]


SAVE_WITH_A_CHUNK_WRITE = r"""
import subprocess, sys
from kelvra.Utils import h5_store
fn, data_write = sys.argv[1], sys.argv[2]
seen = []
h5_store.set_attr(fn, "IMPORTANT", True, check=lambda f: seen.append(
    subprocess.run([sys.executable, "-c", data_write, fn], capture_output=True, text=True).stdout.strip()))
print(seen[0])
"""


@pytest.mark.parametrize("locking", ["TRUE", "FALSE"])
def test_a_save_keeps_chunk_writes_out_whether_hdf5_locks_or_not(run, locking):
    """HDF5_USE_FILE_LOCKING=FALSE (clusters, network file systems): the library locks nothing, and
    the module's own lock keeps a chunk write out of a save all the same; a reader, which takes no
    lock then, never makes a chunk write wait."""
    env = dict(os.environ, HDF5_USE_FILE_LOCKING=locking)
    assert run_python_code_in(env, SAVE_WITH_A_CHUNK_WRITE, run, DATA_WRITE) == "busy"
    reader = Held(run, "r", env)
    try:
        assert run_python_code_in(env, DATA_WRITE, run) == ("written" if locking == "FALSE" else "busy")
    finally:
        reader.release()
    assert run_python_code_in(env, DATA_WRITE, run) == "written"
    assert h5_store.get_attr(run, "IMPORTANT", None)
    assert len(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == POINTS + 3 * (1 + (locking == "FALSE"))


def run_python_code_in(env, code, *args):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


REPLACED_WHILE_OPENING = r"""
import os, shutil, sys
import numpy as np
from kelvra.Utils import h5_store
fn = sys.argv[1]
real = os.fstat
replaced = []

def fstat_then_save(fd):
    # The chunk write has opened the file; a save now puts its changed copy in the file's place.
    result = real(fd)
    if not replaced:
        replaced.append(1)
        shutil.copyfile(fn, fn + ".copy")
        os.replace(fn + ".copy", fn)
    return result

os.fstat = fstat_then_save
h5_store.data_write(fn, [np.arange(3.0)], ["c"], "LOG_0")
os.fstat = real
print(len(replaced), h5_store.load(fn)["LOG_0"]["DATA"]["c"][-3:].tolist())
"""


def test_a_chunk_write_that_meets_a_save_writes_into_the_new_file(run):
    # The old file has lost its name when the library opens it: the write opens the name again.
    assert run_python_code(REPLACED_WHILE_OPENING, run) == "1 [0.0, 1.0, 2.0]"
    assert len(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == POINTS + 3


def test_an_opening_that_finds_the_file_cut_short_while_a_writer_made_it_longer_is_made_again(run, monkeypatch):
    # The library takes the file's size as it opens it and locks it after: a chunk written and let go
    # in between makes the file look cut short to it.
    real, failed = h5py.File, []

    def grown_meanwhile(name, mode, *args, **kwargs):
        if not failed:
            failed.append(run_python_code(DATA_WRITE, run))
            raise OSError("Unable to synchronously open file (truncated file: eof = 1, sblock->base_addr = 0)")
        return real(name, mode, *args, **kwargs)

    monkeypatch.setattr(h5py, "File", grown_meanwhile)
    assert len(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == POINTS + 3 and failed == ["written"]


def test_a_chunk_write_into_a_file_that_lost_its_name_once_opened_goes_into_the_new_file(run, monkeypatch):
    # The library has opened the file when a save puts its copy in its place (a save whose lock was
    # not of that file): what the write puts there would be lost with it.
    real, landed = h5py.File, []

    def opened_then_saved(name, mode, *args, **kwargs):
        f = real(name, mode, *args, **kwargs)
        if mode == "a" and not landed:
            landed.append(1)
            shutil.copyfile(run, run + ".copy")
            os.replace(run + ".copy", run)
        return f

    monkeypatch.setattr(h5py, "File", opened_then_saved)
    h5_store.data_write(run, [np.arange(3.0)], ["c"], "LOG_0")
    monkeypatch.undo()
    assert landed and h5_store.load(run)["LOG_0"]["DATA"]["c"][-3:].tolist() == [0.0, 1.0, 2.0]
    assert len(h5_store.load(run)["LOG_0"]["DATA"]["c"]) == POINTS + 3
