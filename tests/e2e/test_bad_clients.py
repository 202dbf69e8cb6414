"""End to end: clients that misbehave on $(P)Event. One asks for a queue of
a million and stops reading, one stops with the default queue, one asks for
500 subscriptions at once, one subscribes and unsubscribes in a tight loop.
Each is bounded (a stopped one's queue at marloEventQueueMax, a client's
subscriptions at marloEventSubscriptionsMax) and counted (withheld,
refused), the IOC takes every event the board sends, and a client beside
them that reads receives every event, or is shown each one it lacks as
withheld from it."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import client_env, pva_context, wait_until
from test_acquisition import PREFIX, set_trigger
from test_events import (EVENT_PV, EventLog, event_pv_state, monitor_event_pv, read_account,
                         settled_account)

# A misbehaving client, one process per mode. Once each of its
# subscriptions has had its first update or has been refused, it prints
# "ready <refused> <reason>" (the reason of the first refusal, or "-"), and
# on SIGUSR1 "<count>": the updates received.
BAD_CLIENT = r"""
import signal, sys, threading, time
from p4p.client.thread import Context, RemoteError
mode, pv = sys.argv[1], sys.argv[2]
ctx = Context("pva")
lock = threading.Lock()
count = [0]
served, refused, reasons = set(), set(), []
def on_event(v, index):
    with lock:
        if isinstance(v, RemoteError):
            refused.add(index)
            reasons.append(str(v))
        elif not isinstance(v, Exception):
            count[0] += 1
            served.add(index)
def report(signum, frame):
    with lock:
        print(count[0], flush=True)
signal.signal(signal.SIGUSR1, report)
requests = {"million": ["record[queueSize=1000000]field()"],
            "default": ["field()"],
            "many": ["record[queueSize=4]field(pulseId,eventCounter)"] * 500}[mode]
# Told of errors too: a refusal comes as a RemoteError.
subs = [ctx.monitor(pv, lambda v, i=i: on_event(v, i), request=r, notify_disconnect=True)
        for i, r in enumerate(requests)]
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    with lock:
        if len(served | refused) >= len(subs):
            break
    time.sleep(0.05)
with lock:
    print("ready %d %s" % (len(refused - served), reasons[0] if reasons else "-"), flush=True)
while True:
    time.sleep(1)
"""

READER_QUEUE = 4096   # monitor_event_pv's queue: how ShowDataStream tells the reading client

def reader_drained(ioc, log):
    """Waits until the reading client (its queue READER_QUEUE) has taken
    all the IOC queued for it and receives nothing more; returns the event
    PV's state as ShowDataStream shows it then."""
    state = {}

    def drained():
        after = event_pv_state(ioc)
        count = len(log.copy())
        settled = (all(queued == 0 for _, queued, limit, _ in after["queues"] if limit == READER_QUEUE)
                   and count == state.get("count"))
        state.update(after=after, count=count)
        return settled
    wait_until(drained, 30, interval=0.5,
               what=lambda: "the reading client to take what was queued for it\n%s"
               % state.get("after", {}).get("text"))
    return state["after"]


CASES = {
    # mode: (stopped by SIGSTOP, subscriptions it asks for)
    "million": (True, 1),
    "default": (True, 1),
    "many": (False, 500),
}


