"""The run browser's saves land only in the file their text was read from; an opening reads one
unchanged file; a stored script too large to show is neither shown nor overwritten."""

import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from kelvra.Utils import h5_store

from run_tree import F, Holder, write_run
from test_browser import ctrl, data_file, ns, open_run

RUN_ID = "kelvra.run_id"  # the root attribute holding a run's id

LIMIT = 256 * 1024  # the largest stored script the browser shows, in bytes


def data_files(tree):
    """Every data file under the tree and its bytes."""
    return {p: p.read_bytes() for p in tree.rglob("*.hdf5") if p.is_file()}


def save_from(browser, where, text):
    """The editor's Ctrl+S, or the 1-D tab's "run", of `text`."""
    if where == "editor":
        browser.editor.setPlainText(text)
        ctrl(browser.editor, "s")
    else:
        browser.tabBar.setCurrentWidget(browser.dim1plot)
        browser.dim1plot.code.setPlainText(text)
        browser.dim1plot.run.click()


def replace_with(fn, content):
    """Puts a new file holding `content` in the place of `fn`, as a copy that is renamed over it."""
    with open(fn + ".new", "wb") as f:
        f.write(content)
    os.replace(fn + ".new", fn)


# ---------------------------------------------------------------- saves go to their own run only

def without_run_id(fn):
    """The run of `fn` as runs were written before they had a run id."""
    with h5py.File(fn, "a") as f:
        del f.attrs[RUN_ID]


def not_saved(browser, fn, attr):
    """The reason the info tab gives for the last refused save of `attr` into `fn`."""
    head = "NOT SAVED: %s\nValueError: %s not saved: " % (fn, attr)
    info = browser.info.toPlainText()
    assert head in info and browser.tabBar.currentWidget() is browser.info
    return info.rsplit(head, 1)[1].split("\n")[0]


@pytest.mark.parametrize("where, attr", [("editor", "FREE_CODE"), ("quick_plot", "DIM1_CODE")])
@pytest.mark.parametrize("change", ["new_run_in_the_same_file", "renamed_and_new_run", "moved_away"])
def test_a_save_into_a_run_moved_or_replaced_meanwhile_is_refused(browser, tree, where, attr, change):
    fn = data_file(tree, "sweep2d")
    open_run(browser, "sweep2d")
    came_from, run_id, runs = os.stat(fn), h5_store.get_attr(fn, RUN_ID, None), browser.exec_id
    if change == "new_run_in_the_same_file":
        # A measurement choosing "C": a new run made in the latest run's file, which keeps its inode.
        h5_store.create_basic(fn, {"f": F}, ["p"])
        h5_store.vol_write(fn, {"f": F}, "LOG_0")
        h5_store.data_write(fn, [F], ["p"], "LOG_0")
        assert os.stat(fn).st_ino == came_from.st_ino
    elif change == "renamed_and_new_run":
        (tree / "sweep2d").rename(tree / "sweep2d_old")
        write_run(tree / "sweep2d", {"f": F}, {"p": F})  # the next measurement, under the old name
    else:
        os.rename(fn, tree / "kept.hdf5")
    before = data_files(tree)
    save_from(browser, where, "saved = 1")
    assert data_files(tree) == before  # nothing written, no file made
    assert "saved" not in ns(browser) and browser.exec_id == runs
    why = not_saved(browser, fn, attr)
    if change == "moved_away":
        assert why.startswith('the text came from "%s" (device %d, inode %d), and that path now holds no file' % (
            fn, came_from.st_dev, came_from.st_ino))
    else:
        assert why.startswith('another run is at "%s" now: the text came from run id %s, and the file there holds run '
                              "id %s" % (fn, run_id, h5_store.get_attr(fn, RUN_ID, None)))
    then = " where it is now" if change == "moved_away" else " (it shows the run there now)"
    assert why.endswith("nothing was written: copy your text if you need it, then open the run again" + then)


SAVE_ELSEWHERE = """
import sys
from kelvra.Utils import h5_store
for text in sys.argv[3:]:
    h5_store.set_attr(sys.argv[1], sys.argv[2], text)
"""


@pytest.mark.parametrize("where, attr, run_id", [
    ("editor", "FREE_CODE", True), ("quick_plot", "DIM1_CODE", True), ("editor", "FREE_CODE", False)])
