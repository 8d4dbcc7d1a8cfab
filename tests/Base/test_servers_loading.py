"""Building a server tree from instrument definition files and directories."""

import importlib
import json
import sys
import textwrap

import pytest

from kelvra.Base import servers

DRIVER = textwrap.dedent(
    '''
    LOG = []

    class Dev:
        def __init__(self, *args):
            self.args = args
            self.sets = []
            LOG.append(("init", args))

        def __setitem__(self, k, v):
            if k == "bad":
                raise ValueError("device refused %r" % (v,))
            self.sets.append((k, v))

        def __getitem__(self, k):
            return dict(self.sets).get(k)

        def __del__(self):
            LOG.append(("del", self.args))

    class Broken:
        def __init__(self, *args):
            raise RuntimeError("cannot open the device")
    '''
)


@pytest.fixture
def drv(tmp_path, monkeypatch):
    """A driver module written to tmp_path and importable by name."""
    name = "standin_drv_%d" % id(tmp_path)
    (tmp_path / (name + ".py")).write_text(DRIVER)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module(name)
    yield module
    sys.modules.pop(name, None)


def definition(drv, name="dev", cls="Dev", **extra):
    d = {"NAME": name, "MODULE": drv.__name__, "CLASS": cls, "CREATE_INIT": [], "ACTUAL_INIT": {}}
    d.update(extra)
    return d


