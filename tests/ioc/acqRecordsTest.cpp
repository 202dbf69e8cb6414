// Waveform and integral longin records of one simulated board: element
// counts, priorities, links that bind or fail, register reads of integral
// records, and what a concurrent reader sees while frames arrive.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "alarm.h"
#include "dbLock.h"
#include "longinRecord.h"
#include "menuScan.h"
#include "waveformRecord.h"

#include "DataStream.h"
#include "liQuarnRecord.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"
#include "wfQuarnRecord.h"

#include "MarloSim.h"

#include "WaitUntil.h"
#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

std::string gInitOutput;   // what iocInit printed

struct WaveformDef {
    const char* name;
    const char* inp;
    const char* extra;   // further macros
};

const WaveformDef kWaveforms[] = {
    {"WF1000", "B0 L0 S0", "NELM=1000"},
    {"WF100", "B0 L0 S1", "NELM=100"},
    {"LOW", "B0 L0 S2", "PRIO=LOW"},
    {"BIG", "B0 L0 S4", "NELM=4096"},
    {"NOSPACE", "B0L0S5", ""},
    // Links that must not bind.
    {"S12", "B0 L3 S12", ""},
    {"LANE9", "B0 L9 S6", ""},
    {"TRAIL", "B0 L0 S6 x", ""},
    {"NOPARSE", "B0 L3", ""},
    {"WIDE", "B0 L0 S3", "FTVL=LONG"},
    {"NARROW", "B0 L0 S3", "FTVL=UCHAR"},
    {"NODEV", "B3 L0 S5", ""},
    {"DUP", "B0 L0 S0", ""},        // signal 0 already feeds REC:WF1000
    {"QUIET", "B1 L0 S0", ""},      // board 1 never sends data
    {"FULL", "B2 L0 S0", ""},       // board 2: a small host buffer
};

// The IOC of each case: boards 0 to 2 and the records above.
class RecordsIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned board = 0; board < 2; ++board)
            configureBoard(board, 0);
        configureBoard(2, 0, "rate=2000,depth=4,samples=64");
        for (const WaveformDef& wf : kWaveforms)
            loadRecords("acqWaveform.db", std::string("P=REC:,R=") + wf.name + ",INP=" + wf.inp +
                                              (*wf.extra ? "," : "") + wf.extra);
        for (unsigned n = 0; n <= 8; ++n)
            loadIntegral("REC:", 0, n);
        loadRecords("acqLongin.db",
                    "P=REC:,R=INTP,SCAN=Passive,INP=B0 L0 Top.Integrators.AdcIntegral[2]");
        loadRecords("acqLongin.db", "P=REC:,R=LIBAD,SCAN=Passive,INP=B0 L0");
        // Register links with white space between the fields, or none.
        loadRecords("acqLongin.db",
                    "P=REC:,R=INTNOSPACE,SCAN=Passive,INP=B0L0 Top.Integrators.AdcIntegral[2]");
        loadRecords("acqLongin.db",
                    "P=REC:,R=INTSPACED,SCAN=Passive,INP=B 0 L 0 Top.Integrators.AdcIntegral[2]");
        {
            CapturedOutput out;
            ioc.start();
            gInitOutput = out.text();
        }
        DEBUG_VEX_QUARN_DEV = 0;
        DEBUG_QUARN_RECORDS = 0;
    }

    void TearDown() override;

    TestIoc ioc;
};

class Consistency : public RecordsIoc {};
class EventAccounting : public RecordsIoc {};
class EventProcessing : public RecordsIoc {};
class IntegralBinding : public RecordsIoc {};
class IntegralUpdate : public RecordsIoc {};
class WaveformBinding : public RecordsIoc {};
class WaveformUpdate : public RecordsIoc {};

vexQuarnDevPtr board0() { return vexQuarnDev::QuarnFindByBoard(0); }

// The bindings board 0 hands its samples and integrals to.
quarn_info_t* waveformBinding(unsigned channel)
{
    return board0()->EventSinkOf<WaveformSink>()->binding(channel);
}
quarn_info_t* integralBinding(unsigned channel)
{
    return board0()->EventSinkOf<IntegralSink>()->binding(channel);
}

void send(FramePtr frame) { board0()->GetDataStream()->acceptFrame(std::move(frame)); }

void sendHeader(uint32_t sec, uint32_t nsec) { send(makeFrame(0, headerBytes(sec, nsec))); }

