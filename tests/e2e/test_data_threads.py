"""A board's data path threads in the IOC process, as /proc and the IOC shell
show them: the data CPU that vexQuarnDataCpu gives a board (its data thread
alone there, every other thread of the process off it, threads started
later included, every thread's CPUs back when it is let go), and the
priorities of the receive threads beside the servers' and the scan threads'.
"""
import os
import re
import socket
import time
from pathlib import Path

import pytest

from conftest import SESSION_PORTS, wait_until

BOARD0 = "MARLO:B0:"
ADD_BOARD1 = ('marloSimConfig 1 0 marloAddrMap.txt ""',
              "vexQuarnDevConfig 1 0 marloAddrMap.txt Top")


def cpu_list(text):
    cpus = set()
    for part in text.strip().split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def threads(pid):
    """{tid: (name, allowed CPUs)} of every thread of the process now."""
    result = {}
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            name = (task / "comm").read_text().strip()
            status = (task / "status").read_text()
        except OSError:
            continue   # ended meanwhile
        allowed = re.search(r"^Cpus_allowed_list:\s*(\S+)", status, re.M).group(1)
        result[int(task.name)] = (name, cpu_list(allowed))
    return result


def cpus_of(pid, name):
    found = [cpus for n, cpus in threads(pid).values() if n == name]
    assert len(found) == 1, "%d threads named %s" % (len(found), name)
    return found[0]


def others_not_on(pid, data_threads, expected):
    """The threads that are not data threads whose CPUs are not `expected`."""
    return sorted((name, sorted(cpus)) for name, cpus in threads(pid).values()
                  if name not in data_threads and cpus != expected)


def ca_client_reads(pv):
    import epics
    value = epics.caget(pv, timeout=10)
    assert value is not None, "%s did not answer" % pv
    return value


def test_the_data_cpu_is_the_data_threads_alone(marlo_ioc):
    process_cpus = set(os.sched_getaffinity(0))
    if len(process_cpus) < 3:
        pytest.skip("needs three CPUs: two data CPUs and one for the rest")
    cpu0, cpu1 = sorted(process_cpus)[-1], sorted(process_cpus)[-2]
    ioc = marlo_ioc(wait_pv=BOARD0 + "FpgaVersion")
    assert others_not_on(ioc.pid, (), process_cpus) == []

    out = ioc.run("vexQuarnDataCpu 0 %d" % cpu0)
    assert "board 0 data thread on CPU %d" % cpu0 in out
    assert cpus_of(ioc.pid, "dmaRx0:1") == {cpu0}
    assert others_not_on(ioc.pid, ("dmaRx0:1",), process_cpus - {cpu0}) == []

    # Threads started afterwards: a second board's (simulator, receive
    # threads, register worker), started from the shell thread, and the CA
    # server's thread for a new circuit, started by its listening thread.
    before = {tid for tid in threads(ioc.pid)}
    for line in ADD_BOARD1:
        ioc.run(line, timeout=30)
    port = int(SESSION_PORTS["EPICS_CAS_SERVER_PORT"])
    with socket.create_connection(("127.0.0.1", port), timeout=10):
        def started():
            names = sorted(n for tid, (n, _) in threads(ioc.pid).items() if tid not in before)
            return names if "CAS-client" in names and "dmaRx1:1" in names else None
        wait_until(started, 10, what="the new circuit's and board 1's threads")
        assert others_not_on(ioc.pid, ("dmaRx0:1",), process_cpus - {cpu0}) == []

    # Each board its own CPU.
    out = ioc.run("vexQuarnDataCpu 1 %d" % cpu0)
    assert "CPU %d is board 0's data CPU" % cpu0 in out
    assert cpus_of(ioc.pid, "dmaRx1:1") == process_cpus - {cpu0}
    out = ioc.run("vexQuarnDataCpu 1 %d" % cpu1)
    assert "board 1 data thread on CPU %d" % cpu1 in out
    assert cpus_of(ioc.pid, "dmaRx0:1") == {cpu0}
    assert cpus_of(ioc.pid, "dmaRx1:1") == {cpu1}
    both = ("dmaRx0:1", "dmaRx1:1")
    assert others_not_on(ioc.pid, both, process_cpus - {cpu0, cpu1}) == []

    # Letting one go gives its CPU back to every thread, its data thread
    # included; letting the last go restores every thread's CPUs.
    out = ioc.run("vexQuarnDataCpu 0 -1")
    assert "board 0 data thread on any CPU of the process" in out
    assert cpus_of(ioc.pid, "dmaRx1:1") == {cpu1}
    assert others_not_on(ioc.pid, ("dmaRx1:1",), process_cpus - {cpu1}) == []
    ioc.run("vexQuarnDataCpu 1 -1")
    assert others_not_on(ioc.pid, (), process_cpus) == []


