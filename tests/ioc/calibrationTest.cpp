// The ADC lane delay calibration started from its aSub record, against
// simulated boards: the record goes active at once and completes when the
// run ends, other records of the board go on meanwhile, the status records
// follow the run, abort and IOC exit restore the board, two boards run at
// once, and the boards and records it cannot calibrate.
// A whole run pauses for more than 40 s. The boards' pauses go through a
// hook that records them: the runs whose outcome does not depend on the
// time they take skip them (and the test checks that they were the
// designed ones), the others sleep them. Each ctest entry runs one group
// (CAL_TESTS selects it).
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aSubRecord.h"
#include "callback.h"
#include "alarm.h"
#include "dbChannel.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "dbScan.h"
#include "epicsEvent.h"

#include "MarloSim.h"
#include "vexQuarnDev.h"

#include "WaitUntil.h"
#include "boardPauses.h"
#include "iocTestSupport.h"

using namespace quarn_test;

namespace {


// The pauses of boards 0, 1 and 2, slept for real unless a case plans
// otherwise. They outlive each IOC: a board's library may call them until
// its IOC has shut down.
BoardPauses& pausesOf(unsigned board)
{
    static BoardPauses* const boards = new BoardPauses[3];
    return boards[board];
}

// The IOC of each case: board 0 and 2 plain simulated boards whose pattern
// tests are done at once, board 1 a pattern tester that takes ten seconds
// per test, board 3 a device without board library, board 5 not
// configured; each with the calibration template.
class CalibrationIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        configureSimBoard(0, 0, "doneDelayMs=0");
        configureSimBoard(1, 0, "doneDelayMs=10000");
        configureSimBoard(2, 0, "doneDelayMs=0");
        for (unsigned board = 0; board < 3; ++board) {
            pausesOf(board).plan(BoardPauses::AllReal);
            vexQuarnDev::SetPauseHook(board, pausesOf(board).hook());
            configureDevice(board, 0);
        }
        // No card behind board 3: the command reports the missing data
        // path as a failure, and the device stays in its slot all the same.
        vexQuarnDevConfig(3, 0, "", "");
        for (unsigned board : {0u, 1u, 2u, 3u, 5u}) {
            const std::string macros =
                "P=CAL:B" + std::to_string(board) + ":,BOARD=" + std::to_string(board);
            testdbReadDatabase("marloCalibration.template", MARLO_DB_DIR, macros.c_str());
            if (board == 0 || board == 2)
                loadRecords("acqCalibration.db", macros);
        }
        loadRecords("quarnCalMisfit.db", "");
        ioc.start();
    }

    void TearDown() override
    {
        // A case that failed before letting its run go on leaves it held.
        for (unsigned board = 0; board < 3; ++board)
            pausesOf(board).release();
        ioc.stop();
    }

    TestIoc ioc;
};

// The groups, each a ctest entry of its own (CAL_TESTS).
class CalibrationRun : public CalibrationIoc {};
class CalibrationAbort : public CalibrationIoc {};
class CalibrationTwoBoards : public CalibrationIoc {};
class CalibrationNeverDone : public CalibrationIoc {};
class CalibrationFaults : public CalibrationIoc {};

marlo::sim::MarloBoard& simBoard(unsigned board)
{
    return marlo::sim::findCard(board)->board();
}

std::string pv(unsigned board, const std::string& name)
{
    return "CAL:B" + std::to_string(board) + ":" + name;
}

std::string delayPath(unsigned channel, unsigned lane)
{
    return "Top.AdcReadout[" + std::to_string(channel / 2) + "].DelayAdc" +
           (channel % 2 == 0 ? "A" : "B") + "Lane[" + std::to_string(lane) + "]";
}

// VALA as its 40 bytes.
std::string valaBytes(unsigned board)
{
    aSubRecord* sub = recordOf<aSubRecord>(pv(board, "AdcCal"));
    dbScanLock(reinterpret_cast<dbCommon*>(sub));
    std::string bytes(static_cast<const char*>(sub->vala), 40);
    dbScanUnlock(reinterpret_cast<dbCommon*>(sub));
    return bytes;
}

std::string statusText(const std::string& text)
{
    std::string bytes(40, '\0');
    std::memcpy(&bytes[0], text.data(), text.size());
    return bytes;
}


