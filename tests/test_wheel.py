"""The wheel that a plain install builds from the tree: every module of the package and nothing of the
tests. Building a wheel compiles every module, so the test is marked `wheel` and left out of the
ordinary runs; CI runs it (`bash dev/run test -m wheel`), over the build folder of dev/run's
environment, which it then only re-packs."""
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

pytestmark = pytest.mark.wheel

ROOT = pathlib.Path(__file__).resolve().parent.parent

EXTENSION_MODULES = {
    "kelvra.Utils.settings_codec",
    "kelvra.Utils.matrix_import",
    "kelvra.Utils.h5_store",
    "kelvra.Base.run_core",
    "kelvra.Base.servers",
    "kelvra.Instruments.Instrument",
    "kelvra.Utils.multicharter.chart_style",
    "kelvra.Utils.multicharter.box_store",
    "kelvra.Utils.multicharter.cmd_feed",
    "kelvra.Utils.multicharter.tuner",
    "kelvra.Utils.multicharter.charter",
    "kelvra.Utils.multicharter.mulgrapher",
    "kelvra.Utils.grapher",
    "kelvra.DataView.record_viewer",
}


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """Builds the wheel as `pip install .` would: default options (the cached choice of the
    test-only module is dropped), into a temporary folder."""
    out = tmp_path_factory.mktemp("wheel")
    build_dir = os.environ.get("KELVRA_BUILD_DIR") or out / "build"
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation", "-w", out,
         "-C", f"build-dir={build_dir}", "-C", "cmake.args=-UKELVRA_PROBE", ROOT],
        check=True)
    (path,) = out.glob("kelvra-*.whl")
    return path


def module_name(entry):
    """kelvra/Base/run_core.cpython-312-x86_64-linux-gnu.so -> kelvra.Base.run_core"""
    path = pathlib.PurePosixPath(entry)
    return ".".join((*path.parent.parts, path.name.split(".")[0]))


def test_the_wheel_holds_every_module_of_the_package_and_no_test_only_module(wheel):
    entries = zipfile.ZipFile(wheel).namelist()
    package_files = [e for e in entries if e.startswith("kelvra/")]
    python_files = {e for e in package_files if e.endswith(".py")}
    extension_modules = {module_name(e) for e in package_files if e.endswith(".so")}

    source = ROOT / "src"
    assert python_files == {p.relative_to(source).as_posix() for p in (source / "kelvra").rglob("*.py")}
    assert extension_modules == EXTENSION_MODULES
    assert len(python_files) + len(extension_modules) == len(package_files)


def test_the_wheel_is_for_cpython_312_and_installs_only_the_package(wheel):
    assert "-cp312-cp312-" in wheel.name
    tops = {entry.split("/")[0] for entry in zipfile.ZipFile(wheel).namelist()}
    assert tops == {"kelvra", wheel.name.split("-cp312")[0] + ".dist-info"}
