"""End to end: a CA client starts the ADC lane calibration of the example
IOC's board by a put to its aSub record's PROC. While the record's thread
runs the sweep, a second client's monitors on the same board keep receiving
every event and its register records keep reading and writing; afterwards
the status reads "Calibrated" and the delay registers read the centres."""
import re
import subprocess
import sys
import time

from conftest import IOC_BOOT, MARLO_TOP, ca_monitors_started, client_env, wait_until

sys.path.insert(0, str(MARLO_TOP / "tools"))
import marlosim  # noqa: E402

PREFIX = "MARLO:B0:"
CAL = PREFIX + "AdcCal"
WAVEFORMS = ["%sWf%d" % (PREFIX, c) for c in range(8)]
INTEGRALS = ["%sIntegral%d" % (PREFIX, c) for c in range(8)]
DESIGNED_MINIMUM = 2.0 + 64 * 32 * 2 * 0.010

# The second client: monitors every waveform and integral in its own
# process (its own CA context) and reports the pulse ids it saw per PV.
MONITOR_CLIENT = r"""
import sys, time, epics
names = sys.argv[1:]
seen = {n: [] for n in names}
def cb(pvname=None, nanoseconds=None, **kw):
    seen[pvname].append(nanoseconds & 0x1FFFF)
pvs = [epics.PV(n, form="time", auto_monitor=True, callback=cb) for n in names]
# Connected, subscribed (pyepics subscribes after marking a PV connected)
# and the subscriptions sent.
deadline = time.monotonic() + 10
while not all(pv.connected and pv._monref is not None for pv in pvs) and time.monotonic() < deadline:
    time.sleep(0.05)
assert all(pv.connected and pv._monref is not None for pv in pvs), "monitors not started"
epics.ca.flush_io()
print("ready", flush=True)
sys.stdin.readline()          # run until told to stop
for pv in pvs:
    pv.clear_callbacks()
time.sleep(0.5)
for n in names:
    print(n, " ".join(map(str, seen[n])), flush=True)
"""


# The first client: a put to PROC. The IOC runs the whole calibration in
# the thread that serves this client's circuit, which then answers nothing
# for the run (a put with completion would see the circuit time out), so
# the client only sends the put.
PUT_CLIENT = r"""
import sys, epics
print(1 if epics.caput(sys.argv[1], 1, wait=False) == 1 else 0, flush=True)
epics.ca.flush_io()
"""


