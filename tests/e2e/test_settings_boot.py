"""End to end: the example IOC as an operator first sees it. Every setting
(the records its autosave request files list) equals its read-back, Power
good shows all rails good without alarm, and no record of the IOC is in
UDF or INVALID: the test lists those that are."""
from conftest import MARLO_TOP, wait_until

P = "MARLO:B0:"
# Alarm status and severity as CA gives them (the status menu has more
# choices than CA names).
UDF_ALARM, INVALID_ALARM = 17, 3
STAT_NAMES = {0: "NO_ALARM", 1: "READ", 2: "WRITE", 9: "COMM", 10: "TIMEOUT", 14: "LINK",
              15: "SOFT", 17: "UDF"}
SEVR_NAMES = {0: "NO_ALARM", 1: "MINOR", 2: "MAJOR", 3: "INVALID"}
REQUESTS = MARLO_TOP / "quarnApp" / "Db" / "marloRegisters_settings.req"


def settings():
    names = []
    for line in REQUESTS.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            assert line.startswith("$(P)") and line.endswith(".VAL"), line
            names.append(line[len("$(P)"):-len(".VAL")])
    return names


def records(ioc):
    out = ioc.run("dbl")
    return [line.strip() for line in out.splitlines() if line.strip().startswith(P)]


def test_example_ioc_boots_with_settings_on_the_board_and_no_record_in_alarm(marlo_ioc):
    ioc = marlo_ioc(wait_pv=P + "Acquire_RBV")
    import epics
    wait_until(lambda: epics.caget(P + "Acquire_RBV", use_monitor=False) == 1, 30,
               what="acquisition running")

    differ = []
    for name in settings():
        assert epics.caput(P + name + "_RBV.PROC", 1, wait=True, timeout=10) == 1, name
        setting = epics.caget(P + name, use_monitor=False)
        readback = epics.caget(P + name + "_RBV", use_monitor=False)
        if setting is None or readback is None or float(setting) != float(readback):
            differ.append("%s %r, read-back %r" % (name, setting, readback))
    assert not differ, "settings that differ from their read-back:\n  " + "\n  ".join(differ)

    assert epics.caget(P + "PwrGood", use_monitor=False) == 31
    assert epics.caget(P + "PwrGood.SEVR", use_monitor=False) == 0, "Power good in alarm"

    names = records(ioc)
    assert len(names) > 100, names
    stats = epics.caget_many([n + ".STAT" for n in names])
    sevrs = epics.caget_many([n + ".SEVR" for n in names])
    offenders = ["%s STAT %s SEVR %s" % (n, STAT_NAMES.get(st, st), SEVR_NAMES.get(sv, sv))
                 for n, st, sv in zip(names, stats, sevrs)
                 if st is None or sv is None or st == UDF_ALARM or sv == INVALID_ALARM]
    assert not offenders, "%d records in UDF or INVALID after boot:\n  %s" % (
        len(offenders), "\n  ".join(offenders))
