// Helpers of the in-process IOC tests of the device registry, the shell
// commands and the scalar records (epicsUnitTest style: testPlan/testDone).
// Scalar records complete their register access asynchronously: the put
// and process helpers here wait for that completion.
#ifndef QUARN_IOC_SUPPORT_H
#define QUARN_IOC_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "dbAccess.h"
#include "dbChannel.h"
#include "dbNotify.h"
#include "epicsEvent.h"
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

// Puts value (of DBR type dbrType) to the field pv names, processing the
// record as a client's put with completion does, and waits until the record
// has completed, its register access on the board's worker thread included.
// Returns the status of that access (0, -1, -2). A record without binding
// or board library processes at once and gives its processing status;
// -1 when pv names no field.
inline long putAndWait(const char* pv, short dbrType, const void* value)
{
    struct Request {
        processNotify notify;
        epicsEventId done;
        short dbrType;
        const void* value;
    };
    dbChannel* chan = dbChannelCreate(pv);
    if (!chan)
        return -1;
    if (dbChannelOpen(chan) != 0) {
        dbChannelDelete(chan);
        return -1;
    }
    const quarn_info_t* pInfo = quarn_binding(dbChannelRecord(chan));
    if (!pInfo || !pInfo->m_pQuarnLib) {
        const long status = dbChannelPutField(chan, dbrType, value, 1);
        dbChannelDelete(chan);
        return status;
    }
    Request request{};
    request.done = epicsEventMustCreate(epicsEventEmpty);
    request.dbrType = dbrType;
    request.value = value;
    request.notify.requestType = putProcessRequest;
    request.notify.chan = chan;
    request.notify.usrPvt = &request;
    request.notify.putCallback = [](processNotify* notify, notifyPutType) -> int {
        const Request* r = static_cast<const Request*>(notify->usrPvt);
        return dbChannelPut(notify->chan, r->dbrType, r->value, 1) == 0 ? 1 : 0;
    };
    request.notify.doneCallback = [](processNotify* notify) {
        epicsEventMustTrigger(static_cast<Request*>(notify->usrPvt)->done);
    };
    dbProcessNotify(&request.notify);
    epicsEventMustWait(request.done);
    epicsEventDestroy(request.done);
    dbChannelDelete(chan);
    return pInfo->m_io.status;
}

// Puts one long to a field, processing the record as a client's put with
// completion does; no test line. Returns putAndWait's status.
inline long putLong(const char* pv, epicsInt32 value)
{
    return putAndWait(pv, DBR_LONG, &value);
}

// Processes a record and waits for it to complete; no test line (for use
// while output is captured). Returns putAndWait's status.
inline long processRecord(const char* recordName)
{
    const epicsInt32 one = 1;
    return putAndWait((std::string(recordName) + ".PROC").c_str(), DBR_LONG, &one);
}

// A test line for a put that completes with the register written.
inline void testPutOk(const char* pv, epicsInt32 value)
{
    const long status = putAndWait(pv, DBR_LONG, &value);
    testOk(status == 0, "put %s = %d completes with status 0 (got %ld)", pv, value, status);
}
inline void testPutOk(const char* pv, long long value)
{
    const epicsInt64 v = value;
    const long status = putAndWait(pv, DBR_INT64, &v);
    testOk(status == 0, "put %s = %lld completes with status 0 (got %ld)", pv, value, status);
}
inline void testPutOk(const char* pv, double value)
{
    const long status = putAndWait(pv, DBR_DOUBLE, &value);
    testOk(status == 0, "put %s = %g completes with status 0 (got %ld)", pv, value, status);
}

}  // namespace quarntest

#endif
