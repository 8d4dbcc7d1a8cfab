"""Root: the batched point loops and the optimiser hooks."""

import h5py
import pytest

from kelvra.Base import run_core as rc



def make_root(srv, tmp_path, base, chunk=2, ahead=(), bef=("bef",), aff=("aff",)):
    root = rc.Root(srv.addr, 3000)
    root.base.update(base)
    root.SAVE_PATH_MAJ = str(tmp_path)
    root.SAVE_PATH_MNR = "exp"
    root.CHUNK_SIZE = chunk
    root.AHEAD.extend(ahead)
    root.BEF = list(bef)
    root.AFF = list(aff)
    return root


def recorded(root, name):
    with h5py.File(root.DATA_FILE, "r") as f:
        return list(f["LOG_0/DATA/" + name])


def S(**d):
    return ("SET", d)


def G(*keys):
    return ("GET", list(keys))


# ---------------------------------------------------------------- first batched loop

def test_ahead_batches_with_a_short_last_batch(value_server, tmp_path):
    srv = value_server()
    root = make_root(srv, tmp_path, {"!x": rc.vol([1, 2, 3, 4, 5]), "!y": "${!x} * 10"}, ahead=["!x"])
    root.run(action=rc.Root.run_action_ahead)
    batch = lambda xs: [G("bef"), *[S(x=x) for x in xs], G("aff")]
    assert srv.requests == [
        *batch([1, 2]), S(ROLL=True, y=10), S(y=20),
        *batch([3, 4]), S(y=30), S(y=40),
        *batch([5]), S(y=50),
    ]
    # each point is measured with its own ahead value, not with the batch's last one
    assert recorded(root, "!x") == [1, 2, 3, 4, 5]
    assert root.action_setting_bay == [] and root.ahead_key_all == {"!x": 5}


def test_ahead_values_carry_over_between_batches(value_server, tmp_path):
    srv = value_server()
    root = make_root(srv, tmp_path, {"!o": rc.vol([7, 8]), "!x": rc.vol([1, 2, 3]), "u": "${!o} + 0"},
                     chunk=4, ahead=["!o", "!x", "u"], bef=(), aff=())
    root.POINT["ov"] = "$!o"
    root.POINT["uv"] = "$u"
    root.run(action=rc.Root.run_action_ahead)
    aheads = [d for d in srv.sets() if "x" in d]
    assert aheads == [{"o": 7, "x": 1}, {"o": 7, "x": 2}, {"o": 7, "x": 3}, {"o": 8, "x": 1},
                      {"o": 8, "x": 2}, {"o": 8, "x": 3}]
    # the unmarked ahead key goes to Temp only; the points' own requests hold what is left
    assert [d for d in srv.sets() if "x" not in d] == [{"ROLL": True}, {}, {}, {"ROLL": True}, {}, {}]
    assert recorded(root, "ov") == recorded(root, "uv") == [7, 7, 7, 8, 8, 8]
    assert recorded(root, "!x") == [1, 2, 3, 1, 2, 3]


@pytest.mark.parametrize("chunk", [1, 0, -3])
def test_ahead_batches_of_one_point(value_server, tmp_path, chunk):
    srv = value_server()
    root = make_root(srv, tmp_path, {"!x": rc.vol([1, 2])}, chunk=chunk, ahead=["!x"])
    root.run(action=rc.Root.run_action_ahead)
    assert srv.requests == [G("bef"), S(x=1), G("aff"), S(ROLL=True), G("bef"), S(x=2), G("aff"), S()]


def test_stop_inside_a_batch(value_server, tmp_path):
    srv = value_server()
    root = make_root(srv, tmp_path, {"!x": rc.vol(list(range(1, 11)))}, chunk=4, ahead=["!x"], bef=(), aff=())
    root.POINT["*halt"] = "self.stop() if $!x == 2 else 0"
    root.run(action=rc.Root.run_action_ahead)
    # the ahead values of the whole first batch went out; only two of its points were measured
    assert srv.requests == [S(x=1), S(x=2), S(x=3), S(x=4), S(ROLL=True), S()]
    assert recorded(root, "!x") == [1, 2] and root.action_setting_bay == []


# ---------------------------------------------------------------- second batched loop

def test_ahead2_pairs_and_normal_keys(value_server, tmp_path, capsys):
    srv = value_server()
    root = make_root(srv, tmp_path, {"!xa": rc.vol([1, 2, 3, 4, 5]), "!z": "${!xa} + 100"},
                     ahead=[("!xa", "!xn"), ["!z", "!xn"]])
    root.ACTIONS = ["act"]
    root.run(mode="A")
    measure = lambda **d: [S(**d), G("act")]
    assert srv.requests == [
        G("bef"), S(xa=1, z=101), S(xa=2, z=102), G("aff"),
        *measure(ROLL=True, xn=None), *measure(xn=None),
        G("bef"), S(xa=3, z=103), S(xa=4, z=104), G("aff"),
        *measure(xn=None), *measure(xn=None),
        G("bef"), S(xa=5, z=105), G("aff"),
        *measure(xn=None),
    ]
    assert recorded(root, "!xa") == [1, 2, 3, 4, 5]
    assert root.AHEAD_DICT == {"!xa": "!xn", "!z": "!xn"} and root.action_setting_bay == []
    assert root.Temp["!xn"] is None and root.Temp["!z"] == 105


