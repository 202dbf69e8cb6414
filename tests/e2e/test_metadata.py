"""What a display learns from the records besides their values: units,
display, control and alarm limits, precision, the integer type of identity
registers over Channel Access, and the hex display hint over PV Access;
the firmware version printed in one form, 0x and hex digits; the build
stamp's whole text; and settings that agree with their read-backs from boot.
"""
import math

import epics
import pytest

from conftest import pva_context, wait_until

P = "MARLO:B0:"
FIRMWARE_VERSION = 0x01020300   # what the simulated card and board report
NaN = float("nan")

# name: (CA control type, units, precision, display (low, high),
#        alarm (lolo, low, high, hihi), control (low, high)); None: not checked
CTRL = {
    "Wf0":            ("ctrl_long", "counts", None, (0, 65535), None, None),
    "Wf7":            ("ctrl_long", "counts", None, (0, 65535), None, None),
    "Integral0":      ("ctrl_long", "counts", None, (0, 2000000), None, None),
    "Integral7":      ("ctrl_long", "counts", None, (0, 2000000), None, None),
    "BoardTemp":      ("ctrl_double", "degC", 1, (0, 100), (0, 5, 65, 80), None),
    "InputVoltage":   ("ctrl_double", "V", 3, (0, 15), (10.8, 11.4, 12.6, 13.2), None),
    "TempAlert":      ("ctrl_double", "degC", 1, (-40, 125), None, (-40, 125)),
    "TempAlert_RBV":  ("ctrl_double", "degC", 1, (-40, 125), None, None),
    "FanPwm":         ("ctrl_long", "%", None, (0, 100), None, (0, 100)),
    "PwrGood":        ("ctrl_long", "", None, (0, 31), None, None),
    "FpgaVersion":    ("ctrl_long", "", None, None, None, None),
    "DeviceId":       ("ctrl_long", "", None, None, None, None),
    "UpTimeCnt":      ("ctrl_long", "s", None, None, None, None),
    "ScratchPad_RBV": ("ctrl_long", "", None, None, None, None),
}

# Alarm severities behind the alarm limits (HHSV, HSV, LSV, LLSV).
SEVERITIES = {
    "BoardTemp":    ("MAJOR", "MINOR", "MINOR", "MAJOR"),
    "InputVoltage": ("MAJOR", "MINOR", "MINOR", "MAJOR"),
}

PVA_FORM = {"FpgaVersion": "Hex", "DeviceId": "Hex", "FdSerial": "Hex", "PwrGood": "Binary"}


@pytest.fixture
def ioc(marlo_ioc):
    return marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "FpgaVersion")


def ctrl_vars(name):
    pv = epics.PV(P + name, form="ctrl", auto_monitor=False)
    assert pv.wait_for_connection(5), "CA: %s did not connect" % name
    pv.get(timeout=5)
    ctrl = pv.get_ctrlvars(timeout=5)
    kind = pv.type
    pv.disconnect()
    return kind, ctrl


