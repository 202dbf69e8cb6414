// Events through AxiStreamDma + SplitterV1 as the IOC receives them: the
// configured rate, advancing pulse ids, time stamps, checkable samples,
// trigger gating and frames the host could not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <future>
#include <set>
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
const size_t kSubFrames = EventBuilder::Channels + 2;

// The event of sub-frames [first, first + 10): its layout, every sample
// and every integral against the formula; returns its event number.
uint64_t expectIntactEvent(const std::vector<SubFrame>& frames, size_t first, uint32_t samples, uint32_t baseline)
{
    const SubFrame& header = frames[first];
    EXPECT_EQ(header.channel, 0);
    EXPECT_EQ(header.bytes.size(), 32u);
    if (header.channel != 0 || header.bytes.size() != 32)
        return UINT64_MAX;
    const uint64_t number = load<uint64_t>(header.bytes, 16);
    for (unsigned ch = 0; ch < EventBuilder::Channels; ++ch) {
        const SubFrame& wave = frames[first + 1 + ch];
        EXPECT_EQ(wave.channel, 2 + ch) << "event " << number;
        EXPECT_EQ(wave.bytes.size(), 2 * samples) << "event " << number;
        if (wave.bytes.size() != 2 * samples)
            return number;
        int64_t sum = 0;
        for (uint32_t i = 0; i < samples; ++i) {
            const uint16_t s = load<uint16_t>(wave.bytes, 2 * i);
            const uint16_t want = documentedSample(number, ch, i, samples, baseline);
            if (s != want) {
                ADD_FAILURE() << "event " << number << " ch " << ch << " sample " << i << ": " << s << ", want "
                              << want;
                return number;
            }
            sum += s;
        }
        const SubFrame& integrals = frames[first + 9];
        EXPECT_EQ(load<int32_t>(integrals.bytes, 8 + 4 * ch), int32_t(sum - int64_t(baseline) * samples))
            << "event " << number << " integral " << ch;
    }
    EXPECT_EQ(frames[first + 9].channel, 10);
    EXPECT_EQ(load<uint64_t>(frames[first + 9].bytes, 0), number);
    return number;
}

// Calls `visit(task directory, name)` for each of this process's threads
// whose name starts with `prefix`.
template <class Visit>
void forThreadsNamed(const std::string& prefix, Visit visit)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0)
            visit(task, name);
    }
    closedir(dir);
}

std::multiset<std::string> threadsNamed(const std::string& prefix)
{
    std::multiset<std::string> names;
    forThreadsNamed(prefix, [&](const std::string&, const std::string& name) { names.insert(name); });
    return names;
}

// How often the threads so named went to sleep of their own accord: each
// time they waited for work and were woken.
uint64_t sleepsOfThreadsNamed(const std::string& prefix)
{
    uint64_t sleeps = 0;
    forThreadsNamed(prefix, [&](const std::string& task, const std::string&) {
        std::ifstream status(task + "/status");
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, key.size(), key) == 0)
                sleeps += std::stoull(line.substr(key.size()));
    });
    return sleeps;
}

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
    MarloCardPtr card = createCard(0, 0, MARLO_ADDR_MAP, "rate=1000,samples=8,buildThreads=3");
    MarloBoard& board = card->board();
    const uint64_t inFlight = 2 * board.options().buildThreads;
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
            // The events already triggered may still be on their way (built
            // outside the board's lock: one being built per build thread and
            // one built, waiting for an earlier one): each is counted when
            // it lands, after the stop. No further one comes.
            const BoardCounters before = board.counters();
            EXPECT_FALSE(board.waitEventsSent(before.eventsSent + inFlight + 1, std::chrono::milliseconds(50)));
            EXPECT_LE(board.counters().eventsGenerated, before.eventsGenerated + inFlight);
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
    // One build thread (the board thread builds) and several (batches
    // delivered in ticket order): the same accounting.
    for (const char* options : {"rate=2000,samples=16,depth=4,buildThreads=1",
                                "rate=20000,samples=16,depth=4,buildThreads=4"}) {
        SCOPED_TRACE(options);
        MarloCardPtr card = createCard(1, 0, MARLO_ADDR_MAP, options);
        MarloBoard& board = card->board();
        // Every snapshot of the counters, taken while events flow and drop,
        // adds up: no event is counted generated before its fate.
        const auto expectBalanced = [&](const char* when) {
            const BoardCounters c = board.counters();
            EXPECT_EQ(c.eventsSent + c.eventsDropped, c.eventsGenerated) << when;
            return c;
        };
        {
            HostRegisters regs(1, 0, MARLO_ADDR_MAP);
            // No data channel open yet: every event is dropped.
            quarn_test::enableTrigger(regs);
            quarn_test::waitUntil([&] { return expectBalanced("no channel").eventsDropped >= 5; },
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
            quarn_test::waitUntil([&] { return expectBalanced("host full").eventsDropped >= dropped + 10; },
                                  std::chrono::seconds(5), std::chrono::milliseconds(1));
            EXPECT_GE(board.counters().eventsSent, 4u);
            EXPECT_LE(board.counters().eventsSent, 6u) << "ring of 4 plus the frame the host holds";
            quarn_test::disableTrigger(regs);
            stalled->release();
            channel->stop();
            // Once the last batch on its way has its fate, the registers agree.
            ASSERT_TRUE(quarn_test::waitUntil([&] {
                return regs.get("Top.BatcherEventBuilder.TimeoutDropCnt[0]") == board.counters().eventsDropped;
            }));
            const BoardCounters c = expectBalanced("after");
            EXPECT_EQ(regs.get("Top.BatcherEventBuilder.TimeoutDropCnt[0]"), c.eventsDropped);
            EXPECT_EQ(regs.get("Top.BatcherEventBuilder.DataCnt[0]"), c.eventsSent);
        }
        card->stop();
    }
}

