"""End to end: a setpoint of the example IOC follows its register whoever
writes it. After SetVexVar, after vexLoadConfig, after a calibration and
after a put to a second record bound to the same register, a CA monitor of
the setpoint receives the register's new value within one second of the
write, and the simulated board's write counter shows that no write of the
setpoint's own reached the board."""
import re
import time

from conftest import ca_monitors_started, wait_until

P = "MARLO:B0:"
WRITES = re.compile(r"marloSimWrites: board 0 (\S+): (\d+) writes")


def writes(ioc, path):
    out = ioc.run('marloSimWrites(0, "%s")' % path)
    match = WRITES.search(out)
    assert match and match.group(1) == path, out
    return int(match.group(2))


class Watch:
    """A CA monitor of one PV that keeps every value with its arrival time."""

    def __init__(self, name):
        import epics
        self.values = []
        self.pv = epics.PV(P + name, auto_monitor=True, callback=self._got)
        ca_monitors_started([self.pv])
        wait_until(lambda: self.values, 10, what="the first update of %s" % name)

    def _got(self, value=None, **kw):
        self.values.append((time.monotonic(), value))

    def wait_for(self, value, after, within=1.0):
        """The first arrival of value later than `after`; fails after `within` s."""
        def arrived():
            return [t for t, v in self.values if t >= after and v == value]
        try:
            return wait_until(arrived, within, interval=0.01)[0]
        except TimeoutError:
            raise AssertionError("%s: %r did not arrive within %.1f s; got %s"
                                 % (self.pv.pvname, value, within,
                                    [v for t, v in self.values if t >= after]))

    def close(self):
        self.pv.clear_callbacks()
        self.pv.disconnect()


def start(marlo_ioc):
    # Read-backs passive: nothing but the writes under test touches the board.
    return marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "AdcCal")


def test_shell_and_loader_writes_show_on_the_setpoints(marlo_ioc, tmp_path):
    ioc = start(marlo_ioc)
    import epics
    fan, alert, clock = Watch("FanPwm"), Watch("TempAlert"), Watch("AdcClkSel")
    try:
        before = writes(ioc, "Top.SystemRegs.FanPwm")
        sent = time.monotonic()
        out = ioc.run("SetVexVar 0 Top.SystemRegs.FanPwm 33")
        assert "error" not in out.lower(), out
        fan.wait_for(33, sent)
        assert writes(ioc, "Top.SystemRegs.FanPwm") == before + 1, "SetVexVar's write alone"
        assert epics.caget(P + "FanPwm", use_monitor=False) == 33

        config = tmp_path / "settings.cfg"
        config.write_text("Top.SystemRegs.FanPwm = 44\n"
                          "Top.SystemRegs.TempAlertThreshold = 70.5\n"
                          "Top.SystemRegs.ClkSel = 2\n")
        counted = {p: writes(ioc, p) for p in
                   ("Top.SystemRegs.FanPwm", "Top.SystemRegs.TempAlertThreshold", "Top.SystemRegs.ClkSel")}
        sent = time.monotonic()
        out = ioc.run("vexLoadConfig 0 %s" % config)
        assert "Read 3 values" in out, out
        fan.wait_for(44, sent)
        alert.wait_for(70.5, sent)
        clock.wait_for(2, sent)
        for path, count in counted.items():
            assert writes(ioc, path) == count + 1, "%s: the loader's write alone" % path
    finally:
        for watch in (fan, alert, clock):
            watch.close()


def test_a_put_to_a_second_record_shows_on_the_first(marlo_ioc):
    # AcquireResetPulse_ and EvtSoftRst both write the event builder's reset.
    ioc = start(marlo_ioc)
    import epics
    reset = Watch("EvtSoftRst")
    try:
        before = writes(ioc, "Top.BatcherEventBuilder.SoftRst")
        sent = time.monotonic()
        assert epics.caput(P + "AcquireResetPulse_", 1, wait=True, timeout=10) == 1
        reset.wait_for(1, sent)
        assert writes(ioc, "Top.BatcherEventBuilder.SoftRst") == before + 1
        sent = time.monotonic()
        assert epics.caput(P + "EvtSoftRst", 0, wait=True, timeout=10) == 1
        assert writes(ioc, "Top.BatcherEventBuilder.SoftRst") == before + 2
        assert epics.caget(P + "AcquireResetPulse_", use_monitor=False) == 0
    finally:
        reset.close()


def test_a_calibration_shows_on_the_setpoints_it_touched(marlo_ioc):
    ioc = start(marlo_ioc)
    import epics
    # Away from what the calibration leaves: the rail off, ADC control 2.
    assert epics.caput(P + "AvccEn0", 0, wait=True, timeout=10) == 1
    assert epics.caput(P + "AdcCtrl1", 2, wait=True, timeout=10) == 1
    rail, ctrl = Watch("AvccEn0"), Watch("AdcCtrl1")
    try:
        rail_writes = writes(ioc, "Top.SystemRegs.AvccEn0")
        ctrl_writes = writes(ioc, "Top.SystemRegs.AdcCtrl1")
        started = time.monotonic()
        assert epics.caput(P + "AdcCal.PROC", 1, wait=False) == 1
        # The rail is switched on at the start of the run: the setpoint
        # shows it within a second of the board's write being seen.
        wait_until(lambda: writes(ioc, "Top.SystemRegs.AvccEn0") > rail_writes, 30,
                   what="the calibration's write of AvccEn0")
        rail.wait_for(1, started, within=1.0)
        wait_until(lambda: epics.caget(P + "AdcCalState", use_monitor=False) in (2, 3), 300,
                   interval=0.5, what="the end of the calibration")
        ctrl.wait_for(0, started, within=1.0)
        assert writes(ioc, "Top.SystemRegs.AvccEn0") == rail_writes + 1, "the calibration's write alone"
        assert writes(ioc, "Top.SystemRegs.AdcCtrl1") == ctrl_writes + 2, "the calibration's two writes"
        assert epics.caget(P + "AvccEn0", use_monitor=False) == 1
        assert epics.caget(P + "AdcCtrl1", use_monitor=False) == 0
    finally:
        rail.close()
        ctrl.close()
