// Helpers of the in-process acquisition tests: boot an IOC with the module
// and the simulated board, build data sub-frames, capture console output and
// read record fields.
#ifndef ACQ_TEST_SUPPORT_H
#define ACQ_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dbAccess.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "dbStaticLib.h"
#include "dbUnitTest.h"
#include "epicsEvent.h"
#include "epicsThread.h"
#include "epicsTime.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"
#include "capturedOutput.h"
#include "waveformRecord.h"

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Pool.h"

namespace acqtest {

using quarn::interfaces::stream::FramePtr;

inline std::string testDir()
{
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/'));
}

// The records' databases of these tests live in tests/ioc/db.
inline std::string dbFile(const char* name) { return testDir() + "/db/" + name; }

// Loads base, the module and the simulator, and registers them.
inline void loadDefinitions()
{
    testdbPrepare();
    testdbReadDatabase("base.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloQuarn.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloSim.dbd", MARLO_DBD_DIR, nullptr);
    ASSERT_EQ(0, registerAllRecordDeviceDrivers(pdbbase));
}

inline void loadRecords(const char* file, const std::string& macros)
{
    testdbReadDatabase(dbFile(file).c_str(), nullptr, macros.c_str());
}

// Runs one IOC shell command line; fails the test when the shell reports an error.
inline void shell(const std::string& line)
{
    ASSERT_EQ(0, iocshCmd(line.c_str())) << line;
}

// A simulated board on (board, lane) serving the board's address map.
inline void configureSimBoard(unsigned board, unsigned lane, const std::string& options = "")
{
    shell("marloSimConfig(" + std::to_string(board) + ", " + std::to_string(lane) + ", \"" +
          MARLO_ADDR_MAP + "\", \"" + options + "\")");
}

inline void configureDevice(unsigned board, unsigned lane)
{
    shell("vexQuarnDevConfig(" + std::to_string(board) + ", " + std::to_string(lane) + ", \"" +
          MARLO_ADDR_MAP + "\", \"marlo\")");
}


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

template <typename R> R* recordOf(const std::string& name)
{
    dbCommon* rec = testdbRecordPtr(name.c_str());
    return reinterpret_cast<R*>(rec);
}

// A field read through dbGetField (under the record's lock, as clients do).
inline long getLong(const std::string& pv)
{
    DBADDR addr;
    EXPECT_EQ(0, dbNameToAddr(pv.c_str(), &addr)) << pv;
    epicsInt32 value = 0;
    long n = 1;
    EXPECT_EQ(0, dbGetField(&addr, DBR_LONG, &value, nullptr, &n, nullptr)) << pv;
    return value;
}

inline std::string getString(const std::string& pv)
{
    DBADDR addr;
    EXPECT_EQ(0, dbNameToAddr(pv.c_str(), &addr)) << pv;
    char value[MAX_STRING_SIZE] = "";
    long n = 1;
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

inline void putLong(const std::string& pv, long value)
{
    DBADDR addr;
    ASSERT_EQ(0, dbNameToAddr(pv.c_str(), &addr)) << pv;
    epicsInt32 v = static_cast<epicsInt32>(value);
    ASSERT_EQ(0, dbPutField(&addr, DBR_LONG, &v, 1)) << pv;
}

// Processes the record as a client's put to its PROC field with completion
// does, and waits until it has completed, a register access on its board's
// worker included; a record still active from an earlier processing
// completes that first. False when name is no record.
inline bool processAndWait(const std::string& name)
{
    struct Request {
        processNotify notify;
        epicsEvent done;
    };
    dbChannel* chan = dbChannelCreate((name + ".PROC").c_str());
    if (!chan || dbChannelOpen(chan) != 0) {
        if (chan)
            dbChannelDelete(chan);
        return false;
    }
    Request request;
    request.notify = processNotify();
    request.notify.requestType = putProcessRequest;
    request.notify.chan = chan;
    request.notify.usrPvt = &request;
    request.notify.putCallback = [](processNotify* notify, notifyPutType) -> int {
        const epicsUInt8 one = 1;
        return dbChannelPut(notify->chan, DBR_UCHAR, &one, 1) == 0 ? 1 : 0;
    };
    request.notify.doneCallback = [](processNotify* notify) {
        static_cast<Request*>(notify->usrPvt)->done.signal();
    };
    dbProcessNotify(&request.notify);
    request.done.wait();
    dbNotifyCancel(&request.notify);
    dbChannelDelete(chan);
    return true;
}

inline std::string toString(const epicsTimeStamp& ts)
{
    return std::to_string(ts.secPastEpoch) + "." + std::to_string(ts.nsec);
}

// The test's main. It must be the executable's own: libdbCore of some EPICS
// Base builds exports a main (its ascheck tool's), which the linker would
// otherwise take before GoogleTest's.
inline int runTests(int argc, char** argv, ::testing::Environment* ioc)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(ioc);
    return RUN_ALL_TESTS();
}

}  // namespace acqtest

#endif
