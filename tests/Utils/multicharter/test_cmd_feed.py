"""The plot command queue reader QueueHandler, over real data boxes, a real adjustment bar and real queues."""

import queue
import textwrap
import time
import types

import numpy as np
import pytest
from colorama import Fore

from kelvra.Utils.multicharter import box_store, cmd_feed, tuner

from processes import run_python


class Window:
    """The owner the bar and the reader are given; only the AR button reaches it."""

    def all_enable_auto_range(self):
        pass


class Reader:
    def __init__(self, fifo):
        self.win = Window()
        self.bar = tuner.AdjustmentBar()
        self.p = box_store.PointDataBox()
        self.t = box_store.TraceDataBox()
        self.bar.set_instruments(self.win, self.p, self.t)
        self.fifo = fifo
        self.h = cmd_feed.QueueHandler()
        self.h.set_instruments(self.win, self.bar, fifo, self.p, self.t)

    def feed(self, *items):
        for item in items:
            self.fifo.put(item)


@pytest.fixture
def reader(qtbot):
    r = Reader(queue.Queue())
    qtbot.addWidget(r.bar)
    return r


def red(message):
    return Fore.RED + " " + message + "\n"


def test_reader_is_plain_and_keeps_its_five_parts(reader):
    assert cmd_feed.QueueHandler.__bases__ == (object,)
    assert vars(cmd_feed.QueueHandler()) == {}
    h = reader.h
    assert (h.rt, h.ab, h.fifo, h.p, h.t) == (reader.win, reader.bar, reader.fifo, reader.p, reader.t)
    assert cmd_feed.Fore is Fore


def test_one_drain_applies_every_command_in_order_and_reports_bad_ones(reader, capsys):
    trace = [np.arange(4.0), np.arange(4.0) * 2]
    reader.feed(
        ("PN", ["a", "b", "a"]),
        ("PXY", "(a, b)"),
        ("PD", [1, 2]),
        ["PD", [9, 9]],
        ("PD", 1, 2),
        (5, [9, 9]),
        ("pn", ["z"]),
        ("NOPE", None),
        ("PD", [1, 2, 3]),
        ("PD", [5, 6]),
        ("TN", ["f", "s"]),
        ("TD", trace),
        ("TXY", "(f,s)"),
    )
    reader.h.update()
    assert reader.fifo.empty()
    assert capsys.readouterr().out == (
        red("QueueHandler - fifo Content must be tuple")
        + red('QueueHandler -the tuple must be like ("command_type" , "DATA")')
        + red("QueueHandler - the command should be a string")
        + red("-PointDataBox\n-ap\n-Length Must be same\nthe CN : ['a', 'b']\ngiven data : [1, 2, 3]")
    )
    # PN set the names and refreshed the bar before PD appended
    assert reader.p.CN == ["a", "b"] and reader.p.box[0] == [[1, 5], [2, 6]]
    assert reader.bar.xypairs == [("a", "b")]
    assert reader.bar.ytxt_lb.toolTip() == "['a', 'b']"
    assert reader.t.CN == ["f", "s"] and reader.t.box[0] is trace
    assert (reader.bar.ps.stx.text(), reader.bar.ts.stx.text()) == ("(a, b)", "(f,s)")


def test_empty_queue_is_not_read():
    class Empty:
        def __init__(self):
            self.calls = []

        def empty(self):
            self.calls.append("empty")
            return True

        def get(self):
            raise AssertionError("get called on an empty queue")

    fifo = Empty()
    h = cmd_feed.QueueHandler()
    h.set_instruments(None, None, fifo, None, None)
    h.update()
    assert fifo.calls == ["empty"]


def test_roll_touches_only_the_point_box(reader):
    reader.feed(("PN", ["a", "b"]), ("TN", ["f"]), ("TD", [np.arange(3)]), ("PXY", "(a,b)"), ("PD", [1, 2]))
    reader.h.update()
    trace_rolls, pairs, dirty = list(reader.t.box), reader.bar.xypairs, reader.bar.xypairs_dirty
    reader.feed(("ROLL", None), ("PD", [3, 4]))
    reader.h.update()
    assert reader.p.box[0] == [[3], [4]] and reader.p.box[1] == [[1], [2]]
    assert reader.t.box == trace_rolls
    assert reader.bar.xypairs is pairs and reader.bar.xypairs_dirty is dirty


@pytest.mark.parametrize("word, bundle", [("PXY", "ps"), ("TXY", "ts")])
def test_pair_text_runs_the_line_edit_change_handling(reader, monkeypatch, word, bundle):
    seen = []
    monkeypatch.setattr(reader.bar, "textEdited", lambda: seen.append(getattr(reader.bar, bundle).stx.text()))
    stx = getattr(reader.bar, bundle).stx
    stx.connect(reader.bar.textEdited)
    reader.feed((word, "(x,y)"))
    reader.h.update()
    assert stx.text() == "(x,y)" and seen == ["(x,y)"]


