"""The run browser's run list: listing a folder of runs, styles by mark, keys and clicks, marking."""

import os
from pathlib import Path

import h5py
import pytest
from PyQt5 import QtGui
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest

from kelvra.DataView import record_viewer as rv
from kelvra.Utils import h5_store

from run_tree import Holder, write_run


def names(w):
    return [w.log_list.item(i).text() for i in range(w.log_list.count())]


def item_named(w, name):
    return w.log_list.findItems(name, Qt.MatchExactly)[0]


def weight_of(item):
    """The display weight whose font and colour the item shows."""
    for weight, (font, colour) in rv.DispChoices.items():
        if item.font() == font and item.foreground().color() == colour:
            return weight
    raise AssertionError(f"{item.text()} has no display weight's style")


def select(w, name):
    w.log_list.setCurrentItem(item_named(w, name))


def double_click(lst, item):
    """A double click on `item` as a person makes it: a click, then the second press."""
    pos = lst.visualItemRect(item).center()
    QTest.mouseClick(lst.viewport(), Qt.LeftButton, Qt.NoModifier, pos)
    QTest.mouseDClick(lst.viewport(), Qt.LeftButton, Qt.NoModifier, pos)


def expected_order(root):
    """Newest first; folders of equal time in the reverse of the directory listing's order."""
    listing = [e.name for e in Path(root).iterdir()]
    ties = [n for n in reversed(listing) if n in ("tie_a", "tie_b")]
    return ["..", "sweep2d", "important", "plain", "fakerun", "lowercase", "held", "corrupt"] + ties


def test_list_order_styles_and_unreadable_entries(browser, tree, capsys):
    browser.fresh_log_list()
    out = capsys.readouterr().out
    assert names(browser) == expected_order(tree)
    assert browser.log_list.currentItem().text() == ".."
    styles = {name: weight_of(item_named(browser, name)) for name in names(browser)}
    # A held or corrupt data file leaves its run listed with the plain style; the broken link and
    # the plain file are not listed, and the rest of the list is built as usual.
    assert styles == {"..": 2, "sweep2d": 1, "important": 0, "plain": 2, "fakerun": 2, "lowercase": 2,
                      "held": 2, "corrupt": 2, "tie_a": 2, "tie_b": 2}
    assert out.count("cannot read the mark of") == 2
    assert str(tree / "held") in out and str(tree / "corrupt") in out
    # The held run's file was waited for as a look at a mark waits, then named as busy.
    [held] = [line for line in out.splitlines() if str(tree / "held") in line]
    assert held.startswith("cannot read the mark of %s: [Errno 11] The data file is being written by another "
                           "process" % (tree / "held"))
    assert held.endswith(": '%s'" % (tree / "held" / "DATA.hdf5"))


def test_module_functions_on_the_tree(tree):
    assert rv.get_dirs(str(tree)) == expected_order(tree)
    assert rv.get_dirs(str(tree / "plain" / "inner")) == [".."]
    assert rv.valuable(str(tree / "important")) == (True, True)
    hasdata, important = rv.valuable(str(tree / "sweep2d"))
    assert hasdata is True and not important
    for plain in ("plain", "fakerun", "lowercase"):
        assert rv.valuable(str(tree / plain)) == (False, False)
    # The module function itself reports what it cannot read.
    for unreadable in ("held", "corrupt"):
        with pytest.raises(OSError):
            rv.valuable(str(tree / unreadable))


KEYS = {
    "Return": lambda w: QTest.keyClick(w.log_list, Qt.Key_Return),
    "Left": lambda w: QTest.keyClick(w.log_list, Qt.Key_Left),
    "Right": lambda w: QTest.keyClick(w.log_list, Qt.Key_Right),
    "double click": lambda w: double_click(w.log_list, w.log_list.currentItem()),
    "F4": lambda w: QTest.keyClick(w, Qt.Key_F4),
}


@pytest.mark.parametrize("how", list(KEYS))
def test_enter_folder_and_go_up(browser, tree, how):
    select(browser, "plain")
    KEYS[how](browser)
    assert browser.log_path == tree / "plain"
    assert names(browser) == ["..", "inner"] and browser.log_list.currentItem().text() == ".."
    KEYS[how](browser)
    assert browser.log_path == tree
    assert names(browser) == expected_order(tree)
    assert browser.log_list.currentItem().text() == ".."
    assert browser.data_path is None


def test_other_keys_open_nothing_and_reach_the_list(browser, tree):
    select(browser, "plain")
    QTest.keyClick(browser.log_list, Qt.Key_Enter, Qt.KeypadModifier)
    assert browser.log_path == tree
    QTest.keyClick(browser.log_list, Qt.Key_Down)  # the list's own handling moves the current entry
    assert browser.log_list.currentItem().text() == "fakerun"
    QTest.keyClick(browser.log_list, Qt.Key_Return)
    assert browser.log_path == tree / "fakerun"
    assert names(browser) == ["..", "DATA.hdf5"]


def test_up_from_the_root_stays_at_the_root(browser):
    browser.log_path = Path(os.path.abspath(os.sep))
    browser.fresh_log_list()
    QTest.keyClick(browser.log_list, Qt.Key_Return)
    assert browser.log_path == Path(os.path.abspath(os.sep))
    assert browser.log_list.item(0).text() == ".."


def test_a_folder_removed_meanwhile_still_leads_back_up(browser, tree, capsys):
    (tree / "gone").mkdir()
    browser.fresh_log_list()
    select(browser, "gone")
    (tree / "gone").rmdir()
    capsys.readouterr()
    QTest.keyClick(browser.log_list, Qt.Key_Return)
    assert browser.log_path == tree / "gone" and names(browser) == [".."]
    assert f"cannot list {tree / 'gone'}" in capsys.readouterr().out
    QTest.keyClick(browser.log_list, Qt.Key_Return)
    assert browser.log_path == tree and names(browser) == expected_order(tree)


