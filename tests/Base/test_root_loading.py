"""Loading settings documents and settings directories into the run controller Root."""

import importlib
import json
import os
import sys
import uuid

import numpy as np
import pytest

from kelvra.Base import run_core as rc


def write_tree(base, files):
    """Creates `files` (relative path -> text, dict written as settings text, None for a directory)."""
    for rel, content in files.items():
        path = base / rel
        if content is None:
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(content) if isinstance(content, dict) else content)
    return base


def state(r):
    return (dict(r.base), dict(r.defs), list(r.exos), dict(r.globals), list(r.BEF), list(r.AFF), list(r.AHEAD),
            r.DELAY)


# ---------------------------------------------------------------- argument types

def test_argument_types(root):
    class Text(str):
        pass

    for bad, got in [(None, "NoneType"), (Text("p"), "Text"), (1, "int")]:
        with pytest.raises(TypeError) as info:
            root.load({"STAGING": {"a": 1}}, bad)
        assert str(info.value) == "Argument 'prx' has incorrect type (expected str, got %s)" % got
    assert root.base == {}
    with pytest.raises(TypeError):
        root.am({"m": "x"})


# ---------------------------------------------------------------- one document

@pytest.mark.parametrize("value, loaded", [(False, False), (0, False), (0.0, False), (True, True), (None, True),
                                           ("no", True), (1, True)])
def test_connect(root, value, loaded):
    before = state(root)
    root.load({"CONNECT": value, "MAP": {"a": "b"}, "STAGING": {"k": 1}, "BEF": ["x"], "RUN": {"DELAY": 3}})
    if loaded:
        assert root.base == {"k": 1} and dict(root.defs) == {"a": "b"} and root.BEF == ["x"] and root.DELAY == 3
    else:
        assert state(root) == before


def test_keywords_apply_in_fixed_order(root):
    # Written in the reverse of the order in which they take effect.
    doc = {
        "AHEAD": ["h"], "AFF": ["f"], "BEF": ["b"], "RUN": {"DELAY": 2}, "ORDER": [["k", "j"]],
        "IMPORT_ONCE": {}, "IMPORT": {}, "STAGING": {"a-x": 1, "k": "$j + 1", "j": 2},
        "STAGING_IMMEDIATE": {"i": "$q"}, "NAME": "B", "MAP": {"a": "dev"},
    }
    root.vb["q"] = 5
    root.load(doc, "A")
    # MAP before STAGING; NAME before both sections and ORDER; the section's own keys are prefixed.
    assert root.base == {"A-B-i": 5, "dev-x": 1, "A-B-k": "${A-B-j} + 1", "A-B-j": 2}
    assert root.exos == [["A-B-k", "A-B-j"]]
    assert (root.BEF, root.AFF, root.AHEAD, root.DELAY) == (["b"], ["f"], ["h"], 2)


@pytest.mark.parametrize(
    "prx, name, key, stored",
    [
        ("A", "B", "k", "A-B-k"),
        ("A-", "B", "!k", "!A-B-k"),
        ("", "B", "k", "B-k"),
        ("", None, "k", "k"),
        ("dev-", None, "!volt", "!dev-volt"),
        ("dev", None, "volt", "dev-volt"),
        ("", None, "!volt", "!volt"),
    ],
)
def test_section_prefix(root, prx, name, key, stored):
    doc = {"STAGING": {key: 1}}
    if name is not None:
        doc["NAME"] = name
    root.load(doc, prx)
    assert root.base == {stored: 1}


def test_alias_map_merge_and_mapped_keys(root):
    root.load({"MAP": {"m": "motor", "n": {"x": "nx"}}})
    root.load({"MAP": [("n", "other")]})  # whole entries replaced, names stored as written
    assert dict(root.defs) == {"m": "motor", "n": "other"}
    root.load({"MAP": {"a-b": "c"}})
    assert "a-b" in dict(root.defs)
    root.load({"STAGING": {"m-speed": 1, "!m-volt": 2, "x": 3}, "ORDER": [["m-speed", "x"]]}, "P")
    assert root.base == {"motor-speed": 1, "!motor-volt": 2, "P-x": 3}
    assert root.exos == [["P-m-speed", "P-x"]]  # order keys are not mapped