// Samples 1, 2, 3, ... in a frame of `bytes` bytes (the last may be half a sample).
std::vector<uint8_t> rampBytes(size_t bytes)
{
    std::vector<uint16_t> ramp(bytes / 2 + 1);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint16_t>(i + 1);
    std::vector<uint8_t> out = sampleBytes(ramp);
    out.resize(bytes);
    return out;
}

// Processes the record through a plain put to PROC, which returns the
// processing's status.
long processByPut(const std::string& name)
{
    DBADDR addr;
    EXPECT_EQ(0, dbNameToAddr((name + ".PROC").c_str(), &addr)) << name;
    epicsInt32 one = 1;
    return dbPutField(&addr, DBR_LONG, &one, 1);
}

long registerValue(const char* path)
{
    long value = 0;
    EXPECT_EQ(0, board0()->GetQuarnLib()->readVarPath<long>(path, value)) << path;
    return value;
}

void RecordsIoc::TearDown()
{
    // The shutdown releases the boards: board 0 is held to feed it a frame.
    const vexQuarnDevPtr dev0 = board0();
    ioc.shutdown();
    // After shutdown began, frames no longer touch records. (The record
    // locks are gone now: read the buffer directly, nothing else runs.)
    waveformRecord* wf = recordOf<waveformRecord>("REC:WF100");
    const epicsUInt16* data = static_cast<const epicsUInt16*>(wf->bptr);
    const std::vector<epicsUInt16> before(data, data + wf->nelm);
    dev0->GetDataStream()->acceptFrame(makeFrame(3, rampBytes(50)));
    EXPECT_EQ(before, std::vector<epicsUInt16>(data, data + wf->nelm))
        << "a frame reached a record after shutdown";
    ioc.stop();
}

}  // namespace

TEST_F(WaveformUpdate, FrameSizesAgainstNelm)
{
    struct Case {
        const char* record;
        uint8_t channel;
        size_t frameBytes;
        unsigned copied;        // samples taken from the frame (0: buffer all zero)
        long nord;              // NORD afterwards
    };
    const Case cases[] = {
        {"REC:WF1000", 2, 2000, 1000, 1000},
        {"REC:WF1000", 2, 600, 300, 1000},   // tail repeats sample 300
        {"REC:WF100", 3, 2000, 100, 100},
        {"REC:WF1000", 2, 1, 0, 1000},       // no whole sample: zeros, NORD kept
        {"REC:WF1000", 2, 0, 0, 1000},
    };
    sendHeader(4000, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " with " + std::to_string(c.frameBytes) + " bytes");
        send(makeFrame(c.channel, rampBytes(c.frameBytes)));
        const std::vector<epicsUInt16> buffer = bufferOf(c.record);
        std::vector<epicsUInt16> expected(buffer.size(), 0);
        for (size_t i = 0; i < expected.size() && c.copied > 0; ++i)
            expected[i] = static_cast<epicsUInt16>(i < c.copied ? i + 1 : c.copied);
        EXPECT_EQ(expected, buffer);
        EXPECT_EQ(c.nord, getLong(std::string(c.record) + ".NORD"));
        EXPECT_EQ(0, getLong(std::string(c.record) + ".SEVR"));
    }
}

TEST_F(WaveformUpdate, TimeIsTheEventHeaderTime)
{
    sendHeader(5000, 123456789);
    send(makeFrame(3, rampBytes(200)));
    EXPECT_EQ("5000.123456789", timeOf("REC:WF100"));
}

TEST_F(WaveformUpdate, ProcessedAtTheRecordsOwnPriority)
{
    sendHeader(6000, 6);
    send(makeFrame(4, sampleBytes(std::vector<uint16_t>(16, 7))));
    EXPECT_EQ(std::vector<epicsUInt16>(16, 7), bufferOf("REC:LOW"));
    EXPECT_EQ("6000.6", timeOf("REC:LOW"));
    EXPECT_EQ(16, getLong("REC:LOW.NORD")) << "a PRIO LOW waveform was not processed";
    EXPECT_EQ(0, getLong("REC:LOW.SEVR"));
}

TEST_F(WaveformUpdate, UserTagIsThePulseId)
{
    // The pulse id is the low 17 bits of the header's nanoseconds.
    sendHeader(6100, 0x3A5A5);
    send(makeFrame(3, rampBytes(200)));
    send(makeFrame(10, integralBytes({1, 2, 3, 4, 5, 6, 7, 8})));
    for (const char* record : {"REC:WF100", "REC:INT0", "REC:INT7"}) {
        SCOPED_TRACE(record);
        EXPECT_EQ(0x1A5A5, getLong(std::string(record) + ".UTAG"));
        EXPECT_EQ("6100.239013", timeOf(record));
    }
}

