// The per-event PV served by the IOC's pvxs server to pvxs clients in the
// same process: every subscriber's stream is its own. Subscribers that keep
// up receive every event once, in order, whole, while another subscriber
// stops reading; the one that stops loses only its own events, each counted
// as withheld and seen as a gap in its eventCounter. Events are posted the
// way the data thread posts them (begin, samples, integrals, post), in
// bursts, so that updates wait in the healthy subscribers' queues while the
// stopped one's queue is full.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "epicsTime.h"

#include "EventPublisher.h"
#include "MarloSim.h"
#include "WaitUntil.h"
#include "iocTestSupport.h"
#include "loopbackDefaults.h"
#include "pvaTestClient.h"
#include "vexQuarnDev.h"

using namespace quarn_test;

namespace {

const char* const kBoardPv = "PUBTEST:B0:Event";
const unsigned kSamples = 64;
const double kWait = 60.0;   // bound on a loopback delivery in one process; never reached

// The IOC of each case, as the IOC executable registers it, with pvxs
// serving PV Access.
class PvxsIoc : public ::testing::Test {
protected:
    void SetUp() override { ioc.start(); }

    TestIoc ioc{"pvxsIoc.dbd"};
};

class EventPublisherSubscribers : public PvxsIoc {};

uint16_t sampleOf(uint64_t event, unsigned channel, unsigned i)
{
    return static_cast<uint16_t>(event * 8 + channel * 97 + i);
}

int32_t integralOf(uint64_t event, unsigned channel)
{
    return static_cast<int32_t>(event * 10 + channel);
}

// Offers event `n` (pulse id n, `samples` per channel) to the publisher as
// the data thread does; false when it was not posted.
bool offerEvent(EventPublisher& publisher, uint64_t n, unsigned samplesPerChannel = kSamples)
{
    epicsTimeStamp stamp;
    stamp.secPastEpoch = 1000000000u + static_cast<epicsUInt32>(n / 1000);
    stamp.nsec = static_cast<epicsUInt32>(n % 1000) * 1000000u;
    publisher.begin(stamp, static_cast<uint32_t>(n));
    for (unsigned c = 0; c < EventPublisher::kChannels; ++c) {
        std::vector<uint16_t> samples(samplesPerChannel);
        for (unsigned i = 0; i < samplesPerChannel; ++i)
            samples[i] = sampleOf(n, c, i);
        publisher.samples(c, makeFrame(static_cast<uint8_t>(c), sampleBytes(samples)));
    }
    int32_t integrals[EventPublisher::kChannels];
    for (unsigned c = 0; c < EventPublisher::kChannels; ++c)
        integrals[c] = integralOf(n, c);
    publisher.integrals(integrals);
    return publisher.post(n);
}

// Posts event `n` as offerEvent does; it must be posted.
void postEvent(EventPublisher& publisher, uint64_t n, unsigned samplesPerChannel = kSamples)
{
    ASSERT_TRUE(offerEvent(publisher, n, samplesPerChannel)) << "event " << n;
}

// Empty when the update is event `eventCounter` whole: its pulse id, user
// tag, samples and integrals all of that event; else what differs.
std::string wholeEvent(const SeenEvent& e)
{
    const uint64_t n = e.eventCounter;
    if (e.pulseId != n || e.userTag != static_cast<int32_t>(n))
        return "pulse id " + std::to_string(e.pulseId) + " user tag " + std::to_string(e.userTag);
    for (unsigned c = 0; c < 8; ++c)
        if (e.samples[c] != kSamples || e.first[c] != sampleOf(n, c, 0) ||
            e.last[c] != sampleOf(n, c, kSamples - 1))
            return "wf" + std::to_string(c) + " of another event";
    if (e.integralCount != 8)
        return std::to_string(e.integralCount) + " integrals";
    for (unsigned c = 0; c < 8; ++c)
        if (e.integrals[c] != integralOf(n, c))
            return "integral " + std::to_string(c) + " of another event";
    return "";
}

// Repeats, steps back and torn updates of one subscriber, in words.
std::string faultsOf(const std::vector<SeenEvent>& events)
{
    size_t repeats = 0, back = 0, torn = 0;
    std::string first;
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string whole = wholeEvent(events[i]);
        if (!whole.empty()) {
            ++torn;
            if (first.empty())
                first = "event " + std::to_string(events[i].eventCounter) + ": " + whole;
        }
        if (i && events[i].eventCounter == events[i - 1].eventCounter)
            ++repeats;
        if (i && events[i].eventCounter < events[i - 1].eventCounter)
            ++back;
    }
    if (!repeats && !back && !torn)
        return "";
    return std::to_string(repeats) + " repeated, " + std::to_string(back) + " steps back, " +
           std::to_string(torn) + " not whole (" + first + ") in " +
           std::to_string(events.size()) + " updates";
}

