"""End to end: the per-event PV $(P)Event over PV Access (p4p): every event
whole for a client that reads, the latest event first for a client that
connects late, and a client that stops reading, which harms no other.
These clients count every event they receive; the file shares helpers with
the other event files (test_slow_clients, test_event_faults)."""
import re
import threading
import time
import zlib
from pathlib import Path

import numpy as np
import pytest

from conftest import pva_context, wait_until
from test_acquisition import PREFIX, integral, sim_counters, set_trigger, waveform

EVENT_PV = PREFIX + "Event"
CHANNELS = 8
PERIOD = 4096   # sample content repeats after this many events (amplitude and noise)


class Expected:
    """CRC-32 of the board's waveform for (event, channel) and its integral,
    computed once per distinct content."""

    def __init__(self):
        self._cache = {}

    def of(self, n, c):
        key = (n % PERIOD, c)
        if key not in self._cache:
            w = waveform(n, c)
            self._cache[key] = (zlib.crc32(w.tobytes()), integral(w))
        return self._cache[key]


class EventLog:
    """What a monitor keeps of each $(P)Event update: a few numbers and the
    CRC of each waveform, so the callback stays short."""

    def __init__(self, stall=0.0):
        self.lock = threading.Lock()
        self.rows = []
        self.stall = stall

    def __call__(self, v):
        if isinstance(v, Exception):
            return
        ts = v.timeStamp
        row = (int(v.pulseId), int(v.eventCounter), int(ts.userTag),
               int(ts.secondsPastEpoch), int(ts.nanoseconds),
               tuple(zlib.crc32(np.asarray(v["wf%d" % c], dtype=np.uint16).tobytes())
                     for c in range(CHANNELS)),
               tuple(int(x) for x in v.integrals))
        with self.lock:
            self.rows.append(row)
        if self.stall:
            time.sleep(self.stall)   # a client that cannot keep up

    def count(self):
        with self.lock:
            return len(self.rows)

    def copy(self):
        with self.lock:
            return list(self.rows)


def inconsistent_events(rows, expected):
    """Updates whose waveforms, integrals or user tag are not those of their
    own pulse id."""
    bad = []
    for pulse, counter, tag, sec, ns, crcs, integrals in rows:
        if tag != pulse or (ns & 0x1FFFF) != pulse:
            bad.append((counter, "tag %d / ns pulse %d for pulse %d" % (tag, ns & 0x1FFFF, pulse)))
            continue
        for c in range(CHANNELS):
            crc, integ = expected.of(pulse, c)
            if crcs[c] != crc or integrals[c] != integ:
                bad.append((counter, "pulse %d channel %d differs" % (pulse, c)))
                break
    return bad


def monitor_event_pv(ctx, log, queue=4096):
    return ctx.monitor(EVENT_PV, log, request="record[queueSize=%d]field()" % queue,
                       notify_disconnect=True)


@pytest.mark.parametrize("rate", [120, 1000])
def test_event_pv_delivers_every_event_whole(marlo_ioc, rate):
    # Long enough for the IOC's pool of events (1024) to be used over
    # twice at either rate, and at 1 kHz for the board's sample content
    # (4096 events) to repeat twice.
    run_seconds = 20.0 if rate < 1000 else 10.0
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % rate}, wait_pv=PREFIX + "Wf0")
    expected = Expected()
    log = EventLog()
    ctx = pva_context()
    try:
        sub = monitor_event_pv(ctx, log)
        try:
            wait_until(lambda: log.count() > 0, 20, what="the first Event update")
            started = time.monotonic()
            wait_until(lambda: time.monotonic() - started >= run_seconds, run_seconds + 5,
                       interval=0.2, what="the run")
            set_trigger(ioc, False)
            board = sim_counters(ioc)
            wait_until(lambda: log.rows and log.rows[-1][0] == (board["sent"] - 1) & 0x1FFFF, 30,
                       what="the last event to arrive")
        finally:
            sub.close()
    finally:
        ctx.close()

    rows = log.copy()
    assert board["dropped"] == 0, board
    # The first update may be the value posted before the monitor started;
    # from there on every event, in order, none missing.
    counters = [r[1] for r in rows]
    gaps = [(a, b) for a, b in zip(counters, counters[1:]) if b != a + 1]
    assert not gaps, "event counter gaps %s of %d updates" % (gaps[:5], len(rows))
    pulses = [r[0] for r in rows]
    assert pulses == [(pulses[0] + k) & 0x1FFFF for k in range(len(pulses))], "pulse ids skip"
    assert len(rows) >= run_seconds * rate * 0.9, (len(rows), rate)
    bad = inconsistent_events(rows, expected)
    assert not bad, "%d of %d updates not self-consistent, first %s" % (len(bad), len(rows), bad[:3])
    assert abs(rows[-1][3] - time.time()) < 120, "stamp far from now: %s" % (rows[-1][3],)


