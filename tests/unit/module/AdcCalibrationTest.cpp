// The ADC lane delay calibration: the run search, and the sequencing of a
// whole run against a pattern tester model, with the pauses recorded
// instead of slept.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "quarn/interfaces/memory/Transaction.h"

#include "MarloFixtures.h"
#include "marloCalWorker.h"
#include "marloCalibration.h"

namespace {

using quarn_test::capture;
using quarn_test::LoggedBoard;
using quarn_test::Output;
namespace memory = quarn::interfaces::memory;

// One pair of register path and written value per write. The vector keeps order and repeats, so
// comparing two of these checks the whole sequence of writes and not only the values left at the
// end.
typedef std::vector<std::pair<std::string, uint64_t>> Writes;

// --- run search -------------------------------------------------------------

TEST(AdcRunSearch, TableOfPassFailPatterns) {
    // Each row is a set of passing delays with the runs it must give, written as length, start and
    // stop. A run needs at least six passing delays in a row: 10 to 15 counts, 10 to 14 does not.
    // The expected best delay is (start + stop) / 2 rounded down, for example (10 + 15) / 2 = 12.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> passing;  // inclusive delay ranges
        // A run still open at delay 31 is closed with stop 30, while its length does count delay
        // 31. So 21 to 31 gives length 11, start 21, stop 30, and a centre of (21 + 30) / 2 = 25
        // instead of 26.
        std::vector<AdcDelayRun> runs;
        long bestDelay;  // -1: no run, the lane FAILED
    } cases[] = {
        {"all pass", {{0, 31}}, {{32, 0, 30}}, 15},
        {"10 to 20", {{10, 20}}, {{11, 10, 20}}, 15},
        {"21 to 31 closes at the end", {{21, 31}}, {{11, 21, 30}}, 25},
        {"two equal longest runs: the lower", {{0, 7}, {9, 16}}, {{8, 0, 7}, {8, 9, 16}}, 3},
        {"the longer run wins", {{0, 6}, {10, 25}}, {{7, 0, 6}, {16, 10, 25}}, 17},
        {"exactly six", {{10, 15}}, {{6, 10, 15}}, 12},
        {"six at the end", {{26, 31}}, {{6, 26, 30}}, 28},
        {"only 0 to 3", {{0, 3}}, {}, -1},
        {"five at the start are no run", {{0, 4}}, {}, -1},
        {"five in the middle are no run", {{10, 14}}, {}, -1},
        {"five then six", {{0, 4}, {6, 11}}, {{6, 6, 11}}, 8},
        {"nothing passes", {}, {}, -1},
    };
    for (const Case& c : cases) {
        // The empty braces set all delays to failing, so only the ranges of this row pass and
        // nothing carries over from the row before.
        bool results[marloQuarnLib::NumDelays] = {};
        for (auto& range : c.passing)
            for (int d = range.first; d <= range.second; ++d) results[d] = true;
        std::vector<AdcDelayRun> runs = marloQuarnLib::FindDelayRuns(results);
        // A wrong count ends the test here, because the loop below indexes the expected list with
        // positions of the returned one.
        ASSERT_EQ(c.runs.size(), runs.size()) << c.name;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(c.runs[i].length, runs[i].length) << c.name << " run " << i;
            EXPECT_EQ(c.runs[i].start, runs[i].start) << c.name << " run " << i;
            EXPECT_EQ(c.runs[i].stop, runs[i].stop) << c.name << " run " << i;
        }
        // 99 lies outside the delays 0 to 31, so a search that reports success without setting a
        // delay cannot match a row by chance.
        unsigned long best = 99;
        uint32_t length = 0;
        bool found = marloQuarnLib::ChooseBestDelay(runs, best, length);
        // A row without a run must make the search return false. The delay is compared only after
        // a success, so the table sets no rule for its value after a failed search.
        EXPECT_EQ(c.bestDelay >= 0, found) << c.name;
        if (found) {
            EXPECT_EQ(static_cast<unsigned long>(c.bestDelay), best) << c.name;
        }
    }
}

// --- the pattern tester model ---------------------------------------------------

// Which bit tests pass, per channel, lane and delay.
typedef std::function<bool(unsigned int ch, unsigned int lane, unsigned int delay, unsigned int bit)> LaneModel;

// Both ends belong to the window, so its width is last - first + 1: 10 to 20 is 11 delays wide.
bool window(unsigned int delay, unsigned int first, unsigned int last) {
    return delay >= first && delay <= last;
}

// Lanes with a known right answer; every other lane passes 8 to 23.
bool boardLanes(unsigned int ch, unsigned int lane, unsigned int delay, unsigned int bit) {
    // Eleven passing delays in the middle of the range, with the centre at (10 + 20) / 2 = 15.
    if (ch == 0 && lane == 0) return window(delay, 10, 20);
    // A window that reaches the last delay, where the run closes with stop 30: the centre is (21 +
    // 30) / 2 = 25.
    if (ch == 2 && lane == 3) return window(delay, 21, 31);
    // Four passing delays are fewer than the six a run needs, so this is the one lane that must be
    // reported as FAILED.
    if (ch == 5 && lane == 7) return window(delay, 0, 3);
    // A delay passes only when both bits do. Bit 0 passes everywhere, so bit 1 alone sets the
    // window 0 to 11, with its centre at 11 / 2 = 5. A run that looked at bit 0 only would choose
    // 15.
    if (ch == 7 && lane == 1) return bit == 0 || delay < 12;  // bit 1 fails from 12
    // Two windows of eight delays each, split by the failing delay 8. The lower one wins the tie,
    // which gives (0 + 7) / 2 = 3.
    if (ch == 1 && lane == 4) return window(delay, 0, 7) || window(delay, 9, 16);
    return window(delay, 8, 23);
}

