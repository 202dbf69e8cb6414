// PvaTestSubscriber: a pvxs client context per subscriber, configured from
// the IOC's own server (its real ports, loopback), one monitor each.
#define PVXS_ENABLE_EXPERT_API   // Context::report(): the bytes received
#include "pvaTestClient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <pvxs/client.h>
#include <pvxs/data.h>
#include <pvxs/iochooks.h>
#include <pvxs/server.h>

namespace quarn_test {

// Subscribes to one PV of the running IOC through a pvxs client and reduces each update to a plain
// SeenEvent. Updates are popped by the subscription's callback or, when reads is false, by the
// thread that calls drain() or waitFirst(); both paths go through popAll() and keep(). keep()
// stores the result under the lock and wakes the threads waiting in waitFirst() and waitFor(). The
// IOC's server must be configured before a subscriber is built, because the client takes its
// configuration from it.
struct PvaTestSubscriber::Impl {
    pvxs::client::Context context;
    std::shared_ptr<pvxs::client::Subscription> subscription;
    bool reads = true;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<SeenEvent> seen;
    bool first = false;
    uint64_t last = 0;

    void keep(const pvxs::Value& value)
    {
        SeenEvent event;
        event.eventCounter = value["eventCounter"].as<uint64_t>();
        event.pulseId = value["pulseId"].as<uint32_t>();
        event.userTag = value["timeStamp.userTag"].as<int32_t>();
        event.severity = value["alarm.severity"].as<int32_t>();
        // A PV without some wfN leaves that channel's entries at zero, so samples[c] == 0 means
        // either an absent or an empty waveform.
        for (unsigned c = 0; c < 8; ++c) {
            const pvxs::Value field = value[std::string("wf") + char('0' + c)];
            if (!field.valid())
                continue;
            const auto samples = field.as<pvxs::shared_array<const uint16_t>>();
            event.samples[c] = uint32_t(samples.size());
            // An empty array has no first element, and size() - 1 would wrap around.
            if (!samples.empty()) {
                event.first[c] = samples[0];
                event.last[c] = samples[samples.size() - 1];
            }
        }
        const pvxs::Value integrals = value["integrals"];
        if (integrals.valid()) {
            const auto values = integrals.as<pvxs::shared_array<const int32_t>>();
            event.integralCount = uint32_t(values.size());
            // The copy stops at the eight slots of SeenEvent, while integralCount keeps the real
            // length: ten elements give a count of 10 and eight stored values.
            std::copy_n(values.begin(), std::min<size_t>(values.size(), 8), event.integrals);
        } else if (value["integral0"].valid()) {   // the integrals PV: eight scalars
            event.integralCount = 8;
            for (unsigned c = 0; c < 8; ++c)
                event.integrals[c] = value[std::string("integral") + char('0' + c)].as<int32_t>();
        }
        // The index of a name here is its index in event.drops, so the order must stay that of
        // DropField.
        static const char* const drops[kDropFields] = {"board", "pulseIdGaps", "errorCode",
                                                       "badHeader", "badBatch", "unknownChannel",
                                                       "skipped", "withheld"};
        for (unsigned d = 0; d < kDropFields; ++d) {
            const pvxs::Value field = value[std::string("drops.") + drops[d]];
            if (field.valid())
                event.drops[d] = field.as<uint64_t>();
        }
        std::lock_guard<std::mutex> guard(lock);
        // Set for an update without an event too, so the PV's initial value with counter 0
        // satisfies waitFirst() yet never appears in events().
        first = true;
        if (event.eventCounter) {
            seen.push_back(event);
            last = std::max(last, event.eventCounter);
        }
        changed.notify_all();
    }

    size_t popAll(pvxs::client::Subscription& from)
    {
        size_t n = 0;
        try {
            while (pvxs::Value value = from.pop()) {
                keep(value);
                ++n;
            }
        } catch (const std::exception&) {
            // a disconnection or an error: nothing to keep
        }
        return n;
    }

    // The predicate runs with the lock held and must not take it again. The result is the
    // predicate's value, so a condition already met returns at once.
    template <typename Pred> bool waitUntil(double seconds, Pred pred)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds), pred);
    }
};

PvaTestSubscriber::PvaTestSubscriber(const char* pvName, const SubscriberOptions& options)
    : m_impl(new Impl)
{
    m_impl->context = pvxs::ioc::server().clientConfig().build();
    m_impl->reads = options.reads;
    // The callback keeps this raw pointer, so the subscription has to be cancelled before Impl is
    // destroyed.
    Impl* impl = m_impl.get();
    auto builder = m_impl->context.monitor(pvName);
    if (options.queueSize)
        builder.record("queueSize", options.queueSize);
    if (options.pipeline)
        builder.record("pipeline", true);
    if (options.request)
        builder.pvRequest(options.request);
    m_impl->subscription = builder.maskConnected(true)
                               .maskDisconnected(true)
                               // The callback's own handle: the member may
                               // not be set yet when the first update comes.
                               .event([impl](pvxs::client::Subscription& from) {
                                   if (impl->reads)
                                       impl->popAll(from);
                               })
                               .exec();
}

PvaTestSubscriber::~PvaTestSubscriber()
{
    if (m_impl->subscription)
        m_impl->subscription->cancel();
    m_impl->subscription.reset();
    m_impl->context.close();
}

bool PvaTestSubscriber::waitFirst(double seconds)
{
    // Nothing else pops for such a subscriber, so this loop does it every 10 ms: 2.5 seconds allow
    // 250 rounds.
    if (!m_impl->reads)
        for (int i = 0; i < int(seconds * 100) && !m_impl->first; ++i) {
            m_impl->popAll(*m_impl->subscription);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    return m_impl->waitUntil(seconds, [this] { return m_impl->first; });
}

bool PvaTestSubscriber::waitFor(uint64_t eventCounter, double seconds)
{
    // Comparing with >= lets a later event end the wait when the awaited one was dropped from the
    // queue.
    return m_impl->waitUntil(seconds, [this, eventCounter] { return m_impl->last >= eventCounter; });
}

size_t PvaTestSubscriber::drain() { return m_impl->popAll(*m_impl->subscription); }

std::vector<SeenEvent> PvaTestSubscriber::events() const
{
    // Returns a copy made under the lock, as the callback may grow the vector meanwhile.
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->seen;
}

uint64_t PvaTestSubscriber::lastCounter() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->last;
}

uint64_t PvaTestSubscriber::bytesReceived() const
{
    uint64_t bytes = 0;
    // false leaves the counters running instead of zeroing them, so two readings can be
    // subtracted.
    for (const auto& connection : m_impl->context.report(false).connections)
        bytes += connection.rx;
    return bytes;
}

}  // namespace quarn_test