@pytest.mark.parametrize("saves", [1, 2, 3, 4])
def test_a_text_stored_by_another_process_since_it_was_read_is_never_overwritten(browser, tree, where, attr, run_id,
                                                                                 saves):
    """Each save of theirs writes a copy over the file; the file system hands the freed inode out
    again, so the file may have its first inode back after any of them."""
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, attr, "mine = 0")
    if not run_id:
        without_run_id(fn)
    open_run(browser, "sweep2d")
    theirs = ["theirs = %d" % i for i in range(1, saves + 1)]
    subprocess.run([sys.executable, "-c", SAVE_ELSEWHERE, fn, attr, *theirs], check=True, timeout=60)
    save_from(browser, where, "mine = 1")
    assert h5_store.get_attr(fn, attr, None) == theirs[-1] and "mine" not in ns(browser)
    why = not_saved(browser, fn, attr)
    if not run_id and "the file now at that path is another one" in why:
        pass  # a run without a run id: refused for its other file first, when the inode differs
    else:
        assert why == (
            "the %s stored in \"%s\" changed since %s read it (another browser or program saved it); nothing was "
            "written and the stored text stays: copy your text if you need it, then open the run again to see the "
            "stored one, and save again from there" % (attr, fn, "the editor" if where == "editor" else "the 1-D tab"))
    # What the message says to do: opened again, the stored text is shown, and saves go on.
    open_run(browser, "sweep2d")
    shown = browser.editor if where == "editor" else browser.dim1plot.code
    assert shown.toPlainText() == theirs[-1]
    save_from(browser, where, "mine = 2")
    assert h5_store.get_attr(fn, attr, None) == "mine = 2"


@pytest.mark.parametrize("where, attr", [("editor", "FREE_CODE"), ("quick_plot", "DIM1_CODE")])
def test_a_text_stored_between_the_browsers_look_and_its_write_is_never_overwritten(browser, tree, monkeypatch, where,
                                                                                   attr):
    """Another's save lands just after the browser found the stored text unchanged, before its own
    write: the write, which looks again with the file locked, refuses."""
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, attr, "mine = 0")
    open_run(browser, "sweep2d")
    write = h5_store.set_attr

    def theirs_first(path, w, value, check=None):
        write(path, w, "theirs = 1")
        write(path, w, value, check=check)

    monkeypatch.setattr(h5_store, "set_attr", theirs_first)
    save_from(browser, where, "mine = 1")
    monkeypatch.undo()
    assert h5_store.get_attr(fn, attr, None) == "theirs = 1" and "mine" not in ns(browser)
    assert not_saved(browser, fn, attr).startswith("the %s stored in \"%s\" changed since" % (attr, fn))


def test_the_browsers_own_changes_of_other_attributes_never_block_a_save(browser, tree):
    """The console's set_attr and the Space mark write a copy over the file, as saves do; the run
    stays the same run, and the next saves go on."""
    fn = data_file(tree, "sweep2d")
    open_run(browser, "sweep2d")
    browser.log_list.setCurrentItem(browser.log_list.findItems("sweep2d", Qt.MatchExactly)[0])
    QTest.keyClick(browser.log_list, Qt.Key_Space)  # the mark
    save_from(browser, "editor", "a = 1")
    save_from(browser, "quick_plot", "b = 1")
    browser.exec_console_plain("h5_store.set_attr(%r, 'NOTE', 'checked')" % fn)  # typed in the console
    assert h5_store.get_attr(fn, "NOTE", None) == "checked"
    save_from(browser, "editor", "a = 2")
    save_from(browser, "quick_plot", "b = 2")
    assert "NOT SAVED" not in browser.info.toPlainText() and ns(browser)["b"] == 2
    assert [h5_store.get_attr(fn, k, None) for k in ("FREE_CODE", "DIM1_CODE", "IMPORTANT", "NOTE")] == [
        "a = 2", "b = 2", True, "checked"]


def test_own_saves_go_on_when_the_store_writes_a_copy_over_the_file(browser, tree, monkeypatch):
    """A store may write an attribute into a copy that then replaces the file: the file at the path
    is another one after each save, and is still the one the browser's texts came from."""
    write = h5_store.set_attr

    def through_a_copy(fn, w, attr, check=None):
        shutil.copyfile(fn, fn + ".copy")
        write(fn + ".copy", w, attr, check=check)
        os.replace(fn + ".copy", fn)

    monkeypatch.setattr(h5_store, "set_attr", through_a_copy)
    fn = data_file(tree, "important")
    open_run(browser, "important")
    first = os.stat(fn).st_ino
    save_from(browser, "editor", "a = 1")
    save_from(browser, "quick_plot", "b = 2")
    browser.log_list.setCurrentItem(browser.log_list.findItems("important", Qt.MatchExactly)[0])
    QTest.keyClick(browser.log_list, Qt.Key_Space)  # its mark, written the same way
    save_from(browser, "editor", "a = 3")
    save_from(browser, "quick_plot", "b = 4")
    assert "NOT SAVED" not in browser.info.toPlainText() and ns(browser)["b"] == 4
    assert os.stat(fn).st_ino != first
    assert [h5_store.get_attr(fn, k, None) for k in ("FREE_CODE", "DIM1_CODE", "IMPORTANT")] == ["a = 3", "b = 4", False]


