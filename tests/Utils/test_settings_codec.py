import json
import locale
import math
import os
import re
import textwrap

import pytest

from kelvra.Utils import settings_codec as sc

from processes import run_python


def file_bytes(text):
    """What a settings file holding `text` contains on this platform."""
    return text.replace("\n", os.linesep).encode(locale.getpreferredencoding(False))


def ordered(value):
    """An order-sensitive rendering of a value, for comparing member order as well as content."""
    return json.dumps(value, allow_nan=True)


# ---------------------------------------------------------------- writer


NESTED = {
    "name": "probe é",
    "n": -42,
    "big": 12345678901234567890,
    "reals": [1.0, -2.5, 1e-05, 1e16, 0.1],
    "flags": [True, False, None],
    "empty": {},
    "nothing": [],
    "grid": [[1, 2], [], {"x": "y"}],
    "sub": {"a": 1, "b": {"c": [1, 2.5]}},
}

NESTED_TEXT = "\n".join(
    [
        "{",
        '\t"name":"probe é",',
        '\t"n":-42,',
        '\t"big":12345678901234567890,',
        '\t"reals":[1.0,-2.5,1e-05,1e+16,0.1],',
        '\t"flags":[true,false,null],',
        '\t"empty":{',
        "\t},",
        '\t"nothing":[],',
        '\t"grid":[',
        "\t\t[1,2],",
        "\t\t[],",
        "\t\t{",
        '\t\t\t"x":"y"',
        "\t\t}",
        "\t],",
        '\t"sub":{',
        '\t\t"a":1,',
        '\t\t"b":{',
        '\t\t\t"c":[1,2.5]',
        "\t\t}",
        "\t}",
        "}",
    ]
)


def test_write_stores_the_exact_layout(tmp_path):
    path = tmp_path / "settings.json"
    assert sc.write(NESTED, str(path)) is None
    assert path.read_bytes() == file_bytes(NESTED_TEXT)
    assert sc.dumps(NESTED) == NESTED_TEXT
    back = sc.read(str(path))
    assert back == NESTED and ordered(back) == ordered(NESTED)


@pytest.mark.parametrize(
    "value, idt, text",
    [
        ({}, 0, "{\n}"),
        ({"a": {}}, 0, '{\n\t"a":{\n\t}\n}'),
        ([], 0, "[]"),
        ([1, "a", None, True, 2.5], 0, '[1,"a",null,true,2.5]'),
        ([[]], 0, "[\n\t[]\n]"),
        ({"l": [{"a": 1}]}, 0, '{\n\t"l":[\n\t\t{\n\t\t\t"a":1\n\t\t}\n\t]\n}'),
        ({"a": 1}, 2, '{\n\t\t\t"a":1\n\t\t}'),
        ([[1]], 1, "[\n\t\t[1]\n\t]"),
        (False, 0, "false"),
        (-0.0, 0, "-0.0"),
        (2**70, 0, "1180591620717411303424"),
    ],
)
def test_dumps_layout(value, idt, text):
    assert sc.dumps(value, idt) == text


@pytest.mark.parametrize(
    "text",
    ['say "hi"', "back\\slash", "line\nbreak\ttab\rcr\b\f", "\x00\x01\x1f", "C:\\temp\\x.json", '\\"'],
)
def test_texts_needing_escapes_are_written_as_json_and_read_back(tmp_path, text):
    assert sc.dumps(text) == json.dumps(text)
    assert sc.dumps({text: 1}) == "{\n\t" + json.dumps(text) + ":1\n}"
    path = tmp_path / "t.json"
    sc.write({text: [text]}, str(path))
    assert sc.read(str(path)) == {text: [text]}


def test_plain_and_unicode_texts_are_written_unchanged(tmp_path):
    text = "Ωmega 測定 😀 \x7f"
    assert sc.dumps(text) == '"' + text + '"'
    assert sc.dumps("\ud800") == '"\\ud800"'  # a lone surrogate has no encoded form; its escape has
    path = tmp_path / "u.json"
    sc.write([text, "\ud800"], str(path))
    assert sc.read(str(path)) == [text, "\ud800"]


def test_non_finite_reals_are_written_so_that_read_gives_them_back(tmp_path):
    value = {"r": [float("nan"), float("inf"), -float("inf"), 1.5]}
    assert sc.dumps(value) == '{\n\t"r":[NaN,Infinity,-Infinity,1.5]\n}'
    path = tmp_path / "n.json"
    sc.write(value, str(path))
    back = sc.read(str(path))["r"]
    assert math.isnan(back[0]) and back[1:] == [math.inf, -math.inf, 1.5]