def test_references_made_global_in_place(root):
    root.load({"MAP": {"m": "motor"}})
    inner = {"q": ["${b}", "$m-v", 3, "$elsewhere/k"], "r": "$b/x"}
    section = {"b": 1, "c": "$b * 2", "e": "$zz + 1", "n": inner, "l": ["$c", {"d": "$!b"}]}
    root.load({"STAGING": section}, "P")
    assert root.base["P-c"] == "${P-b} * 2"
    assert root.base["P-e"] == "$zz + 1"
    assert root.base["P-n"] is inner and inner == {"q": ["${P-b}", "${motor-v}", 3, "$elsewhere/k"], "r": "$b/x"}
    assert root.base["P-l"] is section["l"] and section["l"] == ["${P-c}", {"d": "$!b"}]
    inner["later"] = 1  # the tree shares the caller's containers
    assert root["P-n/later"] == 1


class FloatSub(float):
    pass


def test_only_plain_values_are_stored(root):
    root.load({"STAGING": {"t": (1, 2), "c": 1j, "i": 1, "f": 1.5, "b": True, "none": None, "s": "x",
                           "np": np.float64(1), "arr": np.zeros(2), "fs": FloatSub(1), "v": rc.vol([1])}})
    assert root.base == {"i": 1, "f": 1.5, "b": True, "none": None, "s": "x"}


def test_staging_immediate_evaluated(root):
    root.ctx(vol=rc.vol)
    root.vb["a"] = 4
    root.load({"STAGING_IMMEDIATE": {"i": "1+1", "r": "$a * 2k", "l": ["2*3", "'t'", 5], "d": {"x": "None"},
                                     "n": "np.float64(2)", "v": "vol([1, 2])", "t": "(1,)"}}, "P")
    assert root.base == {"P-i": 2, "P-r": 8000, "P-l": [6, "t", 5], "P-d": {"x": None}}


def test_predo_reads_each_key(root, scripted_server):
    srv = scripted_server("v1", "v2")
    r = rc.Root(srv.addr, 2000)
    r.load({"NAME": "N", "PREDO": ["dev-a", "!b"]}, "P")
    assert srv.wait()
    assert [(q.op, q.d) for q in srv.requests] == [("GET", ["dev-a"]), ("GET", ["!b"])]
    assert r.base == {}
    # Anything but a list sends nothing (the controller's server never answers).
    root.load({"PREDO": "ab"})
    root.load({"PREDO": {"a": 1}})


@pytest.fixture
def user_module(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path))
    made = []

    def make():
        name = "kelvra_user_%s" % uuid.uuid4().hex[:8]
        (tmp_path / (name + ".py")).write_text("COUNT = globals().get('COUNT', 0) + 1\nvalue = 3\n_hidden = 4\n")
        made.append(name)
        importlib.invalidate_caches()
        return name

    yield make
    for name in made:
        sys.modules.pop(name, None)


def test_import_and_import_once(root, user_module):
    a, b, c = user_module(), user_module(), user_module()
    root.load({"IMPORT": {a: "ma"}, "IMPORT_ONCE": {b: "mb"}})
    assert root.globals["ma"] is sys.modules[a] and root.globals["mb"] is sys.modules[b]
    assert sys.modules[a].COUNT == 2 and sys.modules[b].COUNT == 1  # IMPORT reloads, IMPORT_ONCE does not
    assert root.eval_str("ma.value + mb.value") == 6
    root.load({"IMPORT_ONCE": {c: ""}})  # an empty alias copies every name, underscored ones too
    assert root.globals["value"] == 3 and root.globals["_hidden"] == 4 and root.globals["__name__"] == c
    root.load({"IMPORT": {a: "ma"}})
    assert sys.modules[a].COUNT == 3


@pytest.mark.parametrize(
    "section, error",
    [
        ("list", TypeError),
        ({"__missing_module_for_test__": "m"}, ModuleNotFoundError),
        ("none-alias", TypeError),
    ],
)
def test_import_failures(root, user_module, section, error):
    name = user_module()
    if section == "list":
        section = [name]
    elif section == "none-alias":
        section = {name: None}
    with pytest.raises(error):
        root.load({"IMPORT": section})


def test_order_pairs(root):
    root.load({"ORDER": [["a", "b", "c"], ["d"], [], "xy", ["!s", "t"]]}, "P")
    assert root.exos == [["P-a", "P-b"], ["P-b", "P-c"], ["P-x", "P-y"], ["!P-s", "P-t"]]
    root.load({"ORDER": [["a", "b"]]})
    assert root.exos[-1] == ["a", "b"]
    with pytest.raises(TypeError):
        root.load({"ORDER": [1]})


def test_run_section(root):
    root.load({"RUN": {"DELAY": 2, "POINT": {"p": "1"}, "CHARTER": "plot"}})
    assert root.DELAY == 2 and root.POINT == {"p": "1"} and root.CHARTER == "plot"
    assert root.TOKEN_KEY == "ROLL" and root.CHUNK_SIZE == 50


