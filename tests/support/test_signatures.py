"""inspect.signature and help() show the parameters, defaults and declared types of the modules'
functions and methods, as they would for the same functions written in Python; the defaults and
annotations the functions hold; and the order in which module and class bodies bind their names."""

import inspect
import pydoc

import pytest
from PyQt5 import QtWidgets

from kelvra import _probe as probe
from kelvra.Base import run_core as rc
from kelvra.Base import servers
from kelvra.DataView import record_viewer as rv
from kelvra.Utils import grapher, h5_store
from kelvra.Utils import settings_codec as sc
from kelvra.Utils.multicharter import charter, mulgrapher


def _controller():
    return rc.Root("127.0.0.1:1", 10)


@pytest.mark.parametrize(
    "get, expected",
    [
        (lambda: rc.Root.run, "(self, Choose='A', block=True, mode='N', run_whole=True, action=None)"),
        (lambda: rc.Root.load_dir, "(self, path, prx='')"),
        (lambda: rc.Root.load, "(self, d, prx: str = '')"),
        (lambda: rc.Root.gen, "(self, stack: list = [], idx: int = 0, tp: int = -1)"),
        (lambda: rc.Root.__init__, "(self, addr, TIMEOUT=6666)"),
        # bound through __get__: self is dropped, as for a Python method
        (lambda: _controller().gen, "(stack: list = [], idx: int = 0, tp: int = -1)"),
        (lambda: _controller().load_dir, "(path, prx='')"),
        (lambda: rc.quiet_bar_replace, "(a, *b, **c)"),
        (lambda: rc.get_vols_iev, "(cur, subStr='', w='vol') -> dict"),
        (lambda: h5_store.load, "(fn: str)"),
        (lambda: h5_store.append_able, "(fn: str, vols: dict = {}, pn_: list = []) -> bool"),
        (lambda: servers.Server.__init__, "(self, branch: str = 'main')"),
        (lambda: servers.Server("side").setitem, "(ks_, v)"),
        (lambda: probe.star, "(a, *args, k=None, **kw)"),
        (lambda: probe.typed, "(d: dict, l: list, s: str, i: int)"),
    ],
)
def test_signature(get, expected):
    assert str(inspect.signature(get())) == expected


def test_signature_follows_changed_defaults_and_annotations():
    f = probe.make_selfref_class().kind
    assert str(inspect.signature(f)) == "(self, of=<class 'kelvra._probe.Selfref'>)"
    f.__defaults__ = (3,)
    f.__annotations__ = {"of": int, "return": str}
    assert str(inspect.signature(f)) == "(self, of: int = 3) -> str"
    f.__defaults__ = None
    assert str(inspect.signature(f)) == "(self, of: int) -> str"
    # a signature set on the function is the one shown, as for a Python function
    f.__signature__ = inspect.Signature()
    assert str(inspect.signature(f)) == "()"


def test_bound_signature_binds_like_the_call():
    sig = inspect.signature(_controller().run)
    bound = sig.bind("B", block=False)
    bound.apply_defaults()
    assert bound.arguments == {"Choose": "B", "block": False, "mode": "N", "run_whole": True, "action": None}


def test_help_shows_the_signature():
    text = pydoc.render_doc(rc.Root.load_dir, renderer=pydoc.plaintext)
    assert "load_dir(self, path, prx='')" in text
    text = pydoc.render_doc(rc.Root, renderer=pydoc.plaintext)
    assert "run(self, Choose='A', block=True, mode='N', run_whole=True, action=None)" in text


class Same:
    """An expected default that is this very object (not an equal copy)."""

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return other is self.obj

    def __repr__(self):
        return "Same(%r)" % (self.obj,)