// Drains a subscriber that does not read by itself until nothing more
// arrives for a while.
void drainQuiet(PvaTestSubscriber& sub)
{
    int quiet = 0;
    while (quiet < 10) {
        quiet = sub.drain() ? 0 : quiet + 1;
        epicsThreadSleep(0.01);
    }
}

struct SlowCase {
    const char* what;
    SubscriberOptions slow;
};

const SlowCase kSlowCases[] = {
    {"a stopped subscriber asking for queueSize 2", {2, true, false}},
    {"a stopped subscriber with the client's default queue", {0, true, false}},
};

TEST_F(EventPublisherSubscribers, AStoppedSubscriberLosesOnlyItsOwnEvents)
{
    const unsigned kHealthy = 3, kBursts = 40, kBurst = 16;
    int pv = 0;
    for (const SlowCase& test : kSlowCases) {
        SCOPED_TRACE(test.what);
        const std::string name = "PUBTEST:Slow" + std::to_string(pv++) + ":Event";
        std::unique_ptr<EventPublisher> publisher(createEventPublisher(name.c_str()));
        ASSERT_TRUE(publisher);

        std::vector<std::unique_ptr<PvaTestSubscriber>> healthy;
        for (unsigned i = 0; i < kHealthy; ++i)
            healthy.emplace_back(new PvaTestSubscriber(name.c_str(), {64, false, true}));
        PvaTestSubscriber slow(name.c_str(), test.slow);
        for (auto& sub : healthy)
            ASSERT_TRUE(sub->waitFirst(kWait));
        ASSERT_TRUE(slow.waitFirst(kWait));

        uint64_t n = 0;
        for (unsigned burst = 0; burst < kBursts; ++burst) {
            for (unsigned i = 0; i < kBurst; ++i)
                postEvent(*publisher, ++n);
            for (auto& sub : healthy)
                ASSERT_TRUE(sub->waitFor(n, kWait)) << "event " << n;
        }
        // The stopped subscriber reads again: it gets what its queue held,
        // then, once drained, the next event.
        for (int round = 0; round < 100 && slow.lastCounter() < n; ++round) {
            drainQuiet(slow);
            if (slow.lastCounter() < n) {
                postEvent(*publisher, ++n);
                for (auto& sub : healthy)
                    ASSERT_TRUE(sub->waitFor(n, kWait)) << "event " << n;
            }
        }
        drainQuiet(slow);

        for (unsigned i = 0; i < kHealthy; ++i) {
            const std::vector<SeenEvent> events = healthy[i]->events();
            EXPECT_EQ("", faultsOf(events)) << "healthy subscriber " << i;
            EXPECT_EQ(n, events.size()) << "healthy subscriber " << i << " lost events";
            EXPECT_EQ(0u, events.back().drops[Withheld]) << "healthy subscriber " << i;
        }
        const std::vector<SeenEvent> events = slow.events();
        EXPECT_EQ("", faultsOf(events)) << "the stopped subscriber";
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(n, events.back().eventCounter) << "the stopped subscriber's latest event";
        EXPECT_LT(events.size(), n / 2) << "the stopped subscriber did not fall behind";
        // Each event it lost is counted (nobody else lost any), and each of
        // its updates says how many it had lost until then.
        EXPECT_EQ(n - events.size(), publisher->withheld());
        size_t wrong = 0;
        for (size_t i = 0; i < events.size(); ++i)
            wrong += events[i].drops[Withheld] != events[i].eventCounter - (i + 1);
        EXPECT_EQ(0u, wrong) << "updates whose drops.withheld is not the count of events lost before them";
    }
}

