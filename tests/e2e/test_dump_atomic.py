"""A register dump replaces its file whole or not at all: an IOC killed
(SIGKILL) in the middle of a dump leaves the earlier dump byte for byte.

The dump reads every register from the board (fForceRead) while each
register answer comes 5 ms late, so that it lasts long enough to be caught
in the middle: the IOC is killed once the new file beside the target holds
part of a dump.
"""
import os
import signal
import time

from conftest import wait_until

P = "MARLO:B0:"


def unfinished(target):
    return sorted(target.parent.glob(target.name + ".tmp.*"))


def test_kill_during_a_dump_leaves_the_earlier_dump_intact(marlo_ioc, request, tmp_path):
    ioc = marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "FpgaVersion")
    target = tmp_path / "registers.txt"
    out = ioc.run("DumpVexVars 0 %s 0 1" % target, timeout=120)
    assert "Dumped" in out, out
    earlier = target.read_bytes()
    assert earlier.count(b"\n") > 1000, "the first dump is short: %r" % earlier[:200]

    ioc.run("marloSimFault 0 regDelay 5")
    ioc.send("DumpVexVars 0 %s 0 1" % target)

    # Part of the new dump is on the disk (beside the target, or in it when
    # the dump writes in place): kill now.
    def partly_written():
        files = unfinished(target)
        if files:
            return files[0].stat().st_size > 2000
        return 2000 < target.stat().st_size < len(earlier)
    wait_until(partly_written, 60, what="a dump in progress")
    os.kill(ioc.pid, signal.SIGKILL)
    ioc.proc.wait(10)
    # Killed on purpose: not an unclean exit for the fixture to report.
    request.node._marlo_iocs.remove(ioc)
    ioc.returncode = ioc.proc.returncode
    ioc._close_log()

    assert target.read_bytes() == earlier, "the earlier dump was changed by the killed one"
    # The killed dump's own file is left beside it, never under the target's name.
    assert unfinished(target), "no unfinished file: the dump was not caught in the middle"
