// Every fault as the framework sees it: register timeouts and error
// statuses as GeneralError, error-coded sub-frames, truncated batches the
// splitter drops, header sub-frames of the wrong size, a silent board.
#include <gtest/gtest.h>

#include <thread>

#include "MarloSim.h"
#include "SimHost.h"
#include "WaitUntil.h"

using namespace marlo::sim;
using quarn_test::DataLink;
using quarn_test::HostRegisters;

namespace {

// Gives a test its own simulated card and a host that talks to its registers. The number pair 2, 4
// has to be the same for the card, the host and a test's DataLink, as all of them deal with one
// board. Tests set a fault on board(), then look at what readError() or the receiver reports.
class SimFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The card comes first because the host registers are reached through it. With 32 samples
        // of two bytes a waveform is 64 bytes, a size the header test relies on.
        card_ = createCard(2, 4, MARLO_ADDR_MAP, "rate=1000,samples=32");
        // The 200 ms timeout separates the two regDelay cases: 40 ms must pass, 600 ms must fail.
        regs_.reset(new HostRegisters(2, 4, MARLO_ADDR_MAP, std::chrono::milliseconds(200)));
    }
    void TearDown() override
    {
        // Reverse of SetUp: the host lets go of the registers before the card behind them stops.
        regs_.reset();
        card_->stop();
    }
    // The read's error text, empty when it succeeded.
    std::string readError()
    {
        // The value read is of no interest. Only GeneralError becomes text; another exception type
        // leaves this method and fails the test.
        try {
            (*regs_)["Top.AxiVersion.ScratchPad"]->getUInt();
            return std::string();
        } catch (const quarn::GeneralError& e) {
            return e.what();
        }
    }
    MarloBoard& board() { return card_->board(); }

    MarloCardPtr card_;
    std::unique_ptr<HostRegisters> regs_;
};

// Once the trigger is off: every sub-frame of every batch the board sent
// has reached the receiver (a batch built while the trigger went off still
// comes), so that the next round starts from a quiet channel.
bool drained(DataLink& data, MarloBoard& board)
{
    // One header, one waveform per channel and one sub-frame of integrals, so ten for eight
    // channels.
    const size_t subFrames = EventBuilder::Channels + 2;
    // Batches triggered before the trigger stopped are still being built.
    if (!quarn_test::waitUntil([&] { return board.counters().eventsInFlight == 0; }, std::chrono::seconds(5),
                               std::chrono::milliseconds(1)))
        return false;
    // The round limit makes a board that never stops sending end in false instead of looping
    // forever.
    for (int round = 0; round < 100; ++round) {
        // The total is compared with everything the receiver holds, so the DataLink must have been
        // listening since the card's first event; one created later would never reach it.
        const uint64_t sent = board.counters().eventsSent;
        if (!data.rx().waitFrames(subFrames * sent, std::chrono::seconds(5)))
            return false;
        // If the count moved during the wait, another batch came out and the round is repeated.
        // Once it stands still, the exact comparison also catches surplus sub-frames.
        if (board.counters().eventsSent == sent)
            return data.rx().frames().size() == subFrames * sent;
    }
    return false;
}

}  // namespace

TEST_F(SimFaults, RegisterResponsesDelayedDroppedOrInError)
{
    struct Case {
        const char* fault;
        int64_t value;
        bool fails;
    };
    const Case cases[] = {
        {"regDelay", 40, false},   // late, within the 200 ms timeout
        {"regDelay", 600, true},   // later than the timeout
        {"regDrop", 1, true},
        {"regError", 0x55, true},
        {"regReadError", 0x66, true},
        {"silent", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.value));
        board().setFault(c.fault, c.value);
        const auto start = std::chrono::steady_clock::now();
        const std::string error = readError();
        EXPECT_EQ(!error.empty(), c.fails) << error;
        // Without this lower bound, a delay fault that did nothing would pass as a successful
        // read. There is no upper bound apart from the host's timeout.
        if (std::string(c.fault) == "regDelay" && !c.fails) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.value));
        }
        // 0x55 is 85 in decimal, so the text may give the status in either base.
        if (std::string(c.fault) == "regError") {
            EXPECT_TRUE(error.find("55") != std::string::npos || error.find("85") != std::string::npos)
                << "names the status: " << error;
        }
        // Reading the same register again proves that the host recovers, and lets the next case
        // start without a fault.
        board().setFault("clear", 0);
        EXPECT_EQ(readError(), "") << "cleared";
    }

    // Every second response lost.
    board().setFault("regDrop", 2);
    unsigned failures = 0;
    for (int i = 0; i < 6; ++i)
        failures += !readError().empty();
    EXPECT_EQ(failures, 3u);
    board().setFault("regDrop", 0);
    // One response was lost in the regDrop 1 case and three in the loop above, hence at least
    // four.
    EXPECT_GE(board().counters().responsesLost, 4u);
}

