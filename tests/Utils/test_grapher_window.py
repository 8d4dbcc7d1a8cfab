"""RTP, the real-time plot window: construction without Qt, the built widget side (controls, curves,
layout), drawing the seven layers, and queue intake with its dispatch by message class."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PyQt5 import QtCore, QtGui, QtWidgets

import kelvra.Utils.grapher as grapher
from kelvra.Utils.grapher import CN, RTP, SNAP, Angle, Clear, Points, PRoll, Traces

from grapher_support import ListQueue, Recorder, built_window, curves_of

COLORS = [(200, 0, 0), (55, 100, 180), (40, 80, 150), (30, 50, 110), (25, 40, 70), (25, 30, 50), (25, 30, 40)]
WIDTHS = [3, 2, 2, 2, 1, 1, 1]
SIZES = [7, 0, 0, 0, 0, 0, 0]
HANDLERS = ["RadioClick", "xcbOnChanged", "ycbOnChanged", "fxOnChanged", "fyOnChanged", "XangOnChanged", "YangOnChanged"]


def test_construction_makes_no_qt_call():
    code = textwrap.dedent(
        """
        from PyQt5 import QtWidgets
        from kelvra.Utils.grapher import RTP, SNAP
        w = RTP()
        assert QtWidgets.QApplication.instance() is None
        assert (w.title, w.mode, type(w.P), type(w.T)) == ("Real time measurement", "P", SNAP, SNAP)
        assert w.P is not w.T and w.P.D == [[]] * 7
        assert RTP("mine").title == "mine" and RTP(title_=5).title == 5
        try:
            RTP(1, 2)
        except TypeError as e:
            print(e)
        print(sorted(vars(w)))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [
        "__init__() takes at most 2 positional arguments (3 given)",
        "['P', 'T', 'mode', 'title']",
    ]


def test_class_tables_and_methods():
    assert RTP.__bases__ == (QtWidgets.QWidget,)
    assert RTP.__module__ == "kelvra.Utils.grapher" and RTP.__qualname__ == "RTP"
    assert (RTP.colors, RTP.widths, RTP.SymSize) == (COLORS, WIDTHS, SIZES)


@pytest.mark.parametrize(
    "attr, kind, cell, text",
    [
        ("pb", QtWidgets.QRadioButton, (0, 0, 1, 1), "Points"),
        ("tb", QtWidgets.QRadioButton, (0, 1, 1, 1), "Traces"),
        ("xcb_lb", QtWidgets.QLabel, (0, 2, 1, 1), "X"),
        ("xcb", QtWidgets.QComboBox, (0, 3, 1, 1), None),
        ("ycb_lb", QtWidgets.QLabel, (0, 4, 1, 1), "Y"),
        ("ycb", QtWidgets.QComboBox, (0, 5, 1, 1), None),
        ("fx_lb", QtWidgets.QLabel, (0, 6, 1, 1), "fx"),
        ("fx", QtWidgets.QComboBox, (0, 7, 1, 1), None),
        ("fy_lb", QtWidgets.QLabel, (0, 8, 1, 1), "fy"),
        ("fy", QtWidgets.QComboBox, (0, 9, 1, 1), None),
        ("angX_lb", QtWidgets.QLabel, (0, 10, 1, 1), "RX"),
        ("angX", QtWidgets.QSlider, (0, 11, 1, 1), None),
        ("angY_lb", QtWidgets.QLabel, (2, 12, 1, 1), "RY"),
        ("angY", QtWidgets.QSlider, (1, 12, 1, 1), None),
        ("plt", grapher.pg.PlotWidget, (1, 0, 2, 12), None),
    ],
)
def test_layout_cells(qtbot, attr, kind, cell, text):
    w = built_window(qtbot)
    widget = getattr(w, attr)
    assert type(widget) is kind and widget.parent() is w
    assert isinstance(w.layout, QtWidgets.QGridLayout) and QtWidgets.QWidget.layout(w) is w.layout
    assert w.layout.getItemPosition(w.layout.indexOf(widget)) == cell
    if text is not None:
        assert widget.text() == text
    if kind is QtWidgets.QLabel:
        assert widget.alignment() & QtCore.Qt.AlignRight


