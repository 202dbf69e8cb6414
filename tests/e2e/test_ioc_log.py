"""The module's errors and state changes reach the IOC's log server.

The test listens on a socket of its own on 127.0.0.1 and gives its port to
the IOC's log client (EPICS_IOC_LOG_INET, EPICS_IOC_LOG_PORT, iocLogInit in
the start-up). A board that goes silent must show its offline line there,
as on the console; the board coming back shows its online line."""
import re
import socket
import threading
import time

from conftest import IOC_BOOT, wait_until

OFFLINE = "vexQuarnLib: board 0 stopped answering ("
ONLINE = "vexQuarnLib: board 0 answers again"


class LogServer:
    """Accepts the IOC's log client and keeps everything it sends."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self._lock = threading.Lock()
        self._text = ""
        self.connections = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            assert peer[0] == "127.0.0.1", peer
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        conn.settimeout(0.2)
        with conn:
            while not self._stop:
                try:
                    data = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                with self._lock:
                    self._text += data.decode(errors="replace")

    def text(self):
        with self._lock:
            return self._text

    def close(self):
        self._stop = True
        self.sock.close()
        self._thread.join(5)


def test_offline_and_online_lines_reach_the_log_server(marlo_ioc, tmp_path):
    server = LogServer()
    try:
        st = tmp_path / "st_log.cmd"
        # The example IOC, then the log client (Base starts it only when asked).
        st.write_text("< st.cmd\niocLogInit()\n")
        ioc = marlo_ioc(st_cmd=st, cwd=IOC_BOOT,
                        macros={"EPICS_IOC_LOG_INET": "127.0.0.1",
                                "EPICS_IOC_LOG_PORT": server.port,
                                "REG_SCAN": "1 second"},
                        wait_pv="MARLO:B0:FpgaVersion")
        wait_until(lambda: server.connections > 0, 20, what="the IOC's log client to connect")

        start = ioc.send("marloSimFault 0 silent 1")
        # The read-backs scanned once a second meet the silent board.
        ioc.wait_for_log(re.escape(OFFLINE), timeout=30, start=start)
        wait_until(lambda: OFFLINE in server.text(), 30,
                   what=lambda: "the offline line at the log server; it has:\n" + server.text()[-2000:])
        line = next(l for l in server.text().splitlines() if OFFLINE in l)
        assert "its register access fails at once until it answers again" in line, line

        ioc.send("marloSimFault 0 clear 1")
        wait_until(lambda: ONLINE in server.text(), 30,
                   what=lambda: "the online line at the log server; it has:\n" + server.text()[-2000:])
        # Both lines once each on the console too, as before.
        console = ioc.log(start)
        assert console.count(OFFLINE) == 1, console[-3000:]
        assert console.count(ONLINE) == 1, console[-3000:]
        # Debug traces and reports stay on the console only.
        assert "ShowAllQuarn" not in server.text()
        assert "\tQuarn /dev/datadev_0 is installed on board 0" not in server.text()
    finally:
        ioc_text = server.text()
        server.close()
    assert ioc_text
