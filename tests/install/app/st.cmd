# Two marlo boards on two simulated cards (board 0 on lane 0, board 1 on
# lane 2, each with its own firmware version), records from this
# application's own substitutions. MARLO is the module top.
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

iocshLoad("$(MARLO)/iocsh/marloSim.iocsh", "BOARD=0,LANE=0,SIM_OPTIONS=fwVersion=0x01020300")
iocshLoad("$(MARLO)/iocsh/marloSim.iocsh", "BOARD=1,LANE=2,SIM_OPTIONS=fwVersion=0x01020301")
vexQuarnDevConfig(0, 0, "$(MARLO)/addrmap/marloAddrMap.txt", "Top")
vexQuarnDevConfig(1, 2, "$(MARLO)/addrmap/marloAddrMap.txt", "Top")

epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(MARLO)/db")
dbLoadTemplate("siteBoards.substitutions")
iocInit()
