"""Save and restore through the shell: a dump of the writable registers of
the example IOC, loaded into a fresh IOC with vexLoadConfig, gives back the
same read-back of every register the dump lists, the Fixed-point ones
(Top.Integrators.Gain[n], Top.SystemRegs.TempAlertThreshold) included.
"""
import re

import epics

P = "MARLO:B0:"

# Settings away from their power-up values, through the shell and a client.
SHELL_SETTINGS = [
    ("Top.Integrators.Gain[3]", "-1.25"),
    ("Top.Integrators.Gain[6]", "0.0001220703125"),
    ("Top.AxiVersion.ScratchPad", "0x1234"),
    ("Top.SystemRegs.FanPwm", "40"),
]
CA_SETTINGS = [("TempAlert", 61.5), ("AdcCtrl1", 2)]
FIXED = ["Top.Integrators.Gain[3]", "Top.Integrators.Gain[6]", "Top.SystemRegs.TempAlertThreshold"]

LINE = re.compile(r"^(\S+) = (\S+)$")


def dump(ioc, path):
    """Dumps the writable registers, read from the board; path -> value text."""
    out = ioc.run("DumpVexVars 0 %s 1 1" % path, timeout=120)
    assert re.search(r"Dumped \d+ of \d+ registers", out), out
    values = {}
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            continue
        match = LINE.match(line)
        assert match, "not a loadable line: %r" % line
        values[match.group(1)] = match.group(2)
    return values


def start(marlo_ioc):
    return marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "FpgaVersion")


def test_dump_of_writable_registers_restores_every_register_it_lists(marlo_ioc, tmp_path):
    ioc = start(marlo_ioc)
    for path, value in SHELL_SETTINGS:
        out = ioc.run("SetVexVar 0 %s %s" % (path, value))
        assert "error" not in out.lower(), out
    for name, value in CA_SETTINGS:
        assert epics.caput(P + name, value, wait=True, timeout=10) == 1, name

    saved_file = tmp_path / "saved.cfg"
    saved = dump(ioc, saved_file)
    for path in FIXED:
        assert path in saved, "%s is not a loadable line of the dump" % path
    assert float(saved["Top.Integrators.Gain[3]"]) == -1.25
    assert float(saved["Top.SystemRegs.TempAlertThreshold"]) == 61.5
    ioc.stop()

    fresh = start(marlo_ioc)
    before = dump(fresh, tmp_path / "before.cfg")
    assert before["Top.Integrators.Gain[3]"] != saved["Top.Integrators.Gain[3]"]

    out = fresh.run("vexLoadConfig 0 %s" % saved_file, timeout=300)
    assert "Error parsing" not in out, out
    assert "not found" not in out, out
    assert "Read %d values" % len(saved) in out, out[-2000:]

    restored = dump(fresh, tmp_path / "restored.cfg")
    differ = ["%s: saved %s, restored %s" % (path, value, restored.get(path))
              for path, value in sorted(saved.items()) if restored.get(path) != value]
    assert not differ, "%d of %d registers differ:\n%s" % (len(differ), len(saved),
                                                             "\n".join(differ[:40]))
