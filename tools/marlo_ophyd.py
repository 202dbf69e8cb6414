"""ophyd devices of a marlo board, for bluesky plans.

MarloBoard(prefix) holds:
  event     MarloEvent: one board event per trigger, read as one value of the
            per-event PV $(P)Event over PV Access (p4p), so its pulse id,
            waveforms and integrals always belong to one event;
  fpga_version, up_time, data_cnt, trig_enable, ... : register PVs over
            Channel Access (EpicsSignal / EpicsSignalRO).

    from bluesky import RunEngine
    from bluesky.plans import count
    board = MarloBoard("MARLO:B0:", name="marlo")
    RunEngine()(count([board.event], num=50))

The p4p context comes from pva_context(), by default one that reads the
EPICS_PVA_* environment; pass your own to confine it (tests do).
"""
import threading

from ophyd import Component as Cpt
from ophyd import Device, EpicsSignal, EpicsSignalRO, Signal
from ophyd.status import Status

CHANNELS = 8
POSIX_SECONDS = "secondsPastEpoch"


def default_pva_context():
    from p4p.client.thread import Context
    return Context("pva")


class MarloEvent(Device):
    """The latest board event at each trigger: pulse id, event counter,
    eight waveforms and eight integrals, all from one immutable value."""

    pulse_id = Cpt(Signal, value=0, kind="hinted")
    event_counter = Cpt(Signal, value=0)
    wf0 = Cpt(Signal, value=[])
    wf1 = Cpt(Signal, value=[])
    wf2 = Cpt(Signal, value=[])
    wf3 = Cpt(Signal, value=[])
    wf4 = Cpt(Signal, value=[])
    wf5 = Cpt(Signal, value=[])
    wf6 = Cpt(Signal, value=[])
    wf7 = Cpt(Signal, value=[])
    integrals = Cpt(Signal, value=[0] * CHANNELS)

    def __init__(self, prefix="", *, pva_context=None, timeout=5.0, **kwargs):
        super().__init__(prefix, **kwargs)
        self._pv = prefix + "Event"
        self._ctx = pva_context
        self._timeout = timeout
        self._lock = threading.Lock()
        self._last_counter = None

    def _context(self):
        if self._ctx is None:
            self._ctx = default_pva_context()
        return self._ctx

    def trigger(self):
        """Fetches one event newer than the one read before."""
        status = Status(obj=self, timeout=self._timeout)

        def fetch():
            try:
                with self._lock:
                    while True:
                        v = self._context().get(self._pv, timeout=self._timeout)
                        if self._last_counter is None or int(v.eventCounter) != self._last_counter:
                            break
                    self._last_counter = int(v.eventCounter)
                    stamp = v.timeStamp[POSIX_SECONDS] + v.timeStamp.nanoseconds * 1e-9
                    self.pulse_id.put(int(v.pulseId), timestamp=stamp)
                    self.event_counter.put(int(v.eventCounter), timestamp=stamp)
                    for c in range(CHANNELS):
                        getattr(self, "wf%d" % c).put(v["wf%d" % c].tolist(), timestamp=stamp)
                    self.integrals.put([int(x) for x in v.integrals], timestamp=stamp)
                status.set_finished()
            except Exception as e:   # reported through the status
                status.set_exception(e)
        threading.Thread(target=fetch, name="marlo-event-fetch", daemon=True).start()
        return status


class MarloBoard(Device):
    """One board: its per-event PV and the scalar registers an operator uses."""

    event = Cpt(MarloEvent, "")
    fpga_version = Cpt(EpicsSignalRO, "FpgaVersion", kind="config")
    up_time = Cpt(EpicsSignalRO, "UpTimeCnt")
    data_cnt = Cpt(EpicsSignalRO, "DataCnt")
    trig_enable = Cpt(EpicsSignal, "TrigEnable_RBV", write_pv="TrigEnable", kind="config")
    events_received = Cpt(EpicsSignalRO, "EventsReceived")
    events_published = Cpt(EpicsSignalRO, "EventsPublished")
    data_ok = Cpt(EpicsSignalRO, "DataOk")

    def __init__(self, prefix, *, pva_context=None, **kwargs):
        super().__init__(prefix, **kwargs)
        self.event._ctx = pva_context