def delay_path(channel, lane):
    return "Top.AdcReadout[%d].DelayAdc%sLane[%d]" % (channel // 2, "A" if channel % 2 == 0 else "B", lane)


def delay_pv(channel, lane):
    return "E2E:Delay%d_%d" % (channel, lane)


def example_ioc_with_delay_records(tmp_path):
    """The example st.cmd, with one record per lane delay register loaded
    before iocInit; run from iocBoot/iocMarloSim."""
    db = tmp_path / "delays.db"
    db.write_text("".join(
        'record(longin, "%s") {\n  field(DTYP, "quarn")\n  field(INP, "@B0 L0 %s")\n'
        '  field(SCAN, "1 second")\n}\n' % (delay_pv(c, l), delay_path(c, l))
        for c in range(8) for l in range(8)))
    script = (IOC_BOOT / "st.cmd").read_text()
    assert "\niocInit()" in script
    script = script.replace("\niocInit()", '\ndbLoadRecords("%s")\niocInit()' % db, 1)
    st_cmd = tmp_path / "st.cmd"
    st_cmd.write_text(script)
    return st_cmd


def show_var(ioc, path):
    out = ioc.run('ShowVexVar(0, "%s", 0)' % path)
    m = re.search(re.escape(path) + r":\s*(-?\d+)", out)
    assert m, "ShowVexVar %s gave:\n%s" % (path, out)
    return int(m.group(1))


def missing_events(pulse_ids):
    """Pulse ids absent between the first and the last one seen."""
    ids = sorted(set(pulse_ids))
    return sorted(set(range(ids[0], ids[-1] + 1)) - set(ids)) if ids else []


def test_calibration_runs_beside_acquisition_and_register_traffic(marlo_ioc, tmp_path):
    ioc = marlo_ioc(st_cmd=example_ioc_with_delay_records(tmp_path),
                    macros={"MARLO_SIM_OPTIONS": "rate=120"}, wait_pv=CAL)
    import epics

    names = WAVEFORMS + INTEGRALS
    monitor = subprocess.Popen([sys.executable, "-c", MONITOR_CLIENT] + names, env=client_env(),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert monitor.stdout.readline().strip() == "ready"

        # The status record follows VALA through a CA link, outside the
        # calibration record's lock: its change marks the end of the run.
        done = {}
        status_pv = epics.PV(PREFIX + "AdcCalStatus", auto_monitor=True, callback=lambda value=None, **kw:
                             done.setdefault("at", time.monotonic()) if value == "Calibrated" else None)
        ca_monitors_started([status_pv])
        start = time.monotonic()
        starter = subprocess.run([sys.executable, "-c", PUT_CLIENT, CAL + ".PROC"], env=client_env(),
                                 stdout=subprocess.PIPE, text=True, timeout=60)
        assert starter.stdout.strip() == "1", "caput to PROC failed: %r" % starter.stdout
        # Wait until the sweep is under way, then exercise register records.
        wait_until(lambda: show_var(ioc, "Top.AdcPatternTester.Samples") == 65535, 30,
                   interval=0.5, what="the calibration to set up the pattern tester")
        scratch = epics.PV(PREFIX + "ScratchPad", auto_monitor=False)
        readback = epics.PV(PREFIX + "ScratchPad_RBV", auto_monitor=False)
        assert scratch.wait_for_connection(10) and readback.wait_for_connection(10)
        register_checks = 0
        deadline = time.monotonic() + 300
        while "at" not in done and time.monotonic() < deadline:
            value = 0x1000 + register_checks
            assert scratch.put(value, wait=True, timeout=10), "ScratchPad put failed"
            assert epics.caput(PREFIX + "ScratchPad_RBV.PROC", 1, wait=True, timeout=10)
            assert readback.get(use_monitor=False, timeout=10) == value
            register_checks += 1
            time.sleep(1.0)   # pace of the register checks
        assert register_checks >= 10, "register records stalled while calibrating"
    finally:
        out, _ = monitor.communicate("stop\n", timeout=60)

    assert "at" in done, "the calibration did not end within 300 s"
    seconds = done["at"] - start
    ratio = seconds / DESIGNED_MINIMUM
    print("calibration over CA: %.1f s, designed minimum %.2f s, ratio %.3f"
          % (seconds, DESIGNED_MINIMUM, ratio))
    assert ratio >= 1.0, "the calibration ended before its designed minimum:\n%s" % ioc.log()[-3000:]

    seen = {}
    for line in out.splitlines():
        name, _, ids = line.partition(" ")
        seen[name] = [int(i) for i in ids.split()]
    for name in names:
        assert len(seen.get(name, [])) >= seconds * 120 * 0.9, (name, len(seen.get(name, [])))
        gaps = missing_events(seen[name])
        assert not gaps, "%s lost %d events during the calibration, first %s" % (name, len(gaps), gaps[:5])

    vala = epics.caget(CAL + ".VALA", as_string=True)
    assert vala == "Calibrated", vala
    status = epics.caget(PREFIX + "AdcCalStatus", as_string=True)
    assert status == "Calibrated", status
    # The delay records (scanned each second) show the chosen centres.
    expected = marlosim.expected_delays(seed=1)

    def delays_match():
        return all(epics.caget(delay_pv(c, l), timeout=5) == (31 if want is None else want)
                   for (c, l), want in expected.items())
    wait_until(delays_match, 10, interval=0.5, what=lambda: "delay records at the centres: %s" % {
        (c, l): (epics.caget(delay_pv(c, l), timeout=5), want) for (c, l), want in expected.items()
        if epics.caget(delay_pv(c, l), timeout=5) != (31 if want is None else want)})