# (function, its __defaults__; a trailing ... leaves the defaults after those given unchecked)
@pytest.mark.parametrize(
    "get, expected",
    [
        (lambda: sc.dumps, (0,)),
        (lambda: sc.dumpList, None),
        (lambda: sc.read, None),
        (lambda: h5_store.create_basic, ({}, [])),
        (lambda: h5_store.append_able, ({}, [])),
        (lambda: h5_store.print_tree_rec, (0,)),
        (lambda: rc.get_vols_iev, ("", "vol")),
        (lambda: rc.get_vols_kiev, ("vol",)),
        (lambda: rc.RK.__init__, (-1, "")),
        *[(lambda name=name: getattr(rc, name), None)
          for name in ("get_key", "have_key", "spk", "do_nums", "popn", "to_global_ref_str")],
        (lambda: rc.Root.__init__, (6666,)),
        (lambda: rc.Root.run, ("A", True, "N", True, None)),
        (lambda: rc.Root.run_action, (0, False, Same(rc.tqdm))),
        (lambda: rc.Root.setup_opt, ("A", ...)),
        (lambda: rc.Root.dict_to_root_rec, ("",)),
        (lambda: rc.Root.load, ("",)),
        (lambda: rc.Root.load_dir, ("",)),
        (lambda: rc.Root.decide_run_keys, (0, {})),
        (lambda: rc.Root.gen, ([], 0, -1)),
        (lambda: rc.Root.gen_rec, ([], 0, -1)),
        (lambda: grapher.RTP.__init__, ("Real time measurement",)),
        (lambda: mulgrapher.MainWindow.__init__, (3, 350, Same(mulgrapher.chart_style_colors))),
        (lambda: charter.PW.__init__, (None, 300)),
        (lambda: rv.LogBrowser.__init__, ("Log Browser",)),
        (lambda: rv.LogBrowser.log_list_left_double_click, (0,)),
        (lambda: rv.weight_item, (2,)),
    ],
)
def test_defaults(get, expected):
    got = get().__defaults__
    if expected and expected[-1] is ...:
        expected = expected[:-1]
        got = got[: len(expected)]
    assert got == expected


@pytest.mark.parametrize(
    "get, expected",
    [
        (lambda: h5_store.append_able, {"return": bool}),
        (lambda: rv.weight_item, {"a": QtWidgets.QListWidgetItem, "w": int}),
        (lambda: rv.create_new_item, {"name": str, "return": QtWidgets.QListWidgetItem}),
        (lambda: rv.dim1_widget.set_data, {"fn": str}),
    ],
)
def test_annotations(get, expected):
    assert get().__annotations__ == expected


# The names in the order the imports bound them, taken when this file is imported, before any test runs:
# a test that removes a name and puts it back (as the module-name tests do) moves it to the end.
BOUND = {body: dict(vars(body)) for body in (grapher, h5_store, rc, rv, rc.Root, grapher.RTP)}


def names_of(body):
    return list(BOUND[body])


def public_names(module):
    return [n for n in names_of(module) if not n.startswith("__")]


def method_names(cls):
    return [n for n, v in BOUND[cls].items() if callable(v)]