TEST_F(WaveformBinding, ALinkWithoutWhiteSpaceBindsAndUpdates)
{
    EXPECT_EQ(quarn_binding(testdbRecordPtr("REC:NOSPACE")), waveformBinding(5));
    sendHeader(6200, 1);
    send(makeFrame(7, sampleBytes(std::vector<uint16_t>(16, 9))));
    EXPECT_EQ(std::vector<epicsUInt16>(16, 9), bufferOf("REC:NOSPACE"));
    EXPECT_EQ("6200.1", timeOf("REC:NOSPACE"));
}

TEST_F(WaveformBinding, WithoutDataProcessingShowsUndefined)
{
    // A signal the board does not have, and a board that sends nothing:
    // processed, they must not look like valid (empty) data.
    for (const char* record : {"REC:QUIET"}) {
        SCOPED_TRACE(record);
        EXPECT_EQ(0, processByPut(record));
        EXPECT_EQ(INVALID_ALARM, getLong(std::string(record) + ".SEVR"));
        EXPECT_EQ(UDF_ALARM, getLong(std::string(record) + ".STAT"));
    }
    // Real data clears it.
    vexQuarnDevPtr board1 = vexQuarnDev::QuarnFindByBoard(1);
    board1->GetDataStream()->acceptFrame(makeFrame(0, headerBytes(6300, 3)));
    board1->GetDataStream()->acceptFrame(makeFrame(2, rampBytes(32)));
    EXPECT_EQ(16, getLong("REC:QUIET.NORD"));
    EXPECT_EQ(NO_ALARM, getLong("REC:QUIET.SEVR"));
}

TEST_F(WaveformBinding, SecondRecordOnOneSignalIsRefusedNamingBoth)
{
    EXPECT_EQ(1u, countOf(gInitOutput, "init_waveform Error: REC:DUP: board 0 signal 0 already "
                                       "feeds REC:WF1000; not bound.\n"))
        << gInitOutput;
    EXPECT_EQ(nullptr, testdbRecordPtr("REC:DUP")->dpvt);
    EXPECT_EQ(quarn_binding(testdbRecordPtr("REC:WF1000")), waveformBinding(0));
    sendHeader(6400, 4);
    send(makeFrame(2, rampBytes(2000)));
    EXPECT_EQ(1000, getLong("REC:WF1000.NORD"));
    EXPECT_EQ("6400.4", timeOf("REC:WF1000"));
}