def test_built_window_state(qtbot):
    w = RTP()
    counters = {name: Recorder(w, name) for name in HANDLERS}
    w.initGui()
    qtbot.addWidget(w)
    assert w.layout.rowCount() == 3 and w.layout.columnCount() == 13
    assert w.styleSheet() == grapher.style and w.parent() is None
    assert w.pb.isChecked() and not w.tb.isChecked()
    assert w.xcb.count() == w.ycb.count() == 0
    for cb in (w.fx, w.fy):
        assert [cb.itemText(i) for i in range(cb.count())] == ["mag", "phase", "real", "imag", "rot"]
        assert cb.currentText() == "mag"
    assert (w.angX.orientation(), w.angY.orientation()) == (QtCore.Qt.Horizontal, QtCore.Qt.Vertical)
    for sl in (w.angX, w.angY):
        assert (sl.minimum(), sl.maximum(), sl.value()) == (0, 3600, 0)
    assert sorted(w.plots) == list(range(7))
    assert all(xy == ([], []) for xy in curves_of(w).values())
    assert w.mode == "P" and w.snp() is w.P
    # building the window ran none of the control handlers
    assert all(c.calls == [] for c in counters.values())


@pytest.mark.parametrize("layer", range(7))
def test_curve_pens_and_symbols(qtbot, layer):
    w = built_window(qtbot)
    opts = w.plots[layer].opts
    pen = grapher.pg.mkPen(opts["pen"])
    assert pen.color().getRgb()[:3] == COLORS[layer] and pen.width() == WIDTHS[layer]
    assert opts["symbol"] == "o" and opts["symbolSize"] == SIZES[layer]
    assert grapher.pg.mkBrush(opts["symbolBrush"]).color().getRgb()[:3] == (255, 0, 0)
    spen = grapher.pg.mkPen(opts["symbolPen"])
    assert spen.color().getRgb()[:3] == (255, 0, 0) and spen.width() == 0
    # the curves were added oldest first, so the newest lies on top
    assert w.plt.getPlotItem().listDataItems() == [w.plots[i] for i in range(6, -1, -1)]


def test_snp_and_clear(qtbot, capsys):
    w = built_window(qtbot, names=["A", "B"])
    w.P.up([1, 2])
    w.T.setCN(["t"])
    w.T.ut([[1, 2]])
    w.mode = "T"
    assert w.snp() is w.T
    w.mode = "other"
    assert w.snp() is None and w.snp() is None
    assert capsys.readouterr().out == "========internal error========\n" * 2
    with pytest.raises(AssertionError, match="^Internal Error$"):
        w.updatePlot(False)
    w.mode = "P"
    w.clear()
    assert w.P.D == [[[], []]] * 7 and w.T.D == [[[]]] * 7
    assert w.P.CN == ["A", "B"] and w.xcb.count() == 2


def test_update_plot_draws_each_layer_through_the_forms(qtbot):
    w = built_window(qtbot, names=["A", "B"], pair=("A", "B"))
    w.P.D[0] = [[1 + 1j, 2, 3], [-1, 3 + 4j]]  # unequal lengths: the shorter counts
    w.P.D[3] = [[5], [6]]
    w.updatePlot(False)
    assert all(xy == ([], []) for xy in curves_of(w).values())
    w.updatePlot(True)
    curves = curves_of(w)
    assert curves[0] == ([1.0, 2.0], [1.0, 5.0])
    assert curves[3] == ([5.0], [6.0])
    assert all(curves[i] == ([], []) for i in (1, 2, 4, 5, 6))
    w.clear_plot()
    assert all(xy == ([], []) for xy in curves_of(w).values())
    assert w.P.D[3] == [[5], [6]]
    w.updatePlot(True)
    assert curves_of(w)[3] == ([5.0], [6.0])
    w.P.curr_xy = (None, None)
    w.updatePlot(True)
    assert all(xy == ([], []) for xy in curves_of(w).values())


NAMES = CN("P", ["A", "B"])