TEST(SimEvents, EveryEventInOrderAndIntactWithSeveralBuildThreads)
{
    // Batches are built side by side; the host counts a pulse id that goes
    // back as a gap, so they must still leave in event-number order, each
    // with its own samples (a batch written by two threads, or sent before
    // it is complete, shows in its samples or integrals).
    const uint32_t samples = 64, baseline = 700;
    const size_t events = 3000;
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " build threads");
        MarloCardPtr card = createCard(0, 2, MARLO_ADDR_MAP,
                                       "rate=20000,samples=64,baseline=700,depth=4096,buildThreads=" +
                                           std::to_string(threads));
        MarloBoard& board = card->board();
        {
            HostRegisters regs(0, 2, MARLO_ADDR_MAP);
            DataLink data(0, 2);
            quarn_test::enableTrigger(regs);
            ASSERT_TRUE(data.rx().waitFrames(events * kSubFrames, std::chrono::seconds(60)));
            quarn_test::disableTrigger(regs);
            uint64_t sent = 0;
            std::vector<SubFrame> frames;
            ASSERT_TRUE(quarn_test::waitUntil([&] {
                sent = board.counters().eventsSent;
                frames = data.rx().frames();
                return !board.eventsFlowing() && frames.size() == sent * kSubFrames;
            })) << frames.size() << " sub-frames, " << sent << " events sent";

            // A slow host may make the board drop some (counted); what it
            // sent comes in order, every number below the events generated.
            const BoardCounters c = board.counters();
            EXPECT_EQ(c.eventsSent + c.eventsDropped, c.eventsGenerated);
            uint64_t previous = 0;
            for (size_t e = 0; e < sent; ++e) {
                const uint64_t number = expectIntactEvent(frames, e * kSubFrames, samples, baseline);
                if (e > 0) {
                    ASSERT_GT(number, previous) << "event " << e << " out of order";
                }
                ASSERT_LT(number, c.eventsGenerated);
                if (::testing::Test::HasFailure())
                    return;
                previous = number;
            }
            EXPECT_EQ(sent, frames.size() / kSubFrames);
        }
        card->stop();
    }
}

