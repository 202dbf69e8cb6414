"""End to end: the per-event PV $(P)Event over PV Access (p4p), the
per-record waveforms seen by a client that falls behind, and the event
accounting PVs under the simulated board's faults."""
import re
import shutil
import socket
import struct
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
    run_seconds = 20.0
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


def test_stalled_clients_never_see_mixed_events(marlo_ioc):
    """A client that sleeps in its callback at 1 kHz: every $(P)Event update
    it gets is one whole event; its Wf0 updates keep user tag and stamp
    together, and their samples are those of that pulse but for a rare
    residue (see below)."""
    rate, run_seconds = 1000, 15.0
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % rate}, wait_pv=PREFIX + "Wf0")
    expected = Expected()
    events = EventLog(stall=0.005)
    wf_rows = []
    wf_lock = threading.Lock()

    def on_wf(v):
        if isinstance(v, Exception):
            return
        raw = v.raw
        row = (int(raw.timeStamp.userTag), int(raw.timeStamp.nanoseconds),
               zlib.crc32(np.asarray(raw.value, dtype=np.uint16).tobytes()))
        with wf_lock:
            wf_rows.append(row)
        time.sleep(0.005)

    # Two clients: one context's callbacks run one after another.
    ctx, wf_ctx = pva_context(), pva_context()
    try:
        subs = [monitor_event_pv(ctx, events, queue=16),
                wf_ctx.monitor(PREFIX + "Wf0", on_wf, request="record[queueSize=16]field()",
                               notify_disconnect=True)]
        try:
            wait_until(lambda: events.count() > 0 and len(wf_rows) > 0, 20, what="first updates")
            started = time.monotonic()
            wait_until(lambda: time.monotonic() - started >= run_seconds, run_seconds + 5,
                       interval=0.2, what="the run")
        finally:
            for s in subs:
                s.close()
    finally:
        ctx.close()
        wf_ctx.close()
    set_trigger(ioc, False)

    rows = events.copy()
    counters = [r[1] for r in rows]
    assert len(rows) > 100 and counters[-1] - counters[0] + 1 > len(rows), (
        "the client did not fall behind: %d updates of %d events" % (len(rows), counters[-1] - counters[0] + 1))
    bad = inconsistent_events(rows, expected)
    assert not bad, "Event: %d of %d updates mixed, first %s" % (len(bad), len(rows), bad[:3])

    with wf_lock:
        wf = list(wf_rows)
    stamps = [(tag, ns) for tag, ns, crc in wf if tag != (ns & 0x1FFFF)]
    assert not stamps, "Wf0: user tag and time stamp of different events: %s" % stamps[:3]
    # The record's array is read when the server takes the update from its
    # queue, after the post that stamped it: with pvxs's QSRV that is at
    # once in the IOC's event thread, so only a thread starved for a whole
    # event period sees a later event's samples, whole (measured: 0 to 1 in
    # 3700 updates at 1 kHz on a loaded 15-core machine, 1.5 % on two
    # loaded cores; bench/stalled_clients.py). Samples of no event at or
    # after the stamped one would be a torn array, which never happens.
    mixed = [(tag, crc) for tag, ns, crc in wf if crc != expected.of(tag, 0)[0]]
    torn = [tag for tag, crc in mixed
            if not any(expected.of(tag + k, 0)[0] == crc for k in range(1, 64))]
    mixed = [tag for tag, crc in mixed]
    print("Wf0: %d updates, %d with a later event's samples" % (len(wf), len(mixed)))
    assert not torn, "Wf0: updates with samples of no event at or after their own: %s" % torn[:3]
    assert len(mixed) <= len(wf) // 10, "Wf0: %d of %d updates carry a later event's samples, first %s" % (
        len(mixed), len(wf), mixed[:3])


SNAPSHOT = '.{"snapshot":{}}'