# Names a body binds, as a whole ("all"), as its start or end ("first", "last"), as a run of neighbours
# ("run") or in this order with other names in between ("in order").
@pytest.mark.parametrize(
    "names, expected, how",
    [
        (lambda: public_names(grapher), [
            "cm", "INSTR", "mp", "QtGui", "QtCore", "QtWidgets", "Qt", "pg", "np", "style",
            "Clear", "PRoll", "CN", "Angle", "Points", "Traces", "rotate", "SNAP", "RTP",
        ], "all"),
        (lambda: public_names(h5_store), [
            "cm", "os", "h5py", "np", "NAME_OF_VOLS", "NAME_OF_VOL_NAMES", "NAME_OF_CN", "LOG_NAME",
            "DATA_MATRIX_NAME", "DATA_MATRIX_DIM_NAME", "LOGS_NAME", "TABS", "IMPORTANT", "DIM1_CODE",
            "DIM2_CODE", "FREE_CODE", "LOCK_WAIT", "ATTR_LOCK_WAIT", "dir_choices", "print_tree", "print_tree_rec",
            "get_vnames", "create_basic",
            "load_basic", "append_able", "log_key_choices", "type_shoot", "dim", "vols_len", "dim_size",
            "decide_type_r", "decide_type", "vol_write", "load_vol", "data_write", "load_data", "ser_to_shape",
            "load_log", "set_attr", "get_attr", "give_back_room", "load", "_read_with",
        ], "all"),
        (lambda: names_of(rc), (
            "Iterable threading time os regex np tqdm cm settings_codec h5_store zmq mp PAUSE_TIME "
            "empl empd quiet_bar_replace shift_climax climax_check opt vol vlin vspn vstp "
            "nums words ref1 ref2 ref3 ref4 ref5 brrrt nreps "
            "do_nums spk clix no_clix spdash spdash1 jnk slash noslash_front noslash_back noslash dot nodot "
            "InConsistentException incost_exception get_key get_key_list on_set_get_key on_set_get_key_list "
            "get_key_str set_key_value set_key_list set_key_str on_set_key_value on_set_key_list on_set_key_str "
            "have_key have_key_list resolve_local_key_list resolve_local_key_str have_key_str have_local_key_str "
            "ref_str get_refs get_refs_mach _resolve_path_ expand_settings IEV isiev toiev "
            "is_outer_ref_list is_outer_ref_str is_self_ref_str is_brother_ref_str brother_ref_str handle_refs "
            "mark_ref_rec mark_ref_extra clear_ref_kiev load_ref_kiev clear_ref_liev load_ref_liev "
            "topo_KAHN_dict_iev topo_KAHN_list_iev topo_KAHN clear_vol_dict set_vol_dict mark_vol_dict "
            "topo_VOL_split topo_VOL_dict get_vols_iev get_vols_kiev dfs_create_list locate_cab "
            "DICT MDICT to_global_ref_str to_global_ref_dict to_global_ref_list popn RK Root"
        ).split(), "in order"),
        (lambda: names_of(rc), (
            "expand_settings IEV isiev toiev is_outer_ref_list is_outer_ref_str is_self_ref_str "
            "is_brother_ref_str brother_ref_str handle_refs mark_ref_rec mark_ref_extra clear_ref_kiev "
            "load_ref_kiev clear_ref_liev load_ref_liev topo_KAHN_dict_iev topo_KAHN_list_iev topo_KAHN "
            "clear_vol_dict set_vol_dict mark_vol_dict topo_VOL_split topo_VOL_dict get_vols_iev get_vols_kiev "
            "dfs_create_list locate_cab DICT"
        ).split(), "in order"),
        (lambda: names_of(rv), [
            "cm", "h5_store", "QApplication", "Path", "time", "FigureCanvas", "NavigationToolbar", "Figure",
            "style", "theEnterKey", "leftKey", "rightKey", "FontVisible", "FontNormal", "FontValuable",
            "FontImportant", "DispChoices", "weight_item", "valuable", "get_dirs", "create_new_item",
            "dim1_widget", "dim2_widget", "LogBrowser",
        ], "in order"),
        (lambda: method_names(rc.Root), [
            "__init__", "ctx", "connect", "sdrc", "wmethod", "wbash", "qmethod", "qbash", "keys", "__setitem__",
            "map", "set", "__getitem__", "eval_hier", "eval_str", "eval_str_tmp", "keep",
        ], "first"),
        (lambda: method_names(rc.Root), ["__del__"], "last"),
        (lambda: method_names(rc.Root), ["dict_to_root_rec", "load", "load_dir", "am"], "run"),
        (lambda: names_of(grapher.RTP), ["actions", "keyPressEvent"], "run"),
    ],
)
def test_body_order(names, expected, how):
    got = names()
    if how == "all":
        assert got == expected
    elif how == "first":
        assert got[: len(expected)] == expected
    elif how == "last":
        assert got[-len(expected):] == expected
    elif how == "run":
        start = got.index(expected[0])
        assert got[start : start + len(expected)] == expected
    else:
        assert sorted(expected, key=got.index) == expected