TEST(SimEvents, BuildThreadsAreWokenOnlyAtRatesThatNeedThem)
{
    // A hand-off to a build thread costs a wake-up, about as much CPU as
    // building the batch: at low rates the schedule thread builds each
    // batch itself and the build threads stay asleep.
    struct Case {
        const char* options;
        bool buildThreadsWork;
    };
    const Case cases[] = {
        {"rate=1000,samples=16,buildThreads=2", false},
        {"rate=20000,samples=16,buildThreads=2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        MarloCardPtr card = createCard(1, 2, MARLO_ADDR_MAP, c.options);
        MarloBoard& board = card->board();
        DataLink data(1, 2);
        ASSERT_TRUE(quarn_test::waitUntil([&] { return threadsNamed("marloSim1b").size() == 2; }));
        const uint64_t before = sleepsOfThreadsNamed("marloSim1b");
        board.poke("Top.BatcherEventBuilder.Blowoff", 0);
        board.poke("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 1);
        ASSERT_TRUE(board.waitEventsSent(200, std::chrono::seconds(30)));
        board.poke("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 0);
        const uint64_t sleeps = sleepsOfThreadsNamed("marloSim1b") - before;
        if (c.buildThreadsWork)
            EXPECT_GT(sleeps, 0u) << "the build threads took batches";
        else
            EXPECT_LE(sleeps, 2u) << "at most each thread's first wait for work, for 200 events";
        ASSERT_TRUE(data.rx().waitFrames(board.counters().eventsSent * kSubFrames, std::chrono::seconds(30)));
        card->stop();
    }
}

TEST(SimEvents, StopWithBatchesInFlightJoinsEveryThread)
{
    // Large batches at a rate far beyond the build threads: every one of
    // them is busy when the board stops.
    const uint32_t samples = 65536, baseline = 1000;
    const unsigned threads = 4;
    MarloCardPtr card = createCard(3, 1, MARLO_ADDR_MAP, "rate=1000000,samples=65536,depth=64,buildThreads=4");
    MarloBoard& board = card->board();
    DataLink data(3, 1);
    // The schedule thread and one build thread per count, named for top -H.
    std::multiset<std::string> expected{"marloSim3"};
    for (unsigned k = 1; k <= threads; ++k)
        expected.insert("marloSim3b" + std::to_string(k));
    // Each thread names itself as it starts.
    EXPECT_TRUE(quarn_test::waitUntil([&] { return threadsNamed("marloSim3") == expected; }))
        << ::testing::PrintToString(threadsNamed("marloSim3"));

    board.poke("Top.BatcherEventBuilder.Blowoff", 0);
    board.poke("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 1);
    // What a stop may still land is what is in flight: never more than one
    // batch being built and one built, waiting for an earlier one, per
    // build thread, however far behind the board is.
    uint64_t mostInFlight = 0;
    ASSERT_TRUE(quarn_test::waitUntil(
        [&] {
            const BoardCounters c = board.counters();
            mostInFlight = std::max(mostInFlight, c.eventsInFlight);
            EXPECT_EQ(c.eventsSent + c.eventsDropped, c.eventsGenerated);
            return c.eventsSent >= 8;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(0)));
    EXPECT_LE(mostInFlight, 2 * threads);
    EXPECT_GT(mostInFlight, 0u) << "batches in flight when the board stops";

    std::promise<void> stopped;
    std::thread stopper([&] {
        card->stop();
        stopped.set_value();
    });
    if (stopped.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "stop() with batches in flight did not return within 30 s\n");
        std::abort();
    }
    stopper.join();
    // A joined thread's /proc entry goes a moment after pthread_join returns
    // (the kernel clears the thread id before it reaps the task).
    EXPECT_TRUE(quarn_test::waitUntil([&] { return threadsNamed("marloSim3").empty(); }))
        << "every board thread joined: " << ::testing::PrintToString(threadsNamed("marloSim3"));

    // Every event handed out has its fate, and nothing moves any more.
    const BoardCounters c = board.counters();
    EXPECT_EQ(c.eventsInFlight, 0u);
    EXPECT_EQ(c.eventsSent + c.eventsDropped, c.eventsGenerated);
    ASSERT_TRUE(data.rx().waitFrames(c.eventsSent * kSubFrames, std::chrono::seconds(30)));
    EXPECT_EQ(board.counters().eventsGenerated, c.eventsGenerated);
    const std::vector<SubFrame> frames = data.rx().frames();
    ASSERT_EQ(frames.size(), c.eventsSent * kSubFrames);
    // The last batches, delivered while the board stopped, are whole.
    uint64_t previous = 0;
    for (size_t e = 0; e < c.eventsSent; ++e) {
        const uint64_t number = e + 3 >= c.eventsSent ? expectIntactEvent(frames, e * kSubFrames, samples, baseline)
                                                       : load<uint64_t>(frames[e * kSubFrames].bytes, 16);
        if (e > 0) {
            ASSERT_GT(number, previous) << "event " << e << " out of order";
        }
        previous = number;
    }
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