def test_snapshot_filter_keeps_channel_access_waveforms_whole(marlo_ioc):
    """A Channel Access client that sleeps in its callback at 1 kHz, on
    Wf0 through the module's "snapshot" channel filter: the array is copied
    when the update is posted, so every update's samples are those of its
    own time stamp's pulse id, although the client falls far behind (the
    plain Wf0 of such a client carries a later event's samples in about 1 %
    of its updates: bench/stalled_clients.py). A scalar passes unchanged."""
    import epics
    from conftest import ca_monitors_started
    rate, run_seconds = 1000, 10.0
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % rate}, wait_pv=PREFIX + "Wf0")
    expected = Expected()
    rows = []
    lock = threading.Lock()

    def on_wf(value=None, nanoseconds=None, count=None, **kw):
        with lock:
            rows.append((nanoseconds & 0x1FFFF, len(value),
                         zlib.crc32(np.asarray(value, dtype=np.uint16).tobytes())))
        time.sleep(0.005)   # a client that cannot keep up

    wf = epics.PV(PREFIX + "Wf0" + SNAPSHOT, form="time", auto_monitor=True, callback=on_wf)
    try:
        ca_monitors_started([wf])
        sent = sim_counters(ioc)["sent"]
        wait_until(lambda: sim_counters(ioc)["sent"] >= sent + run_seconds * rate, run_seconds * 3,
                   interval=0.2, what="the run")
        integral0 = epics.caget(PREFIX + "Integral0" + SNAPSHOT, timeout=5)
        plain_integral0 = epics.caget(PREFIX + "Integral0", timeout=5)
    finally:
        wf.clear_callbacks()
        wf.disconnect()
    set_trigger(ioc, False)
    with lock:
        got = list(rows)
    pulses = [p for p, _, _ in got]
    assert len(got) > 100 and pulses[-1] - pulses[0] + 1 > 2 * len(got), (
        "the client did not fall behind: %d updates over %d events" % (len(got), pulses[-1] - pulses[0] + 1))
    lengths = {n for _, n, _ in got}
    assert lengths == {len(waveform(0, 0))}, "element counts %s" % lengths
    mixed = [p for p, _, crc in got if crc != expected.of(p, 0)[0]]
    assert not mixed, "Wf0 through the filter: %d of %d updates carry another event's samples, first %s" % (
        len(mixed), len(got), mixed[:3])
    assert integral0 is not None and plain_integral0 is not None, (integral0, plain_integral0)


COUNTERS = ["EventsReceived", "EventsPublished", "PulseIdGaps", "DropErrorCode",
            "DropBadHeader", "DropBadBatch", "DropUnknownChannel", "BoardDropCnt"]
DROPS = ["DropErrorCode", "DropBadHeader", "DropBadBatch", "DropUnknownChannel"]


def read_account(ctx):
    values = ctx.get([PREFIX + n for n in COUNTERS + ["DataOk"]], timeout=5)
    out = {n: int(v) for n, v in zip(COUNTERS, values)}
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


def test_accounting_counts_each_fault_by_its_reason(marlo_ioc):
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=200"}, wait_pv=PREFIX + "DataOk")
    ioc.run("var DEBUG_VEX_QUARN_DEV 0")
    ctx = pva_context()
    try:
        for fault, value, counter, reason in (
                ("dataError", "0x80", "DropErrorCode", "frame error code"),
                ("truncate", "1", "DropBadBatch", "bad batch"),
                ("headerSize", "31", "DropBadHeader", "bad header")):
            set_trigger(ioc, False)
            board0, before = settled_account(ioc, ctx)
            ioc.run("marloSimFault 0 %s %s" % (fault, value))
            set_trigger(ioc, True)
            wait_until(lambda: read_account(ctx)["severity"] == 2, 10,
                       what="DataOk to go MAJOR under %s" % fault)
            assert reason in str(ctx.get(PREFIX + "DataOkReason", timeout=5)), fault
            set_trigger(ioc, False)
            board1, during = settled_account(ioc, ctx)
            ioc.run("marloSimFault 0 clear 1")
            affected = board1["sent"] - board0["sent"]
            assert affected > 0, fault
            for name in DROPS:
                rise = during[name] - before[name]
                assert rise == (affected if name == counter else 0), (
                    "%s: %s rose by %d, %d events were affected" % (fault, name, rise, affected))
            assert during["EventsPublished"] == before["EventsPublished"], fault
            # The board's events = received + the board's own drops, and
            # received = published + dropped by reason.
            assert board1["generated"] == during["EventsReceived"] + during["BoardDropCnt"], (board1, during)
            assert during["EventsReceived"] == during["EventsPublished"] + sum(during[n] for n in DROPS), during
            # Healthy again once good events flow.
            set_trigger(ioc, True)
            wait_until(lambda: read_account(ctx)["severity"] == 0, 10,
                       what="DataOk to clear after %s" % fault)
    finally:
        ctx.close()


