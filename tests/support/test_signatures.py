"""inspect.signature and help() show the parameters, defaults and declared types of the modules'
functions and methods, as they would for the same functions written in Python."""

import inspect
import pydoc

import pytest

from kelvra import _probe as probe
from kelvra.Base import run_core as rc
from kelvra.Base import servers
from kelvra.Utils import h5_store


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
