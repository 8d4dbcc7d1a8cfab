"""Server tree: Phony, Server construction and the routing of dash keys for set and get."""

import asyncio
import os
import subprocess
import sys

import pytest

from kelvra.Base import servers


class Recorder:
    """An instrument stand-in that records what reaches it."""

    def __init__(self):
        self.sets = []
        self.values = {"x": 11, "a-b": 12}

    def __setitem__(self, k, v):
        self.sets.append((k, v))

    def __getitem__(self, k):
        return self.values[k]


@pytest.fixture
def tree():
    root = servers.Server("branch")
    rack = servers.Server("branch")
    root.dev = Recorder()
    root.rack = rack
    rack.m = Recorder()
    return root


@pytest.mark.parametrize(
    "key, where, received",
    [
        ("dev-x", "dev", "x"),
        ("dev-a-b", "dev", "a-b"),
        ("dev-", "dev", ""),
        ("rack-m-x", "m", "x"),
        ("rack-m-a-b", "m", "a-b"),
        ("dev-a__b", "dev", "a__b"),
    ],
)
def test_set_routes_rest_of_key_to_the_head(tree, key, where, received):
    tree[key] = 5
    target = tree.dev if where == "dev" else tree.rack.m
    other = tree.rack.m if where == "dev" else tree.dev
    assert target.sets == [(received, 5)] and other.sets == []


@pytest.mark.parametrize(
    "key, head, whole",
    [("nope-x", "nope", "nope-x"), ("-x", "", "-x"), ("rack-nope-x", "nope", "nope-x")],
)
def test_set_with_unknown_head_raises_and_changes_nothing(tree, key, head, whole):
    before = dict(vars(tree))
    with pytest.raises(Exception) as info:
        tree[key] = 1
    assert type(info.value) is Exception
    assert str(info.value) == 'there is no such a sub key as "{}" with key as "{}"'.format(head, whole)
    assert vars(tree) == before and tree.dev.sets == [] and tree.rack.m.sets == []


def test_one_part_set_creates_or_replaces_the_attribute(tree):
    tree["STOP"] = True
    assert tree.STOP is True
    tree["dev"] = 3
    assert tree.dev == 3
    assert tree["rack-m"] is tree.rack.m


@pytest.mark.parametrize(
    "key, expected",
    [
        ("dev-x", 11),
        ("dev-a-b", 12),
        ("rack-m-x", 11),
        ("nope-x", None),
        ("nope", None),
        ("-x", None),
        ("rack-nope-x", None),
        ("branch", "branch"),
    ],
)
def test_get_routes_and_answers_none_for_unknown_heads(tree, key, expected):
    assert tree[key] == expected


def test_get_of_one_part_key_is_the_attribute_itself(tree):
    assert tree["subs"] is tree.subs
    assert tree["rack"] is tree.rack
    assert tree["dev"] is tree.dev


def test_errors_of_the_instrument_pass_through(tree):
    with pytest.raises(KeyError):
        tree["dev-missing"]
    with pytest.raises(AttributeError):
        tree[5] = 1
    with pytest.raises(AttributeError):
        tree[5]


def test_phony_ignores_sets_and_answers_none():
    p = servers.Phony()
    assert servers.Phony.__maj_type__ == "Phony"
    p["anything"] = 1
    p[3] = [1, 2]
    assert p["anything"] is None and p[None] is None
    assert vars(p) == {}
    with pytest.raises(TypeError):
        servers.Phony(1)


def test_main_servers_print_creation_and_destruction_lines(capsys):
    s = servers.Server()
    ident = id(s)
    assert s.subs == {} and s.branch == "main"
    assert list(vars(s)) == ["subs", "branch"]
    assert capsys.readouterr().out == "0x{:X} Server Is Created\n".format(ident)
    del s
    assert capsys.readouterr().out == "0x{:X} Server Is Destroyed\n".format(ident)

    b = servers.Server("branch")
    del b
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("bad", [None, 1, b"main"])
def test_branch_must_be_text(bad, capsys):
    with pytest.raises(TypeError, match="Argument 'branch' has incorrect type \\(expected str, got"):
        servers.Server(bad)
    out = capsys.readouterr()
    assert out.out == "" and out.err == ""


def test_setitem_is_a_coroutine_that_sets_only_when_awaited(tree):
    coro = tree.setitem("dev-x", 7)
    assert asyncio.iscoroutine(coro)
    assert tree.dev.sets == []
    coro.close()
    assert tree.dev.sets == []

    async def go():
        return await tree.setitem("dev-x", 8)

    assert asyncio.run(go()) is None
    assert tree.dev.sets == [("x", 8)]
    assert asyncio.run(tree.setitem("flag", 1)) is None and tree.flag == 1

    with pytest.raises(Exception, match='there is no such a sub key as "nope"'):
        asyncio.run(tree.setitem("nope-x", 1))

    once = tree.setitem("dev-x", 9)
    asyncio.run(once)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(go_await(once))


async def go_await(coro):
    return await coro


def test_subclass_routing_is_honoured_by_setitem():
    seen = []

    class Spy(servers.Server):
        def __setitem__(self, k, v):
            seen.append(k)

    asyncio.run(Spy("branch").setitem("a-b", 1))
    assert seen == ["a-b"]


@pytest.mark.parametrize("bad", [True, None, "5555", 5555.0])
def test_server_root_port_must_be_an_integer(bad):
    with pytest.raises(TypeError, match="Argument 'port_' has incorrect type"):
        servers.ServerRoot(bad)


def test_server_root_fields(capsys):
    r = servers.ServerRoot(5555)
    assert isinstance(r, servers.Server)
    assert (r.subs, r.branch, r.port, r.STOP, r.host) == ({}, "main", 5555, False, "127.0.0.1")
    assert capsys.readouterr().out == "0x{:X} Server Is Created\n".format(id(r))
    assert r.stop() is None and r.STOP is True
    assert servers.ServerRoot(1, host="0.0.0.0").host == "0.0.0.0"


def test_import_sets_spawn_and_tolerates_an_earlier_choice():
    code = (
        "import multiprocessing as mp, sys\n"
        "if sys.argv[1] == 'fork': mp.set_start_method('fork')\n"
        "from kelvra.Base import servers\n"
        "print(mp.get_start_method(), servers.mp is mp, servers.cm.__name__, servers.settings_codec.__name__)\n"
    )
    for first, expected in (("none", "spawn"), ("fork", "fork")):
        out = subprocess.run(
            [sys.executable, "-c", code, first], capture_output=True, text=True, env=dict(os.environ), timeout=60
        )
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == [expected, "True", "kelvra.Utils.common", "kelvra.Utils.settings_codec"]