def test_batch_key_lists(root):
    bef = root.BEF
    root.load({"BEF": ["a"], "AFF": ["b"], "AHEAD": ["c"]})
    root.load({"BEF": ["a2"], "AFF": ["b2"], "AHEAD": "xy"})
    assert root.BEF == ["a", "a2"] and root.BEF is not bef and bef == []
    assert root.AFF == ["b", "b2"] and root.AHEAD == ["c", "x", "y"]
    ahead = root.AHEAD
    root.load({"AHEAD": ("z",)})
    assert root.AHEAD is ahead and ahead[-1] == "z"
    with pytest.raises(TypeError):
        root.load({"BEF": "text"})
    assert root.BEF == ["a", "a2"]


def test_loading_twice_repeats(root):
    doc = {"STAGING": {"a": 1, "b": 2}, "ORDER": [["a", "b"]], "BEF": ["k"]}
    root.load(doc)
    root.base["a"] = 5
    root.load(doc)
    assert list(root.base) == ["a", "b"] and root.base["a"] == 1
    assert root.exos == [["a", "b"], ["a", "b"]] and root.BEF == ["k", "k"]


@pytest.mark.parametrize(
    "doc, error, message",
    [
        ({"STAGING": [1]}, AttributeError, None),
        ({"STAGING": None}, AttributeError, None),
        ({"STAGING": {"ok": 1, "a!b": 2}}, AssertionError, 'key "a!b" climax should only be at start'),
        ({"STAGING": {"ok": 1, "!!a": 2}}, AssertionError, 'key "!!a" could only have one climax'),
        ({"STAGING": {"ok": 1, "": 2}}, IndexError, None),
        ({"STAGING": {"ok": 1, "missing/x": 2}}, Exception, 'Root-set key : "P-missing/x"\n\'P-missing\''),
        ({"MAP": 5}, TypeError, None),
        ({"NAME": 5}, TypeError, None),
    ],
)
def test_load_failures_keep_earlier_steps(root, doc, error, message):
    with pytest.raises(error) as info:
        root.load(doc, "P")
    if message is not None:
        assert str(info.value) == message
    if isinstance(doc.get("STAGING"), dict):
        assert root.base == {"P-ok": 1}


def test_document_without_keys(root):
    with pytest.raises(AttributeError):
        root.load(["STAGING"])


# ---------------------------------------------------------------- directories

def test_walk_order_prefixes_and_skipped_entries(root, tmp_path):
    top = write_tree(tmp_path / "top", {
        ".hidden.json": "{ not json",
        ".git/bad.json": "{",
        "10-first/a.json": {"STAGING": {"k": 1}},
        "2-stage/1-motor/m.json": {"STAGING": {"speed": "$acc * 2", "acc": 3}},
        "2-stage/s.json": {"NAME": "x", "STAGING": {"k": 2}},
        "A.PY": "raise RuntimeError('not a script')",
        "C.json": {"STAGING": {"c": 1}},
        "a.py": "seen.append('a.py')\nfrom_a = len(seen)\n",
        "b.JSON": "{",
        "b.json": {"STAGING": {"b": "$c"}},
        "dir.json/d.json": {"STAGING": {"q": 1}},
        "happy": "seen.append('happy')\n",
        "notes.txt": "ignored",
        "x-y-z/z.json": {"STAGING": {"w": 0}},
        "x-y-/e.json": {"STAGING": {"e": 0}},
        "xjson": {"STAGING": {"xj": 1}},
    })
    root.ctx(seen=[])
    assert root.load_dir(str(top)) is None
    assert list(root.base.items()) == [
        ("first-k", 1), ("motor-speed", "${motor-acc} * 2"), ("motor-acc", 3), ("stage-x-k", 2), ("c", 1),
        ("b", "$c"), ("dir.json-q", 1), ("e", 0), ("z-w", 0), ("xj", 1),
    ]
    assert root.globals["seen"] == ["a.py", "happy"] and root.globals["from_a"] == 1


def test_walk_prefix_given_applies_to_own_files_only(root, tmp_path):
    top = write_tree(tmp_path / "top", {"a.json": {"STAGING": {"k": 1}}, "sub/b.json": {"STAGING": {"k": 2}}})
    root.load_dir(str(top) + os.sep, "P")
    assert root.base == {"P-k": 1, "sub-k": 2}