@pytest.mark.parametrize("mode", sorted(CASES))
def test_a_misbehaving_client_is_bounded_and_costs_no_other_an_event(marlo_ioc, mode):
    stopped, asks = CASES[mode]
    rate, run_seconds = 200, 6.0
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % rate}, wait_pv=PREFIX + "Wf0")
    # The board's data thread on a CPU of its own, as a site serving many
    # clients runs it: no client can then take the data path's CPU.
    data_cpu = max(os.sched_getaffinity(0))
    assert "Error" not in ioc.run("vexQuarnDataCpu 0 %d" % data_cpu)
    queue_max = int(ioc.command("var marloEventQueueMax", r"marloEventQueueMax = (\d+)").group(1))
    subs_max = int(ioc.command("var marloEventSubscriptionsMax",
                               r"marloEventSubscriptionsMax = (\d+)").group(1))
    holds = min(asks, subs_max)
    log = EventLog()
    ctx = pva_context()
    bad = None
    try:
        sub = monitor_event_pv(ctx, log)
        try:
            wait_until(lambda: log.count() > 0, 20, what="the reading client's first update")
            read_account(ctx)   # every channel of this process made before the other stops
            bad = subprocess.Popen([sys.executable, "-c", BAD_CLIENT, mode, EVENT_PV],
                                   env=client_env(), stdout=subprocess.PIPE, text=True)
            ready = bad.stdout.readline().split(None, 2)
            assert ready[:1] == ["ready"], (mode, ready)
            refused = int(ready[1])
            if stopped:
                bad.send_signal(signal.SIGSTOP)
            time.sleep(run_seconds)
            during = event_pv_state(ioc)
            set_trigger(ioc, False)
            # Every event the board sent has been counted, and the reading
            # client has all the IOC queued for it.
            board, account = settled_account(ioc, ctx)
            after = reader_drained(ioc, log)
        finally:
            sub.close()
    finally:
        ctx.close()
        if bad:
            bad.kill()
            bad.wait()

    # The board and the IOC lost nothing.
    assert board["dropped"] == 0 and account["BoardDropCnt"] == 0, (board, account)
    assert account["EventsPublished"] == account["EventsReceived"] == board["sent"], account
    # The reading client got every event from its first on.
    counters = [r[1] for r in log.copy()]
    lacking = account["EventsPublished"] - counters[0] + 1 - len(counters)
    withheld_from_reader = [w for _, _, limit, w in after["queues"] if limit == READER_QUEUE]
    assert len(withheld_from_reader) == 1, after["text"]
    assert lacking == 0 == withheld_from_reader[0], (mode, lacking, after["text"])
    # The misbehaving client is bounded and what it lost is counted.
    assert during["subscriptions"] == 1 + holds, during["text"]
    # Past its bound each subscription is refused and counted, and the
    # client is told why (on a loaded machine it may not have heard every
    # refusal by the time it says it is ready).
    assert during["refused"] == asks - holds, during["text"]
    if asks > holds:
        assert 0 < refused <= asks - holds, (refused, ready)
        assert "at most %d subscriptions per client (marloEventSubscriptionsMax)" % subs_max in ready[2], ready
    if stopped:
        assert during["withheld"] > 0, during["text"]
        assert during["pooled"] <= queue_max + 64, during["text"]
    assert during["skipped"] == 0, during["text"]


# Subscribes to the PV and closes the subscription again, as fast as it
# can, for argv[3] seconds. "immediate" closes each one as soon as it is
# made; "first" waits for its first update (so the IOC has posted to it)
# and closes it then. Prints "ready" once connected, and every 50 cycles
# and at the end "<cycles> <updated>": the subscriptions made and closed,
# and how many of them had an update.
CHURN_CLIENT = r"""
import sys, threading, time
from p4p.client.thread import Context
mode, pv, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
ctx = Context("pva")
ctx.get(pv, timeout=30)
print("ready", flush=True)
cycles = updated = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    got = threading.Event()
    sub = ctx.monitor(pv, lambda v: got.set())
    if mode == "first":
        got.wait(5.0)
    if got.is_set():
        updated += 1
    sub.close()
    cycles += 1
    if cycles % 50 == 0:
        print(cycles, updated, flush=True)
print(cycles, updated, flush=True)
ctx.close()
"""