// Each update carries the board's drop count as last read and the IOC's
// drops by reason as they stood when it was posted, so that a client can
// tell from the PV alone whether it has every event the board made.
TEST_F(EventPublisherSubscribers, EachUpdateCarriesTheDropsBeforeIt)
{
    const std::string name = "PUBTEST:Drops:Event";
    std::unique_ptr<EventPublisher> publisher(createEventPublisher(name.c_str()));
    ASSERT_TRUE(publisher);
    PvaTestSubscriber sub(name.c_str(), {16, false, true});
    ASSERT_TRUE(sub.waitFirst(kWait));

    struct Step {
        uint64_t board;
        EventCounts counts;
    };
    std::vector<Step> steps(4);
    steps[1].board = 3;
    steps[2].board = 3;
    steps[2].counts.pulseIdGaps = 5;
    steps[2].counts.dropErrorCode = 1;
    steps[2].counts.dropBadHeader = 2;
    steps[3].board = 1ull << 40;
    steps[3].counts = steps[2].counts;
    steps[3].counts.dropBadBatch = 7;
    steps[3].counts.dropUnknownChannel = 9;
    EventCounts account;
    publisher->countsFrom([&account] { return account; });
    for (size_t i = 0; i < steps.size(); ++i) {
        publisher->boardDropped(steps[i].board);
        account = steps[i].counts;
        postEvent(*publisher, i + 1);
    }
    ASSERT_TRUE(sub.waitFor(steps.size(), kWait));
    const std::vector<SeenEvent> events = sub.events();
    ASSERT_EQ(steps.size(), events.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i + 1));
        const uint64_t* d = events[i].drops;
        const EventCounts& c = steps[i].counts;
        EXPECT_EQ(steps[i].board, d[Board]);
        EXPECT_EQ(c.pulseIdGaps, d[PulseIdGaps]);
        EXPECT_EQ(c.dropErrorCode, d[ErrorCode]);
        EXPECT_EQ(c.dropBadHeader, d[BadHeader]);
        EXPECT_EQ(c.dropBadBatch, d[BadBatch]);
        EXPECT_EQ(c.dropUnknownChannel, d[UnknownChannel]);
        EXPECT_EQ(0u, d[Withheld]);
    }
}

// An event no pooled buffer is free for (a burst faster than the fan-out
// hands the last ones on) is skipped for every subscriber; each later update
// carries the count, so a subscriber can tell every gap in its eventCounter
// from the PV alone.
TEST_F(EventPublisherSubscribers, AnEventNoBufferIsFreeForIsCountedInLaterUpdates)
{
    // The bound is read as blocks are taken: kept for the whole case.
    struct PoolMax {
        const int saved = marloEventPoolMax;
        PoolMax() { marloEventPoolMax = 2; }
        ~PoolMax() { marloEventPoolMax = saved; }
    } poolMax;
    const std::string name = "PUBTEST:Skip:Event";
    std::unique_ptr<EventPublisher> publisher(createEventPublisher(name.c_str()));
    ASSERT_TRUE(publisher);
    PvaTestSubscriber reader(name.c_str(), {256, false, true});
    ASSERT_TRUE(reader.waitFirst(kWait));

    uint64_t n = 0, posted = 0;
    while (publisher->skipped() == 0 && n < 10000)
        posted = offerEvent(*publisher, ++n) ? n : posted;
    ASSERT_GT(publisher->skipped(), 0u) << n << " events in a burst, none skipped";
    // Once the reader has the last one posted, only the current value holds
    // a block: the next event is posted.
    ASSERT_TRUE(reader.waitFor(posted, kWait));
    postEvent(*publisher, ++n);
    ASSERT_TRUE(reader.waitFor(n, kWait)) << "the last event never came";

    const std::vector<SeenEvent> events = reader.events();
    const SeenEvent& first = events.front();
    const SeenEvent& last = events.back();
    EXPECT_EQ(n, last.eventCounter);
    EXPECT_EQ(0u, last.drops[Withheld]) << "the reader kept up";
    EXPECT_EQ(publisher->skipped(), last.drops[Skipped]);
    EXPECT_EQ(last.eventCounter - first.eventCounter + 1 - events.size(),
              last.drops[Skipped] - first.drops[Skipped])
        << "a gap the updates do not explain";
}

