# One board through the module's own start-up snippets: the twin, then the
# device and the board's records (marloBoard.substitutions). MARLO is the
# module top.
epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST",  "$(EPICS_CA_AUTO_ADDR_LIST=NO)")
epicsEnvSet("EPICS_CA_ADDR_LIST",       "$(EPICS_CA_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "$(EPICS_CAS_INTF_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "$(EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO)")
epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "$(EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_PVA_AUTO_ADDR_LIST", "$(EPICS_PVA_AUTO_ADDR_LIST=NO)")
epicsEnvSet("EPICS_PVA_ADDR_LIST",      "$(EPICS_PVA_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_PVAS_INTF_ADDR_LIST", "$(EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1)")
epicsEnvSet("EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "$(EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO)")
epicsEnvSet("EPICS_PVAS_BEACON_ADDR_LIST", "$(EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1)")

iocshLoad("$(MARLO)/iocsh/marloSim.iocsh", "BOARD=1,LANE=5")
iocshLoad("$(MARLO)/iocsh/marloBoard.iocsh", "BOARD=1,LANE=5,ADDR_MAP=$(MARLO)/addrmap/marloAddrMap.txt,SCAN=Passive")
iocInit()
