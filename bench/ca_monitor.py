#!/usr/bin/env python3
"""Where Channel Access monitors of the example IOC lose updates: the small C
client bench/ca/marloCaClient monitors the 8 waveforms and the 8 integrals,
first with every subscription on one circuit (what a client gets by
default), then with each PV on a circuit of its own (a channel priority of
its own), alternating, at each rate. IOC and client on separate cores.

The server gives each circuit one event queue, shared by its subscriptions,
and one send thread; when that thread falls behind, a subscription's
newest queued update is replaced by the next one. Updates missing with
one circuit but not with a circuit per PV are lost there; the board's
drops say whether the IOC itself kept up.

    build/venv/bin/python bench/ca_monitor.py --build build [--rates 1000,2000]
        [--seconds 8] [--rounds 2] [--ioc-cpus 2-5] [--client-cpus 6-7]
"""
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

MODES = (("one circuit", "monitor"), ("a circuit per PV", "monitor-apart"))


def monitor(setup, mode, seconds):
    """Per-PV [updates, missing] from one client run."""
    out = subprocess.run(setup.pinned() + [setup.tool("marloCaClient"), mode, str(seconds)]
                         + iocbench.WAVEFORMS + iocbench.INTEGRALS,
                         env=setup.env(), capture_output=True, text=True, timeout=seconds + 120)
    if out.returncode != 0:
        raise RuntimeError("marloCaClient %s failed: %s" % (mode, out.stderr.strip()[-300:]))
    stats = {}
    for line in out.stdout.splitlines():
        f = line.split()
        if f and f[0] == "monitor":
            stats[f[1]] = [int(f[3]), int(f[5])]
    return stats


def main(argv):
    ap = iocbench.parser(__doc__)
    ap.add_argument("--rates", default="1000,2000", help="event rates, Hz")
    ap.add_argument("--seconds", type=float, default=8.0, help="window per client run")
    ap.add_argument("--rounds", type=int, default=2, help="alternating runs per mode and rate")
    args = ap.parse_args(argv)
    setup = iocbench.Setup(args)
    with tempfile.TemporaryDirectory() as log_dir:
        for rate in [float(x) for x in args.rates.split(",") if x]:
            ioc = iocbench.start_ioc(setup.conftest, log_dir, "rate=%g" % rate, setup.ioc_cpus, name="ioc_%g" % rate)
            totals = {name: {"wf_missing": 0, "wf_updates": 0, "int_missing": 0, "dropped": 0} for name, _ in MODES}
            try:
                time.sleep(2.0)   # start-up work (first scans, servers) passes; not synchronisation
                for rnd in range(args.rounds):
                    # A B, then B A: a drift of the machine's load touches both alike
                    for name, mode in (MODES if rnd % 2 == 0 else tuple(reversed(MODES))):
                        before = iocbench.board_counts(ioc)
                        stats = monitor(setup, mode, args.seconds)
                        after = iocbench.board_counts(ioc)
                        t = totals[name]
                        t["wf_missing"] += sum(stats.get(n, [0, 0])[1] for n in iocbench.WAVEFORMS)
                        t["wf_updates"] += sum(stats.get(n, [0, 0])[0] for n in iocbench.WAVEFORMS)
                        t["int_missing"] += sum(stats.get(n, [0, 0])[1] for n in iocbench.INTEGRALS)
                        t["dropped"] += after[2] - before[2]
            finally:
                ioc.stop()
            for name, _ in MODES:
                t = totals[name]
                print("rate %6g Hz, C monitor, %-16s: waveform updates %7d, missing %6d; integrals missing %d; "
                      "board dropped %d (sums over the PVs and runs)" % (rate, name, t["wf_updates"], t["wf_missing"],
                                                                       t["int_missing"], t["dropped"]), flush=True)
            one, apart = totals[MODES[0][0]], totals[MODES[1][0]]
            iocbench.summary("C CA monitor at %g Hz: waveform updates missing, one circuit (8 PVs, %d x %.0f s)"
                             % (rate, args.rounds, args.seconds), one["wf_missing"], "updates",
                             "same with a circuit per PV", apart["wf_missing"], "-")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
