"""Keys holding text that UTF-8 cannot carry (lone surrogates, as an undecodable file name gives) that
fail during sort, gen or a run raise the intended error with its context line, naming the key."""

import json

import pytest

from kelvra.Base import run_core as rc
from loopback import dead_addr

KEY = "k\udcff"


def _chain(err):
    out = []
    while err is not None:
        out.append(err)
        err = err.__cause__
    return out


@pytest.mark.parametrize(
    "base, first_line",
    [
        ({KEY: "1/0", "!s": rc.vol([1])}, 'gen : during evaluating key "%s" when evaluating : ' % KEY),
        ({"!A" + KEY: rc.vol([1]), "!B": rc.vol([1]), "!C": "${!B} / 0"}, 'gen : during sweeping at "!A%s" ' % KEY),
    ],
    ids=["evaluating", "sweeping"],
)
def test_gen_failure_names_the_key(base, first_line):
    root = rc.Root(dead_addr(), 200)
    root.base.update(base)
    root.sort()
    with pytest.raises(Exception) as err:
        list(root.gen([], 0))
    assert str(err.value).split("\n")[0] == first_line
    assert isinstance(_chain(err.value)[-1], ZeroDivisionError)


def test_sort_failure_names_the_channel():
    root = rc.Root(dead_addr(), 200)
    root.base.update({"a": 1})
    root.POINT[KEY] = "$nothere * 2"
    with pytest.raises(Exception) as err:
        root.sort()
    assert str(err.value) == 'CHANNELS  at key "%s" , cant find reference "$nothere"' % KEY


def test_run_failure_names_the_key(value_server, tmp_path):
    srv = value_server()
    settings = tmp_path / "settings"
    settings.mkdir()
    (settings / "a_dev.json").write_text(json.dumps({"NAME": "dev", "STAGING": {"!volt": 0.5}}))
    root = rc.Root(srv.addr, 3000)
    root.load_dir(str(settings))
    root["!dev-volt"] = rc.vol([0.5, 1.0])
    root["dev-" + KEY] = "1 / ($!dev-volt - 1.0)"
    root.SAVE_PATH_MAJ = str(tmp_path / "runs")
    root.SAVE_PATH_MNR = "exp"
    root.POINT.update({"v": "$!dev-volt"})
    with pytest.raises(Exception) as err:
        root.run()
    text = str(err.value)
    assert 'during evaluating key "dev-%s"' % KEY in text and "Unable to cast" not in text
    assert isinstance(_chain(err.value)[-1], ZeroDivisionError)