def test_scripts_share_the_namespace(root, tmp_path):
    top = write_tree(tmp_path / "top", {
        "1.py": "base_val = 2\ndef f():\n    return g() + base_val\ndef g():\n    return 10\n",
        "2.py": "derived = base_val * 3\nroot.DELAY = f()\n",
        "3.json": {"STAGING_IMMEDIATE": {"d": "derived + 1"}},
    })
    root.load_dir(str(top))
    assert root.globals["derived"] == 6 and root.DELAY == 12 and root.base == {"d": 7}
    assert root.eval_str("f()") == 12


def test_macros_first_definition_wins(root, tmp_path):
    table = {"x": 1, "y": 2}
    root.load_dir(str(write_tree(tmp_path / "one", {
        "a.json": {"MACRO": {"m": "x"}, "STAGING": {"v::$m": table}},
        "b.json": {"MACRO": {"m": "y", "n": "y"}, "STAGING": {"w::$m": table, "u::$n": table}},
        "c.json": {"CONNECT": False, "MACRO": {"p": "y"}, "STAGING": {"z": 1}},
    })))
    assert root.base == {"v": 1, "w": 1, "u": 2}
    assert root.MACROS == {"m": "x", "n": "y", "p": "y"}
    root.am(m="y", q="x")  # later definitions win here
    assert root.MACROS["m"] == "y" and root.MACROS["q"] == "x"
    root.load_dir(str(write_tree(tmp_path / "two", {"d.json": {"MACRO": {"m": "x"}, "STAGING": {"t::$m": table}}})))
    assert root.base["t"] == 2 and root.MACROS["m"] == "y"


def test_nested_error_lines(root, tmp_path):
    top = write_tree(tmp_path / "top", {
        "0.json": {"STAGING": {"kept": 1}},
        "d1-one/d2-two/bad.json": "{ broken",
        "z.json": {"STAGING": {"never": 1}},
    })
    with pytest.raises(Exception) as info:
        root.load_dir(str(top))
    err = info.value
    lines = str(err).split("\n")
    assert lines[:4] == [
        " -root- reading directory 'd1-one'",
        " -root- reading directory 'd2-two'",
        " -root- reading file 'bad.json'",
        'during reading loading file : "%s"' % os.path.join(str(top), "d1-one", "d2-two", "bad.json"),
    ]
    chain = []
    while err is not None:
        chain.append(type(err))
        err = err.__cause__
    assert chain[:4] == [Exception, Exception, Exception, Exception] and issubclass(chain[-1], ValueError)
    assert root.base == {"kept": 1}


@pytest.mark.parametrize(
    "entry, content, lines",
    [
        ("s.py", "def f():\n    return g()\ndef g():\n    return 1\nf()\n", ["{path}", "name 'g' is not defined"]),
        ("m.json", {"MACRO": [1]}, ["m.json", "'list' object has no attribute 'items'"]),
        ("x.json", {"STAGING": {"v::$nomacro": {"a": 1}}}, ["x.json", 'during handling key "STAGING"']),
        ("y.json", {"STAGING": {"a!": 1}}, ["y.json", 'key "a!" climax should only be at start']),
    ],
)
def test_failing_entry_in_sub_directory(root, tmp_path, entry, content, lines):
    top = write_tree(tmp_path / "top", {"sub/" + entry: content})
    path = os.path.join(str(top), "sub", entry)
    with pytest.raises(Exception) as info:
        root.load_dir(str(top))
    got = str(info.value).split("\n")
    assert got[0] == " -root- reading directory 'sub'"
    assert got[1] == " -root- reading file '%s'" % lines[0].format(path=path)
    assert got[2] == lines[1]


@pytest.mark.skipif(sys.platform == "win32", reason="file names are not bytes there")
def test_error_line_names_undecodable_file(root, tmp_path):
    # A name with bytes that are not UTF-8 comes back from the listing with lone surrogates.
    top = tmp_path / "top"
    top.mkdir()
    name = os.fsdecode(b"bad\xff.json")
    (top / name).write_text("{ broken")
    with pytest.raises(Exception) as info:
        root.load_dir(str(top))
    assert type(info.value) is Exception
    assert str(info.value).split("\n")[0] == " -root- reading file '%s'" % name
    assert info.value.__cause__ is not None


def test_script_interrupt_passes_unwrapped(root, tmp_path):
    top = write_tree(tmp_path / "top", {"sub/s.py": "raise KeyboardInterrupt\n"})
    with pytest.raises(KeyboardInterrupt):
        root.load_dir(str(top))


def test_missing_directory_not_wrapped(root, tmp_path):
    with pytest.raises(FileNotFoundError):
        root.load_dir(str(tmp_path / "absent"))
