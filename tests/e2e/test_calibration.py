"""End to end: a CA client calibrates the ADC lanes of the example IOC's
board with a put with completion to its aSub record's PROC. The put returns
when the run has ended; meanwhile the same client keeps reading the IOC,
a second client's monitors on the 16 data PVs keep receiving events, and
the IOC takes every event the board sends. Afterwards the result records
hold the simulated board's centres and the calibration picture marks them.
An IOC told to exit during a run stops it and exits cleanly."""
import re
import struct
import subprocess
import sys
import threading
import time
import zlib

from conftest import MARLO_TOP, ca_monitors_started, client_env, wait_until

sys.path.insert(0, str(MARLO_TOP / "tools"))
import marlosim  # noqa: E402

PREFIX = "MARLO:B0:"
CAL = PREFIX + "AdcCal"
WAVEFORMS = ["%sWf%d" % (PREFIX, c) for c in range(8)]
INTEGRALS = ["%sIntegral%d" % (PREFIX, c) for c in range(8)]
DESIGNED_MINIMUM = 2.0 + 64 * 32 * 2 * 0.010
RATE = 120
SUBFRAMES_PER_EVENT = 10   # header, eight waveforms, integrals
RUNNING, CALIBRATED, CALIBRATED_WITH_FAILED_LANES = 1, 2, 3
PLOT_TOOL = MARLO_TOP / "tools" / "marlo-plot-calibration"

# The second client: monitors every waveform and integral in its own
# process (its own CA context) and reports, per PV, when its updates came.
MONITOR_CLIENT = r"""
import sys, time, epics
names = sys.argv[1:]
seen = {n: [] for n in names}
def cb(pvname=None, **kw):
    seen[pvname].append(time.monotonic())
pvs = [epics.PV(n, auto_monitor=True, callback=cb) for n in names]
deadline = time.monotonic() + 10
while not all(pv.connected and pv._monref is not None for pv in pvs) and time.monotonic() < deadline:
    time.sleep(0.05)
assert all(pv.connected and pv._monref is not None for pv in pvs), "monitors not started"
epics.ca.flush_io()
print("ready", flush=True)
sys.stdin.readline()          # run until told to stop
for pv in pvs:
    pv.clear_callbacks()
for n in names:
    print(n, " ".join("%.3f" % t for t in seen[n]), flush=True)
"""