def write(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(value if isinstance(value, str) else json.dumps(value))
    return path


def loaded_line(path):
    return "{} has been sucessfully loaded semantics objects".format(path)


@pytest.mark.parametrize(
    "changes, drop, result, kind",
    [
        ({"CONNECT": 0}, None, -1, None),
        ({"CONNECT": 0.0}, None, -1, None),
        ({"CONNECT": "false"}, None, "dev", "Dev"),
        ({"CONNECT": True}, None, "dev", "Dev"),
        ({"PHONY": 1.0}, None, "dev", "Phony"),
        ({"PHONY": "true"}, None, "dev", "Dev"),
        ({"PHONY": True, "CONNECT": False}, None, -1, None),
        ({}, "ACTUAL_INIT", -1, None),
        ({}, "MODULE", -1, None),
        ({"PHONY": True}, "MODULE", "dev", "Phony"),
    ],
)
def test_load_rules(drv, changes, drop, result, kind):
    srv = servers.Server("branch")
    d = definition(drv, **changes)
    if drop:
        del d[drop]
    drv.LOG.clear()
    assert srv.load(d, "") == result
    if kind is None:
        assert not hasattr(srv, "dev") and drv.LOG == []
    else:
        assert type(srv.dev).__name__ == kind
    assert srv.subs == {}


def test_load_builds_with_arguments_and_applies_first_settings_through_routing(drv):
    seen = []

    class Spy(servers.Server):
        def __setitem__(self, k, v):
            seen.append(k)
            super().__setitem__(k, v)

    srv = Spy("branch")
    d = definition(drv, CREATE_INIT=["GPIB::1", 3], ACTUAL_INIT={"volt": 1.5, "ch-gain": [1, 2], "mode": "dc"})
    assert srv.load(d, "somewhere.json") == "dev"
    assert srv.dev.args == ("GPIB::1", 3)
    assert seen == ["dev-volt", "dev-ch-gain", "dev-mode"]
    assert srv.dev.sets == [("volt", 1.5), ("ch-gain", [1, 2]), ("mode", "dc")]


def test_load_failures_pass_out_and_keep_what_was_applied(drv):
    srv = servers.Server("branch")
    with pytest.raises(RuntimeError, match="cannot open the device"):
        srv.load(definition(drv, cls="Broken"), "")
    with pytest.raises(AttributeError):
        srv.load(definition(drv, cls="Nothing"), "")
    with pytest.raises(KeyError):
        srv.load({"PHONY": True}, "")
    with pytest.raises(ValueError, match="device refused 2"):
        srv.load(definition(drv, ACTUAL_INIT={"a": 1, "bad": 2, "c": 3}), "")
    assert srv.dev.sets == [("a", 1)]


def test_load_dir_order_skips_and_records(drv, tmp_path, capsys):
    top = tmp_path / "defs"
    files = {
        "b.json": definition(drv, "dev", ACTUAL_INIT={"x": 1}),
        "a.json": definition(drv, "off", CONNECT=0),
        "Z.json": definition(drv, "ph", PHONY=True),
        "cjson": definition(drv, "nodot"),
        "d.json.bak": definition(drv, "bak"),
        ".hidden.json": definition(drv, "hidden"),
        "notes.txt": "not a definition",
        "e.JSON": definition(drv, "upper"),
        "f.json": definition(drv, "dev", CREATE_INIT=["second"]),
    }
    for name, value in files.items():
        write(top / name, value)
    root = servers.Server("branch")
    assert root.load_dir(str(top)) is None

    order = ["Z.json", "a.json", "b.json", "cjson", "f.json"]
    base = str(top) + "/"
    assert capsys.readouterr().out.splitlines() == [loaded_line(base + n) for n in order]
    assert root.subs == {"ph": base + "Z.json", -1: base + "a.json", "dev": base + "f.json", "nodot": base + "cjson"}
    assert isinstance(root.ph, servers.Phony)
    assert root.dev.args == ("second",)
    for absent in ("off", "bak", "hidden", "upper"):
        assert not hasattr(root, absent)


def test_sub_directories_become_child_servers(drv, tmp_path, capsys):
    top = tmp_path / "defs"
    write(top / "1-rack" / "meter.json", definition(drv, "m", ACTUAL_INIT={"range": 10}))
    write(top / "2-lab-rack" / "src.json", definition(drv, "s"))
    write(top / "3-amp" / "a.json", definition(drv, "a"))
    write(top / "x-subs" / "w.json", definition(drv, "w"))
    write(top / "top.json", definition(drv, "t"))
    write(top / "__pycache__" / "standin.cpython-312.pyc", "")  # a driver module's cache is no definition
    root = servers.ServerRoot(1)
    capsys.readouterr()
    root.load_dir(str(top) + "/")

    # "2-lab-rack" comes after "1-rack" and replaces the child together with its instruments.
    assert root.rack.branch == "branch" and hasattr(root.rack, "s") and not hasattr(root.rack, "m")
    assert root.amp.a.sets == []
    root["amp-a-volt"] = 2
    assert root["amp-a-volt"] == 2
    assert isinstance(root.subs, servers.Server)  # a sub-directory named like a field replaces it
    assert root.subs.subs == {"w": str(top / "x-subs" / "w.json")}
    assert root.rack.subs == {"s": str(top / "2-lab-rack" / "src.json")}
    assert vars(root.__pycache__) == {"subs": {}, "branch": "branch"} and root.t.sets == []
    out = capsys.readouterr().out
    assert "Server Is Created" not in out  # children print nothing


def test_nested_failure_reads_from_the_outside_in_and_ends_the_walk(drv, tmp_path):
    top = tmp_path / "defs"
    write(top / "1-rack" / "a.json", definition(drv, "early"))
    bad = write(top / "1-rack" / "b.json", '{"NAME": "broken", ')
    write(top / "1-rack" / "c.json", definition(drv, "late"))
    write(top / "2-after" / "z.json", definition(drv, "never"))
    root = servers.Server("branch")
    with pytest.raises(Exception) as info:
        root.load_dir(str(top))
    lines = str(info.value).split("\n")
    assert lines[0] == " -ROOT- reading directory '1-rack'"
    assert lines[1] == " -ROOT- reading file 'b.json'"
    assert lines[2] == 'during reading loading file : "{}"'.format(bad)
    assert type(info.value) is Exception and info.value.__cause__ is not None
    assert hasattr(root.rack, "early") and not hasattr(root.rack, "late") and not hasattr(root, "after")


@pytest.mark.parametrize(
    "content, cause",
    [
        (None, "cannot open the device"),
        ('{"PHONY": true}', "'NAME'"),
    ],
)
def test_load_file_wraps_errors_with_the_path(drv, tmp_path, content, cause):
    path = write(tmp_path / "x.json", content or definition(drv, cls="Broken"))
    srv = servers.Server("branch")
    with pytest.raises(Exception) as info:
        srv.load_file(str(path))
    assert str(info.value) == " -ROOT- reading file '{}'\n{}".format(path, cause)
    assert srv.subs == {}


def test_load_dir_wraps_build_errors_with_the_entry_name(drv, tmp_path):
    write(tmp_path / "d" / "x.json", definition(drv, cls="Broken"))
    with pytest.raises(Exception, match="^ -ROOT- reading file 'x.json'\ncannot open the device$"):
        servers.Server("branch").load_dir(str(tmp_path / "d"))
    with pytest.raises(FileNotFoundError):
        servers.Server("branch").load_dir(str(tmp_path / "missing"))


def test_load_file_records_name_or_minus_one(drv, tmp_path, capsys):
    on = write(tmp_path / "on.json", definition(drv, "dev", ACTUAL_INIT={"v": 1}))
    off = write(tmp_path / "off.json", definition(drv, "gone", CONNECT=False))
    srv = servers.Server("branch")
    srv.load_file(str(on))
    srv.load_file(str(off))
    assert srv.subs == {"dev": str(on), -1: str(off)}
    assert srv.dev.sets == [("v", 1)]
    assert capsys.readouterr().out.splitlines() == [loaded_line(on), loaded_line(off)]


def test_reload_rebuilds_from_the_file_after_dropping_the_old_object(drv, tmp_path, capsys):
    path = write(tmp_path / "d" / "dev.json", definition(drv, "dev", CREATE_INIT=["v1"]))
    srv = servers.Server("branch")
    srv.load_dir(str(tmp_path / "d"))
    old = srv.dev
    del old
    capsys.readouterr()
    drv.LOG.clear()

    write(path, definition(drv, "dev", CREATE_INIT=["v2"], ACTUAL_INIT={"x": 1}))
    srv.reload("dev")
    assert capsys.readouterr().out == "reloading  dev\n"
    assert drv.LOG == [("del", ("v1",)), ("init", ("v2",))]
    assert srv.dev.args == ("v2",) and srv.dev.sets == [("x", 1)]
    assert srv.subs == {"dev": str(path)}

    write(path, definition(drv, "dev", CONNECT=False))
    srv.reload("dev")
    assert srv.dev is None

    srv.reload("other")
    assert capsys.readouterr().out.splitlines()[-1] == "other not in the server"
