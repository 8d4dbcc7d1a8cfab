"""Files that the modules open are closed on every path: also when reading them fails (a file
left open is reported as an "unclosed file" ResourceWarning when it is collected)."""

import gc
import warnings

import pytest

from kelvra.Utils import settings_codec

UNDECODABLE = b"ab\xff\xfecd\n"


def read_settings(tmp_path, idle_roots):
    path = tmp_path / "settings.json"
    path.write_bytes(UNDECODABLE)
    settings_codec.read(str(path))


def run_settings_script(tmp_path, idle_roots):
    (tmp_path / "setup.py").write_bytes(UNDECODABLE)
    idle_roots().load_dir(str(tmp_path))


@pytest.mark.parametrize("failing_read", [read_settings, run_settings_script])
def test_file_is_closed_when_reading_it_fails(tmp_path, idle_roots, failing_read):
    gc.collect()  # what earlier tests left behind is not this test's
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(Exception) as err:
            failing_read(tmp_path, idle_roots)
        gc.collect()
    assert "codec can't decode" in str(err.value)
    assert [str(w.message) for w in caught if str(w.message).startswith("unclosed file")] == []
