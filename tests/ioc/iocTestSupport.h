// Helpers of the in-process IOC tests (GoogleTest over dbUnitTest's IOC
// life cycle): boot an IOC with the module and the simulated board, run
// shell lines, read and put record fields, build data sub-frames, and
// compare console text. Register records complete their access
// asynchronously: the put and process helpers wait for that completion.
//
// Each test case (or each fixture class, where the cases of a group only
// read what its boot made) has an IOC of its own, a TestIoc: definitions
// loaded, the case's boards and records, iocInit, then shutdown and the
// database freed. The IOC's shutdown releases the module's boards and the
// simulated cards, so any case runs alone and in any order.
#ifndef QUARN_TEST_IOC_TEST_SUPPORT_H
#define QUARN_TEST_IOC_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbAccess.h"
#include "dbChannel.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "dbStaticLib.h"
#include "dbUnitTest.h"
#include "epicsEvent.h"
#include "epicsTime.h"
#include "epicsTimer.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"
#include "waveformRecord.h"

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Pool.h"

#include "EventPublisher.h"

#include "crashReport.h"
#include "LibraryBase.h"
#include "MarloSim.h"
#include "capturedOutput.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"
#include "vexQuarnLib.h"

namespace quarn_test {

using quarn::interfaces::stream::FramePtr;

// ---- the IOC -------------------------------------------------------------

// The records' databases of these tests live in tests/ioc/db.
inline std::string dbFile(const char* name)
{
    const std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/db/" + name;
}

// Base, the module and the simulated board, registered the way the IOC
// executable registers them; `more` (e.g. pvxsIoc.dbd) read after Base's.
inline void loadDefinitions(std::initializer_list<const char*> more = {})
{
    errlogWithLongLines();
    testdbPrepare();
    testdbReadDatabase("base.dbd", MARLO_DBD_DIR, nullptr);
    for (const char* dbd : more)
        testdbReadDatabase(dbd, MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloQuarn.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloSim.dbd", MARLO_DBD_DIR, nullptr);
    ASSERT_EQ(0, registerAllRecordDeviceDrivers(pdbbase));
}

inline void loadRecords(const char* file, const std::string& macros = "")
{
    testdbReadDatabase(dbFile(file).c_str(), nullptr, macros.empty() ? nullptr : macros.c_str());
}

// Runs one line through the real IOC shell; the shell's status (non-zero:
// the command set an error).
inline int shellStatus(const std::string& line)
{
    return iocshCmd(line.c_str());
}

// Runs one line that must succeed.
inline void shell(const std::string& line)
{
    ASSERT_EQ(0, shellStatus(line)) << line;
}

// A simulated board on (board, lane) serving the board's address map.
inline void configureSimBoard(unsigned board, unsigned lane, const std::string& options = "")
{
    shell("marloSimConfig(" + std::to_string(board) + ", " + std::to_string(lane) + ", \"" +
          MARLO_ADDR_MAP + "\", \"" + options + "\")");
}

inline void configureDevice(unsigned board, unsigned lane, const std::string& prefix = "marlo")
{
    shell("vexQuarnDevConfig(" + std::to_string(board) + ", " + std::to_string(lane) + ", \"" +
          MARLO_ADDR_MAP + "\", \"" + prefix + "\")");
}

// A simulated board and the device of the module that serves it.
inline void configureBoard(unsigned board, unsigned lane, const std::string& simOptions = "")
{
    configureSimBoard(board, lane, simOptions);
    configureDevice(board, lane);
}

// An integral longin (tests/ioc/db/acqLongin.db) <prefix>INT<n> bound to
// integral n of board `board` on lane 0.
inline void loadIntegral(const std::string& prefix, unsigned board, unsigned n)
{
    const std::string index = std::to_string(n);
    testdbReadDatabase(dbFile("acqLongin.db").c_str(), nullptr,
                       ("P=" + prefix + ",R=INT" + index + ",INP=B" + std::to_string(board) +
                        " L0 Top.Integrators.AdcIntegral[" + index + "]")
                           .c_str());
}

// The IOC of one test, from its definitions to its database freed.
// Constructed: Base, the module and the simulated board registered; the
// test then configures boards, loads records and calls start(). Destroyed
// (or stop()): the IOC shut down, which releases the module's boards and
// stops the simulated cards; one that never started has them released as
// the process's exit handlers would. The module's shell variables are put
// back as they were, so no setting of one test reaches the next.
class TestIoc {
public:
    explicit TestIoc(std::initializer_list<const char*> moreDefinitions = {})
        : debugDev_(DEBUG_VEX_QUARN_DEV), debugLib_(DEBUG_VEX_QUARN_LIB),
          debugRecords_(DEBUG_QUARN_RECORDS), poolMax_(marloEventPoolMax),
          queueMax_(marloEventQueueMax), mapBlockMiB_(marloMapBlockMiB)
    {
        loadDefinitions(moreDefinitions);
    }
    ~TestIoc() { stop(); }
    TestIoc(const TestIoc&) = delete;
    TestIoc& operator=(const TestIoc&) = delete;

    void start()
    {
        testIocInitOk();
        running_ = true;
    }
    bool running() const { return running_; }

    // The IOC shut down, its records not freed yet (what a test checks
    // between the two).
    void shutdown()
    {
        if (running_) {
            testIocShutdownOk();
            running_ = false;
            shutDown_ = true;
        }
    }

    void stop()
    {
        if (freed_)
            return;
        freed_ = true;
        shutdown();
        if (!shutDown_) {
            vexQuarnDev::ReleaseAll();
            marlo::sim::stopAllCards();
        }
        // The shell's tables too, as the shutdown of an IOC that ran frees
        // them: the registry forgets their names, and a command registered
        // again into tables that still hold it would stay unknown.
        iocshFree();
        testdbCleanup();
        DEBUG_VEX_QUARN_DEV = debugDev_;
        DEBUG_VEX_QUARN_LIB = debugLib_;
        DEBUG_QUARN_RECORDS = debugRecords_;
        marloEventPoolMax = poolMax_;
        marloEventQueueMax = queueMax_;
        marloMapBlockMiB = mapBlockMiB_;
    }

private:
    const int debugDev_, debugLib_, debugRecords_, poolMax_, queueMax_, mapBlockMiB_;
    bool running_ = false;
    bool shutDown_ = false;
    bool freed_ = false;
};

#if defined(__SANITIZE_THREAD__)
// EPICS's timer queue manager takes its own mutex, then its singleton's
// guard, when a queue is made (callbackInit at iocInit), and the two in the
// other order when the last queue goes (callbackCleanup at iocShutdown
// destroys the manager): ThreadSanitizer reports that pair as a lock-order
// inversion, which it is not, as nothing makes a queue while the last one
// goes. One queue made before main and kept for the whole run, in every
// test that includes this file, keeps the manager alive, so the second
// order never occurs and every lock-order report left is one to mend.
inline const epicsTimerQueueId keptTimerQueue = epicsTimerQueueAllocate(0, epicsThreadPriorityMin);
#endif

// The test's main. It must be the executable's own: libdbCore of some EPICS
// Base builds exports a main (its ascheck tool's), which the linker would
// otherwise take before GoogleTest's.
// environment: a binary's shared IOC; none where each case boots its own.
inline int runTests(int argc, char** argv, ::testing::Environment* environment = nullptr)
{
    ::testing::InitGoogleTest(&argc, argv);
    reportCrashes();
    if (environment)
        ::testing::AddGlobalTestEnvironment(environment);
    return RUN_ALL_TESTS();
}

// ---- record fields -------------------------------------------------------

template <typename T> struct DbrTypeOf;
template <> struct DbrTypeOf<epicsInt32> { static const short value = DBR_LONG; };
template <> struct DbrTypeOf<epicsUInt32> { static const short value = DBR_ULONG; };
template <> struct DbrTypeOf<epicsInt64> { static const short value = DBR_INT64; };
template <> struct DbrTypeOf<double> { static const short value = DBR_DOUBLE; };

// A field read through dbGetField (under the record's lock, as clients do).
template <typename T> T getField(const std::string& pv)
{
    DBADDR addr;
    T value{};
    long n = 1;
    EXPECT_EQ(0, dbNameToAddr(pv.c_str(), &addr)) << pv;
    EXPECT_EQ(0, dbGetField(&addr, DbrTypeOf<T>::value, &value, nullptr, &n, nullptr)) << pv;
    return value;
}

inline long getLong(const std::string& pv) { return getField<epicsInt32>(pv); }
inline epicsUInt32 getULong(const std::string& pv) { return getField<epicsUInt32>(pv); }
inline epicsInt64 getInt64(const std::string& pv) { return getField<epicsInt64>(pv); }
inline double getDouble(const std::string& pv) { return getField<double>(pv); }

inline std::string getString(const std::string& pv)
{
    DBADDR addr;
    char value[MAX_STRING_SIZE] = "";
    long n = 1;
    EXPECT_EQ(0, dbNameToAddr(pv.c_str(), &addr)) << pv;
    EXPECT_EQ(0, dbGetField(&addr, DBR_STRING, value, nullptr, &n, nullptr)) << pv;
    return value;
}

inline std::vector<epicsUInt16> getSamples(const std::string& pv, long count)
{
    DBADDR addr;
    EXPECT_EQ(0, dbNameToAddr(pv.c_str(), &addr)) << pv;
    std::vector<epicsUInt16> values(static_cast<size_t>(count), 0);
    long n = count;
    EXPECT_EQ(0, dbGetField(&addr, DBR_USHORT, values.data(), nullptr, &n, nullptr)) << pv;
    values.resize(static_cast<size_t>(n));
    return values;
}

// Passes when the record's SEVR and STAT are these; names the record and
// both pairs otherwise.
inline ::testing::AssertionResult hasAlarm(const std::string& name, epicsEnum16 sevr,
                                           epicsEnum16 stat)
{
    const long gotSevr = getLong(name + ".SEVR");
    const long gotStat = getLong(name + ".STAT");
    if (gotSevr == sevr && gotStat == stat)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << ": SEVR " << gotSevr << " STAT " << gotStat
                                         << ", expected SEVR " << sevr << " STAT " << stat;
}

template <typename R> R* recordOf(const std::string& name)
{
    return reinterpret_cast<R*>(testdbRecordPtr(name.c_str()));
}

// The whole buffer of a waveform (NELM elements), whatever NORD says.
inline std::vector<epicsUInt16> bufferOf(const std::string& name)
{
    dbCommon* rec = testdbRecordPtr(name.c_str());
    dbScanLock(rec);
    const waveformRecord* wf = reinterpret_cast<const waveformRecord*>(rec);
    const epicsUInt16* data = static_cast<const epicsUInt16*>(wf->bptr);
    std::vector<epicsUInt16> copy(data, data + wf->nelm);
    dbScanUnlock(rec);
    return copy;
}

inline std::string toString(const epicsTimeStamp& ts)
{
    return std::to_string(ts.secPastEpoch) + "." + std::to_string(ts.nsec);
}

// A record's time stamp, read under its lock (the data thread and the
// workers write it under that lock); timeOf as "<seconds>.<nanoseconds>".
inline epicsTimeStamp stampOf(const std::string& name)
{
    dbCommon* rec = testdbRecordPtr(name.c_str());
    RecordScanLock lock(rec);
    return rec->time;
}
inline std::string timeOf(const std::string& name) { return toString(stampOf(name)); }

// ---- puts ----------------------------------------------------------------

// A plain put, as dbpf makes it: processes the record if the field says so
// and returns without waiting for an asynchronous completion.
inline void putField(const std::string& pv, long value)
{
    DBADDR addr;
    ASSERT_EQ(0, dbNameToAddr(pv.c_str(), &addr)) << pv;
    epicsInt32 v = static_cast<epicsInt32>(value);
    ASSERT_EQ(0, dbPutField(&addr, DBR_LONG, &v, 1)) << pv;
}

// Puts value (of DBR type dbrType) through chan, processing the record as
// a client's put with completion does, and waits until the record has
// completed, a register access on its board's worker included; a record
// still active from an earlier processing completes that first.
inline void putNotifyAndWait(dbChannel* chan, short dbrType, const void* value)
{
    struct Request {
        processNotify notify;
        epicsEvent done;
        short dbrType;
        const void* value;
    };
    Request request;
    request.notify = processNotify();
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
        static_cast<Request*>(notify->usrPvt)->done.signal();
    };
    dbProcessNotify(&request.notify);
    request.done.wait();
    dbNotifyCancel(&request.notify);
}

// An open channel to the field pv names; null when there is none.
inline dbChannel* openChannel(const char* pv)
{
    dbChannel* chan = dbChannelCreate(pv);
    if (chan && dbChannelOpen(chan) != 0) {
        dbChannelDelete(chan);
        return nullptr;
    }
    return chan;
}

// Puts value (of DBR type dbrType) to the field pv names with completion
// (putNotifyAndWait) and returns the status of the record's register
// access (0, -1, -2). A record without binding or board library processes
// at once and gives its processing status; -1 when pv names no field.
inline long putAndWait(const char* pv, short dbrType, const void* value)
{
    dbChannel* chan = openChannel(pv);
    if (!chan)
        return -1;
    const quarn_info_t* pInfo = quarn_binding(dbChannelRecord(chan));
    long status;
    if (!pInfo || !pInfo->m_pQuarnLib) {
        status = dbChannelPutField(chan, dbrType, value, 1);
    } else {
        putNotifyAndWait(chan, dbrType, value);
        status = pInfo->m_io.status;
    }
    dbChannelDelete(chan);
    return status;
}

// Processes any record as a client's put to its PROC field with completion
// does and waits until it has completed. False when name is no record.
inline bool processAndWait(const std::string& name)
{
    dbChannel* chan = openChannel((name + ".PROC").c_str());
    if (!chan)
        return false;
    const epicsUInt8 one = 1;
    putNotifyAndWait(chan, DBR_UCHAR, &one);
    dbChannelDelete(chan);
    return true;
}

inline long putAndWait(const char* pv, epicsInt32 value)
{
    return putAndWait(pv, DBR_LONG, &value);
}
inline long putAndWait(const char* pv, long long value)
{
    const epicsInt64 v = value;
    return putAndWait(pv, DBR_INT64, &v);
}
inline long putAndWait(const char* pv, double value)
{
    return putAndWait(pv, DBR_DOUBLE, &value);
}

// Passes when a put with completion of value to pv completes with the
// register written (status 0); names the put and its status otherwise.
template <typename T> ::testing::AssertionResult putCompletes(const char* pv, T value)
{
    const long status = putAndWait(pv, value);
    if (status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "put " << pv << " = " << value
                                         << " completed with status " << status;
}

// Processes a record and waits for it to complete. Returns putAndWait's
// status.
inline long processRecord(const std::string& recordName)
{
    return putAndWait((recordName + ".PROC").c_str(), epicsInt32(1));
}

// ---- console text --------------------------------------------------------

// Passes when text holds needle `times` times; prints both otherwise.
inline ::testing::AssertionResult containsTimes(const std::string& text, const std::string& needle,
                                                size_t times)
{
    const size_t found = countOf(text, needle);
    if (found == times)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << needle << "\" found " << found
                                         << " time(s), expected " << times << ", in:\n"
                                         << text;
}

// Passes when the needles appear in this order.
inline ::testing::AssertionResult inOrder(const std::string& text,
                                          std::initializer_list<std::string> needles)
{
    size_t at = 0;
    for (const std::string& needle : needles) {
        const size_t found = text.find(needle, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "\"" << needle << "\" missing or out of order in:\n"
                   << text;
        at = found + needle.size();
    }
    return ::testing::AssertionSuccess();
}

// ---- data sub-frames -----------------------------------------------------

// A frame on `channel` holding `bytes`, with the error code given.
inline FramePtr makeFrame(uint8_t channel, const std::vector<uint8_t>& bytes, uint8_t error = 0)
{
    static quarn::interfaces::stream::PoolPtr pool = quarn::interfaces::stream::Pool::create();
    FramePtr frame = pool->acceptReq(static_cast<uint32_t>(bytes.size()), false);
    quarn::interfaces::stream::FrameIterator it = frame->beginWrite();
    quarn::interfaces::stream::toFrame(it, static_cast<uint32_t>(bytes.size()), bytes.data());
    frame->setPayload(static_cast<uint32_t>(bytes.size()));
    frame->setChannel(channel);
    frame->setError(error);
    return frame;
}

template <typename T> void putLE(std::vector<uint8_t>& bytes, size_t at, T value)
{
    if (at + sizeof(T) <= bytes.size())
        std::memcpy(&bytes[at], &value, sizeof(T));
}

// An event header sub-frame: i1, i2, nanoseconds, seconds, then padding.
inline std::vector<uint8_t> headerBytes(uint32_t sec, uint32_t nsec, int32_t i1 = 0,
                                        int32_t i2 = 0, size_t size = 32)
{
    std::vector<uint8_t> bytes(size, 0);
    putLE(bytes, 0, i1);
    putLE(bytes, 4, i2);
    putLE(bytes, 8, nsec);
    putLE(bytes, 12, sec);
    return bytes;
}

inline std::vector<uint8_t> sampleBytes(const std::vector<uint16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    if (!samples.empty())
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// An integral sub-frame: 8 unused bytes, then the values, cut to `size`.
inline std::vector<uint8_t> integralBytes(const std::vector<int32_t>& values, size_t size = 40)
{
    std::vector<uint8_t> bytes(size, 0);
    for (size_t i = 0; i < values.size(); ++i)
        putLE(bytes, 8 + 4 * i, values[i]);
    return bytes;
}

}  // namespace quarn_test

#endif
