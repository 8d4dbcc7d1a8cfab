"""Key paths and key strings of run_core: reading, writing and testing settings trees by key path,
relative keys, the climax mark, splitting and joining, and SI-suffixed numbers."""

import pytest

import kelvra.Base.run_core as rc

ICE = rc.InConsistentException


@pytest.fixture
def tree():
    return {"a": [10, {"b": 1}]}


# ---------------------------------------------------------------- reading


@pytest.mark.parametrize("key, value", [("a/#1/b", 1), ("a/#-1/b", 1), ("a//#0", 10), ("/a/#0/", 10)])
def test_get_key_str_reads_through_dicts_and_lists(tree, key, value):
    assert rc.get_key_str(tree, key) == value


@pytest.mark.parametrize("key", ["", "/", "//"])
def test_empty_key_string_is_the_tree_itself(tree, key):
    assert rc.get_key_str(tree, key) is tree
    assert rc.have_key_str(tree, key) is True


@pytest.mark.parametrize(
    "key, error, message",
    [
        ("a/#2", IndexError, "list index out of range"),
        ("#0", ICE, "type inconsitent of list-index \"#0\" and type \"<class 'dict'>\""),
        ("a/b", ICE, "type inconsitent of dictionary-key \"b\" and type \"<class 'list'>\""),
        ("a/#0/c", ICE, "type inconsitent of dictionary-key \"c\" and type \"<class 'int'>\""),
        ("a/#x", ValueError, "invalid literal for int() with base 10: 'x'"),
        ("a/#", ValueError, "invalid literal for int() with base 10: ''"),
        ("z", KeyError, "'z'"),
    ],
)
def test_read_errors(tree, key, error, message):
    with pytest.raises(error) as err:
        rc.get_key_str(tree, key)
    assert str(err.value) == message
    assert type(err.value) is error


def test_inconsistent_exception_is_returned_not_raised():
    e = rc.incost_exception("#1", dict)
    assert type(e) is ICE and issubclass(ICE, Exception)
    assert e.args == ("type inconsitent of list-index \"#1\" and type \"<class 'dict'>\"",)


def test_dict_subclass_and_other_values_are_leaves():
    d = {"x": rc.DICT({"y": 1}), "t": ("q",)}
    with pytest.raises(ICE):
        rc.get_key_str(d, "x/y")
    with pytest.raises(ICE):
        rc.get_key_str(d, "t/#0")
    assert rc.have_key_str(d, "x/y") is False
    assert rc.have_key_str(d, "t/#0") is False


def test_component_that_is_not_text_fails_on_its_first_character():
    with pytest.raises(IndexError):
        rc.get_key({"": 1}, "")
    with pytest.raises(TypeError):
        rc.get_key({1: 1}, 1)


# ---------------------------------------------------------------- presence tests


@pytest.mark.parametrize(
    "key, present",
    [
        ("a/#1", True), ("a/#2", False), ("a/b", False), ("#0", False), ("a/#1/b", True), ("a/#1/c", False),
        ("a/#-2", True), ("a/#-3", False), ("a/#-3/b", False), ("q", False),
    ],
)
def test_have_key_str(tree, key, present):
    assert rc.have_key_str(tree, key) is present


def test_have_key_on_lists_answers_what_get_key_can_fetch():
    assert [rc.have_key([], "#-1"), rc.have_key([], "#0")] == [False, False]
    assert [rc.have_key([1, 2], k) for k in ("#-2", "#-1", "#0", "#1", "#2", "#-3")] == [True] * 4 + [False] * 2
    assert rc.have_key([1], "#" + "9" * 30) is False
    with pytest.raises(ValueError):
        rc.have_key_str({"a": [1]}, "a/#x")


# ---------------------------------------------------------------- writing


def test_set_key_str_writes_existing_and_new_keys(tree):
    rc.set_key_str(tree, "a/#1/b", 5)
    rc.set_key_str(tree, "a/#-2", 11)
    rc.set_key_str(tree, "n", 3)
    assert tree == {"a": [11, {"b": 5}], "n": 3}
    assert list(tree) == ["a", "n"]


@pytest.mark.parametrize(
    "key, error",
    [("a/#5", IndexError), ("x/y", KeyError), ("", IndexError), ("/", IndexError), ("a/#0/c", ICE), ("#0", ICE)],
)
def test_set_key_str_errors_leave_the_tree_unchanged(tree, key, error):
    before = repr(tree)
    with pytest.raises(error):
        rc.set_key_str(tree, key, 9)
    with pytest.raises(error):
        rc.on_set_key_str(tree, key, 9)
    assert repr(tree) == before


