#!/usr/bin/env python3
"""The whole example IOC with the simulated board, at several event rates
(8 waveforms of 4096 samples per event), IOC and clients on separate cores.

Per rate, one line per client kind (none, c, pyepics, p4p, p4p-q64: p4p
asking the server for a 64-deep monitor queue, all of the 8 waveforms and
8 integrals; p4p-event and pvxs-event: one client of the per-event PV
$(P)Event, p4p or bench/pva's pvxs client):
  - IOC side: events the board sent and dropped (dropped = the host could not
    take them), events the IOC's data stream received, the process's CPU in
    cores split into the IOC's own threads and the simulated board's
    (marloSim*: they stand in for hardware and are no cost of the IOC), and
    the data thread's CPU per event (thread "dmaRx0:1");
  - client side: per-PV updates and pulse ids missing between updates, for
    the 8 waveforms and the 8 integrals (clients get the events the IOC
    published; a client-side loss is not an IOC loss), and updates that
    repeat an event already seen.
CPU is read from schedstat in nanoseconds; the idle baseline (trigger off) is
measured over the same window. Python clients run with the collector off.
A client's cost is the IOC's own CPU with it less without it, per event.

At the fast rates (no client) each rate runs --fast-runs times; a run is
lossless when the board dropped nothing: every event it made found room in
the host's buffer and reached the data stream. With --data-cpu the data thread gets a CPU of its own
(vexQuarnDataCpu; "auto": the last of the IOC's CPUs). Windows shorter
than 60 s are short-run smoke: losses come at tens to hundreds per minute,
so a short window says nothing of the 60 s goal.

    build/venv/bin/python bench/ioc_rate.py --build build
        [--rates 120,1000,2000] [--fast-rates 30000,60000] [--seconds 8]
        [--fast-seconds 60] [--fast-runs 3] [--clients c,pyepics,p4p,p4p-event,pvxs-event]
        [--data-cpu N|auto]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

PV_SET = iocbench.WAVEFORMS + iocbench.INTEGRALS
EVENT_PV = iocbench.PREFIX + "Event"
SIM_THREADS = "marloSim"   # the simulated board's threads: marloSim<board>, marloSim<board>b<k>
# The idle IOC's CPU is steady: a 60 s window at the fast rates would only
# double their run time.
IDLE_SECONDS = 10.0

# The Python clients run in their own process, pinned to the client cores,
# collector off; both count updates, missing pulse ids and repeated updates
# per PV for `seconds` with this, and print the counts as JSON at the end.
CLIENT_COUNTS = r"""
import gc, json, os, sys, threading, time
gc.disable()
lock = threading.Lock()
stats = {}
def count(name, pid):
    with lock:
        s = stats.setdefault(name, [0, 0, None, 0])
        if s[2] is not None:
            step = (pid - s[2]) & 0x1FFFF
            if step == 0 or step >= 0x10000:
                s[3] += 1   # the same or an earlier event again
            else:
                s[1] += step - 1
        s[2] = pid
        s[0] += 1
def report_and_exit():
    with lock:
        print(json.dumps({n: [s[0], s[1], s[3]] for n, s in stats.items()}))
    sys.stdout.flush()
    os._exit(0)
"""

PYEPICS_CLIENT = CLIENT_COUNTS + r"""
import epics
seconds, names = float(sys.argv[1]), sys.argv[2:]
def cb(pvname=None, nanoseconds=None, **kw):
    count(pvname, nanoseconds & 0x1FFFF)
pvs = [epics.PV(n, form="time", auto_monitor=True, callback=cb) for n in names]
for pv in pvs:
    pv.wait_for_connection(10)
epics.ca.flush_io()
time.sleep(seconds)   # the measuring window
report_and_exit()
"""

P4P_CLIENT = CLIENT_COUNTS + r"""
from p4p.client.thread import Context
seconds, conf, request, names = float(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3], sys.argv[4:]
def make(n):
    def cb(value):
        if not isinstance(value, Exception):
            count(n, getattr(value, "raw", value).timeStamp.nanoseconds & 0x1FFFF)   # NT types wrap it
    return cb