void setTrigger(bool enabled)
{
    CapturedOutput quiet;
    shell("SetVexVar(0, \"Top.BatcherEventBuilder.Blowoff\", 0)");
    shell(std::string("SetVexVar(0, \"Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable\", ") +
          (enabled ? "1" : "0") + ")");
}

// The board's own data thread posts the events: a subscriber that keeps up
// gets every event the IOC published, in order, each with the pulse id as
// its user tag, beside a stopped subscriber whose losses are all counted.
// An IOC with one simulated board whose data thread serves kBoardPv.
class EventPublisherDataPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            CapturedOutput quiet;
            configureBoard(0, 0, "rate=500,samples=256");
        }
        testdbReadDatabase("marloDiagnostics.template", MARLO_DB_DIR,
                           "P=PUBTEST:B0:,BOARD=0,LANE=0");
        ioc.start();
    }

    TestIoc ioc{"pvxsIoc.dbd"};
};

TEST_F(EventPublisherDataPath, TheBoardsEventsReachEverySubscriberThatKeepsUp)
{
    PvaTestSubscriber healthy(kBoardPv, {4096, false, true});
    PvaTestSubscriber stopped(kBoardPv, {2, true, false});
    PvaTestSubscriber integrals("PUBTEST:B0:EventIntegrals", {4096, false, true});
    ASSERT_TRUE(healthy.waitFirst(kWait));
    ASSERT_TRUE(stopped.waitFirst(kWait));
    ASSERT_TRUE(integrals.waitFirst(kWait));
    vexQuarnDevPtr device = vexQuarnDev::QuarnFindByBoard(0);
    ASSERT_TRUE(device);
    marlo::sim::MarloBoard& board = marlo::sim::findCard(0)->board();

    const uint64_t start = device->GetEventCounts().published;
    setTrigger(true);
    ASSERT_TRUE(waitUntil([&] { return device->GetEventCounts().published >= start + 1000; },
                          std::chrono::seconds(120)));
    setTrigger(false);
    // Every event the board sent has been taken by the IOC.
    ASSERT_TRUE(waitUntil([&] {
        return board.counters().eventsInFlight == 0 &&
               device->GetEventCounts().received == board.counters().eventsSent;
    }, std::chrono::seconds(60)));
    const EventCounts counts = device->GetEventCounts();
    ASSERT_EQ(0u, counts.dropped());
    ASSERT_TRUE(healthy.waitFor(counts.published, kWait));
    drainQuiet(stopped);

    const std::vector<SeenEvent> events = healthy.events();
    ASSERT_FALSE(events.empty());
    size_t gaps = 0, tags = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        gaps += i && events[i].eventCounter != events[i - 1].eventCounter + 1;
        tags += events[i].userTag != static_cast<int32_t>(events[i].pulseId) ||
                events[i].samples[0] != 256 || events[i].integralCount != 8;
    }
    EXPECT_EQ(0u, gaps) << "the healthy subscriber missed or repeated events";
    EXPECT_EQ(0u, tags) << "updates not whole";
    EXPECT_EQ(counts.published, events.back().eventCounter);
    // The integrals PV has every event too, without the samples.
    ASSERT_TRUE(integrals.waitFor(counts.published, kWait));
    const std::vector<SeenEvent> small = integrals.events();
    size_t smallGaps = 0;
    for (size_t i = 1; i < small.size(); ++i)
        smallGaps += small[i].eventCounter != small[i - 1].eventCounter + 1 ||
                     small[i].samples[0] != 0 || small[i].integralCount != 8;
    EXPECT_EQ(0u, smallGaps) << "the integrals PV missed events or carried samples";

    const std::vector<SeenEvent> slow = stopped.events();
    ASSERT_FALSE(slow.empty());
    EXPECT_LT(slow.size(), events.size() / 2) << "the stopped subscriber did not fall behind";
    const EventPublisher* publisher = device->GetEventPublisher();
    ASSERT_TRUE(publisher);
    // What it lacks since its first event is all counted as withheld.
    EXPECT_EQ(slow.back().eventCounter - slow.front().eventCounter + 1 - slow.size(),
              slow.back().drops[Withheld] - slow.front().drops[Withheld]);
    EXPECT_EQ(0u, publisher->skipped());
}