std::vector<epicsInt32> getLongs(const std::string& name, long count)
{
    DBADDR addr;
    EXPECT_EQ(0, dbNameToAddr(name.c_str(), &addr)) << name;
    std::vector<epicsInt32> values(static_cast<size_t>(count), -1);
    long n = count;
    EXPECT_EQ(0, dbGetField(&addr, DBR_LONG, values.data(), nullptr, &n, nullptr)) << name;
    values.resize(static_cast<size_t>(n));
    return values;
}

enum State { Idle = 0, Running = 1, Calibrated = 2, CalibratedWithFailedLanes = 3, Failed = 4, Aborted = 5 };

// A put of 1 with completion, as CA and PVA servers make it: the done
// callback comes when the record's processing has completed.
class PutWithCompletion {
public:
    explicit PutWithCompletion(const std::string& name) : board_(name)
    {
        chan_ = dbChannelCreate(name.c_str());
        EXPECT_TRUE(chan_ != nullptr) << name;
        EXPECT_EQ(0, dbChannelOpen(chan_)) << name;
        std::memset(&notify_, 0, sizeof(notify_));
        notify_.requestType = putProcessRequest;
        notify_.chan = chan_;
        notify_.putCallback = &PutWithCompletion::put;
        notify_.doneCallback = &PutWithCompletion::done;
        notify_.usrPvt = this;
    }
    ~PutWithCompletion()
    {
        if (chan_) {
            // Also waits for a done callback still running.
            dbNotifyCancel(&notify_);
            dbChannelDelete(chan_);
        }
    }
    // Returns when the host has taken the put (the record may still run).
    void start() { dbProcessNotify(&notify_); }
    // The host still writes to the request after the done callback has
    // signalled: cancelling waits until it has let go of it.
    void wait()
    {
        done_.wait();
        dbNotifyCancel(&notify_);
    }
    // State of the board's calibration when the completion came.
    long stateAtDone = -1;
    std::string stateRecord;

private:
    static int put(processNotify* ppn, notifyPutType type)
    {
        epicsInt32 one = 1;
        const long status = type == putFieldType ? dbChannelPutField(ppn->chan, DBR_LONG, &one, 1)
                                                 : dbChannelPut(ppn->chan, DBR_LONG, &one, 1);
        return status == 0;
    }
    static void done(processNotify* ppn)
    {
        PutWithCompletion* self = static_cast<PutWithCompletion*>(ppn->usrPvt);
        if (!self->stateRecord.empty())
            self->stateAtDone = getLong(self->stateRecord);
        self->done_.signal();
    }

    std::string board_;
    dbChannel* chan_ = nullptr;
    processNotify notify_;
    epicsEvent done_;
};

// Returns once whatever the scan-once queue and the low-priority callback
// queue held when it was called has been taken up (each is served in order).
void syncQueues(const std::string& anyRecord)
{
    epicsEvent onceDone, callbackDone;
    scanOnceCallback(
        testdbRecordPtr(anyRecord.c_str()),
        [](void* usr, dbCommon*) { static_cast<epicsEvent*>(usr)->signal(); }, &onceDone);
    onceDone.wait();
    epicsCallback cb;
    std::memset(&cb, 0, sizeof(cb));
    callbackSetCallback([](epicsCallback* pcb) {
        void* usr;
        callbackGetUser(usr, pcb);
        static_cast<epicsEvent*>(usr)->signal();
    }, &cb);
    callbackSetPriority(priorityLow, &cb);
    callbackSetUser(&callbackDone, &cb);
    callbackRequest(&cb);
    callbackDone.wait();
}

