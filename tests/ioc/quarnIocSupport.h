// Helpers of the in-process IOC tests of the device registry, the shell
// commands and the scalar records (epicsUnitTest style: testPlan/testDone).
#ifndef QUARN_IOC_SUPPORT_H
#define QUARN_IOC_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "dbAccess.h"
#include "dbLock.h"
#include "dbUnitTest.h"
#include "devSup.h"
#include "epicsUnitTest.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"

#include "capturedOutput.h"
#include "quarnRecords.h"

namespace quarntest {

inline std::string testDbFile(const char* name)
{
    const std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/db/" + name;
}

// Base, the module and the simulated board, registered the way the IOC
// executable registers them.
inline void loadDefinitions()
{
    testdbPrepare();
    testdbReadDatabase("base.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloQuarn.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloSim.dbd", MARLO_DBD_DIR, nullptr);
    testOk(registerAllRecordDeviceDrivers(pdbbase) == 0, "registerAllRecordDeviceDrivers");
}

// Runs one line through the real IOC shell.
inline int shell(const std::string& line)
{
    return iocshCmd(line.c_str());
}

using ::CapturedOutput;
using ::countOf;

// Passes when text holds needle `times` times; prints both otherwise.
inline void testContains(const std::string& text, const std::string& needle, size_t times,
                         const std::string& what)
{
    const size_t found = countOf(text, needle);
    testOk(found == times, "%s: \"%s\" %zu time(s)", what.c_str(), needle.c_str(), times);
    if (found != times)
        testDiag("found %zu time(s) in:\n%s", found, text.c_str());
}

// Passes when the needles appear in this order.
inline void testInOrder(const std::string& text, const std::initializer_list<std::string>& needles,
                        const std::string& what)
{
    size_t at = 0;
    for (const std::string& needle : needles) {
        const size_t found = text.find(needle, at);
        if (found == std::string::npos) {
            testFail("%s: \"%s\" missing or out of order in:\n%s", what.c_str(), needle.c_str(),
                     text.c_str());
            return;
        }
        at = found + needle.size();
    }
    testPass("%s: %zu lines in order", what.c_str(), needles.size());
}

// Calls the read or write routine of a record's entry table directly, under
// the record's lock, and returns its status.
inline long callDeviceIo(const char* recordName)
{
    dbCommon* prec = testdbRecordPtr(recordName);
    const QuarnDset* pdset = reinterpret_cast<const QuarnDset*>(prec->dset);
    dbScanLock(prec);
    const long status = pdset->read_write(prec);
    // Outside processing nothing would reset what the routine raised.
    prec->nsta = 0;
    prec->nsev = 0;
    dbScanUnlock(prec);
    return status;
}

// Puts one long to a field (processing the record as a client's put does),
// without a test line; returns dbPutField's status.
inline long putLong(const char* pv, epicsInt32 value)
{
    DBADDR addr;
    if (dbNameToAddr(pv, &addr) != 0)
        return -1;
    return dbPutField(&addr, DBR_LONG, &value, 1);
}

// Processes a record through its PROC field, without a test line (for use
// while output is captured); returns the processing's status.
inline long processRecord(const char* recordName)
{
    DBADDR addr;
    const std::string pv = std::string(recordName) + ".PROC";
    if (dbNameToAddr(pv.c_str(), &addr) != 0)
        return -1;
    const epicsInt32 one = 1;
    return dbPutField(&addr, DBR_LONG, &one, 1);
}

}  // namespace quarntest

#endif