// Field selection (pvRequest) is the client's way to less data: only the
// fields it names are sent. Printed: the bytes per update of each.
class EventPublisherFields : public PvxsIoc {};

TEST_F(EventPublisherFields, AFieldSelectionSendsOnlyTheFieldsNamed)
{
    const unsigned kBig = 4096, kEvents = 40;
    const std::string name = "PUBTEST:Fields:Event";
    std::unique_ptr<EventPublisher> publisher(createEventPublisher(name.c_str()));
    ASSERT_TRUE(publisher);
    SubscriberOptions some{64, false, true, "field(pulseId,eventCounter,integrals,wf3)"};
    PvaTestSubscriber all(name.c_str(), {64, false, true});
    PvaTestSubscriber selected(name.c_str(), some);
    ASSERT_TRUE(all.waitFirst(kWait));
    ASSERT_TRUE(selected.waitFirst(kWait));
    postEvent(*publisher, 1, kBig);
    ASSERT_TRUE(all.waitFor(1, kWait));
    ASSERT_TRUE(selected.waitFor(1, kWait));
    const uint64_t allBefore = all.bytesReceived(), selectedBefore = selected.bytesReceived();
    for (uint64_t n = 2; n < 2 + kEvents; ++n) {
        postEvent(*publisher, n, kBig);
        ASSERT_TRUE(all.waitFor(n, kWait));
        ASSERT_TRUE(selected.waitFor(n, kWait));
    }
    const double allBytes = double(all.bytesReceived() - allBefore) / kEvents;
    const double selectedBytes = double(selected.bytesReceived() - selectedBefore) / kEvents;
    std::printf("bytes per update, %u samples per channel: every field %.0f, "
                "field(pulseId,eventCounter,integrals,wf3) %.0f\n",
                kBig, allBytes, selectedBytes);
    for (const SeenEvent& e : selected.events()) {
        EXPECT_EQ(kBig, e.samples[3]);
        EXPECT_EQ(sampleOf(e.eventCounter, 3, 0), e.first[3]);
        EXPECT_EQ(0u, e.samples[0] + e.samples[7]) << "fields not asked for were sent";
        EXPECT_EQ(8u, e.integralCount);
        EXPECT_EQ(e.eventCounter, e.pulseId);
    }
    // Eight waveforms against one: the selection sends less than a quarter.
    EXPECT_GT(allBytes, 8.0 * kBig * 2);
    EXPECT_LT(selectedBytes, allBytes / 4);
}

// The view PV: the same structure at a bounded rate for displays, each
// update the whole value of one event; a rate that is no rate is refused.
class EventPublisherView : public PvxsIoc {};

TEST_F(EventPublisherView, TheViewShowsWholeEventsAtMostAtItsRate)
{
    const double kRate = 20.0;
    const std::string name = "PUBTEST:View:Event", view = name + "View";
    std::unique_ptr<EventPublisher> publisher(createEventPublisher(name.c_str()));
    ASSERT_TRUE(publisher);
    for (double bad : {0.0, -1.0, std::nan(""), 1e9}) {
        CapturedOutput out;
        EXPECT_FALSE(publisher->serveView(view.c_str(), bad)) << bad;
        EXPECT_NE(std::string::npos, out.text().find("not served")) << out.text();
    }
    ASSERT_TRUE(publisher->serveView(view.c_str(), kRate));
    {
        CapturedOutput out;
        EXPECT_FALSE(publisher->serveView((view + "2").c_str(), kRate));
        EXPECT_NE(std::string::npos, out.text().find("its view already")) << out.text();
    }
    PvaTestSubscriber display(view.c_str(), {64, false, true});
    ASSERT_TRUE(display.waitFirst(kWait));

    const unsigned kEvents = 200;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 1; n <= kEvents; ++n) {
        postEvent(*publisher, n);
        epicsThreadSleep(0.005);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    epicsThreadSleep(0.5);   // the last view update, if any, on its way
    const std::vector<SeenEvent> events = display.events();
    std::printf("view: %zu updates of %u events in %.2f s at most %.0f Hz\n", events.size(),
                kEvents, elapsed, kRate);
    EXPECT_EQ("", faultsOf(events));
    EXPECT_GE(events.size(), 2u);
    EXPECT_LE(double(events.size()), elapsed * kRate + 2) << "the view went faster than its rate";
}