// Follows a run: the lanes done as they were seen, until the run has ended
// and its record has completed. It watches the lanes and the state
// together: a run that fails ends without another lane, so a wait for the
// next lane alone could wait for ever.
class RunWatcher {
public:
    explicit RunWatcher(unsigned board) : board_(board) {}
    // Waits until `lanes` lanes are done or the run has ended.
    void waitForLanes(long lanes)
    {
        // The state record has taken up the start of a run begun before.
        syncQueues(pv(board_, "AdcCalStatus"));
        const bool ended = waitUntil(
            [&] {
                const long done = getLong(pv(board_, "AdcCalLanesDone"));
                if (seen.empty() || seen.back() != done)
                    seen.push_back(done);
                return done >= lanes || getLong(pv(board_, "AdcCalState")) != Running;
            },
            kLongestRun);
        if (!ended)
            ADD_FAILURE() << "board " << board_ << ": still running after " << kLongestRun.count()
                          << " s with " << (seen.empty() ? 0 : seen.back()) << " lanes done, waiting for "
                          << lanes;
        // The state and the lane count are two records: the count read just
        // before the state may be one the run has passed since.
        syncQueues(pv(board_, "AdcCalStatus"));
        const long done = getLong(pv(board_, "AdcCalLanesDone"));
        if (seen.back() != done)
            seen.push_back(done);
    }
    // Waits until the calibration record has completed.
    void waitForCompletion()
    {
        waitForLanes(1000);
        if (!waitUntil([&] { return getLong(pv(board_, "AdcCal.PACT")) == 0; }, kLongestRun))
            ADD_FAILURE() << "board " << board_ << ": the calibration record never completed";
        // Whatever the completion queued has started by now.
        syncQueues(pv(board_, "AdcCalStatus"));
    }
    std::vector<long> seen;

private:
    // Far beyond a whole run with every pause slept (42 s), also under a
    // sanitizer on a loaded machine.
    static constexpr std::chrono::seconds kLongestRun{300};
    unsigned board_;
};

void expectOperatingMode(marlo::sim::MarloBoard& sim)
{
    for (unsigned adc = 0; adc < 4; ++adc) {
        const std::string readout = "Top.AdcReadout[" + std::to_string(adc) + "].";
        const std::string config = "Top.AdcConfig[" + std::to_string(adc) + "].";
        EXPECT_EQ(3u, sim.peek(readout + "DMode"));
        EXPECT_EQ(1u, sim.peek(readout + "Invert"));
        EXPECT_EQ(3u, sim.peek(readout + "Convert"));
        EXPECT_EQ(0u, sim.peek(config + "AdcReg_0x000F"));
        EXPECT_EQ(1u, sim.peek(config + "AdcReg_0x0015"));
    }
    EXPECT_EQ(0u, sim.peek("Top.AdcPatternTester.Samples"));
    EXPECT_EQ(0u, sim.peek("Top.AdcPatternTester.Mask"));
    EXPECT_EQ(0u, sim.peek("Top.SystemRegs.AdcReset"));
}

// Every lane at the simulated board's centre, in the registers and in the
// result records.
void expectEveryLaneAtItsCentre(unsigned board)
{
    marlo::sim::MarloBoard& sim = simBoard(board);
    const std::vector<epicsInt32> delays = getLongs(pv(board, "AdcCalDelays"), 64);
    const std::vector<epicsInt32> widths = getLongs(pv(board, "AdcCalWidths"), 64);
    const std::vector<epicsInt32> passMap = getLongs(pv(board, "AdcCalPassMap"), 2048);
    ASSERT_EQ(64u, delays.size());
    ASSERT_EQ(64u, widths.size());
    ASSERT_EQ(2048u, passMap.size());
    unsigned failed = 0;
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned lane = 0; lane < 8; ++lane) {
            SCOPED_TRACE("channel " + std::to_string(ch) + " lane " + std::to_string(lane));
            const unsigned index = ch * 8 + lane;
            const int expected = sim.expectedDelay(ch, lane);
            const bool laneFailed = expected == marlo::sim::LaneWindows::Failed;
            failed += laneFailed;
            const uint64_t want = laneFailed ? 31u : static_cast<uint64_t>(expected);
            EXPECT_EQ(want, sim.peek(delayPath(ch, lane)));
            EXPECT_EQ(static_cast<epicsInt32>(want), delays[index]);
            if (laneFailed)
                EXPECT_EQ(0, widths[index]);
            else
                EXPECT_GE(widths[index], 6);
            for (unsigned d = 0; d < 32; ++d)
                EXPECT_EQ(sim.windows().passes(ch, lane, d) ? 1 : 0, passMap[index * 32 + d])
                    << "delay " << d;
        }
    EXPECT_GE(failed, 1u) << "the simulated board should have a lane without window";
    EXPECT_EQ(static_cast<long>(failed), getLong(pv(board, "AdcCalFailedLanes")));
    EXPECT_EQ(failed ? CalibratedWithFailedLanes : Calibrated, getLong(pv(board, "AdcCalState")));
    const std::string status = failed == 1 ? "Calibrated, 1 lane FAILED"
                                           : "Calibrated, " + std::to_string(failed) + " lanes FAILED";
    EXPECT_EQ(status, getString(pv(board, "AdcCalStatus")));
    EXPECT_EQ(statusText("Calibrated"), valaBytes(board));
    EXPECT_EQ(0, getLong(pv(board, "AdcCal")));
    EXPECT_EQ(0, getLong(pv(board, "AdcCal.SEVR")));
}