def test_on_set_moves_every_key_on_the_path_to_the_end():
    r = {"a": {"p": 1, "b": 2, "q": 3}, "z": 0}
    rc.set_key_str(r, "a/b", 5)
    assert (list(r), list(r["a"])) == (["a", "z"], ["p", "b", "q"])
    rc.on_set_key_str(r, "a/b", 6)
    assert (list(r), list(r["a"])) == (["z", "a"], ["p", "q", "b"])
    assert r == {"z": 0, "a": {"p": 1, "q": 3, "b": 6}}


def test_on_set_get_key_list_moves_and_keeps_upper_moves_on_failure():
    r = {"a": {"b": {"c": 1}, "x": 0}, "z": 0}
    assert rc.on_set_get_key_list(r, ["a", "b", "c"]) == 1
    assert list(r) == ["z", "a"] and list(r["a"]) == ["x", "b"]
    r = {"a": {"b": 1, "x": 0}, "z": 0}
    with pytest.raises(KeyError):
        rc.on_set_get_key_list(r, ["a", "q"])
    assert list(r) == ["z", "a"] and list(r["a"]) == ["b", "x"]


def test_on_set_get_key_absent_key_changes_nothing():
    d = {"a": 1, "b": 2}
    with pytest.raises(KeyError):
        rc.on_set_get_key(d, "q")
    assert list(d) == ["a", "b"]
    assert rc.on_set_get_key(d, "a") == 1 and list(d) == ["b", "a"]
    assert rc.on_set_get_key([1, 2], "#0") == 1


def test_on_set_key_value_list_and_new_key():
    lst = [1, 2]
    rc.on_set_key_value(lst, "#-1", 7)
    assert lst == [1, 7]
    d = {"a": 1}
    rc.on_set_key_value(d, "b", 2)
    rc.on_set_key_value(d, "a", 3)
    assert list(d.items()) == [("b", 2), ("a", 3)]


# ---------------------------------------------------------------- mappers


class Node:
    def __init__(self, v):
        self.v = v


def gv(n):
    return n.v


def test_mapper_is_applied_before_each_indexing_only():
    leaf = Node(1)
    mid = Node({"b": leaf})
    root = Node({"a": mid})
    assert rc.get_key_str(root, "a/b", gv) is leaf
    assert rc.have_key_str(root, "a/b", gv) is True
    assert rc.have_key_str(root, "a/c", gv) is False
    rc.set_key_str(root, "a/c", "new", gv)
    assert mid.v == {"b": leaf, "c": "new"}

    calls = []

    def spy(x):
        calls.append(x)
        return x

    assert rc.get_key_list(root, [], spy) is root and calls == []
    with pytest.raises(IndexError):
        rc.set_key_list(root, [], 1, spy)
    assert calls == [root]  # applied to r before the empty key list fails


def test_mapper_errors_pass_through():
    def boom(x):
        raise LookupError("mapper failed")

    with pytest.raises(LookupError, match="mapper failed"):
        rc.get_key_str({"a": 1}, "a", boom)


# ---------------------------------------------------------------- relative keys


@pytest.mark.parametrize(
    "cur, ref, expected",
    [
        ("a/b/c", "d", ["a", "b", "d"]),
        ("a/b/c", "./d", ["a", "b", "d"]),
        ("a/b/c", "../d", ["a", "d"]),
        ("a/b/c", "../../../../x", ["x"]),
        ("a/b/c", "/x", ["a", "b", "x"]),
        ("a/b/c", ".../x", ["a", "b", "...", "x"]),
        ("", "x", ["x"]),
        ("a", "#1", ["#1"]),
    ],
)
def test_resolve_local_key_str(cur, ref, expected):
    assert rc.resolve_local_key_str(cur, ref) == expected


def test_resolve_local_key_list_leaves_its_input_alone():
    cur = ["a", "b"]
    assert rc.resolve_local_key_list(cur, ["..", "..", "c"]) == ["c"]
    assert cur == ["a", "b"]


def test_have_local_key_str_tests_from_the_parent():
    root = {"a": {"b": 1, "c": 2}, "c": 0}
    assert rc.have_local_key_str(root, "a/b", "c") is True
    assert rc.have_local_key_str({"a": {"b": 1}, "c": 0}, "a/b", "c") is False
    assert rc.have_local_key_str(root, "a/b", "../c") is True


# ---------------------------------------------------------------- key strings


@pytest.mark.parametrize("key", ["", "a/b", "!a/b"])
def test_climax_check_accepts(key):
    assert rc.climax_check(key) is None