TEST_F(SimFaults, DataSubFramesWithErrorCodes)
{
    DataLink data(2, 4);
    for (int64_t code : {0x80, 0x01}) {
        SCOPED_TRACE(code);
        // Set while the trigger is off, so the first event of the round already carries the code.
        board().setFault("dataError", code);
        const size_t before = data.rx().frames().size();
        quarn_test::enableTrigger(*regs_);
        // Thirty sub-frames are three whole events.
        ASSERT_TRUE(data.rx().waitFrames(before + 30, std::chrono::seconds(5)));
        quarn_test::disableTrigger(*regs_);
        // Without this, late sub-frames with 0x80 could land behind the next round's start index
        // and fail its check for 0x01.
        ASSERT_TRUE(drained(data, board()));
        const auto frames = data.rx().frames();
        for (size_t i = before; i < before + 30; ++i)
            ASSERT_EQ(frames[i].error, code) << "sub-frame " << i << " channel " << int(frames[i].channel);
    }
}

TEST_F(SimFaults, DataErrorOnOneDestinationOnly)
{
    DataLink data(2, 4);
    for (int64_t dest : {0, 5, 10}) {
        SCOPED_TRACE("destination " + std::to_string(dest));
        board().setFault("dataErrorDest", dest);
        board().setFault("dataError", 0x40);
        const size_t before = data.rx().frames().size();
        quarn_test::enableTrigger(*regs_);
        ASSERT_TRUE(data.rx().waitFrames(before + 33, std::chrono::seconds(5)));
        quarn_test::disableTrigger(*regs_);
        ASSERT_TRUE(drained(data, board()));
        const auto frames = data.rx().frames();
        unsigned marked = 0;
        for (size_t i = before; i < frames.size(); ++i) {
            const bool onDest = frames[i].channel == dest;
            ASSERT_EQ(onDest ? 0x40 : 0, frames[i].error) << "sub-frame " << i << " channel "
                                                          << int(frames[i].channel);
            marked += onDest;
        }
        EXPECT_GE(marked, 3u);
        board().setFault("clear", 1);
    }
}

TEST_F(SimFaults, TruncatedBatchesAreDroppedWhole)
{
    DataLink data(2, 4);
    board().setFault("truncate", 1);
    quarn_test::enableTrigger(*regs_);
    ASSERT_TRUE(quarn_test::waitUntil([&] { return data.splitter()->droppedBatches() >= 5; },
                                      std::chrono::seconds(5), std::chrono::milliseconds(2)));
    quarn_test::disableTrigger(*regs_);
    EXPECT_TRUE(data.rx().frames().empty()) << "nothing of a malformed batch is sent";
    board().setFault("truncate", 0);
    quarn_test::enableTrigger(*regs_);
    // Ten sub-frames make one complete event, which shows that the splitter recovers after
    // malformed batches.
    EXPECT_TRUE(data.rx().waitFrames(10, std::chrono::seconds(5)));
    quarn_test::disableTrigger(*regs_);
}

TEST_F(SimFaults, HeaderSubFramesOfTheWrongSize)
{
    DataLink data(2, 4);
    // One byte below and one above the normal 32, then 0, which brings the normal size back.
    for (int64_t size : {31, 33, 0}) {
        SCOPED_TRACE(size);
        board().setFault("headerSize", size);
        const size_t before = data.rx().frames().size();
        quarn_test::enableTrigger(*regs_);
        ASSERT_TRUE(data.rx().waitFrames(before + 10, std::chrono::seconds(5)));
        quarn_test::disableTrigger(*regs_);
        ASSERT_TRUE(drained(data, board()));
        const auto frames = data.rx().frames();
        // Draining the previous round makes this index the start of an event: the header, followed
        // by the first waveform.
        ASSERT_EQ(frames[before].channel, 0);
        EXPECT_EQ(frames[before].bytes.size(), size == 0 ? 32u : size_t(size));
        EXPECT_EQ(frames[before + 1].bytes.size(), 64u) << "waveforms unchanged";
    }
}

TEST_F(SimFaults, SilentBoardAnswersNothingAndSendsNothing)
{
    DataLink data(2, 4);
    quarn_test::enableTrigger(*regs_);
    // Events must be flowing first, or the check for no flow below would hold even without the
    // fault.
    ASSERT_TRUE(board().waitEventsSent(3, std::chrono::seconds(5)));
    board().setFault("silent", 1);
    EXPECT_FALSE(board().eventsFlowing());
    EXPECT_NE(readError(), "");
    EXPECT_GT(board().counters().ignoredRequests, 0u);
    board().setFault("silent", 0);
    EXPECT_EQ(readError(), "");
    // The trigger was not enabled again, so the flow resumes by lifting the fault alone.
    EXPECT_TRUE(board().eventsFlowing());
    quarn_test::disableTrigger(*regs_);
}

