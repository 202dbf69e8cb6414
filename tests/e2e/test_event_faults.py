"""End to end: the event accounting PVs under the simulated board's faults
(each drop counted by its reason, the totals adding up), and a board that
marks every frame bad without flooding the console."""
import re

from conftest import pva_context, wait_until
from test_acquisition import PREFIX, sim_counters, set_trigger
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