def test_other_errors_leave_update_and_the_rest_stays_queued(reader, capsys):
    reader.feed(("PN", ["a"]), ("PN", 5), ("PD", [7]), ("PD", [8]))
    with pytest.raises(TypeError):
        reader.h.update()
    assert reader.p.CN == ["a"] and reader.fifo.qsize() == 2
    reader.h.update()
    assert reader.p.box[0] == [[7, 8]]
    assert capsys.readouterr().out == ""


def test_commands_arriving_during_a_drain_are_taken_in_the_same_call(reader):
    class Growing(queue.Queue):
        def get(self, *args, **kwargs):
            item = super().get(*args, **kwargs)
            if item[0] == "PN":
                self.put(("PD", [1]))
            return item

    r = Reader(Growing())
    r.feed(("PN", ["a"]))
    r.h.update()
    assert r.p.box[0] == [[1]] and r.fifo.empty()


class SlowQueue(queue.Queue):
    """A queue whose every take lasts at least 0.2 ms, so that a long queue takes longer than one drain."""

    def get(self, *args, **kwargs):
        time.sleep(0.0002)
        return super().get(*args, **kwargs)


def test_a_long_queue_is_drained_over_several_calls_in_order():
    r = Reader(SlowQueue())
    n = 2000
    r.feed(("PN", ["v"]), *[("PD", [k]) for k in range(n)])
    r.h.update()
    left = r.fifo.qsize()
    # 2000 takes last at least 0.4 s; one call stops after about 0.1 s
    assert 0 < left < n
    calls = 1
    while not r.fifo.empty():
        r.h.update()
        calls += 1
    assert calls >= 3
    assert r.p.box[0] == [list(range(n))]


@pytest.mark.parametrize("error, shown", [(AssertionError(), ""), (AssertionError(7, "more"), "7")])
def test_a_refusal_shows_its_first_argument_and_the_next_command_is_read(reader, monkeypatch, capsys, error, shown):
    def refuse(ps):
        raise error

    monkeypatch.setattr(reader.p, "ap", refuse)
    reader.feed(("PN", ["a"]), ("PD", [1]), ("PN", ["b"]))
    reader.h.update()
    assert capsys.readouterr().out == red(shown)
    assert reader.fifo.empty() and reader.p.CN == ["b"]


def test_show_info_prints_both_boxes(reader, capsys):
    reader.feed(("PN", ["a", "b"]), ("TN", ["f"]))
    reader.h.update()
    reader.h.show_info()
    assert capsys.readouterr().out == "PointDataBox\n['a', 'b']\nTraceDataBox\n['f']\n"


NO_ASSERT_SCRIPT = textwrap.dedent(
    """
    import queue
    from PyQt5.QtWidgets import QApplication
    app = QApplication.instance() or QApplication([])
    from kelvra.Utils.multicharter import box_store, cmd_feed, tuner

    class Window:
        def all_enable_auto_range(self):
            pass

    bar, p, t = tuner.AdjustmentBar(), box_store.PointDataBox(), box_store.TraceDataBox()
    bar.set_instruments(Window(), p, t)
    fifo = queue.Queue()
    h = cmd_feed.QueueHandler()
    h.set_instruments(None, bar, fifo, p, t)
    for item in (["PN", ["a"]], ("PD", [1], "extra"), ("ROLL",), ("NOPE",), ("PD", [5]), 7, ("PD", [3])):
        fifo.put(item)
    try:
        h.update()
    except TypeError as e:
        print("stopped:", type(e).__name__)
    h.update()
    print(p.CN, p.box[0], p.box[1])
    """
)


def test_without_assertions_shapes_are_not_checked():
    res = run_python(NO_ASSERT_SCRIPT, optimize=True)
    # a list works like a tuple, extra elements are ignored, a word without data is applied when it
    # needs none (ROLL) and skipped when unknown, and an item that cannot be indexed ends the call;
    # the rest is read at the next call
    assert res.stdout.splitlines() == ["stopped: TypeError", "['a'] [[5, 3]] [[1]]"]


def test_refusals_take_the_colour_from_the_module_when_shown(reader, monkeypatch, capsys):
    monkeypatch.setattr(cmd_feed, "Fore", types.SimpleNamespace(RED="<red>"))
    reader.feed(["PD", [1]])
    reader.h.update()
    assert capsys.readouterr().out == "<red> QueueHandler - fifo Content must be tuple\n"
    monkeypatch.delattr(cmd_feed, "Fore")
    reader.feed(["PD", [1]])
    with pytest.raises(NameError, match="^name 'Fore' is not defined$"):
        reader.h.update()
    monkeypatch.undo()
    reader.feed(["PD", [1]])
    reader.h.update()
    assert capsys.readouterr().out == red("QueueHandler - fifo Content must be tuple")
