"""References of run_core: finding "$" references and "&" machine references, taking their paths, and
resolving a path relative to the referring key first and from the top of the tree second."""

import pytest

import kelvra.Base.run_core as rc


@pytest.mark.parametrize(
    "text, refs",
    [
        ("$a/b*${c}+$d", ["$a/b", "$d", "${c}"]),
        ("$a.real", ["$a"]),
        ("$../x", ["$../x"]),
        ("$a/b.real*2", ["$a/b"]),
        ("$ a", []),
        ("${a", []),
        ("${a}", ["${a}"]),
        ("$a+$a", ["$a", "$a"]),
        ("&a+$b", ["$b"]),
        ("$!dev/x", ["$!dev/x"]),
        ("$a-b_~#1", ["$a-b_~#1"]),
        ("${a.b}", []),
        ("", []),
    ],
)
def test_get_refs(text, refs):
    assert rc.get_refs(text) == refs


def test_get_refs_mach_finds_machine_references_only():
    assert rc.get_refs_mach("&a+&{b/c}+$d") == ["&a", "&{b/c}"]
    assert rc.get_refs_mach("$a") == []
    with pytest.raises(TypeError):
        rc.get_refs(5)


@pytest.mark.parametrize("text, path", [("${a/b}", "a/b"), ("$a/b", "a/b"), ("&{x}", "x"), ("&x", "x"), ("$!d", "!d")])
def test_ref_str(text, path):
    assert rc.ref_str(text) == path


def test_ref_str_of_empty_text():
    with pytest.raises(IndexError):
        rc.ref_str("")


@pytest.mark.parametrize(
    "tree, cur, path, resolved",
    [
        ({"x": {"y": 1, "z": 2}, "z": 3}, "x/y", "z", "x/z"),
        ({"x": {"y": 1, "z": 2}, "z": 3}, "x/y", "../z", "z"),
        ({"x": {"y": 1, "z": 2}, "z": 3}, "x/y", "w", None),
        ({"x": {"y": 1, "z": 2}, "z": 3}, "x/y", "q/../z", "x/z"),
        ({"x": {"y": 1, "z": 2}, "z": 3}, "x/y", "/z", "x/z"),
        ({"a": {"b": 1}, "c": 0}, "c", "a/b", "a/b"),
        ({"a": {"b": 1}, "c": 0}, "a/b", "c", "c"),
        ({"a": {"b": 1}, "c": 0}, "a/b", "/c", "/c"),
        ({"a": {"b": 1}, "c": 0}, "a/b", "c//", "c//"),
        ({"l": [1, 2]}, "l/#0", "#1", "l/#1"),
        ({"l": [1, 2]}, "l/#0", "#-1", "l/#-1"),
        ({"l": [1, 2]}, "l/#0", "#5", None),
        ({"l": [1, 2]}, "l/#0", "#-3", None),
        ({"a": 1, "c": 2}, "", "a/../c", "c"),
        ({"!dev": {"f": 1}}, "x", "!dev/f", "!dev/f"),
    ],
)
def test_resolve_path_relative_then_absolute(tree, cur, path, resolved):
    assert rc._resolve_path_(tree, cur, path) == resolved


def test_resolve_path_errors_pass_through():
    with pytest.raises(ValueError):
        rc._resolve_path_({"l": [1, 2]}, "l/#0", "#x")


def test_resolve_path_walks_a_node_tree_with_a_mapper():
    class Node:
        def __init__(self, v):
            self.v = v

    root = Node({"x": Node({"y": Node(1), "z": Node(2)}), "z": Node(3)})
    gv = lambda n: n.v  # noqa: E731
    assert rc._resolve_path_(root, "x/y", "z", gv) == "x/z"
    assert rc._resolve_path_(root, "x/y", "../z", gv) == "z"
    assert rc._resolve_path_(root, "x/y", "w", gv) is None
