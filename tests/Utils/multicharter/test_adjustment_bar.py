import os
import re
import subprocess
import sys

import pytest
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest
from PyQt5.QtWidgets import QApplication, QLabel, QPushButton, QRadioButton

from kelvra.Utils.multicharter import box_store, tuner
from kelvra.Utils.multicharter.chart_style import style


class Owner:
    """Stands in for the main window: counts the auto-range requests."""

    def __init__(self):
        self.auto_ranges = 0

    def all_enable_auto_range(self):
        self.auto_ranges += 1


@pytest.fixture
def bar(qtbot):
    b = tuner.AdjustmentBar()
    qtbot.addWidget(b)
    b.owner = Owner()
    b.set_instruments(b.owner, box_store.PointDataBox(), box_store.TraceDataBox())
    b.show()
    return b


def click(widget):
    QTest.mouseClick(widget, Qt.LeftButton)
    QApplication.processEvents()


def type_pairs(line_edit, text):
    line_edit.selectAll()
    QTest.keyClick(line_edit, Qt.Key_Backspace)
    QTest.keyClicks(line_edit, text)
    QTest.keyClick(line_edit, Qt.Key_Return)


def test_new_bar(qtbot):
    b = tuner.AdjustmentBar()
    qtbot.addWidget(b)
    state = {k: getattr(b, k) for k in ["mode", "xypairs", "xypairs_dirty", "fx", "fy", "xyfm_dirty", "link_dirty",
                                        "lx", "ly", "CR_flag"]}
    assert state == dict(mode="P", xypairs=[], xypairs_dirty=True, fx=None, fy=None, xyfm_dirty=True,
                         link_dirty=True, lx=False, ly=False, CR_flag=False)
    assert not any(hasattr(b, k) for k in ["rt", "pdb", "tdb"])
    assert b.styleSheet() == style
    assert b.pb.isChecked() and not b.tb.isChecked()
    assert b.layout.contentsMargins().left() == 0 and b.layout.contentsMargins().bottom() == 0
    assert type(b.ps) is type(b.ts) is tuner.SelectionBundle and b.ps is not b.ts
    own = {0: (b.pb, QRadioButton, "Points"), 1: (b.tb, QRadioButton, "Traces"), 2: (b.ytxt_lb, QLabel, "(X,Y)"),
           4: (b.fx_lb, QLabel, "fx"), 6: (b.fy_lb, QLabel, "fy"), 8: (b.AR, QPushButton, "AR"),
           9: (b.CR, QPushButton, "CLR")}
    shown = {3: b.ps.stx, 5: b.ps.fx, 7: b.ps.fy, 10: b.ps.lx, 11: b.ps.ly, 12: b.ps.linkx, 13: b.ps.linky}
    for col, (w, cls, text) in own.items():
        assert b.layout.itemAtPosition(0, col).widget() is w and type(w) is cls and w.text() == text
    for col, w in shown.items():
        assert b.layout.itemAtPosition(0, col).widget() is w
    assert b.layout.count() == 14 and b.ts.stx.parent() is None
    assert all(lb.alignment() == Qt.AlignRight for lb in (b.ytxt_lb, b.fx_lb, b.fy_lb))
    assert [(x.maximumWidth(), x.toolTip()) for x in (b.AR, b.CR)] == [(30, "Auto Range"),
                                                                       (30, "Clearing History Plots")]


def test_switching_modes_keeps_each_bundle(bar):
    bar.pdb.set_CN(["t", "vx", "vy"])
    bar.tdb.set_CN(["f", "S"])
    type_pairs(bar.ps.stx, "(t,v.*)")
    bar.ps.fx.set_idx(1)
    click(bar.ps.ly)
    bar.ts.stx.set_text("(f,S)")  # lands in the hidden bundle; the shown one is re-matched
    bar.ts.fy.set_idx(3)
    assert bar.xypairs == [("t", "vx"), ("t", "vy")]
    for mode, shown, pairs, forms, logs in [
        ("T", bar.ts, [("f", "S")], ("mag", "imag"), (False, False)),
        ("P", bar.ps, [("t", "vx"), ("t", "vy")], ("phase", "mag"), (False, True)),
        ("T", bar.ts, [("f", "S")], ("mag", "imag"), (False, False)),
    ]:
        bar.xyfm_dirty = False
        click(bar.tb if mode == "T" else bar.pb)
        assert bar.mode == mode and bar.pb.isChecked() == (mode == "P")
        assert bar.layout.itemAtPosition(0, 3).widget() is shown.stx and shown.stx.isVisible()
        assert bar.layout.itemAtPosition(0, 13).widget() is shown.linky and bar.layout.count() == 14
        assert (bar.xypairs, (bar.fx, bar.fy), (bar.lx, bar.ly), bar.xyfm_dirty) == (pairs, forms, logs, True)
        assert bar.ytxt_lb.toolTip() == str((bar.tdb if mode == "T" else bar.pdb).CN)
    assert (bar.ps.stx.text(), bar.ps.fx.currentText(), bar.ps.ly.isChecked()) == ("(t,v.*)", "phase", True)
    assert (bar.ts.stx.text(), bar.ts.fy.currentText()) == ("(f,S)", "imag")


def test_clicking_the_checked_button_runs_nothing(bar):
    bar.xyfm_dirty = False
    click(bar.pb)
    bar.pb.setChecked(True)
    assert bar.xyfm_dirty is False and bar.mode == "P"


