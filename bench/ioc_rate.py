#!/usr/bin/env python3
"""The whole IOC with the simulated board: at which event rate does one CA
monitor per waveform still receive every event, and what CPU does the IOC
use (at 120 Hz and 1 kHz, beside its idle use measured in the same run)?

    build/venv/bin/python bench/ioc_rate.py --build build [--seconds 8]

Every IOC and client stays on loopback with free ports (tests/e2e/conftest.py)."""
import argparse
import os
import re
import sys
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
WAVEFORMS = ["MARLO:B0:Wf%d" % c for c in range(8)]
TRIGGER = "Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable"


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_cpu(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)   # a measuring window, not synchronisation
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def run_rate(conftest, rate, seconds, log_dir):
    import epics
    ioc = conftest.IocProcess("st.cmd", conftest.IOC_BOOT, {"MARLO_SIM_OPTIONS": "rate=%g" % rate},
                              Path(log_dir) / ("ioc_%g.log" % rate))
    ioc.start()
    try:
        ioc.wait_for_pv(WAVEFORMS[0], 30)
        ioc.run('SetVexVar(0, "%s", 0)' % TRIGGER)
        idle = measure_cpu(ioc.pid, 2.0)
        lock = threading.Lock()
        seen = {n: [] for n in WAVEFORMS}

        def on_update(pvname=None, nanoseconds=None, **kw):
            with lock:
                seen[pvname].append(nanoseconds & 0x1FFFF)
        pvs = [epics.PV(n, form="time", auto_monitor=True, callback=on_update) for n in WAVEFORMS]
        conftest.ca_monitors_started(pvs)
        ioc.run('SetVexVar(0, "%s", 1)' % TRIGGER)
        busy = measure_cpu(ioc.pid, seconds)
        ioc.run('SetVexVar(0, "%s", 0)' % TRIGGER)
        conftest.wait_until(lambda: _quiet(seen, lock), 20, interval=0.5, what="monitors to go quiet")
        for pv in pvs:
            pv.clear_callbacks()
            pv.disconnect()
        m = re.search(r"sent (\d+), dropped (\d+)", ioc.run("marloSimShow 0 0"))
        sent, dropped = int(m.group(1)), int(m.group(2))
        lost = 0
        received = 0
        for ids in seen.values():
            ids = sorted(set(ids))
            received = max(received, len(ids))
            if ids:
                lost = max(lost, (ids[-1] - ids[0] + 1) - len(ids))
        return {"rate": rate, "idle": idle, "busy": busy, "sent": sent, "dropped": dropped,
                "received": received, "lost": lost}
    finally:
        ioc.stop()


def _quiet(seen, lock, state={}):
    with lock:
        n = sum(len(v) for v in seen.values())
    quiet = state.get("n") == n
    state["n"] = n
    return quiet


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(TOP / "build"), help="build directory holding bin/marloIoc")
    ap.add_argument("--seconds", type=float, default=8.0, help="measuring window per rate")
    ap.add_argument("--rates", default="120,500,1000,2000,4000", help="event rates to try, Hz")
    args = ap.parse_args(argv)
    os.environ["MARLO_IOC"] = str(Path(args.build).resolve() / "bin" / "marloIoc")
    os.environ.setdefault("MARLO_TOP", str(TOP))
    sys.path.insert(0, str(TOP / "tests" / "e2e"))
    import conftest   # loopback environment and free ports, before epics is imported

    rates = [float(r) for r in args.rates.split(",")]
    results = []
    with tempfile.TemporaryDirectory() as log_dir:
        for rate in rates:
            r = run_rate(conftest, rate, args.seconds, log_dir)
            results.append(r)
            print("rate %6g Hz: sent %6d, received %6d per waveform, lost %d, board dropped %d, "
                  "IOC CPU %.3f cores (idle %.3f, ratio %.1f)"
                  % (r["rate"], r["sent"], r["received"], r["lost"], r["dropped"], r["busy"],
                     r["idle"], r["busy"] / max(r["idle"], 1e-3)), flush=True)
    clean = [r["rate"] for r in results if r["lost"] == 0 and r["dropped"] == 0]
    best = max(clean) if clean else 0
    print("highest rate without a lost event: %g Hz = %.1f x the 120 Hz design rate" % (best, best / 120.0))
    for target in (120.0, 1000.0):
        for r in results:
            if r["rate"] == target:
                print("IOC CPU at %g Hz: %.3f cores, %.1f x its idle use" %
                      (target, r["busy"], r["busy"] / max(r["idle"], 1e-3)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