TEST_F(SimFaults, BadFaultsAreRejected)
{
    struct Case {
        const char* name;
        int64_t value;
        const char* message;
    };
    const Case cases[] = {
        {"bogus", 1, "unknown fault 'bogus'"},
        {"link", 2, "fault 'link': bad value 2"},
        {"dataError", 256, "fault 'dataError': bad value 256"},
        {"dataErrorDest", 11, "fault 'dataErrorDest': bad value 11"},
        {"dataErrorDest", -2, "fault 'dataErrorDest': bad value -2"},
        {"regDelay", -1, "fault 'regDelay': bad value -1"},
        {"headerSize", 5000, "fault 'headerSize'"},
    };
    for (const Case& c : cases) {
        try {
            board().setFault(c.name, c.value);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const SimError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    const BoardFaults f = board().faults();
    EXPECT_FALSE(f.linkDown);
    EXPECT_EQ(f.data.error, 0);
    EXPECT_EQ(f.regDelayMs, 0u);
}

TEST(SimFaultsWhileFlowing, DataErrorAppliesFromOneEventOnWithSeveralBuildThreads)
{
    // A fault is taken at the trigger: from the first event triggered after
    // it was set, every later event carries it, although earlier events are
    // still being built on other threads. The events the host sees switch
    // code once per change, never back and forth.
    const unsigned threads = 4;
    MarloCardPtr card = createCard(3, 5, MARLO_ADDR_MAP, "rate=20000,samples=32,depth=4096,buildThreads=4");
    MarloBoard& board = card->board();
    {
        // The inner scope ends the host and the data link before the card is stopped.
        HostRegisters regs(3, 5, MARLO_ADDR_MAP);
        DataLink data(3, 5);
        const size_t subFrames = EventBuilder::Channels + 2;
        struct Step {
            int64_t code;
            uint64_t firstPossible = 0, lastPossible = 0;   // the first event number with the code
        };
        // Neighbouring codes differ, so each change shows in the data; the last step returns to 0
        // to cover clearing as well.
        std::vector<Step> steps = {{0}, {0x80}, {0x01}, {0}};
        quarn_test::enableTrigger(regs);
        for (size_t s = 1; s < steps.size(); ++s) {
            ASSERT_TRUE(data.rx().waitFrames(data.rx().frames().size() + 200 * subFrames, std::chrono::seconds(20)));
            // Read before the fault is set: events counted up to here were triggered without the
            // new code.
            steps[s].firstPossible = board.counters().eventsGenerated;
            board.setFault("dataError", steps[s].code);
            // Triggered before the change but not yet delivered: at most two
            // per build thread (one being built, one waiting for its turn).
            steps[s].lastPossible = board.counters().eventsGenerated + 2 * threads;
        }
        ASSERT_TRUE(data.rx().waitFrames(data.rx().frames().size() + 200 * subFrames, std::chrono::seconds(20)));
        quarn_test::disableTrigger(regs);
        // Also ensures whole events, so the inner loop below cannot index past the end of the
        // frames.
        ASSERT_TRUE(drained(data, board));

        const auto frames = data.rx().frames();
        size_t step = 0;
        uint64_t previous = 0;
        for (size_t first = 0; first < frames.size(); first += subFrames) {
            const uint64_t number = quarn_test::load<uint64_t>(frames[first].bytes, 16);
            // Gaps in the numbers are accepted, but a step back is not: build threads must deliver
            // in trigger order.
            ASSERT_TRUE(first == 0 || number > previous) << "event " << number << " out of order";
            previous = number;
            const int code = frames[first].error;
            for (size_t i = first; i < first + subFrames; ++i)
                ASSERT_EQ(frames[i].error, code) << "event " << number << " channel " << int(frames[i].channel);
            // A new code has to be the next in the list. If 0 came back after 0x80, the comparison
            // with 0x01 would fail.
            if (code != steps[step].code) {
                ASSERT_LT(step + 1, steps.size()) << "event " << number << " code " << code;
                ++step;
                ASSERT_EQ(code, steps[step].code) << "event " << number << " after step " << step - 1;
                EXPECT_GE(number, steps[step].firstPossible) << "code " << code << " before it was set";
                EXPECT_LE(number, steps[step].lastPossible) << "code " << code << " later than its trigger";
            }
        }
        EXPECT_EQ(step, steps.size() - 1) << "every change seen";
    }
    card->stop();
}
