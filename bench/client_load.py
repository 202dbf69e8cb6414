#!/usr/bin/env python3
"""Client load on the per-event PV: N = 1, 8, 32 and 64 small pvxs clients
(bench/pva) monitor $(P)Event of one board at 120 Hz and at 1 kHz, with the
board's data thread on a CPU of its own (vexQuarnDataCpu) and without. Per
row: the events the board could not hand over (its drops; must be 0 with a
CPU of its own), the IOC's CPU (percent of one core, schedstat), and per
client the events received and those withheld from it (gaps in its
eventCounter), smallest / median / largest over the clients. The IOC runs
on two CPUs (the first two of this process's first half, unless given),
as a small IOC host would, so that with the data CPU shared the PV
server's threads compete with the data thread; with a CPU of its own the
data thread has the second and every other thread the first. The clients
run on the other half.

    bench/client_load.py --build build [--seconds 4] [--clients 1,8,32,64]
        [--rates 120,1000] [--ioc-cpus 2-5] [--client-cpus 6-7]
"""
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

PV = iocbench.PREFIX + "Event"


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def run(setup, rate, own_cpu, counts, seconds):
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        ioc = iocbench.start_ioc(setup.conftest, tmp, "rate=%d" % rate, setup.ioc_cpus)
        try:
            if own_cpu:
                text = ioc.run("vexQuarnDataCpu 0 %d" % max(setup.ioc_cpus))
                if "rror" in text or "efused" in text:
                    raise RuntimeError("vexQuarnDataCpu refused: %s" % text)
            time.sleep(1.0)
            for n in counts:
                dropped0 = iocbench.board_counts(ioc)[2]
                cpu0, t0 = iocbench.cpu_ns(ioc.pid), time.monotonic()
                per_client = iocbench.event_clients_run(setup, PV, n, seconds)
                cpu = (iocbench.cpu_ns(ioc.pid) - cpu0) / 1e9 / (time.monotonic() - t0) * 100
                dropped1 = iocbench.board_counts(ioc)[2]
                rows.append({"rate": rate, "own": own_cpu, "n": n, "drops": dropped1 - dropped0,
                             "cpu": cpu, "received": [r for r, _ in per_client],
                             "withheld": [m for _, m in per_client]})
                r = rows[-1]
                print("| %5d Hz | %-6s | %3d | %6d | %6.0f %% | %s | %s | %s |" % (
                    rate, "own" if own_cpu else "shared", n, r["drops"], cpu,
                    iocbench.spread(r["received"]), iocbench.spread(r["withheld"]),
                    load_average()), flush=True)
        finally:
            ioc.stop()
    return rows


def main():
    ap = iocbench.parser(__doc__)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--clients", default="1,8,32,64")
    ap.add_argument("--rates", default="120,1000")
    args = ap.parse_args()
    setup = iocbench.Setup(args)
    if args.ioc_cpus is None:
        setup.ioc_cpus = set(sorted(setup.ioc_cpus)[:2])
    counts = [int(x) for x in args.clients.split(",")]
    rates = [int(x) for x in args.rates.split(",")]
    if len(setup.ioc_cpus) < 2:
        sys.exit("client_load: the IOC needs two CPUs at least (one for its data thread)")
    print("IOC CPUs %s (data CPU %d when its own), client CPUs %s, %.0f s per row" % (
        sorted(setup.ioc_cpus), max(setup.ioc_cpus), sorted(setup.client_cpus), args.seconds))
    print("| rate | data CPU | clients | board drops | IOC CPU | received per client (min / median / max) | withheld per client | load average |")
    print("| ---: | --- | ---: | ---: | ---: | --- | --- | --- |")
    rows = []
    for rate in rates:
        for own in (True, False):
            rows += run(setup, rate, own, counts, args.seconds)
    span = "N=%s" % ",".join(str(n) for n in counts)
    for rate in rates:
        own = [r for r in rows if r["rate"] == rate and r["own"]]
        shared = [r for r in rows if r["rate"] == rate and not r["own"]]
        # The goal: no number of clients costs the board an event while its
        # data thread has a CPU of its own; held against the same rows with
        # the CPU shared.
        iocbench.summary("board drops, %s clients at %d Hz, data thread on its own CPU" % (span, rate),
                         sum(r["drops"] for r in own), "events",
                         "data CPU shared, same clients", sum(r["drops"] for r in shared),
                         "0 events at every N (%s)" % span)
        most = max(own, key=lambda r: r["n"])
        least = min(own, key=lambda r: r["n"])
        iocbench.summary("IOC CPU, %d clients at %d Hz (data CPU own)" % (most["n"], rate), most["cpu"],
                         "% of a core", "%d client" % least["n"], least["cpu"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