class Sub(dict):
    pass


@pytest.mark.parametrize(
    "value, message",
    [
        ((1,), "cant dump <class 'tuple'> object"),
        ({"a": [1, {"b": {1, 2}}]}, "cant dump <class 'set'> object"),
        ({"a": Sub()}, "cant dump <class '%s.Sub'> object" % __name__),
        ({"a": {1: "x"}}, "dumpDict - cant hash <class 'int'> in json"),
        ([1j], "cant dump <class 'complex'> object"),
    ],
)
def test_refused_values(tmp_path, value, message):
    with pytest.raises(AssertionError) as err:
        sc.dumps(value)
    assert str(err.value) == message and err.value.__cause__ is None
    # A refused value leaves an existing settings file as it was.
    path = tmp_path / "keep.json"
    sc.write({"kept": True}, str(path))
    with pytest.raises(AssertionError, match="^" + re.escape(message) + "$"):
        sc.write(value, str(path))
    assert path.read_bytes() == file_bytes('{\n\t"kept":true\n}')


def test_scalar_writers_called_directly():
    assert sc.dumpNone(5, 0) == "null"
    assert sc.dumpBool(True, 9) == "true" and sc.dumpBool(False, 9) == "false"
    with pytest.raises(KeyError):
        sc.dumpBool("yes", 0)
    text = "already text"
    assert sc.dumpInt(text, 0) is text and sc.dumpFloat(text, 0) is text
    assert sc.dumpInt(-7, 0) == "-7" and sc.dumpFloat(1e-05, 0) == "1e-05"
    assert sc.dumpString(5, 0) == '"5"'
    assert sc.DBOOL == {True: "true", False: "false"}
    assert list(sc.DFUNC.items()) == [
        (type(None), sc.dumpNone), (bool, sc.dumpBool), (int, sc.dumpInt), (float, sc.dumpFloat),
        (str, sc.dumpString), (list, sc.dumpList), (dict, sc.dumpDict),
    ]


def test_writer_follows_the_module_tables(monkeypatch):
    mixed = dict(NESTED, esc=['a"b', {"k\n": float("nan")}], deep=[[[{"z": [{}]}]]])
    native = sc.dumps(mixed, 1)
    # The same tables in a new dictionary: every element now goes through DFUNC and dumps.
    monkeypatch.setattr(sc, "DFUNC", dict(sc.DFUNC))
    assert sc.dumps(mixed, 1) == native
    assert sc.dumpDict(mixed, 1) == native
    # A replaced entry is used at every depth, a replaced dumps by the container writers.
    sc.DFUNC[float] = lambda target, idt: "R%d" % idt
    assert sc.dumps({"a": [1.5, {"b": 2.5}]}) == '{\n\t"a":[\n\t\tR2,\n\t\t{\n\t\t\t"b":R3\n\t\t}\n\t]\n}'
    monkeypatch.undo()
    monkeypatch.setattr(sc, "dumps", lambda target, idt=0: "<%s>" % type(target).__name__)
    assert sc.dumpList([1, [2]], 0) == "[\n\t<int>,\n\t<list>\n]"
    assert sc.dumpDict({"a": None}, 0) == '{\n\t"a":<NoneType>\n}'


@pytest.mark.parametrize("name, call", [
    ("DFUNC", lambda path: sc.dumps([1])),
    ("DBOOL", lambda path: sc.dumps(True)),
    ("DBOOL", lambda path: sc.dumpBool(True, 0)),
    ("dumps", lambda path: sc.write({"a": 1}, path)),
    ("json", lambda path: sc.read(path)),
])
def test_writer_and_read_reach_module_names_when_called(tmp_path, monkeypatch, name, call):
    path = str(tmp_path / "s.json")
    sc.write({"a": [True]}, path)
    own = call(path)
    monkeypatch.delattr(sc, name)
    with pytest.raises(Exception) as err:
        call(path)
    first = err.value
    while first.__cause__ is not None:
        first = first.__cause__
    assert (type(first), str(first)) == (NameError, "name '%s' is not defined" % name)
    monkeypatch.undo()
    assert call(path) == own