# ---------------------------------------------------------------- one reading of one file

@pytest.mark.parametrize("swaps", ["once", "at_every_load"])
def test_a_file_replaced_while_the_opening_reads_it_is_never_shown_mixed(browser, tree, monkeypatch, swaps):
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, "FREE_CODE", "from_a = 1")
    h5_store.set_attr(fn, "DIM1_CODE", "quick_a = 1")
    c_fn = write_run(tree / "run_c", {"f": F}, {"p": F}, FREE_CODE="from_c = 1", DIM1_CODE="quick_c = 1")
    contents = [open(c_fn, "rb").read(), open(fn, "rb").read()]  # what each swap puts there, in turn
    load, loads = h5_store.load, []

    def load_then_replace(path):
        W = load(path)
        if swaps == "at_every_load" or not loads:
            replace_with(path, contents[len(loads) % 2])  # after the data, before the scripts are read
        loads.append(path)
        return W

    open_run(browser, "important")
    shown = ns(browser)["W"]
    with monkeypatch.context() as m:
        m.setattr(h5_store, "load", load_then_replace)
        open_run(browser, "sweep2d")
    info = browser.info.toPlainText()
    if swaps == "once":
        # Read again whole: run C's data with run C's scripts.
        assert browser.data_path == fn and len(loads) == 2
        assert ns(browser)["CN"] == ["p"] and browser.dim1plot.code.toPlainText() == "quick_c = 1"
        assert browser.editor.toPlainText() == "from_c = 1" and "RUN NOT OPENED" not in info
        save_from(browser, "editor", "saved_c = 1")  # the file it showed is the file there now
        assert h5_store.get_attr(fn, "FREE_CODE", "") == "saved_c = 1"
    else:
        # Never the same file twice in a row: not opened, the run shown before stays.
        assert len(loads) == 3 and browser.data_path == data_file(tree, "important") and ns(browser)["W"] is shown
        assert 'RUN NOT OPENED: %s\nOSError: "%s" changed while it was read, 3 times in a row' % (fn, fn) in info


# ---------------------------------------------------------------- scripts too large to show

def in_newest_format(fn):
    """Writes the file `fn` again in the newest HDF5 format, where an attribute may be of any size (a
    fixed-length text over 64 KiB needs it), as files from elsewhere may be."""
    with h5py.File(fn, "r") as src, h5py.File(fn + ".new", "w", libver="latest") as dst:
        for name in src:
            src.copy(src[name], dst, name)
        dst.attrs.update(src.attrs)
    os.replace(fn + ".new", fn)


