"""End to end: completeness read from $(P)Event alone. Each update carries
the counts of events lost before it (the board's, as BoardDropCnt last read
it; the IOC's by reason; those the PV skipped; those withheld from this
subscription), so a client
that sees no gap in eventCounter and no change in those counts has every
event the board made, and one that does see a change knows how many it
lacks and why."""
import threading

from conftest import pva_context, wait_until
from test_acquisition import PREFIX, set_trigger
from test_events import EVENT_PV, read_account, settled_account

DROPS = ["board", "pulseIdGaps", "errorCode", "badHeader", "badBatch", "unknownChannel",
         "skipped", "withheld"]
RECORDS = {"board": "BoardDropCnt", "pulseIdGaps": "PulseIdGaps", "errorCode": "DropErrorCode",
           "badHeader": "DropBadHeader", "badBatch": "DropBadBatch",
           "unknownChannel": "DropUnknownChannel"}


class DropLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = []

    def __call__(self, v):
        if isinstance(v, Exception) or int(v.eventCounter) == 0:
            return
        row = (int(v.eventCounter),) + tuple(int(v.drops[d]) for d in DROPS)
        with self.lock:
            self.rows.append(row)

    def copy(self):
        with self.lock:
            return list(self.rows)


def test_each_update_counts_the_events_lost_before_it(marlo_ioc):
    """Events spoiled by a frame error code are dropped by the IOC: the
    client sees no gap in eventCounter, but drops.errorCode rises by
    exactly the number the DropErrorCode record counts; every other count
    in the last update equals its record."""
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=200"}, wait_pv=PREFIX + "DataOk")
    ioc.run("var DEBUG_VEX_QUARN_DEV 0")
    ctx = pva_context()
    log = DropLog()
    sub = ctx.monitor(EVENT_PV, log, request="record[queueSize=4096]field()",
                      notify_disconnect=True)
    try:
        wait_until(lambda: len(log.copy()) > 20, 20, what="first events")
        set_trigger(ioc, False)
        _, before = settled_account(ioc, ctx)
        ioc.run("marloSimFault 0 dataError 0x80")
        set_trigger(ioc, True)
        wait_until(lambda: read_account(ctx)["DropErrorCode"] > before["DropErrorCode"] + 50,
                   20, what="events dropped for their error code")
        ioc.run("marloSimFault 0 clear 1")
        published = read_account(ctx)["EventsPublished"]
        wait_until(lambda: log.copy()[-1][0] > published + 200, 20,
                   what="events after the fault")
        set_trigger(ioc, False)
        _, after = settled_account(ioc, ctx)
        wait_until(lambda: log.copy()[-1][0] == after["EventsPublished"], 20,
                   what="the last event at the client")
    finally:
        sub.close()
        ctx.close()

    rows = log.copy()
    counters = [r[0] for r in rows]
    assert counters == list(range(counters[0], counters[-1] + 1)), "the client lost events"
    first = dict(zip(DROPS, rows[0][1:]))
    last = dict(zip(DROPS, rows[-1][1:]))
    assert last["errorCode"] - first["errorCode"] >= after["DropErrorCode"] - before["DropErrorCode"] > 0, (
        first, last, before, after)
    for drop, record in RECORDS.items():
        assert last[drop] == after[record], (drop, last, after)
    assert last["withheld"] == 0 == last["skipped"], last
    # Counts never step back.
    for i, drop in enumerate(DROPS, start=1):
        values = [r[i] for r in rows]
        assert values == sorted(values), drop
