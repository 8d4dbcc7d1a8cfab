import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import regex

CAL_TABLE = "gain\n1,2,3\n4,5,6\noffset\n0.5\n"


@pytest.fixture(scope="module")
def mi(tmp_path_factory):
    """The module, imported (its first import reads cal_table.csv) from a directory that holds one."""
    here = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("cal"))
    try:
        with open("cal_table.csv", "w") as f:
            f.write(CAL_TABLE)
        return importlib.import_module("kelvra.Utils.matrix_import")
    finally:
        os.chdir(here)


def same(got, want):
    """Equal values of the same kind: a float stays a float, an array has the same shape and dtype."""
    if isinstance(want, float):
        return type(got) is float and (got == want or (got != got and want != want))
    return (
        type(got) is np.ndarray and got.dtype == np.float64 and got.shape == want.shape
        and np.array_equal(got, want, equal_nan=True)
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        (CAL_TABLE, {"gain": np.array([[1.0, 2, 3], [4, 5, 6]]), "offset": 0.5}),
        ("row\n1,2,3\n", {"row": np.array([1.0, 2, 3])}),
        ("a1\nb2\n3\n", {"a1": np.array([]), "b2": 3.0}),
        ("1,2\n3\n", {}),
        ("", {}),
        ("ab,1,2\n", {"ab": np.array([])}),
        ("ab cd ,9\n5\n", {"ab cd ": 5.0}),
        ("mx\nA,1,2\n", {"mx": np.array([1.0, 2.0])}),
        ("inf\n1\nnan\n2\nx1\n3\n_t\n4\n", {"inf": 1.0, "nan": 2.0, "x1": 3.0, "_t": 4.0}),
        ("b0\n1e5\n-x\n.5\n ab,7\n", {"b0": np.array([[1e5], [0.5], [7.0]])}),
        ('cc\n 2.5 ,,abc,"1,5"\n', {"cc": 2.5}),
        ("cc\n-3e-4,inf, nan\n", {"cc": np.array([-3e-4, np.inf, np.nan])}),
        ("mm\n1,2\n\n3,4\n\n", {"mm": np.array([[1.0, 2], [3, 4]])}),
        ("ee\n\n\nff\n1\n", {"ee": np.array([]), "ff": 1.0}),
        ("dd\n1\nzz\n2\ndd\n3,4\n", {"dd": np.array([3.0, 4.0]), "zz": 2.0}),
    ],
)
def test_load_mtx_csv(mi, tmp_path, text, expected):
    path = tmp_path / "m.csv"
    path.write_text(text)
    got = mi.load_mtx_csv(str(path))
    assert list(got) == list(expected)
    for name, want in expected.items():
        assert same(got[name], want), (name, got[name])


def test_rows_of_unequal_length_are_handed_to_numpy(mi, tmp_path):
    path = tmp_path / "ragged.csv"
    path.write_text("rr\n1,2\n3\n")
    with pytest.raises(ValueError):
        mi.load_mtx_csv(str(path))


def test_digest_and_the_name_pattern(mi, tmp_path, monkeypatch):
    assert same(mi.digest([[1, "2.5"], [3, 4.0]]), np.array([[1.0, 2.5], [3, 4]]))
    assert same(mi.digest(iter([("x", " 7 ")])), 7.0)
    assert same(mi.digest([]), np.array([]))
    with pytest.raises(TypeError):
        mi.digest([["1", None]])
    assert mi.names.pattern == "[_a-zA-Z][_a-zA-Z0-9]" and mi.names.flags == regex.compile("x").flags
    # The pattern is looked up at every test: a replaced one takes effect at once.
    path = tmp_path / "one.csv"
    path.write_text("A\n1\n")
    assert mi.load_mtx_csv(str(path)) == {}
    monkeypatch.setattr(mi, "names", regex.compile("[A-Z]"))
    assert mi.load_mtx_csv(fn=str(path)) == {"A": 1.0}
    with pytest.raises(FileNotFoundError):
        mi.load_mtx_csv(str(tmp_path / "missing.csv"))


IMPORT_SCRIPT = textwrap.dedent(
    """
    import importlib, sys
    try:
        import kelvra.Utils.matrix_import
    except FileNotFoundError as e:
        print("missing:", e.filename, "kelvra.Utils.matrix_import" in sys.modules)
    with open("cal_table.csv", "w") as f:
        f.write(sys.argv[1])
    import kelvra.Utils.matrix_import as mi
    from kelvra.Utils import common as cm
    importlib.reload(mi)
    cm.rl(mi)
    del sys.modules["kelvra.Utils.matrix_import"]
    import kelvra.Utils.matrix_import as again
    print("end", again.load_mtx_csv is mi.load_mtx_csv)
    """
)


def test_import_reads_cal_table_of_the_working_directory(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", IMPORT_SCRIPT, CAL_TABLE], capture_output=True, text=True,
        env=dict(os.environ), cwd=tmp_path, timeout=120,
    )
    assert run.returncode == 0, run.stderr
    table = {"gain": np.array([[1.0, 2, 3], [4, 5, 6]]), "offset": 0.5}
    # Without the file the import fails with the file-not-found error and leaves nothing imported;
    # with it, the table is printed once, at the first successful import only.
    assert run.stdout == "missing: cal_table.csv False\n" + str(table) + "\nend True\n"


def test_import_fails_on_a_table_that_cannot_be_converted(tmp_path):
    (tmp_path / "cal_table.csv").write_text("rr\n1,2\n3\n")
    run = subprocess.run(
        [sys.executable, "-c", "import kelvra.Utils.matrix_import"], capture_output=True, text=True,
        env=dict(os.environ), cwd=tmp_path, timeout=120,
    )
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.strip().splitlines()[-1].startswith("ValueError: ")
