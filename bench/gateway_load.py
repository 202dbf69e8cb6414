#!/usr/bin/env python3
"""What p4p's PVA gateway (python -m p4p.gw) costs in front of the example
IOC: N = 1, 8 and 32 small pvxs clients (bench/pva) monitor $(P)Event at
120 Hz through the gateway, for events of 1024 and 4096 samples per
channel. Per row: the gateway's CPU and the IOC's (percent of one core,
schedstat), and per client the events received and those it lacks (gaps
in its eventCounter: the gateway's own losses; the IOC serves the gateway
one subscription), smallest / median / largest. The IOC and the gateway
run on the first half of this process's CPUs, the clients on the other.

--ceiling: the gateway's ceiling, measured. Clients are added (and the
rate raised) step by step until they lose events: per step the updates a
second the gateway delivered to all its clients, the share of what the
IOC sent it, and what the IOC withheld from the gateway's one
subscription (ShowDataStream). Full events of 4096 samples (64 KiB) go to
pvxs clients; the same events with a field selection (8 KiB) and
$(P)EventView (64 KiB, 10 a second) go to p4p clients, many subscriptions
per process (IOC withheld: -1 for the view, which ShowDataStream does not
list).

--pauses: the gateway's upstream queue. At 120 Hz, with 4 clients
behind it, the gateway is stopped (SIGSTOP) for the given milliseconds,
ten times a second apart; per pause length the events each client lacks
per pause, and what the IOC withheld from the gateway.

    bench/gateway_load.py --build build [--seconds 4] [--clients 1,8,32]
        [--samples 1024,4096] [--rate 120]
    bench/gateway_load.py --build build --ceiling [--seconds 4]
    bench/gateway_load.py --build build --pauses 20,50,100,200,500
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

PV = iocbench.PREFIX + "Event"


def start_gateway(conftest, tmp, cpus):
    """A gateway whose upstream side searches the session's IOC port and
    whose downstream side serves on ports of its own; (process, client env)."""
    ports = conftest.SESSION_PORTS
    down_tcp, down_udp = conftest.free_port(), conftest.free_port()
    config = {
        "version": 2,
        "clients": [{"name": "iocs", "provider": "pva", "autoaddrlist": False,
                     "addrlist": "127.0.0.1:%s" % ports["EPICS_PVAS_BROADCAST_PORT"],
                     "bcastport": conftest.free_port()}],
        "servers": [{"name": "clients", "clients": ["iocs"], "interface": ["127.0.0.1"],
                     "addrlist": "127.0.0.1", "autoaddrlist": False, "serverport": down_tcp,
                     "bcastport": down_udp, "statusprefix": "GW:BENCH:"}],
    }
    conf = Path(tmp) / "gw.json"
    conf.write_text(json.dumps(config))
    env = {k: v for k, v in os.environ.items() if not k.startswith("EPICS_")}
    env.update(conftest.LOOPBACK_ENV)
    log = open(Path(tmp) / "gw.log", "wb")
    gw = subprocess.Popen(["taskset", "-c", ",".join(map(str, sorted(cpus))), sys.executable,
                           "-m", "p4p.gw", str(conf)], env=env, stdout=log, stderr=subprocess.STDOUT)
    client = dict(env)
    client.update({"EPICS_PVA_ADDR_LIST": "127.0.0.1", "EPICS_PVA_AUTO_ADDR_LIST": "NO",
                   "EPICS_PVA_BROADCAST_PORT": str(down_udp), "EPICS_PVA_SERVER_PORT": str(down_tcp)})
    return gw, client


# A p4p client process holding argv[4] subscriptions of argv[1] with
# pvRequest argv[2] for argv[3] seconds from the first update of the last
# of them; prints one line per subscription: "<received> <missed>" (missed:
# gaps in its eventCounter).
SUBSCRIPTIONS_CLIENT = r"""
import os, sys, threading, time
from p4p.client.thread import Context
pv, request, seconds, n = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
ctx = Context("pva", nt=False)
lock = threading.Lock()
state = [[0, 0, None] for _ in range(n)]
def handler(i):
    def on_update(v):
        if isinstance(v, Exception):
            return
        c = int(v["eventCounter"])
        with lock:
            s = state[i]
            if s[2] is not None and c > s[2] + 1:
                s[1] += c - s[2] - 1
            s[0] += 1
            s[2] = c
    return on_update
subs = [ctx.monitor(pv, handler(i), request=request) for i in range(n)]
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    with lock:
        if all(s[0] for s in state):
            break
    time.sleep(0.05)
with lock:
    for s in state:
        s[0] = s[1] = 0
time.sleep(seconds)
with lock:
    out = ["%d %d" % (s[0], s[1]) for s in state]
