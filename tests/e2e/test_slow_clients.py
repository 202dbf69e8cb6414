"""End to end: clients that fall behind at 1 kHz. A PVA client that sleeps
in its callbacks gets whole events from $(P)Event and waveform updates whose
stamp and samples agree; a CA client on the module's "snapshot" channel
filter gets whole waveforms. What they lose is the servers' to drop: these
tests count what is mixed, not what is missing."""
import threading
import time
import zlib

import numpy as np

from conftest import pva_context, wait_until
from test_acquisition import PREFIX, sim_counters, set_trigger, waveform
from test_events import EventLog, Expected, inconsistent_events, monitor_event_pv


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
    # after the stamped one would be a torn array, which never happens. On
    # two loaded cores the event thread was seen starved for more than 64
    # events, so any event of the next 3 s counts as a later one.
    mixed = [(tag, crc) for tag, ns, crc in wf if crc != expected.of(tag, 0)[0]]
    torn = [tag for tag, crc in mixed
            if not any(expected.of(tag + k, 0)[0] == crc for k in range(1, 3 * rate))]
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
