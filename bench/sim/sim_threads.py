#!/usr/bin/env python3
"""CPU of the simulated board's threads in a running IOC, per thread.

Samples /proc/<pid>/task/*/schedstat (nanoseconds on the CPU) every
`--every` seconds and prints, per window, the cores each thread whose name
starts with `--prefix` used (marloSim<board> schedules, marloSim<board>b<k>
build), beside the data thread (dmaRx*) for comparison, and the load
average. Run it beside bench/ioc_rate.py:

    python3 bench/sim/sim_threads.py --process marloIoc --every 5 --windows 40

With other IOCs on the machine, name the one to watch with --pid.
"""
import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
import iocbench  # noqa: E402


def find_pid(name):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() == name:
                    return int(entry)
        except OSError:
            continue
    return None


def threads(pid, prefixes):
    """CPU time of the threads of `pid` whose names start with `prefixes`."""
    try:
        return {name: ns for name, ns in iocbench.threads_ns(pid).items() if name.startswith(prefixes)}
    except OSError:   # the process is gone
        return {}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--process", default="marloIoc")
    ap.add_argument("--pid", type=int, help="this process, instead of the first named --process")
    ap.add_argument("--prefix", default="marloSim")
    ap.add_argument("--every", type=float, default=5.0)
    ap.add_argument("--windows", type=int, default=60)
    args = ap.parse_args()
    prefixes = (args.prefix, "dmaRx")
    pid = None
    for _ in range(args.windows):
        if pid is None or not os.path.exists(f"/proc/{pid}"):
            pid = args.pid if args.pid else find_pid(args.process)
            if pid is not None and not os.path.exists(f"/proc/{pid}"):
                print(f"no process {pid}", file=sys.stderr)
                return 1
            if pid is None:
                time.sleep(args.every)
                continue
            before, t0 = threads(pid, prefixes), time.monotonic()
            continue
        time.sleep(args.every)
        after, t1 = threads(pid, prefixes), time.monotonic()
        span = t1 - t0
        cells = []
        for name in sorted(after):
            if name in before:
                cells.append(f"{name} {(after[name] - before[name]) / 1e9 / span:.3f}")
        load = os.getloadavg()[0]
        print(f"{time.strftime('%H:%M:%S')} pid {pid} load {load:.1f}: " + ", ".join(cells), flush=True)
        before, t0 = after, t1
    return 0


if __name__ == "__main__":
    sys.exit(main())
