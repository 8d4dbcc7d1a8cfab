import importlib
import os
import pickle

import pytest

from kelvra.Utils import common as cm


@pytest.mark.parametrize("text, expected", [("", ""), ("a", "a-"), ("a-", "a-"), ("a-b", "a-b-")])
def test_dash(text, expected):
    assert cm.dash(text) == expected
    assert cm.dash(cm.dash(text)) == expected


@pytest.mark.parametrize(
    "path, slash, noslash",
    [("/", "/", "/"), ("a", "a/", "a"), ("a/", "a/", "a"), ("a//", "a/", "a"), ("/x/y", "/x/y/", "/x/y"), ("", "", "")],
)
def test_slashes(path, slash, noslash):
    assert cm.os_slash(path) == slash
    assert cm.os_noslash(path) == noslash
    assert cm.os_slash(cm.os_slash(path)) == slash


@pytest.mark.parametrize("key, expected", [("!a-b", "a-b"), ("a-b", "a-b"), ("a!b", "a!b")])
def test_offrep_drops_climax_mark_only(key, expected):
    assert cm.offrep(key) == expected
    assert cm.offrep(cm.offrep(key)) == expected


def test_get_iter_is_a_stable_list():
    assert cm.get_iter(range(3)) == [0, 1, 2]
    assert cm.get_iter(lambda: (1, 2)) == [1, 2]
    values = [3, 4]
    assert cm.get_iter(values) == cm.get_iter(values) == [3, 4]


class Tagged:
    __maj_type__ = "VLX"
    __mnr_type__ = "vol"


class Weird:
    @property
    def __maj_type__(self):
        raise RuntimeError


def test_type_tags_never_raise():
    assert cm.isit(Tagged(), "VLX") and cm.m_isit(Tagged(), "vol")
    assert not cm.isit(Tagged(), "IEV") and not cm.m_isit(Tagged(), "opt")
    assert not cm.isit(1, "VLX") and not cm.m_isit(None, "vol")
    assert not cm.isit(Weird(), "VLX")


def test_dict2attr_defaults_then_section():
    class O:
        pass

    o = O()
    pairs = [["A", 1], ["B", "x"]]
    cm.dict2attr(o, pairs, {})
    assert (o.A, o.B) == (1, "x")
    cm.dict2attr(o, pairs, {"B": "y"})
    assert (o.A, o.B) == (1, "y")


def test_dkd_keeps_dict():
    d = {"a": 1}
    assert cm.dkd(d, "a", 0) == 1 and cm.dkd(d, "b", 0) == 0 and d == {"a": 1}


def test_classes_survive_reload_and_pickle():
    op_cls, error_cls = cm.OP, cm.ERROR
    req = cm.OP(cm.OP.SET, {"a": 1})
    cm.rl(cm)
    assert cm.OP is op_cls and cm.ERROR is error_cls
    back = pickle.loads(pickle.dumps(req))
    assert type(back) is cm.OP and back.op == cm.OP.SET != cm.OP.GET and back.d == {"a": 1}
    for obj in (cm.ERROR("bad"), cm.SEL_ACT(True, 3), cm.MSET({"a": cm.MSET({"b": 2})})):
        again = pickle.loads(pickle.dumps(obj))
        assert type(again) is type(obj)
    assert cm.isit(cm.ERROR("x"), cm.ERROR.__maj_type__)
    assert dict(cm.MSET({"a": 1}).items()) == {"a": 1}


def test_files(tmp_path):
    cm.mkdir(str(tmp_path / "a" / "b"))
    cm.mkdir(str(tmp_path / "a" / "b"))
    (tmp_path / "f.txt").write_text("x")
    cm.cp(str(tmp_path / "f.txt"), str(tmp_path / "new" / "g.txt"))
    assert (tmp_path / "new" / "g.txt").read_text() == "x"
    cm.cpr(str(tmp_path / "new"), str(tmp_path / "copy"))
    assert (tmp_path / "copy" / "g.txt").exists()


def test_get_class():
    assert cm.get_class("collections", "OrderedDict") is importlib.import_module("collections").OrderedDict
    with pytest.raises(AttributeError, match="Nope"):
        cm.get_class("collections", "Nope")
    with pytest.raises(ModuleNotFoundError):
        cm.get_class("no_such_module_here", "X")
