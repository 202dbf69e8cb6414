#!../../build/bin/marloIoc
# Example IOC: one simulated marlo board (board 0 on lane 0 of its card),
# its register records, 8 waveforms, 8 integrals and the calibration.
# Run from this directory:  ../../build/bin/marloIoc st.cmd
# Every setting below takes the caller's environment value when there is one.

# PV Access: the IOC executable brings its server, pvxs when the build found
# it (its QSRV serves the records, the module adds $(PREFIX)Event), else
# EPICS Base's pvAccess without the per-event PV; this script needs nothing
# else for either.
# Channel Access and PV Access stay on the loopback interface.
epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST",          "$(EPICS_CA_AUTO_ADDR_LIST=NO)")
epicsEnvSet("EPICS_CA_ADDR_LIST",               "$(EPICS_CA_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST",         "$(EPICS_CAS_INTF_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST",  "$(EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO)")
epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST",       "$(EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_PVA_AUTO_ADDR_LIST",         "$(EPICS_PVA_AUTO_ADDR_LIST=NO)")
epicsEnvSet("EPICS_PVA_ADDR_LIST",              "$(EPICS_PVA_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_PVAS_INTF_ADDR_LIST",        "$(EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "$(EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO)")
epicsEnvSet("EPICS_PVAS_BEACON_ADDR_LIST",      "$(EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1)")

epicsEnvSet("TOP",       "$(TOP=../..)")
epicsEnvSet("PREFIX",    "$(PREFIX=MARLO:B0:)")
epicsEnvSet("ADDR_MAP",  "$(ADDR_MAP=marloAddrMap.txt)")
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/quarnApp/Db")

# The simulated board 0 on lane 0, serving the board's exported address map.
# MARLO_SIM_OPTIONS takes "key=value,..." settings, e.g. "rate=120".
marloSimConfig(0, 0, "$(ADDR_MAP)", "$(MARLO_SIM_OPTIONS=)")

# Board 0, lane 0: board library (register prefix "Top") and data path.
vexQuarnDevConfig(0, 0, "$(ADDR_MAP)", "Top")

# REG_SCAN: period of the register read-backs ("Passive": only when processed).
# The settings take their defaults from the template's macros (see its
# header); a site restores its own with autosave (docs/using-marlo.md).
dbLoadTemplate("$(TOP)/quarnApp/Db/marloBoard.substitutions", "P=$(PREFIX),BOARD=0,LANE=0,SCAN=$(REG_SCAN=1 second)")

# Every setting (PINI YES) writes its value to the board here: the ADC
# rails come on, so Power good is good from boot on.
iocInit()

# Start acquisition through the operator's own control, so that every
# setting and its read-back agree from boot on: the event builder passes
# and is reset, then trigger 0 starts. Events flow from here on.
dbpf("$(PREFIX)Acquire", "1")

ShowAllQuarn(0)