def test_a_board_marking_every_frame_bad_does_not_flood_the_console(marlo_ioc):
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=1000"}, wait_pv=PREFIX + "DataOk")
    start = ioc.log_size()
    ioc.run("marloSimFault 0 dataError 0x01")
    sent = sim_counters(ioc)["sent"]
    wait_until(lambda: sim_counters(ioc)["sent"] >= sent + 3000, 20, what="3000 faulty events")
    ioc.run("marloSimFault 0 clear 1")
    log = ioc.log(start)
    lines = re.findall(r"DataStreamacceptFrame: Ch\d+ frame error 0x1!", log)
    # 30000 bad sub-frames in about 3 s: the first line, then one a second.
    assert 1 <= len(lines) <= 10, "%d frame error lines\n%s" % (len(lines), log[-2000:])
    assert re.search(r"suppressed", log), log[-2000:]


STRACE_CALL = re.compile(r"^(\d+)\s+(sendto|sendmsg|connect|setsockopt)\((\d+),(.*)$")
INET_ADDR = re.compile(r'inet_addr\("([0-9.]+)"\)|inet_pton\(AF_INET6, "([^"]+)"')


def multicast_interface(args):
    """The address an IP_MULTICAST_IF setsockopt names: strace shows an
    ip_mreqn with inet_addr() fields, or a bare in_addr as an integer."""
    m = re.search(r'imr_address=inet_addr\("([0-9.]+)"\)', args) or re.search(r'inet_addr\("([0-9.]+)"\)', args)
    if m:
        return m.group(1)
    m = re.search(r"IP_MULTICAST_IF, \[(\d+)\]", args)
    return socket.inet_ntoa(struct.pack("<I", int(m.group(1)))) if m else None


