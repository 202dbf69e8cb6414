"""Helpers shared by the IOC benchmarks (bench/*.py): their common options
(--build, --ioc-cpus, --client-cpus) and setup; the example IOC on loopback
with free ports (tests/e2e/conftest.py), with a soft record beside the
board's records, pinned to its own cores; the small clients of the build
(bench/ca, bench/pva), pinned to theirs; CPU time of the process and of one
named thread in nanoseconds (schedstat, not 10 ms ticks); summary lines for
tools/run-benchmarks.sh."""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent.parent
SOFT_DB = Path(__file__).resolve().parent / "soft.db"
PREFIX = "MARLO:B0:"
WAVEFORMS = [PREFIX + "Wf%d" % c for c in range(8)]
INTEGRALS = [PREFIX + "Integral%d" % c for c in range(8)]
TRIGGER = "Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable"
# Thread names the framework gives the receive threads: "dmaRx<card>:<dest hex>";
# board 0's data channel is lane 0, channel 1.
DATA_THREAD = "dmaRx0:1"


def load_conftest(build):
    """The e2e conftest (loopback environment, free ports, IocProcess),
    imported before any EPICS client library."""
    os.environ["MARLO_IOC"] = str(Path(build).resolve() / "bin" / "marloIoc")
    os.environ.setdefault("MARLO_TOP", str(TOP))
    sys.path.insert(0, str(TOP / "tests" / "e2e"))
    import conftest
    return conftest


def split_cores():
    """Two disjoint CPU sets, IOC and clients, from the cores this process
    may use; the IOC, whose data thread takes one CPU of its set, gets the
    larger half of an odd count."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return set(cpus), set(cpus)
    half = (len(cpus) + 1) // 2
    return set(cpus[:half]), set(cpus[half:])


def cpu_list(text):
    """The CPUs of a list such as "2-5,8" (as taskset writes them)."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        try:
            cpus.update(range(int(first), int(last or first) + 1))
        except ValueError:
            raise argparse.ArgumentTypeError("%r is no CPU list such as 2-5,8" % text)
    return cpus


def parser(doc, build=True):
    """The options every IOC benchmark takes: --build (unless build=False,
    for scripts that name several) and the two CPU sets."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    if build:
        ap.add_argument("--build", default=str(TOP / "build"))
    ap.add_argument("--ioc-cpus", type=cpu_list, default=None,
                    help="CPUs of the IOC, e.g. 2-5 (default: the first half of this process's)")
    ap.add_argument("--client-cpus", type=cpu_list, default=None,
                    help="CPUs of the clients, e.g. 6-7 (default: the second half)")
    return ap


class Setup:
    """What a benchmark needs after its options: the e2e conftest (imported
    before any EPICS client library), the IOC's and the clients' CPUs, the
    build's bin directory."""

    def __init__(self, args, build=None):
        self.build = Path(build or args.build).resolve()
        self.conftest = load_conftest(self.build)
        default_ioc, default_client = split_cores()
        allowed = os.sched_getaffinity(0)
        self.ioc_cpus = set(args.ioc_cpus or default_ioc)
        self.client_cpus = set(args.client_cpus or default_client)
        for what, cpus in (("--ioc-cpus", self.ioc_cpus), ("--client-cpus", self.client_cpus)):
            if not cpus <= allowed:
                sys.exit("%s %s: this process may only use CPUs %s" % (what, sorted(cpus), sorted(allowed)))

    def tool(self, name):
        """A program of the build's bin directory (marloCaClient, pva_event_client, ...)."""
        return str(self.build / "bin" / name)

    def pinned(self):
        """The command prefix that keeps a client on the client CPUs."""
        return ["taskset", "-c", ",".join(map(str, sorted(self.client_cpus)))]

    def env(self):
        return self.conftest.client_env()


