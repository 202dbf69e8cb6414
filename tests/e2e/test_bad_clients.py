"""End to end: clients that misbehave on $(P)Event. One asks for a queue of
a million and stops reading, one stops with the default queue, one
subscribes and unsubscribes in a tight loop, one holds 500 subscriptions at
once. Each is bounded (a stopped one's queue at marloEventQueueMax) and
counted (withheld), the IOC takes every event the board sends, and a client
beside them that reads receives every event."""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import client_env, pva_context, wait_until
from test_acquisition import PREFIX, set_trigger
from test_events import (EVENT_PV, EventLog, event_pv_state, monitor_event_pv, read_account,
                         settled_account)

# A misbehaving client, one process per mode. It prints "ready" once its
# subscriptions have their first update, and on SIGUSR1 (or at the end of a
# churn) "<count>": updates received, or subscriptions made and closed.
BAD_CLIENT = r"""
import signal, sys, threading, time
from p4p.client.thread import Context
mode, pv = sys.argv[1], sys.argv[2]
ctx = Context("pva")
lock = threading.Lock()
count = [0]
def on_event(v):
    if not isinstance(v, Exception):
        with lock:
            count[0] += 1
def report(signum, frame):
    with lock:
        print(count[0], flush=True)
signal.signal(signal.SIGUSR1, report)
if mode == "churn":
    ctx.get(pv, timeout=30)
    print("ready", flush=True)
    end = time.monotonic() + float(sys.argv[3])
    n = 0
    while time.monotonic() < end:
        ctx.monitor(pv, on_event).close()
        n += 1
    print(n, flush=True)
    sys.exit(0)
requests = {"million": ["record[queueSize=1000000]field()"],
            "default": ["field()"],
            "many": ["record[queueSize=4]field(pulseId,eventCounter)"] * 500}[mode]
subs = [ctx.monitor(pv, on_event, request=r) for r in requests]
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    with lock:
        if count[0] >= len(subs):
            break
    time.sleep(0.05)
print("ready", flush=True)
while True:
    time.sleep(1)
"""

CASES = {
    # mode: (stopped by SIGSTOP, subscriptions it holds)
    "million": (True, 1),
    "default": (True, 1),
    "churn": (False, 0),
    "many": (False, 500),
}


@pytest.mark.parametrize("mode", sorted(CASES))
def test_a_misbehaving_client_is_bounded_and_costs_no_other_an_event(marlo_ioc, mode):
    stopped, holds = CASES[mode]
    rate, run_seconds = 200, 6.0
    ioc = marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=%d" % rate}, wait_pv=PREFIX + "Wf0")
    # The board's data thread on a CPU of its own, as a site serving many
    # clients runs it: no client can then take the data path's CPU.
    data_cpu = max(os.sched_getaffinity(0))
    assert "Error" not in ioc.run("vexQuarnDataCpu 0 %d" % data_cpu)
    queue_max = int(ioc.command("var marloEventQueueMax", r"marloEventQueueMax = (\d+)").group(1))
    log = EventLog()
    ctx = pva_context()
    bad = None
    try:
        sub = monitor_event_pv(ctx, log)
        try:
            wait_until(lambda: log.count() > 0, 20, what="the reading client's first update")
            read_account(ctx)   # every channel of this process made before the other stops
            bad = subprocess.Popen([sys.executable, "-c", BAD_CLIENT, mode, EVENT_PV]
                                   + ([str(run_seconds)] if mode == "churn" else []),
                                   env=client_env(), stdout=subprocess.PIPE, text=True)
            assert bad.stdout.readline().strip() == "ready", mode
            if stopped:
                bad.send_signal(signal.SIGSTOP)
            if mode == "churn":
                churned = int(bad.stdout.readline())
                bad.wait(30)
            else:
                time.sleep(run_seconds)
            during = event_pv_state(ioc)
            set_trigger(ioc, False)
            # Every event the board sent has been counted, and reached the
            # reading client.
            board, account = settled_account(ioc, ctx)
            wait_until(lambda: log.copy()[-1][1] == account["EventsPublished"], 30,
                       what=lambda: "the last event (%d) to reach the reading client (at %d, %d updates)\n%s"
                       % (account["EventsPublished"], log.copy()[-1][1], log.count(),
                          event_pv_state(ioc)["text"]))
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
    gaps = [(a, b) for a, b in zip(counters, counters[1:]) if b != a + 1]
    assert not gaps, "%s: the reading client missed events: %s" % (mode, gaps[:5])
    # The misbehaving client is bounded and what it lost is counted.
    assert during["subscriptions"] == 1 + holds, during["text"]
    if stopped:
        assert during["withheld"] > 0, during["text"]
        assert during["pooled"] <= queue_max + 64, during["text"]
    if mode == "churn":
        print("churn: %d subscriptions made and closed in %.0f s" % (churned, run_seconds))
        assert churned > 100, churned
    assert during["skipped"] == 0, during["text"]