def same(a, b):
    return (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or a == pytest.approx(b)


def test_ca_control_metadata(ioc):
    wrong = []
    for name, (kind, units, prec, disp, alarm, ctrl_limits) in CTRL.items():
        got_kind, c = ctrl_vars(name)
        expected = {"type": kind, "units": units}
        got = {"type": got_kind, "units": c["units"]}
        if prec is not None:
            expected["precision"], got["precision"] = prec, c["precision"]
        if disp is not None:
            expected["disp"], got["disp"] = disp, (c["lower_disp_limit"], c["upper_disp_limit"])
        if alarm is not None:
            expected["alarm"] = alarm
            got["alarm"] = (c["lower_alarm_limit"], c["lower_warning_limit"],
                            c["upper_warning_limit"], c["upper_alarm_limit"])
        if ctrl_limits is not None:
            expected["ctrl"], got["ctrl"] = ctrl_limits, (c["lower_ctrl_limit"], c["upper_ctrl_limit"])
        for key in expected:
            e, g = expected[key], got[key]
            ok = all(same(x, y) for x, y in zip(g, e)) if isinstance(e, tuple) else g == e
            if not ok:
                wrong.append("%s %s: got %r, expected %r" % (name, key, g, e))
    for name, sevs in SEVERITIES.items():
        got = tuple(epics.caget(P + name + "." + f, as_string=True, timeout=5)
                    for f in ("HHSV", "HSV", "LSV", "LLSV"))
        if got != sevs:
            wrong.append("%s severities: got %r, expected %r" % (name, got, sevs))
    assert not wrong, "\n".join(wrong)

    # Integer-typed identity: the value itself, not a float.
    value = epics.caget(P + "FpgaVersion", timeout=5)
    assert isinstance(value, int) and value == FIRMWARE_VERSION, repr(value)


def test_power_good_alarm_follows_the_rails(ioc):
    """PwrGood is a major alarm while any of the five ADC rails is down."""
    rails = ["Top.SystemRegs.%s" % r for r in ("AvccEn0", "AvccEn1", "A0p3V3En", "A1p3V3En", "Ap1V8En")]

    def read():
        assert epics.caput(P + "PwrGood.PROC", 1, wait=True, timeout=10) == 1
        pv = epics.PV(P + "PwrGood", form="time", auto_monitor=False)
        assert pv.wait_for_connection(5)
        pv.get(timeout=5)
        value, severity = pv.value, pv.severity
        pv.disconnect()
        return value, severity

    for path in rails:
        ioc.run("SetVexVar 0 %s 0" % path)
    assert read() == (0, 2)
    for path in rails:
        ioc.run("SetVexVar 0 %s 1" % path)
    assert read() == (31, 0)
    ioc.run("SetVexVar 0 %s 0" % rails[2])
    assert read() == (31 & ~(1 << 2), 2)


def test_pva_display_form(ioc):
    ctx = pva_context()
    try:
        for name, form in PVA_FORM.items():
            value = ctx.get(P + name, timeout=5)
            choices = list(value.raw.display.form.choices)
            assert choices[value.raw.display.form.index] == form, name
        assert int(ctx.get(P + "FpgaVersion", timeout=5)) == FIRMWARE_VERSION
        assert ctx.get(P + "FpgaVersion", timeout=5).raw.type()["value"] == "i"
    finally:
        ctx.close()


def test_firmware_version_printed_as_hex_with_0x(ioc):
    log = ioc.log()
    assert "firmwareVersion : %x\n" % FIRMWARE_VERSION in log, log[-3000:]


# A build text five times what a CA string holds. (The board's register
# holds 255 characters; an IOC shell macro value, MARLO_SIM_OPTIONS here,
# at most 255 in all. The IOC test ioc_long_string shows the 255.)
LONG_BUILD = ("marlo: Vivado v2023.2 long build text " + "abcdefghijklmnopqrstuvwxyz" * 8)[:200]


def test_build_stamp_whole_text(marlo_ioc):
    """Longer than a CA string (40 characters): whole over CA as the char
    array VAL$ and over PVA as one string."""
    marlo_ioc(macros={"MARLO_SIM_OPTIONS": "build=" + LONG_BUILD}, wait_pv=P + "BuildStamp")
    pv = epics.PV(P + "BuildStamp.VAL$", auto_monitor=False)
    assert pv.wait_for_connection(5), "CA: BuildStamp.VAL$ did not connect"
    text = pv.get(as_string=True, timeout=5)
    kind = pv.type
    pv.disconnect()
    assert kind.endswith("char") and len(text) == len(LONG_BUILD), (kind, len(text))
    assert text == LONG_BUILD
    # A plain DBR_STRING read gets the first 39 characters.
    assert epics.caget(P + "BuildStamp", timeout=5) == LONG_BUILD[:39]
    ctx = pva_context()
    try:
        value = ctx.get(P + "BuildStamp", timeout=5)
        assert (value.raw.type()["value"], value.raw.value) == ("s", LONG_BUILD)
        assert value.severity == 0
    finally:
        ctx.close()


# Each setting of the board and its read-back, as the overview shows them.
SETTINGS = ["ScratchPad", "CntRst", "TrigEnable", "TrigDelay", "EvtBlowoff", "EvtSoftRst",
            "EvtTimeout", "AvccEn0", "AdcReset", "AdcCtrl1", "AdcClkSel", "TimestampOffset",
            "TempAlert", "FanPwm"]


def test_settings_agree_with_read_backs_after_boot(marlo_ioc):
    """The example IOC starts acquisition at boot; no setting may show
    another state than the board is in (a Disabled trigger that runs).
    Read over PVA, as the screens' PVA channels see them; the read-backs
    follow the board at their one-second scan."""
    marlo_ioc(wait_pv=P + "Acquire_RBV")
    names = SETTINGS + [n + "_RBV" for n in SETTINGS] + ["Acquire", "Acquire_RBV"]
    ctx = pva_context()

    def shown():
        values = {}
        for name, value in zip(names, ctx.get([P + n for n in names], timeout=5)):
            raw = value.raw
            if raw.getID().startswith("epics:nt/NTEnum"):
                values[name] = raw.value.choices[raw.value.index]
            else:
                values[name] = float(raw.value)
        return values

    def disagreeing(values):
        return {n: (values[n], values[n + "_RBV"]) for n in SETTINGS
                if values[n] != values[n + "_RBV"]}

    def acquiring(values):
        return [values[n] for n in ("TrigEnable_RBV", "EvtBlowoff_RBV", "EvtSoftRst_RBV",
                                    "Acquire_RBV")] == ["Enabled", "Pass", "Run", "Acquiring"]

    try:
        # The start sequence runs on after iocInit, the read-backs follow.
        values = {}

        def settled():
            values.update(shown())
            return acquiring(values) and not disagreeing(values)
        try:
            wait_until(settled, 15, interval=0.2)
        except TimeoutError:
            pytest.fail("after boot: acquiring %s, setting != read-back: %s"
                        % (acquiring(values), disagreeing(values)))
        assert values["Acquire"] == "Acquire", values
    finally:
        ctx.close()
