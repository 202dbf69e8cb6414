"""The one Acquire / Stop control of the screens: Stop stops trigger 0 and
makes the event builder discard, Acquire brings both back in the board's
start order (event builder passes, reset pulse, trigger on); Acquire_RBV
follows the read-backs.
"""
import threading

import epics

from conftest import ca_monitors_started, wait_until

P = "MARLO:B0:"


def read(name):
    assert epics.caput(P + name + ".PROC", 1, wait=True, timeout=10) == 1, name
    return epics.caget(P + name, as_string=True, timeout=5)


def state():
    return {name: read(name) for name in
            ("TrigEnable_RBV", "EvtBlowoff_RBV", "EvtSoftRst_RBV")}


def test_acquire_and_stop(marlo_ioc):
    marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "Acquire")

    assert epics.caput(P + "Acquire", 0, wait=True, timeout=10) == 1
    stopped = {"TrigEnable_RBV": "Disabled", "EvtBlowoff_RBV": "Discard", "EvtSoftRst_RBV": "Run"}
    wait_until(lambda: state() == stopped, 10, what=lambda: "stopped read-backs, got %s" % state())
    wait_until(lambda: epics.caget(P + "Acquire_RBV", as_string=True, timeout=5) == "Stopped", 10,
               what="Acquire_RBV Stopped")

    # The last event before the stop; Acquire must bring newer ones.
    last = epics.PV(P + "Wf0", form="time", auto_monitor=False)
    assert last.wait_for_connection(5)
    last.get(timeout=5)
    stopped_at = last.timestamp
    last.disconnect()
    newer = threading.Event()

    def on_update(timestamp=None, **kw):
        if timestamp and timestamp > stopped_at:
            newer.set()
    wf = epics.PV(P + "Wf0", form="time", auto_monitor=True, callback=on_update)
    ca_monitors_started([wf])

    assert epics.caput(P + "Acquire", 1, wait=True, timeout=10) == 1
    acquiring = {"TrigEnable_RBV": "Enabled", "EvtBlowoff_RBV": "Pass", "EvtSoftRst_RBV": "Run"}
    wait_until(lambda: state() == acquiring, 10, what=lambda: "acquiring read-backs, got %s" % state())
    wait_until(lambda: epics.caget(P + "Acquire_RBV", as_string=True, timeout=5) == "Acquiring", 10,
               what="Acquire_RBV Acquiring")
    assert newer.wait(10), "no event newer than %.6f after Acquire" % stopped_at
    wf.disconnect()
