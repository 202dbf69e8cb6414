"""Shared fixtures of the end-to-end tests: the IOC executable as a
subprocess on loopback, with free ports, and CA/PVA clients that reach it.

The client environment is fixed when this file is imported, before any test
module imports ``epics``: libca reads its variables once, when its context
is made. One pytest process therefore has one set of ports, and the IOCs it
starts one after the other all serve on them; two pytest processes (ctest
runs them side by side) never share a port.

    def test_x(marlo_ioc):
        ioc = marlo_ioc(wait_pv="MARLO:B0:FpgaVersion")
        ioc.send("marloSimFault 0 silent 1")
        ...
"""
import fcntl
import os
import random
import re
import socket
import subprocess
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
MARLO_TOP = Path(os.environ.get("MARLO_TOP", HERE.parent.parent)).resolve()
MARLO_IOC = Path(os.environ.get("MARLO_IOC", MARLO_TOP / "build" / "bin" / "marloIoc"))
IOC_BOOT = MARLO_TOP / "iocBoot" / "iocMarloSim"

LOOPBACK_ENV = {
    "EPICS_CA_AUTO_ADDR_LIST": "NO",
    "EPICS_CA_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_CAS_BEACON_ADDR_LIST": "127.0.0.1",
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
}

# Lines in an IOC log that mean it did not end cleanly.
CRASH_PATTERNS = re.compile(
    r"Segmentation fault|core dumped|Aborted|terminate called|pure virtual"
    r"|double free|malloc(): |free(): |AddressSanitizer|ThreadSanitizer|runtime error:"
    r"|Bus error|stack smashing|epicsAssert|Assertion .* failed")


