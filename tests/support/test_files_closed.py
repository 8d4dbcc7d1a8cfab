"""Files that the modules open are closed on every path: also when reading them fails (a file
left open is reported as an "unclosed file" ResourceWarning when it is collected)."""

import gc
import warnings

import pytest
import zmq

import kelvra.Base.run_core as rc
from kelvra.Utils import settings_codec

UNDECODABLE = b"ab\xff\xfecd\n"


def _dead_addr():
    s = zmq.Context.instance().socket(zmq.REP)
    port = s.bind_to_random_port("tcp://127.0.0.1")
    s.close(0)
    return "127.0.0.1:%d" % port


def read_settings(tmp_path):
    path = tmp_path / "settings.json"
    path.write_bytes(UNDECODABLE)
    settings_codec.read(str(path))


def run_settings_script(tmp_path):
    (tmp_path / "setup.py").write_bytes(UNDECODABLE)
    root = rc.Root(_dead_addr(), 200)
    try:
        root.load_dir(str(tmp_path))
    finally:
        root.__socket__.close(0)


@pytest.mark.parametrize("failing_read", [read_settings, run_settings_script])
def test_file_is_closed_when_reading_it_fails(tmp_path, failing_read):
    gc.collect()  # what earlier tests left behind is not this test's
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(Exception) as err:
            failing_read(tmp_path)
        gc.collect()
    assert "codec can't decode" in str(err.value)
    assert [str(w.message) for w in caught if str(w.message).startswith("unclosed file")] == []