TEST_F(WaveformBinding, RefusedLinksReportOnceAndShowInvalid)
{
    struct Case {
        const char* record;
        const char* message;
    };
    const Case cases[] = {
        {"REC:NOPARSE",
         "init_waveform Error: Cannot parse INP field!\nExpected 3 numbers for board, lane, and "
         "signal.\nExample: B0 L3 S12\nGot: B0 L3\n"},
        {"REC:WIDE", "init_waveform Error: REC:WIDE has FTVL LONG; samples need SHORT or USHORT (16 bits).\n"},
        {"REC:NARROW", "init_waveform Error: REC:NARROW has FTVL UCHAR; samples need SHORT or USHORT (16 bits).\n"},
        {"REC:NODEV", "quarn_init_record: cannot find quarn device for INP or OUT field!\nB3 L0 S5\n"},
        {"REC:LIBAD", "quarn_init_record: cannot parse INP or OUT field!\nB0 L0\n"},
        // A signal or lane above 7, text after the signal: refused, naming the record.
        {"REC:S12", "init_waveform Error: record REC:S12 not bound: signal 12 is outside 0 to 7 in \"B0 L3 S12\"\n"},
        {"REC:LANE9", "init_waveform Error: record REC:LANE9 not bound: lane 9 is outside 0 to 7 in \"B0 L9 S6\"\n"},
        {"REC:TRAIL", "init_waveform Error: record REC:TRAIL not bound: unexpected text after the signal: \"x\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(1u, countOf(gInitOutput, c.message)) << gInitOutput;
        dbCommon* rec = testdbRecordPtr(c.record);
        EXPECT_EQ(nullptr, rec->dpvt);
        EXPECT_NE(menuScanI_O_Intr, rec->scan) << "the host kept a record without scan list on I/O Intr";
        // Processing reaches the read routine, which finds no binding.
        EXPECT_EQ(-1, processByPut(c.record));
        EXPECT_EQ(INVALID_ALARM, getLong(std::string(c.record) + ".SEVR"));
        EXPECT_EQ(UDF_ALARM, getLong(std::string(c.record) + ".STAT"));
    }
    // The refused waveform on signal 3 is not in the table; frames for it go nowhere.
    EXPECT_EQ(nullptr, waveformBinding(3));
    send(makeFrame(5, rampBytes(32)));
}

TEST_F(IntegralBinding, EnteredForZeroToSevenNotEight)
{
    for (unsigned n = 0; n < 8; ++n)
        EXPECT_EQ(quarn_binding(testdbRecordPtr(("REC:INT" + std::to_string(n)).c_str())),
                  integralBinding(n))
            << "integral " << n;
    const long before8 = getLong("REC:INT8");
    sendHeader(7000, 70);
    send(makeFrame(10, integralBytes({10, -20, 30, -40, 50, -60, 70, -80})));
    const long expected[8] = {10, -20, 30, -40, 50, -60, 70, -80};
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_EQ(expected[n], getLong("REC:INT" + std::to_string(n))) << "integral " << n;
        EXPECT_EQ("7000.70", timeOf("REC:INT" + std::to_string(n)));
    }
    EXPECT_EQ(before8, getLong("REC:INT8"));
    // [8] names no register: bound, its initial read failed.
    EXPECT_NE(nullptr, testdbRecordPtr("REC:INT8")->dpvt);
    EXPECT_EQ(INVALID_ALARM, getLong("REC:INT8.SEVR"));
}

TEST_F(IntegralBinding, PassiveRecordOnTheSamePathReadsTheRegister)
{
    EXPECT_EQ(quarn_binding(testdbRecordPtr("REC:INT2")), integralBinding(2));
    sendHeader(7100, 1);
    send(makeFrame(10, integralBytes({0, 0, 4321})));
    ASSERT_EQ(4321, getLong("REC:INT2"));
    ASSERT_TRUE(processAndWait("REC:INTP"));
    EXPECT_EQ(registerValue("Top.Integrators.AdcIntegral[2]"), getLong("REC:INTP"));
    EXPECT_NE(4321, getLong("REC:INTP"));
    EXPECT_EQ(0, getLong("REC:INTP.SEVR"));
}

TEST_F(IntegralBinding, RegisterLinksBindWithOrWithoutWhiteSpaceBetweenTheFields)
{
    const long expected = registerValue("Top.Integrators.AdcIntegral[2]");
    for (const char* record : {"REC:INTNOSPACE", "REC:INTSPACED"}) {
        SCOPED_TRACE(record);
        ASSERT_NE(nullptr, quarn_binding(testdbRecordPtr(record)));
        ASSERT_TRUE(processAndWait(record));
        EXPECT_EQ(expected, getLong(record));
        EXPECT_EQ(0, getLong(std::string(record) + ".SEVR"));
    }
}

TEST_F(IntegralBinding, ProcBetweenFramesReadsTheRegister)
{
    sendHeader(7200, 1);
    send(makeFrame(10, integralBytes({0, 0, 0, 12345})));
    EXPECT_EQ(12345, getLong("REC:INT3"));
    ASSERT_TRUE(processAndWait("REC:INT3"));
    const long fromRegister = registerValue("Top.Integrators.AdcIntegral[3]");
    ASSERT_NE(12345, fromRegister);
    EXPECT_EQ(fromRegister, getLong("REC:INT3"));
    sendHeader(7200, 2);
    send(makeFrame(10, integralBytes({0, 0, 0, 54321})));
    EXPECT_EQ(54321, getLong("REC:INT3"));
}

// The state of a thread of this process as /proc shows it ('S' while it
// sleeps, here: waiting for a record lock).
char threadState(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = fopen(path, "r");
    if (!f)
        return '?';
    char text[512] = "";
    const size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* close = strrchr(text, ')');
    return close && close[1] == ' ' ? close[2] : '?';
}

