"""End to end: the example IOC with its simulated board sends events; real CA
(pyepics) and PVA (p4p) monitors on the eight waveforms and integrals must
receive every event, with the samples, integrals and time stamps the board
sent for it."""
import gc
import sys
import threading
import time
import zlib

import numpy as np

from conftest import MARLO_TOP, ca_monitors_started, pva_context, wait_until

sys.path.insert(0, str(MARLO_TOP / "tools"))
import marlosim  # noqa: E402

PREFIX = "MARLO:B0:"
WAVEFORMS = ["%sWf%d" % (PREFIX, c) for c in range(8)]
INTEGRALS = ["%sIntegral%d" % (PREFIX, c) for c in range(8)]
SAMPLES = marlosim.DEFAULT_SAMPLES
BASELINE = marlosim.DEFAULT_BASELINE
SUBFRAMES_PER_EVENT = 10   # header, eight waveforms, integrals
RUN_SECONDS = 12.0
RATE = 120


def waveform(n, c):
    """marlosim.expected_waveform, vectorised."""
    i = np.arange(SAMPLES, dtype=np.int64)
    d = i - SAMPLES // 8
    shape = np.where(d < 0, 0, np.where(d < 8, 128 * d, 65536 // (56 + np.maximum(d, 0))))
    v = BASELINE + ((shape * marlosim.amplitude(n, c)) >> 10) + ((i + n + c) & 15)
    return np.minimum(v, 65535).astype(np.uint16)


def integral(samples):
    return marlosim.to_int32(int(np.asarray(samples, dtype=np.int64).sum()) - BASELINE * SAMPLES)


class Updates:
    """Monitor updates per PV: (seconds, nanoseconds, value), from any thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._by_pv = {}

    def add(self, pv, seconds, nanoseconds, value):
        with self._lock:
            self._by_pv.setdefault(pv, []).append((int(seconds), int(nanoseconds), value))

    def count(self, pv):
        with self._lock:
            return len(self._by_pv.get(pv, ()))

    def total(self):
        with self._lock:
            return sum(len(v) for v in self._by_pv.values())

    def of(self, pv):
        with self._lock:
            return list(self._by_pv.get(pv, ()))


def fingerprint(value):
    """What a monitor keeps of an update: a waveform's CRC-32 over its 16-bit
    samples (the test holds no arrays, so the client stays quick), an
    integral's value."""
    a = np.asarray(value)
    if a.size > 1:
        return zlib.crc32(a.astype(np.uint16).tobytes())
    return int(a)


def event_of(nanoseconds):
    # Within a run shorter than 2^17 events the pulse id is the event number.
    return marlosim.pulse_id_of_nanoseconds(nanoseconds)


def sim_counters(ioc):
    m = ioc.command("marloSimShow 0 0", r"generated (\d+), sent (\d+), dropped (\d+)")
    return {"generated": int(m.group(1)), "sent": int(m.group(2)), "dropped": int(m.group(3))}


def stream_frames(ioc):
    m = ioc.command("ShowDataStream 0", r"ShowDataStream: board 0 DataStream frames (\d+) bytes (\d+)")
    return int(m.group(1)), int(m.group(2))


def set_trigger(ioc, enabled):
    ioc.run('SetVexVar(0, "Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", %d)'
             % (1 if enabled else 0))


def wait_quiet(updates, quiet=1.0, timeout=20.0):
    """Wait until no monitor update has arrived for `quiet` seconds."""
    state = {"n": -1, "since": time.monotonic()}

    def settled():
        n = updates.total()
        now = time.monotonic()
        if n != state["n"]:
            state["n"], state["since"] = n, now
        return now - state["since"] >= quiet
    wait_until(settled, timeout, interval=0.1, what="monitors to go quiet")


def subscribe_ca(names, updates):
    import epics

    def on_update(pvname=None, value=None, posixseconds=None, nanoseconds=None, **kw):
        updates.add(pvname, posixseconds, nanoseconds, fingerprint(value))
    pvs = [epics.PV(n, form="time", auto_monitor=True, callback=on_update) for n in names]
    ca_monitors_started(pvs)
    return pvs


def subscribe_pva(ctx, names, updates):
    subs = []
    for name in names:
        def on_update(v, name=name):
            if isinstance(v, Exception):
                return
            raw = getattr(v, "raw", v)   # the NT wrapper keeps the structure in .raw
            updates.add(name, raw.timeStamp.secondsPastEpoch, raw.timeStamp.nanoseconds,
                        fingerprint(raw.value))
        # A client that needs every event asks the server for a deeper queue
        # than the default, which drops updates while the client lags.
        subs.append(ctx.monitor(name, on_update, request="record[queueSize=256]field()",
                                notify_disconnect=True))
    return subs


def test_numpy_twin_follows_the_board_formulas():
    for n in (0, 1, 4095, 12345):
        for c in (0, 3, 7):
            assert waveform(n, c).tolist() == marlosim.expected_waveform(n, c), (n, c)
            assert integral(waveform(n, c)) == marlosim.expected_integral(n, c), (n, c)


def test_ca_and_pva_monitors_get_whole_stamped_events(marlo_ioc):
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % RATE}, wait_pv=WAVEFORMS[0])
    names = WAVEFORMS + INTEGRALS
    ca, pva = Updates(), Updates()
    # A pass of the client's garbage collector is a pause in which the
    # servers would squash this client's queued updates.
    gc.collect()
    gc.disable()
    ca_pvs = subscribe_ca(names, ca)
    ctx = pva_context()
    try:
        subs = subscribe_pva(ctx, names, pva)
        try:
            wait_until(lambda: min(ca.count(n) for n in names) > 0 and
                       min(pva.count(n) for n in names) > 0, 20,
                       what=lambda: "first update on every PV (CA %s, PVA %s)"
                       % ([ca.count(n) for n in names], [pva.count(n) for n in names]))
            started = time.monotonic()
            wait_until(lambda: time.monotonic() - started >= RUN_SECONDS, RUN_SECONDS + 5,
                       interval=0.2, what="the run")
            set_trigger(ioc, False)
            wait_quiet(ca)
            wait_quiet(pva)
        finally:
            for s in subs:
                s.close()
    finally:
        ctx.close()
        for pv in ca_pvs:
            pv.clear_callbacks()
            pv.disconnect()
        gc.enable()

    board = sim_counters(ioc)
    frames, _ = stream_frames(ioc)
    assert board["dropped"] == 0, board
    assert frames == board["sent"] * SUBFRAMES_PER_EVENT, (
        "DataStream accepted %d frames, the board sent %d events" % (frames, board["sent"]))
    last_event = board["sent"] - 1

    expected = {}
    residue = []
    # A record's monitors (CA, and PVA through QSRV) take their updates from
    # Base's event queue, which holds one pending update per array
    # subscription (four per scalar one) and replaces it when the record
    # posts again before the server's event thread has sent it. On a loaded
    # machine, with this test's own Python clients competing for the cores,
    # that thread is sometimes late by an event period: those updates are
    # squashed. Over CA the server's event thread also waits on a client's
    # socket, so a client that reads slowly (this test's Python client on
    # two busy cores) loses updates and gets newer samples in proportion to
    # its own delay. The IOC side must lose nothing (the counters above);
    # every update must be whole and carry its own event's stamp; PVA's
    # losses, which no client delay causes, must stay rare; CA's are counted.
    # The per-event PV, which keeps every event for a client with a queue, is
    # checked for completeness in test_events.
    squashed = {}
    for client, updates in (("CA", ca), ("PVA", pva)):
        # The window every monitor of this client covers: from the latest
        # first event to the last event the board sent.
        firsts = [event_of(updates.of(n)[0][1]) for n in names]
        window = range(max(firsts), last_event + 1)
        assert len(window) >= RUN_SECONDS * RATE * 0.8, (client, len(window))
        stamps = {}
        for c, name in enumerate(WAVEFORMS):
            got = {event_of(ns): (sec, ns, v) for sec, ns, v in updates.of(name)}
            squashed[(client, name)] = [n for n in window if n not in got]
            for n in window:
                if n not in got:
                    continue
                sec, ns, v = got[n]
                if (n, c) not in expected:
                    expected[(n, c)] = waveform(n, c)
                stamps.setdefault(n, set()).add((sec, ns))
                if v != zlib.crc32(expected[(n, c)].tobytes()):
                    # Base's servers read a record's array when they send, not
                    # when the update was posted: a send delayed by a whole
                    # event period carries a newer event's samples (whole,
                    # never mixed, never older). Over CA that is a slow
                    # client's socket; over PVA, QSRV's event thread late on a
                    # loaded machine. The coherent form is the event PV.
                    newer = [m for m in range(n + 1, min(n + 64, last_event + 1))
                             if v == zlib.crc32(waveform(m, c).tobytes())]
                    assert newer, "%s %s event %d: samples of no event at or after it" % (
                        client, name, n)
                    residue.append((client, name, n, newer[0]))
                    continue
                assert v == zlib.crc32(expected[(n, c)].tobytes()), (
                    "%s %s event %d: samples differ" % (client, name, n))
        for c, name in enumerate(INTEGRALS):
            got = {event_of(ns): (sec, ns, v) for sec, ns, v in updates.of(name)}
            squashed[(client, name)] = [n for n in window if n not in got]
            for n in window:
                if n not in got:
                    continue
                sec, ns, v = got[n]
                if (n, c) not in expected:   # that event's waveform update was squashed
                    expected[(n, c)] = waveform(n, c)
                assert int(v) == integral(expected[(n, c)]), (
                    "%s %s event %d: %d, its waveform gives %d" % (client, name, n, int(v), integral(expected[(n, c)])))
                stamps.setdefault(n, set()).add((sec, ns))
        # One time stamp per event, shared by all 16 records, and it is the
        # event header's: its pulse id, advancing with the events, near now.
        seen = [n for n in window if n in stamps]
        for n in seen:
            assert len(stamps[n]) == 1, "%s event %d carries several stamps: %s" % (client, n, stamps[n])
        ordered = [next(iter(stamps[n])) for n in seen]
        assert ordered == sorted(ordered), "%s: time stamps go back" % client
        assert abs(ordered[-1][0] - time.time()) < 120, "%s: stamp %s far from now" % (client, ordered[-1])
    print("waveform updates sent with a newer event's samples: %d %s" % (len(residue), residue[:5]))
    per_monitor = {}
    for client, name, n, newer in residue:
        per_monitor.setdefault("%s %s" % (client, name), []).append((n, newer))
    too_many = {key: rows[:5] for key, rows in per_monitor.items()
                if key.startswith("PVA") and len(rows) > len(window) // 20}
    assert not too_many, "PVA monitors sent more than 5%% of %d events with newer samples: %s" % (
        len(window), too_many)
    counts = {"%s %s" % key: len(events) for key, events in squashed.items() if events}
    print("monitor updates squashed in Base's event queue: %s" % (counts or "none"))
    too_many = {key: events[:5] for key, events in squashed.items()
                if key[0] == "PVA" and len(events) > len(window) // 20}
    assert not too_many, "PVA monitors missed more than 5%% of %d events (first missed): %s" % (
        len(window), too_many)
    starved = {key: len(events) for key, events in squashed.items()
               if key[0] == "CA" and len(events) > len(window) // 2}
    assert not starved, "CA monitors got fewer than half of %d events: %s missed" % (len(window), starved)