// 2 s of reset sleeps plus 64 lanes x 32 delays x 2 tests x 10 ms.
const double kDesignedMinimumSeconds = 2.0 + 64 * 32 * 2 * 0.010;
// Pauses of a run: the two reset pauses, then one before each Done read.
const size_t kResetPauses = 2;
const size_t kPausesPerLane = 32 * 2;

// Passes when a run paused as designed: two reset pauses of 1 s, then
// `tenMsPauses` of 10 ms; names the first pause that differs.
::testing::AssertionResult pausedAsDesigned(const std::vector<struct timespec>& pauses,
                                            size_t tenMsPauses)
{
    if (pauses.size() != kResetPauses + tenMsPauses)
        return ::testing::AssertionFailure() << pauses.size() << " pauses, designed "
                                             << kResetPauses + tenMsPauses;
    for (size_t i = 0; i < pauses.size(); ++i) {
        const bool designed =
            i < kResetPauses ? pauseIs(pauses[i], 1, 0) : pauseIs(pauses[i], 0, 10000000);
        if (!designed)
            return ::testing::AssertionFailure()
                   << "pause " << i << " is " << pauses[i].tv_sec << " s " << pauses[i].tv_nsec
                   << " ns";
    }
    return ::testing::AssertionSuccess();
}

// The time now as the last run's time shows it.
std::string secondsText()
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    char text[40];
    epicsTimeToStrftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &now);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(CalibrationRun, StartsAtOnceAndRunsBesideTheBoardsOtherRecords)
{
    // Before any run: idle, and no alarm on the status.
    EXPECT_EQ("Idle", getString(pv(0, "AdcCalStatus")));
    EXPECT_EQ(0, getLong(pv(0, "AdcCalStatus.SEVR")));
    EXPECT_EQ(Idle, getLong(pv(0, "AdcCalState")));
    EXPECT_EQ("never", getString(pv(0, "AdcCalLastRun")));

    // The reset pauses are slept, so that the run's clock has advanced by
    // the time its estimates are read; the run is held at the first pause
    // of lane 2 until the checks made while it runs are done, and its other
    // pauses are skipped.
    pausesOf(0).plan(kResetPauses, kResetPauses + 2 * kPausesPerLane + 1);
    RunWatcher watcher(0);
    CapturedOutput out;
    const auto start = std::chrono::steady_clock::now();
    putField(pv(0, "AdcCal.PROC"), 1);
    // The put has returned with the run under way (the status records
    // follow through their I/O interrupt scans).
    EXPECT_EQ(1, getLong(pv(0, "AdcCal.PACT")));
    syncQueues(pv(0, "AdcCalStatus"));
    EXPECT_EQ(Running, getLong(pv(0, "AdcCalState")));
    EXPECT_EQ("Calibrating ...", getString(pv(0, "AdcCalStatus")));
    EXPECT_EQ(statusText("Calibrating ..."), valaBytes(0));

    // The board's register records read and write while it runs.
    for (long value : {0x1234L, 0x55AAL, 0x0F0FL}) {
        EXPECT_EQ(0, putAndWait(pv(0, "Scratch").c_str(), static_cast<epicsInt32>(value)));
        EXPECT_TRUE(processAndWait(pv(0, "Scratch_RBV")));
        EXPECT_EQ(value, getLong(pv(0, "Scratch_RBV")));
        EXPECT_EQ(0, getLong(pv(0, "Scratch.SEVR")));
    }
    watcher.waitForLanes(2);
    EXPECT_EQ(Running, getLong(pv(0, "AdcCalState"))) << "the register traffic ran during the run";
    EXPECT_GT(getLong(pv(0, "AdcCalRemaining")), 0);
    // A second put while it runs starts nothing.
    putField(pv(0, "AdcCal.PROC"), 1);
    ASSERT_TRUE(pausesOf(0).waitHeld()) << "the run never reached lane 2 after " << pausesOf(0).count() << " pauses";
    EXPECT_EQ(2, getLong(pv(0, "AdcCalLanesDone")));
    pausesOf(0).release();

    watcher.waitForCompletion();
    const double seconds = secondsSince(start);
    const std::string output = out.text();
    printf("calibration wall time %.2f s, its pauses skipped after the resets (designed %.2f s)\n",
           seconds, kDesignedMinimumSeconds);

    ASSERT_FALSE(watcher.seen.empty());
    for (size_t i = 1; i < watcher.seen.size(); ++i)
        EXPECT_LT(watcher.seen[i - 1], watcher.seen[i]) << "lanes done fell back at sample " << i;
    EXPECT_EQ(64, watcher.seen.back());
    EXPECT_EQ(100.0, static_cast<double>(getLong(pv(0, "AdcCalProgress"))));
    EXPECT_EQ(0, getLong(pv(0, "AdcCalRemaining")));
    EXPECT_TRUE(pausedAsDesigned(pausesOf(0).pauses(), 64 * kPausesPerLane));
    // The run's own clock: its reset pauses at least, the test's wall time at most.
    const double elapsed = getDouble(pv(0, "AdcCalElapsed"));
    EXPECT_GE(elapsed, 2.0);
    EXPECT_LE(elapsed, seconds);
    EXPECT_EQ(0, getLong(pv(0, "AdcCal.PACT")));
    EXPECT_NE(Running, getLong(pv(0, "AdcCalState"))) << "no second run was queued";
    EXPECT_EQ(1u, countOf(output, "AdcCalibration() in progress ...\n")) << output;
    const std::string ignored =
        "AdcCalibration: CAL:B0:AdcCal was processed while its calibration ran: nothing started\n";
    EXPECT_EQ(1u, countOf(output, ignored)) << output;
    EXPECT_LT(output.find(ignored), output.find("Test done.")) << "said while the run went on";
    EXPECT_EQ(1u, countOf(output, "marloQuarnLib::AdcCalibration: Test done.\n")) << output;
    expectEveryLaneAtItsCentre(0);
    expectOperatingMode(simBoard(0));
    EXPECT_NE("never", getString(pv(0, "AdcCalLastRun")));
    if (HasFailure())
        printf("%s", output.c_str());
}

