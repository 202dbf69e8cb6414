// marloIoc: the IOC executable. Loads base, the PVA server (QSRV), the marlo
// support module and the simulated board, registers them with dbCore's
// dynamic registration, runs the start-up script and then the IOC shell.
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "dbAccess.h"
#include "epicsExit.h"
#include "errlog.h"
#include "epicsVersion.h"
#include "epicsThread.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"

#include "quarn/Version.h"

#include "loopbackDefaults.h"
#include "marloQuarnVersion.h"

namespace {

std::string executableDir(const char* argv0)
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
    std::string::size_type slash = exe.rfind('/');
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

void usage(const char* argv0)
{
    printf("Usage: %s [-n] [st.cmd]\n"
           "  st.cmd  start-up script run by the IOC shell\n"
           "  -n      do not start the interactive shell after the script\n", argv0);
}

}  // namespace

int main(int argc, char* argv[])
{
    bool interactive = true;
    const char* script = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0) {
            interactive = false;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(argv[0]);
            return 0;
        } else if (!script) {
            script = argv[i];
        } else {
            usage(argv[0]);
            return 1;
        }
    }

    // Line by line even into a pipe or log file, so that console lines keep
    // their order with standard error and reach a log as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // The module's errors go through errlog, some with long paths or texts:
    // room for lines of 1 KiB (the default cuts them at 255 characters),
    // set before anything logs.
    errlogInit2(64 * 1024, 1024);

    printf("marloIoc: marlo support %s, %s, EPICS %s\n", marloQuarnVersion(),
           quarn::Version::current().c_str(), EPICS_VERSION_FULL);

    // This executable serves the simulated board: unless the caller chose
    // otherwise, keep every CA and PVA socket on the loopback interface.
    marloSetLoopbackDefaults();

    // bin/marloIoc in the build tree, bin/<arch>/marloIoc in an install
    // (whose marloIoc.dbd has its includes expanded).
    const std::string exeDir = executableDir(argv[0]);
    const std::string dbdPath = exeDir + "/../dbd:" + exeDir + "/../../dbd:" + MARLO_EPICS_DBD_DIR;
    if (dbLoadDatabase("marloIoc.dbd", dbdPath.c_str(), nullptr) != 0) {
        fprintf(stderr, "marloIoc: cannot load marloIoc.dbd from %s\n", dbdPath.c_str());
        return 1;
    }
    if (registerAllRecordDeviceDrivers(pdbbase) != 0) {
        fprintf(stderr, "marloIoc: registration of record and device support failed\n");
        return 1;
    }
    // The shell's own commands (iocInit, dbLoadRecords, epicsEnvSet, dbpr ...):
    // dynamic registration, unlike a generated registerRecordDeviceDriver,
    // does not register them.
    iocshRegisterCommon();

    int status = 0;
    if (script) {
        status = iocsh(script);
        if (status != 0)
            fprintf(stderr, "marloIoc: start-up script %s failed\n", script);
    }
    if (interactive) {
        iocsh(nullptr);
    } else if (status == 0) {
        for (;;)
            epicsThreadSleep(1000.0);
    }
    epicsExit(status);
    return status;
}
