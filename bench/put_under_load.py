#!/usr/bin/env python3
"""A soft record's CA put with completion while many clients monitor the
per-event PV: N small pvxs clients (bench/pva, default 32) of $(P)Event at
1 kHz with the board's data thread on a CPU of its own (vexQuarnDataCpu,
the last of the IOC's CPUs), beside the same puts with no client, in the
same IOC. The puts (bench/ca/marloCaClient, 2 ms apart as an operator or a
script makes them) go to the soft longout BENCH:Soft, which only the CA
server's threads and the record's processing touch: what the PV server's
send work takes from them is what the figure shows.

The two kinds of window take turns (no clients, then clients, then the
other way round), each round giving one ratio of the two p99s; the figure
is the median of the rounds' ratios, so that one disturbed window does not
decide it. The board's drops over the loaded windows are counted too (0 is
the goal; bench/client_load.py shows them per client count).

    build/venv/bin/python bench/put_under_load.py --build build [--clients 32]
        [--rate 1000] [--puts 1500] [--apart-ms 2] [--rounds 6]
        [--ioc-cpus 11-14] [--client-cpus 8-10] [--put-cpus 10]

The put client has a CPU of its own (--put-cpus; default the last of the
client CPUs, which the event clients then leave to it), so that what it
measures is the IOC's answer, not the event clients' competition for the
client's CPU.
"""
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

EVENT_PV = iocbench.PREFIX + "Event"
SOFT_PV = "BENCH:Soft"
SETTLE_S = 2.0   # the clients connect and their monitors start before the puts


def put_timing(setup, args):
    """The window's puts, from the put client's own CPUs."""
    return iocbench.put_timing(setup, SOFT_PV, args.puts, args.apart_ms, cpus=args.put_cpus)


def loaded_window(setup, ioc, args):
    """The puts while args.clients clients monitor the event PV: (put
    timing, board drops in the window, the clients' (received, withheld))."""
    window = args.puts * (args.apart_ms / 1000.0 + 0.0005) + 2 * SETTLE_S + 2.0
    clients = {}

    def run_clients():
        clients["out"] = iocbench.event_clients_run(setup, EVENT_PV, args.clients, window)

    dropped0 = iocbench.board_counts(ioc)[2]
    runner = threading.Thread(target=run_clients)
    runner.start()
    time.sleep(SETTLE_S)
    try:
        timing = put_timing(setup, args)
    finally:
        runner.join()
    drops = iocbench.board_counts(ioc)[2] - dropped0
    return timing, drops, clients.get("out", [])


def main(argv):
    ap = iocbench.parser(__doc__)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--rate", type=int, default=1000, help="events per second")
    ap.add_argument("--puts", type=int, default=1500, help="puts per window")
    ap.add_argument("--apart-ms", type=float, default=2.0, help="pause before each put")
    ap.add_argument("--rounds", type=int, default=6, help="windows of each kind")
    ap.add_argument("--put-cpus", type=iocbench.cpu_list, default=None,
                    help="CPUs of the put client (default: the last client CPU)")
    args = ap.parse_args(argv)
    setup = iocbench.Setup(args)
    if args.put_cpus is None:
        args.put_cpus = {max(setup.client_cpus)}
        if len(setup.client_cpus) > 1:
            setup.client_cpus -= args.put_cpus
    if len(setup.ioc_cpus) < 2:
        sys.exit("put_under_load: the IOC needs two CPUs at least (one for its data thread)")
    data_cpu = max(setup.ioc_cpus)
    print("IOC CPUs %s (data CPU %d), event client CPUs %s, put client CPUs %s; %d clients of %s at %d Hz; %d puts %g ms apart "
          "per window; load average %s" % (
              sorted(setup.ioc_cpus), data_cpu, sorted(setup.client_cpus), sorted(args.put_cpus), args.clients, EVENT_PV,
              args.rate, args.puts, args.apart_ms, " ".join("%.2f" % x for x in os.getloadavg())),
          flush=True)
    idle, loaded, drops, ratios = [], [], 0, []
    with tempfile.TemporaryDirectory() as log_dir:
        ioc = iocbench.start_ioc(setup.conftest, log_dir, "rate=%d" % args.rate, setup.ioc_cpus)
        try:
            out = ioc.run("vexQuarnDataCpu 0 %d" % data_cpu)
            if "data thread on CPU %d" % data_cpu not in out:
                raise RuntimeError("vexQuarnDataCpu 0 %d refused: %s" % (data_cpu, out.strip()))
            time.sleep(1.0)
            for rnd in range(max(1, args.rounds)):
                pair = {}
                for kind in (("idle", "loaded") if rnd % 2 == 0 else ("loaded", "idle")):
                    if kind == "idle":
                        pair["idle"] = put_timing(setup, args)
                        continue
                    pair["loaded"], lost, per_client = loaded_window(setup, ioc, args)
                    drops += lost
                    print("  %d clients: received %s, withheld %s per client (min / median / max); "
                          "board drops %d" % (len(per_client), iocbench.spread([r for r, _ in per_client]),
                                              iocbench.spread([m for _, m in per_client]), lost), flush=True)
                idle.append(pair["idle"])
                loaded.append(pair["loaded"])
                ratios.append(pair["loaded"]["p99"] / pair["idle"]["p99"])
                print("round %d: soft put p50 / p99, no clients %.1f / %.1f us, %d clients %.1f / %.1f us "
                      "(p99 %.2fx); load average %.2f" % (
                          rnd + 1, pair["idle"]["p50"], pair["idle"]["p99"], args.clients,
                          pair["loaded"]["p50"], pair["loaded"]["p99"], ratios[-1], os.getloadavg()[0]),
                      flush=True)
        finally:
            ioc.stop()
    mid_idle = iocbench.median(t["p99"] for t in idle)
    mid_loaded = iocbench.median(t["p99"] for t in loaded)
    ratio = iocbench.median(ratios)
    print("soft put p99 with %d clients of %s at %d Hz / without: %.2fx (median of %d rounds, %.2f-%.2f); "
          "board drops %d; load average %s" % (
              args.clients, EVENT_PV, args.rate, ratio, len(ratios), min(ratios), max(ratios), drops,
              " ".join("%.2f" % x for x in os.getloadavg())))
    iocbench.summary("CA put-callback to a soft record p99, %g ms apart, %d clients of $(P)Event at %d Hz, "
                     "data CPU set (ratio: median of %d alternating rounds)" % (
                         args.apart_ms, args.clients, args.rate, len(ratios)),
                     mid_loaded, "us", "the same puts with no client p99", mid_idle, "<= 2x", ratio=ratio)
    iocbench.summary("board drops during the soft puts, %d clients of $(P)Event at %d Hz, data CPU set" % (
        args.clients, args.rate), drops, "events", "-", 0.0, "0", ratio=0.0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
