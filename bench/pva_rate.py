#!/usr/bin/env python3
"""Highest event rate of the example IOC's per-event PV without loss: the IOC
alone (no client), with one small C++ pvxs client (bench/pva) and with one
p4p client, each monitoring $(P)Event with a queue. Prints, per rate tried,
the events the IOC took and lost, what the client received and missed, and
the IOC's CPU (percent of one core, from schedstat); then the highest
lossless rate of each. The IOC and the clients run on separate halves of
the CPUs this process may use.

    bench/pva_rate.py --build build [--seconds 6] [--rates 500,1000,...]
        [--ioc-cpus 2-5] [--client-cpus 6-7]
"""
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

PV = iocbench.PREFIX + "Event"
LOSS_PVS = ["PulseIdGaps", "DropErrorCode", "DropBadHeader", "DropBadBatch", "DropUnknownChannel"]


def ioc_losses(ctx):
    return sum(int(v) for v in ctx.get([iocbench.PREFIX + n for n in LOSS_PVS], timeout=5))


def run(setup, rate, seconds, client):
    """One IOC at `rate`, on the IOC's CPUs; the client runs on this process's cores."""
    conftest = setup.conftest
    with tempfile.TemporaryDirectory() as tmp:
        ioc = iocbench.start_ioc(conftest, tmp, "rate=%d" % rate, setup.ioc_cpus)
        try:
            ctx = conftest.pva_context()
            try:
                # Two samples of the account apart: losses during the run only.
                time.sleep(2.5)
                lost0 = ioc_losses(ctx)
                cpu0, t0 = iocbench.cpu_ns(ioc.pid), time.monotonic()
                got = missed = None
                if client == "pvxs":
                    out = subprocess.run([setup.tool("pva_event_client"), PV,
                                          str(seconds), "4096"], env=conftest.client_env(),
                                         capture_output=True, text=True, timeout=seconds + 30)
                    words = out.stdout.split()
                    got, missed = int(words[1]), int(words[3])
                elif client == "p4p":
                    state = {"n": 0, "missed": 0, "last": None}
                    lock = threading.Lock()

                    def on(v):
                        if isinstance(v, Exception):
                            return
                        c = int(v.eventCounter)
                        with lock:
                            if state["last"] is not None and c > state["last"] + 1:
                                state["missed"] += c - state["last"] - 1
                            state["last"] = c
                            state["n"] += 1
                    c2 = conftest.pva_context()
                    sub = c2.monitor(PV, on, request="record[queueSize=4096]field()")
                    time.sleep(seconds)
                    sub.close()
                    c2.close()
                    got, missed = state["n"] - 1, state["missed"]
                else:
                    time.sleep(seconds)
                cpu = (iocbench.cpu_ns(ioc.pid) - cpu0) / 1e9 / (time.monotonic() - t0) * 100
                time.sleep(1.2)
                lost = ioc_losses(ctx) - lost0
            finally:
                ctx.close()
        finally:
            ioc.stop()
    return lost, got, missed, cpu


def main():
    ap = iocbench.parser(__doc__)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--rates", default="500,1000,2000,4000,8000")
    args = ap.parse_args()
    setup = iocbench.Setup(args)
    os.sched_setaffinity(0, setup.client_cpus)   # the p4p client, and the pvxs client started from here
    rates = [int(r) for r in args.rates.split(",")]
    best = {}
    for client in ("none", "pvxs", "p4p"):
        for rate in rates:
            lost, got, missed, cpu = run(setup, rate, args.seconds, client)
            ok = lost == 0 and (missed in (None, 0)) and (got is None or got >= rate * args.seconds * 0.8)
            print("client %-5s rate %6d Hz: IOC lost %d, client got %s missed %s, IOC CPU %.0f%%%s"
                  % (client, rate, lost, got, missed, cpu, "" if ok else "  <- loss"), flush=True)
            if ok:
                best[client] = (rate, cpu)
            else:
                break
    for client in ("none", "pvxs", "p4p"):
        rate, cpu = best.get(client, (0, 0))
        print("highest lossless rate, client %-5s: %d Hz (IOC CPU %.0f%% of one core)" % (client, rate, cpu))
    # For the runner's table: each client's lossless rate beside the IOC's own
    # (no client), the ceiling of the same work without the network part.
    alone = best.get("none", (0, 0))[0]
    for client in ("pvxs", "p4p"):
        iocbench.summary("highest lossless $(P)Event rate tried, %s client (rates %s)" % (client, args.rates),
                         best.get(client, (0, 0))[0], "Hz", "the IOC without a client", alone)


if __name__ == "__main__":
    main()