// The answers are written out as numbers rather than worked out from the lane model, so a mistake
// in the centre rule cannot hide in both places. Keep them in step with boardLanes: changing a
// window there means changing its number here.
unsigned int expectedDelay(unsigned int ch, unsigned int lane) {
    if (ch == 0 && lane == 0) return 15;
    if (ch == 2 && lane == 3) return 25;
    // A lane without a long enough run is left at delay 31.
    if (ch == 5 && lane == 7) return 31;
    if (ch == 7 && lane == 1) return 5;
    if (ch == 1 && lane == 4) return 3;
    return 15;
}

// Two channels share one readout block: the even one is A, the odd one B. Channel 5, lane 7
// becomes Top.AdcReadout[2].DelayAdcBLane[7].
std::string delayPath(unsigned int ch, unsigned int lane) {
    return "Top.AdcReadout[" + std::to_string(ch / 2) + "].DelayAdc" + (ch % 2 ? "B" : "A") + "Lane[" +
           std::to_string(lane) + "]";
}

// The board's address map, without the records of the given paths.
std::string boardMap(const std::vector<std::string>& without = {}) {
    std::string text;
    for (const std::string& line : quarn_test::lines(quarn_test::fileText(quarn_test::marloAddrMapPath()))) {
        bool drop = false;
        // The tab is part of the comparison, so a path drops only its own record and not those of
        // longer paths that begin with the same text. This relies on the path being the first
        // column.
        for (const std::string& path : without) drop = drop || line.compare(0, path.size() + 1, path + "\t") == 0;
        if (!drop) text += line + "\n";
    }
    return text;
}

// A board library whose pattern tester answers each Request from a lane
// model: Done is set on Request 1 (unless the tester is stuck) and Failed
// tells whether the test word passed at the lane's current delay.
struct CalibrationBoard : LoggedBoard {
    // The addresses are looked up once, after the base class has loaded the map, and the write
    // hook takes copies of them and of the model. The hook therefore does not depend on locals of
    // this constructor, which are gone by the time a run writes registers.
    explicit CalibrationBoard(LaneModel model, bool testerAnswers = true,
                              const std::vector<std::string>& without = {})
        : LoggedBoard(boardMap(without)) {
        uint64_t channel = address("Top.AdcPatternTester.Channel");
        uint64_t pattern = address("Top.AdcPatternTester.Pattern");
        uint64_t request = address("Top.AdcPatternTester.Request");
        uint64_t done = address("Top.AdcPatternTester.Done");
        uint64_t failed = address("Top.AdcPatternTester.Failed");
        // Indexed as channel * 8 + lane. A lane whose record was left out of the map keeps address
        // 0 here; the check below avoids asking for the address of a path the map does not have.
        std::vector<uint64_t> delays(64, 0);
        for (unsigned int ch = 0; ch < 8; ++ch)
            for (unsigned int lane = 0; lane < 8; ++lane)
                if (lib->variableSnapshot().count(delayPath(ch, lane)))
                    delays[ch * 8 + lane] = address(delayPath(ch, lane));
        memory->setWriteHook([=](uint64_t written, std::vector<uint8_t>& bytes) {
            // Channel, pattern and delay writes need no action of their own: the model reads their
            // current bytes when a Request arrives.
            if (written != request) return;
            // Request 0 clears Done. Without this the Done of the previous test would still be
            // set, and the next wait would end before its own test had been answered.
            if (!(bytes[request] & 1)) {
                bytes[done] = 0;
                return;
            }
            unsigned int ch = bytes[channel] & 0xF;
            // The test word is 16 bits wide with its low byte first in memory.
            unsigned int word = bytes[pattern] | (bytes[pattern + 1] << 8);
            // Counting trailing zeros is undefined for 0, hence the guard. The single set bit
            // names both lane and bit: 0x0400 has bit 10 set, so lane 5 and bit 0; 0x0800 has bit
            // 11 set, so lane 5 and bit 1.
            unsigned int bitIndex = word ? __builtin_ctz(word) : 0;
            unsigned int lane = bitIndex / 2;
            unsigned int delay = bytes[delays[ch * 8 + lane]] & 0x1F;
            // Failed is settled before Done is raised, in the order a reader that waits for Done
            // relies on. A stuck tester still sets Failed but leaves Done at 0, so the run can end
            // its wait only by its own limit.
            bytes[failed] = model(ch, lane, delay, bitIndex % 2) ? 0 : 1;
            if (testerAnswers) bytes[done] = 1;
        });
    }

    // Starts from -1, so a status of 0 has to come from the calibration itself. The console text
    // of this run replaces that of an earlier one in output.
    int run() {
        int status = -1;
        output = capture([&] { status = lib->AdcCalibration(); });
        return status;
    }
    // Looks into the memory model directly instead of reading through the library, so the result
    // is what reached the board and not a value the library holds.
    unsigned int delay(unsigned int ch, unsigned int lane) {
        return memory->peek(address(delayPath(ch, lane))) & 0x1F;
    }
    // Occurrences on the console: progress on stdout, errors through errlog.
    size_t count(const std::string& text) const {
        // The two streams are joined one after the other, so this text serves for counting
        // messages and says nothing about the order between stdout and stderr.
        const std::string console = output.out + output.err;
        size_t n = 0;
        for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++n;
        return n;
    }