ctx = Context("pva", conf=conf, useenv=False)
subs = [ctx.monitor(n, make(n), request=request or None, notify_disconnect=False) for n in names]
time.sleep(seconds)   # the measuring window
report_and_exit()
"""


def client_command(kind, build, seconds, conftest):
    venv_python = str(Path(build).resolve() / "venv" / "bin" / "python")
    if kind == "c":
        return [str(Path(build).resolve() / "bin" / "marloCaClient"), "monitor", str(seconds)] + PV_SET
    if kind == "pyepics":
        return [venv_python, "-c", PYEPICS_CLIENT, str(seconds)] + PV_SET
    if kind == "p4p":
        return [venv_python, "-c", P4P_CLIENT, str(seconds), json.dumps(conftest.pva_conf()), ""] + PV_SET
    if kind == "p4p-q64":   # the server queue of each monitor 64 deep instead of its default
        return [venv_python, "-c", P4P_CLIENT, str(seconds), json.dumps(conftest.pva_conf()),
                "record[queueSize=64]"] + PV_SET
    if kind == "p4p-event":
        return [venv_python, "-c", P4P_CLIENT, str(seconds), json.dumps(conftest.pva_conf()),
                "record[queueSize=256]field()", EVENT_PV]
    if kind == "pvxs-event":
        return [str(Path(build).resolve() / "bin" / "pva_event_client"), EVENT_PV, str(seconds), "256"]
    raise ValueError(kind)


def parse_client(kind, out):
    if kind == "pvxs-event":
        f = out.split()
        return {EVENT_PV: [int(f[f.index("received") + 1]), int(f[f.index("missed") + 1]), 0]}
    if kind == "c":
        stats = {}
        for line in out.splitlines():
            f = line.split()
            if f and f[0] == "monitor":
                stats[f[1]] = [int(f[3]), int(f[5]), int(f[7])]
        return stats
    return json.loads(out.strip().splitlines()[-1])


class Window:
    """IOC-side counters over one measuring window."""

    def __init__(self, ioc):
        self.ioc = ioc
        self.t0 = time.monotonic()
        self.cpu0 = iocbench.cpu_ns(ioc.pid)
        self.data0 = iocbench.thread_cpu_ns(ioc.pid, iocbench.DATA_THREAD)
        self.wait0 = iocbench.thread_wait_ns(ioc.pid, iocbench.DATA_THREAD)
        self.board0 = iocbench.board_counts(ioc)
        self.frames0 = iocbench.stream_frames(ioc)
        self.threads0 = iocbench.threads_ns(ioc.pid)
        self.sim0 = self.sim_ns(self.threads0)

    @staticmethod
    def sim_ns(threads):
        return sum(ns for name, ns in threads.items() if name.startswith(SIM_THREADS))

    def close(self):
        seconds = time.monotonic() - self.t0
        cpu = iocbench.cpu_ns(self.ioc.pid) - self.cpu0
        data = iocbench.thread_cpu_ns(self.ioc.pid, iocbench.DATA_THREAD) - self.data0
        wait = iocbench.thread_wait_ns(self.ioc.pid, iocbench.DATA_THREAD) - self.wait0
        board = iocbench.board_counts(self.ioc)
        frames = iocbench.stream_frames(self.ioc) - self.frames0
        sent = board[1] - self.board0[1]
        behind = board[3] - self.board0[3]
        dropped = board[2] - self.board0[2] - behind   # the host did not take them in time
        received = frames // 10
        threads = iocbench.threads_ns(self.ioc.pid)
        busiest = sorted(((ns - self.threads0.get(name, 0)) / 1e9 / seconds, name) for name, ns in threads.items())
        sim = (self.sim_ns(threads) - self.sim0) / 1e9 / seconds
        cores = cpu / 1e9 / seconds
        return {"threads": ", ".join("%s %.3f" % (n, c) for c, n in reversed(busiest[-5:])),
                "seconds": seconds, "cores": cores, "sim_cores": sim, "own_cores": cores - sim,
                "data_wait_ms": wait / 1e6, "data_run_ms": data / 1e6,
                "sent": sent, "dropped": dropped, "behind": behind,
                "received": received, "data_us": data / 1e3 / received if received else 0.0}


def run_rate(conftest, args, rate, seconds, clients, log_dir, ioc_cpus, client_cpus):
    ioc = iocbench.start_ioc(conftest, log_dir, "rate=%g" % rate, ioc_cpus, name="ioc_%g" % rate)
    rows = []
    try:
        if args.data_cpu is not None:   # the IOC's own setting, as a start-up script would give it
            data_cpu = args.data_cpu
            out = ioc.run("vexQuarnDataCpu 0 %d" % data_cpu)
            if "data thread on CPU %d" % data_cpu not in out:
                raise RuntimeError("vexQuarnDataCpu 0 %d refused: %s" % (data_cpu, out.strip()))
        iocbench.set_trigger(ioc, False)
        time.sleep(1.0)   # let the last events of the start drain; not synchronisation
        w = Window(ioc)
        time.sleep(min(seconds, IDLE_SECONDS))   # the idle window: long enough to be non-zero
        idle = w.close()
        iocbench.set_trigger(ioc, True)
        time.sleep(1.0)   # the schedule settles; not synchronisation
        for kind in ["none"] + clients:
            w = Window(ioc)
            client = None
            if kind == "none":
                time.sleep(seconds)   # the measuring window
            else:
                client = subprocess.run(["taskset", "-c", ",".join(map(str, sorted(client_cpus)))]
                                        + client_command(kind, args.build, seconds, conftest),
                                        env=conftest.client_env(), capture_output=True, text=True,
                                        timeout=seconds + 120)
            r = w.close()
            r.update({"rate": rate, "client": kind, "idle_cores": idle["cores"], "idle_own": idle["own_cores"],
                      "load": os.getloadavg()[0], "data_cpu": args.data_cpu})
            if client is not None:
                if client.returncode != 0:
                    r["error"] = client.stderr.strip()[-300:]
                else:
                    stats = parse_client(kind, client.stdout)
                    if kind.endswith("-event"):
                        ev = stats.get(EVENT_PV, [0, 0, 0])
                        r.update({"event_updates": ev[0], "event_missing": ev[1]})
                        rows.append(r)
                        print_row(r)
                        continue
                    wf = [stats.get(n, [0, 0, 0]) for n in iocbench.WAVEFORMS]
                    it = [stats.get(n, [0, 0, 0]) for n in iocbench.INTEGRALS]
                    r.update({"wf_updates": min(s[0] for s in wf), "wf_missing": max(s[1] for s in wf),
                              "int_updates": min(s[0] for s in it), "int_missing": max(s[1] for s in it),
                              "repeated": sum(s[2] for s in wf + it)})
            rows.append(r)
            print_row(r)
    finally:
        ioc.stop()
    return rows


def print_row(r):
    line = ("rate %6g Hz, client %-10s: board made %.0f/s, sent %7d, dropped for a full host buffer %5d "
            "(and %d lost behind its schedule), IOC received %7d; process %.4f "
            "cores: IOC's own %.4f (idle %.4f), simulated board %.4f; data thread %.2f us/event%s; load average %.1f"
            % (r["rate"], r["client"], (r["sent"] + r["dropped"]) / r["seconds"], r["sent"], r["dropped"],
               r["behind"], r["received"], r["cores"], r["own_cores"], r["idle_own"], r["sim_cores"],
               r["data_us"], "" if r["data_cpu"] is None else " (data CPU %d)" % r["data_cpu"], r["load"]))
    if r["client"] == "none":
        line += ("; data thread ran %.0f ms and waited %.1f ms for a CPU; busiest threads (cores): %s"
                 % (r["data_run_ms"], r["data_wait_ms"], r["threads"]))
    if "error" in r:
        line += "; client failed: %s" % r["error"]
    elif "event_updates" in r:
        line += "; client: %d events, %d missing" % (r["event_updates"], r["event_missing"])
    elif "wf_updates" in r:
        line += ("; client: waveforms >= %d updates, <= %d missing; integrals >= %d updates, <= %d missing; "
                 "%d repeated" % (r["wf_updates"], r["wf_missing"], r["int_updates"], r["int_missing"], r["repeated"]))
    print(line, flush=True)


def memcpy_baseline(build, cpus):
    """memcpy of one event's samples (hot, cold) in microseconds, on the IOC's cores."""
    out = subprocess.run(["taskset", "-c", ",".join(map(str, sorted(cpus))),
                          str(Path(build).resolve() / "bin" / "bench_ioc_decode"), "--memcpy-only"],
                         capture_output=True, text=True, timeout=120).stdout
    f = out.split()
    return float(f[f.index("hot") + 1]), float(f[f.index("cold") + 1])


def main(argv):
    ap = iocbench.parser(__doc__)
    ap.add_argument("--rates", default="120,1000,2000", help="rates with clients, Hz")
    ap.add_argument("--fast-rates", default="60000,80000", help="rates without clients, Hz")
    ap.add_argument("--seconds", type=float, default=8.0, help="window per client at --rates")
    ap.add_argument("--fast-seconds", type=float, default=60.0, help="window at --fast-rates")
    ap.add_argument("--fast-runs", type=int, default=3, help="runs of each fast rate, an IOC each")
    ap.add_argument("--clients", default="c,pyepics,p4p,p4p-q64,p4p-event,pvxs-event")
    ap.add_argument("--data-cpu", default=None,
                    help="keep the IOC's data thread on this CPU alone (vexQuarnDataCpu): one of the "
                         "IOC's cores, or auto (the last of them)")
    args = ap.parse_args(argv)
    setup = iocbench.Setup(args)
    conftest, ioc_cpus, client_cpus = setup.conftest, setup.ioc_cpus, setup.client_cpus
    if args.data_cpu == "auto":
        args.data_cpu = max(ioc_cpus) if len(ioc_cpus) > 1 else None
    elif args.data_cpu is not None:
        args.data_cpu = int(args.data_cpu)
    clients = [c for c in args.clients.split(",") if c]
    hot, cold = memcpy_baseline(args.build, ioc_cpus)
    print("memcpy of one event's samples (64 KiB) on the IOC's cores: hot %.2f us, cold %.2f us" % (hot, cold),
          flush=True)
    print("IOC on CPUs %s, clients on %s, data CPU %s; load average %s"
          % (sorted(ioc_cpus), sorted(client_cpus), args.data_cpu,
             " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
    rows = []
    with tempfile.TemporaryDirectory() as log_dir:
        for rate in [float(x) for x in args.rates.split(",") if x]:
            rows += run_rate(conftest, args, rate, args.seconds, clients, log_dir, ioc_cpus, client_cpus)
        for rate in [float(x) for x in args.fast_rates.split(",") if x]:
            for _ in range(max(1, args.fast_runs)):
                rows += run_rate(conftest, args, rate, args.fast_seconds, [], log_dir, ioc_cpus, client_cpus)
    summarize(rows, args, hot, cold)
    return 0


def summarize(rows, args, hot, cold):
    def row(rate, client):
        return next((r for r in rows if r["rate"] == rate and r["client"] == client), None)
    for rate, goal in ((120.0, "<= 0.01 cores"), (1000.0, "<= 0.04 cores")):
        r = row(rate, "none")
        if r:
            iocbench.summary("IOC's own CPU at %g Hz, no client (simulated board's threads apart)" % rate,
                             r["own_cores"], "cores", "IOC idle (trigger off), own threads", r["idle_own"], goal)
            iocbench.summary("simulated board's threads at %g Hz (not the IOC's cost)" % rate,
                             r["sim_cores"], "cores", "the whole process", r["cores"], "-")
    # What one client of the per-event PV costs the IOC, per event.
    for kind in ("p4p-event", "pvxs-event"):
        for rate in (120.0, 1000.0):
            alone, with_client = row(rate, "none"), row(rate, kind)
            if not alone or not with_client or "error" in with_client:
                continue
            extra_us = (with_client["own_cores"] - alone["own_cores"]) / rate * 1e6
            iocbench.summary("IOC's own CPU per event per %s client of $(P)Event at %g Hz" % (kind[:-6], rate),
                             extra_us, "us", "IOC's own CPU per event, no client",
                             alone["own_cores"] / rate * 1e6, "-")
            if kind == "p4p-event" and rate == 1000.0:
                iocbench.summary("IOC's own CPU at 1000 Hz, one p4p client of $(P)Event", with_client["own_cores"],
                                 "cores", "the same, no client", alone["own_cores"], "<= 0.1 cores")
    # The fast rates: lossless runs out of runs, a ratio in one run.
    for rate in sorted({r["rate"] for r in rows if r["client"] == "none" and r["rate"] >= 10000}):
        runs = [r for r in rows if r["rate"] == rate and r["client"] == "none"]
        # The board drops what the host did not take in time; "received" is
        # read by a later shell command than "sent" and cannot be set against it.
        lossless = sum(1 for r in runs if r["dropped"] == 0)
        seconds = min(r["seconds"] for r in runs)
        cpu = "data CPU %s" % args.data_cpu if args.data_cpu is not None else "no data CPU"
        if seconds >= 59:
            goal = {60000.0: ">= 3 of 3", 80000.0: ">= 2 of 3"}.get(rate, "-")
            figure = "runs lossless for 60 s at %g/s (%s, load %.1f-%.1f)" % (
                rate, cpu, min(r["load"] for r in runs), max(r["load"] for r in runs))
        else:
            goal = "- (short-run smoke, not the 60 s goal)"
            figure = "short-run smoke: runs lossless for %.0f s at %g/s (%s)" % (seconds, rate, cpu)
        iocbench.summary(figure, lossless, "runs", "runs", len(runs), goal)
        lost = sum(r["dropped"] for r in runs)
        behind = sum(r["behind"] for r in runs)
        if behind:
            iocbench.summary("simulated board behind its schedule at %g/s (its threads starved; no IOC loss)" % rate,
                             behind, "events", "events sent", sum(r["sent"] for r in runs), "-")
        sent = sum(r["sent"] for r in runs)
        iocbench.summary(("events lost in the IOC at %g/s, %d x %.0f s" if seconds >= 59 else
                          "short-run smoke: events lost in the IOC at %g/s, %d x %.0f s") % (rate, len(runs), seconds),
                         lost, "events", "events sent", sent, "0" if seconds >= 59 else "-")
        data_us = iocbench.median(r["data_us"] for r in runs)
        iocbench.summary("data thread CPU per event at %g/s (median of %d runs)" % (rate, len(runs)), data_us, "us",
                         "memcpy of the event's samples, cold", cold, "-")
    for r in rows:
        if "wf_missing" in r:
            iocbench.summary("%s monitor at %g Hz: waveform updates missing" % (r["client"], r["rate"]),
                             r["wf_missing"], "updates", "integral updates missing", r["int_missing"], "-")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
