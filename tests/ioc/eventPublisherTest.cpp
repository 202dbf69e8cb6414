// The per-event PV served by the IOC's pvxs server to pvxs clients in the
// same process: every subscriber's stream is its own. Subscribers that keep
// up receive every event once, in order, whole, while another subscriber
// stops reading; the one that stops loses only its own events, each counted
// as withheld and seen as a gap in its eventCounter. Events are posted the
// way the data thread posts them (begin, samples, integrals, post), in
// bursts, so that updates wait in the healthy subscribers' queues while the
// stopped one's queue is full.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "epicsTime.h"

#include "EventPublisher.h"
#include "iocTestSupport.h"
#include "loopbackDefaults.h"
#include "pvaTestClient.h"

using namespace quarn_test;

namespace {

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

// Posts event `n` (pulse id n) through the publisher as the data thread does.
void postEvent(EventPublisher& publisher, uint64_t n)
{
    epicsTimeStamp stamp;
    stamp.secPastEpoch = 1000000000u + static_cast<epicsUInt32>(n / 1000);
    stamp.nsec = static_cast<epicsUInt32>(n % 1000) * 1000000u;
    publisher.begin(stamp, static_cast<uint32_t>(n));
    for (unsigned c = 0; c < EventPublisher::kChannels; ++c) {
        std::vector<uint16_t> samples(kSamples);
        for (unsigned i = 0; i < kSamples; ++i)
            samples[i] = sampleOf(n, c, i);
        publisher.samples(c, makeFrame(static_cast<uint8_t>(c), sampleBytes(samples)));
    }
    int32_t integrals[EventPublisher::kChannels];
    for (unsigned c = 0; c < EventPublisher::kChannels; ++c)
        integrals[c] = integralOf(n, c);
    publisher.integrals(integrals);
    ASSERT_TRUE(publisher.post(n)) << "event " << n;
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
        }
        const std::vector<SeenEvent> events = slow.events();
        EXPECT_EQ("", faultsOf(events)) << "the stopped subscriber";
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(n, events.back().eventCounter) << "the stopped subscriber's latest event";
        EXPECT_LT(events.size(), n / 2) << "the stopped subscriber did not fall behind";
        // Each event it lost is counted (nobody else lost any).
        EXPECT_EQ(n - events.size(), publisher->withheld());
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
