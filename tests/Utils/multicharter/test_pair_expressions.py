import re

import pytest

from kelvra.Utils.multicharter import tuner

CN = ["time", "vx", "vy", "ix", "Time"]


@pytest.mark.parametrize("text,pairs", [
    ("(time, v.*)", [("time", "vx"), ("time", "vy")]),
    ("(time,vx;i.*)(time,vy)", [("time", "vx"), ("time", "ix"), ("time", "vy")]),
    ("(time,.*x;vx)", [("time", "vx"), ("time", "ix")]),
    ("(time,v)", []),
    ("(Time,vx)", [("Time", "vx")]),
    ("(TIME,vx)", []),
    ("(time,time)", [("time", "time")]),
    ("(time)", []),
    ("(time,)", []),
    ("(,vx)", []),
    ("", []),
    ("time,vx", []),
    ("(time,vx)(time,vx)", [("time", "vx")] * 2),
    ("(time,(vx|vy))", []),
    ("(time,vx|vy)", [("time", "vx"), ("time", "vy")]),
    ("(time,vx)\n(time,vy)", [("time", "vx")]),
    ("x(time,vx)y;(time,ix)z", [("time", "vx"), ("time", "ix")]),
    ("(time,;;vy;)", [("time", "vy")]),
    ("(time,vy,ix)", [("time", "vy")]),
    ("(time,v\t.*)", []),
    ("(vx, time ; Time)", [("vx", "time"), ("vx", "Time")]),
])
def test_xy_pair_from_match(text, pairs):
    got = tuner.xy_pair_from_match(text, CN)
    assert got == pairs
    assert all(type(p) is tuple for p in got)
    assert tuner.xy_pair_from_match(inp=text, cns=list(CN)) == pairs


@pytest.mark.parametrize("a,b,names", [
    ("vy; vx", CN, ["vy", "vx"]),
    ("", CN, []),
    (";;", CN, []),
    (".*x;v.*", CN, ["vx", "ix", "vy"]),
    ("[tT]ime", CN, ["time", "Time"]),
    ("vx\nvy", CN, ["vx"]),
    ("a b", ["ab", "a b"], ["ab"]),
    (12, ["12", "1"], ["12"]),
])
def test_get_matches(a, b, names):
    assert tuner.get_matches(a, b) == names


@pytest.mark.parametrize("text", ["(time,v[)", "(time,vx;*)"])
def test_bad_pattern_raises_the_pattern_error(text):
    with pytest.raises(re.error):
        tuner.xy_pair_from_match(text, CN)


def test_re_bras():
    assert tuner.re_bras.pattern == r"\([^()]*\)" and tuner.re_bras.flags == re.UNICODE
    assert tuner.re_bras.findall("a(b,c)((d)e(f,g") == ["(b,c)", "(d)"]
