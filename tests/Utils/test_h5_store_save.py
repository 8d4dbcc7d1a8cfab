"""set_attr, what the run browser's saves go through: never a new file, never a stored value lost to a
value that cannot be stored, and a file that opens with all its points whenever the saving process is
killed."""

import os
import random
import signal
import stat
import subprocess
import sys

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
