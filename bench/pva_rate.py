#!/usr/bin/env python3
"""Highest event rate of the per-event PV ($(P)Event, 8 x 4096 samples) that
one client receives without loss, found by a search, beside the same figure
for a bare pvxs server (bench/pva/pva_bare_server: no IOC, no board, no
records) posting the same structure from a pooled block in the same run:
the PV Access transport's own limit for this value on this machine.

The search doubles the rate from --start until a run loses an event, then
halves the gap between the last lossless rate and the first lossy one
--steps times. A run is lossless when the IOC lost no event (pulse-id gaps
and drops of its account), the client's event counter shows no gap, and
the client received at least 95 % of the events the rate gives in its
window. Per client kind: pvxs (bench/pva/pva_event_client) and p4p.

Both servers get the same CPUs for the same work. Of the server CPUs
(--ioc-cpus), the last is the poster's: the IOC's data thread
(vexQuarnDataCpu) or the bare server's posting thread; with three or more,
the first is the board's: the simulated board's threads (marloSim*), which
stand in for hardware and have no counterpart in the bare server; the PV
server's threads, and every other thread of either, have the rest. The
client runs on the client CPUs.

    bench/pva_rate.py --build build [--seconds 6] [--start 1000] [--top 128000]
        [--steps 5] [--clients pvxs,p4p] [--ioc-cpus 2-5] [--client-cpus 6-7]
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
BARE_PV = "BENCH:BareEvent"
# The client's queue (queueSize), for both servers: the IOC gives a
# subscription no more than marloEventQueueMax (256) queued events however
# many its client asks for, so the bare server, which grants what the
# client asks, is asked for that many too.
QUEUE = 256
LOSS_PVS = ["PulseIdGaps", "DropErrorCode", "DropBadHeader", "DropBadBatch", "DropUnknownChannel",
            "BoardDropCnt"]

# p4p client in its own process on the client cores, collector off: counts
# values and gaps in eventCounter for `seconds`, prints "received N missed M".
P4P_CLIENT = r"""
import gc, json, sys, threading, time
gc.disable()
from p4p.client.thread import Context
pv, seconds, conf = sys.argv[1], float(sys.argv[2]), json.loads(sys.argv[3])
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
ctx = Context("pva", conf=conf, useenv=False)
sub = ctx.monitor(pv, on, request="record[queueSize=%s]field()" % sys.argv[4])
time.sleep(seconds)
sub.close()
print("received %d missed %d" % (state["n"], state["missed"]), flush=True)
import os; os._exit(0)
"""


def ioc_losses(ctx):
    return sum(int(v) for v in ctx.get([iocbench.PREFIX + n for n in LOSS_PVS], timeout=5))


def client_run(setup, client, pv, seconds):
    """(received, missed) of one client run of `seconds` on the client cores."""
    import json
    if client == "pvxs":
        cmd = [setup.tool("pva_event_client"), pv, str(seconds), str(QUEUE)]
    else:
        cmd = [str(setup.build / "venv" / "bin" / "python"), "-c", P4P_CLIENT, pv, str(seconds),
               json.dumps(setup.conftest.pva_conf()), str(QUEUE)]
    out = subprocess.run(setup.pinned() + cmd, env=setup.env(), capture_output=True, text=True,
                         timeout=seconds + 60)
    words = out.stdout.split()
    if out.returncode != 0 or "received" not in words:
        raise RuntimeError("%s client failed: %s" % (client, (out.stderr or out.stdout).strip()[-300:]))
    return int(words[words.index("received") + 1]), int(words[words.index("missed") + 1])


def layout(setup):
    """(server CPUs, poster CPU, board CPUs) of the server CPUs."""
    cpus = sorted(setup.ioc_cpus)
    if len(cpus) < 2:
        return set(cpus), None, set()
    board = {cpus[0]} if len(cpus) >= 3 else set()
    return set(cpus[len(board):-1]), cpus[-1], board


def run_ioc(setup, rate, seconds, client):
    """One IOC at `rate`, its data thread on a CPU of its own (the last of
    the IOC's, when it has more than one): (lossless, IOC lost, received,
    missed, server cores)."""
    conftest = setup.conftest
    with tempfile.TemporaryDirectory() as tmp:
        ioc = iocbench.start_ioc(conftest, tmp, "rate=%d" % rate, setup.ioc_cpus)
        try:
            servers, poster, board = layout(setup)
            if poster is not None:
                out = ioc.run("vexQuarnDataCpu 0 %d" % poster)
                if "data thread on CPU %d" % poster not in out:
                    raise RuntimeError("vexQuarnDataCpu 0 %d refused: %s" % (poster, out.strip()))
            if board:
                iocbench.place(ioc.pid, servers, skip=(iocbench.DATA_THREAD,))
                iocbench.place(ioc.pid, board, names=("marloSim",))
            ctx = conftest.pva_context()
            try:
                time.sleep(1.5)   # the board's schedule settles; not synchronisation
                lost0 = ioc_losses(ctx)
                cpu0, t0 = iocbench.cpu_ns(ioc.pid), time.monotonic()
                got, missed = client_run(setup, client, PV, seconds)
                cores = (iocbench.cpu_ns(ioc.pid) - cpu0) / 1e9 / (time.monotonic() - t0)
                time.sleep(1.2)   # the account's PVs are posted once a second
                lost = ioc_losses(ctx) - lost0
            finally:
                ctx.close()
        finally:
            ioc.stop()
    ok = lost == 0 and missed == 0 and got >= 0.95 * rate * seconds
    return ok, lost, got, missed, cores


def run_bare(setup, rate, seconds, client):
    """The bare pvxs server at `rate`: (lossless, 0, received, missed, server cores)."""
    server = subprocess.Popen(["taskset", "-c", ",".join(map(str, sorted(setup.ioc_cpus))),
                               setup.tool("pva_bare_server"), BARE_PV, str(rate), str(seconds + 8)],
                              env=setup.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "ready":
            raise RuntimeError("pva_bare_server did not start: %s" % server.stderr.read()[-300:])
        servers, poster, _ = layout(setup)
        if poster is not None:   # its posting thread is its main thread
            iocbench.place(server.pid, servers)
            os.sched_setaffinity(server.pid, {poster})
        time.sleep(1.0)
        cpu0, t0 = iocbench.cpu_ns(server.pid), time.monotonic()
        got, missed = client_run(setup, client, BARE_PV, seconds)
        cores = (iocbench.cpu_ns(server.pid) - cpu0) / 1e9 / (time.monotonic() - t0)
    finally:
        server.kill()
        server.wait()
    ok = missed == 0 and got >= 0.95 * rate * seconds
    return ok, 0, got, missed, cores


def search(run, label, setup, args, client):
    """The highest lossless rate found, and the runs' lines."""
    best, worst, rate = 0, None, args.start
    while rate <= args.top:
        if report(label, client, rate, run(setup, rate, args.seconds, client)):
            best, rate = rate, rate * 2
        else:
            worst = rate
            break
    for _ in range(args.steps if worst else 0):
        rate = (best + worst) // 2
        if rate <= best:
            break
        if report(label, client, rate, run(setup, rate, args.seconds, client)):
            best = rate
        else:
            worst = rate
    capped = " (the top of the search: no loss found)" if worst is None else ""
    print("highest lossless rate, %s, %s client: %d Hz%s" % (label, client, best, capped), flush=True)
    return best


