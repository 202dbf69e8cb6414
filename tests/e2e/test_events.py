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
    # event period sees the next event's samples (measured: 0 to 1 in 3700
    # updates at 1 kHz on a loaded machine; bench/stalled_clients.py).
    mixed = [tag for tag, ns, crc in wf if crc != expected.of(tag, 0)[0]]
    print("Wf0: %d updates, %d with another event's samples" % (len(wf), len(mixed)))
    assert len(mixed) <= len(wf) // 100, "Wf0: %d of %d updates carry another event's samples, first %s" % (
        len(mixed), len(wf), mixed[:3])
