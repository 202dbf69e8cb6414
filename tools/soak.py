#!/usr/bin/env python3
"""Soak run of the example IOC: events at a chosen rate into CA and PVA
monitors for a chosen time, with an optional schedule of simulated faults.

    build/venv/bin/python tools/soak.py --rate 1000 --seconds 600
    build/venv/bin/python tools/soak.py --seconds 120 \\
        --faults "30:dataError=0x80,40:dataError=0,60:truncate=1,70:truncate=0"

Every --interval seconds it samples the IOC's resident memory and thread
count and the events it received. At the end the triggers stop, the data
path drains, and the accounting is read: the board's own counts (from
marloSimShow) against the IOC's (the accounting PVs):

    board generated  = board sent + board dropped
    board sent       = EventsReceived
    board dropped    = BoardDropCnt
    EventsReceived   = EventsPublished + DropErrorCode + DropBadHeader
                       + DropBadBatch + DropUnknownChannel

The verdict is PASS when every line holds exactly, memory is flat after the
warm-up, the thread count does not change after the warm-up, and the IOC
exits cleanly. Flat means that the last half of the samples after the
warm-up grows by at most max(1 MB, 1 %) (a least-squares line through them):
buffers and allocator arenas may still settle in a step early on, but a
leak keeps growing to the end. What the clients received is reported beside it; a
client that falls behind on a loaded machine does not fail the run.

Everything stays on 127.0.0.1 with ports of its own (the IOC launcher of
the end-to-end tests, tests/e2e/conftest.py).
"""
import argparse
import os
import re
import sys
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "tests" / "e2e"))
# Sets the loopback environment and this run's ports before epics is imported.
import conftest  # noqa: E402

PREFIX = "MARLO:B0:"
ACCOUNT = ["EventsReceived", "EventsPublished", "DropErrorCode", "DropBadHeader",
           "DropBadBatch", "DropUnknownChannel", "BoardDropCnt", "PulseIdGaps"]
DROP_REASONS = ["DropErrorCode", "DropBadHeader", "DropBadBatch", "DropUnknownChannel"]
TRIGGER = "Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable"


def parse_faults(text):
    """"t:fault=value,..." -> [(t, fault, value)] in time order."""
    schedule = []
    for item in filter(None, (s.strip() for s in (text or "").split(","))):
        m = re.fullmatch(r"(\d+(?:\.\d+)?):(\w+)=(\S+)", item)
        if not m:
            raise SystemExit("soak: bad fault item %r (want seconds:fault=value)" % item)
        schedule.append((float(m.group(1)), m.group(2), m.group(3)))
    return sorted(schedule)


def proc_status(pid):
    """(resident MB, threads) of a process."""
    rss = threads = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def board_counts(ioc):
    """The simulated board's generated, sent and dropped events."""
    out = ioc.run("marloSimShow 0 0")
    m = re.search(r"generated (\d+), sent (\d+), dropped (\d+)", out)
    if not m:
        raise RuntimeError("marloSimShow gave no event counts:\n%s" % out)
    return dict(zip(("generated", "sent", "dropped"), map(int, m.groups())))


class Clients:
    """CA monitors on the eight waveforms and integrals, a PVA monitor on the
    per-event PV; each counts what it receives."""

    def __init__(self, queue):
        import epics
        self.lock = threading.Lock()
        self.ca_counts = {}
        self.pva_updates = 0
        self.pva_counter_gaps = 0
        self._last_counter = None
        names = ["%sWf%d" % (PREFIX, c) for c in range(8)] + \
                ["%sIntegral%d" % (PREFIX, c) for c in range(8)]
        self.ca = [epics.PV(n, auto_monitor=True, callback=self._on_ca) for n in names]
        conftest.ca_monitors_started(self.ca)
        self.ctx = conftest.pva_context()
        self.sub = self.ctx.monitor(PREFIX + "Event", self._on_pva,
                                    request="record[queueSize=%d]field()" % queue)

    def _on_ca(self, pvname=None, **kw):
        with self.lock:
            self.ca_counts[pvname] = self.ca_counts.get(pvname, 0) + 1

    def _on_pva(self, value):
        if isinstance(value, Exception):
            return
        counter = int(value.eventCounter)
        with self.lock:
            self.pva_updates += 1
            if self._last_counter is not None and counter > self._last_counter + 1:
                self.pva_counter_gaps += counter - self._last_counter - 1
            self._last_counter = counter

    def close(self):
        self.sub.close()
        self.ctx.close()
        for pv in self.ca:
            pv.clear_callbacks()
            pv.disconnect()


