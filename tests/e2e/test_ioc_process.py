"""End to end: the IOC process as its host sees it: every socket it holds is
on an allow-list, every send and connect it makes goes to loopback (traced
with strace), and every thread it starts carries a name of its own."""
import re
import shutil
import socket
import struct
from pathlib import Path

import pytest

from conftest import pva_context
from test_acquisition import PREFIX, WAVEFORMS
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


LOOPBACK = ("127.0.0.1", "::ffff:127.0.0.1", "::1")
WILDCARD = ("0.0.0.0", "::")


def socket_role(s, ports, pvxs):
    """The role of one IOC socket on the allow-list, or None when it is not
    allowed. Every socket the CA server (RSRV), the PVA server and the IOC's
    own CA/PVA link clients open has one."""
    proto, lip, lport, rip, rport, state = s
    ca, pva, search = (int(ports[k]) for k in
                       ("EPICS_CAS_SERVER_PORT", "EPICS_PVAS_SERVER_PORT", "EPICS_PVAS_BROADCAST_PORT"))
    if proto.startswith("tcp"):
        if state == "0A":   # listening
            listeners = {("127.0.0.1", ca): "CA server", ("127.0.0.1", pva): "PVA server"}
            return listeners.get((lip, lport))
        if lip in LOOPBACK and rip in LOOPBACK:
            return "TCP connection on loopback"
        return None
    if lip in LOOPBACK and lport == ca:
        return "CA server UDP (search, beacons)"
    if lport == search:
        if pvxs and lip in WILDCARD:
            # pvxs binds its search port on the wildcard address so that it
            # receives broadcasts and its loopback multicast group (joined on
            # 127.0.0.1); what it sends goes to loopback only (the strace test).
            return "PVA search and beacon port"
        if not pvxs:
            return "PVA search port (Base pvAccess binds it per interface)"
        return None
    if lip in WILDCARD + LOOPBACK and lport not in (ca, pva, search) and rip in WILDCARD + LOOPBACK:
        return "UDP client socket on an ephemeral port (searches, beacons)"
    return None


def test_ioc_sockets_are_on_the_allow_list(marlo_ioc):
    from conftest import SESSION_PORTS
    ioc = marlo_ioc(wait_pv=WAVEFORMS[0])
    pvxs = "PVXS QSRV2 is loaded" in ioc.log()
    sockets = ioc.sockets()
    roles = {s: socket_role(s, SESSION_PORTS, pvxs) for s in sockets}
    bad = [s for s, role in roles.items() if role is None]
    assert not bad, "sockets beyond the allow-list: %s\nall: %s" % (bad, sockets)
    listeners = sorted(role for s, role in roles.items() if s[0].startswith("tcp") and s[5] == "0A")
    assert listeners == ["CA server", "PVA server"], sockets
