import pytest
from PyQt5.QtCore import QEvent, Qt
from PyQt5.QtGui import QFocusEvent
from PyQt5.QtTest import QTest
from PyQt5.QtWidgets import QApplication, QCheckBox, QComboBox, QGridLayout, QLineEdit, QWidget

from kelvra.Utils.multicharter import tuner

BUNDLE = [  # attribute, class, text, grid column
    ("stx", tuner.LineEdit, "", 3),
    ("fx", tuner.FMTCombo, "mag", 5),
    ("fy", tuner.FMTCombo, "mag", 7),
    ("lx", QCheckBox, "logX", 10),
    ("ly", QCheckBox, "logY", 11),
    ("linkx", QCheckBox, "lnkX", 12),
    ("linky", QCheckBox, "lnkY", 13),
]
FORMS = ["mag", "phase", "real", "imag"]


def text_of(w):
    return w.currentText() if isinstance(w, QComboBox) else w.text()


def test_classes():
    assert tuner.Combo.__bases__ == (QComboBox,)
    assert tuner.FMTCombo.__bases__ == (tuner.Combo,)
    assert tuner.LineEdit.__bases__ == (QLineEdit,)
    assert tuner.SelectionBundle.__bases__ == (object,)
    assert [n for n in vars(tuner.Combo) if not n.startswith("__") or n == "__init__"] == ["__init__", "connect", "set_idx"]
    assert [n for n in vars(tuner.LineEdit) if not n.startswith("__")] == ["connect", "set_text"]


@pytest.mark.parametrize("cls,items,current", [
    (tuner.Combo, [], ""),
    (tuner.FMTCombo, FORMS, "mag"),
])
def test_new_combo(qtbot, cls, items, current):
    c = cls()
    qtbot.addWidget(c)
    assert [c.itemText(i) for i in range(c.count())] == items
    assert c.currentText() == current and c.on_change_callable is None and c.parent() is None


def test_new_line_edit_and_bundle(qtbot):
    le = tuner.LineEdit()
    qtbot.addWidget(le)
    assert le.text() == "" and le.parent() is None and getattr(le, "on_change_callable", None) is None
    b = tuner.SelectionBundle()
    assert list(vars(b)) == [row[0] for row in BUNDLE]
    for name, cls, text, _ in BUNDLE:
        w = getattr(b, name)
        assert type(w) is cls and text_of(w) == text and w.parent() is None
        assert not isinstance(w, QCheckBox) or not w.isChecked()


class Calls:
    def __init__(self):
        self.log = []

    def __call__(self, tag):
        return lambda: self.log.append(tag)  # takes no argument: anything a signal passes would fail it


@pytest.mark.parametrize("make,setter,value,read", [
    (tuner.FMTCombo, "set_idx", 2, "real"),
    (tuner.FMTCombo, "set_idx", 0, "mag"),  # the index that is current already
    (tuner.Combo, "set_idx", 7, ""),  # an index outside the entries: Qt's own behaviour, callback still runs
    (tuner.LineEdit, "set_text", "(a,b)", "(a,b)"),
    (tuner.LineEdit, "set_text", "", ""),  # the text it has already
])
def test_setters_call_only_the_last_callback_once(qtbot, make, setter, value, read):
    w = make()
    qtbot.addWidget(w)
    getattr(w, setter)(value)  # no callback yet: only the value is set
    assert text_of(w) == read
    calls = Calls()
    w.connect(calls("first"))
    w.connect(calls("last"))
    getattr(w, setter)(value)
    getattr(w, setter)(value)
    assert text_of(w) == read and calls.log == ["last", "last"]


def test_setter_passes_a_callback_error_on_after_setting(qtbot):
    le = tuner.LineEdit()
    qtbot.addWidget(le)
    le.connect(lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        le.set_text("kept")
    assert le.text() == "kept"


@pytest.mark.parametrize("make,connect,setter,value", [
    (tuner.FMTCombo, lambda w: w.connect(5), "set_idx", 1),
    (tuner.LineEdit, lambda w: w.connect(None), "set_text", "(a,b)"),
    (tuner.SelectionBundle, lambda b: b.connect(lambda: None, lambda: None, 5), None, None),
])
def test_connect_refuses_what_cannot_be_called(qtbot, capsys, make, connect, setter, value):
    w = make()
    with pytest.raises(TypeError, match="argument 1 has unexpected type '(int|NoneType)'"):
        connect(w)
    if setter:
        qtbot.addWidget(w)
        getattr(w, setter)(value)  # the value is set; what cannot be called is skipped
        assert text_of(w) == {1: "phase"}.get(value, value)
    else:
        w.linkx.toggle()  # the refused link box has no connection that could fail
    assert capsys.readouterr().err == ""


def pick_current_entry(combo):
    combo.showPopup()
    QTest.keyClick(combo.view(), Qt.Key_Return)


def finish_edit(line_edit):
    QTest.keyClicks(line_edit, "x")
    QTest.keyClick(line_edit, Qt.Key_Return)


def edit_and_leave(line_edit):
    QTest.keyClicks(line_edit, "x")
    QApplication.sendEvent(line_edit, QFocusEvent(QEvent.FocusOut, Qt.TabFocusReason))


@pytest.mark.parametrize("attr,act,heard", [
    ("stx", finish_edit, "w"),
    ("stx", edit_and_leave, "w"),
    ("fx", pick_current_entry, "u"),
    ("fy", lambda c: QTest.keyClick(c, Qt.Key_Down), "u"),
    ("lx", lambda b: QTest.mouseClick(b, Qt.LeftButton), "u"),
    ("ly", lambda b: QTest.mouseClick(b, Qt.LeftButton), "u"),
    ("linkx", lambda b: QTest.mouseClick(b, Qt.LeftButton), "z"),
    ("linky", lambda b: QTest.keyClick(b, Qt.Key_Space), "z"),
])
def test_bundle_connect_per_signal(qtbot, attr, act, heard):
    b = tuner.SelectionBundle()
    holder = QWidget()
    qtbot.addWidget(holder)
    grid = QGridLayout(holder)
    b.a2l(grid)
    holder.show()
    calls = Calls()
    b.connect(calls("w"), calls("u"), calls("z"))
    act(getattr(b, attr))
    assert calls.log == [heard]
    # a second connect adds a connection: the user's edit reaches both callables
    b.connect(calls("w2"), calls("u2"), calls("z2"))
    act(getattr(b, attr))
    assert calls.log == [heard, heard, heard + "2"]


def cells(grid):
    return {grid.getItemPosition(i)[:2]: grid.itemAt(i).widget() for i in range(grid.count())}


def test_a2l_and_rm4l(qtbot):
    holder = QWidget()
    qtbot.addWidget(holder)
    grid = QGridLayout(holder)
    b = tuner.SelectionBundle()
    b.rm4l()  # in no layout: nothing changes
    assert grid.count() == 0
    b.stx.setText("(t,v)")
    b.fy.setCurrentIndex(3)
    b.ly.setChecked(True)
    want = {(0, col): getattr(b, name) for name, _, _, col in BUNDLE}
    for _ in range(2):
        b.a2l(grid)
        assert cells(grid) == want and all(w.parent() is holder for w in want.values())
        b.rm4l()
        assert grid.count() == 0 and all(w.parent() is None for w in want.values())
    b.a2l(grid)
    assert cells(grid) == want
    assert (b.stx.text(), b.fy.currentText(), b.ly.isChecked(), b.lx.isChecked()) == ("(t,v)", "imag", True, False)
