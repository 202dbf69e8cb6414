"""End to end: a bluesky count of 50 readings of the board's ophyd device
(tools/marlo_ophyd.py) against the example IOC; every reading's channels
belong to the one event whose pulse id it carries."""
import sys
import zlib

import numpy as np

from conftest import MARLO_TOP, pva_context
from test_events import Expected

sys.path.insert(0, str(MARLO_TOP / "tools"))
import marlo_ophyd  # noqa: E402


def test_bluesky_count_readings_are_whole_events(marlo_ioc):
    from bluesky import RunEngine
    from bluesky.plans import count

    marlo_ioc(macros={"MARLO_SIM_OPTIONS": "rate=120"}, wait_pv="MARLO:B0:Wf0")
    ctx = pva_context()
    try:
        board = marlo_ophyd.MarloBoard("MARLO:B0:", name="marlo", pva_context=ctx)
        board.wait_for_connection(timeout=20)
        assert int(board.fpga_version.get()) != 0
        events = []
        RE = RunEngine({})
        RE(count([board.event], num=50), lambda name, doc: events.append(doc) if name == "event" else None)
    finally:
        ctx.close()

    assert len(events) == 50
    expected = Expected()
    counters = []
    for doc in events:
        data = doc["data"]
        pulse = data["marlo_event_pulse_id"]
        counters.append(data["marlo_event_event_counter"])
        stamps = set(doc["timestamps"].values())
        assert len(stamps) == 1, "reading %d carries several stamps: %s" % (doc["seq_num"], stamps)
        for c in range(8):
            crc, integ = expected.of(pulse, c)
            wf = np.asarray(data["marlo_event_wf%d" % c], dtype=np.uint16)
            assert zlib.crc32(wf.tobytes()) == crc, "reading %d: wf%d is not pulse %d's" % (doc["seq_num"], c, pulse)
            assert data["marlo_event_integrals"][c] == integ, (doc["seq_num"], c)
    assert counters == sorted(set(counters)), "a reading repeated an event: %s" % counters
