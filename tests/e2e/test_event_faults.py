"""End to end: the simulated board's faults. The event accounting PVs count
each drop by its reason and the totals add up; faulty frames leave the
records at the last good event; a board that marks every frame bad does not
flood the console."""
import re
import time

import numpy as np

from conftest import pva_context, wait_until
from test_acquisition import INTEGRALS, PREFIX, WAVEFORMS, sim_counters, set_trigger, stream_frames
from test_events import read_account, settled_account

DROPS = ["DropErrorCode", "DropBadHeader", "DropBadBatch", "DropUnknownChannel"]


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


def wait_frames_settle(ioc, polls=4, interval=0.1, timeout=10.0):
    """Poll the receiver's frame count until it stays the same `polls` times."""
    state = {"last": None, "same": 0}

    def settled():
        n = stream_frames(ioc)[0]
        state["same"] = state["same"] + 1 if n == state["last"] else 0
        state["last"] = n
        return state["same"] >= polls
    wait_until(settled, timeout, interval=interval, what="the data stream to settle")
    return state["last"]


def test_faulty_frames_leave_the_last_good_event(marlo_ioc):
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=200"}, wait_pv=WAVEFORMS[0])
    ioc.run("var DEBUG_VEX_QUARN_DEV 0")
    import epics

    def snapshot():
        out = {}
        for name in (WAVEFORMS[0], INTEGRALS[0]):
            pv = epics.PV(name, form="time", auto_monitor=False)
            assert pv.wait_for_connection(5)
            value = pv.get(use_monitor=False, timeout=5)
            out[name] = (pv.posixseconds, pv.nanoseconds, np.array(value, copy=True))
            pv.disconnect()
        return out

    for fault, value in (("dataError", "0x80"), ("dataError", "0x01"), ("truncate", "1"),
                         ("silent", "1")):
        ioc.run("marloSimFault 0 %s %s" % (fault, value))
        # Batches queued before the fault drain; after that nothing is accepted.
        frames_before = wait_frames_settle(ioc)
        before = snapshot()
        if fault != "silent":
            sent_before = sim_counters(ioc)["sent"]
            wait_until(lambda: sim_counters(ioc)["sent"] >= sent_before + 20, 10,
                       what="faulty events to be sent")
        assert wait_frames_settle(ioc) == frames_before, "%s: frames were accepted" % fault
        after = snapshot()
        for name in before:
            assert after[name][:2] == before[name][:2], "%s: %s moved its time stamp" % (fault, name)
            assert np.array_equal(after[name][2], before[name][2]), "%s: %s changed" % (fault, name)
        ioc.run("marloSimFault 0 clear 1")
        # The board resumes and the records follow with new events.
        wait_until(lambda: snapshot()[WAVEFORMS[0]][:2] != before[WAVEFORMS[0]][:2], 10,
                   what="records to update again after %s" % fault)
    log = ioc.log()
    assert re.search(r"DataStreamacceptFrame: Ch\d+ frame error 0x1!", log), \
        "error 0x01 frames were not reported"
    assert "frame error 0x80" not in log, "error 0x80 printed at debug level 0"