    Output output;
};

const struct timespec kTenMs = {0, 10000000};

// timespec has no comparison operator of its own, so both fields are compared here.
bool samePause(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Uses the lanes with known answers for the whole result: the chosen delays in the board's memory,
// the first and last progress line, the one failed lane and the length of each pause.
TEST(AdcCalibration, SetsEveryLaneToTheCentreOfItsLongestWindow) {
    CalibrationBoard board(boardLanes);
    ASSERT_EQ(0, board.run());
    std::vector<std::string> printed = quarn_test::lines(board.output.out);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ("AdcCalibration() in progress ...", printed.front());
    EXPECT_EQ("marloQuarnLib::AdcCalibration: Test done.", printed.back());
    EXPECT_EQ(1u, board.count("FAILED!")) << board.output.out;
    // The ADC number is the channel divided by two, so channel 5 belongs to ADC 2.
    EXPECT_EQ(1u, board.count("ADC 2, Ch 5, Lane 7 FAILED!\n"));
    for (unsigned int ch = 0; ch < 8; ++ch)
        for (unsigned int lane = 0; lane < 8; ++lane)
            EXPECT_EQ(expectedDelay(ch, lane), board.delay(ch, lane)) << "Ch " << ch << " Lane " << lane;

    // Two reset pauses of 1 s, then one 10 ms pause before each Done read.
    ASSERT_EQ(2u + 64 * 32 * 2, board.pauses.size());
    // The expected total is 2 + 64 lanes * 32 delays * 2 bits = 4098 pauses. It holds because this
    // tester answers at once, so one pause and one Done read are enough for each pattern test.
    EXPECT_TRUE(samePause({1, 0}, board.pauses[0]));
    EXPECT_TRUE(samePause({1, 0}, board.pauses[1]));
    // An assertion rather than an expectation, so a wrong pause length is reported once and not up
    // to 4096 times.
    for (size_t i = 2; i < board.pauses.size(); ++i) ASSERT_TRUE(samePause(kTenMs, board.pauses[i])) << i;
}

TEST(AdcCalibration, PowerResetAndTestModeComeFirstInOrder) {
    CalibrationBoard board(boardLanes);
    ASSERT_EQ(0, board.run());
    // Supplies come on first, then the control registers are cleared, and only then is the reset
    // pulsed. AdcReset appears twice because the order 1, then 0, is what makes the pulse.
    Writes expected = {
        {"Top.SystemRegs.AvccEn0", 1},  {"Top.SystemRegs.AvccEn1", 1},  {"Top.SystemRegs.A0p3V3En", 1},
        {"Top.SystemRegs.A1p3V3En", 1}, {"Top.SystemRegs.Ap1V8En", 1},  {"Top.SystemRegs.AdcCtrl1", 0},
        {"Top.SystemRegs.AdcCtrl2", 0}, {"Top.SystemRegs.AdcReset", 1}, {"Top.SystemRegs.AdcReset", 0},
    };
    // Test mode for one ADC after the other. Invert and Convert are 0 here and AdcReg_0x000F holds
    // 0x66; the restore later sets Invert to 1, Convert to 3 and that register back to 0.
    for (unsigned int adc = 0; adc < 4; ++adc) {
        std::string readout = "Top.AdcReadout[" + std::to_string(adc) + "]";
        std::string config = "Top.AdcConfig[" + std::to_string(adc) + "]";
        expected.insert(expected.end(), {{readout + ".DMode", 3}, {readout + ".Invert", 0},
                                         {readout + ".Convert", 0}, {config + ".AdcReg_0x000F", 0x66},
                                         {config + ".AdcReg_0x0015", 1}});
    }
    // The tester is set up once before the sweep, and the sweep opens with channel 0, lane 0 at
    // delay 0. That last entry shows that no further write comes between set-up and sweep.
    expected.insert(expected.end(), {{"Top.AdcPatternTester.Samples", 0xFFFF},
                                     {"Top.AdcPatternTester.Mask", 0xFFFF},
                                     {"Top.AdcPatternTester.Channel", 0},
                                     {delayPath(0, 0), 0}});
    Writes writes = board.writes();
    // The comparison below takes as many writes as are expected, so a shorter log has to stop the
    // test before the range is formed.
    ASSERT_GE(writes.size(), expected.size());
    EXPECT_EQ(expected, Writes(writes.begin(), writes.begin() + expected.size()));
    // The pauses fall after AdcReset 1 and after AdcReset 0.
    EXPECT_EQ(8u, board.writesBeforePause[0]);
    // Eight writes up to and including AdcReset 1, nine with AdcReset 0, so each level of the
    // reset is held for one of the two 1 s pauses.
    EXPECT_EQ(9u, board.writesBeforePause[1]);
}

TEST(AdcCalibration, RestoresOperatingModeInOrder) {
    CalibrationBoard board(boardLanes);
    ASSERT_EQ(0, board.run());
    // The list starts with the delay chosen for the last lane, 15 for channel 7, lane 7. This ties
    // the restore to the end of the sweep: a write slipped in between would shift the tail and
    // fail the comparison.
    Writes expected = {{delayPath(7, 7), 15},
                       {"Top.AdcPatternTester.Channel", 0},
                       {"Top.AdcPatternTester.Mask", 0},
                       {"Top.AdcPatternTester.Pattern", 0},
                       {"Top.AdcPatternTester.Request", 0},
                       {"Top.AdcPatternTester.Samples", 0}};
    for (unsigned int adc = 0; adc < 4; ++adc) {
        std::string readout = "Top.AdcReadout[" + std::to_string(adc) + "]";
        std::string config = "Top.AdcConfig[" + std::to_string(adc) + "]";
        expected.insert(expected.end(),
                        {{readout + ".DMode", 3}, {readout + ".Invert", 1}, {readout + ".Convert", 3},
                         {config + ".AdcReg_0x0008", 0}, {config + ".AdcReg_0x000F", 0},
                         {config + ".AdcReg_0x0010", 0}, {config + ".AdcReg_0x0011", 0},
                         {config + ".AdcReg_0x0015", 1}});
    }
    expected.insert(expected.end(), {{"Top.SystemRegs.AdcCtrl1", 0}, {"Top.SystemRegs.AdcCtrl2", 0}});
    Writes writes = board.writes();
    ASSERT_GE(writes.size(), expected.size());
    // Compares only the last writes of the log, so the thousands from the sweep before them do not
    // matter here.
    EXPECT_EQ(expected, Writes(writes.end() - expected.size(), writes.end()));
}

// Follows one lane through its two pattern tests at delay 0. Lane 5 uses bits 10 and 11 of the
// word: 0x0400, then 0x0800. The ADC gets the upper byte in AdcReg_0x0010 and the lower in
// AdcReg_0x0011, while the tester gets the whole word.
TEST(AdcCalibration, Lane5TestWords) {
    CalibrationBoard board(boardLanes);
    ASSERT_EQ(0, board.run());
    Writes writes = board.writes();
    // The sweep sets each lane to delay 0 first, so this finds the place where the tests of
    // channel 0, lane 5 begin.
    auto first = std::find(writes.begin(), writes.end(), Writes::value_type(delayPath(0, 5), 0));
    ASSERT_NE(writes.end(), first);
    Writes expected = {
        {"Top.AdcConfig[0].AdcReg_0x0010", 0x04}, {"Top.AdcConfig[0].AdcReg_0x0011", 0x00},
        {"Top.AdcPatternTester.Pattern", 0x0400}, {"Top.AdcPatternTester.Request", 0},
        {"Top.AdcPatternTester.Request", 1},      {"Top.AdcConfig[0].AdcReg_0x0010", 0x08},
        {"Top.AdcConfig[0].AdcReg_0x0011", 0x00}, {"Top.AdcPatternTester.Pattern", 0x0800},
        {"Top.AdcPatternTester.Request", 0},      {"Top.AdcPatternTester.Request", 1},
    };
    // One more than the expected writes, because the delay write that was found is itself part of
    // the distance to the end.
    ASSERT_GE(writes.end() - first, static_cast<long>(expected.size() + 1));
    EXPECT_EQ(expected, Writes(first + 1, first + 1 + expected.size()));
}

TEST(AdcCalibration, DebugLinesFromLevelThreeAndFive) {
    // Has to stay in scope until the run is over, since the messages below appear only at the
    // raised debug level.
    quarn_test::DebugLevel debug(5);
    CalibrationBoard board(boardLanes);
    ASSERT_EQ(0, board.run());
    EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Testing ADC 2, Ch 5, Lane 7 ...\n"));
    EXPECT_EQ(64u, board.count("marloQuarnLib::AdcCalibration: Evaluating test results Lane "));
    // The message does not name the channel, but the count of one is still exact: channel 1, lane
    // 4 is the only lane of the model with two separate windows.
    EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Finding longest of 2 vectors of ones for Lane 4 ...\n"));
    EXPECT_EQ(1u, board.count("ADC 0, Ch 0, Lane 0 BestDelay = 15, longest run = 11\n"));
    // Delay 12 is the first at which bit 1 of this lane fails while bit 0 still passes, so the two
    // lines show that the bits are judged separately.
    EXPECT_EQ(1u, board.count("PatternTest: ADC 3, Ch 7, Lane 1, Delay 12 Bit 0: Passed\n"));
    EXPECT_EQ(1u, board.count("PatternTest: ADC 3, Ch 7, Lane 1, Delay 12 Bit 1: FAILED\n"));
    EXPECT_EQ(64u * 32 * 2, board.count("PatternTest: "));
}

TEST(AdcCalibration, MissingDelayLaneIsSkipped) {
    // Channel 3, lane 2 is lane 2 of the B side of readout block 1, which is the path both
    // messages must name.
    CalibrationBoard board(boardLanes, true, {delayPath(3, 2)});
    ASSERT_EQ(0, board.run());
    EXPECT_EQ(1u, board.count("vexQuarnLib::FindVar: Error finding Top.AdcReadout[1].DelayAdcBLane[2]\n"));
    EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Error Invalid DelayLane ptr for ADC 1, Ch 3, Lane 2!\n"));
    // The lanes on either side of the missing one still get their centre delay, and the run as a
    // whole still ends with status 0.
    EXPECT_EQ(15u, board.delay(3, 1));
    EXPECT_EQ(15u, board.delay(3, 3));
    // The skipped lane costs no pattern test: 2 + 63 * 64 = 4034 pauses.
    EXPECT_EQ(2u + 63 * 32 * 2, board.pauses.size());
    EXPECT_EQ(1u, board.count("Test done."));
}

TEST(AdcCalibration, MissingAdcRegisterEndsTheRunBeforeAnyWrite) {
    // Two registers from different blocks are left out, so the test also shows that the check goes
    // on after the first gap and names both.
    CalibrationBoard board(boardLanes, true, {"Top.AdcConfig[2].AdcReg_0x0015", "Top.AdcReadout[1].Invert"});
    EXPECT_EQ(1, board.run());
    EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Error missing register "
                              "Top.AdcReadout[1].Invert, nothing written!\n"));
    EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Error missing register "
                              "Top.AdcConfig[2].AdcReg_0x0015, nothing written!\n"));
    // No write and no pause means that the check comes before the power and reset steps. A run
    // that found the gap halfway would leave the board in test mode.
    EXPECT_EQ(0u, board.memory->writeCount());
    EXPECT_TRUE(board.pauses.empty());
    EXPECT_EQ(0u, board.count("Test done."));
}

