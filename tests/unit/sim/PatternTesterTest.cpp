// The ADC pattern tester through the register channel: its answer comes
// from the lane's passing window, valid only with the ADCs powered, out of
// reset, in test mode and sending the right test word.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "MarloSim.h"
#include "PatternTester.h"
#include "SimHost.h"
#include "WaitUntil.h"

using namespace marlo::sim;
using quarn_test::HostRegisters;

namespace {

// Fixture with one card on board 2 lane 1 and the host's register access to that same pair.
// SetUp() starts a card with default options; a test that needs other options or a fresh board
// calls TearDown() and start() itself. A started board has its ADCs unpowered, so a test that
// expects a pass has to call prepare() first.
class SimPatternTester : public ::testing::Test {
protected:
    void start(const std::string& options)
    {
        // The card has to exist before HostRegisters is built, because that constructor throws for
        // a board number without a card.
        card_ = createCard(2, 1, MARLO_ADDR_MAP, options);
        regs_.reset(new HostRegisters(2, 1, MARLO_ADDR_MAP));
    }
    // The fixed seed gives the same lane windows on every run, and a done delay of 0 keeps the
    // long delay sweeps short.
    void SetUp() override { start("seed=7,doneDelayMs=0"); }
    void TearDown() override
    {
        // The host side is released while the card still runs. stop() then frees the board number,
        // which a following start() needs, as a board number takes one card at a time.
        regs_.reset();
        card_->stop();
    }

    // Power, reset and test mode, as a calibration sets them up.
    void prepare()
    {
        for (const char* rail : {"AvccEn0", "AvccEn1", "A0p3V3En", "A1p3V3En", "Ap1V8En"})
            regs_->set(std::string("Top.SystemRegs.") + rail, 1);
        // The reset is pulsed and has to end at 0, since ADCs held in reset fail the test.
        regs_->set("Top.SystemRegs.AdcReset", 1);
        regs_->set("Top.SystemRegs.AdcReset", 0);
        // Eight channels share four ADCs, so channel ch belongs to ADC ch / 2 and all four are set
        // up alike.
        for (unsigned a = 0; a < 4; ++a) {
            regs_->set(readout(a) + ".DMode", 3);
            regs_->set(readout(a) + ".Invert", 0);
            regs_->set(readout(a) + ".Convert", 0);
            regs_->set(config(a) + ".AdcReg_0x000F", 0x66);
            regs_->set(config(a) + ".AdcReg_0x0015", 1);
        }
        regs_->set("Top.AdcPatternTester.Samples", 0xFFFF);
        regs_->set("Top.AdcPatternTester.Mask", 0xFFFF);
    }
    static std::string readout(unsigned adc) { return "Top.AdcReadout[" + std::to_string(adc) + "]"; }
    static std::string config(unsigned adc) { return "Top.AdcConfig[" + std::to_string(adc) + "]"; }
    // Even channels use the A lanes of their ADC and odd ones the B lanes: channel 5 lane 3 gives
    // Top.AdcReadout[2].DelayAdcBLane[3].
    static std::string delayPath(unsigned ch, unsigned lane)
    {
        return readout(ch / 2) + (ch % 2 ? ".DelayAdcBLane[" : ".DelayAdcALane[") + std::to_string(lane) + "]";
    }

