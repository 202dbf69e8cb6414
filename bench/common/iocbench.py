"""Helpers shared by the IOC benchmarks (bench/ioc_*.py): the example IOC on
loopback with free ports (tests/e2e/conftest.py), with a soft record beside
the board's records, pinned to its own cores; CPU time of the process and of
one named thread in nanoseconds (schedstat, not 10 ms ticks); summary lines
for tools/run-benchmarks.sh."""
import os
import re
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
    """Two disjoint CPU sets, IOC and clients, from the cores this process may use."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return set(cpus), set(cpus)
    half = max(1, len(cpus) // 2)
    return set(cpus[:half]), set(cpus[half:])


def pin(pid, cpus):
    """Every thread of `pid` onto `cpus` (threads made later inherit it)."""
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            os.sched_setaffinity(int(task.name), cpus)
        except OSError:
            pass


def start_ioc(conftest, log_dir, options, cpus=None, name="ioc"):
    """The example IOC (iocBoot/iocMarloSim/st.cmd) with the soft record
    BENCH:Soft loaded before it, the simulated board started with `options`."""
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
    """(generated, sent, dropped) of the simulated board 0."""
    m = re.search(r"generated (\d+), sent (\d+), dropped (\d+)", ioc.run("marloSimShow 0 0"))
    return tuple(int(g) for g in m.groups())


def stream_frames(ioc):
    """Sub-frames the board 0 data stream has accepted (10 per event)."""
    m = re.search(r"frames (\d+)", ioc.run("ShowDataStream 0"))
    return int(m.group(1)) if m else 0


def summary(figure, value, unit, baseline="-", baseline_value=0.0, goal="-"):
    ratio = value / baseline_value if baseline_value else 0.0
    print("SUMMARY\t%s\t%.3f\t%s\t%s\t%.3f\t%.2f\t%s" % (figure, value, unit, baseline, baseline_value, ratio, goal),
          flush=True)