TEST(AdcCalibration, TesterThatNeverFinishesEndsWithinTheBound) {
    // With false as its second argument the tester leaves Done at 0 for good.
    CalibrationBoard board(boardLanes, false);
    EXPECT_EQ(0, board.run());
    // The first wait reads Done ten times; every later one once.
    size_t doneReads = 0;
    uint64_t done = board.address("Top.AdcPatternTester.Done");
    for (uint64_t address : board.memory->addresses(memory::Read)) doneReads += address == done;
    // 10 reads for the first wait and one for each of the other 4095 make 4105. Ten reads at each
    // of the 4096 waits would take 40960 pauses, so the shorter later waits are what bounds a run
    // on a stuck tester.
    EXPECT_EQ(10u + 64 * 32 * 2 - 1, doneReads);
    EXPECT_EQ(2u + doneReads, board.pauses.size());
    EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Timeout waiting for Top.AdcPatternTester.Done\n"));
    // One message per delay, 64 * 32 = 2048, although two bits are tested at each delay.
    EXPECT_EQ(64u * 32, board.count("marloQuarnLib::AdcCalibration: Error testing Ch "));
    EXPECT_EQ(1u, board.count("Test done."));
}

TEST(AdcCalibration, OtherRegisterAccessGoesOnDuringARun) {
    CalibrationBoard board(boardLanes);
    std::mutex mtx;
    std::condition_variable changed;
    bool inside = false, resume = false;
    // Called from the calibration thread. It holds the run inside a wait for Done, which is the
    // moment at which another thread must still get through to the registers.
    board.onPause = [&](size_t index) {
        if (index != 2) return;  // the first Done wait
        std::unique_lock<std::mutex> lock(mtx);
        inside = true;
        changed.notify_all();
        // The wait gives up the mutex while it sleeps, so the main thread can set resume. Its
        // limit of 20 s keeps a failing test from hanging.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return resume; });
    };
    bool reachedWait = false, finished = false, accessed = false;
    capture([&] {
        std::thread calibration([&] { board.lib->AdcCalibration(); });
        {
            // The lock has its own scope: it must be released before resume is set further down,
            // where the same thread locks the mutex again.
            std::unique_lock<std::mutex> lock(mtx);
            reachedWait = changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; });
        }
        // Three kinds of access from a second thread while the run is held: a read, a write, and a
        // lookup of a path the map does not contain.
        auto access = std::async(std::launch::async, [&] {
            unsigned long value = 0;
            int read = board.lib->readVarPath("Top.AxiVersion.ScratchPad", value);
            int write = board.lib->writeVarPath("Top.AxiVersion.ScratchPad", 0x55ul);
            VariablePtr missing = board.lib->getVariable("Top.NotInTheMap");
            return read == 0 && write == 0 && !missing;
        });
        // Ten seconds is shorter than the twenty for which the run can be held, so an access that
        // needs the calibration to finish is caught while the run is still waiting.
        finished = access.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        {
            std::lock_guard<std::mutex> lock(mtx);
            resume = true;
            changed.notify_all();
        }
        // Joining comes first because an access that was blocked by the run can finish only after
        // the run has, and get() waits for that access.
        calibration.join();
        accessed = access.get();
    });
    EXPECT_TRUE(reachedWait);
    EXPECT_TRUE(finished) << "register access blocked while the calibration ran";
    EXPECT_TRUE(accessed);
}

