// The ADC lane delay calibration started from its aSub record, against
// simulated boards: a whole run, a pattern tester that never finishes, a
// board that stops answering mid-run, and the boards it cannot calibrate.
// Whole runs take more than 40 s each, so each ctest entry runs one
// behaviour (CAL_TESTS selects it).
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "alarm.h"
#include "aSubRecord.h"
#include "dbLock.h"

#include "MarloSim.h"
#include "vexQuarnDev.h"

#include "acqTestSupport.h"

using namespace acqtest;

namespace {

// Board 0 and 2 plain simulated boards, board 1 a pattern tester that takes
// ten seconds per test, board 3 a device without board library.
class CalibrationIoc : public ::testing::Environment {
public:
    void SetUp() override
    {
        loadDefinitions();
        configureSimBoard(0, 0);
        configureSimBoard(1, 0, "doneDelayMs=10000");
        configureSimBoard(2, 0);
        for (unsigned board = 0; board < 3; ++board)
            configureDevice(board, 0);
        // No card behind board 3: the command reports the missing data
        // path as a failure, and the device stays in its slot all the same.
        vexQuarnDevConfig(3, 0, "", "");
        for (unsigned board : {0u, 1u, 2u, 3u, 5u})
            loadRecords("acqCalibration.db", "P=CAL:B" + std::to_string(board) + ":,BOARD=" +
                                                 std::to_string(board));
        testIocInitOk();
    }

    void TearDown() override
    {
        testIocShutdownOk();
        testdbCleanup();
    }
};

marlo::sim::MarloBoard& simBoard(unsigned board)
{
    return marlo::sim::findCard(board)->board();
}

std::string delayPath(unsigned channel, unsigned lane)
{
    return "Top.AdcReadout[" + std::to_string(channel / 2) + "].DelayAdc" +
           (channel % 2 == 0 ? "A" : "B") + "Lane[" + std::to_string(lane) + "]";
}

// VALA as its 40 bytes.
std::string valaBytes(const std::string& record)
{
    aSubRecord* sub = recordOf<aSubRecord>(record);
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

struct RunResult {
    long putStatus;
    double seconds;
    std::string output;
};

// Processes the board's calibration record (a put to PROC runs the whole
// calibration in this thread) and captures what it prints.
RunResult calibrate(unsigned board)
{
    RunResult result;
    CapturedOutput out;
    const auto start = std::chrono::steady_clock::now();
    DBADDR addr;
    const std::string pv = "CAL:B" + std::to_string(board) + ":AdcCal.PROC";
    EXPECT_EQ(0, dbNameToAddr(pv.c_str(), &addr));
    epicsInt32 one = 1;
    result.putStatus = dbPutField(&addr, DBR_LONG, &one, 1);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.output = out.text();
    return result;
}

// 2 s of reset sleeps plus 64 lanes x 32 delays x 2 tests x 10 ms.
const double kDesignedMinimumSeconds = 2.0 + 64 * 32 * 2 * 0.010;

}  // namespace

TEST(CalibrationRun, EveryLaneAtItsCentreAndOperatingModeRestored)
{
    const RunResult run = calibrate(0);
    printf("calibration wall time %.2f s, designed minimum %.2f s, ratio %.3f\n", run.seconds,
           kDesignedMinimumSeconds, run.seconds / kDesignedMinimumSeconds);
    EXPECT_GE(run.seconds, kDesignedMinimumSeconds);
    EXPECT_EQ(statusText("Calibrated"), valaBytes("CAL:B0:AdcCal"));
    EXPECT_EQ(0, getLong("CAL:B0:AdcCal"));
    EXPECT_EQ(0, getLong("CAL:B0:AdcCal.SEVR"));
    EXPECT_NE(std::string::npos, run.output.find("marloQuarnLib::AdcCalibration: Test done.\n"))
        << run.output;

    marlo::sim::MarloBoard& board = simBoard(0);
    unsigned failedLanes = 0;
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned lane = 0; lane < 8; ++lane) {
            SCOPED_TRACE("channel " + std::to_string(ch) + " lane " + std::to_string(lane));
            const int expected = board.expectedDelay(ch, lane);
            const std::string failed = "ADC " + std::to_string(ch / 2) + ", Ch " +
                                       std::to_string(ch) + ", Lane " + std::to_string(lane) +
                                       " FAILED!\n";
            if (expected == marlo::sim::LaneWindows::Failed) {
                ++failedLanes;
                EXPECT_EQ(31u, board.peek(delayPath(ch, lane))) << "a failed lane keeps the last delay";
                EXPECT_EQ(1u, countOf(run.output, failed)) << run.output;
            } else {
                EXPECT_EQ(static_cast<uint64_t>(expected), board.peek(delayPath(ch, lane)));
                EXPECT_EQ(0u, countOf(run.output, failed));
            }
        }
    EXPECT_GE(failedLanes, 1u) << "the simulated board should have a lane without window";