@pytest.mark.parametrize(
    "messages, flags, layer0",
    [
        ([], [], [[], []]),
        ([NAMES, Angle(1), object(), "text"], [True, False, False, False, False], [[], []]),
        ([NAMES, Points([1, 2]), Points([3, 4]), Points([5, 6])], [True, False, True, True, True], [[1, 3, 5], [2, 4, 6]]),
        ([NAMES, Points([1, 2]), PRoll(), Points([3, 4])], [True, False, True, True, True], [[3], [4]]),
        ([NAMES, Points([1, 2]), Clear(), Points([3, 4])], [True, False, True, False, True], [[3], [4]]),
        ([NAMES, Points([1, 2]), NAMES], [True, False, True, True, False], [[1], [2]]),
        ([NAMES, CN("X", ["Q"])], [True, False, True, False], [[], []]),
    ],
)
def test_dispatch_by_message_class(qtbot, messages, flags, layer0):
    w = built_window(qtbot)
    redraws = Recorder(w, "updatePlot")
    w.fifo = ListQueue(messages)
    w.update()
    assert w.fifo.items == [] and w.fifo.gets == len(messages)
    assert [c[0] for c in redraws.calls] == flags
    if messages:
        assert w.P.D[0] == layer0
        assert curves_of(w)[0] == tuple([float(v) for v in channel] for channel in layer0)


def test_tick_with_an_empty_queue_changes_nothing(qtbot):
    w = built_window(qtbot, names=["A", "B"])
    redraws = Recorder(w, "updatePlot")
    w.fifo = ListQueue()
    w.update()
    assert redraws.calls == [] and w.fifo.gets == 0


def test_roll_moves_points_to_a_blue_layer(qtbot):
    w = built_window(qtbot)
    w.fifo = ListQueue([NAMES, Points([1, 10]), Points([2, 20]), PRoll(), Points([3, 30])])
    w.update()
    curves = curves_of(w)
    assert curves[1] == ([1.0, 2.0], [10.0, 20.0]) and curves[0] == ([3.0], [30.0])
    assert w.plots[1].opts["symbolSize"] == 0 and w.plots[0].opts["symbolSize"] == 7


def test_traces_keep_seven_sets(qtbot):
    w = built_window(qtbot)
    w.fifo = ListQueue([CN("T", ["f", "s"])] + [Traces([np.arange(3) + k, np.full(3, k)]) for k in range(8)])
    w.update()
    assert w.xcb.count() == 0  # points are shown: their (empty) names stay in the selectors
    w.trace_click()
    assert w.mode == "T" and [w.xcb.itemText(i) for i in range(2)] == ["f", "s"]
    curves = curves_of(w)
    assert [curves[i][1][0] for i in range(7)] == [7, 6, 5, 4, 3, 2, 1]  # the first set is gone
    assert curves[0][0] == [7.0, 8.0, 9.0]


def test_clear_message_empties_curves_and_keeps_names(qtbot):
    w = built_window(qtbot)
    w.fifo = ListQueue([NAMES, Points([1, 2]), PRoll(), Points([3, 4]), Clear()])
    w.update()
    assert all(xy == ([], []) for xy in curves_of(w).values())
    assert [w.xcb.itemText(i) for i in range(w.xcb.count())] == ["A", "B"]
    w.fifo.items = [Points([5, 6])]
    w.update()
    assert w.P.D == [[[5], [6]]] + [[[], []]] * 6


def test_names_for_the_hidden_mode_change_only_that_mode(qtbot):
    w = built_window(qtbot)
    w.fifo = ListQueue([NAMES, CN("T", ["u", "v", "w"])])
    w.update()
    assert w.T.CN == ["u", "v", "w"] and w.P.CN == ["A", "B"]
    assert [w.xcb.itemText(i) for i in range(w.xcb.count())] == ["A", "B"]


def test_a_failing_message_leaves_update_and_the_rest_queued(qtbot):
    w = built_window(qtbot)
    later = Points([3, 4])
    w.fifo = ListQueue([NAMES, Points([1, 2, 9]), later])
    with pytest.raises(AssertionError):
        w.update()
    assert w.fifo.items == [later] and w.P.D[0] == [[], []]