def median(values):
    """The middle value (the upper of the two middle ones for an even count)."""
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def spread(values):
    """Smallest / median / largest, for one column of per-client figures."""
    ordered = sorted(values)
    return "%d / %d / %d" % (ordered[0], ordered[len(ordered) // 2], ordered[-1])


def event_clients_run(setup, pv, n, seconds, env=None):
    """n pva_event_client processes on pv for `seconds` (queue 256), all at
    once; [(received, missed)] of each (0, 0 for one that printed nothing)."""
    cmd = setup.pinned() + [setup.tool("pva_event_client"), pv, str(seconds), "256"]
    procs = [subprocess.Popen(cmd, env=env or setup.env(), stdout=subprocess.PIPE, text=True)
             for _ in range(n)]
    out = []
    for p in procs:
        text, _ = p.communicate(timeout=seconds + 60)
        words = text.split()
        out.append((int(words[1]), int(words[3])) if len(words) >= 4 else (0, 0))
    return out


def put_timing(setup, pv, count, apart_ms=0.0, cpus=None):
    """`count` CA puts with completion to `pv` (marloCaClient), back to back
    or `apart_ms` apart, on the client CPUs or `cpus`: {"p50", "p99",
    "mean"} in microseconds."""
    extra = [str(apart_ms)] if apart_ms > 0 else []
    pinned = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else setup.pinned()
    out = subprocess.run(pinned + [setup.tool("marloCaClient"), "put", pv, str(count)] + extra,
                         env=setup.env(), capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("marloCaClient put %s failed: %s" % (pv, out.stderr.strip()))
    f = out.stdout.split()
    return {"p50": float(f[f.index("p50") + 1]), "p99": float(f[f.index("p99") + 1]),
            "mean": float(f[f.index("mean") + 1])}


def pin(pid, cpus):
    """Every thread of `pid` onto `cpus` (threads made later inherit it)."""
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            os.sched_setaffinity(int(task.name), cpus)
        except OSError:
            pass


def place(pid, cpus, names=None, skip=()):
    """The threads of `pid` whose names start with one of `names` (every
    thread when None), but not those named in `skip`, onto `cpus`."""
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            name = (task / "comm").read_text().strip()
            if name in skip or (names is not None and not name.startswith(tuple(names))):
                continue
            os.sched_setaffinity(int(task.name), cpus)
        except OSError:
            pass


def start_ioc(conftest, log_dir, options, cpus=None, name="ioc"):
    """The example IOC (iocBoot/iocMarloSim/st.cmd) with the soft record
    BENCH:Soft loaded before it, the simulated board started with `options`
    and its threads at the lowest real-time priority (where the process may:
    no other work of the machine starves the board, as none starves
    hardware; every EPICS thread still goes first)."""
    options = ",".join(o for o in (options, "realtime=1") if o)
    wrapper = Path(log_dir) / ("%s.cmd" % name)
    wrapper.write_text('dbLoadRecords("%s", "P=BENCH:")\n< st.cmd\n' % SOFT_DB)
    ioc = conftest.IocProcess(str(wrapper), conftest.IOC_BOOT, {"MARLO_SIM_OPTIONS": options},
                              Path(log_dir) / ("%s.log" % name))
    ioc.start()
    if cpus:
        pin(ioc.pid, cpus)
    ioc.wait_for_pv(WAVEFORMS[0], 60)
    if cpus:
        pin(ioc.pid, cpus)
    return ioc


def _task_ns(stat_dir):
    try:
        return int((stat_dir / "schedstat").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def cpu_ns(pid):
    """CPU time of every live thread of `pid`, nanoseconds."""
    return sum(_task_ns(t) for t in Path("/proc/%d/task" % pid).iterdir())


def thread_cpu_ns(pid, name):
    """CPU time of the threads of `pid` named `name`, nanoseconds."""
    total = 0
    for t in Path("/proc/%d/task" % pid).iterdir():
        try:
            if (t / "comm").read_text().strip() == name:
                total += _task_ns(t)
        except OSError:
            pass
    return total


def thread_wait_ns(pid, name):
    """Time the threads of `pid` named `name` spent runnable but waiting for
    a CPU (schedstat's second field), nanoseconds: what other threads took
    from them."""
    total = 0
    for t in Path("/proc/%d/task" % pid).iterdir():
        try:
            if (t / "comm").read_text().strip() == name:
                total += int((t / "schedstat").read_text().split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return total


def threads_ns(pid):
    """CPU time per thread name of `pid`, nanoseconds (names may repeat)."""
    out = {}
    for t in Path("/proc/%d/task" % pid).iterdir():
        try:
            name = (t / "comm").read_text().strip()
        except OSError:
            continue
        out[name] = out.get(name, 0) + _task_ns(t)
    return out


def set_trigger(ioc, on):
    ioc.run('SetVexVar(0, "%s", %d)' % (TRIGGER, 1 if on else 0))


def board_counts(ioc):
    """(generated, sent, dropped, behind) of the simulated board 0: of the
    dropped, `behind` were lost with the board over a second behind its
    schedule (its own threads starved), the rest found the host's buffer full."""
    out = ioc.run("marloSimShow 0 0")
    m = re.search(r"generated (\d+), sent (\d+), dropped (\d+)", out)
    behind = re.search(r"behind schedule (\d+)", out)
    return tuple(int(g) for g in m.groups()) + (int(behind.group(1)) if behind else 0,)


def stream_frames(ioc):
    """Sub-frames the board 0 data stream has accepted (10 per event)."""
    m = re.search(r"frames (\d+)", ioc.run("ShowDataStream 0"))
    return int(m.group(1)) if m else 0


def summary(figure, value, unit, baseline="-", baseline_value=0.0, goal="-", ratio=None):
    """One SUMMARY line; the ratio is value / baseline unless given (a
    median of ratios taken pairwise, for example)."""
    if ratio is None:
        ratio = value / baseline_value if baseline_value else 0.0
    print("SUMMARY\t%s\t%.3f\t%s\t%s\t%.3f\t%.2f\t%s" % (figure, value, unit, baseline, baseline_value, ratio, goal),
          flush=True)