TEST_F(CalibrationRun, PutWithCompletionReturnsWhenTheRunHasEnded)
{
    const epicsTimeStamp before = stampOf(pv(0, "AdcCalStatus"));
    const std::string lastRunBefore = getString(pv(0, "AdcCalLastRun"));
    PutWithCompletion put(pv(0, "AdcCal.PROC"));
    put.stateRecord = pv(0, "AdcCalState");
    // A second put with completion while the run goes on: the host replays
    // it after the run; it starts nothing and completes then.
    PutWithCompletion during(pv(0, "AdcCal.PROC"));
    during.stateRecord = pv(0, "AdcCalState");
    // Held at its first pause until the second put has been taken.
    pausesOf(0).plan(0, 1);
    CapturedOutput out;
    put.start();
    ASSERT_TRUE(pausesOf(0).waitHeld()) << "not held after " << pausesOf(0).count() << " pauses";
    syncQueues(pv(0, "AdcCalStatus"));
    EXPECT_EQ(Running, getLong(pv(0, "AdcCalState")));
    during.start();
    // The last run's time is shown to the second: the run ends in a later
    // one than the first run did.
    ASSERT_TRUE(waitUntil([&] { return secondsText() != lastRunBefore; }, std::chrono::seconds(5),
                          std::chrono::milliseconds(10)));
    pausesOf(0).release();
    put.wait();
    during.wait();
    syncQueues(pv(0, "AdcCalStatus"));
    const std::string output = out.text();
    EXPECT_EQ(CalibratedWithFailedLanes, put.stateAtDone) << "the completion came before the run's end";
    EXPECT_EQ(CalibratedWithFailedLanes, during.stateAtDone) << "the second put completed before the run's end";
    EXPECT_EQ(0, getLong(pv(0, "AdcCal.PACT")));
    EXPECT_NE(Running, getLong(pv(0, "AdcCalState"))) << "the second put started a run";
    EXPECT_EQ(1u, countOf(output, "AdcCalibration() in progress ...\n")) << output;
    EXPECT_EQ(1u, countOf(output, "AdcCalibration: CAL:B0:AdcCal was processed while its "
                                  "calibration ran: nothing started\n"))
        << output;
    // The second run posts the same texts again, with a new time stamp.
    const epicsTimeStamp after = stampOf(pv(0, "AdcCalStatus"));
    EXPECT_TRUE(epicsTimeGreaterThan(&after, &before)) << toString(before) << " " << toString(after);
    EXPECT_NE(lastRunBefore, getString(pv(0, "AdcCalLastRun")));
    expectEveryLaneAtItsCentre(0);
    EXPECT_TRUE(pausedAsDesigned(pausesOf(0).pauses(), 64 * kPausesPerLane));
    if (HasFailure())
        printf("%s", output.c_str());
}

