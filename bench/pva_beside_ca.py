#!/usr/bin/env python3
"""Channel Access monitors beside clients of the per-event PV: does serving
$(P)Event cost the CA clients updates? For each IOC build given, in turns
(so every build sees the same machine load), the example IOC runs at one
event rate on its own cores; the C client (bench/ca/marloCaClient) monitors
the eight waveforms and eight integrals over CA for a window, alone, then
beside a pvxs client of the per-event PV (bench/pva/pva_event_client, queue
4096), then beside that client and a second one that stops reading (its
process stopped, asking for a queue of 100000). One line per run:

  <build> round <n> <event clients>: CA waveforms missing <m> of <u> updates,
      integrals missing <m>; event client missed <k>; IOC lost <l>;
      data thread <t> us per event (its CPU time over the events of the run)

IOC-side loss (board drops, events the IOC did not publish) is reported
apart from client-side loss. The summary rows, per build and number of
event clients, give the medians over the rounds of the CA waveform updates
missing and of the data thread's time per event, each beside the same
figure with CA alone in the same rounds.

    build/venv/bin/python bench/pva_beside_ca.py --builds build[,other/build]
        [--rate 1000] [--seconds 10] [--rounds 3] [--event-clients 0,1,2]
        [--ioc-cpus 2-5] [--client-cpus 6-7]
"""
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "common"))
import iocbench  # noqa: E402

MONITOR_LINE = re.compile(r"monitor (\S+) updates (\d+) missing (\d+) repeated (\d+)")
EVENT_LINE = re.compile(r"received (\d+) missed (\d+) inconsistent (\d+)")
STOPPED_CLIENT = r"""
import sys, threading, time
from p4p.client.thread import Context
first = threading.Event()
ctx = Context("pva")
sub = ctx.monitor(sys.argv[1], lambda v: first.set(), request="record[queueSize=100000]field()")
print("subscribed" if first.wait(30) else "no update", flush=True)
while True:
    time.sleep(1)
"""


def one_run(setup, rate, seconds, event_clients, tmp):
    ioc = iocbench.start_ioc(setup.conftest, tmp, "rate=%d" % rate, cpus=setup.ioc_cpus)
    env = setup.env()
    pinned = setup.pinned()
    stopped = event = None
    try:
        sent0 = iocbench.board_counts(ioc)[1]
        data_ns0 = iocbench.thread_cpu_ns(ioc.pid, iocbench.DATA_THREAD)
        if event_clients >= 2:
            stopped = subprocess.Popen(pinned + [sys.executable, "-c", STOPPED_CLIENT,
                                                 iocbench.PREFIX + "Event"],
                                       env=env, stdout=subprocess.PIPE, text=True)
            if stopped.stdout.readline().strip() != "subscribed":
                raise RuntimeError("the stopping client did not subscribe")
            stopped.send_signal(signal.SIGSTOP)
        if event_clients >= 1:
            event = subprocess.Popen(pinned + [setup.tool("pva_event_client"),
                                               iocbench.PREFIX + "Event", str(seconds + 2), "4096"],
                                     env=env, stdout=subprocess.PIPE, text=True)
        ca = subprocess.run(pinned + [setup.tool("marloCaClient"), "monitor",
                                      str(seconds)] + iocbench.WAVEFORMS + iocbench.INTEGRALS,
                            env=env, capture_output=True, text=True, timeout=seconds + 60)
        event_missed = "-"
        if event:
            out, _ = event.communicate(timeout=seconds + 60)
            m = EVENT_LINE.search(out)
            # A client that gets nothing more sees no gap: the count shows it.
            event_missed = "%s (received %s)" % (m.group(2), m.group(1)) if m else "no report"
        iocbench.set_trigger(ioc, False)
        data_ns = iocbench.thread_cpu_ns(ioc.pid, iocbench.DATA_THREAD) - data_ns0
        generated, sent, dropped, _ = iocbench.board_counts(ioc)
        published = int(re.search(r"published (\d+)", ioc.run("ShowDataStream 0")).group(1))
    finally:
        if stopped:
            stopped.kill()
            stopped.wait()
        if event and event.poll() is None:
            event.kill()
        ioc.stop()
    wf = {"updates": 0, "missing": 0}
    integ = {"updates": 0, "missing": 0}
    for pv, updates, missing, _ in MONITOR_LINE.findall(ca.stdout):
        into = wf if "Wf" in pv else integ
        into["updates"] += int(updates)
        into["missing"] += int(missing)
    ioc_lost = dropped + (sent - published)
    return wf, integ, event_missed, ioc_lost, sent - sent0, data_ns / 1e3 / max(1, sent - sent0)


def main():
    ap = iocbench.parser(__doc__, build=False)
    ap.add_argument("--builds", default=str(iocbench.TOP / "build"),
                    help="comma-separated build directories, each with bin/marloIoc; the "
                         "clients come from the first")
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--event-clients", default="0,1,2",
                    help="runs per round: 0 (CA alone), 1 (a reading client), 2 (and a stopped one)")
    args = ap.parse_args()
    builds = [str(Path(b).resolve()) for b in args.builds.split(",")]
    setup = iocbench.Setup(args, build=builds[0])   # the clients come from the first build
    counts = [int(n) for n in args.event_clients.split(",")]
    figures = {}   # (build, event clients) -> [(waveform updates missing %, data thread us per event)]
    for round_no in range(1, args.rounds + 1):
        for build in builds:
            # The IOC executable of this build, the templates of its tree.
            setup.conftest.MARLO_IOC = Path(build) / "bin" / "marloIoc"
            for event_clients in counts:
                with tempfile.TemporaryDirectory() as tmp:
                    wf, integ, event_missed, ioc_lost, events, data_us = one_run(
                        setup, args.rate, args.seconds, event_clients, Path(tmp))
                print("%s round %d, %d event clients: CA waveforms missing %d of %d updates, "
                      "integrals missing %d; event client missed %s; IOC lost %d of %d; "
                      "data thread %.1f us per event"
                      % (build, round_no, event_clients, wf["missing"], wf["updates"],
                         integ["missing"], event_missed, ioc_lost, events, data_us), flush=True)
                missing = 100.0 * wf["missing"] / max(1, wf["missing"] + wf["updates"])
                figures.setdefault((build, event_clients), []).append((missing, data_us))
    if 0 not in counts:
        return   # no run with CA alone: nothing to hold the figures against
    for build in builds:
        alone = figures[(build, 0)]
        for event_clients in counts:
            if event_clients == 0:
                continue
            runs = figures[(build, event_clients)]
            where = "%s, %d Hz, %d event client%s, median of %d rounds" % (
                Path(build).name, args.rate, event_clients, "" if event_clients == 1 else "s", args.rounds)
            iocbench.summary("CA waveform updates missing beside the per-event PV (%s)" % where,
                             iocbench.median(m for m, _ in runs), "%",
                             "CA alone, same rounds", iocbench.median(m for m, _ in alone))
            iocbench.summary("data thread per event beside the per-event PV (%s)" % where,
                             iocbench.median(d for _, d in runs), "us",
                             "CA alone, same rounds", iocbench.median(d for _, d in alone))


if __name__ == "__main__":
    main()