print("\n".join(out), flush=True)
# No close: p4p 4.3 can deadlock closing a subscription its worker is
# popping from; the process's end closes them all.
os._exit(0)
"""


def subscriptions_run(setup, pv, request, n, processes, seconds, env):
    """n subscriptions over `processes` p4p processes; [(received, missed)]."""
    share = [n // processes + (1 if k < n % processes else 0) for k in range(processes)]
    procs = [subprocess.Popen(setup.pinned() + [sys.executable, "-c", SUBSCRIPTIONS_CLIENT, pv, request,
                                                str(seconds), str(k)],
                              env=env, stdout=subprocess.PIPE, text=True)
             for k in share if k]
    out = []
    for p in procs:
        text, _ = p.communicate(timeout=seconds + 120)
        out += [tuple(int(w) for w in line.split()) for line in text.splitlines() if line.strip()]
    return out


WITHHELD = re.compile(r"subscriptions (\d+) withheld (\d+)")


def withheld_by_ioc(ioc, board=0):
    """What the IOC has withheld from the subscriptions of its event PVs."""
    return sum(int(m.group(2)) for m in WITHHELD.finditer(ioc.run("ShowDataStream %d" % board)))


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


# (label, PV suffix, pvRequest, IOC rate, view rate, [subscriptions per step], client kind)
CEILING = [
    ("64 KiB, $(P)Event", "Event", None, 1000, None, [4, 8, 12, 16, 24, 32], "pvxs"),
    ("8 KiB, field selection", "Event", "record[queueSize=256]field(pulseId,eventCounter,integrals,wf3)",
     1000, None, [16, 32, 64, 96, 128, 192], "p4p"),
    ("64 KiB, $(P)EventView at its default 10 Hz", "EventView", "record[queueSize=256]field()", 1000, 10,
     [256, 512, 1024, 1536, 2048], "p4p"),
]


def ceiling(setup, seconds, series=None):
    print("| events | rate | subscriptions | updates/s delivered | of what the gateway was sent | "
          "received per subscription (min / median / max) | lacking per subscription | "
          "IOC withheld from the gateway | gateway CPU | load average |")
    print("| --- | ---: | ---: | ---: | ---: | --- | --- | ---: | ---: | --- |")
    best = {}
    for index, (label, suffix, request, rate, view, steps, kind) in enumerate(CEILING):
        if series is not None and index not in series:
            continue
        options = "rate=%d,samples=4096" % rate
        with tempfile.TemporaryDirectory() as tmp:
            ioc = iocbench.start_ioc(setup.conftest, tmp, options, setup.ioc_cpus)
            gw = None
            try:
                gw, env = start_gateway(setup.conftest, tmp, setup.ioc_cpus)
                pv = iocbench.PREFIX + suffix
                per_sub = (view or rate)
                if kind == "pvxs":
                    iocbench.event_clients_run(setup, pv, 1, 2.0, env)
                else:
                    subscriptions_run(setup, pv, request, 1, 1, 1.0, env)
                for n in steps:
                    w0, g0, t0 = withheld_by_ioc(ioc), iocbench.cpu_ns(gw.pid), time.monotonic()
                    if kind == "pvxs":
                        per = iocbench.event_clients_run(setup, pv, n, seconds, env)
                    else:
                        per = subscriptions_run(setup, pv, request, n, min(4, n), seconds, env)
                    dt = time.monotonic() - t0
                    gcpu = (iocbench.cpu_ns(gw.pid) - g0) / 1e9 / dt * 100
                    # (ShowDataStream counts $(P)Event's subscriptions only.)
                    withheld = withheld_by_ioc(ioc) - w0 if suffix == "Event" else -1
                    received = [r for r, _ in per]
                    delivered = sum(received) / seconds
                    share = delivered / (n * per_sub)
                    best[label] = max(best.get(label, (0, 0, 0)), (delivered if share >= 0.99 else 0, n, share))
                    print("| %s | %d Hz | %d | %.0f | %.0f %% | %s | %s | %d | %.0f %% | %s |" % (
                        label, per_sub, n, delivered, share * 100, iocbench.spread(received),
                        # The view's eventCounter steps by the events between its updates.
                        "-" if view else iocbench.spread([m for _, m in per]), withheld, gcpu,
                        load_average()), flush=True)
                    if share < 0.9:
                        break   # past the ceiling
            finally:
                if gw:
                    gw.terminate()
                    gw.wait(10)
                ioc.stop()
    for label, (delivered, n, _) in best.items():
        iocbench.summary("gateway: most updates/s delivered whole (99 %%+), %s" % label, delivered,
                         "updates/s")


def pauses(setup, lengths_ms, clients=4, count=10):
    rate = 120
    print("| pause | pauses | events per pause at %d Hz | lacking per client per pause (min / median / max) | "
          "IOC withheld from the gateway per pause | load average |" % rate)
    print("| ---: | ---: | ---: | --- | ---: | --- |")
    with tempfile.TemporaryDirectory() as tmp:
        ioc = iocbench.start_ioc(setup.conftest, tmp, "rate=%d,samples=4096" % rate, setup.ioc_cpus)
        gw = None
        try:
            gw, env = start_gateway(setup.conftest, tmp, setup.ioc_cpus)
            pv = iocbench.PREFIX + "Event"
            iocbench.event_clients_run(setup, pv, 1, 2.0, env)
            for index, ms in enumerate(lengths_ms):
                spacing = max(1.0, ms / 1000.0 + 0.5)
                seconds = count * spacing + 3.0
                cmd = setup.pinned() + [setup.tool("pva_event_client"), pv, str(seconds), "256"]
                procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
                         for _ in range(clients)]
                w0 = withheld_by_ioc(ioc)
                time.sleep(1.5)
                if index == 0:
                    # The gateway's one subscription, as the IOC sees it:
                    # the queue its client side asked for.
                    for line in ioc.run("ShowDataStream 0").splitlines():
                        if "its queue" in line:
                            print("IOC: " + line.strip(), flush=True)
                for _ in range(count):
                    gw.send_signal(signal.SIGSTOP)
                    time.sleep(ms / 1000.0)
                    gw.send_signal(signal.SIGCONT)
                    time.sleep(spacing - ms / 1000.0)
                missed = []
                for proc in procs:
                    words = proc.communicate(timeout=seconds + 60)[0].split()
                    missed.append(int(words[3]) if len(words) >= 4 else -1)
                withheld = withheld_by_ioc(ioc) - w0
                print("| %d ms | %d | %.1f | %s | %.1f | %s |" % (
                    ms, count, rate * ms / 1000.0,
                    " / ".join("%.1f" % (m / count) for m in (min(missed), iocbench.median(missed), max(missed))),
                    withheld / count, load_average()), flush=True)
        finally:
            if gw:
                gw.send_signal(signal.SIGCONT)
                gw.terminate()
                gw.wait(10)
            ioc.stop()


def main():
    ap = iocbench.parser(__doc__)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--clients", default="1,8,32")
    ap.add_argument("--samples", default="1024,4096")
    ap.add_argument("--rate", type=int, default=120)
    ap.add_argument("--ceiling", action="store_true", help="measure the gateway's ceiling")
    ap.add_argument("--series", default=None,
                    help="with --ceiling: which series, e.g. 1,2 (0 full events, 1 field selection, 2 view)")
    ap.add_argument("--pauses", default=None, help="pause lengths in ms, e.g. 20,50,100")
    args = ap.parse_args()
    setup = iocbench.Setup(args)
    if args.ceiling:
        ceiling(setup, args.seconds,
                None if args.series is None else {int(x) for x in args.series.split(",")})
        return 0
    if args.pauses:
        pauses(setup, [int(x) for x in args.pauses.split(",")])
        return 0
    counts = [int(x) for x in args.clients.split(",")]
    print("| samples | clients | gateway CPU | IOC CPU | received per client (min / median / max) | lacking per client |")
    print("| ---: | ---: | ---: | ---: | --- | --- |")
    rows = {}
    for samples in [int(x) for x in args.samples.split(",")]:
        with tempfile.TemporaryDirectory() as tmp:
            ioc = iocbench.start_ioc(setup.conftest, tmp, "rate=%d,samples=%d" % (args.rate, samples),
                                     setup.ioc_cpus)
            gw = None
            try:
                gw, env = start_gateway(setup.conftest, tmp, setup.ioc_cpus)
                # The gateway's upstream channel is made by the first client.
                iocbench.event_clients_run(setup, PV, 1, 2.0, env)
                for n in counts:
                    g0, i0, t0 = iocbench.cpu_ns(gw.pid), iocbench.cpu_ns(ioc.pid), time.monotonic()
                    per = iocbench.event_clients_run(setup, PV, n, args.seconds, env)
                    dt = time.monotonic() - t0
                    gcpu = (iocbench.cpu_ns(gw.pid) - g0) / 1e9 / dt * 100
                    icpu = (iocbench.cpu_ns(ioc.pid) - i0) / 1e9 / dt * 100
                    rows[(samples, n)] = gcpu
                    print("| %6d | %3d | %5.0f %% | %4.0f %% | %s | %s |" % (
                        samples, n, gcpu, icpu, iocbench.spread([r for r, _ in per]),
                        iocbench.spread([m for _, m in per])), flush=True)
            finally:
                if gw:
                    gw.terminate()
                    gw.wait(10)
                ioc.stop()
    most, least = max(counts), min(counts)
    for samples in [int(x) for x in args.samples.split(",")]:
        iocbench.summary("gateway CPU, %d clients of %d-sample events at %d Hz" % (most, samples, args.rate),
                         rows[(samples, most)], "% of a core", "%d client" % least, rows[(samples, least)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