@pytest.mark.parametrize("first,second,raised", [
    ("(t,vx)(t,vy)", "(t,vx)(t,vy)", False),  # the same pairs again
    ("(t,vx)(t,vy)", " ( t , vx;vy ) ", False),  # another text, the same pairs
    ("(t,vx)(t,vy)", "(t,vy)(t,vx)", True),  # the same pairs in another order
    ("(t,vx)", "(t,vy)", True),
    ("(t,vx)", "(vx,vx)", True),
    ("(t,vx)", "", True),
    ("(q,vx)", "(t,nothing)", False),  # no pairs before, none after
    ("", "(t,vx)", True),
])
def test_pairs_dirty_rule(bar, first, second, raised):
    bar.pdb.set_CN(["t", "vx", "vy"])
    bar.ps.stx.set_text(first)
    before = list(bar.xypairs)
    bar.xypairs_dirty = False
    type_pairs(bar.ps.stx, second)
    assert bar.xypairs_dirty is raised
    assert (bar.xypairs == before) is not raised
    bar.xypairs_dirty = True
    bar.ps.stx.set_text(second)
    assert bar.xypairs_dirty is True  # never lowered by the bar


def test_names_arriving_for_the_other_kind(bar):
    bar.pdb.set_CN(["a", "b"])
    bar.ps.stx.set_text("(a,b)")
    bar.refresh_comb()
    bar.tdb.set_CN(["f", "S"])
    bar.refresh_comb()
    assert bar.ytxt_lb.toolTip() == "['a', 'b']" and bar.xypairs == [("a", "b")]
    assert (bar.fx, bar.fy) == ("mag", "mag")


def test_link_boxes(bar, capsys):
    bar.link_dirty = False
    click(bar.ps.linkx)
    assert bar.lnk() == (True, False) and bar.link_dirty is True
    click(bar.ps.linkx)
    QTest.keyClick(bar.ps.linky, Qt.Key_Space)
    assert bar.lnk() == (False, True)
    assert capsys.readouterr().out == "LinkEdited\n" * 3
    click(bar.tb)
    assert bar.lnk() == (False, False)


def test_clear_and_auto_range_wiring(bar):
    click(bar.CR)
    click(bar.CR)
    assert bar.CR_flag is True and bar.owner.auto_ranges == 0
    bar.CR_flag = False
    click(bar.AR)
    assert bar.owner.auto_ranges == 1 and bar.CR_flag is False
    bar.AR_action()
    assert bar.owner.auto_ranges == 2


def test_connections_do_not_keep_a_bar_alive(qtbot):
    import gc
    import weakref

    b = tuner.AdjustmentBar()
    b.set_instruments(Owner(), box_store.PointDataBox(), box_store.TraceDataBox())
    gone = weakref.ref(b)
    del b
    gc.collect()
    assert gone() is None


def test_bad_pattern_called_directly_raises_and_changes_nothing(bar):
    bar.pdb.set_CN(["t", "v"])
    bar.ps.stx.set_text("(t,v)")
    bar.refresh_comb()
    bar.xypairs_dirty = False
    with pytest.raises(re.error):
        bar.ps.stx.set_text("(t,v[)")
    assert (bar.xypairs, bar.xypairs_dirty) == ([("t", "v")], False)
    bar.pdb.set_CN(["t", "v", "w"])
    with pytest.raises(re.error):
        bar.refresh_comb()
    assert bar.ytxt_lb.toolTip() == "['t', 'v']"


GUARD = r"""
import sys
from PyQt5.QtCore import Qt
from PyQt5.QtTest import QTest
from PyQt5.QtWidgets import QApplication
app = QApplication.instance() or QApplication([])
from kelvra.Utils.multicharter import box_store, tuner
sys.excepthook = sys.__excepthook__

class Owner:
    def all_enable_auto_range(self):
        raise RuntimeError("auto range failed")

bar = tuner.AdjustmentBar()
bar.set_instruments(Owner(), box_store.PointDataBox(), box_store.TraceDataBox())
bar.show()
bar.pdb.set_CN(["t", "v"])
bar.tdb.set_CN(["f", "S"])
bar.ps.stx.set_text("(t,v)")
bar.ts.stx.setText("(f,*)")
bar.refresh_comb()
bar.xypairs_dirty = False

def enter(text):
    bar.ps.stx.selectAll()
    QTest.keyClicks(bar.ps.stx, text)
    QTest.keyClick(bar.ps.stx, Qt.Key_Return)

enter("(t,v[)")
print("after bad", bar.xypairs, bar.xypairs_dirty, bar.ytxt_lb.toolTip(), flush=True)
QTest.mouseClick(bar.tb, Qt.LeftButton)
print("after switch", bar.mode, bar.xypairs, bar.ytxt_lb.toolTip(), flush=True)
QTest.mouseClick(bar.AR, Qt.LeftButton)
QTest.mouseClick(bar.pb, Qt.LeftButton)
enter("(t,t;v)")
print("after good", bar.mode, bar.xypairs, bar.xypairs_dirty, flush=True)
"""


def test_slot_errors_are_printed_and_the_bar_goes_on():
    out = subprocess.run([sys.executable, "-c", GUARD], env=dict(os.environ), capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "after bad [('t', 'v')] False ['t', 'v']",
        "after switch T [('t', 'v')] ['t', 'v']",
        "after good P [('t', 't'), ('t', 'v')] True",
    ]
    # the bad text, the bad trace text met on switching, the owner's error, the bad text met on switching back
    assert out.stderr.count("Traceback (most recent call last)") == 4
    assert "re.error" in out.stderr or "PatternError" in out.stderr
    assert "RuntimeError: auto range failed" in out.stderr