# Each line changes nothing: the threads keep the CPUs they had.
BAD_LINES = [
    ("vexQuarnDataCpu", "Usage: vexQuarnDataCpu board cpu"),
    ("vexQuarnDataCpu 0", "Usage: vexQuarnDataCpu board cpu"),
    ("vexQuarnDataCpu 0 -2", "CPU -2 is not a CPU number"),
    ("vexQuarnDataCpu 0 1.5", "'1.5' is not a whole number"),
    ("vexQuarnDataCpu 0 two", "'two' is not a whole number"),
    ("vexQuarnDataCpu 3 {cpu}", "board 3 has no data channel"),
    ("vexQuarnDataCpu 0 100000", "CPU 100000 is not one this process may use"),
]


def test_bad_lines_are_refused_and_change_nothing(marlo_ioc):
    cpu = sorted(os.sched_getaffinity(0))[-1]
    ioc = marlo_ioc(wait_pv=BOARD0 + "FpgaVersion")
    # One line that was taken first, so that a refused one must also keep
    # a data CPU that is set.
    if len(os.sched_getaffinity(0)) > 1:
        assert "data thread on CPU %d" % cpu in ioc.run("vexQuarnDataCpu 0 %d" % cpu)
    placed = {name: cpus for name, cpus in threads(ioc.pid).values()}
    for line, saying in BAD_LINES:
        out = ioc.run(line.format(cpu=cpu))
        assert saying in out, (line, out)
        now = {name: cpus for name, cpus in threads(ioc.pid).values()}
        assert {n: c for n, c in now.items() if n in placed} == placed, line


def idlest_cpu(sample=0.5):
    """The CPU of this process that was busy least over a short sample."""
    def busy():
        rows = {}
        for line in Path("/proc/stat").read_text().splitlines():
            fields = line.split()
            if re.fullmatch(r"cpu\d+", fields[0]):
                times = [int(v) for v in fields[1:]]
                rows[int(fields[0][3:])] = (sum(times) - times[3] - times[4], sum(times))
        return rows
    before = busy()
    time.sleep(sample)
    after = busy()
    def share(cpu):
        spent = after[cpu][1] - before[cpu][1]
        return (after[cpu][0] - before[cpu][0]) / spent if spent else 1.0
    return min(sorted(os.sched_getaffinity(0)), key=share)


def test_the_last_cpu_of_the_process_stays_for_its_other_threads(marlo_ioc):
    # One CPU for the whole IOC: on a loaded machine its bring-up waits for
    # that CPU, so the least busy one is taken and the boot may take long.
    cpu = idlest_cpu()
    ioc = marlo_ioc(wait_pv=BOARD0 + "FpgaVersion", wrapper=["taskset", "-c", str(cpu)],
                    timeout=120.0)
    out = ioc.run("vexQuarnDataCpu 0 %d" % cpu)
    assert "CPU %d is the last CPU left for the process's other threads" % cpu in out
    assert others_not_on(ioc.pid, (), {cpu}) == []


def epics_threads(ioc):
    """epicsThreadShowAll as {name: (lwp, EPICS priority)}."""
    rows = {}
    for line in ioc.run("epicsThreadShowAll").splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[2].isdigit() and fields[3].isdigit():
            rows[fields[0]] = (int(fields[2]), int(fields[3]))
    return rows


def test_receive_threads_run_above_the_servers_and_below_the_scan_threads(marlo_ioc):
    ioc = marlo_ioc(wait_pv=BOARD0 + "FpgaVersion")
    ca_client_reads("MARLO:B0:FpgaVersion")   # a CA client's server threads too
    rows = epics_threads(ioc)
    for name in ("dmaRx0:1", "dmaRx0:0", "quarnFifo"):
        assert name in rows, "%s is not an EPICS thread: %s" % (name, sorted(rows))
    servers = {n: p for n, (_, p) in rows.items() if n.startswith(("CAS-", "PVX"))}
    timely = {n: p for n, (_, p) in rows.items() if n.startswith("scan") or n == "cbLow"}
    assert servers and timely, sorted(rows)
    data, register, fifo = (rows[n][1] for n in ("dmaRx0:1", "dmaRx0:0", "quarnFifo"))
    assert max(servers.values()) < fifo < data < min(timely.values()), (data, fifo, servers, timely)
    assert max(servers.values()) < register < min(timely.values())

    # Where the process has real-time rights (as root), EPICS threads run
    # SCHED_FIFO at their priority, and so do these.
    scan_lwp = rows["scan-1"][0]
    if os.sched_getscheduler(scan_lwp) != os.SCHED_FIFO:
        return
    posix = {n: os.sched_getparam(lwp).sched_priority for n, (lwp, _) in rows.items()
             if os.sched_getscheduler(lwp) == os.SCHED_FIFO}
    for name in ("dmaRx0:1", "dmaRx0:0", "quarnFifo"):
        assert os.sched_getscheduler(rows[name][0]) == os.SCHED_FIFO, name
    server_fifo = max(p for n, p in posix.items() if n in servers)
    timely_fifo = min(p for n, p in posix.items() if n in timely)
    assert server_fifo < posix["quarnFifo"] < posix["dmaRx0:1"] < timely_fifo, posix