def delay_path(channel, lane):
    return "Top.AdcReadout[%d].DelayAdc%sLane[%d]" % (channel // 2, "A" if channel % 2 == 0 else "B", lane)


def show_var(ioc, path):
    out = ioc.run('ShowVexVar(0, "%s", 0)' % path)
    m = re.search(re.escape(path) + r":\s*(-?\d+)", out)
    assert m, "ShowVexVar %s gave:\n%s" % (path, out)
    return int(m.group(1))


def sim_counters(ioc):
    m = ioc.command("marloSimShow 0 0", r"generated (\d+), sent (\d+), dropped (\d+)")
    return {"generated": int(m.group(1)), "sent": int(m.group(2)), "dropped": int(m.group(3))}


def stream_frames(ioc):
    m = ioc.command("ShowDataStream 0", r"ShowDataStream: board 0 DataStream frames (\d+) bytes (\d+)")
    return int(m.group(1))


def stop_events_and_settle(ioc):
    """Trigger off, then wait until the receiver's frame count stays put."""
    ioc.run('SetVexVar(0, "Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 0)')
    last = {"frames": -1, "same": 0}

    def settled():
        frames = stream_frames(ioc)
        last["same"] = last["same"] + 1 if frames == last["frames"] else 0
        last["frames"] = frames
        return last["same"] >= 3
    wait_until(settled, 20, interval=0.2, what="the data path to go quiet")


class Reader(threading.Thread):
    """Reads a PV every 0.5 s from this client's own CA context, counting
    the reads that timed out."""

    def __init__(self, name):
        super().__init__(daemon=True)
        self.name_ = name
        self.values, self.timeouts = [], 0
        self.stop = threading.Event()

    def run(self):
        import epics
        epics.ca.use_initial_context()
        while not self.stop.wait(0.5):
            value = epics.caget(self.name_, timeout=2.0)
            if value is None:
                self.timeouts += 1
            else:
                self.values.append(int(value))


def png_size_and_text(path):
    """Width, height and text entries of a PNG; fails on a malformed file."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "%s is no PNG" % path
    at, size, text = 8, None, {}
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, "bad CRC in %s chunk" % kind
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif kind == b"tEXt":
            key, _, value = body.partition(b"\0")
            text[key.decode()] = value.decode()
        elif kind == b"IEND":
            break
        at += 12 + length
    assert size, "no IHDR in %s" % path
    return size, text


def test_put_with_completion_returns_at_the_end_of_the_run(marlo_ioc, tmp_path):
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % RATE}, wait_pv=CAL)
    import epics

    names = WAVEFORMS + INTEGRALS
    monitor = subprocess.Popen([sys.executable, "-c", MONITOR_CLIENT] + names, env=client_env(),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert monitor.stdout.readline().strip() == "ready"
        states = []
        state_pv = epics.PV(PREFIX + "AdcCalState", auto_monitor=True,
                            callback=lambda value=None, **kw: states.append((time.monotonic(), int(value))))
        ca_monitors_started([state_pv])
        reader = Reader(PREFIX + "AdcCalLanesDone")
        reader.start()
        start = time.monotonic()
        ok = epics.caput(CAL + ".PROC", 1, wait=True, timeout=300)
        returned = time.monotonic()
        reader.stop.set()
        reader.join(10)
    finally:
        out, _ = monitor.communicate("stop\n", timeout=60)

    assert ok == 1, "the put with completion did not complete"
    ends = [t for t, s in states if s in (CALIBRATED, CALIBRATED_WITH_FAILED_LANES)]
    assert ends, "the state never showed the run's end: %s" % states
    assert [s for _, s in states if s == RUNNING], "the state never showed Running: %s" % states
    ended = ends[0]
    print("calibration over CA: put returned after %.1f s, %.2f s after the state showed the end; "
          "designed minimum %.2f s, ratio %.3f" % (returned - start, returned - ended, DESIGNED_MINIMUM,
                                                   (returned - start) / DESIGNED_MINIMUM))
    assert returned - start >= DESIGNED_MINIMUM, "the put returned before the run could have ended"
    assert abs(returned - ended) < 2.0, "the put returned %.2f s from the run's end" % (returned - ended)
    assert reader.timeouts == 0, "%d reads timed out during the run" % reader.timeouts
    assert len(reader.values) >= (returned - start) / 0.5 * 0.5, reader.values
    assert reader.values == sorted(reader.values), "lanes done fell back: %s" % reader.values
    assert epics.caget(PREFIX + "AdcCalLanesDone", timeout=5, use_monitor=False) == 64

    # The second client kept receiving events on every data PV throughout.
    arrivals = {}
    for line in out.splitlines():
        name, _, times = line.partition(" ")
        arrivals[name] = [float(t) for t in times.split()]
    for name in names:
        during = [t for t in arrivals.get(name, []) if start <= t <= returned]
        assert len(during) >= (returned - start) * RATE * 0.5, (name, len(during))
        assert max(b - a for a, b in zip([start] + during, during + [returned])) < 5.0, (
            "%s went without events for 5 s during the run" % name)
    # The IOC took every event the board sent.
    stop_events_and_settle(ioc)
    board = sim_counters(ioc)
    assert board["dropped"] == 0, board
    assert stream_frames(ioc) == board["sent"] * SUBFRAMES_PER_EVENT, board

    def account():
        return {n: int(epics.caget(PREFIX + n, timeout=5)) for n in
                ("EventsReceived", "EventsPublished", "PulseIdGaps", "BoardDropCnt")}
    # The account records sample once a second.
    wait_until(lambda: account()["EventsPublished"] == board["sent"], 10, interval=0.5,
               what=lambda: "every event the board sent published: board %s, IOC %s" % (board, account()))
    assert account() == {"EventsReceived": board["sent"], "EventsPublished": board["sent"],
                         "PulseIdGaps": 0, "BoardDropCnt": 0}

    # Results: the centres of the simulated board, in the registers and the PVs.
    assert epics.caget(CAL + ".VALA", as_string=True, use_monitor=False) == "Calibrated"
    expected = marlosim.expected_delays(seed=1)
    failed = sum(1 for want in expected.values() if want is None)
    status = epics.caget(PREFIX + "AdcCalStatus", as_string=True, use_monitor=False)
    assert status == ("Calibrated, %d lane%s FAILED" % (failed, "" if failed == 1 else "s")
                      if failed else "Calibrated"), status
    delays = list(epics.caget(PREFIX + "AdcCalDelays", timeout=5, use_monitor=False))
    for (c, l), want in expected.items():
        assert delays[c * 8 + l] == (31 if want is None else want), (c, l, delays[c * 8 + l], want)
    for c, l in [(0, 0), (3, 5), (7, 7)]:
        assert show_var(ioc, delay_path(c, l)) == delays[c * 8 + l]

    # The picture marks the delays the PV holds.
    png = tmp_path / "calibration.png"
    tool = subprocess.run([sys.executable, str(PLOT_TOOL), "--prefix", PREFIX, "-o", str(png)],
                          env=client_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120)
    assert tool.returncode == 0, tool.stdout
    (width, height), text = png_size_and_text(png)
    assert (width, height) == (800, 1200)
    marked = [int(d) for d in text["Marlo-Marked-Delays"].split(",")]
    assert marked == delays


def test_plot_tool_names_a_prefix_it_cannot_reach(tmp_path):
    png = tmp_path / "none.png"
    tool = subprocess.run([sys.executable, str(PLOT_TOOL), "--prefix", "NO:SUCH:", "--timeout", "1",
                           "-o", str(png)], env=client_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60)
    assert tool.returncode != 0
    assert "NO:SUCH:AdcCalPassMap" in tool.stdout and "did not connect" in tool.stdout, tool.stdout
    assert not png.exists()


def test_ioc_exit_during_a_run_stops_it_and_exits_cleanly(marlo_ioc):
    ioc = marlo_ioc(wait_pv=CAL)
    import epics
    assert epics.caput(CAL + ".PROC", 1, wait=False) == 1
    wait_until(lambda: (epics.caget(PREFIX + "AdcCalLanesDone", timeout=2) or 0) >= 2, 30,
               interval=0.2, what="two lanes done")
    start = time.monotonic()
    ioc.stop(timeout=30)
    print("IOC exit during a calibration: %.2f s" % (time.monotonic() - start))
    log = ioc.log()
    assert "AdcCalibration: board 0 stopped at IOC exit" in log, log[-3000:]
    assert "Operating mode and the lanes' previous delays restored" in log, log[-3000:]
    ioc.check_clean_exit()