    // One test of one bit of a lane at a delay, waited for; true: Failed.
    bool failed(unsigned ch, unsigned lane, unsigned bit, unsigned delay, bool setWord = true)
    {
        // A lane carries two neighbouring bits of the 16-bit word, so the single set bit selects
        // the lane: lane 2 bit 1 gives 1 << 5 = 0x0020, and lane 7 bit 1 gives 0x8000.
        const uint64_t pattern = 1u << (2 * lane + bit);
        regs_->set("Top.AdcPatternTester.Channel", ch);
        regs_->set(delayPath(ch, lane), delay);
        // The ADC's own test word is split into a high byte in 0x0010 and a low byte in 0x0011.
        // With setWord false both keep what the caller wrote, which lets a test make the ADC's
        // word differ from the tester's pattern.
        if (setWord) {
            regs_->set(config(ch / 2) + ".AdcReg_0x0010", (pattern >> 8) & 0xFF);
            regs_->set(config(ch / 2) + ".AdcReg_0x0011", pattern & 0xFF);
        }
        regs_->set("Top.AdcPatternTester.Pattern", pattern);
        // A test starts on the step of Request from 0 to 1, so it is taken back to 0 first; a
        // Request left at 1 by the previous call would start nothing.
        regs_->set("Top.AdcPatternTester.Request", 0);
        regs_->set("Top.AdcPatternTester.Request", 1);
        waitDone(std::chrono::seconds(5));
        return regs_->get("Top.AdcPatternTester.Failed") != 0;
    }
    // The wait is a void function of its own because ASSERT_TRUE returns from the function it
    // stands in, which failed() with its bool result does not allow.
    void waitDone(std::chrono::milliseconds timeout)
    {
        ASSERT_TRUE(quarn_test::waitUntil([&] { return regs_->get("Top.AdcPatternTester.Done") != 0; },
                                          timeout))
            << "Done never came";
    }

    MarloCardPtr card_;
    std::unique_ptr<HostRegisters> regs_;
};

}  // namespace

TEST_F(SimPatternTester, AnswersFromTheLanesWindow)
{
    prepare();
    const LaneWindows& windows = card_->board().windows();
    // Every lane of two channels (A and B lanes of one ADC), and lanes of
    // every channel at their expected delay and just outside their window.
    for (unsigned ch = 0; ch < 8; ++ch) {
        for (unsigned lane = 0; lane < 8; ++lane) {
            SCOPED_TRACE("ch " + std::to_string(ch) + " lane " + std::to_string(lane) + " " +
                         LaneWindows::picture(windows.passMask(ch, lane)));
            // Both channels of ADC 2 are swept in full, 2 channels x 8 lanes x 32 delays x 2 bits
            // = 1024 tests. The other channels get at most three tests per lane, which still shows
            // that channel, lane and delay register are matched up correctly.
            if (ch == 4 || ch == 5) {
                for (unsigned delay = 0; delay < 32; ++delay)
                    for (unsigned bit = 0; bit < 2; ++bit)
                        ASSERT_EQ(failed(ch, lane, bit, delay), !windows.passes(ch, lane, delay))
                            << "delay " << delay << " bit " << bit;
                continue;
            }
            const int expected = windows.expectedDelay(ch, lane);
            // A lane may have no expected delay; then there is no delay to demand a pass at, and
            // just the failing side below is checked.
            if (expected != LaneWindows::Failed) {
                EXPECT_FALSE(failed(ch, lane, 0, expected));
                EXPECT_FALSE(failed(ch, lane, 1, expected));
            }
            // The first delay that misses the window is enough here, so the loop stops after one
            // test.
            for (unsigned delay = 0; delay < 32; ++delay)
                if (!windows.passes(ch, lane, delay)) {
                    EXPECT_TRUE(failed(ch, lane, 1, delay)) << "delay " << delay;
                    break;
                }
        }
    }
}