TEST_F(CalibrationAbort, AbortWhileIdleSaysSoAndChangesNothing)
{
    CapturedOutput out;
    putField(pv(2, "AdcCalAbort"), 1);
    const std::string output = out.text();
    EXPECT_EQ(1u, countOf(output, "AdcCalibration: CAL:B2:AdcCalAbort: board 2 is not calibrating, "
                                  "nothing to abort\n"))
        << output;
    EXPECT_EQ(Idle, getLong(pv(2, "AdcCalState")));
    EXPECT_EQ("Idle", getString(pv(2, "AdcCalStatus")));
}

TEST_F(CalibrationAbort, AbortMidRunRestoresOperatingModeAndThePreviousDelays)
{
    auto previous = [](unsigned ch, unsigned lane) { return (ch * 5 + lane * 3 + 2) % 32; };
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned lane = 0; lane < 8; ++lane)
            shell("SetVexVar(2, \"" + delayPath(ch, lane) + "\", " +
                  std::to_string(previous(ch, lane)) + ")");
    // Held at the first pause of lane 3 until the abort has been taken.
    pausesOf(2).plan(0, kResetPauses + 3 * kPausesPerLane + 1);
    RunWatcher watcher(2);
    CapturedOutput out;
    putField(pv(2, "AdcCal.PROC"), 1);
    watcher.waitForLanes(3);
    ASSERT_TRUE(pausesOf(2).waitHeld()) << "not held after " << pausesOf(2).count() << " pauses";
    putField(pv(2, "AdcCalAbort"), 1);
    pausesOf(2).release();
    watcher.waitForCompletion();
    const std::string output = out.text();

    EXPECT_EQ(3, watcher.seen.back()) << "the run went on after the abort\n" << output;
    EXPECT_EQ(Aborted, getLong(pv(2, "AdcCalState")));
    EXPECT_EQ("Calibration Aborted", getString(pv(2, "AdcCalStatus")));
    EXPECT_EQ(statusText("Calibration Failed!"), valaBytes(2));
    EXPECT_EQ(1, getLong(pv(2, "AdcCal")));
    EXPECT_EQ(1u, countOf(output, "AdcCalibration: CAL:B2:AdcCal aborted, operating mode restored\n"))
        << output;
    EXPECT_EQ(0u, countOf(output, "Test done.")) << output;
    expectOperatingMode(simBoard(2));
    const std::vector<epicsInt32> delays = getLongs(pv(2, "AdcCalDelays"), 64);
    ASSERT_EQ(64u, delays.size());
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned lane = 0; lane < 8; ++lane) {
            EXPECT_EQ(previous(ch, lane), simBoard(2).peek(delayPath(ch, lane)))
                << "channel " << ch << " lane " << lane;
            EXPECT_EQ(static_cast<epicsInt32>(previous(ch, lane)), delays[ch * 8 + lane]);
        }
}

