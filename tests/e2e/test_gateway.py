"""End to end: two IOCs behind p4p's PVA gateway (python -m p4p.gw), all on
loopback, each IOC with ports of its own. A client that keeps up reaches
both boards' $(P)Event through the gateway alone: the structure as the IOC
serves it, the user tag (= pulse id) of every update, and every event at
120 Hz that the gateway passes on. The gateway keeps a queue of 4 for its
one upstream subscription, so a pause of its own of more than about 33 ms
on a loaded machine loses events inside it; those gaps come with no change
in the IOC's counts in drops, and are tolerated up to 1 %."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import IOC_BOOT, LOOPBACK_ENV, IocProcess, free_port, wait_until
from test_event_completeness import DROPS

RATE = 120
RUN_SECONDS = 10.0
FIELDS = {"pulseId", "eventCounter", "timeStamp", "alarm", "wf0", "wf1", "wf2", "wf3", "wf4",
          "wf5", "wf6", "wf7", "integrals", "drops"}


def ports():
    """A CA port and a PVA TCP and UDP port pair, free on 127.0.0.1."""
    chosen = set()
    while len(chosen) < 3:
        chosen.add(free_port())
    ca, tcp, udp = sorted(chosen)
    return {"EPICS_CA_SERVER_PORT": str(ca), "EPICS_CAS_SERVER_PORT": str(ca),
            "EPICS_CA_REPEATER_PORT": str(free_port()),
            "EPICS_PVA_SERVER_PORT": str(tcp), "EPICS_PVAS_SERVER_PORT": str(tcp),
            "EPICS_PVA_BROADCAST_PORT": str(udp), "EPICS_PVAS_BROADCAST_PORT": str(udp)}


class Updates:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = []
        self.first = None

    def __call__(self, v):
        if isinstance(v, Exception) or int(v.eventCounter) == 0:
            return
        with self.lock:
            if self.first is None:
                self.first = v
            self.rows.append((int(v.eventCounter), int(v.pulseId), int(v.timeStamp.userTag),
                              int(v.timeStamp.nanoseconds), len(v.wf0),
                              sum(int(v.drops[d]) for d in DROPS)))

    def copy(self):
        with self.lock:
            return list(self.rows)


@pytest.fixture
def two_iocs_behind_a_gateway(tmp_path):
    iocs, gw, gw_log = [], None, None
    try:
        upstream = []
        for name in ("A0", "B0"):
            own = ports()
            macros = dict(own, PREFIX="MARLO:%s:" % name, MARLO_SIM_OPTIONS="rate=%d" % RATE)
            ioc = IocProcess("st.cmd", IOC_BOOT, macros, tmp_path / ("ioc%s.log" % name))
            iocs.append(ioc.start())
            upstream.append("127.0.0.1:%s" % own["EPICS_PVAS_BROADCAST_PORT"])
        for ioc in iocs:
            ioc.run("echo started", timeout=60)
        down_tcp, down_udp = free_port(), free_port()
        config = {
            "version": 2,
            "clients": [{"name": "iocs", "provider": "pva", "addrlist": " ".join(upstream),
                         "autoaddrlist": False, "bcastport": free_port()}],
            "servers": [{"name": "clients", "clients": ["iocs"], "interface": ["127.0.0.1"],
                         "addrlist": "127.0.0.1", "autoaddrlist": False,
                         "serverport": down_tcp, "bcastport": down_udp,
                         "statusprefix": "GW:TEST:"}],
        }
        conf_file = tmp_path / "gw.json"
        conf_file.write_text(json.dumps(config))
        env = {k: v for k, v in os.environ.items() if not k.startswith("EPICS_")}
        env.update(LOOPBACK_ENV)
        gw_log = open(tmp_path / "gw.log", "wb")
        gw = subprocess.Popen([sys.executable, "-m", "p4p.gw", str(conf_file)], env=env,
                              stdout=gw_log, stderr=subprocess.STDOUT)
        client = {"EPICS_PVA_ADDR_LIST": "127.0.0.1", "EPICS_PVA_AUTO_ADDR_LIST": "NO",
                  "EPICS_PVA_BROADCAST_PORT": str(down_udp),
                  "EPICS_PVA_SERVER_PORT": str(down_tcp)}
        yield iocs, gw, client
    finally:
        if gw:
            gw.terminate()
            try:
                gw.wait(10)
            except subprocess.TimeoutExpired:
                gw.kill()
                gw.wait()
        if gw_log:
            gw_log.close()
        for ioc in iocs:
            ioc.stop()
        for ioc in iocs:
            ioc.check_clean_exit()


def test_every_event_of_two_iocs_reaches_a_client_through_the_gateway(two_iocs_behind_a_gateway):
    from p4p.client.thread import Context
    iocs, gw, client = two_iocs_behind_a_gateway
    ctx = Context("pva", conf=client, useenv=False)
    logs = {name: Updates() for name in ("A0", "B0")}
    subs = []
    try:
        for name, log in logs.items():
            subs.append(ctx.monitor("MARLO:%s:Event" % name, log,
                                    request="record[queueSize=1024]field()", notify_disconnect=True))
        wait_until(lambda: all(log.copy() for log in logs.values()), 60,
                   what=lambda: "first updates through the gateway (gateway %s)" % (
                       "running" if gw.poll() is None else "exited %s" % gw.poll()))
        started = time.monotonic()
        wait_until(lambda: time.monotonic() - started >= RUN_SECONDS, RUN_SECONDS + 5,
                   interval=0.2, what="the run")
    finally:
        for s in subs:
            s.close()
        ctx.close()

    for name, log in logs.items():
        rows = log.copy()
        value = log.first
        assert value.getID() == "marlo:event/1.1", value.getID()
        assert FIELDS <= set(value.keys()), sorted(value.keys())
        counters = [r[0] for r in rows]
        assert all(b > a for a, b in zip(counters, counters[1:])), "%s: repeated or back" % name
        # The IOC lost nothing and withheld nothing from the gateway.
        assert rows[-1][5] == rows[0][5], (name, rows[0], rows[-1])
        gaps = [(a, b) for a, b in zip(counters, counters[1:]) if b != a + 1]
        lost = sum(b - a - 1 for a, b in gaps)
        print("%s: %d updates through the gateway, %d lost in the gateway (%s)"
              % (name, len(rows), lost, gaps[:5]))
        assert lost <= 0.01 * (counters[-1] - counters[0] + 1), (
            "%s: %d gaps through the gateway, first %s" % (name, len(gaps), gaps[:5]))
        assert len(rows) >= RUN_SECONDS * RATE * 0.8, (name, len(rows))
        wrong = [r for r in rows if r[2] != r[1] or (r[3] & 0x1FFFF) != r[1]]
        assert not wrong, "%s: user tag not the pulse id: %s" % (name, wrong[:3])
        assert {r[4] for r in rows} == {4096}, name