// The integrals PV takes every event, without its samples, while nobody
// watches the event PV itself.
class EventPublisherIntegrals : public PvxsIoc {};

TEST_F(EventPublisherIntegrals, TheIntegralsPvHasEveryEvent)
{
    const std::string name = "PUBTEST:Small:Event", small = name + "Integrals";
    std::unique_ptr<EventPublisher> publisher(createEventPublisher(name.c_str()));
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->serveIntegrals(small.c_str()));
    {
        CapturedOutput out;
        EXPECT_FALSE(publisher->serveIntegrals((small + "2").c_str()));
        EXPECT_FALSE(publisher->serveIntegrals(""));
    }
    PvaTestSubscriber sub(small.c_str(), {256, false, true});
    ASSERT_TRUE(sub.waitFirst(kWait));
    publisher->boardDropped(12);
    const uint64_t kEvents = 200, before = sub.bytesReceived();
    for (uint64_t n = 1; n <= kEvents; ++n) {
        postEvent(*publisher, n);
        if (n % 20 == 0) {
            ASSERT_TRUE(sub.waitFor(n, kWait));
        }
    }
    std::printf("integrals PV: %.0f bytes per update\n",
                double(sub.bytesReceived() - before) / kEvents);
    const std::vector<SeenEvent> events = sub.events();
    ASSERT_EQ(kEvents, events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const SeenEvent& e = events[i];
        ASSERT_EQ(i + 1, e.eventCounter);
        EXPECT_EQ(e.eventCounter, e.pulseId);
        EXPECT_EQ(int32_t(e.pulseId), e.userTag);
        EXPECT_EQ(0u, e.samples[0]);
        ASSERT_EQ(8u, e.integralCount);
        for (unsigned c = 0; c < 8; ++c)
            EXPECT_EQ(integralOf(e.eventCounter, c), e.integrals[c]);
        EXPECT_EQ(12u, e.drops[Board]);
    }
}

// Events posted while nobody watches the integrals PV are kept as its
// value: a client that subscribes later starts at the latest event and then
// misses none, however often clients come and go.
TEST_F(EventPublisherIntegrals, ALaterClientStartsAtTheLatestEvent)
{
    const std::string name = "PUBTEST:Late:Event", small = name + "Integrals";
    std::unique_ptr<EventPublisher> publisher(createEventPublisher(name.c_str()));
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->serveIntegrals(small.c_str()));
    uint64_t n = 0;
    for (int visit = 0; visit < 3; ++visit) {
        const uint64_t unwatched = n + 30;
        while (n < unwatched)
            postEvent(*publisher, ++n);
        PvaTestSubscriber sub(small.c_str(), {256, false, true});
        ASSERT_TRUE(sub.waitFirst(kWait));
        const uint64_t last = n + 40;
        while (n < last)
            postEvent(*publisher, ++n);
        ASSERT_TRUE(sub.waitFor(last, kWait));
        const std::vector<SeenEvent> events = sub.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(unwatched, events.front().eventCounter) << "visit " << visit;
        for (size_t i = 1; i < events.size(); ++i)
            ASSERT_EQ(events[i - 1].eventCounter + 1, events[i].eventCounter) << "visit " << visit;
        EXPECT_EQ(last, events.back().eventCounter);
        EXPECT_EQ(integralOf(unwatched, 3), events.front().integrals[3]);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Loopback only, and a port of the system's choosing, when run by hand.
    marloSetLoopbackDefaults();
    setenv("EPICS_PVAS_SERVER_PORT", "0", 0);
    setenv("EPICS_PVAS_BROADCAST_PORT", "0", 0);
    return runTests(argc, argv);
}