TEST_F(CalibrationAbort, IocExitDuringARunLeavesTheBoardInOperatingMode)
{
    // Every pause slept: the exit must end a run that is pausing.
    pausesOf(0).plan(BoardPauses::AllReal);
    RunWatcher* watcher = new RunWatcher(0);
    CapturedOutput out;
    putField(pv(0, "AdcCal.PROC"), 1);
    watcher->waitForLanes(2);
    delete watcher;
    // The card stops with the IOC; its registers stay readable here.
    const marlo::sim::MarloCardPtr card = marlo::sim::findCard(0);
    const auto start = std::chrono::steady_clock::now();
    ioc.stop();
    const double seconds = secondsSince(start);
    const std::string output = out.text();
    printf("IOC exit during a calibration took %.2f s\n", seconds);
    EXPECT_LT(seconds, 30.0) << "the exit waited for the whole run";
    EXPECT_EQ(1u, countOf(output, "AdcCalibration: board 0 stopped at IOC exit\n")) << output;
    EXPECT_EQ(0u, countOf(output, "Test done.")) << output;
    expectOperatingMode(card->board());
}

TEST_F(CalibrationTwoBoards, BothRunAtTheSameTime)
{
    // Each run is held at the first pause of lane 1 until both are there.
    for (unsigned board : {0u, 2u})
        pausesOf(board).plan(0, kResetPauses + kPausesPerLane + 1);
    RunWatcher board0(0), board2(2);
    const auto start = std::chrono::steady_clock::now();
    {
        CapturedOutput out;
        putField(pv(0, "AdcCal.PROC"), 1);
        putField(pv(2, "AdcCal.PROC"), 1);
        board0.waitForLanes(1);
        board2.waitForLanes(1);
        ASSERT_TRUE(pausesOf(0).waitHeld()) << "not held after " << pausesOf(0).count() << " pauses";
        ASSERT_TRUE(pausesOf(2).waitHeld()) << "not held after " << pausesOf(2).count() << " pauses";
        // Both are under way together.
        EXPECT_EQ(Running, getLong(pv(0, "AdcCalState")));
        EXPECT_EQ(Running, getLong(pv(2, "AdcCalState")));
        pausesOf(0).release();
        pausesOf(2).release();
        board0.waitForCompletion();
        board2.waitForCompletion();
    }
    printf("two boards calibrated at once in %.2f s, their pauses skipped\n", secondsSince(start));
    expectEveryLaneAtItsCentre(0);
    expectEveryLaneAtItsCentre(2);
    EXPECT_TRUE(pausedAsDesigned(pausesOf(0).pauses(), 64 * kPausesPerLane));
    EXPECT_TRUE(pausedAsDesigned(pausesOf(2).pauses(), 64 * kPausesPerLane));
}

TEST_F(CalibrationNeverDone, EndsWithinTheDoneBound)
{
    // Ten reads 10 ms apart for the first test, one read per test after
    // that: 2 s + 4105 x 10 ms of pauses, skipped here (the tester takes
    // ten seconds of real time, so it is never done within the run).
    pausesOf(1).plan(0);
    RunWatcher watcher(1);
    CapturedOutput out;
    putField(pv(1, "AdcCal.PROC"), 1);
    watcher.waitForCompletion();
    const std::string output = out.text();
    EXPECT_EQ(1u, countOf(output,
                          "marloQuarnLib::AdcCalibration: Timeout waiting for Top.AdcPatternTester.Done\n"))
        << output;
    EXPECT_NE(statusText("Calibrating ..."), valaBytes(1));
    EXPECT_NE(Running, getLong(pv(1, "AdcCalState")));
    EXPECT_TRUE(pausedAsDesigned(pausesOf(1).pauses(), 10 + (64 * kPausesPerLane - 1)));
}