def destinations_beyond_loopback(trace):
    """Sends and connects of the trace to addresses other than loopback; a
    multicast send counts as loopback only through a socket whose outgoing
    multicast interface was set to 127.0.0.1."""
    pinned = set()
    bad = []
    for line in trace.splitlines():
        m = STRACE_CALL.match(line)
        if not m:
            continue
        pid, call, fd, rest = m.groups()
        if call == "setsockopt":
            if "IP_MULTICAST_IF" in rest:
                if multicast_interface(rest) == "127.0.0.1":
                    pinned.add((pid, fd))
                else:
                    pinned.discard((pid, fd))
            continue
        if "AF_INET" not in rest:
            continue   # connected sends, netlink, unix sockets
        for v4, v6 in INET_ADDR.findall(rest.split("msg_iov")[0] if call == "sendmsg" else rest):
            addr = v4 or v6
            if addr in ("127.0.0.1", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::"):
                continue
            multicast = v4 and 224 <= int(v4.split(".")[0]) <= 239
            if multicast and (pid, fd) in pinned:
                continue
            bad.append(line)
    return bad


def test_trace_filter_finds_what_leaves_loopback():
    lo = 'sin_addr=inet_addr("127.0.0.1")'
    cases = [
        ('1 sendto(5, "x", 1, 0, {sa_family=AF_INET, sin_port=htons(5076), %s}, 16) = 1' % lo, False),
        ('1 sendto(5, "x", 1, 0, {sa_family=AF_INET, sin_port=htons(5076), sin_addr=inet_addr("10.1.2.3")}, 16) = 1', True),
        ('1 connect(7, {sa_family=AF_INET, sin_port=htons(5064), sin_addr=inet_addr("192.168.0.9")}, 16) = 0', True),
        ('1 connect(7, {sa_family=AF_INET6, sin6_port=htons(5064), inet_pton(AF_INET6, "fe80::1", &sin6_addr)}, 28) = 0', True),
        ('1 connect(8, {sa_family=AF_UNIX, sun_path="/var/run/nscd/socket"}, 110) = -1', False),
        ('1 sendmsg(9, {msg_name={sa_family=AF_INET, sin_port=htons(5076), sin_addr=inet_addr("224.0.0.128")}, msg_iov=[]}, 0) = 1', True),
    ]
    for line, beyond in cases:
        assert bool(destinations_beyond_loopback(line)) == beyond, line
    pinned = ('1 setsockopt(9, SOL_IP, IP_MULTICAST_IF, {imr_multiaddr=inet_addr("0.0.0.0"), '
              'imr_address=inet_addr("127.0.0.1"), imr_ifindex=0}, 12) = 0\n' + cases[-1][0])
    assert not destinations_beyond_loopback(pinned)
    # As pvxs pins it: the in_addr of 127.0.0.1 as a native integer.
    assert not destinations_beyond_loopback(
        "1 setsockopt(9, SOL_IP, IP_MULTICAST_IF, [16777343], 4) = 0\n" + cases[-1][0])
    assert destinations_beyond_loopback(
        "1 setsockopt(9, SOL_IP, IP_MULTICAST_IF, [33685696], 4) = 0\n" + cases[-1][0])


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
def test_ioc_sends_and_connects_only_on_loopback(marlo_ioc, tmp_path):
    trace_file = tmp_path / "ioc.strace"
    ioc = marlo_ioc(wait_pv=PREFIX + "Wf0", timeout=60,
                    wrapper=["strace", "-f", "-qq", "-e", "trace=sendto,sendmsg,connect,setsockopt",
                             "-o", str(trace_file)])
    # Searches, connections and updates of both protocols while events flow.
    ctx = pva_context()
    try:
        assert ctx.get(EVENT_PV, timeout=10).pulseId >= 0
        assert ctx.get(PREFIX + "Wf0", timeout=10) is not None
    finally:
        ctx.close()
    import epics
    assert epics.caget(PREFIX + "EventRate", timeout=10) is not None
    ioc.stop(30)
    trace = trace_file.read_text()
    assert re.search(r"(sendto|sendmsg|connect)\(.*127\.0\.0\.1", trace), "trace saw no traffic:\n" + trace[:2000]
    bad = destinations_beyond_loopback(trace)
    assert not bad, "sends or connects beyond loopback:\n" + "\n".join(bad[:20])



def test_every_thread_has_a_name(marlo_ioc):
    """Every thread but the main one carries a name of its own (top -H,
    epicsThreadShowAll): the framework's, the simulator's, the servers'."""
    from conftest import MARLO_IOC
    ioc = marlo_ioc(wait_pv=PREFIX + "Wf0")
    tasks = sorted(Path("/proc/%d/task" % ioc.pid).iterdir(), key=lambda p: int(p.name))
    names = {int(t.name): (t / "comm").read_text().strip() for t in tasks}
    default = MARLO_IOC.name[:15]
    unnamed = [tid for tid, name in names.items() if name == default and tid != ioc.pid]
    assert not unnamed, "threads without a name of their own: %s\nall: %s" % (unnamed, sorted(names.values()))
    for expected in ("quarnFifo", "dmaRx0:1", "dmaRx0:0"):
        assert expected in names.values(), (expected, sorted(names.values()))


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

SUBSCRIPTIONS = re.compile(r"pooled events (\d+) skipped (\d+) subscriptions (\d+) withheld (\d+)")
SUBSCRIPTION = re.compile(r"PV client (\S+) queued (\d+) \(its queue (\d+), most (\d+)\) withheld (\d+)")


def event_pv_state(ioc):
    text = ioc.run("ShowDataStream 0")
    m = SUBSCRIPTIONS.search(text)
    assert m, text
    pooled, skipped, subs, withheld = (int(g) for g in m.groups())
    per_client = [(peer, int(w)) for peer, _, _, _, w in SUBSCRIPTION.findall(text)]
    return {"pooled": pooled, "skipped": skipped, "subscriptions": subs, "withheld": withheld,
            "clients": per_client, "text": text}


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
    rate, run_seconds = 1000, 15.0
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