def test_a_client_connecting_late_gets_the_latest_event_first(marlo_ioc):
    """Events published while no client is connected to $(P)Event: the first
    client gets the latest of them, whole, and then every later one."""
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=200"}, wait_pv=PREFIX + "DataOk")
    expected = Expected()
    ctx = pva_context()
    try:
        wait_until(lambda: read_account(ctx)["EventsPublished"] > 100, 20, interval=0.2,
                   what="events to be published")
        set_trigger(ioc, False)
        board, account = settled_account(ioc, ctx)
        assert board["dropped"] == 0, board
        value = ctx.get(EVENT_PV, timeout=5)
        assert value.alarm.severity == 0, "no event, but: %s" % value.alarm.message
        first = EventLog()
        first(value)
        pulse, counter = first.rows[0][0], first.rows[0][1]
        assert (counter, pulse) == (account["EventsPublished"], (board["sent"] - 1) & 0x1FFFF), (
            "got event %d (pulse %d), the latest published is %d (pulse %d)"
            % (counter, pulse, account["EventsPublished"], (board["sent"] - 1) & 0x1FFFF))
        assert not inconsistent_events(first.rows, expected), first.rows

        log = EventLog()
        sub = monitor_event_pv(ctx, log)
        try:
            set_trigger(ioc, True)
            wait_until(lambda: log.count() >= 50, 20, what="50 Event updates")
        finally:
            sub.close()
        set_trigger(ioc, False)
    finally:
        ctx.close()
    counters = [r[1] for r in log.copy()]
    assert counters[:1] == [counter], "the monitor began at %s, not %d" % (counters[:1], counter)
    assert counters == list(range(counter, counter + len(counters))), counters[:10]
    assert not inconsistent_events(log.copy(), expected)


COUNTERS = ["EventsReceived", "EventsPublished", "PulseIdGaps", "DropErrorCode",
            "DropBadHeader", "DropBadBatch", "DropUnknownChannel", "BoardDropCnt"]


def read_account(ctx):
    values = ctx.get([PREFIX + n for n in COUNTERS + ["DataOk"]], timeout=5)
    # A value p4p could not unwrap comes raw: its "value" field holds the count.
    out = {n: int(v["value"]) if hasattr(v, "getID") else int(v) for n, v in zip(COUNTERS, values)}
    out["severity"] = int(values[-1].severity)
    return out


def settled_account(ioc, ctx):
    """The account once every event the board sent has been counted (the
    accounting PVs take one sample a second)."""
    state = {}

    def caught_up():
        state["board"] = sim_counters(ioc)
        state["account"] = read_account(ctx)
        return state["account"]["EventsReceived"] == state["board"]["sent"]
    wait_until(caught_up, 20, interval=0.2,
               what=lambda: "EventsReceived to reach the board's sent count: %s" % state)
    return state["board"], state["account"]


# A client that subscribes with a huge queue and then stops reading. On
# SIGUSR1 it prints the event counters it received: "<count> <first> <last>".
STOPPED_CLIENT = r"""
import signal, sys, threading, time
from p4p.client.thread import Context
lock = threading.Lock()
seen = []
first = threading.Event()
def on_event(v):
    if isinstance(v, Exception):
        return
    with lock:
        seen.append(int(v.eventCounter))
    first.set()
def report(signum, frame):
    with lock:
        print("%d %d %d" % (len(seen), seen[0], seen[-1]), flush=True)
signal.signal(signal.SIGUSR1, report)
ctx = Context("pva")
sub = ctx.monitor(sys.argv[1], on_event, request="record[queueSize=100000]field()")
print("subscribed" if first.wait(30) else "no update", flush=True)
while True:
    time.sleep(1)
"""

SUBSCRIPTIONS = re.compile(r"pooled events (\d+) skipped (\d+) subscriptions (\d+) withheld (\d+) refused (\d+)")
SUBSCRIPTION = re.compile(r"PV client (\S+) queued (\d+) \(its queue (\d+), most (\d+)\) withheld (\d+)")


def event_pv_state(ioc):
    text = ioc.run("ShowDataStream 0")
    m = SUBSCRIPTIONS.search(text)
    assert m, text
    pooled, skipped, subs, withheld, refused = (int(g) for g in m.groups())
    found = SUBSCRIPTION.findall(text)
    per_client = [(peer, int(w)) for peer, _, _, _, w in found]
    return {"pooled": pooled, "skipped": skipped, "subscriptions": subs, "withheld": withheld,
            "refused": refused,
            "clients": per_client, "queues": [(peer, int(q), int(limit), int(w)) for peer, q, limit, _, w in found],
            "text": text}