def test_ahead2_returns_data_and_ignores_progress(value_server, tmp_path):
    srv = value_server()
    root = make_root(srv, tmp_path, {"!x": rc.vol([1, 2, 3])}, chunk=50, ahead=[("!x", "n")], bef=(), aff=())
    root.run(mode="N")
    data = root.run_action_ahead2(0, True, None)
    assert data == {"!x": [1, 2, 3]} and root.DATA is data
    assert root.Temp["n"] is None


def test_ahead2_refuses_a_bad_pair_before_any_point(value_server, tmp_path):
    srv = value_server()
    root = make_root(srv, tmp_path, {"!x": rc.vol([1])}, ahead=[("!x", "n", "extra")])
    with pytest.raises(ValueError, match="too many values to unpack"):
        root.run(mode="A")
    assert srv.sets() == []  # nothing beyond the run's set-up was sent


@pytest.mark.parametrize("mode, loop", [
    ("A", "ahead2"), ("brt", "ahead2"), ("Brrrrt", "ahead2"), ("xbrrrtx", "ahead2"),
    ("N", "normal"), ("n", "normal"), ("B", "normal"), ("", "normal"),
])
def test_mode_word_selects_the_loop(value_server, tmp_path, mode, loop):
    calls = []

    class Recording(rc.Root):
        def run_action(self, idx=0, RET_DATA=False, progress=None):
            calls.append(("normal", idx))

        def run_action_ahead2(self, idx=0, RET_DATA=False, progress=None):
            calls.append(("ahead2", idx))

    srv = value_server()
    root = Recording(srv.addr, 3000)
    root.SAVE_PATH_MAJ = str(tmp_path)
    root.base.update({"a": 1, "!x": rc.vol([1])})
    root.run(mode=mode, run_whole=False)
    assert calls == [(loop, 1)]
    root.run(mode=mode, action=lambda r, i: calls.append(("action", i)))
    assert calls[-1] == ("action", 0)


# ---------------------------------------------------------------- optimiser hooks

def opt_root(srv, tmp_path):
    root = make_root(srv, tmp_path, {"!s": 5, "!p0": rc.opt(0), "!p1": rc.opt(1)}, bef=(), aff=())
    root.POINT["resp"] = "($!p0 - 1) ** 2 + ($!p1 + 2) ** 2 + 3"
    return root


def test_optimiser_session_with_opt_function2(value_server, tmp_path):
    from scipy.optimize import minimize

    srv = value_server()
    root = opt_root(srv, tmp_path)
    seen = []

    def handler(r):
        seen.append(r)
        return r.DATA["resp"][-1]

    assert root.setup_opt("N", handler) is None
    assert root.cz == 1 and root.dirty is True and list(root.opts) == ["!p0", "!p1"]
    result = minimize(root.opt_function2, [0.0, 0.0], method="Nelder-Mead", options={"xatol": 1e-4, "fatol": 1e-8})
    assert result.x == pytest.approx([1, -2], abs=1e-3) and result.fun == pytest.approx(3)
    n = root.globals["_iter_n"]
    assert n == result.nfev and all(r is root for r in seen)
    # one point per evaluation, written at once (cz 1), numbered by the evaluation counter
    assert recorded(root, "_iter_n") == list(range(1, n + 1))
    assert recorded(root, "resp")[-1] == pytest.approx(root.DATA["resp"][-1])
    # the static setting went out with the first evaluation only; the roll token only then too
    points = [d for d in srv.sets() if "p0" in d]
    assert "s" in points[0] and all("s" not in d for d in points[1:])
    assert points[0]["ROLL"] is True and all("ROLL" not in d for d in points[1:])
    assert root.roll is False and root.dirty is False
    root.set_iter_zero()
    assert root.globals["_iter_n"] == 0


def test_opt_function_hands_the_data_and_starts_at_the_dynamic_part(value_server, tmp_path):
    srv = value_server()
    root = opt_root(srv, tmp_path)
    root.setup_opt("N")
    assert root.opt_function([1, -2]) == 0  # the default handler
    got = []
    root.data_handle_function = lambda data: got.append(data) or 42
    assert root.opt_function([2, 0]) == 42
    assert got == [{"_iter_n": [0], "resp": [8]}]
    assert all("s" not in d for d in srv.sets()) and root.dirty is True
    assert "opt_function2" in rc.Root.setup_opt.__doc__ and "Nelder-Mead" in rc.Root.setup_opt.__doc__
    assert rc.Root.opt_function.__doc__ and rc.Root.opt_function2.__doc__