@pytest.mark.parametrize("attr, text, fixed_length, tab_saves", [
    ("FREE_CODE", "x = 1\n" * (LIMIT // 6 + 1), False, True),
    ("FREE_CODE", "µ" * (LIMIT // 2 + 1), False, True),  # fewer characters than the limit, more bytes
    ("FREE_CODE", "z" * (LIMIT + 1), True, True),        # its size known before it is read
    ("DIM1_CODE", "# " + "y" * LIMIT, False, False),     # the 1-D tab's, and the editor's by fallback
])
def test_a_script_too_large_to_show_opens_the_data_and_is_never_overwritten(browser, tree, attr, text, fixed_length,
                                                                             tab_saves):
    fn = data_file(tree, "sweep2d")
    if fixed_length:
        in_newest_format(fn)
    with h5py.File(fn, "a") as f:
        f.attrs[attr] = np.bytes_(text.encode()) if fixed_length else text
    open_run(browser, "sweep2d")
    assert browser.data_path == fn and ns(browser)["CN"] == ["amp", "phase"]
    info = browser.info.toPlainText()
    line = 'SCRIPT NOT SHOWN: %s of "%s" holds %d bytes, more than the %d a script may have to be shown' % (
        attr, fn, len(text.encode()), LIMIT)
    assert info.count(line) == 1 and "SCRIPT NOT RUN" not in info
    assert browser.editor.toPlainText() == "" and browser.exec_id == 0  # nothing ran
    assert browser.dim1plot.code.toPlainText() == ""
    save_from(browser, "editor", "typed = 1")
    save_from(browser, "quick_plot", "typed = 2")
    stored = h5_store.get_attr(fn, attr, None)
    assert (stored.decode() if fixed_length else stored) == text
    assert h5_store.get_attr(fn, "FREE_CODE" if attr == "DIM1_CODE" else "DIM1_CODE", None) == (
        "typed = 2" if tab_saves else None)
    assert "editor holds no text of" in browser.info.toPlainText()
    browser.load_code()  # shown again: still withheld
    assert browser.editor.toPlainText() == "" and browser.code_withheld


# ---------------------------------------------------------------- files held by a writer, files that are none

BUSY = ("The data file is being written by another process (a measurement or a save) and stayed locked for 0.2 s; it "
        "was neither read nor changed, try again once it is free")


@pytest.mark.parametrize("where, attr", [("editor", "FREE_CODE"), ("quick_plot", "DIM1_CODE")])
def test_a_save_meeting_a_chunk_being_written_waits_for_it(browser, tree, where, attr):
    """Another process holds the file for writing for half a second (a measurement writing a chunk)
    just as the save begins: the save waits for it and lands."""
    fn = data_file(tree, "sweep2d")
    open_run(browser, "sweep2d")
    writer = Holder(fn, "a", seconds=0.5)
    try:
        save_from(browser, where, "saved = 1")
    finally:
        writer.release()
    assert h5_store.get_attr(fn, attr, None) == "saved = 1" and "NOT SAVED" not in browser.info.toPlainText()


def test_a_save_into_a_file_held_for_good_says_it_is_busy_and_the_window_goes_on(browser, tree, monkeypatch):
    fn = data_file(tree, "sweep2d")
    open_run(browser, "sweep2d")
    monkeypatch.setattr(h5_store, "LOCK_WAIT", 0.2)  # the holder keeps the file until the save gives up
    writer = Holder(fn, "a")  # a notebook that keeps the file open for writing
    try:
        save_from(browser, "editor", "saved = 1")
    finally:
        writer.release()
    info = browser.info.toPlainText()
    assert "NOT SAVED: %s\nBlockingIOError: [Errno 11] %s: '%s'\n" % (fn, BUSY, fn) in info
    assert "unable to lock file" not in info and h5_store.get_attr(fn, "FREE_CODE", None) is None
    # Once it is let go, the same save goes through.
    save_from(browser, "editor", "saved = 2")
    assert h5_store.get_attr(fn, "FREE_CODE", None) == "saved = 2"


def test_an_opening_meeting_a_chunk_being_written_waits_for_it(browser, tree, monkeypatch):
    """The writer takes the file between the reading of the data and that of the stored scripts."""
    fn = data_file(tree, "sweep2d")
    h5_store.set_attr(fn, "DIM1_CODE", "quick = 1")
    load, writers = h5_store.load, []

    def load_then_write(path):
        W = load(path)
        if not writers:
            writers.append(Holder(path, "a", seconds=0.5))
        return W

    monkeypatch.setattr(h5_store, "load", load_then_write)
    try:
        open_run(browser, "sweep2d")
    finally:
        for w in writers:
            w.release()
    assert writers and "RUN NOT OPENED" not in browser.info.toPlainText()
    assert browser.data_path == fn and browser.dim1plot.code.toPlainText() == "quick = 1"


@pytest.mark.parametrize("where, attr", [("editor", "FREE_CODE"), ("quick_plot", "DIM1_CODE")])
def test_a_save_into_a_run_whose_file_became_a_named_pipe_is_refused_at_once(browser, tree, hang_guard, where, attr):
    fn = data_file(tree, "sweep2d")
    open_run(browser, "sweep2d")
    os.remove(fn)
    os.mkfifo(fn)
    save_from(browser, where, "saved = 1")
    why = '"%s" is a named pipe, not a regular file; it is not opened' % fn
    assert "NOT SAVED: %s\nOSError: %s\n" % (fn, why) in browser.info.toPlainText()
    assert "saved" not in ns(browser) and os.listdir(tree / "sweep2d") == ["DATA.hdf5"]


def test_the_browsers_readings_go_through_h5_store_as_it_is_bound_now(browser, tree, monkeypatch):
    """A replaced h5_store._read_with is what the browser reads through; one that keeps the browser's
    reader and calls it after the reading ended gets an error, not a reader that is gone."""
    fn = data_file(tree, "sweep2d")
    read_with, seen, kept = h5_store._read_with, [], []

    def watched(path, use, mark=False):
        seen.append((path, mark))
        kept.append(use)
        return read_with(path, use, mark=mark)

    monkeypatch.setattr(h5_store, "_read_with", watched)
    open_run(browser, "sweep2d")
    save_from(browser, "editor", "saved = 1")
    browser.fresh_log_list()
    assert (fn, False) in seen and (data_file(tree, "important"), True) in seen
    assert h5_store.get_attr(fn, "FREE_CODE", None) == "saved = 1"
    with h5py.File(fn, "r") as f, pytest.raises(RuntimeError, match="called after its reading ended"):
        kept[0](f)
