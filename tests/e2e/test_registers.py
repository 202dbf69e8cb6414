"""Register records of the example IOC through real clients: the firmware
identity read, settings written and read back, and a board that stops
answering shown as INVALID severity until it answers again.

The IOC runs iocBoot/iocMarloSim/st.cmd with its read-backs Passive
(REG_SCAN), so that each read happens when the test processes the record.
"""
import epics
import pytest

from conftest import pva_context, wait_until

P = "MARLO:B0:"
FIRMWARE_VERSION = 0x01020300   # what the simulated card and board report
INVALID = 3


@pytest.fixture
def ioc(marlo_ioc):
    return marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "FpgaVersion")


@pytest.fixture
def pva():
    ctx = pva_context()
    yield ctx
    ctx.close()


def ca_read(name):
    """Processes the record, then reads value and severity over CA."""
    assert epics.caput(name + ".PROC", 1, wait=True, timeout=10) == 1, name
    pv = epics.PV(name, form="ctrl", auto_monitor=False)
    assert pv.wait_for_connection(5), name
    pv.get(timeout=5)
    value, severity = pv.value, pv.severity
    pv.disconnect()
    return value, severity


def test_identity_and_settings(ioc, pva):
    assert epics.caget(P + "FpgaVersion", timeout=5) == FIRMWARE_VERSION
    assert int(pva.get(P + "FpgaVersion", timeout=5)) == FIRMWARE_VERSION

    # CA writes, both clients read back.
    assert epics.caput(P + "ScratchPad", 1234, wait=True, timeout=5) == 1
    assert ca_read(P + "ScratchPad_RBV") == (1234, 0)
    assert int(pva.get(P + "ScratchPad_RBV", timeout=5)) == 1234

    # PVA writes, both clients read back.
    pva.put(P + "TempAlert", 55.5, timeout=5)
    assert ca_read(P + "TempAlert_RBV") == (pytest.approx(55.5), 0)
    assert float(pva.get(P + "TempAlert_RBV", timeout=5)) == pytest.approx(55.5)

    # A multi-bit setting: state index 2 reads back as state 2.
    pva.put(P + "AdcCtrl1", 2, timeout=5)
    assert ca_read(P + "AdcCtrl1_RBV") == (2, 0)


def test_board_that_stops_answering(ioc, pva):
    assert ca_read(P + "ScratchPad_RBV")[1] == 0

    ioc.run("marloSimFault 0 silent 1")
    value, severity = ca_read(P + "ScratchPad_RBV")   # one register timeout
    assert severity == INVALID
    # The board is marked offline: even the passive setpoint shows it.
    wait_until(lambda: epics.caget(P + "ScratchPad.SEVR", timeout=5) == INVALID, 10,
               what="the setpoint to show the silent board")
    pv = pva.get(P + "ScratchPad_RBV", timeout=5)
    assert pv.severity == INVALID
    # A setting written meanwhile fails visibly too.
    epics.caput(P + "ScratchPad", 99, wait=True, timeout=10)
    assert epics.caget(P + "ScratchPad.SEVR", timeout=5) == INVALID

    ioc.run("marloSimFault 0 silent 0")
    # No command: the board is probed, and its records recover by themselves,
    # the setpoint showing the register again.
    wait_until(lambda: epics.caget(P + "ScratchPad.SEVR", timeout=5) == 0, 10,
               what="the setpoint to recover")
    assert epics.caput(P + "ScratchPad", 77, wait=True, timeout=10) == 1
    assert epics.caget(P + "ScratchPad.SEVR", timeout=5) == 0
    assert ca_read(P + "ScratchPad_RBV") == (77, 0)
    wait_until(lambda: pva.get(P + "ScratchPad_RBV", timeout=5).severity == 0, 5,
               what="clean PVA read-back")
    assert int(pva.get(P + "ScratchPad_RBV", timeout=5)) == 77