    struct Final {
        std::string path;
        uint64_t value;
    };
    std::vector<Final> finals = {
        {"Top.AdcPatternTester.Channel", 0}, {"Top.AdcPatternTester.Mask", 0},
        {"Top.AdcPatternTester.Pattern", 0}, {"Top.AdcPatternTester.Request", 0},
        {"Top.AdcPatternTester.Samples", 0}, {"Top.SystemRegs.AdcCtrl1", 0},
        {"Top.SystemRegs.AdcCtrl2", 0},      {"Top.SystemRegs.AvccEn0", 1},
        {"Top.SystemRegs.Ap1V8En", 1},       {"Top.SystemRegs.AdcReset", 0},
    };
    for (unsigned adc = 0; adc < 4; ++adc) {
        const std::string readout = "Top.AdcReadout[" + std::to_string(adc) + "].";
        const std::string config = "Top.AdcConfig[" + std::to_string(adc) + "].";
        finals.push_back({readout + "DMode", 3});
        finals.push_back({readout + "Invert", 1});
        finals.push_back({readout + "Convert", 3});
        finals.push_back({config + "AdcReg_0x0008", 0});
        finals.push_back({config + "AdcReg_0x000F", 0});
        finals.push_back({config + "AdcReg_0x0010", 0});
        finals.push_back({config + "AdcReg_0x0011", 0});
        finals.push_back({config + "AdcReg_0x0015", 1});
    }
    for (const Final& f : finals)
        EXPECT_EQ(f.value, board.peek(f.path)) << f.path;
}

TEST(CalibrationNeverDone, EndsWithinTheDoneBound)
{
    // Ten reads 10 ms apart for the first test, one read per test after
    // that: about 2 s + 4096 x 10 ms; three minutes is the limit.
    const RunResult run = calibrate(1);
    printf("calibration with a tester that never finishes: %.1f s\n", run.seconds);
    EXPECT_LT(run.seconds, 180.0);
    EXPECT_EQ(1u, countOf(run.output,
                          "marloQuarnLib::AdcCalibration: Timeout waiting for Top.AdcPatternTester.Done\n"))
        << run.output;
    const std::string vala = valaBytes("CAL:B1:AdcCal");
    EXPECT_NE(statusText("Calibrating ..."), vala);
}

TEST(CalibrationFaults, BoardThatStopsAnsweringFailsTheRun)
{
    RunResult run;
    std::thread runner([&] { run = calibrate(2); });
    // Once the sweep is under way (the tester has a channel above 0), the
    // board goes silent.
    marlo::sim::MarloBoard& board = simBoard(2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (board.peek("Top.AdcPatternTester.Channel") < 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board.setFault("silent", 1);
    runner.join();
    board.setFault("clear", 0);
    EXPECT_EQ(statusText("Calibration Failed!"), valaBytes("CAL:B2:AdcCal"));
    EXPECT_EQ(1, getLong("CAL:B2:AdcCal"));
    EXPECT_EQ(1u, countOf(run.output, "AdcCalibration: Error 1\n")) << run.output;
    EXPECT_EQ(0u, countOf(run.output, "Test done.")) << run.output;
}

TEST(CalibrationFaults, BoardsItCannotCalibrate)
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
        const RunResult run = calibrate(c.board);
        EXPECT_EQ(statusText(c.text), valaBytes("CAL:B" + std::to_string(c.board) + ":AdcCal"));
        EXPECT_EQ(1u, countOf(run.output, c.message)) << run.output;
        EXPECT_LT(run.seconds, 5.0);
    }
}

int main(int argc, char** argv)
{
#ifdef CAL_TESTS
    ::testing::GTEST_FLAG(filter) = CAL_TESTS;
#endif
    return runTests(argc, argv, new CalibrationIoc);
}