TEST_F(IntegralUpdate, ProcWhileTheDataThreadWaitsForTheLockReadsTheRegister)
{
    // The data thread must raise the new-data flag only under the record's
    // lock: a processing that holds the lock meanwhile reads the register.
    const long fromRegister = registerValue("Top.Integrators.AdcIntegral[3]");
    ASSERT_NE(777, fromRegister);
    sendHeader(7300, 1);
    std::atomic<pid_t> sender{0};
    std::thread data;
    {
        RecordScanLock hold(testdbRecordPtr("REC:INT3"));
        data = std::thread([&] {
            sender = static_cast<pid_t>(syscall(SYS_gettid));
            send(makeFrame(10, integralBytes({0, 0, 0, 777})));
        });
        // Integrals 0 to 2 go first; then the thread waits for INT3's lock.
        ASSERT_TRUE(waitUntil([&] {
            if (sender == 0 || threadState(sender) != 'S')
                return false;
            dbCommon* int2 = testdbRecordPtr("REC:INT2");
            RecordScanLock readInt2(int2);   // the data thread writes TIME under this lock
            return int2->time.secPastEpoch == 7300;
        }));
        EXPECT_EQ(0u, quarn_binding(testdbRecordPtr("REC:INT3"))->m_newDataCount)
            << "the flag was raised outside the record's lock";
        // No flag: the processing goes for the register, on the board's
        // worker, and completes once the lock is free.
        ASSERT_EQ(0, dbProcess(testdbRecordPtr("REC:INT3")));
        EXPECT_TRUE(testdbRecordPtr("REC:INT3")->pact) << "the processing did not read the register";
    }
    data.join();
    ASSERT_TRUE(waitUntil([] {
        dbCommon* int3 = testdbRecordPtr("REC:INT3");
        RecordScanLock completed(int3);
        return !int3->pact;
    }));
    EXPECT_EQ(777, getLong("REC:INT3")) << "the delivered value was lost";
}

TEST_F(IntegralUpdate, NoRecordReturnsMinusOne)
{
    const epicsTimeStamp ts = {1, 2};
    EXPECT_EQ(-1, update_longin(nullptr, ts, 5));
}

// Waits until a monitor has taken the updates posted so far, `expected` in
// all since its count was last reset. Base's testMonitorSync flushes the
// event queue; an older Base lacks it and the count itself is waited on.
static void syncMonitor(testMonitor* monitor, unsigned expected)
{
#ifdef EPICS_HAS_TEST_MONITOR_SYNC
    (void)expected;
    testMonitorSync(monitor);
#else
    EXPECT_TRUE(waitUntil([&] { return testMonitorCount(monitor, 0) >= expected; }))
        << "monitor updates: " << testMonitorCount(monitor, 0) << " of " << expected;
#endif
}

TEST_F(EventProcessing, EachEventPostsOneUpdatePerRecordWithItsOwnValue)
{
    // Filling a record is not enough: it must be processed (once) for its
    // monitors to see the event.
    struct Watched {
        const char* record;
        testMonitor* monitor;
    };
    Watched watched[] = {{"REC:INT5", nullptr}, {"REC:WF100", nullptr}, {"REC:LOW", nullptr}};
    for (Watched& w : watched)
        w.monitor = testMonitorCreate(w.record, DBE_VALUE, 0);
    for (Watched& w : watched)
        syncMonitor(w.monitor, 0);   // testMonitorCreate posts no update of its own
    for (Watched& w : watched)
        testMonitorCount(w.monitor, 1);

    const int kEvents = 3;
    for (int event = 1; event <= kEvents; ++event) {
        sendHeader(9000 + event, 0);
        send(makeFrame(3, rampBytes(20 * event)));
        send(makeFrame(4, sampleBytes(std::vector<uint16_t>(16, static_cast<uint16_t>(event)))));
        send(makeFrame(10, integralBytes({0, 0, 0, 0, 0, 500 + event})));
        EXPECT_EQ(500 + event, getLong("REC:INT5"));
        EXPECT_EQ(std::to_string(9000 + event) + ".0", timeOf("REC:INT5"));
        // An array subscription keeps one pending update: take each event's
        // before the next one replaces it.
        for (Watched& w : watched)
            syncMonitor(w.monitor, event);
    }
    for (Watched& w : watched) {
        EXPECT_EQ(static_cast<unsigned>(kEvents), testMonitorCount(w.monitor, 0))
            << w.record << ": monitor updates for " << kEvents << " events";
        testMonitorDestroy(w.monitor);
    }
}