def test_a_bad_sub_frame_costs_only_its_own_channel(marlo_ioc):
    """The board marks one sub-frame of every event with an error code: each
    event is published without it, the per-event PV's `channels` mask (bit n
    waveform n, bit 8 the integrals) says so, the records of the other
    channels follow the events and the dropped channel's record keeps its
    last samples under its last stamp."""
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=200"}, wait_pv=PREFIX + "DataOk")
    ioc.run("var DEBUG_VEX_QUARN_DEV 0")
    event_pv = PREFIX + "Event"
    every_channel = 0x1FF
    ctx = pva_context()

    # p4p now and then hands back the structure itself, not the value it
    # unwraps to.
    def stamp(name):
        v = ctx.get(name, timeout=5)
        if hasattr(v, "getID"):
            return int(v["timeStamp.secondsPastEpoch"]), int(v["timeStamp.nanoseconds"])
        return tuple(v.raw_stamp)

    def counters():
        names = ["EventsPublished", "DropErrorCode", "SubFramesCutShort", "SubFramesErrorCode"]
        values = ctx.get([PREFIX + n for n in names], timeout=5)
        return {n: int(v["value"] if hasattr(v, "getID") else v) for n, v in zip(names, values)}

    try:
        wait_until(lambda: int(ctx.get(event_pv, timeout=5)["channels"]) == every_channel, 10,
                   what="a whole event on %s" % event_pv)
        for dest, code, stale_pv, counter in ((4, "0x80", WAVEFORMS[2], "SubFramesCutShort"),
                                              (10, "0x01", INTEGRALS[0], "SubFramesErrorCode")):
            mask = every_channel & ~(1 << (dest - 2))
            before = counters()
            ioc.run("marloSimFault 0 dataErrorDest %d" % dest)
            ioc.run("marloSimFault 0 dataError %s" % code)
            wait_until(lambda: int(ctx.get(event_pv, timeout=5)["channels"]) == mask, 10,
                       what="%s to show channels 0x%X" % (event_pv, mask))
            # Events come in order: from here on every one lacks the sub-frame.
            event = ctx.get(event_pv, timeout=5)
            frozen = stamp(stale_pv)
            moving = stamp(WAVEFORMS[0])
            wait_until(lambda: stamp(WAVEFORMS[0]) > moving and stamp(WAVEFORMS[1]) > moving, 10,
                       what="the other channels to follow the events")
            assert stamp(stale_pv) == frozen, "%s moved on without its sub-frame" % stale_pv
            if dest != 10:
                assert stamp(INTEGRALS[0]) > moving, "the integrals stopped with one waveform"
            for c in range(8):
                expected = 0 if c == dest - 2 else 4096
                assert len(event["wf%d" % c]) == expected, (c, len(event["wf%d" % c]))
            if dest == 10:
                assert list(event["integrals"]) == [0] * 8
            wait_until(lambda: counters()[counter] > before[counter], 5, what="%s to count" % counter)
            after = counters()
            assert after["EventsPublished"] > before["EventsPublished"], (before, after)
            assert after["DropErrorCode"] == before["DropErrorCode"], (before, after)
            ioc.run("marloSimFault 0 clear 1")
            wait_until(lambda: int(ctx.get(event_pv, timeout=5)["channels"]) == every_channel, 10,
                       what="whole events again after the fault on destination %d" % dest)
    finally:
        ctx.close()
    assert "frame error 0x80" not in ioc.log(), "error 0x80 printed at debug level 0"


def test_a_dead_board_looks_dead(marlo_ioc):
    """Silenced, or with its timing link down while it acquires, the board's
    waveforms (over Channel Access), DataOk and the per-event PV's status
    show a COMM alarm within seconds and say why; they recover by
    themselves when data flows again. Triggers off: no alarm."""
    import epics

    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=200"}, wait_pv=PREFIX + "DataOk")
    event_pv = PREFIX + "Event"
    ctx = pva_context()
    comm, invalid = 9, 3

    def alarm(name):
        return (int(epics.caget(name + ".STAT", timeout=5)), int(epics.caget(name + ".SEVR", timeout=5)))

    def event_alarm():
        v = ctx.get(event_pv, timeout=5)
        return int(v["alarm.severity"]), str(v["alarm.message"])

    def healthy():
        return (alarm(WAVEFORMS[0]) == (0, 0) and alarm(INTEGRALS[0]) == (0, 0)
                and alarm(PREFIX + "DataOk") == (0, 0) and event_alarm()[0] == 0)

    try:
        wait_until(healthy, 20, what="the acquiring board without alarm")
        for fault, clear, reason in (("silent 1", "silent 0", "board silent"),
                                     ("link 0", "link 1", "timing link down")):
            ioc.run("marloSimFault 0 %s" % fault)
            started = time.monotonic()
            wait_until(lambda: alarm(WAVEFORMS[0]) == (comm, invalid)
                       and alarm(INTEGRALS[0]) == (comm, invalid)
                       and alarm(PREFIX + "DataOk") == (comm, invalid)
                       and event_alarm() == (invalid, reason), 20,
                       what="the records and %s to show %s" % (event_pv, reason))
            print("%s: in alarm after %.2f s" % (reason, time.monotonic() - started))
            assert str(epics.caget(PREFIX + "DataOkReason", timeout=5)) == reason
            ioc.run("marloSimFault 0 %s" % clear)
            wait_until(healthy, 20, what="recovery after %s" % reason)
        set_trigger(ioc, False)
        stopped = time.monotonic()
        # Longer than the watchdog takes to decide (half a second without an
        # event, then one question to the board); any alarm would persist.
        seen = set()

        def three_seconds_quiet():
            seen.add((alarm(WAVEFORMS[0]), alarm(PREFIX + "DataOk"), event_alarm()[0]))
            return time.monotonic() - stopped > 3.0
        wait_until(three_seconds_quiet, 10, interval=0.2, what="three seconds")
        assert seen == {((0, 0), (0, 0), 0)}, seen
    finally:
        ctx.close()