@pytest.mark.parametrize(
    "key, message",
    [
        ("a!", 'key "a!" climax should only be at start'),
        ("a/!b", 'key "a/!b" climax should only be at start'),
        ("!!a", 'key "!!a" could only have one climax'),
        ("a!!", 'key "a!!" could only have one climax'),
        ("!a/!b", 'key "!a/!b" could only have one climax'),
    ],
)
def test_climax_check_refuses(key, message):
    with pytest.raises(AssertionError) as err:
        rc.climax_check(key)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "func, arg, expected",
    [
        ("clix", "", ""), ("clix", "a", "!a"), ("clix", "!a", "!a"),
        ("no_clix", "!!a", "a"), ("no_clix", "!", ""), ("no_clix", "a!", "a!"),
        ("spk", "/a//b/", ["a", "b"]), ("spk", "", []), ("spk", "/", []), ("spk", "!a/#0", ["!a", "#0"]),
        ("spdash", "-a--b-", ["a", "b"]),
        ("spdash1", "a-b-c", ["a", "b-c"]), ("spdash1", "abc", ["abc"]), ("spdash1", "-a-b", ["a", "b"]),
        ("spdash1", "--a", ["a"]), ("spdash1", "a-", ["a", ""]), ("spdash1", "a--b", ["a", "-b"]),
        ("spdash1", "", [""]), ("spdash1", "-", [""]),
        ("jnk", ["a", "b"], "a/b"), ("jnk", ["a", "", "b"], "a//b"), ("jnk", ["a", ""], "a/"),
        ("jnk", ["", ""], "/"), ("jnk", [], ""), ("jnk", ("a", "b"), "a/b"),
        ("slash", "", ""), ("slash", "a", "a/"), ("slash", "a/", "a/"),
        ("dot", "", ""), ("dot", "a", "a."), ("dot", "a.", "a."),
        ("noslash", "//a//", "a"), ("noslash", "/", ""), ("noslash_front", "/a/", "a/"),
        ("noslash_back", "/a/", "/a"), ("nodot", "a..", "a"), ("nodot", ".a", ".a"),
    ],
)
def test_key_string_functions(func, arg, expected):
    assert getattr(rc, func)(arg) == expected


def test_jnk_takes_any_sized_iterable_and_refuses_non_text():
    class Sized:
        def __len__(self):
            return 3

        def __iter__(self):
            return iter(["x", "", "y"])

    assert rc.jnk(Sized()) == "x//y"
    with pytest.raises(TypeError):
        rc.jnk(["a", 5])


@pytest.mark.parametrize(
    "prx, s, expected", [("p-", "!k", "!p-k"), ("p-", "k", "p-k"), ("", "!k", "!k"), ("!p-", "k", "!p-k")]
)
def test_shift_climax(prx, s, expected):
    assert rc.shift_climax(prx, s) == expected


def test_non_text_arguments_fail_with_the_interpreters_error():
    with pytest.raises(AttributeError):
        rc.spk(["a"])
    with pytest.raises(IndexError):
        rc.shift_climax("p-", "")


# ---------------------------------------------------------------- SI-suffixed numbers


@pytest.mark.parametrize(
    "text, expected",
    [
        ("10m", "((10) / 1000) "),
        ("1.5k+2", "((1.5) * 1000) +2"),
        ("x2m", "x((2) / 1000) "),
        (".5u", ".((5) / 1000_000) "),
        ("2mm", "((2) / 1000) m"),
        ("3f", "3f"),
        ("2P", "2P"),
        ("3 m", "3 m"),
        ("", ""),
        ("a+b", "a+b"),
    ],
)
def test_do_nums_text(text, expected):
    assert rc.do_nums(text) == expected


@pytest.mark.parametrize(
    "text, value",
    [
        ("1p", 1e-12), ("2n", 2e-9), ("3u", 3e-6), ("4m", 4e-3), ("5k", 5000), ("5K", 5000), ("6M", 6e6),
        ("7G", 7e9), ("8T", 8e12), ("1.5k + 2.5m*2", 1500.005), ("2k*3k", 6e6), ("10M/2k", 5000.0),
    ],
)
def test_do_nums_evaluates_to_the_scaled_number(text, value):
    assert eval(rc.do_nums(text)) == pytest.approx(value, rel=1e-12)
    assert type(eval(rc.do_nums("5k"))) is int


def test_tables():
    assert rc.nums == "[0-9]+\\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]"
    assert list(rc.nreps) == list("fpnumkKMGTP")
    assert rc.nreps["u"] == "(({}) / 1000_000) " and rc.nreps["P"] == "(({}) * 1000_000_000_000_000) "
    assert rc.brrrt.match("Brrrt") and rc.brrrt.match("bt") is None
