// Events through AxiStreamDma + SplitterV1 as the IOC receives them: the
// configured rate, advancing pulse ids, time stamps, checkable samples,
// trigger gating and frames the host could not take.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "DocumentedFormula.h"
#include "MarloSim.h"
#include "SimHost.h"
#include "WaitUntil.h"

using namespace marlo::sim;
using quarn_test::DataLink;
using quarn_test::HostRegisters;
using quarn_test::SubFrame;
using quarn_test::load;

namespace {

const int64_t kEpicsEpoch = 631152000;

}  // namespace

TEST(SimEvents, RatePulseIdsTimeStampsAndSamples)
{
    const double rate = 200.0;
    const uint32_t samples = 256, baseline = 500;
    const unsigned events = 30;
    MarloCardPtr card = createCard(0, 3, MARLO_ADDR_MAP, "rate=200,samples=256,baseline=500");
    {
        HostRegisters regs(0, 3, MARLO_ADDR_MAP);
        DataLink data(0, 3);
        const auto enabledAt = std::chrono::steady_clock::now();
        quarn_test::enableTrigger(regs);
        ASSERT_TRUE(data.rx().waitFrames(events * 10, std::chrono::seconds(10)));
        quarn_test::disableTrigger(regs);
        // The board counts an event as sent once its frames are out, so the
        // host may hold the frames of an event the count does not show yet:
        // wait until the two agree after the last event.
        uint64_t sent = 0;
        std::vector<SubFrame> frames;
        ASSERT_TRUE(quarn_test::waitUntil([&] {
            sent = card->board().counters().eventsSent;
            frames = data.rx().frames();
            return !card->board().eventsFlowing() && frames.size() == sent * 10;
        })) << frames.size() << " frames, " << sent << " events sent";

        ASSERT_EQ(frames.size(), sent * 10);
        const auto arrivals = data.rx().headerArrivals();
        const int64_t periodNs = static_cast<int64_t>(1e9 / rate);
        uint64_t firstNumber = 0;
        int64_t firstTime = 0;
        for (unsigned e = 0; e < events; ++e) {
            SCOPED_TRACE("event " + std::to_string(e));
            const SubFrame& header = frames[e * 10];
            ASSERT_EQ(header.channel, 0);
            ASSERT_EQ(header.bytes.size(), 32u);
            EXPECT_EQ(header.error, 0);
            const uint32_t ns = load<uint32_t>(header.bytes, 8), sec = load<uint32_t>(header.bytes, 12);
            const uint64_t number = load<uint64_t>(header.bytes, 16);
            EXPECT_EQ(load<int32_t>(header.bytes, 0), int32_t(samples));
            EXPECT_EQ(load<int32_t>(header.bytes, 4), int32_t(uint32_t(number)));
            EXPECT_LT(ns, 1000000000u);
            const int64_t t = int64_t(sec) * 1000000000 + (ns & ~0x1FFFFu);
            if (e == 0) {
                firstNumber = number;
                firstTime = t;
                EXPECT_NEAR(double(sec + kEpicsEpoch), double(std::time(nullptr)), 10.0) << "EPICS epoch";
            } else {
                EXPECT_EQ(number, firstNumber + e);
                EXPECT_EQ(ns & 0x1FFFF, (firstNumber + e) & 0x1FFFF) << "pulse id advances by 1";
                // Time stamps follow the schedule exactly, but for the 17 bits
                // the pulse id takes.
                EXPECT_NEAR(double(t - firstTime), double(e * periodNs), double(0x20000));
                // Event k of the run cannot come before k + 1 periods after the enable.
                EXPECT_GE(arrivals[e] - enabledAt, std::chrono::nanoseconds((e + 1) * periodNs));
            }
            int64_t sums[8] = {};
            for (unsigned ch = 0; ch < 8; ++ch) {
                const SubFrame& wave = frames[e * 10 + 1 + ch];
                ASSERT_EQ(wave.channel, 2 + ch);
                ASSERT_EQ(wave.bytes.size(), 2 * samples);
                for (uint32_t i = 0; i < samples; ++i) {
                    const uint16_t s = load<uint16_t>(wave.bytes, 2 * i);
                    ASSERT_EQ(s, documentedSample(number, ch, i, samples, baseline)) << "ch " << ch << " i " << i;
                    sums[ch] += s;
                }
            }
            const SubFrame& integrals = frames[e * 10 + 9];
            ASSERT_EQ(integrals.channel, 10);
            ASSERT_EQ(integrals.bytes.size(), 40u);
            EXPECT_EQ(load<uint64_t>(integrals.bytes, 0), number);
            for (unsigned ch = 0; ch < 8; ++ch)
                EXPECT_EQ(load<int32_t>(integrals.bytes, 8 + 4 * ch), int32_t(sums[ch] - int64_t(baseline) * samples))
                    << "integral " << ch;
        }
        // The integrators show the last event's integrals.
        const SubFrame& last = frames[(sent - 1) * 10 + 9];
        EXPECT_EQ(regs["Top.Integrators.AdcIntegral[7]"]->getInt(), load<int32_t>(last.bytes, 8 + 28));
        EXPECT_EQ(regs.get("Top.BatcherEventBuilder.DataCnt[0]"), sent);
        EXPECT_EQ(card->board().counters().eventsDropped, 0u);
    }
    card->stop();
}