// --- a board that stops answering, through the register protocol -------------------

TEST(AdcCalibration, BoardThatStopsAnsweringEndsWithStatus1) {
    // This board answers through a simulated card without the write hook used above, so Done is
    // set to 1 before the run starts.
    quarn_test::MarloBoard board(3, 0, quarn_test::marloAddrMapPath(), [](quarn_test::MemoryCard& card) {
        card.write32(0x80014, 1);  // Done
    });
    // Each unanswered request costs one register timeout.
    board.lib->m_pKapMarlo->setTimeout(std::chrono::milliseconds(50));
    int pauses = 0;
    // Takes the place of real sleeping and counts the pauses. The 40th lies past the two reset
    // pauses, so the card falls silent during the sweep, after the registers have been checked and
    // test mode has been set.
    board.lib->m_fnSleep = [&](const struct timespec&) {
        if (++pauses == 40) board.card->setSilent(true);
    };
    int status = -1;
    Output output = capture([&] { status = board.lib->AdcCalibration(); });
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, output.err.find("marloQuarnLib::AdcCalibration error: ")) << output.err;
    EXPECT_EQ(std::string::npos, output.out.find("Test done.")) << output.out;
    // The restore stops at the first write the board does not take.
    EXPECT_NE(std::string::npos,
              output.err.find("marloQuarnLib::AdcCalibration: Error the board did not take the restore, "
                              "operating mode not restored!\n"))
        << output.err;
}

// --- what a run tells its observer, and runs that end early -------------------------