TEST_F(CalibrationFaults, BoardThatStopsAnsweringFailsTheRun)
{
    struct Case {
        const char* name;
        long silentAfterLanes;  // -1: silent before the run starts
        bool wroteAnything;     // the run had begun to change the board
    } cases[] = {
        {"silent before the run", -1, false},
        {"silent after the first lane", 1, true},
    };
    marlo::sim::MarloBoard& board = simBoard(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A run that goes on is held at the first pause after its lanes
        // until the board has gone silent.
        const bool holds = c.silentAfterLanes >= 0;
        pausesOf(2).plan(
            0, holds ? kResetPauses + static_cast<size_t>(c.silentAfterLanes) * kPausesPerLane + 1 : 0);
        RunWatcher watcher(2);
        CapturedOutput out;
        if (!holds)
            board.setFault("silent", 1);
        putField(pv(2, "AdcCal.PROC"), 1);
        if (holds) {
            watcher.waitForLanes(c.silentAfterLanes);
            ASSERT_TRUE(pausesOf(2).waitHeld()) << "not held after " << pausesOf(2).count() << " pauses";
            board.setFault("silent", 1);
            pausesOf(2).release();
        }
        watcher.waitForCompletion();
        board.setFault("clear", 0);
        const std::string output = out.text();
        EXPECT_EQ(statusText("Calibration Failed!"), valaBytes(2));
        EXPECT_EQ(1, getLong(pv(2, "AdcCal")));
        EXPECT_EQ(Failed, getLong(pv(2, "AdcCalState")));
        EXPECT_EQ("Calibration Failed!", getString(pv(2, "AdcCalStatus")));
        EXPECT_EQ(1u, countOf(output, "AdcCalibration: Error 1\n")) << output;
        EXPECT_EQ(1u, countOf(output, "marloQuarnLib::AdcCalibration error: ")) << output;
        EXPECT_EQ(c.wroteAnything ? 1u : 0u,
                  countOf(output, "marloQuarnLib::AdcCalibration: Error the board did not take the "
                                  "restore, operating mode not restored!\n"))
            << output;
        EXPECT_EQ(0u, countOf(output, "Test done.")) << output;
    }
}

TEST_F(CalibrationFaults, BoardsItCannotCalibrate)
{
    struct Case {
        unsigned board;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {5, "Board Not Found", "AdcCalibration error: Quarn board 5 not found!\n"},
        {3, "Quarn Lib Not Found", "AdcCalibration error: Quarn lib for board 3 not found!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("board " + std::to_string(c.board));
        CapturedOutput out;
        putField(pv(c.board, "AdcCal.PROC"), 1);
        syncQueues(pv(c.board, "AdcCalStatus"));
        const std::string output = out.text();
        EXPECT_EQ(0, getLong(pv(c.board, "AdcCal.PACT"))) << "completed at once";
        EXPECT_EQ(statusText(c.text), valaBytes(c.board));
        EXPECT_EQ(c.text, getString(pv(c.board, "AdcCalStatus")));
        EXPECT_EQ(Failed, getLong(pv(c.board, "AdcCalState")));
        EXPECT_EQ(1u, countOf(output, c.message)) << output;
    }
}

TEST_F(CalibrationFaults, RecordsThatDoNotFit)
{
    // Calibration records that cannot say which board or hold the texts
    // run nothing; status records bound to nothing are INVALID.
    CapturedOutput out;
    putField("CAL_DOUBLE_A.PROC", 1);
    putField("CAL_SMALL_VALA.PROC", 1);
    const std::string output = out.text();
    EXPECT_EQ(1u, countOf(output, "AdcCalibration error: CAL_DOUBLE_A field A must be one LONG or "
                                  "ULONG board number\n"))
        << output;
    EXPECT_EQ(1u, countOf(output, "AdcCalibration error: CAL_SMALL_VALA VALA holds 8 bytes, the "
                                  "status texts need 40\n"))
        << output;
    EXPECT_EQ(0u, countOf(output, "in progress")) << output;
    EXPECT_EQ(Idle, getLong(pv(0, "AdcCalState")));
    for (const char* name : {"CAL_STATE_IN_LONGIN", "CAL_NO_SUCH_VALUE", "CAL_DELAYS_AS_DOUBLE"}) {
        DBADDR addr;
        ASSERT_EQ(0, dbNameToAddr((std::string(name) + ".PROC").c_str(), &addr)) << name;
        epicsInt32 one = 1;
        EXPECT_NE(0, dbPutField(&addr, DBR_LONG, &one, 1)) << name << ": the read fails";
        EXPECT_EQ(INVALID_ALARM, getLong(std::string(name) + ".SEVR")) << name;
    }
}

int main(int argc, char** argv)
{
#ifdef CAL_TESTS
    ::testing::GTEST_FLAG(filter) = CAL_TESTS;
#endif
    return runTests(argc, argv);
}