def read_account(epics):
    values = {}
    for name in ACCOUNT:
        v = epics.caget(PREFIX + name, timeout=5, use_monitor=False)
        if v is None:
            raise RuntimeError("no answer from %s%s" % (PREFIX, name))
        values[name] = int(v)
    return values


def drain(ioc, epics, timeout):
    """Stop the triggers and wait until the board has stopped and the IOC's
    accounting has taken in everything the board sent."""
    ioc.run('SetVexVar(0, "%s", 0)' % TRIGGER)
    deadline = time.monotonic() + timeout
    board = board_counts(ioc)
    while True:
        time.sleep(1.0)   # the accounting PVs take one sample a second
        again = board_counts(ioc)
        account = read_account(epics)
        settled = again == board and account["EventsReceived"] >= again["sent"]
        if settled or time.monotonic() > deadline:
            # One more sample period, so that every PV of the chain shows it.
            time.sleep(1.5)
            return again, read_account(epics)
        board = again


def flatness(samples, warmup):
    """(growth MB over the last half after warm-up, allowed MB, thread counts
    after warm-up)."""
    after = [s for s in samples if s["t"] >= warmup]
    threads = sorted({s["threads"] for s in after})
    half = after[len(after) // 2:]
    if len(half) < 3:
        return None, None, threads
    n = len(half)
    mt = sum(s["t"] for s in half) / n
    mr = sum(s["rss"] for s in half) / n
    slope = sum((s["t"] - mt) * (s["rss"] - mr) for s in half) / \
        sum((s["t"] - mt) ** 2 for s in half)
    growth = slope * (half[-1]["t"] - half[0]["t"])
    return growth, max(1.0, 0.01 * mr), threads


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=str(TOP / "build"), help="build directory (bin/marloIoc)")
    ap.add_argument("--rate", type=int, default=1000, help="events per second")
    ap.add_argument("--samples", type=int, default=4096, help="samples per waveform")
    ap.add_argument("--seconds", type=float, default=600, help="length of the run")
    ap.add_argument("--interval", type=float, default=10, help="seconds between samples")
    ap.add_argument("--warmup", type=float, default=60, help="seconds before memory must be flat")
    ap.add_argument("--faults", default="", help='schedule "t:fault=value,...", e.g. "30:dataError=0x80"')
    ap.add_argument("--queue", type=int, default=64, help="PVA monitor queue depth")
    ap.add_argument("--log", help="IOC log file (default: a temporary file)")
    args = ap.parse_args(argv)

    schedule = parse_faults(args.faults)
    conftest.MARLO_IOC = Path(args.build).resolve() / "bin" / "marloIoc"
    import epics

    log_path = Path(args.log) if args.log else Path(tempfile.mkstemp(prefix="soak-ioc-", suffix=".log")[1])
    ioc = conftest.IocProcess("st.cmd", conftest.IOC_BOOT,
                              {"MARLO_SIM_OPTIONS": "rate=%d,samples=%d" % (args.rate, args.samples)},
                              log_path)
    print("soak: %d Hz, %d samples, %.0f s, IOC log %s" % (args.rate, args.samples, args.seconds, log_path))
    ioc.start()
    clients = None
    samples = []
    problems = []
    try:
        ioc.wait_for_pv(PREFIX + "EventsReceived", timeout=60)
        clients = Clients(args.queue)
        start = time.monotonic()
        next_sample = 0.0
        pending = list(schedule)
        print("%8s %10s %8s %14s %10s" % ("t [s]", "RSS [MB]", "threads", "received", "rate [Hz]"))
        last = None
        while True:
            now = time.monotonic() - start
            while pending and pending[0][0] <= now:
                t, fault, value = pending.pop(0)
                ioc.run("marloSimFault 0 %s %s" % (fault, value))
                print("%8.1f fault: %s %s" % (now, fault, value))
            if now >= next_sample:
                rss, threads = proc_status(ioc.pid)
                received = int(epics.caget(PREFIX + "EventsReceived", timeout=5) or 0)
                rate = (received - last[1]) / (now - last[0]) if last else 0.0
                last = (now, received)
                samples.append({"t": now, "rss": rss, "threads": threads, "received": received})
                print("%8.1f %10.1f %8d %14d %10.1f" % (now, rss, threads, received, rate), flush=True)
                next_sample += args.interval
            if now >= args.seconds:
                break
            if not ioc.alive():
                raise RuntimeError("the IOC exited during the run")
            time.sleep(min(0.2, max(0.0, min(next_sample, args.seconds) - now)))

        board, account = drain(ioc, epics, timeout=30)
        rss, threads = proc_status(ioc.pid)
        samples.append({"t": time.monotonic() - start, "rss": rss, "threads": threads,
                        "received": account["EventsReceived"]})
    finally:
        if clients:
            clients.close()
        try:
            ioc.stop()
        except AssertionError as e:
            problems.append(str(e))

    drops = sum(account[r] for r in DROP_REASONS)
    checks = [
        ("board generated = sent + dropped", board["generated"], board["sent"] + board["dropped"]),
        ("board sent = EventsReceived", board["sent"], account["EventsReceived"]),
        ("board dropped = BoardDropCnt", board["dropped"], account["BoardDropCnt"]),
        ("EventsReceived = EventsPublished + drops", account["EventsReceived"],
         account["EventsPublished"] + drops),
    ]
    print("\naccounting")
    print("  board: generated %(generated)d, sent %(sent)d, dropped %(dropped)d" % board)
    print("  IOC:   " + ", ".join("%s %d" % (k, account[k]) for k in ACCOUNT))
    for what, left, right in checks:
        ok = left == right
        print("  %-42s %d %s %d" % (what, left, "==" if ok else "!=", right))
        if not ok:
            problems.append("accounting: %s (%d != %d)" % (what, left, right))

    growth, allowed, thread_counts = flatness(samples, args.warmup)
    print("\nmemory and threads after %.0f s warm-up" % args.warmup)
    if growth is None:
        print("  too few samples after the warm-up to judge")
    else:
        first = next(s for s in samples if s["t"] >= args.warmup)
        print("  RSS %.1f MB at %.0f s, %.1f MB at the end, peak %.1f MB" % (
            first["rss"], first["t"], samples[-1]["rss"], max(s["rss"] for s in samples)))
        print("  RSS growth over the last half: %+.2f MB (allowed %.1f MB)" % (growth, allowed))
        if growth > allowed:
            problems.append("RSS grew %.1f MB after the warm-up" % growth)
    print("  thread counts seen: %s" % thread_counts)
    if len(thread_counts) > 1:
        problems.append("thread count changed after the warm-up: %s" % thread_counts)

    if clients:
        print("\nclients (informational)")
        print("  CA updates per PV: min %d, max %d of %d published" % (
            min(clients.ca_counts.values() or [0]), max(clients.ca_counts.values() or [0]),
            account["EventsPublished"]))
        print("  PVA %sEvent: %d updates, %d counter gaps" % (PREFIX, clients.pva_updates,
                                                             clients.pva_counter_gaps))
    crash = conftest.CRASH_PATTERNS.search(ioc.log())
    if ioc.returncode != 0 or crash:
        problems.append("IOC exit not clean: rc %s%s" % (ioc.returncode,
                                                         ", " + crash.group(0) if crash else ""))
    print("\nverdict: %s" % ("PASS" if not problems else "FAIL"))
    for p in problems:
        print("  " + p)
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