TEST_F(SimPatternTester, FailsUnlessTheAdcIsReadyAndSendsTheWord)
{
    const LaneWindows& windows = card_->board().windows();
    unsigned ch = 3, lane = 0;
    // Takes the first lane of channel 3 that has an expected delay. The search has no upper bound
    // and relies on the fixed seed giving channel 3 such a lane.
    while (windows.expectedDelay(ch, lane) == LaneWindows::Failed)
        ++lane;
    const unsigned good = static_cast<unsigned>(windows.expectedDelay(ch, lane));
    const unsigned adc = ch / 2;

    struct Case {
        const char* what;
        std::string path;
        uint64_t bad;
        uint64_t restore;
    };
    // Each case spoils one register of an otherwise ready setup and names the value that makes it
    // ready again. The paths use the ADC of channel 3, which is ADC 1.
    const Case cases[] = {
        {"a rail off", "Top.SystemRegs.AvccEn1", 0, 1},
        {"another rail off", "Top.SystemRegs.Ap1V8En", 0, 1},
        {"ADCs in reset", "Top.SystemRegs.AdcReset", 1, 0},
        {"data mode", readout(adc) + ".DMode", 2, 3},
        {"inverted", readout(adc) + ".Invert", 1, 0},
        {"converted", readout(adc) + ".Convert", 3, 0},
        {"no test pattern", config(adc) + ".AdcReg_0x000F", 0, 0x66},
        {"register 0x15", config(adc) + ".AdcReg_0x0015", 0, 1},
    };
    prepare();
    ASSERT_FALSE(failed(ch, lane, 1, good)) << "the ready case passes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        regs_->set(c.path, c.bad);
        EXPECT_TRUE(failed(ch, lane, 1, good));
        regs_->set(c.path, c.restore);
        // The pass after the restore proves that the failure came from this one register, and that
        // the next case starts from a ready setup again.
        EXPECT_FALSE(failed(ch, lane, 1, good));
    }

    // The ADC sends another word than the tester expects.
    regs_->set(config(adc) + ".AdcReg_0x0010", 0);
    // The word becomes 0x0001, while bit 1 of a lane gives a pattern of 0x0002, 0x0008 and so on,
    // so the two differ whichever lane was found above.
    regs_->set(config(adc) + ".AdcReg_0x0011", 0x01);
    EXPECT_TRUE(failed(ch, lane, 1, good, false));
    // A pattern of two bits names no lane.
    regs_->set(config(adc) + ".AdcReg_0x0011", 0x03);
    // The ADC sends the same 0x0003, so the words agree and the number of set bits is what has to
    // fail the test.
    regs_->set("Top.AdcPatternTester.Pattern", 0x03);
    regs_->set("Top.AdcPatternTester.Request", 0);
    regs_->set("Top.AdcPatternTester.Request", 1);
    EXPECT_EQ(regs_->get("Top.AdcPatternTester.Failed"), 1u);
    // No ADC powered at all: a fresh board.
    TearDown();
    // The reference windows belongs to the card replaced here, so from this point just the copied
    // delay in good is used. failed() sets channel, delay and words itself; without prepare() the
    // power and the test mode are missing.
    start("seed=7,doneDelayMs=0");
    EXPECT_TRUE(failed(ch, lane, 1, good));
}

TEST_F(SimPatternTester, DoneComesAfterTheTestTime)
{
    TearDown();
    start("seed=7,doneDelayMs=50");
    prepare();
    // An idle tester reads as done, so waiting for Done means something only after a request has
    // pulled it to 0.
    EXPECT_EQ(regs_->get("Top.AdcPatternTester.Done"), 1u) << "idle tester";
    regs_->set("Top.AdcPatternTester.Request", 0);
    // The clock is read before the request is written, so the measured span cannot come out
    // shorter than the board's own delay.
    const auto requested = std::chrono::steady_clock::now();
    regs_->set("Top.AdcPatternTester.Request", 1);
    EXPECT_EQ(regs_->get("Top.AdcPatternTester.Done"), 0u);
    waitDone(std::chrono::seconds(5));
    EXPECT_GE(std::chrono::steady_clock::now() - requested, std::chrono::milliseconds(50));
    // Request held at 1 starts nothing new.
    regs_->set("Top.AdcPatternTester.Request", 1);
    // A newly started test would show Done at 0 for 50 ms, so reading 1 right away proves that
    // none began.
    EXPECT_EQ(regs_->get("Top.AdcPatternTester.Done"), 1u);
}