TEST_F(Consistency, ReaderNeverSeesHalfOfTwoEvents)
{
    const FramePtr frames[2] = {makeFrame(6, sampleBytes(std::vector<uint16_t>(4096, 0x1111))),
                                makeFrame(6, sampleBytes(std::vector<uint16_t>(4096, 0x2222)))};
    sendHeader(8000, 1);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> mixed{0};
    std::thread reader([&] {
        DBADDR addr;
        if (dbNameToAddr("REC:BIG", &addr) != 0)
            return;
        std::vector<epicsUInt16> buffer(4096);
        while (!stop) {
            long n = 4096;
            if (dbGetField(&addr, DBR_USHORT, buffer.data(), nullptr, &n, nullptr) == 0 && n > 0) {
                for (long i = 1; i < n; ++i)
                    if (buffer[i] != buffer[0]) {
                        ++mixed;
                        break;
                    }
            }
            ++reads;
        }
    });
    // At least 20000 frames, and on until the reader has overlapped 20000
    // of them (bounded in time, for slow or loaded machines).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (long i = 0; i < 20000 || (reads < 20000 && std::chrono::steady_clock::now() < deadline); ++i)
        send(frames[i & 1]);
    stop = true;
    reader.join();
    EXPECT_EQ(0, mixed.load()) << "of " << reads.load() << " reads";
    EXPECT_GE(reads.load(), 20000) << "the reader did not overlap enough frames";
}

void setTrigger(unsigned board, bool enabled)
{
    for (const char* line : {"SetVexVar(%u, \"Top.BatcherEventBuilder.Blowoff\", 0)",
                             "SetVexVar(%u, \"Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable\", %d)"}) {
        char text[160];
        snprintf(text, sizeof(text), line, board, enabled ? 1 : 0);
        CapturedOutput quiet;
        shell(text);
    }
    // Batches triggered before the stop still land (the board builds a few
    // at once): counts taken after this are final.
    if (!enabled) {
        marlo::sim::MarloBoard& sim = marlo::sim::findCard(board)->board();
        ASSERT_TRUE(waitUntil([&] { return sim.counters().eventsInFlight == 0; }))
            << sim.counters().eventsInFlight << " batches still in flight";
    }
}

TEST_F(EventAccounting, EventsTheHostBufferCannotTakeShowAsPulseIdGaps)
{
    marlo::sim::MarloBoard& board = marlo::sim::findCard(2)->board();
    vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(2);
    setTrigger(2, true);
    ASSERT_TRUE(board.waitEventsSent(20, std::chrono::milliseconds(20000)));
    {
        // The data thread blocks on this record: the host's buffer fills and
        // the board drops what it cannot hand over.
        RecordScanLock hold(testdbRecordPtr("REC:FULL"));
        const uint64_t dropped = board.counters().eventsDropped;
        ASSERT_TRUE(waitUntil([&] { return board.counters().eventsDropped >= dropped + 20; }))
            << board.counters().eventsDropped;
    }
    // A gap shows once the next event after it arrives.
    const uint64_t sent = board.counters().eventsSent;
    ASSERT_TRUE(board.waitEventsSent(sent + 10, std::chrono::milliseconds(20000)));
    setTrigger(2, false);
    ASSERT_TRUE(waitUntil([&] { return dev->GetEventCounts().received == board.counters().eventsSent; }));
    // A slow data thread can fill the buffer again, and drops after the last
    // event taken show no gap yet: one more event into the drained buffer
    // closes the count.
    setTrigger(2, true);
    ASSERT_TRUE(board.waitEventsSent(board.counters().eventsSent + 1, std::chrono::milliseconds(20000)));
    setTrigger(2, false);
    const marlo::sim::BoardCounters sim = board.counters();
    ASSERT_TRUE(waitUntil([&] { return dev->GetEventCounts().received == sim.eventsSent; }))
        << "received " << dev->GetEventCounts().received << ", sent " << sim.eventsSent;
    const EventCounts c = dev->GetEventCounts();
    EXPECT_EQ(sim.eventsDropped, c.pulseIdGaps);
    EXPECT_EQ(c.received, c.published);
    EXPECT_EQ(sim.eventsGenerated, c.received + sim.eventsDropped);
    long boardDrops = 0;
    EXPECT_EQ(0, dev->GetQuarnLib()->readVarPath<long>("Top.BatcherEventBuilder.TimeoutDropCnt[0]",
                                                       boardDrops));
    EXPECT_EQ(long(sim.eventsDropped), boardDrops);
}

int main(int argc, char** argv) { return runTests(argc, argv); }