def report(label, client, rate, result):
    ok, lost, got, missed, cores = result
    print("%-16s %-4s client, %6d Hz: server lost %d, client received %d missed %d, server %.2f cores%s"
          % (label, client, rate, lost, got, missed, cores, "" if ok else "  <- loss"), flush=True)
    return ok


def main():
    ap = iocbench.parser(__doc__)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--start", type=int, default=1000)
    ap.add_argument("--top", type=int, default=128000)
    ap.add_argument("--steps", type=int, default=5)
    ap.add_argument("--clients", default="pvxs,p4p")
    args = ap.parse_args()
    setup = iocbench.Setup(args)
    servers, poster, board = layout(setup)
    print("PV server CPUs %s, poster (data thread) CPU %s, simulated board CPUs %s, client CPUs %s; "
          "load average %s" % (sorted(servers), poster, sorted(board) or "shared", sorted(setup.client_cpus),
                               " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
    for client in [c for c in args.clients.split(",") if c]:
        bare = search(run_bare, "bare pvxs server", setup, args, client)
        ioc = search(run_ioc, "IOC $(P)Event", setup, args, client)
        iocbench.summary("highest lossless $(P)Event rate to one %s client (search)" % client, ioc, "Hz",
                         "bare pvxs server, same structure and client", bare, ">= 0.95x")


if __name__ == "__main__":
    main()