// The verdict alone, from register values, without a card: a test set up as
// a calibration sets it up passes inside the lane's window, and each
// condition broken on its own fails it with its own reason.
TEST(PatternTesterVerdict, EachConditionOnItsOwn)
{
    const LaneWindows windows(7);
    const unsigned channel = 3, lane = 2, bit = 1;   // odd channel: B lanes of ADC 1
    // Lane 2 bit 1 gives 1 << 5 = 0x0020, so ready() below puts 0 in reg10 and 0x20 in reg11.
    const uint64_t pattern = 1u << (2 * lane + bit);
    // The value -1 means not found; the two assertions after the search stop the test before such
    // a value could be used as a delay.
    int inside = -1, outside = -1;
    for (unsigned d = 0; d < LaneWindows::Delays; ++d) {
        if (windows.passes(channel, lane, d) && inside < 0)
            inside = static_cast<int>(d);
        if (!windows.passes(channel, lane, d) && outside < 0)
            outside = static_cast<int>(d);
    }
    ASSERT_GE(inside, 0);
    ASSERT_GE(outside, 0);

    // Builds a fresh passing input on every call, so a case's change never reaches the next case.
    auto ready = [&] {
        PatternTesterInputs in;
        in.channel = channel;
        in.pattern = pattern;
        for (auto& rail : in.power)
            rail = 1;
        in.adcReset = 0;
        for (auto& adc : in.adc) {
            adc.dMode = 3;
            adc.invert = 0;
            adc.convert = 0;
            adc.reg0F = 0x66;
            adc.reg15 = 1;
            adc.reg10 = pattern >> 8;
            adc.reg11 = pattern & 0xFF;
            // All lanes of both sides get the delay that suits channel 3 lane 2. It need not suit
            // the others, because the verdict looks at the tested lane alone.
            for (unsigned l = 0; l < PatternTesterInputs::LanesPerAdc; ++l)
                adc.delayA[l] = adc.delayB[l] = static_cast<uint64_t>(inside);
        }
        return in;
    };
    PatternVerdict good = judgePatternTest(ready(), windows);
    EXPECT_TRUE(good.passed) << good.reason;
    EXPECT_STREQ(good.reason, "passed");

    struct Case {
        const char* what;
        std::function<void(PatternTesterInputs&)> change;
        const char* reason;
    };
    // An input that was reset() stands for a register the map does not have. The reasons also pin
    // the order of the checks: pattern 0x21 differs from the ADC's word 0x20 as well, yet the bit
    // count has to be the reported reason.
    const Case cases[] = {
        {"channel 8", [](PatternTesterInputs& in) { in.channel = 8; }, "no such channel"},
        {"no channel register", [](PatternTesterInputs& in) { in.channel.reset(); }, "no such channel"},
        {"two pattern bits", [&](PatternTesterInputs& in) { in.pattern = pattern | 1; },
         "the pattern has not exactly one bit set"},
        {"pattern 0", [](PatternTesterInputs& in) { in.pattern = 0; }, "the pattern has not exactly one bit set"},
        {"one rail off", [](PatternTesterInputs& in) { in.power[4] = 0; }, "ADC power is off"},
        {"no rail register", [](PatternTesterInputs& in) { in.power[0].reset(); }, "ADC power is off"},
        {"ADCs in reset", [](PatternTesterInputs& in) { in.adcReset = 1; }, "the ADCs are held in reset"},
        {"DMode 2", [](PatternTesterInputs& in) { in.adc[1].dMode = 2; }, "the ADC is not in test mode"},
        {"Invert 1", [](PatternTesterInputs& in) { in.adc[1].invert = 1; }, "the ADC is not in test mode"},
        {"0x000F not 0x66", [](PatternTesterInputs& in) { in.adc[1].reg0F = 0; }, "the ADC is not in test mode"},
        {"no 0x0015 register", [](PatternTesterInputs& in) { in.adc[1].reg15.reset(); },
         "the ADC's mode registers are missing from the map"},
        {"test word differs", [](PatternTesterInputs& in) { in.adc[1].reg11 = 0; },
         "the ADC's test word differs from the pattern"},
        {"delay outside", [&](PatternTesterInputs& in) { in.adc[1].delayB[lane] = static_cast<uint64_t>(outside); },
         "the delay lies outside the lane's window"},
        {"no delay register", [&](PatternTesterInputs& in) { in.adc[1].delayB[lane].reset(); },
         "the lane's delay register is missing from the map"},
    };
    for (const Case& c : cases) {
        PatternTesterInputs in = ready();
        c.change(in);
        PatternVerdict v = judgePatternTest(in, windows);
        EXPECT_FALSE(v.passed) << c.what;
        EXPECT_STREQ(v.reason, c.reason) << c.what;
    }
    // Another ADC's state and the other side's lanes do not count.
    PatternTesterInputs other = ready();
    // Channel 3 uses the B lanes of ADC 1, so a wrong mode on ADC 0 and a bad delay on the A side
    // of ADC 1 must leave the verdict at passed.
    other.adc[0].dMode = 0;
    other.adc[1].delayA[lane] = static_cast<uint64_t>(outside);
    EXPECT_TRUE(judgePatternTest(other, windows).passed);
}