def test_the_list_reads_get_dirs_as_the_module_binds_it_now(browser, tree, monkeypatch, capsys):
    own = rv.get_dirs
    monkeypatch.setattr(rv, "get_dirs", lambda path: ["..", "plain"])
    browser.fresh_log_list()
    assert names(browser) == ["..", "plain"]
    monkeypatch.delattr(rv, "get_dirs")
    capsys.readouterr()
    browser.fresh_log_list()
    assert names(browser) == [".."]
    assert f"cannot list {tree}: name 'get_dirs' is not defined" in capsys.readouterr().out
    monkeypatch.setattr(rv, "get_dirs", own, raising=False)
    browser.fresh_log_list()
    assert names(browser) == expected_order(tree)


def test_dotdot_shows_and_marks_a_parent_run(browser, tree):
    nested = tree / "nested"
    fn = write_run(nested, {"f": [1.0]}, {"p": [1.0]})
    (nested / "sub").mkdir()
    browser.log_path = nested / "sub"
    QTest.keyClick(browser, Qt.Key_F5)
    assert names(browser) == [".."] and weight_of(browser.log_list.item(0)) == 1
    QTest.keyClick(browser.log_list, Qt.Key_Space)
    assert weight_of(browser.log_list.item(0)) == 0
    assert h5py.File(fn, "r").attrs["IMPORTANT"]
    QTest.keyClick(browser.log_list, Qt.Key_Return)
    assert browser.log_path == nested and browser.data_path is None


def test_space_toggles_and_stores_the_mark(browser, tree):
    fn = str(tree / "sweep2d" / "DATA.hdf5")
    select(browser, "sweep2d")
    item = browser.log_list.currentItem()
    for expected_weight, stored in [(0, True), (1, False), (0, True)]:
        QTest.keyClick(browser.log_list, Qt.Key_Space)
        assert browser.log_list.currentItem() is item  # restyled in place, not rebuilt
        assert weight_of(item) == expected_weight
        with h5py.File(fn, "r") as f:
            assert bool(f.attrs["IMPORTANT"]) is stored
    browser.fresh_log_list()
    assert weight_of(item_named(browser, "sweep2d")) == 0


def test_space_on_a_folder_changes_nothing(browser, tree):
    select(browser, "fakerun")
    QTest.keyClick(browser.log_list, Qt.Key_Space)
    assert weight_of(browser.log_list.currentItem()) == 2
    assert sorted(os.listdir(tree / "fakerun")) == ["DATA.hdf5"] and (tree / "fakerun" / "DATA.hdf5").is_dir()


def test_refused_write_leaves_the_entry(browser, tree, capsys, monkeypatch):
    monkeypatch.setattr(h5_store, "LOCK_WAIT", 0.2)  # the reader below holds the file until the save gives up
    fn = str(tree / "sweep2d" / "DATA.hdf5")
    select(browser, "sweep2d")
    reader = Holder(fn, "r")  # another reader: the mark can be read but not written
    try:
        QTest.keyClick(browser.log_list, Qt.Key_Space)
    finally:
        reader.release()
    err = capsys.readouterr().err
    assert f"the important mark of {fn} was not written" in err
    assert weight_of(browser.log_list.currentItem()) == 1
    with h5py.File(fn, "r") as f:
        assert "IMPORTANT" not in f.attrs
    QTest.keyClick(browser.log_list, Qt.Key_Space)  # once the reader is gone, Space works again
    assert weight_of(browser.log_list.currentItem()) == 0


def test_weight_item(qapp):
    item = rv.create_new_item("run")
    assert item.text() == "run" and item.font() == rv.FontNormal
    rv.weight_item(item, 0)
    assert item.font() == rv.FontImportant and item.foreground().color() == QtGui.QColor("#FF0000")
    rv.weight_item(item)
    assert item.font() == rv.FontNormal
    rv.weight_item(item, 1)
    with pytest.raises(KeyError):
        rv.weight_item(item, 3)
    assert item.font() == rv.FontValuable and item.foreground().color() == QtGui.QColor("#002FAF")
    with pytest.raises(TypeError, match=r"Argument 'w' has incorrect type \(expected int, got bool\)"):
        rv.weight_item(item, True)
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got bytes\)"):
        rv.create_new_item(b"run")


@pytest.mark.parametrize("mark, read", [("m" * 300_000, False), ("m" * 200_000, True), (True, True)])
def test_a_mark_larger_than_a_mark_may_be_is_not_read(browser, tree, capsys, mark, read):
    """Its size is told from the file's bytes: the run is listed without its mark, saying why."""
    write_run(tree / "marked", {"f": [1.0, 2.0]}, {"p": [1.0, 4.0]}, IMPORTANT=mark)
    fn = os.path.join(str(tree / "marked"), "DATA.hdf5")
    if read:
        assert rv.valuable(str(tree / "marked")) == (True, mark)
        return
    with pytest.raises(ValueError) as info:
        rv.valuable(str(tree / "marked"))
    assert str(info.value) == ('the IMPORTANT mark of "%s" holds 300000 bytes, more than the 262144 a mark may have; it is '
                               'not read' % fn)
    browser.fresh_log_list()
    assert "marked" in names(browser)
    assert "cannot read the mark of %s: the IMPORTANT mark of" % (tree / "marked") in capsys.readouterr().out
