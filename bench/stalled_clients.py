#!/usr/bin/env python3
"""Mixed updates seen by clients that fall behind: at a chosen event rate,
one client per kind sleeps in its callback (default 5 ms) on Wf0 over
Channel Access (plain, or through the "snapshot" channel filter that copies
the array when the update is posted), on Wf0 over PV Access and on the
per-event PV; for each it
prints the updates received and how many carried samples of another event
than their time stamp's pulse id.

    bench/stalled_clients.py --build build [--rate 1000] [--seconds 20] [--stall 0.005]
                             [--ca plain|snapshot] [--ioc-cpus 2-5] [--client-cpus 6-7]

The Channel Access clients of one process share one connection, so the
plain and the filtered form are measured in separate runs (--ca). The
summary rows give the share of mixed updates of each PV Access client
beside the Channel Access client's in the same run (the same stalled work
over the other protocol).
"""
import os
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402


def main():
    ap = iocbench.parser(__doc__)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--stall", type=float, default=0.005)
    ap.add_argument("--ca", choices=("plain", "snapshot"), default="plain",
                    help="Wf0 itself, or through the snapshot channel filter")
    args = ap.parse_args()
    setup = iocbench.Setup(args)   # loopback environment and free ports, before any client library
    from conftest import ca_monitors_started, pva_context  # noqa: E402
    from test_events import Expected  # noqa: E402
    os.sched_setaffinity(0, setup.client_cpus)   # the clients run in this process
    expected = Expected()
    ca_kind = "CA Wf0" if args.ca == "plain" else "CA Wf0 snapshot"
    ca_name = "MARLO:B0:Wf0" if args.ca == "plain" else 'MARLO:B0:Wf0.{"snapshot":{}}'
    rows = {ca_kind: [], "PVA Wf0": [], "PVA Event": []}
    lock = threading.Lock()

    def keep(kind, pulse, crc):
        with lock:
            rows[kind].append(crc != expected.of(pulse, 0)[0])
        time.sleep(args.stall)

    with tempfile.TemporaryDirectory() as tmp:
        ioc = iocbench.start_ioc(setup.conftest, tmp, "rate=%d" % args.rate, setup.ioc_cpus)
        try:
            import epics

            def on_ca(value=None, nanoseconds=None, **kw):
                keep(ca_kind, nanoseconds & 0x1FFFF,
                     zlib.crc32(np.asarray(value, dtype=np.uint16).tobytes()))

            def on_pva_wf(v):
                if not isinstance(v, Exception):
                    keep("PVA Wf0", int(v.raw.timeStamp.userTag),
                         zlib.crc32(np.asarray(v, dtype=np.uint16).tobytes()))

            def on_event(v):
                if not isinstance(v, Exception):
                    keep("PVA Event", int(v.pulseId),
                         zlib.crc32(np.asarray(v.wf0, dtype=np.uint16).tobytes()))
            ca = epics.PV(ca_name, form="time", auto_monitor=True, callback=on_ca)
            ca_monitors_started([ca])
            c1, c2 = pva_context(), pva_context()
            s1 = c1.monitor("MARLO:B0:Wf0", on_pva_wf, request="record[queueSize=16]field()")
            s2 = c2.monitor("MARLO:B0:Event", on_event, request="record[queueSize=16]field()")
            time.sleep(args.seconds)
            s1.close(), s2.close(), c1.close(), c2.close()
            ca.clear_callbacks()
            ca.disconnect()
        finally:
            ioc.stop()
    share = {kind: 100.0 * sum(flags) / max(1, len(flags)) for kind, flags in rows.items()}
    for kind, flags in rows.items():
        print("%-15s at %d Hz, callbacks sleeping %.0f ms: %6d updates, %4d mixed (%.2f%%)"
              % (kind, args.rate, args.stall * 1e3, len(flags), sum(flags), share[kind]))
    for kind in ("PVA Wf0", "PVA Event"):
        iocbench.summary("updates carrying another event's samples, %s, callbacks sleeping %.0f ms at %d Hz"
                         % (kind, args.stall * 1e3, args.rate), share[kind], "%",
                         "%s in the same run" % ca_kind, share[ca_kind])


if __name__ == "__main__":
    main()