def test_calls_with_too_many_or_too_few_arguments():
    with pytest.raises(TypeError, match=r"^dumpNone\(\) takes exactly 2 positional arguments \(1 given\)$"):
        sc.dumpNone(1)
    with pytest.raises(TypeError, match=r"^dumps\(\) takes at most 2 positional arguments \(3 given\)$"):
        sc.dumps(1, 0, 0)
    assert sc.dumps(target=[1], idt=0) == "[1]"


def test_deeply_nested_value_raises_recursion_error():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        sc.dumps(deep)
    with pytest.raises(RecursionError):
        sc.mux_dict(deep)


# ---------------------------------------------------------------- reader

DOCUMENT = """{"MACRO": {"mode": "fast"},
  "amp::$mode" : {"fast": {"gain": 2, "bw": 1e6}, "slow": {"gain": 10}},
  "::x": {"x": {"rate": 5, "name": "merged"}},
  "name": "first",
     "sweep": [{"f::y": {"y": 1.5, "z": 0}}, 3, "t"],
  "name": "second"}"""


def test_read_and_expand_a_document_with_macros(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text(DOCUMENT)
    doc = sc.read(str(path))
    # A member name given twice keeps its last value at the place of its first occurrence.
    assert list(doc) == ["MACRO", "amp::$mode", "::x", "name", "sweep"] and doc["name"] == "second"
    assert doc["amp::$mode"]["fast"]["bw"] == 1e6 and type(doc["amp::$mode"]["fast"]["bw"]) is float
    expanded = sc.mux_dict(doc, doc["MACRO"])
    expected = {
        "MACRO": {"mode": "fast"},
        "amp": {"gain": 2, "bw": 1000000.0},
        "rate": 5,
        "name": "second",
        "sweep": [{"f": 1.5}, 3, "t"],
    }
    assert expanded == expected and ordered(expanded) == ordered(expected)
    # Containers are new, other values the very objects read; the document is left as it was.
    assert expanded["sweep"][2] is doc["sweep"][2] and expanded["MACRO"] is not doc["MACRO"]
    assert list(doc) == ["MACRO", "amp::$mode", "::x", "name", "sweep"]


@pytest.mark.parametrize(
    "content, cause, detail",
    [
        (None, FileNotFoundError, "[Errno 2] No such file or directory: "),
        (b"{'a': 1}", json.JSONDecodeError, "Expecting property name enclosed in double quotes: line 1 column 2"),
        (b'{"a": nan}', json.JSONDecodeError, "Expecting value: line 1 column 7 (char 6)"),
        (b"", json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
        (b'{"a": "\xff\xfe"}', UnicodeDecodeError, ""),
    ],
)
def test_read_failures_name_the_file(tmp_path, content, cause, detail):
    path = tmp_path / "bad.json"
    if content is not None:
        path.write_bytes(content)
    if cause is UnicodeDecodeError and locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        pytest.skip("the platform's default encoding decodes these bytes")
    with pytest.raises(Exception) as err:
        sc.read(str(path))
    assert type(err.value) is Exception
    head = 'during reading loading file : "%s"\n' % path
    assert str(err.value).startswith(head + detail)
    assert type(err.value.__cause__) is cause and str(err.value) == head + str(err.value.__cause__)


# ---------------------------------------------------------------- key multiplexing


@pytest.mark.parametrize(
    "D, M, expected",
    [
        ({"a::x": {"x": 1, "y": 2}, "b": 3}, None, {"a": 1, "b": 3}),
        ({"a::$m": {"x": 1, "y": 2}}, {"m": "y"}, {"a": 2}),
        ({"::x": {"x": {"p": 1, "q": 2}}, "r": 0}, None, {"p": 1, "q": 2, "r": 0}),
        ({"p": 0, "::x": {"x": {"p": 1}}}, None, {"p": 1}),
        ({"a": 0, "a::x": {"x": 1}}, None, {"a": 1}),
        ({"a::x": {"x": 1}, "a": 0}, None, {"a": 0}),
        ({"a::x": {"x": {"b::y": {"y": 5}}}}, None, {"a": {"b": 5}}),
        ({"a::x": {"x": {"b::$m": {"y": 5}}}}, {"m": "y"}, {"a": {"b": 5}}),
        ({"a::x": {"x::y": {"y": 7}}}, None, {"a": 7}),
        ({"l": [{"a::x": {"x": 1}}, 2]}, None, {"l": [{"a": 1}, 2]}),
        ([{"a::x": {"x": [1]}}], None, [{"a": [1]}]),
        ({"a::x": {"x": 1, "y::z": {"z": 2}}}, None, {"a": 1}),
    ],
)
def test_mux_dict_expands(D, M, expected):
    got = sc.mux_dict(D) if M is None else sc.mux_dict(D, M)
    assert got == expected and ordered(got) == ordered(expected)


def test_mux_dict_copies_containers_only():
    leaf, sub, tup = "text", Sub(a={"k::x": 1}), (1, 2)
    D = {"l": [leaf, {"t": tup}], "s": sub}
    got = sc.mux_dict(D)
    assert got == D and got is not D and got["l"] is not D["l"] and got["l"][1] is not D["l"][1]
    assert got["l"][0] is leaf and got["l"][1]["t"] is tup and got["s"] is sub
    for value in ("text", 5, tup, sub, None):
        assert sc.mux_dict(value) is value
    # The shared default macro tables are two separate, untouched dictionaries.
    (m_act,), (m_dict,) = sc.mux_act.__defaults__, sc.mux_dict.__defaults__
    assert m_act == {} and m_dict == {} and m_act is not m_dict
    assert sc.mux_dict.__doc__ == (
        "\n    given a dictioanry \n    just mux it around and decide what to do with it\n"
        "    This shuould better be used for the json dictionaries\n"
        "    That doesnt comes with complex structures like classes\n"
        "    If they appear here, they will be pointed instead of copied,\n"
        "    and all keys must be strings\n  "
    )
    assert sc.mux_act.__doc__ is None


@pytest.mark.parametrize(
    "D, M, lines, cause",
    [
        ({"a::z": {"x": 1}}, None, ['during handling key "a::z"', 'there is no sub key "z" in mux '], AssertionError),
        ({"t": {"a::z": {"x": 1}}}, None,
         ['during handling key "t"', 'during handling key "a::z"', 'there is no sub key "z" in mux '], Exception),
        ({"a::$m": {"x": 1}}, None,
         ['during handling key "a::$m"', 'the marcro mux key "$m" not found in Marcro'], AssertionError),
        ({"::x": {"x": 1}}, None,
         ['during handling key "::x"', 'the sub mux without host mux be a dict at key "::x"'], AssertionError),
        ({"a::b::c": {"b": 1}}, None,
         ['during handling key "a::b::c"', 'there is no sub key "b::c" in mux '], AssertionError),
        ({"a::": {"x": 1}}, None, ['during handling key "a::"', "string index out of range"], IndexError),
        ({"a::x": 5}, None, ['during handling key "a::x"', "'int' object is not iterable"], TypeError),
        ({"a::x": {"x": 1, "y::z": {"q": 2}}}, None,
         ['during handling key "a::x"', 'during handling key "y::z"', 'there is no sub key "z" in mux '], Exception),
        ({"k": {1: "v"}}, None, ['during handling key "k"', 'during handling key "1"', ""], Exception),
        ({"a::x": {"x": 1, "y": {"b::$n": {"q": 1}}}}, {"m": "x"},
         ['during handling key "a::x"', 'during handling key "y"', 'during handling key "b::$n"',
          'the marcro mux key "$n" not found in Marcro'], Exception),
    ],
)
def test_mux_dict_failures(D, M, lines, cause):
    with pytest.raises(Exception) as err:
        sc.mux_dict(D) if M is None else sc.mux_dict(D, M)
    assert type(err.value) is Exception
    assert str(err.value) == "\n".join(lines)
    assert type(err.value.__cause__) is cause


def test_deep_failure_stacks_one_context_line_per_dictionary():
    D = {"top": {"mid::x": {"x": {"leaf": [0, {"deep::$q": {"a": 1}}]}}}}
    with pytest.raises(Exception) as err:
        sc.mux_dict(D, {"p": "a"})
    keys = ["top", "mid::x", "x", "leaf", "deep::$q"]
    innermost = 'the marcro mux key "$q" not found in Marcro'
    assert str(err.value) == "".join('during handling key "%s"\n' % k for k in keys) + innermost
    # Each level's cause is the next level's exception, down to the refused look-up.
    exc = err.value
    for depth in range(len(keys)):
        assert type(exc) is Exception
        assert str(exc) == "".join('during handling key "%s"\n' % k for k in keys[depth:]) + innermost
        exc = exc.__cause__
    assert type(exc) is AssertionError and str(exc) == innermost and exc.__cause__ is None


def test_mux_act_and_key_helpers():
    assert sc.mux_act("x", {"x::y": {"y": 7}}) == 7
    table = {"x::$m": {"y": 7}}
    with pytest.raises(Exception) as err:
        sc.mux_act("x", table, {"m": "y"})
    assert str(err.value) == 'during handling mux key "$m"\nthe marcro mux key "$m" not found in Marcro'
    assert type(err.value.__cause__) is AssertionError
    with pytest.raises(AssertionError, match=r'^dictionary could be subbed at "x::y" , but seeing <class .list.>$'):
        sc.mux_act("x", {"x::y": [1]})
    assert sc.mux_act("$m", {"a": 1, "b": 2}, {"m": "b"}) == 2
    assert sc.pre_mux_keys({"::z": 1, "b": 2, "c::d": 3}) == {"b": "b", "c": "c::d"}
    with pytest.raises(AssertionError, match='^there are duplicated key "a" as "a::q"$'):
        sc.pre_mux_keys({"a": 1, "a::q": 2})
    with pytest.raises(AssertionError, match="^the key of dict must be <class 'str'> instead of <class 'int'>$"):
        sc.pre_mux_keys({1: 2})
    assert sc.mux_key("a") is None
    assert sc.mux_key("a::b::c") == ["a", "b::c"]
    assert sc.mux_key("::x") == ["", "x"] and sc.mux_key("a::") == ["a", ""]


def test_mux_functions_are_reached_through_the_module(monkeypatch):
    calls = []
    real_act = sc.mux_act
    monkeypatch.setattr(sc, "mux_act", lambda s, t, M={}: calls.append(s) or real_act(s, t, M))
    assert sc.mux_dict({"a::x": {"x": {"b::y": {"y": 1}}}}) == {"a": {"b": 1}}
    assert calls == ["y", "x"]
    monkeypatch.setattr(sc, "mux_key", lambda k: None)
    assert sc.mux_dict({"a::x": {"x": 1}}) == {"a::x": {"x": 1}}
    monkeypatch.undo()
    depth = []
    real_dict = sc.mux_dict
    monkeypatch.setattr(sc, "mux_dict", lambda D, M={}: depth.append(D) or real_dict(D, M))
    real_dict({"a": [1, {"b": 2}]})
    assert depth == [[1, {"b": 2}], 1, {"b": 2}, 2]


# ---------------------------------------------------------------- assertions off

OPTIMIZED_SCRIPT = textwrap.dedent(
    """
    import json, sys
    from kelvra.Utils import settings_codec as sc
    assert sys.flags.optimize == 1 or print("assertions are on")
    out = {}
    def attempt(name, f):
        try:
            out[name] = ["ok", f()]
        except BaseException as e:
            cause = e.__cause__
            out[name] = [type(e).__name__, str(e), type(cause).__name__ if cause is not None else None]
    attempt("tuple", lambda: sc.dumps({"a": (1,)}))
    attempt("intkey", lambda: sc.dumps({1: 2, "b": [3]}))
    attempt("macro", lambda: sc.mux_dict({"a::$m": {"x": 1}}))
    attempt("alternative", lambda: sc.mux_dict({"a::z": {"x": 1}}))
    attempt("merge", lambda: sc.mux_dict({"::x": {"x": 1}}))
    attempt("key", lambda: sc.mux_dict({1: 2}))
    attempt("duplicate", lambda: sc.pre_mux_keys({"a": 1, "a::q": 2}))
    attempt("chained", lambda: sc.mux_act("x", {"x::y": [5, 6]}))
    print(json.dumps(out))
    """
)


def test_behaviour_with_assertions_off(tmp_path):
    run = run_python(OPTIMIZED_SCRIPT, optimize=True, cwd=tmp_path)
    out = json.loads(run.stdout)
    assert out == {
        "tuple": ["KeyError", "<class 'tuple'>", None],
        "intkey": ["ok", '{\n\t"1":2,\n\t"b":[3]\n}'],
        "macro": ["Exception", "during handling key \"a::$m\"\n'm'", "KeyError"],
        "alternative": ["Exception", "during handling key \"a::z\"\n'z'", "KeyError"],
        "merge": ["Exception", "during handling key \"::x\"\n'int' object is not iterable", "TypeError"],
        "key": ["Exception", "during handling key \"1\"\n'int' object has no attribute 'split'", "AttributeError"],
        "duplicate": ["ok", {"a": "a::q"}],
        "chained": ["Exception", "during handling mux key \"y\"\n'int' object has no attribute 'split'",
                    "AttributeError"],
    }
