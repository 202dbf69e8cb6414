"""A server outside the test session on the session's ports: the fixture
refuses to start its IOC and names the port and the process, at once,
instead of letting a test's clients time out or talk to that server."""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import (IOC_BOOT, LOOPBACK_ENV, MARLO_IOC, SESSION_PORTS, ForeignServerError,
                      foreign_port_holders, wait_until)

PREFIX = "MARLO:B0:"

# A process outside this session's process tree (setsid -f: its parent
# exits at once), holding the session's ports.
FOREIGN = {
    # Another IOC serving the same records on the same ports.
    "an IOC of another session": "sleep 60 | exec {ioc} st.cmd",
    # Anything else that took the PV Access server port.
    "a socket on the PVA server port": "exec {python} -c \"{socket_holder}\"",
}
SOCKET_HOLDER = ("import socket, time; s = socket.socket(); "
                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                 "s.bind(('127.0.0.1', {port})); s.listen(); time.sleep(60)")


@pytest.fixture
def foreign(tmp_path):
    started = []

    def start(kind):
        holder = SOCKET_HOLDER.format(port=SESSION_PORTS["EPICS_PVAS_SERVER_PORT"])
        shell = FOREIGN[kind].format(ioc=MARLO_IOC, python=sys.executable, socket_holder=holder)
        env = dict(os.environ, **LOOPBACK_ENV, **SESSION_PORTS)
        log = open(tmp_path / "foreign.log", "wb")
        out = subprocess.run(["setsid", "-f", "sh", "-c", 'echo $$; exec >&2; ' + shell], cwd=IOC_BOOT, env=env,
                             stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, timeout=10)
        started.append(int(out.stdout.split()[0]))
        return wait_until(foreign_port_holders, 30, what="the foreign server to bind its ports")

    yield start
    for session in started:
        try:
            os.killpg(session, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.mark.parametrize("kind", sorted(FOREIGN))
def test_a_foreign_server_on_the_session_ports_fails_the_start_at_once(marlo_ioc, foreign, kind):
    holders = foreign(kind)
    started = time.monotonic()
    with pytest.raises(ForeignServerError) as error:
        marlo_ioc(wait_pv=PREFIX + "FpgaVersion")
    assert time.monotonic() - started < 10, "the refusal took %.0f s" % (time.monotonic() - started)
    text = str(error.value)
    assert all("pid %d" % pid in text and " %d:" % port in text for _, port, pid, _ in holders), text
