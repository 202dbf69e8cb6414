"""End to end: the IOC process as its host sees it: every send and connect
it makes goes to loopback (traced with strace), and every thread it starts
carries a name of its own."""
import re
import shutil
import socket
import struct
from pathlib import Path

import pytest

from conftest import pva_context
from test_acquisition import PREFIX
from test_events import EVENT_PV


STRACE_CALL = re.compile(r"^(\d+)\s+(sendto|sendmsg|connect|setsockopt)\((\d+),(.*)$")
INET_ADDR = re.compile(r'inet_addr\("([0-9.]+)"\)|inet_pton\(AF_INET6, "([^"]+)"')


def multicast_interface(args):
    """The address an IP_MULTICAST_IF setsockopt names: strace shows an
    ip_mreqn with inet_addr() fields, or a bare in_addr as an integer."""
    m = re.search(r'imr_address=inet_addr\("([0-9.]+)"\)', args) or re.search(r'inet_addr\("([0-9.]+)"\)', args)
    if m:
        return m.group(1)
    m = re.search(r"IP_MULTICAST_IF, \[(\d+)\]", args)
    return socket.inet_ntoa(struct.pack("<I", int(m.group(1)))) if m else None


def destinations_beyond_loopback(trace):
    """Sends and connects of the trace to addresses other than loopback; a
    multicast send counts as loopback only through a socket whose outgoing
    multicast interface was set to 127.0.0.1."""
    pinned = set()
    bad = []
    for line in trace.splitlines():
        m = STRACE_CALL.match(line)
        if not m:
            continue
        pid, call, fd, rest = m.groups()
        if call == "setsockopt":
            if "IP_MULTICAST_IF" in rest:
                if multicast_interface(rest) == "127.0.0.1":
                    pinned.add((pid, fd))
                else:
                    pinned.discard((pid, fd))
            continue
        if "AF_INET" not in rest:
            continue   # connected sends, netlink, unix sockets
        for v4, v6 in INET_ADDR.findall(rest.split("msg_iov")[0] if call == "sendmsg" else rest):
            addr = v4 or v6
            if addr in ("127.0.0.1", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::"):
                continue
            multicast = v4 and 224 <= int(v4.split(".")[0]) <= 239
            if multicast and (pid, fd) in pinned:
                continue
            bad.append(line)
    return bad


def test_trace_filter_finds_what_leaves_loopback():
    lo = 'sin_addr=inet_addr("127.0.0.1")'
    cases = [
        ('1 sendto(5, "x", 1, 0, {sa_family=AF_INET, sin_port=htons(5076), %s}, 16) = 1' % lo, False),
        ('1 sendto(5, "x", 1, 0, {sa_family=AF_INET, sin_port=htons(5076), sin_addr=inet_addr("10.1.2.3")}, 16) = 1', True),
        ('1 connect(7, {sa_family=AF_INET, sin_port=htons(5064), sin_addr=inet_addr("192.168.0.9")}, 16) = 0', True),
        ('1 connect(7, {sa_family=AF_INET6, sin6_port=htons(5064), inet_pton(AF_INET6, "fe80::1", &sin6_addr)}, 28) = 0', True),
        ('1 connect(8, {sa_family=AF_UNIX, sun_path="/var/run/nscd/socket"}, 110) = -1', False),
        ('1 sendmsg(9, {msg_name={sa_family=AF_INET, sin_port=htons(5076), sin_addr=inet_addr("224.0.0.128")}, msg_iov=[]}, 0) = 1', True),
    ]
    for line, beyond in cases:
        assert bool(destinations_beyond_loopback(line)) == beyond, line
    pinned = ('1 setsockopt(9, SOL_IP, IP_MULTICAST_IF, {imr_multiaddr=inet_addr("0.0.0.0"), '
              'imr_address=inet_addr("127.0.0.1"), imr_ifindex=0}, 12) = 0\n' + cases[-1][0])
    assert not destinations_beyond_loopback(pinned)
    # As pvxs pins it: the in_addr of 127.0.0.1 as a native integer.
    assert not destinations_beyond_loopback(
        "1 setsockopt(9, SOL_IP, IP_MULTICAST_IF, [16777343], 4) = 0\n" + cases[-1][0])
    assert destinations_beyond_loopback(
        "1 setsockopt(9, SOL_IP, IP_MULTICAST_IF, [33685696], 4) = 0\n" + cases[-1][0])


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
def test_ioc_sends_and_connects_only_on_loopback(marlo_ioc, tmp_path):
    trace_file = tmp_path / "ioc.strace"
    ioc = marlo_ioc(wait_pv=PREFIX + "Wf0", timeout=60,
                    wrapper=["strace", "-f", "-qq", "-e", "trace=sendto,sendmsg,connect,setsockopt",
                             "-o", str(trace_file)])
    # Searches, connections and updates of both protocols while events flow.
    ctx = pva_context()
    try:
        assert ctx.get(EVENT_PV, timeout=10).pulseId >= 0
        assert ctx.get(PREFIX + "Wf0", timeout=10) is not None
    finally:
        ctx.close()
    import epics
    assert epics.caget(PREFIX + "EventRate", timeout=10) is not None
    ioc.stop(30)
    trace = trace_file.read_text()
    assert re.search(r"(sendto|sendmsg|connect)\(.*127\.0\.0\.1", trace), "trace saw no traffic:\n" + trace[:2000]
    bad = destinations_beyond_loopback(trace)
    assert not bad, "sends or connects beyond loopback:\n" + "\n".join(bad[:20])



def test_every_thread_has_a_name(marlo_ioc):
    """Every thread but the main one carries a name of its own (top -H,
    epicsThreadShowAll): the framework's, the simulator's, the servers'."""
    from conftest import MARLO_IOC
    ioc = marlo_ioc(wait_pv=PREFIX + "Wf0")
    tasks = sorted(Path("/proc/%d/task" % ioc.pid).iterdir(), key=lambda p: int(p.name))
    names = {int(t.name): (t / "comm").read_text().strip() for t in tasks}
    default = MARLO_IOC.name[:15]
    unnamed = [tid for tid, name in names.items() if name == default and tid != ioc.pid]
    assert not unnamed, "threads without a name of their own: %s\nall: %s" % (unnamed, sorted(names.values()))
    for expected in ("quarnFifo", "dmaRx0:1", "dmaRx0:0"):
        assert expected in names.values(), (expected, sorted(names.values()))
