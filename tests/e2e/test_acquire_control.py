"""The one Acquire / Stop control of the screens: Stop stops trigger 0 and
makes the event builder discard, Acquire brings both back in the board's
start order (event builder passes, reset pulse, trigger on); Acquire_RBV
follows the read-backs.
"""
import re
import threading

import epics

from conftest import ca_monitors_started, wait_until

P = "MARLO:B0:"


def read(name):
    assert epics.caput(P + name + ".PROC", 1, wait=True, timeout=10) == 1, name
    # A fresh read, not the value the monitor brought before the processing.
    return epics.caget(P + name, as_string=True, timeout=5, use_monitor=False)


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


BLOWOFF = "Top.BatcherEventBuilder.Blowoff"
SOFT_RST = "Top.BatcherEventBuilder.SoftRst"
MASTER_ENABLE = "Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable"
WRITE_LINE = re.compile(r"vexQuarnLib::writeVarPath: (\S+), setValue=(\S+), getValue=")


def test_sequences_reach_the_board_in_order(marlo_ioc):
    """The board sees the start sequence in the board library's order, the
    reset released before the trigger starts, and the stop sequence with
    the trigger stopped before the event builder discards; after each, the
    settings show what the board holds. (Each verified write prints its
    read-back line at DEBUG_VEX_QUARN_LIB 3, in the order the board took them.)"""
    ioc = marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "Acquire")
    ioc.run("var DEBUG_VEX_QUARN_LIB 3")
    sequences = [
        (0, [(MASTER_ENABLE, "0"), (BLOWOFF, "1")],
         {"TrigEnable": "Disabled", "EvtBlowoff": "Discard", "EvtSoftRst": "Run"}),
        (1, [(BLOWOFF, "0"), (SOFT_RST, "1"), (SOFT_RST, "0"), (MASTER_ENABLE, "1")],
         {"TrigEnable": "Enabled", "EvtBlowoff": "Pass", "EvtSoftRst": "Run"}),
    ]
    for value, writes, settings in sequences:
        start = ioc.log_size()
        assert epics.caput(P + "Acquire", value, wait=True, timeout=10) == 1
        last = re.escape("%s, setValue=%s, getValue=" % writes[-1])
        ioc.wait_for_log(last, timeout=10, start=start)
        seen = [(path, v) for path, v in WRITE_LINE.findall(ioc.log(start))
                if path in (BLOWOFF, SOFT_RST, MASTER_ENABLE)]
        assert seen == writes, "Acquire %d: the board took %s" % (value, seen)
        shown = {name: epics.caget(P + name, as_string=True, timeout=5) for name in settings}
        assert shown == settings, "Acquire %d" % value
        assert state() == {name + "_RBV": text for name, text in settings.items()}
    ioc.run("var DEBUG_VEX_QUARN_LIB 0")