def churn(mode, seconds, piece=2.0):
    """Churn clients one after the other for `seconds`, each for `piece`
    seconds; (cycles, updated, hung, dropped). p4p 4.3 can deadlock in a client
    that closes a subscription while its worker thread pops from it (the
    pop drops the last reference and waits for the pvxs loop with the GIL
    held, while the loop waits for the GIL): such a process is killed and
    the next one carries on. Each new process is a new connection too. A
    subscription closed before the IOC's reply to it has come makes the
    pvxs client of 1.5 take that reply for a fault ("sends invalid
    MONITOR") and drop its connection, and make a new one: more churn,
    counted in `dropped`."""
    cycles = updated = hung = dropped = 0
    deadline = time.monotonic() + seconds
    # A client that hung at once made no churn: a few more are tried.
    while time.monotonic() < deadline or (cycles == 0 and hung < 4):
        remaining = deadline - time.monotonic()
        length = max(0.2, min(piece, remaining)) if remaining > 0 else piece
        proc = subprocess.Popen([sys.executable, "-c", CHURN_CLIENT, mode, EVENT_PV, "%.2f" % length],
                                env=client_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=length + 10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            hung += 1
        dropped += err.count("sends invalid MONITOR")
        lines = out.split()
        assert lines[:1] == ["ready"], "a churn client never connected: %r" % out[-500:]
        if len(lines) >= 3:
            cycles += int(lines[-2])
            updated += int(lines[-1])
    return cycles, updated, hung, dropped


class CountedLog:
    """eventCounter and drops.withheld of each update a reading client gets."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rows = []

    def __call__(self, v):
        if isinstance(v, Exception):
            return
        row = (int(v.eventCounter), int(v.drops.withheld))
        with self.lock:
            self.rows.append(row)

    def copy(self):
        with self.lock:
            return list(self.rows)


def unexplained_gaps(rows):
    """Steps between updates that are no step forward, or whose gap in
    eventCounter is not what drops.withheld rose by."""
    bad = []
    for (a, wa), (b, wb) in zip(rows, rows[1:]):
        if b <= a or b - a - 1 != wb - wa:
            bad.append(((a, wa), (b, wb)))
    return bad


@pytest.mark.parametrize("churn_mode", ["first", "immediate"])
def test_a_client_that_churns_subscriptions_costs_the_board_nothing(marlo_ioc, churn_mode):
    """A client subscribes to $(P)Event and unsubscribes in a tight loop for
    six seconds at 120 Hz, beside one that reads. The board loses nothing;
    the reading client's stream only goes forward, and each event it lacks
    is one the IOC withheld from it and told it of (a loss the load of the
    test itself causes is such a withholding, never a silent one). The
    churned subscriptions are all gone afterwards and a new client is
    served."""
    rate, run_seconds = 120, 6.0
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % rate}, wait_pv=PREFIX + "Wf0")
    data_cpu = max(os.sched_getaffinity(0))
    assert "Error" not in ioc.run("vexQuarnDataCpu 0 %d" % data_cpu)
    log = CountedLog()
    ctx = pva_context()
    try:
        sub = monitor_event_pv(ctx, log)
        try:
            wait_until(lambda: log.copy(), 20, what="the reading client's first update")
            read_account(ctx)
            cycles, updated, hung, dropped = churn(churn_mode, run_seconds)
            # Every churned subscription is closed on the IOC's side too.
            state = {}

            def only_the_reader():
                state.update(event_pv_state(ioc))
                return state["subscriptions"] == 1
            wait_until(only_the_reader, 60, interval=0.5,
                       what=lambda: "the churned subscriptions to go\n%s" % state.get("text"))

            # A client that comes afterwards is served: the latest event
            # first, then the ones after it.
            fresh = CountedLog()
            fresh_ctx = pva_context()
            try:
                fresh_sub = fresh_ctx.monitor(EVENT_PV, fresh, request="record[queueSize=256]field()")
                try:
                    wait_until(lambda: len(fresh.copy()) >= 20, 30,
                               what=lambda: "20 updates for a new client (has %d)" % len(fresh.copy()))
                finally:
                    fresh_sub.close()
            finally:
                fresh_ctx.close()

            set_trigger(ioc, False)
            board, account = settled_account(ioc, ctx)
            after = reader_drained(ioc, log)
        finally:
            sub.close()
    finally:
        ctx.close()

    print("churn (%s): %d subscriptions made and closed in %.0f s, %d had an update; "
          "%d clients hung, %d connections dropped by the client"
          % (churn_mode, cycles, run_seconds, updated, hung, dropped))
    assert cycles > 100, (cycles, hung)
    if churn_mode == "first":
        assert updated >= cycles // 2, (updated, cycles)
    assert board["dropped"] == 0 and account["BoardDropCnt"] == 0, (board, account)
    assert account["EventsPublished"] == account["EventsReceived"] == board["sent"], account
    rows = log.copy()
    bad = unexplained_gaps(rows)
    assert not bad, "%d of %d steps of the reading client unexplained, first %s\n%s" % (
        len(bad), len(rows), bad[:5], after["text"])
    fresh_rows = fresh.copy()
    assert not unexplained_gaps(fresh_rows), fresh_rows[:30]
    # What the reading client lacks at the end, from its first update on,
    # is what the IOC counts as withheld from it (those after its last
    # update included).
    withheld = [w for _, _, limit, w in after["queues"] if limit == READER_QUEUE]
    assert len(withheld) == 1, after["text"]
    first_counter, first_withheld = rows[0]
    lacking = account["EventsPublished"] - first_counter + 1 - len(rows)
    assert lacking == withheld[0] - first_withheld, (lacking, withheld, after["text"])
    assert after["skipped"] == 0, after["text"]
    if lacking:
        print("the reading client was withheld %d of %d events (counted)"
              % (lacking, account["EventsPublished"] - first_counter + 1))