// Records what the run reports; asks it to stop once `abortAfterLanes`
// lanes are done.
struct RecordingObserver : AdcCalibrationObserver {
    std::vector<AdcLaneResult> lanes;
    std::vector<int> restored;
    // The largest size_t value. With 64 lanes this count is not reached, so by default the
    // observer does not stop a run.
    size_t abortAfterLanes = static_cast<size_t>(-1);
    size_t abortQuestions = 0;
    bool abortRequested() override {
        ++abortQuestions;
        // With abortAfterLanes at 0 the first question is already answered with yes, so such a run
        // does not start a single pattern test.
        return lanes.size() >= abortAfterLanes;
    }
    void laneDone(const AdcLaneResult& result) override { lanes.push_back(result); }
    void delaysRestored(const std::vector<int>& delays) override { restored = delays; }
};

// Like run() of the board, but through the overload that takes an observer.
int runObserved(CalibrationBoard& board, RecordingObserver& observer) {
    int status = -1;
    board.output = capture([&] { status = board.lib->AdcCalibration(observer); });
    return status;
}

// Operating mode as the restore leaves it, one register per ADC block.
void expectOperatingMode(CalibrationBoard& board) {
    for (unsigned int adc = 0; adc < 4; ++adc) {
        std::string readout = "Top.AdcReadout[" + std::to_string(adc) + "]";
        std::string config = "Top.AdcConfig[" + std::to_string(adc) + "]";
        struct Expect {
            std::string path;
            unsigned long value;
        } expects[] = {{readout + ".DMode", 3}, {readout + ".Invert", 1}, {readout + ".Convert", 3},
                       {config + ".AdcReg_0x000F", 0}, {config + ".AdcReg_0x0010", 0},
                       {config + ".AdcReg_0x0011", 0}, {config + ".AdcReg_0x0015", 1}};
        for (const Expect& e : expects) {
            // None of the expected values is 99, so a read that leaves the variable alone shows up
            // as a mismatch.
            unsigned long value = 99;
            EXPECT_EQ(0, board.lib->readVarPath(e.path.c_str(), value)) << e.path;
            EXPECT_EQ(e.value, value) << e.path;
        }
    }
    unsigned long samples = 99;
    board.lib->readVarPath("Top.AdcPatternTester.Samples", samples);
    EXPECT_EQ(0u, samples) << "the pattern tester is off";
}

// Distinct delays for the lanes before a run.
unsigned int previousDelay(unsigned int ch, unsigned int lane) {
    // Lanes of a channel are three apart, so delays put back in the wrong lane would show. The
    // remainder keeps the value within the five bits of a delay: channel 7, lane 7 gives (56 + 21
    // + 1) % 32 = 14, where a full run would choose 15.
    return (ch * 8 + lane * 3 + 1) % 32;
}

// Call before the run, so that there is something to put back. A failed write ends only this
// helper, not the test that called it.
void setPreviousDelays(CalibrationBoard& board) {
    for (unsigned int ch = 0; ch < 8; ++ch)
        for (unsigned int lane = 0; lane < 8; ++lane)
            ASSERT_EQ(0, board.lib->writeVarPath(delayPath(ch, lane).c_str(),
                                                 static_cast<unsigned long>(previousDelay(ch, lane))));
}

TEST(AdcCalibration, ObserverSeesEveryLaneInSweepOrderWithItsWindow) {
    CalibrationBoard board(boardLanes);
    RecordingObserver observer;
    ASSERT_EQ(0, runObserved(board, observer));
    // The loops below index the list up to 63, so a wrong size has to stop the test.
    ASSERT_EQ(64u, observer.lanes.size());
    EXPECT_EQ(64u * 32 * 2, observer.abortQuestions) << "asked before every pattern test";
    // A run that reaches its end keeps its new delays and reports nothing as restored.
    EXPECT_TRUE(observer.restored.empty());
    for (unsigned int i = 0; i < 64; ++i) {
        const AdcLaneResult& r = observer.lanes[i];
        SCOPED_TRACE("lane index " + std::to_string(i));
        EXPECT_EQ(i / 8, r.channel);
        EXPECT_EQ(i % 8, r.lane);
        EXPECT_TRUE(r.tested);
        EXPECT_EQ(expectedDelay(r.channel, r.lane), r.chosenDelay);
        // The observer gets one result per delay, true only where both bits passed, so it must
        // equal the two answers of the lane model taken together.
        for (unsigned int d = 0; d < 32; ++d)
            EXPECT_EQ(boardLanes(r.channel, r.lane, d, 0) && boardLanes(r.channel, r.lane, d, 1), r.passed[d])
                << "delay " << d;
    }
    // The width counts the passing delays of the chosen run, including delay 31 where the window
    // reaches it: 21 to 31 is 11 wide. The failed lane reports 0 although four of its delays pass,
    // because four make no run.
    struct Width {
        unsigned int ch, lane, width;
        bool failed;
    } widths[] = {{0, 0, 11, false}, {2, 3, 11, false}, {5, 7, 0, true},
                  {7, 1, 12, false}, {1, 4, 8, false},  {3, 3, 16, false}};
    for (const Width& w : widths) {
        const AdcLaneResult& r = observer.lanes[w.ch * 8 + w.lane];
        EXPECT_EQ(w.width, r.windowWidth) << "Ch " << w.ch << " Lane " << w.lane;
        EXPECT_EQ(w.failed, r.failed) << "Ch " << w.ch << " Lane " << w.lane;
    }
}

