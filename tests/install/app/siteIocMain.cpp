// A site IOC: Base, the PVA server, the marlo module and its twin from the
// installed marloIoc.dbd, registered dynamically, then the start-up script
// and the shell.
#include <cstdio>

#include "dbAccess.h"
#include "epicsExit.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"

#include "quarn/Version.h"

#include "marloQuarnVersion.h"
#include "vexQuarnDev.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s st.cmd\n", argv[0]);
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("siteIoc: marlo support %s, %s\n", marloQuarnVersion(), quarn::Version::current().c_str());
    if (dbLoadDatabase("marloIoc.dbd", SITE_MARLO_DBD_DIR, nullptr) != 0 ||
        registerAllRecordDeviceDrivers(pdbbase) != 0) {
        fprintf(stderr, "siteIoc: cannot load or register marloIoc.dbd from %s\n", SITE_MARLO_DBD_DIR);
        return 1;
    }
    iocshRegisterCommon();
    if (iocsh(argv[1]) != 0) {
        fprintf(stderr, "siteIoc: %s failed\n", argv[1]);
        return 1;
    }
    // The module's registry answers through its installed header.
    printf("siteIoc: board 0 %s, board 1 %s\n",
           vexQuarnDev::QuarnFindByBoard(0) ? "configured" : "missing",
           vexQuarnDev::QuarnFindByBoard(1) ? "configured" : "missing");
    iocsh(nullptr);
    epicsExit(0);
    return 0;
}
