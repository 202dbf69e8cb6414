#!/usr/bin/env python3
"""Channel Access put with completion to a register record of the example
IOC ($(P)ScratchPad, a longout verified by read-back through the register
protocol) beside the same put to a soft longout in the same IOC, with the
small C client bench/ca/marloCaClient. IOC and client on separate cores.

    build/venv/bin/python bench/ioc_put.py --build build [--count 20000] [--rounds 10]
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402


def put_timing(client, pv, count, cpus, env):
    out = subprocess.run(["taskset", "-c", ",".join(map(str, sorted(cpus))), str(client), "put", pv, str(count)],
                         env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("marloCaClient put %s failed: %s" % (pv, out.stderr.strip()))
    f = out.stdout.split()
    return {"p50": float(f[f.index("p50") + 1]), "p99": float(f[f.index("p99") + 1]),
            "mean": float(f[f.index("mean") + 1])}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(iocbench.TOP / "build"))
    ap.add_argument("--count", type=int, default=20000, help="puts per record")
    ap.add_argument("--rounds", type=int, default=10, help="alternating runs per record")
    args = ap.parse_args(argv)
    conftest = iocbench.load_conftest(args.build)
    client = Path(args.build).resolve() / "bin" / "marloCaClient"
    ioc_cpus, client_cpus = iocbench.split_cores()
    with tempfile.TemporaryDirectory() as log_dir:
        ioc = iocbench.start_ioc(conftest, log_dir, "rate=120", ioc_cpus)
        try:
            iocbench.set_trigger(ioc, False)   # no event traffic beside the puts
            env = conftest.client_env()
            results = {}
            # alternate in short runs, so that a change of machine load
            # touches both alike
            for rnd in range(args.rounds):
                for name, pv in (("soft", "BENCH:Soft"), ("register", iocbench.PREFIX + "ScratchPad")):
                    r = put_timing(client, pv, max(1, args.count // args.rounds), client_cpus, env)
                    results.setdefault(name, []).append(r)
        finally:
            ioc.stop()
    # the median of the runs' figures: one run disturbed by a neighbour moves it little
    avg = {k: {q: sorted(r[q] for r in v)[len(v) // 2] for q in ("p50", "p99", "mean")} for k, v in results.items()}
    for name in ("soft", "register"):
        a = avg[name]
        print("CA put with completion, %-8s record: p50 %7.1f us  p99 %7.1f us  mean %7.1f us"
              % (name, a["p50"], a["p99"], a["mean"]))
    s, r = avg["soft"], avg["register"]
    print("register / soft: p50 %.2fx, mean %.2fx" % (r["p50"] / s["p50"], r["mean"] / s["mean"]))
    iocbench.summary("CA put-callback to a register record p50 (C client)", r["p50"], "us",
                     "same put to a soft record p50", s["p50"], "<= 1.15x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
