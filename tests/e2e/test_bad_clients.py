"""End to end: clients that misbehave on $(P)Event. One asks for a queue of
a million and stops reading, one stops with the default queue, one holds
500 subscriptions at once. Each is bounded (a stopped one's queue at marloEventQueueMax) and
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
# subscriptions have their first update, and on SIGUSR1 "<count>": the
# updates received.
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

READER_QUEUE = 4096   # monitor_event_pv's queue: how ShowDataStream tells the reading client

CASES = {
    # mode: (stopped by SIGSTOP, subscriptions it holds)
    "million": (True, 1),
    "default": (True, 1),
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
            bad = subprocess.Popen([sys.executable, "-c", BAD_CLIENT, mode, EVENT_PV],
                                   env=client_env(), stdout=subprocess.PIPE, text=True)
            assert bad.stdout.readline().strip() == "ready", mode
            if stopped:
                bad.send_signal(signal.SIGSTOP)
            time.sleep(run_seconds)
            during = event_pv_state(ioc)
            set_trigger(ioc, False)
            # Every event the board sent has been counted, and the reading
            # client has all the IOC queued for it.
            board, account = settled_account(ioc, ctx)
            state = {"count": -1}

            def drained():
                after = event_pv_state(ioc)
                count = log.count()
                done = all(queued == 0 for _, queued, limit, _ in after["queues"] if limit == READER_QUEUE)
                settled = done and count == state["count"]
                state.update(count=count, after=after)
                return settled
            wait_until(drained, 30, interval=0.5,
                       what=lambda: "the reading client to take what was queued for it\n%s"
                       % state.get("after", {}).get("text"))
            after = state["after"]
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
    if stopped:
        assert during["withheld"] > 0, during["text"]
        assert during["pooled"] <= queue_max + 64, during["text"]
    assert during["skipped"] == 0, during["text"]