def withheld_pv(ctx):
    v = ctx.get(PREFIX + "EventWithheld", timeout=5)
    return int(getattr(v, "raw", v)["value"])


def rss_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def test_a_client_that_stops_reading_harms_no_other(marlo_ioc):
    """One client asks for a queue of 100000 events and stops reading (its
    process stopped, so its socket fills); another asks for 4096 and reads.
    The stopped one is held to marloEventQueueMax waiting events, the rest
    are withheld from it and counted; the reading one gets every event, and
    the pool and the IOC's memory stay bounded."""
    import signal
    import subprocess
    import sys
    from conftest import client_env
    # 8000 events: the stopped client's withheld count ends some thirty
    # times above its queue bound and several times above the pool's.
    rate, run_seconds = 1000, 8.0
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % rate}, wait_pv=PREFIX + "Wf0")
    queue_max = int(ioc.command("var marloEventQueueMax", r"marloEventQueueMax = (\d+)").group(1))
    pool_max = int(ioc.command("var marloEventPoolMax", r"marloEventPoolMax = (\d+)").group(1))
    rss_before = rss_kib(ioc.pid)
    log = EventLog()
    ctx = pva_context()
    stopped = None
    try:
        # Every channel this process needs is connected before the other
        # client stops: a stopped PVA client on this host still holds the
        # search port, and a unicast search the kernel hands to its socket
        # is never answered.
        sub = monitor_event_pv(ctx, log)
        try:
            wait_until(lambda: log.count() > 0, 20,
                       what=lambda: "the reading client's first update\n" + event_pv_state(ioc)["text"])
            withheld_pv(ctx)
            stopped = subprocess.Popen([sys.executable, "-c", STOPPED_CLIENT, EVENT_PV],
                                       env=client_env(), stdout=subprocess.PIPE, text=True)
            assert stopped.stdout.readline().strip() == "subscribed"
            stopped.send_signal(signal.SIGSTOP)
            started = time.monotonic()
            wait_until(lambda: time.monotonic() - started >= run_seconds, run_seconds + 5,
                       interval=0.2, what="the run")
            during = event_pv_state(ioc)
            rss_during = rss_kib(ioc.pid)
            set_trigger(ioc, False)
            board = sim_counters(ioc)
            wait_until(lambda: log.rows and log.rows[-1][0] == (board["sent"] - 1) & 0x1FFFF, 30,
                       what="the last event to reach the reading client")
            after = event_pv_state(ioc)
        finally:
            sub.close()
        published = log.rows[-1][1]
        # The accounting records take one sample a second.
        wait_until(lambda: withheld_pv(ctx) == after["withheld"], 10,
                   what="EventWithheld to show %d" % after["withheld"])

        # The stopped client, let go, drains what it was given: the oldest
        # events up to its limit. Every later one was withheld from it, and
        # its gaps are exactly those.
        stopped.send_signal(signal.SIGCONT)
        state = {}

        def drained():
            stopped.send_signal(signal.SIGUSR1)
            got, first, last = (int(x) for x in stopped.stdout.readline().split())
            state.update(got=got, first=first, last=last)
            return got + after["withheld"] >= published - first + 1
        wait_until(drained, 60, interval=0.2,
                   what=lambda: "the stopped client to drain (got %s of %d)\n%s" % (
                       state, published, event_pv_state(ioc)["text"]))
    finally:
        ctx.close()
        if stopped:
            stopped.kill()
            stopped.wait()

    assert board["dropped"] == 0, board
    counters = [r[1] for r in log.copy()]
    gaps = [(a, b) for a, b in zip(counters, counters[1:]) if b != a + 1]
    assert not gaps, "the reading client missed events: gaps %s of %d updates" % (gaps[:5], len(counters))
    assert len(counters) >= run_seconds * rate * 0.9, len(counters)

    assert during["subscriptions"] == 2, during["text"]
    assert after["skipped"] == 0, after["text"]
    withheld_by_client = sorted(w for _, w in after["clients"])
    assert withheld_by_client[0] == 0 and withheld_by_client[1] == after["withheld"] > 0, after["text"]
    missed = published - state["first"] + 1 - state["got"]
    assert missed == after["withheld"], (
        "the stopped client missed %d events, the IOC withheld %d from it" % (missed, after["withheld"]))
    # The stopped client holds at most its limit (plus what pvxs had taken
    # for sending); the pool never reached its own bound.
    assert during["pooled"] <= queue_max + 64 < pool_max, during["text"]
    grown_mib = (rss_during - rss_before) / 1024.0
    print("pooled %d, withheld %d, RSS %.0f -> %.0f MiB" % (
        during["pooled"], after["withheld"], rss_before / 1024.0, rss_during / 1024.0))
    assert grown_mib < (queue_max + 64) * 64 / 1024.0 + 32, "IOC RSS grew by %.0f MiB" % grown_mib