TEST(AdcCalibration, AbortStopsBeforeTheNextTestAndRestoresTheBoard) {
    // Stops before any test, after one lane, and in the middle of a channel: 37 lanes are channels
    // 0 to 3 and lanes 0 to 4 of channel 4.
    for (size_t abortAfter : {size_t(0), size_t(1), size_t(37)}) {
        SCOPED_TRACE("abort after " + std::to_string(abortAfter) + " lanes");
        CalibrationBoard board(boardLanes);
        setPreviousDelays(board);
        RecordingObserver observer;
        observer.abortAfterLanes = abortAfter;
        EXPECT_EQ(4, runObserved(board, observer));
        EXPECT_EQ(abortAfter, observer.lanes.size());
        // No pattern test starts once the abort is asked for.
        size_t requests = 0;
        // Counts only Request 1, which starts a test; the Request 0 before each test and in the
        // restore is left out. For 37 lanes the result must be 37 * 64 = 2368.
        for (const auto& write : board.writes())
            requests += write.first == "Top.AdcPatternTester.Request" && write.second == 1;
        EXPECT_EQ(abortAfter * 32 * 2, requests);
        EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Stopped on request\n")) << board.output.out;
        EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Operating mode and the lanes' previous "
                                  "delays restored\n"));
        EXPECT_EQ(0u, board.count("Test done."));
        expectOperatingMode(board);
        // All 64 delays are reported back, however few lanes the run had reached.
        ASSERT_EQ(64u, observer.restored.size());
        for (unsigned int ch = 0; ch < 8; ++ch)
            for (unsigned int lane = 0; lane < 8; ++lane) {
                // Lanes that were already finished go back as well, so the board is not left with
                // a mix of new and old delays.
                EXPECT_EQ(previousDelay(ch, lane), board.delay(ch, lane)) << "Ch " << ch << " Lane " << lane;
                EXPECT_EQ(static_cast<int>(previousDelay(ch, lane)), observer.restored[ch * 8 + lane]);
            }
    }
}

TEST(AdcCalibration, RegisterErrorMidRunRestoresWhatTheBoardTakes) {
    struct Case {
        const char* name;
        bool failFromThenOn;  // false: one failed transaction, then the board answers again
        bool restored;
    } cases[] = {
        {"one transaction lost", false, true},
        {"board stops answering", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationBoard board(boardLanes);
        setPreviousDelays(board);
        // Set-up does not write this register; its first write is the test word for channel 2,
        // lane 0. The failure therefore strikes just after the 16 lanes of ADC 0 are done.
        const uint64_t reg10 = board.address("Top.AdcConfig[1].AdcReg_0x0010");
        bool failing = false;
        board.memory->setFailWhen([&](uint32_t type, uint64_t address) {
            // Once the chosen write has failed, the first case lets all later transactions through
            // and the second fails them all. The flag lives outside the lambda because it has to
            // last from one transaction to the next.
            if (failing) return c.failFromThenOn;
            failing = type == memory::Write && address == reg10;
            return failing;
        });
        RecordingObserver observer;
        EXPECT_EQ(1, runObserved(board, observer));
        EXPECT_EQ(16u, observer.lanes.size()) << "the lanes of ADC 0 done before ADC 1's test word failed";
        EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration error: ")) << board.output.out;
        EXPECT_EQ(0u, board.count("Test done."));
        if (c.restored) {
            board.memory->setFailWhen(nullptr);
            expectOperatingMode(board);
            for (unsigned int ch = 0; ch < 8; ++ch)
                for (unsigned int lane = 0; lane < 8; ++lane)
                    EXPECT_EQ(previousDelay(ch, lane), board.delay(ch, lane)) << "Ch " << ch << " Lane " << lane;
            EXPECT_EQ(64u, observer.restored.size());
        } else {
            EXPECT_EQ(1u, board.count("marloQuarnLib::AdcCalibration: Error the board did not take the "
                                      "restore, operating mode not restored!\n"))
                << board.output.out;
            // The observer hears of restored delays only when the board took them.
            EXPECT_TRUE(observer.restored.empty());
        }
    }
}

}  // namespace

// --- a board's calibration on its worker thread -------------------------------------

namespace calibration_worker {

// Waits (bounded) for a flag set from another thread.
struct Latch {
    // Guards set, which one thread writes and another waits for.
    std::mutex mtx;
    std::condition_variable changed;
    bool set = false;
    // The flag changes under the mutex, so a waiter cannot miss it between testing the flag and
    // going to sleep.
    void open() {
        std::lock_guard<std::mutex> lock(mtx);
        set = true;
        changed.notify_all();
    }
    // Returns true at once when the latch is already open, and false when the limit passes first,
    // so a test fails instead of hanging. A latch does not close again.
    bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mtx);
        return changed.wait_for(lock, limit, [&] { return set; });
    }
};

TEST(CalibrationWorker, OneJobAtATimeAndStopWaitsForIt) {
    marloCalWorker worker("cal test");
    Latch inside, release, done;
    // The job reports that it has begun, then stays in place until the test releases it, so all
    // the checks in between meet a worker that is certainly busy.
    ASSERT_TRUE(worker.start([&] {
        inside.open();
        release.wait();
        done.open();
    }));
    ASSERT_TRUE(inside.wait());
    EXPECT_TRUE(worker.busy());
    // The refused job would record a failure if it were run later all the same.
    EXPECT_FALSE(worker.start([] { ADD_FAILURE() << "a second job ran beside the first"; }));
    // stop() is expected to block until the job ends, so it needs a thread of its own; called here
    // it would wait for a release that comes only afterwards.
    auto stopped = std::async(std::launch::async, [&] { worker.stop(); });
    EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(50)))
        << "stop() returned while the job still ran";
    release.open();
    stopped.get();
    // The flag is read without its mutex, which is sound only because stop() has returned and the
    // job must be over by then.
    EXPECT_TRUE(done.set) << "stop() returned before the job ended";
    EXPECT_FALSE(worker.start([] {})) << "a stopped worker takes no job";
}

