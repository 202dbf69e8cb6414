#!/usr/bin/env python3
"""Channel Access put with completion to a register record of the example
IOC ($(P)ScratchPad, a longout verified by read-back through the register
protocol) beside the same put to a soft longout in the same IOC, with the
small C client bench/ca/marloCaClient. IOC and client on separate cores.

The two records take turns in short runs (soft then register, then the
other way round), so that a change of the machine's load touches both
alike; each round gives one ratio of the two p50s, and the figure is the
median of the rounds' ratios, so that one disturbed run does not decide it.
Both back to back (each put as soon as the last one completed) and with the
puts 2 ms apart (--apart-ms), as an operator or a script makes them: the
register path's threads then fall asleep between puts and each put pays
their wake-ups.

    build/venv/bin/python bench/ioc_put.py --build build [--count 40000] [--rounds 20]
        [--apart-ms 2] [--apart-count 2000]
        [--ioc-cpus 2-5] [--client-cpus 6-7]
"""
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

RECORDS = (("soft", "BENCH:Soft"), ("register", iocbench.PREFIX + "ScratchPad"))


def rounds_of(setup, rounds, count, apart_ms):
    results = {name: [] for name, _ in RECORDS}
    for rnd in range(rounds):
        for name, pv in (RECORDS if rnd % 2 == 0 else tuple(reversed(RECORDS))):
            results[name].append(iocbench.put_timing(setup, pv, max(1, count // rounds), apart_ms))
    return results


def report(results, rounds, how, command):
    mid = {k: {q: iocbench.median(r[q] for r in v) for q in ("p50", "p99", "mean")} for k, v in results.items()}
    for name, _ in RECORDS:
        a = mid[name]
        print("CA put with completion %s, %-8s record: p50 %7.1f us  p99 %7.1f us  mean %7.1f us"
              % (how, name, a["p50"], a["p99"], a["mean"]))
    ratios = [r["p50"] / s["p50"] for r, s in zip(results["register"], results["soft"])]
    ratio = iocbench.median(ratios)
    print("register / soft p50 %s, per round: %s" % (how, " ".join("%.2f" % x for x in ratios)))
    print("register / soft %s: p50 %.2fx (median of %d rounds, %.2f-%.2f), mean %.2fx; load average %s"
          % (how, ratio, rounds, min(ratios), max(ratios), mid["register"]["mean"] / mid["soft"]["mean"],
             " ".join("%.2f" % x for x in os.getloadavg())))
    iocbench.summary("CA put-callback to a register record p50, %s (C client; ratio: median of %d alternating "
                     "rounds)" % (how, rounds), mid["register"]["p50"], "us", "same put to a soft record p50",
                     mid["soft"]["p50"], "<= 1.15x" if how == "back to back" else "-", ratio=ratio)


def main(argv):
    ap = iocbench.parser(__doc__)
    ap.add_argument("--count", type=int, default=40000, help="puts per record, back to back")
    ap.add_argument("--rounds", type=int, default=20, help="alternating runs per record")
    ap.add_argument("--apart-ms", type=float, default=2.0, help="pause before each put of the spaced runs")
    ap.add_argument("--apart-count", type=int, default=2000, help="puts per record, spaced")
    args = ap.parse_args(argv)
    setup = iocbench.Setup(args)
    rounds = max(1, args.rounds)
    with tempfile.TemporaryDirectory() as log_dir:
        ioc = iocbench.start_ioc(setup.conftest, log_dir, "rate=120", setup.ioc_cpus)
        try:
            iocbench.set_trigger(ioc, False)   # no event traffic beside the puts
            back_to_back = rounds_of(setup, rounds, args.count, 0.0)
            spaced = rounds_of(setup, rounds, args.apart_count, args.apart_ms) if args.apart_ms > 0 else None
        finally:
            ioc.stop()
    report(back_to_back, rounds, "back to back", "bench/ioc_put.py")
    if spaced:
        report(spaced, rounds, "%g ms apart" % args.apart_ms, "bench/ioc_put.py")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
