"""TCPINSTR against a simulated VISA meter (pyvisa-sim), reached through pyvisa's default
resource manager as setd makes it: PYVISA_LIBRARY points pyvisa at the simulation."""

import gc
import shutil
import struct
import sys
from pathlib import Path

import pytest
import pyvisa

import kelvra.Instruments.Instrument as instrument
from kelvra.Instruments.Instrument import TCPINSTR

from instr_standin_drivers import VisaMeter
from processes import run_python

SOCKET_NAME = "TCPIP0::127.0.0.1::5025::SOCKET"
INSTR_NAME = "TCPIP0::127.0.0.1::inst0::INSTR"
CURVE = list(struct.unpack("<2f", b"ABCDEFGH"))


@pytest.fixture
def sim(tmp_path, monkeypatch):
    # A copy per test, so each test gets its own simulated library and device state.
    yaml = tmp_path / "meter.yaml"
    shutil.copy(Path(__file__).with_name("instr_sim.yaml"), yaml)
    monkeypatch.setenv("PYVISA_LIBRARY", f"{yaml}@sim")
    return yaml


@pytest.fixture
def unraisable(monkeypatch):
    """Errors raised in finalisers, which the interpreter would only print."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def terminate(dev):
    dev.d.read_termination = "\n"
    dev.d.write_termination = "\n"


@pytest.mark.parametrize("value", [SOCKET_NAME, [SOCKET_NAME], (INSTR_NAME,)])
def test_set_instrument_opens_the_resource(sim, value):
    meter = VisaMeter()
    assert not hasattr(meter, "d")
    meter["set_instrument"] = value
    assert isinstance(meter.d, pyvisa.resources.MessageBasedResource)
    assert meter.d.resource_name == (value if isinstance(value, str) else value[0])
    assert meter.d.visalib.library_path.path == str(sim)
    assert set(vars(meter)) == {"d"}


def test_write_query_and_binary_query(sim, capsys):
    meter = VisaMeter()
    meter["set_instrument"] = SOCKET_NAME
    terminate(meter)
    assert meter["idn"] == "KELVRA,SIMMETER,0,1.0"
    meter["volt"] = 1.5
    assert meter["volt"] == "1.500"
    meter["off"] = 9
    assert meter.w("VOLT 2.25") is None  # the library returns the byte count; w drops it
    assert meter.q("VOLT?") == "2.250"
    assert meter.qb("CURV?") == CURVE
    assert meter["curve"] == CURVE
    assert meter.q("{braces}?") == "BRACES"
    assert meter.qp("*IDN?") is None
    assert capsys.readouterr().out == "KELVRA,SIMMETER,0,1.0\n"


def test_plain_tcpinstr_and_own_q_in_qp(sim, capsys):
    class Tagged(TCPINSTR):
        def q(self, w):
            return "tagged " + TCPINSTR.q(self, w)

    dev = Tagged()
    dev["set_instrument"] = [INSTR_NAME]
    terminate(dev)
    dev.qp("*IDN?")
    assert capsys.readouterr().out == "tagged KELVRA,SIMMETER,0,1.0\n"
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        TCPINSTR(SOCKET_NAME)


def test_unopened_instrument_fails_on_d_and_finalises_quietly(unraisable):
    dev = TCPINSTR()
    for op in ("w", "q", "qb", "qp"):
        with pytest.raises(AttributeError, match="'d'"):
            getattr(dev, op)("*IDN?")
    del dev
    gc.collect()
    assert unraisable == []


def test_finaliser_closes_and_reopening_keeps_the_old_resource(sim, unraisable):
    meter = VisaMeter()
    meter["set_instrument"] = SOCKET_NAME
    first = meter.d
    meter["set_instrument"] = INSTR_NAME
    second = meter.d
    assert second is not first
    first.read_termination = first.write_termination = "\n"
    assert first.query("*IDN?") == "KELVRA,SIMMETER,0,1.0"  # replaced, not closed
    del meter
    gc.collect()
    with pytest.raises(pyvisa.errors.InvalidSession):
        second.session
    first.session  # still open: only d is closed
    assert unraisable == []


class FailingManager:
    """A resource manager that cannot open anything, as for a missing device."""

    def open_resource(self, name):
        raise pyvisa.errors.VisaIOError(pyvisa.constants.StatusCode.error_resource_not_found)


class NoneManager:
    """A resource manager whose open_resource yields None."""

    def open_resource(self, name):
        return None


def test_open_errors_reach_the_caller_and_leave_d(sim, monkeypatch):
    meter = VisaMeter()
    meter["set_instrument"] = SOCKET_NAME
    opened = meter.d
    monkeypatch.setattr(instrument.pyvisa, "ResourceManager", FailingManager)
    with pytest.raises(pyvisa.errors.VisaIOError) as err:
        meter["set_instrument"] = INSTR_NAME
    assert err.value.error_code == pyvisa.constants.StatusCode.error_resource_not_found
    assert meter.d is opened
    fresh = TCPINSTR()
    with pytest.raises(pyvisa.errors.VisaIOError):
        fresh.setd(INSTR_NAME)
    assert not hasattr(fresh, "d")


def test_none_resource_fails_the_assertion(monkeypatch):
    monkeypatch.setattr(instrument.pyvisa, "ResourceManager", NoneManager)
    dev = TCPINSTR()
    with pytest.raises(AssertionError) as err:
        dev["set_instrument"] = SOCKET_NAME
    assert err.value.args == ()
    assert dev.d is None
    del dev.d  # its finaliser would otherwise try None.close()


def test_none_resource_passes_under_optimize():
    code = (
        "import kelvra.Instruments.Instrument as m\n"
        "class NoneManager:\n"
        "    def open_resource(self, name):\n"
        "        return None\n"
        "m.pyvisa.ResourceManager = NoneManager\n"
        "dev = m.TCPINSTR()\n"
        "dev['set_instrument'] = 'X'\n"
        "print(dev.d)\n"
    )
    out = run_python(code, optimize=True)
    assert out.stdout == "None\n"