// A board's calibration run to its end on the worker, as the records start it.
struct WorkerRun {
    // The two tests below use different board numbers, 40 and 41, and each expects a calibration
    // that has not been run yet.
    explicit WorkerRun(unsigned int boardNumber) : cal(marloCalibration::forBoard(boardNumber)) {}
    bool start(CalibrationBoard& board) {
        return cal->start(board.lib, [this](int s) {
            // The status is stored before the latch opens, so whoever returns from ended.wait()
            // sees the final value. The callback uses this object, which therefore has to live
            // until the run has ended.
            status = s;
            ended.open();
        });
    }
    marloCalibrationPtr cal;
    Latch ended;
    int status = -1;
};

TEST(BoardCalibration, ViewShowsEveryLaneAndTheRunsEnd) {
    CalibrationBoard board(boardLanes);
    WorkerRun run(40);
    marloCalView before = run.cal->view();
    EXPECT_EQ(marloCalView::Idle, before.state);
    EXPECT_EQ("Idle", before.statusText);
    EXPECT_EQ("never", before.lastRun);
    board.output = capture([&] {
        ASSERT_TRUE(run.start(board));
        // The wait belongs inside the capture, or the lines the worker prints would be missed. An
        // assertion that fails in here leaves only the lambda, not the test.
        ASSERT_TRUE(run.ended.wait());
    });
    EXPECT_EQ(0, run.status);
    marloCalView view = run.cal->view();
    EXPECT_EQ(marloCalView::CalibratedWithFailedLanes, view.state);
    EXPECT_EQ("Calibrated, 1 lane FAILED", view.statusText);
    EXPECT_EQ(64u, view.lanesDone);
    // The failed lane counts as done too: 64 lanes done, one of them failed, and progress still at
    // 100.
    EXPECT_EQ(1u, view.failedLanes);
    EXPECT_EQ(100.0, view.progress);
    EXPECT_EQ(0.0, view.remaining);
    EXPECT_NE("never", view.lastRun);
    for (unsigned int ch = 0; ch < 8; ++ch)
        for (unsigned int lane = 0; lane < 8; ++lane) {
            const unsigned int i = ch * 8 + lane;
            EXPECT_EQ(static_cast<epicsInt32>(expectedDelay(ch, lane)), view.delays[i]) << i;
            EXPECT_EQ(ch == 5 && lane == 7, view.widths[i] == 0) << i;
            // The pass map is one flat array of 64 * 32 entries. Channel 7, lane 1 is lane 57, so
            // its delay 12 is entry 57 * 32 + 12 = 1836, and it is 0 because bit 1 fails there.
            for (unsigned int d = 0; d < 32; ++d)
                EXPECT_EQ(boardLanes(ch, lane, d, 0) && boardLanes(ch, lane, d, 1), view.passMap[i * 32 + d] == 1)
                    << "lane " << i << " delay " << d;
        }
}

TEST(BoardCalibration, AbortAndASecondStartWhileItRuns) {
    CalibrationBoard board(boardLanes);
    setPreviousDelays(board);
    WorkerRun run(41);
    Latch paused, resume;
    // Holds the run at its 100th pause (lane 0 of channel 1 under way).
    board.onPause = [&](size_t index) {
        // Pauses 0 and 1 belong to the reset and each lane then takes 64. Indexes 2 to 65 are the
        // first lane swept and 66 to 129 the second, so the run is held in its second lane.
        if (index != 100) return;
        paused.open();
        resume.wait();
    };
    board.output = capture([&] {
        ASSERT_TRUE(run.start(board));
        ASSERT_TRUE(paused.wait());
        EXPECT_EQ(marloCalView::Running, run.cal->view().state);
        EXPECT_TRUE(run.cal->running());
        EXPECT_FALSE(run.start(board)) << "a second run started beside the first";
        // The abort is asked for while the run is held, so the request is already in place when
        // the run goes on and next asks whether to stop.
        EXPECT_TRUE(run.cal->abort());
        resume.open();
        ASSERT_TRUE(run.ended.wait());
    });
    EXPECT_EQ(marloAdcCalibration::Aborted, run.status);
    EXPECT_FALSE(run.cal->running());
    EXPECT_FALSE(run.cal->abort()) << "nothing runs any more";
    marloCalView view = run.cal->view();
    EXPECT_EQ(marloCalView::Aborted, view.state);
    EXPECT_EQ("Calibration Aborted", view.statusText);
    EXPECT_EQ("never", view.lastRun) << "an aborted run set no delays";
    EXPECT_LT(view.lanesDone, 64u);
    for (unsigned int ch = 0; ch < 8; ++ch)
        for (unsigned int lane = 0; lane < 8; ++lane) {
            // After an abort the view must agree with the board: both show the delays from before
            // the run, also for the lane that had already been given a new one.
            EXPECT_EQ(static_cast<epicsInt32>(previousDelay(ch, lane)), view.delays[ch * 8 + lane]);
            EXPECT_EQ(previousDelay(ch, lane), board.delay(ch, lane));
        }
    expectOperatingMode(board);
}

}  // namespace calibration_worker