TEST(SimEvents, FlowOnlyWhileTriggerEnabledBuilderPassingAndLinkUp)
{
    MarloCardPtr card = createCard(0, 0, MARLO_ADDR_MAP, "rate=1000,samples=8");
    MarloBoard& board = card->board();
    {
        HostRegisters regs(0, 0, MARLO_ADDR_MAP);
        DataLink data(0, 0);
        EXPECT_FALSE(board.eventsFlowing()) << "MasterEnable is 0 after power-up";
        quarn_test::enableTrigger(regs);
        EXPECT_TRUE(board.eventsFlowing());
        struct Case {
            const char* what;
            std::function<void()> stop, resume;
        };
        const Case cases[] = {
            {"trigger disabled",
             [&] { regs.set("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 0); },
             [&] { regs.set("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 1); }},
            {"blown off", [&] { regs.set("Top.BatcherEventBuilder.Blowoff", 1); },
             [&] { regs.set("Top.BatcherEventBuilder.Blowoff", 0); }},
            {"event builder reset", [&] { regs.set("Top.BatcherEventBuilder.SoftRst", 1); },
             [&] { regs.set("Top.BatcherEventBuilder.SoftRst", 0); }},
            {"timing link down", [&] { board.setFault("link", 0); }, [&] { board.setFault("link", 1); }},
            {"board silent", [&] { board.setFault("silent", 1); }, [&] { board.setFault("silent", 0); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            c.stop();
            EXPECT_FALSE(board.eventsFlowing());
            // One event may have been on its way (built outside the board's
            // lock): it is counted when it lands, after the stop.
            const BoardCounters before = board.counters();
            EXPECT_FALSE(board.waitEventsSent(before.eventsSent + 2, std::chrono::milliseconds(50)));
            EXPECT_LE(board.counters().eventsGenerated, before.eventsGenerated + 1);
            c.resume();
            EXPECT_TRUE(board.eventsFlowing());
            EXPECT_TRUE(board.waitEventsSent(board.counters().eventsSent + 3, std::chrono::seconds(5)));
        }
        // Trigger 1 enables nothing: only trigger 0 starts events.
        quarn_test::disableTrigger(regs);
        regs.set("Top.BatcherEventBuilder.Blowoff", 0);
        regs.set("Top.TriggerEventManager.TriggerEventBuffer[1].MasterEnable", 1);
        EXPECT_FALSE(board.eventsFlowing());
    }
    card->stop();
}

namespace {

// A receiver whose consumer stalls until released.
class StalledReceiver : public quarn::interfaces::stream::Slave {
public:
    void acceptFrame(quarn::interfaces::stream::FramePtr) override
    {
        std::unique_lock<std::mutex> lock(mtx_);
        released_.wait(lock, [&] { return open_; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(mtx_);
            open_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mtx_;
    std::condition_variable released_;
    bool open_ = false;
};

}  // namespace

TEST(SimEvents, EventsTheHostCannotTakeAreCounted)
{
    MarloCardPtr card = createCard(1, 0, MARLO_ADDR_MAP, "rate=2000,samples=16,depth=4");
    MarloBoard& board = card->board();
    {
        HostRegisters regs(1, 0, MARLO_ADDR_MAP);
        // No data channel open yet: every event is dropped.
        quarn_test::enableTrigger(regs);
        quarn_test::waitUntil([&] { return board.counters().eventsDropped >= 5; },
                              std::chrono::seconds(5), std::chrono::milliseconds(5));
        EXPECT_GE(board.counters().eventsDropped, 5u);
        EXPECT_EQ(board.counters().eventsSent, 0u);

        // A host that stalls: the ring of 4 fills, then events drop. The
        // channel delivers from its first slave on, so no batch goes to
        // nobody between the channel's creation and addSlave: what was sent
        // is the ring plus the batch the host holds.
        auto stalled = std::make_shared<StalledReceiver>();
        auto channel = quarn::hardware::axi::AxiStreamDma::create("/dev/datadev_1", 1, true);
        channel->addSlave(stalled);
        const uint64_t dropped = board.counters().eventsDropped;   // the baseline, after addSlave
        quarn_test::waitUntil([&] { return board.counters().eventsDropped >= dropped + 10; },
                              std::chrono::seconds(5), std::chrono::milliseconds(5));
        EXPECT_GE(board.counters().eventsSent, 4u);
        EXPECT_LE(board.counters().eventsSent, 6u) << "ring of 4 plus the frame the host holds";
        quarn_test::disableTrigger(regs);
        stalled->release();
        channel->stop();
        const BoardCounters c = board.counters();
        EXPECT_EQ(c.eventsSent + c.eventsDropped, c.eventsGenerated);
        EXPECT_EQ(regs.get("Top.BatcherEventBuilder.TimeoutDropCnt[0]"), c.eventsDropped);
    }
    card->stop();
}

TEST(SimEvents, ARateBeyondTheGeneratorLosesTriggersInsteadOfFallingBehind)
{
    // 1 MiB batches at 100 kHz: far more than one core builds.
    MarloCardPtr card = createCard(2, 0, MARLO_ADDR_MAP, "rate=100000,samples=262144");
    MarloBoard& board = card->board();
    board.poke("Top.BatcherEventBuilder.Blowoff", 0);
    const auto start = std::chrono::steady_clock::now();
    board.poke("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 1);
    quarn_test::waitUntil([&] { return board.counters().eventsDropped >= 100000; },
                          std::chrono::seconds(20), std::chrono::milliseconds(20));
    card->stop();   // the board thread has finished its last event
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const BoardCounters c = board.counters();
    EXPECT_GE(c.eventsDropped, 100000u);
    EXPECT_EQ(c.eventsSent + c.eventsDropped, c.eventsGenerated);
    EXPECT_LE(double(c.eventsGenerated), elapsed * 100000 + 1) << "never ahead of the schedule";
    EXPECT_EQ(board.peek("Top.BatcherEventBuilder.TimeoutDropCnt[0]"), c.eventsDropped);
}