def _local_port_range():
    try:
        low, high = (int(v) for v in Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


# Test sessions running at the same time (ctest -j) each hold a lock on
# the ports they picked for as long as they run: a port is free between two
# IOCs of a session, so without the lock another session could pick it then,
# and its IOC would answer this session's clients.
PORT_LOCK_DIR = Path(os.environ.get("MARLO_E2E_PORT_LOCKS", "/tmp/marlo-e2e-ports"))
_port_locks = []


def _lock_port(port):
    """Holds port for this session (until the process ends); False when
    another session holds it."""
    PORT_LOCK_DIR.mkdir(mode=0o777, parents=True, exist_ok=True)
    fd = os.open(str(PORT_LOCK_DIR / ("%d.lock" % port)), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _port_locks.append(fd)
    return True


def free_port(rng=random.SystemRandom()):
    """A port number free for both TCP and UDP on 127.0.0.1 right now and
    held by no other test session, below the kernel's ephemeral range: a
    port from that range can be handed to any client socket on the machine
    before the IOC binds it (seen as "CAS: No TCP server started" with tests
    running in parallel)."""
    low, high = _local_port_range()
    candidates = (10000, low - 1) if low > 12000 else (high + 1, 65535)
    for _ in range(200):
        port = rng.randint(*candidates)
        if not _lock_port(port):
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                tcp.bind(("127.0.0.1", port))
                udp.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free port pair found on 127.0.0.1 in %d-%d" % candidates)


def _pick_ports():
    ports = set()
    while len(ports) < 4:
        ports.add(free_port())
    ca, repeater, pva, broadcast = sorted(ports)
    return {
        "EPICS_CA_SERVER_PORT": str(ca),
        "EPICS_CAS_SERVER_PORT": str(ca),
        "EPICS_CA_REPEATER_PORT": str(repeater),
        "EPICS_PVA_SERVER_PORT": str(pva),
        "EPICS_PVAS_SERVER_PORT": str(pva),
        "EPICS_PVA_BROADCAST_PORT": str(broadcast),
        "EPICS_PVAS_BROADCAST_PORT": str(broadcast),
    }


SESSION_PORTS = _pick_ports()
# Clients of this process (pyepics, p4p with useenv) see the same settings.
os.environ.update(LOOPBACK_ENV)
os.environ.update(SESSION_PORTS)


# What an IOC prints when a port of the session was taken before it could
# bind it (rsrv, pvxs).
PORT_TAKEN = re.compile(r"Configured TCP port was unavailable|unable to bind port \d+")

# The session's ports that only its own IOC and clients may hold (the CA
# repeater's is left out: a caRepeater started by a client outlives it and
# belongs to no process of the session).
_GUARDED_PORTS = {int(SESSION_PORTS[k]) for k in
                  ("EPICS_CA_SERVER_PORT", "EPICS_PVA_SERVER_PORT", "EPICS_PVA_BROADCAST_PORT")}


def _children():
    """pid -> list of child pids, of every process visible in /proc."""
    children = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    return children


def process_tree(pid):
    """`pid` and every process below it."""
    children, tree, todo = _children(), set(), [pid]
    while todo:
        p = todo.pop()
        if p not in tree:
            tree.add(p)
            todo.extend(children.get(p, []))
    return tree


def _socket_inodes(pid):
    inodes = set()
    try:
        fds = list(Path("/proc/%d/fd" % pid).iterdir())
    except OSError:
        return inodes
    for fd in fds:
        try:
            m = re.match(r"socket:\[(\d+)\]", os.readlink(fd))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    return inodes


def _bound_sockets(ports):
    """(proto, port, inode) of the listening TCP and the bound UDP sockets
    on `ports`, machine-wide (this network namespace)."""
    found = []
    for proto in ("tcp", "udp", "tcp6", "udp6"):
        try:
            rows = Path("/proc/net/%s" % proto).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            port = int(fields[1].rsplit(":", 1)[1], 16)
            listening = proto.startswith("udp") or fields[3] == "0A"
            if port in ports and listening and fields[9] != "0":
                found.append((proto, port, fields[9]))
    return found


def foreign_port_holders():
    """Processes outside this test session that hold one of its guarded
    ports: [(proto, port, pid, command line)]. A server of any other
    process there would answer this session's clients in its IOC's place."""
    ours = process_tree(os.getpid())
    our_inodes = set().union(*(_socket_inodes(pid) for pid in ours))
    sockets = [s for s in _bound_sockets(_GUARDED_PORTS) if s[2] not in our_inodes]
    if not sockets:
        return []
    owners = {}
    for proc in Path("/proc").glob("[0-9]*"):
        pid = int(proc.name)
        if pid in ours:
            continue
        for inode in _socket_inodes(pid):
            owners[inode] = pid
    holders = []
    for proto, port, inode in sockets:
        pid = owners.get(inode)
        if pid is None:
            continue
        try:
            cmd = Path("/proc/%d/cmdline" % pid).read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            cmd = "?"
        holders.append((proto, port, pid, cmd[:200]))
    return holders


class ForeignServerError(RuntimeError):
    """Another process on this machine holds or serves on this session's ports."""


def client_env():
    """Environment for a client subprocess that talks to this session's IOCs."""
    env = dict(os.environ)
    env.update(LOOPBACK_ENV)
    env.update(SESSION_PORTS)
    return env


def pva_conf():
    """p4p Context conf that reaches this session's IOCs on loopback only."""
    return {
        "EPICS_PVA_ADDR_LIST": "127.0.0.1",
        "EPICS_PVA_AUTO_ADDR_LIST": "NO",
        "EPICS_PVA_BROADCAST_PORT": SESSION_PORTS["EPICS_PVA_BROADCAST_PORT"],
        "EPICS_PVA_SERVER_PORT": SESSION_PORTS["EPICS_PVA_SERVER_PORT"],
    }


def pva_context():
    """A p4p thread Context confined to loopback; close it when done."""
    from p4p.client.thread import Context
    return Context("pva", conf=pva_conf(), useenv=False)


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Poll predicate() until it is true; raise with `what` (text, or a
    function giving it) at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out after %.1f s waiting for %s"
                               % (timeout, what() if callable(what) else what))
        time.sleep(interval)


def ca_monitors_started(pvs, timeout=10.0):
    """Wait until every pyepics PV (auto_monitor) is connected and has its
    subscription, then send the subscriptions. pyepics marks a PV connected
    before its connection callback subscribes, and libca sends a request
    only when its buffer is flushed: without this the last monitor of a
    batch can stay silent."""
    import epics
    for pv in pvs:
        assert pv.wait_for_connection(timeout), "CA: %s did not connect" % pv.pvname
    wait_until(lambda: all(pv._monref is not None for pv in pvs), timeout,
               what=lambda: "CA subscriptions of %s" % [pv.pvname for pv in pvs if pv._monref is None])
    epics.ca.flush_io()


def forget_channels_of_earlier_iocs():
    """Clear every CA channel pyepics keeps in this process, and its PV
    cache. pyepics keeps a channel after its PV is disconnected or dropped,
    and libca searches for a channel that lost its server less and less
    often: a channel an earlier IOC of the session served connected to the
    next IOC only 8 to 9 s after that one was up. pyepics then carries on in
    a fresh context of its own (the old one is detached, not destroyed)."""
    import gc
    import sys
    epics = sys.modules.get("epics")
    if epics is None:
        return
    # A PV dropped later would clear its monitor on a channel cleared here
    # (a crash in libca): every PV still alive lets go of its channel first.
    for obj in gc.get_objects():
        if isinstance(obj, epics.PV):
            obj.disconnect()
    epics.ca.clear_cache()


class IocProcess:
    """One marloIoc subprocess: stdin a pipe, stdout and stderr in a log file."""

    def __init__(self, st_cmd, cwd, macros, log_path, wrapper=None):
        self.st_cmd = str(st_cmd)
        self.wrapper = list(wrapper or [])   # e.g. ["strace", "-f", ...]: runs the IOC under it
        self.cwd = Path(cwd)
        self.log_path = Path(log_path)
        self.env = dict(os.environ)
        self.env.update(LOOPBACK_ENV)
        self.env.update(SESSION_PORTS)
        self.env.update({k: str(v) for k, v in (macros or {}).items()})
        self.proc = None
        self.returncode = None
        self._log = None

    @property
    def pid(self):
        return self.proc.pid

    # Whether an IOC was started in this process before.
    _session_had_ioc = False

    def start(self):
        if not MARLO_IOC.exists():
            raise FileNotFoundError("IOC executable %s not found (set MARLO_IOC)" % MARLO_IOC)
        self.check_no_foreign_server()
        self._forget_earlier_iocs()
        self._log = open(self.log_path, "wb")
        # Line-buffered stdout so the log follows the IOC as it runs.
        cmd = self.wrapper + [str(MARLO_IOC), self.st_cmd]
        if Path("/usr/bin/stdbuf").exists():
            cmd = ["/usr/bin/stdbuf", "-oL", "-eL"] + cmd
        self.proc = subprocess.Popen(cmd, cwd=self.cwd, env=self.env,
                                     stdin=subprocess.PIPE, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        return self

    @classmethod
    def _forget_earlier_iocs(cls):
        """Called before an IOC starts; no other IOC of the session is alive."""
        if cls._session_had_ioc:
            forget_channels_of_earlier_iocs()
        IocProcess._session_had_ioc = True

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def send(self, line):
        """Send one IOC shell command; returns the log offset before it."""
        offset = self.log_size()
        self.proc.stdin.write((line.rstrip("\n") + "\n").encode())
        self.proc.stdin.flush()
        return offset

    def log_size(self):
        try:
            return self.log_path.stat().st_size
        except FileNotFoundError:
            return 0

    def log(self, start=0):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(start)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=10.0, start=0):
        """Wait until the log after `start` matches the regex; returns the match."""
        regex = re.compile(pattern)

        def found():
            if not self.alive():
                raise RuntimeError("IOC exited (rc %s) while waiting for %r\n%s"
                                   % (self.proc.poll(), pattern, self.log()[-4000:]))
            return regex.search(self.log(start))
        return wait_until(found, timeout, what="log line %r" % pattern)

    def command(self, line, pattern, timeout=10.0):
        """Send a command and wait for its output to match `pattern`."""
        return self.wait_for_log(pattern, timeout, start=self.send(line))

    def run(self, line, timeout=10.0):
        """Send a command, wait until the shell has run it, return its output."""
        self._marks = getattr(self, "_marks", 0) + 1
        mark = "marlo-e2e-mark-%d" % self._marks
        start = self.send(line)
        self.send("echo %s" % mark)
        self.wait_for_log(re.escape(mark), timeout, start=start)
        out = self.log(start)
        return out[:out.index(mark)]

    def check_no_foreign_server(self):
        """Fails at once when a process outside this session holds one of
        its ports, or the IOC said it could not take one: its clients could
        reach that process instead of this IOC, or no server at all."""
        taken = PORT_TAKEN.search(self.log()) if self.proc is not None else None
        holders = foreign_port_holders()
        if taken or holders:
            raise ForeignServerError(
                "the session's ports %s are not this IOC's alone: %s%s\n%s" % (
                    sorted(_GUARDED_PORTS),
                    "the IOC says %r; " % taken.group(0) if taken else "",
                    "held by %s" % ["%s %d: pid %d (%s)" % h for h in holders] if holders else "",
                    self.log()[-4000:]))

    def listening_ports(self):
        """TCP ports the IOC (with any wrapper it runs under) listens on."""
        ports = set()
        for pid in process_tree(self.pid):
            for proto, lip, lport, rip, rport, state in self._sockets_of(pid):
                if proto.startswith("tcp") and state == "0A":
                    ports.add(lport)
        return ports

    def wait_for_pv(self, name, timeout=30.0):
        """Wait until a CA channel to `name` connects (the IOC has started),
        and check that this IOC is the server that answered."""
        import epics
        deadline = time.monotonic() + timeout
        pv = epics.PV(name, auto_monitor=False)
        try:
            while not pv.wait_for_connection(timeout=0.5):
                if not self.alive():
                    raise RuntimeError("IOC exited (rc %s) before %s connected\n%s"
                                       % (self.proc.poll(), name, self.log()[-4000:]))
                self.check_no_foreign_server()
                if time.monotonic() > deadline:
                    raise TimeoutError("%s did not connect within %.0f s\n%s"
                                       % (name, timeout, self.log()[-4000:]))
            server = pv.host or ""
            port = int(server.rsplit(":", 1)[1]) if ":" in server else None
            own = self.listening_ports()
            if port not in own:
                raise ForeignServerError(
                    "%s answered from %s, not from the IOC this test started (pid %d listens on %s): "
                    "another server on this machine serves it on the session's ports\n%s"
                    % (name, server, self.pid, sorted(own), self.log()[-4000:]))
        finally:
            pv.disconnect()

    def stop(self, timeout=15.0):
        """exit through the shell, then terminate, then kill. Returns the rc."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"exit\n")
                self.proc.stdin.flush()
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(5)
                self.returncode = self.proc.returncode
                self._close_log()
                raise AssertionError("IOC did not exit within %.0f s of 'exit'" % timeout)
        self.returncode = self.proc.returncode
        self._close_log()
        return self.returncode

    def _close_log(self):
        if self._log is not None:
            self._log.close()
            self._log = None

    def check_clean_exit(self):
        """The IOC ended with status 0 and its log shows no crash."""
        crash = CRASH_PATTERNS.search(self.log())
        assert self.returncode == 0 and not crash, (
            "IOC exit not clean: rc %s, crash line %r\n%s"
            % (self.returncode, crash.group(0) if crash else None, self.log()[-4000:]))

    def sockets(self):
        """The IOC's IPv4/IPv6 sockets: (proto, local ip, local port, remote ip,
        remote port, tcp state) from /proc/<pid>/net for its own inodes."""
        return self._sockets_of(self.pid)

    @staticmethod
    def _sockets_of(pid):
        inodes = _socket_inodes(pid)
        result = []
        for proto in ("tcp", "udp", "tcp6", "udp6"):
            try:
                rows = Path("/proc/%d/net/%s" % (pid, proto)).read_text().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                if fields[9] not in inodes:
                    continue
                lip, lport = _decode_addr(fields[1])
                rip, rport = _decode_addr(fields[2])
                result.append((proto, lip, lport, rip, rport, fields[3]))
        return result


def _decode_addr(text):
    hexip, hexport = text.split(":")
    port = int(hexport, 16)
    raw = bytes.fromhex(hexip)
    if len(raw) == 4:
        return socket.inet_ntop(socket.AF_INET, raw[::-1]), port
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
    return socket.inet_ntop(socket.AF_INET6, words), port


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for ioc in getattr(item, "_marlo_iocs", []):
            report.sections.append(("IOC log %s" % ioc.log_path, ioc.log()[-20000:]))


@pytest.fixture
def marlo_ioc(request, tmp_path):
    """Factory: marlo_ioc(st_cmd="st.cmd", cwd=iocBoot/iocMarloSim, macros={},
    wait_pv=None, timeout=30, wrapper=None) starts an IOC and returns its IocProcess.
    At teardown every IOC is stopped and must have exited cleanly."""
    started = []
    request.node._marlo_iocs = started

    def start(st_cmd="st.cmd", cwd=IOC_BOOT, macros=None, wait_pv=None, timeout=30.0,
              wrapper=None):
        if any(ioc.alive() for ioc in started):
            raise RuntimeError("one IOC at a time: the session's ports are shared")
        log = tmp_path / ("ioc%d.log" % len(started))
        ioc = IocProcess(st_cmd, cwd, macros, log, wrapper)
        started.append(ioc)
        ioc.start()
        if wait_pv:
            ioc.wait_for_pv(wait_pv, timeout)
        return ioc

    yield start
    errors = []
    for ioc in started:
        if ioc.proc is None:   # refused before it was started
            continue
        try:
            if ioc.returncode is None:
                ioc.stop()
            ioc.check_clean_exit()
        except AssertionError as e:
            errors.append(str(e))
    if errors:
        pytest.fail("\n".join(errors), pytrace=False)
