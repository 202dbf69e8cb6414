#!/usr/bin/env python3
"""What p4p's PVA gateway (python -m p4p.gw) costs in front of the example
IOC: N = 1, 8 and 32 small pvxs clients (bench/pva) monitor $(P)Event at
120 Hz through the gateway, for events of 1024 and 4096 samples per
channel. Per row: the gateway's CPU and the IOC's (percent of one core,
schedstat), and per client the events received and those it lacks (gaps
in its eventCounter: the gateway's own losses; the IOC serves the gateway
one subscription), smallest / median / largest. The IOC and the gateway
run on the first half of this process's CPUs, the clients on the other.

    bench/gateway_load.py --build build [--seconds 4] [--clients 1,8,32]
        [--samples 1024,4096] [--rate 120]
"""
import json
import os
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


def main():
    ap = iocbench.parser(__doc__)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--clients", default="1,8,32")
    ap.add_argument("--samples", default="1024,4096")
    ap.add_argument("--rate", type=int, default=120)
    args = ap.parse_args()
    setup = iocbench.Setup(args)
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
