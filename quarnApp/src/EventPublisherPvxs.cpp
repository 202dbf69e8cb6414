// EventPublisher served by pvxs: one Source per board, added to the IOC's
// pvxs server. Each event's arrays alias one pooled block; the block is
// free again once the pool holds its only reference, so steady state
// allocates no sample buffer.
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <thread>

#include <pthread.h>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pvxs/data.h>
#include <pvxs/iochooks.h>
#include <pvxs/nt.h>
#include <pvxs/server.h>
#include <pvxs/sharedArray.h>
#include <pvxs/source.h>

#include "alarm.h"
#include "epicsTime.h"

#include "errlog.h"
#include "EventPublisher.h"

#include "epicsExport.h"

int marloEventPoolMax = 1024;
int marloEventQueueMax = 256;
int marloEventSubscriptionsMax = 64;

namespace {

using pvxs::TypeCode;
using pvxs::Value;
namespace members = pvxs::members;

// The `channels` mask: bit n set when the event carries channel n's
// samples, and this bit when it carries the integrals. A sub-frame dropped
// for its error code leaves its bit clear (and its array empty or zero).
const uint16_t kIntegralsCarried = 1u << EventPublisher::kChannels;

const char* const kChannelField[EventPublisher::kChannels] = {"wf0", "wf1", "wf2", "wf3",
                                                             "wf4", "wf5", "wf6", "wf7"};

// Eight channels of samples and the eight integrals of one event.
struct EventBlock {
    std::vector<uint16_t> samples;   // kChannels * perChannel
    size_t perChannel = 0;
    int32_t integrals[EventPublisher::kChannels] = {};
};

// The fields each event sets, in structure order.
enum Field {
    PulseId, EventCounter, Channels, Seconds, Nanoseconds, UserTag, Severity, Status, Message,
    Wf0, Wf1, Wf2, Wf3, Wf4, Wf5, Wf6, Wf7, Integrals,
    DropBoard, DropPulseIdGaps, DropErrorCode, DropBadHeader, DropBadBatch, DropUnknownChannel,
    DropSkipped, kFieldCount
};
const char* const kFieldName[kFieldCount] = {
    "pulseId", "eventCounter", "channels", "timeStamp.secondsPastEpoch",
    "timeStamp.nanoseconds", "timeStamp.userTag", "alarm.severity", "alarm.status",
    "alarm.message", "wf0", "wf1", "wf2", "wf3", "wf4", "wf5", "wf6", "wf7", "integrals",
    "drops.board", "drops.pulseIdGaps", "drops.errorCode",
    "drops.badHeader", "drops.badBatch", "drops.unknownChannel", "drops.skipped"};
// Set per subscription on its own copy of each update.
const char* const kWithheldField = "drops.withheld";

// The fields of the integrals PV, in structure order.
enum SmallField {
    SmallPulseId, SmallEventCounter, SmallChannels, SmallSeconds, SmallNanoseconds, SmallUserTag,
    SmallSeverity, SmallStatus, SmallMessage, SmallIntegral0, SmallDropBoard = SmallIntegral0 + EventPublisher::kChannels, SmallDropPulseIdGaps, SmallDropErrorCode, SmallDropBadHeader,
    SmallDropBadBatch, SmallDropUnknownChannel, SmallDropSkipped, kSmallFieldCount
};
const char* const kSmallFieldName[kSmallFieldCount] = {
    "pulseId", "eventCounter", "channels", "timeStamp.secondsPastEpoch",
    "timeStamp.nanoseconds", "timeStamp.userTag", "alarm.severity", "alarm.status",
    "alarm.message", "integral0", "integral1", "integral2", "integral3",
    "integral4", "integral5", "integral6", "integral7", "drops.board", "drops.pulseIdGaps",
    "drops.errorCode", "drops.badHeader", "drops.badBatch", "drops.unknownChannel",
    "drops.skipped"};

// Events lost before the one posted, counted since the IOC started: no gap
// in eventCounter and no change here means the client has every event the
// board made.
pvxs::Member dropsMember()
{
    using namespace members;
    return Struct("drops", {
                               UInt64("board"),   // the board's, as last read
                               UInt64("pulseIdGaps"),
                               UInt64("errorCode"),
                               UInt64("badHeader"),
                               UInt64("badBatch"),
                               UInt64("unknownChannel"),
                               UInt64("skipped"),    // by this PV, for every subscription
                               UInt64("withheld"),   // from this subscription
                           });
}

Value eventPrototype()
{
    using namespace members;
    pvxs::TypeDef def(TypeCode::Struct, "marlo:event/1.1",
                      {
                          UInt32("pulseId"),
                          UInt64("eventCounter"),
                          UInt16("channels"),
                          pvxs::nt::TimeStamp{}.build().as("timeStamp"),
                          pvxs::nt::Alarm{}.build().as("alarm"),
                          UInt16A(kChannelField[0]),
                          UInt16A(kChannelField[1]),
                          UInt16A(kChannelField[2]),
                          UInt16A(kChannelField[3]),
                          UInt16A(kChannelField[4]),
                          UInt16A(kChannelField[5]),
                          UInt16A(kChannelField[6]),
                          UInt16A(kChannelField[7]),
                          Int32A("integrals"),
                          dropsMember(),
                      });
    return def.create();
}

// The per-event PV without the samples: for data systems that take every
// event's integrals. They are eight scalars, not an array: a value of
// scalars is copied whole per subscription, so no array is made and freed
// per event on the data thread.
Value integralsPrototype()
{
    using namespace members;
    pvxs::TypeDef def(TypeCode::Struct, "marlo:eventIntegrals/1.0",
                      {
                          UInt32("pulseId"),
                          UInt64("eventCounter"),
                          UInt16("channels"),
                          pvxs::nt::TimeStamp{}.build().as("timeStamp"),
                          pvxs::nt::Alarm{}.build().as("alarm"),
                          Int32("integral0"),
                          Int32("integral1"),
                          Int32("integral2"),
                          Int32("integral3"),
                          Int32("integral4"),
                          Int32("integral5"),
                          Int32("integral6"),
                          Int32("integral7"),
                          dropsMember(),
                      });
    return def.create();
}

// The value a PV shows before its first event: undefined.
Value initialOf(const Value& prototype)
{
    Value initial = prototype.cloneEmpty();
    initial["alarm.severity"] = 3;
    initial["alarm.status"] = 0;
    initial["alarm.message"] = "no event yet";
    return initial;
}

// The fields a value sets, reached by their depth-first place in the
// prototype, found once: no name is parsed or looked up per event. The
// names follow the structure's own order.
class FieldPlaces {
public:
    FieldPlaces(const Value& prototype, const char* const* names, size_t count)
    {
        size_t place = 0;
        for (Value fld : prototype.iall()) {
            if (m_places.size() < count && prototype.nameOf(fld) == names[m_places.size()])
                m_places.push_back(place);
            ++place;
        }
        if (m_places.size() != count)
            throw std::logic_error(std::string("event structure lacks ") + names[m_places.size()]);
    }

    // The fields of `value` (made from the prototype), in the order named.
    void of(Value& value, Value* fields) const
    {
        size_t place = 0, next = 0;
        for (Value fld : value.iall()) {
            if (next < m_places.size() && place == m_places[next])
                fields[next++] = fld;
            ++place;
        }
    }

private:
    std::vector<size_t> m_places;
};

size_t queueLimit()
{
    return marloEventQueueMax > 0 ? static_cast<size_t>(marloEventQueueMax) : 1u;
}

size_t subscriptionLimit()
{
    return marloEventSubscriptionsMax > 0 ? static_cast<size_t>(marloEventSubscriptionsMax) : 1u;
}

// The channels and subscriptions of one per-event PV. Every event queued for
// a subscription pins one pooled block until pvxs has sent it, so a client
// that stops reading (or asks for a huge queue and lags) would end up holding
// the whole pool and every other client would get nothing. Each subscription
// is therefore given events only while fewer than marloEventQueueMax are
// waiting for it; the events it is not given are counted as withheld, and its
// client sees them as a gap in eventCounter. Within that limit the client's
// own queueSize bounds it the same way: a full queue is not posted to.
class EventSource : public pvxs::server::Source,
                    public std::enable_shared_from_this<EventSource> {
public:
    EventSource(const std::string& name, const Value& prototype, const Value& initial)
        : m_name(name), m_prototype(prototype), m_current(initial)
    {
    }

    void onSearch(Search& search) override
    {
        for (auto& op : search)
            if (m_name == op.name())
                op.claim();
    }

    void onCreate(std::unique_ptr<pvxs::server::ChannelControl>&& op) override
    {
        if (op->name() != m_name)
            return;
        std::shared_ptr<pvxs::server::ChannelControl> channel(std::move(op));
        const std::weak_ptr<EventSource> weak = shared_from_this();
        channel->onOp([weak](std::unique_ptr<pvxs::server::ConnectOp>&& connect) {
            auto self = weak.lock();
            if (!self)
                return;
            connect->onGet([weak](std::unique_ptr<pvxs::server::ExecOp>&& get) {
                if (auto source = weak.lock())
                    get->reply(source->current());
            });
            connect->onPut([](std::unique_ptr<pvxs::server::ExecOp>&& put, Value&&) {
                put->error("the event PV is read-only");
            });
            connect->connect(self->m_prototype);
        });
        channel->onSubscribe([weak](std::unique_ptr<pvxs::server::MonitorSetupOp>&& setup) {
            if (auto self = weak.lock())
                self->subscribe(std::move(setup));
        });
        channel->onClose([weak, raw = channel.get()](const std::string&) {
            if (auto self = weak.lock())
                self->forgetChannel(raw);
        });
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_channels.push_back(channel);
            first = m_channelCount.exchange(m_channels.size()) == 0;
        }
        if (first)
            firstChannel();
    }

    // Whether any client has a channel to the PV: without one nobody can
    // get or subscribe, so the publisher need not make values.
    bool hasChannels() const { return m_channelCount.load() != 0; }

    // Called on the server thread when a first channel is made, outside the
    // lists' lock; set before the source is served, cleared before its
    // target goes.
    void setFirstChannelHook(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> guard(m_hookLock);
        m_firstChannelHook = std::move(hook);
    }

    // The fan-out thread (a first channel and the watchdog too): O(subscriptions),
    // under the lists' lock. Each subscription is given a shallow
    // copy of the value (the structure is its own, the arrays are shared):
    // pvxs squashes an update into the newest one queued, in place, and that
    // must never change what another subscription has queued.
    //
    // A subscription's queue grows by at most one per post, so after seeing
    // it hold n of its limit it may take (limit - n) more before its queue
    // has to be looked at again: a client that keeps up costs one look per
    // `limit` events, a stopped one one per event. Its limit is the smaller
    // of its client's queue and marloEventQueueMax; a full queue is never
    // posted to, so pvxs never squashes, and the events a subscription does
    // not take are withheld and counted, each update carrying the exact
    // count of those before it (a squash, whose happening is known only
    // after the post, would make that count a guess). One exception: a
    // pipelined client that has acknowledged while its queue was full is
    // sent to again only on a post, so it gets the event over the limit
    // (forcePost, at most one over).
    //
    // The subscriptions get their copies outside the lists' lock: the
    // server thread's subscribe and close callbacks never wait for a post.
    void post(const Value& value)
    {
        std::lock_guard<std::mutex> posting(m_postLock);
        Subscriptions subscriptions;
        if (current(value, subscriptions))
            postToAll(value, subscriptions);
    }

    // Data thread: with no subscription, `value` (event `eventCounter`)
    // becomes the current one without a trip through the fan-out thread,
    // for a client that connects later; false, and `value` left as it was,
    // when there is a subscription to post it to. A value the fan-out still
    // holds from before is older: it is dropped when it comes.
    bool keep(Value& value, uint64_t eventCounter)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_subscriptions.empty())
            return false;
        m_current = std::move(value);
        m_kept = eventCounter;
        return true;
    }

    // The current event again, with the board's data state as its alarm
    // (watchdog thread); nothing when it shows that already. Until the
    // first event the value stays undefined ("no event yet").
    void setAlarm(int severity, int status, const char* message)
    {
        std::lock_guard<std::mutex> posting(m_postLock);
        Value value;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_current["eventCounter"].as<uint64_t>() == 0 ||
                (m_current["alarm.severity"].as<int32_t>() == severity &&
                 m_current["alarm.message"].as<std::string>() == message))
                return;
            value = m_current.clone();
        }
        value["alarm.severity"] = severity;
        value["alarm.status"] = status;
        value["alarm.message"] = message;
        Subscriptions subscriptions;
        if (current(value, subscriptions))
            postToAll(value, subscriptions);
    }

    Value current()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_current;
    }

    uint64_t withheld() const { return m_withheld.load(std::memory_order_relaxed); }
    uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

    void report(const char* prefix) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& sub : m_subscriptions) {
            pvxs::server::MonitorStat stat;
            sub->op->stats(stat);
            std::printf("%s client %s queued %zu (its queue %zu, most %zu) withheld %llu\n",
                        prefix, sub->op->peerName().c_str(), stat.nQueue, stat.limitQueue,
                        stat.maxQueue, static_cast<unsigned long long>(sub->withheld.load()));
        }
    }

    size_t subscriptions() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_subscriptions.size();
    }

private:
    struct Subscription;
    typedef std::vector<std::shared_ptr<Subscription>> Subscriptions;

    // `value` becomes the current one, and `subscriptions` those that have
    // it (those made later get it as their first update); false, and
    // nothing changed, for a value older than one kept since.
    bool current(const Value& value, Subscriptions& subscriptions)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_kept) {
            if (value["eventCounter"].as<uint64_t>() < m_kept)
                return false;
            m_kept = 0;
        }
        m_current = value;
        subscriptions = m_subscriptions;
        return true;
    }

    // m_postLock held: the budgets are the posters' alone.
    void postToAll(const Value& value, const Subscriptions& subscriptions)
    {
        for (const auto& each : subscriptions) {
            Subscription& sub = *each;
            if (sub.budget == 0) {
                pvxs::server::MonitorStat stat;
                sub.op->stats(stat);
                const size_t own = std::max<size_t>(stat.limitQueue, 1);
                const size_t limit = std::min(queueLimit(), own);
                sub.budget = stat.nQueue < limit ? limit - stat.nQueue : 0;
                if (sub.budget == 0 && stat.pipeline && stat.window > 0 && stat.nQueue <= own) {
                    sub.op->forcePost(copyFor(sub, value));
                    continue;
                }
            }
            if (sub.budget > 0) {
                --sub.budget;
                sub.op->post(copyFor(sub, value));
            } else {
                lost(sub, 1);
            }
        }
    }

    struct Subscription {
        Subscription(std::shared_ptr<pvxs::server::MonitorControlOp> control, std::string client)
            : op(std::move(control)), peer(std::move(client))
        {
        }
        const std::shared_ptr<pvxs::server::MonitorControlOp> op;
        const std::string peer;   // its client's address: the bound is per client
        std::atomic<uint64_t> withheld{0};
        size_t budget = 0;     // posts it may take before its queue is looked at again
    };

    // The subscription's own copy, carrying what it has lost before it.
    static Value copyFor(const Subscription& sub, const Value& value)
    {
        Value copy = value.clone();
        copy[kWithheldField] = sub.withheld.load();
        return copy;
    }

    void lost(Subscription& sub, uint64_t events)
    {
        sub.withheld += events;
        m_withheld.fetch_add(events, std::memory_order_relaxed);
    }

    // Every subscription costs the fan-out thread a copy and a post per
    // event, whatever its client takes: one client's subscriptions are
    // bounded (marloEventSubscriptionsMax per PV), so that a client holding
    // hundreds of them cannot leave the fan-out too far behind for the
    // others. One past the bound is refused, with the reason, and counted.
    void subscribe(std::unique_ptr<pvxs::server::MonitorSetupOp>&& setup)
    {
        const std::string peer = setup->peerName();
        const size_t limit = subscriptionLimit();
        size_t held;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            held = static_cast<size_t>(std::count_if(
                m_subscriptions.begin(), m_subscriptions.end(),
                [&peer](const std::shared_ptr<Subscription>& sub) { return sub->peer == peer; }));
        }
        if (held >= limit) {
            m_refused.fetch_add(1, std::memory_order_relaxed);
            setup->error(m_name + ": at most " + std::to_string(limit) +
                         " subscriptions per client (marloEventSubscriptionsMax)");
            return;
        }
        std::shared_ptr<pvxs::server::MonitorControlOp> op;
        try {
            op = setup->connect(m_prototype);
        } catch (const std::exception& e) {
            setup->error(e.what());
            return;
        }
        const std::weak_ptr<EventSource> weak = shared_from_this();
        setup->onClose([weak, raw = op.get()](const std::string&) {
            if (auto self = weak.lock())
                self->forgetSubscription(raw);
        });
        auto sub = std::make_shared<Subscription>(op, peer);
        std::lock_guard<std::mutex> guard(m_lock);
        m_subscriptions.push_back(sub);
        op->post(copyFor(*sub, m_current));
    }

    void forgetSubscription(const pvxs::server::MonitorControlOp* op)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_subscriptions.erase(std::remove_if(m_subscriptions.begin(), m_subscriptions.end(),
                                             [op](const std::shared_ptr<Subscription>& sub) {
                                                 return sub->op.get() == op;
                                             }),
                              m_subscriptions.end());
    }

    void forgetChannel(const pvxs::server::ChannelControl* channel)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_channels.erase(std::remove_if(m_channels.begin(), m_channels.end(),
                                        [channel](const std::shared_ptr<pvxs::server::ChannelControl>& c) {
                                            return c.get() == channel;
                                        }),
                         m_channels.end());
        m_channelCount = m_channels.size();
    }

    const std::string m_name;
    const Value m_prototype;
    std::mutex m_postLock;       // one poster at a time (taken before m_lock)
    mutable std::mutex m_lock;   // the lists and the current value
    Value m_current;
    uint64_t m_kept = 0;   // the event counter of a value kept(), until a newer one is posted
    Subscriptions m_subscriptions;
    std::vector<std::shared_ptr<pvxs::server::ChannelControl>> m_channels;
    std::atomic<uint64_t> m_withheld{0};
    std::atomic<uint64_t> m_refused{0};   // subscriptions past a client's bound
    std::atomic<size_t> m_channelCount{0};
    std::mutex m_hookLock;
    std::function<void()> m_firstChannelHook;

    void firstChannel()
    {
        std::lock_guard<std::mutex> guard(m_hookLock);
        if (m_firstChannelHook)
            m_firstChannelHook();
    }
};

// Hands finished values from the data thread to the subscriptions on a
// thread of its own: the data thread's cost per event is one queue push,
// whatever the number of subscriptions, and it never waits on the PV
// server's locks. At most kDepth values wait; past that a value is
// dropped and counted.
class FanOut {
public:
    static const size_t kDepth = 2048;

    // `name`: the thread's name (at most 15 characters), unique per board.
    explicit FanOut(const std::string& name)
        : m_thread([this, name] {
              pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
              run();
          })
    {
    }

    ~FanOut()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    // Data thread. False when the queue was full (nothing queued).
    bool push(EventSource* target, Value&& value)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_queue.size() >= kDepth)
                return false;
            wake = m_queue.empty();
            m_queue.push_back(Work{target, std::move(value)});
        }
        if (wake)
            m_wake.notify_one();
        return true;
    }

private:
    struct Work {
        EventSource* target;
        Value value;
    };

    void run()
    {
        std::vector<Work> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty())
                    return;   // stopped, nothing left
                batch.assign(std::make_move_iterator(m_queue.begin()),
                             std::make_move_iterator(m_queue.end()));
                m_queue.clear();
            }
            for (Work& work : batch)
                work.target->post(work.value);
            batch.clear();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Work> m_queue;
    bool m_stop = false;
    std::thread m_thread;   // last: started once the rest is made
};

// Adds `source` for `name` to the IOC's server.
void serve(const std::string& name, const std::shared_ptr<EventSource>& source)
{
    pvxs::ioc::server().addSource(std::string("marloEvent:") + name, source);
}

class PvxsEventPublisher : public EventPublisher {
public:
    PvxsEventPublisher(const char* pvName, std::shared_ptr<EventSource> source, Value prototype)
        : m_pvName(pvName), m_source(source), m_prototype(prototype),
          m_fields(m_prototype, kFieldName, kFieldCount),
          m_smallPrototype(integralsPrototype()),
          m_smallFields(m_smallPrototype, kSmallFieldName, kSmallFieldCount)
    {
        m_source->setFirstChannelHook([this] { firstChannel(*m_source); });
    }

    ~PvxsEventPublisher() override
    {
        m_source->setFirstChannelHook(nullptr);
        if (m_view)
            m_view->setFirstChannelHook(nullptr);
    }

    bool serveView(const char* pvName, double rate) override
    {
        if (!pvName || !*pvName || !(rate > 0 && rate <= kMaxViewRate)) {
            std::printf("%s: view PV %s not served: its rate %g Hz is not above 0 and at most "
                        "%g\n", m_pvName.c_str(), pvName ? pvName : "(none)", rate, kMaxViewRate);
            return false;
        }
        if (m_view) {
            std::printf("%s: view PV %s not served: %s is its view already\n", m_pvName.c_str(),
                        pvName, m_viewName.c_str());
            return false;
        }
        try {
            auto view = std::make_shared<EventSource>(pvName, m_prototype, initialOf(m_prototype));
            view->setFirstChannelHook([this, raw = view.get()] { firstChannel(*raw); });
            serve(pvName, view);
            m_viewPeriod = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(1.0 / rate));
            m_viewName = pvName;
            m_view = view;   // before events flow: read by the data thread from then on
            return true;
        } catch (const std::exception& e) {
            std::printf("%s: view PV %s not served: %s\n", m_pvName.c_str(), pvName, e.what());
        }
        return false;
    }

    bool serveIntegrals(const char* pvName) override
    {
        if (!pvName || !*pvName || m_small) {
            std::printf("%s: integrals PV %s not served: %s\n", m_pvName.c_str(),
                        pvName ? pvName : "(none)", m_small ? "it has one already" : "no name");
            return false;
        }
        try {
            auto small = std::make_shared<EventSource>(pvName, m_smallPrototype,
                                                       initialOf(m_smallPrototype));
            serve(pvName, small);
            m_small = small;
            return true;
        } catch (const std::exception& e) {
            std::printf("%s: integrals PV %s not served: %s\n", m_pvName.c_str(), pvName,
                        e.what());
        }
        return false;
    }

    void begin(const epicsTimeStamp& stamp, uint32_t pulseId) override
    {
        abandon();
        m_open = true;
        m_event.stamp = stamp;
        m_event.pulseId = pulseId;
        std::memset(m_event.integrals, 0, sizeof(m_event.integrals));
    }

    void samples(unsigned channel, const FramePtr& frame) override
    {
        if (m_open && channel < kChannels) {
            m_event.frames[channel] = frame;
            m_event.channels |= uint16_t(1u << channel);
        }
    }

    void integrals(const int32_t (&values)[kChannels]) override
    {
        if (m_open) {
            std::memcpy(m_event.integrals, values, sizeof(values));
            m_event.channels |= kIntegralsCarried;
        }
    }

    void countsFrom(std::function<EventCounts()> account) override
    {
        m_account = std::move(account);
    }

    void boardDropped(uint64_t count) override
    {
        m_boardDropped.store(count, std::memory_order_relaxed);
    }

    bool post(uint64_t eventCounter) override
    {
        if (!m_open)
            return false;
        m_open = false;
        m_event.eventCounter = eventCounter;
        m_event.boardDropped = m_boardDropped.load(std::memory_order_relaxed);
        if (m_account)
            m_event.counts = m_account();
        // Every event to the integrals PV: a few scalars and eight values;
        // with nobody connected it only becomes the current value, and the
        // fan-out thread is not woken for it.
        if (m_small) {
            Value small = buildSmall(m_event);
            if ((m_small->hasChannels() || !m_small->keep(small, m_event.eventCounter)) &&
                !m_fanOut.push(m_small.get(), std::move(small)))
                ++m_smallSkipped;
        }
        std::lock_guard<std::mutex> guard(m_latestLock);
        bool full = m_source->hasChannels();
        const bool wantFull = full;
        bool view = false;
        Clock::time_point now;
        if (m_view && m_view->hasChannels()) {
            now = Clock::now();
            view = now >= m_nextView;
        }
        if (!full && !view) {
            // Nobody can read the event: it is kept as it came, and made
            // into a value only if a client connects before the next one.
            m_latest.swap(m_event);
            m_event.release();
            return true;
        }
        m_latest.release();
        for (const FramePtr& frame : m_event.frames)
            m_largest = std::max(m_largest, samplesOf(frame));   // new blocks come this size
        std::shared_ptr<EventBlock> block = takeBlock();
        bool posted = false;
        if (block) {
            // The view shows the very value the event PV posts: one whole event.
            Value value = build(m_event, block);
            if (view && !m_fanOut.push(m_view.get(), Value(value)))
                view = false;
            if (full && !m_fanOut.push(m_source.get(), std::move(value)))
                full = false;
            if (wantFull && !full)
                ++m_skipped;   // the fan-out is that far behind
            posted = full || view;
            if (view) {
                // Dense events keep the average at the rate; after a pause
                // the next update waits a whole period.
                m_nextView = m_nextView + m_viewPeriod >= now ? m_nextView + m_viewPeriod
                                                              : now + m_viewPeriod;
            }
        } else {
            ++m_skipped;
        }
        m_event.release();
        return posted;
    }

    void abandon() override
    {
        m_open = false;
        m_event.release();
    }

    // A client's first channel to the event PV or its view (server thread):
    // the latest event kept while nobody was connected becomes the current
    // value before the client can ask for it. An event the data thread
    // posts meanwhile is newer and clears the kept one under the same lock.
    // A first view client with no event kept gets the event PV's latest.
    void firstChannel(EventSource& target)
    {
        std::lock_guard<std::mutex> guard(m_latestLock);
        if (!m_latest.eventCounter) {
            if (&target != m_source.get()) {
                const Value latest = m_source->current();
                if (latest["eventCounter"].as<uint64_t>())
                    target.post(latest);
            }
            return;
        }
        // A block of its own: the pool belongs to the data thread.
        const Value value = build(m_latest, std::make_shared<EventBlock>());
        m_source->post(value);
        if (&target != m_source.get())
            target.post(value);
        m_latest.release();
        showDataState();
    }

    // Watchdog thread: the board's data stopped or flows again.
    void dataState(const BoardDataStatus& status) override
    {
        std::lock_guard<std::mutex> guard(m_latestLock);
        m_dataStatus = status;
        showDataState();
    }

    uint64_t skipped() const override { return m_skipped.load() + m_smallSkipped.load(); }
    uint64_t withheld() const override { return m_source->withheld(); }
    uint64_t refused() const override
    {
        uint64_t count = m_source->refused();
        if (m_view)
            count += m_view->refused();
        if (m_small)
            count += m_small->refused();
        return count;
    }
    size_t subscriptions() const override { return m_source->subscriptions(); }
    void reportSubscriptions(const char* prefix) const override { m_source->report(prefix); }
    size_t buffersAllocated() const override { return m_pool.size(); }
    const char* pvName() const override { return m_pvName.c_str(); }

private:
    typedef std::chrono::steady_clock Clock;
    static constexpr double kMaxViewRate = 1000.0;

    // One event as received: its sub-frames (held, not copied) and scalars.
    struct Received {
        FramePtr frames[kChannels];
        int32_t integrals[kChannels] = {};
        epicsTimeStamp stamp = epicsTimeStamp();
        uint32_t pulseId = 0;
        uint64_t eventCounter = 0;
        EventCounts counts;
        uint64_t boardDropped = 0;
        uint16_t channels = 0;   // what the event carries (Channels)

        void release()
        {
            for (FramePtr& frame : frames)
                frame.reset();
            eventCounter = 0;
            channels = 0;
        }
        void swap(Received& other)
        {
            for (unsigned c = 0; c < kChannels; ++c)
                frames[c].swap(other.frames[c]);
            std::swap(integrals, other.integrals);
            std::swap(stamp, other.stamp);
            std::swap(pulseId, other.pulseId);
            std::swap(eventCounter, other.eventCounter);
            std::swap(counts, other.counts);
            std::swap(boardDropped, other.boardDropped);
            std::swap(channels, other.channels);
        }
    };

    // m_latestLock held. PV Access names no communication or timeout
    // condition: the board not answering is the driver's alarm, no
    // triggers the device's.
    void showDataState()
    {
        const BoardDataStatus& data = m_dataStatus;
        const int pvaStatus = data.severity == 0 ? 0 : data.status == TIMEOUT_ALARM ? 1 : 2;
        m_source->setAlarm(data.severity, pvaStatus, data.severity ? data.reason : "");
    }

    static size_t samplesOf(const FramePtr& frame) { return frame ? frame->getSize() / 2 : 0; }

    // The scalars both structures carry, the first of them at field[first].
    // `skipped`: the events this PV could not post before this one.
    static void setScalars(Value* field, const Received& event, int pulseId, int drops,
                           uint64_t skipped)
    {
        field[pulseId] = event.pulseId;
        field[pulseId + 1] = event.eventCounter;
        field[pulseId + 2] = event.channels;
        field[pulseId + 3] = int64_t(event.stamp.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
        field[pulseId + 4] = int32_t(event.stamp.nsec);
        field[pulseId + 5] = int32_t(event.pulseId);
        // Every event clears an alarm the board's data state had set.
        field[pulseId + 6] = 0;
        field[pulseId + 7] = 0;
        field[pulseId + 8] = "";
        field[drops] = event.boardDropped;
        field[drops + 1] = event.counts.pulseIdGaps;
        field[drops + 2] = event.counts.dropErrorCode;
        field[drops + 3] = event.counts.dropBadHeader;
        field[drops + 4] = event.counts.dropBadBatch;
        field[drops + 5] = event.counts.dropUnknownChannel;
        field[drops + 6] = skipped;
    }

    Value buildSmall(const Received& event)
    {
        Value value = m_smallPrototype.cloneEmpty();
        Value field[kSmallFieldCount];
        m_smallFields.of(value, field);
        setScalars(field, event, SmallPulseId, SmallDropBoard, m_smallSkipped.load());
        for (unsigned channel = 0; channel < kChannels; ++channel)
            field[SmallIntegral0 + channel] = event.integrals[channel];
        return value;
    }

    // Copies the event's samples into `block` (the one pass over them for
    // this PV) and makes the value whose arrays alias it.
    Value build(const Received& event, const std::shared_ptr<EventBlock>& block)
    {
        size_t counts[kChannels];
        size_t largest = 0;
        for (unsigned channel = 0; channel < kChannels; ++channel) {
            counts[channel] = samplesOf(event.frames[channel]);
            largest = std::max(largest, counts[channel]);
        }
        if (largest > block->perChannel)
            size(*block, largest);
        for (unsigned channel = 0; channel < kChannels; ++channel) {
            if (!counts[channel])
                continue;
            uint8_t* to = reinterpret_cast<uint8_t*>(block->samples.data() +
                                                     channel * block->perChannel);
            const uint32_t wanted = uint32_t(counts[channel] * 2);
            auto iter = event.frames[channel]->begin();
            const uint32_t copied = quarn::interfaces::stream::fromFrame(iter, wanted, to);
            // A frame whose data ends before its size leaves those samples zero.
            if (copied < wanted)
                std::memset(to + copied, 0, wanted - copied);
        }
        std::memcpy(block->integrals, event.integrals, sizeof(block->integrals));

        Value value = m_prototype.cloneEmpty();
        Value field[kFieldCount];
        m_fields.of(value, field);
        setScalars(field, event, PulseId, DropBoard, m_skipped.load());
        const std::shared_ptr<const EventBlock> shared = block;
        for (unsigned channel = 0; channel < kChannels; ++channel) {
            std::shared_ptr<const uint16_t> data(
                shared, shared->samples.data() + channel * shared->perChannel);
            field[Wf0 + channel] = pvxs::shared_array<const uint16_t>(data, counts[channel]);
        }
        field[Integrals] = pvxs::shared_array<const int32_t>(
            std::shared_ptr<const int32_t>(shared, shared->integrals), kChannels);
        return value;
    }

    // A block that no client holds any more, else a new one while the pool
    // is below its limit.
    std::shared_ptr<EventBlock> takeBlock()
    {
        const size_t n = m_pool.size();
        for (size_t i = 0; i < n; ++i) {
            const size_t at = (m_cursor + i) % n;
            // Only the pool holds it, and only this thread hands it out.
            if (m_pool[at].use_count() == 1) {
                m_cursor = (at + 1) % n;
                return m_pool[at];
            }
        }
        if (n >= static_cast<size_t>(marloEventPoolMax > 0 ? marloEventPoolMax : 1))
            return nullptr;
        m_pool.push_back(std::make_shared<EventBlock>());
        if (m_largest > 0)
            size(*m_pool.back(), m_largest);
        return m_pool.back();
    }

    // Room for `count` samples per channel; the block holds no event yet.
    static void size(EventBlock& block, size_t count)
    {
        block.samples.assign(kChannels * count, 0);
        block.perChannel = count;
    }

    std::string m_pvName;
    std::shared_ptr<EventSource> m_source;
    Value m_prototype;
    FieldPlaces m_fields;
    Value m_smallPrototype;
    FieldPlaces m_smallFields;
    // The view and the integrals PV, if served: set before events flow.
    std::shared_ptr<EventSource> m_view;
    std::string m_viewName;
    Clock::duration m_viewPeriod{};
    Clock::time_point m_nextView;   // data thread
    std::shared_ptr<EventSource> m_small;
    std::vector<std::shared_ptr<EventBlock>> m_pool;   // data thread only
    size_t m_cursor = 0;
    size_t m_largest = 0;
    bool m_open = false;
    Received m_event;   // the event being received (data thread)
    // Counted by the data thread, read by any: the events the event PV (and
    // its view) and the integrals PV could not post.
    std::atomic<uint64_t> m_skipped{0};
    std::atomic<uint64_t> m_smallSkipped{0};
    std::mutex m_latestLock;   // m_latest, and posting, against a first channel
    Received m_latest;         // the latest event, kept while nobody is connected
    std::atomic<uint64_t> m_boardDropped{0};
    BoardDataStatus m_dataStatus;   // under m_latestLock
    std::function<EventCounts()> m_account;   // set before events flow
    FanOut m_fanOut{fanOutName()};   // last: its thread stops before the sources go

    // "pvaFan<n>", n counting the publishers of the process (one per board).
    static std::string fanOutName()
    {
        static std::atomic<unsigned> made{0};
        return "pvaFan" + std::to_string(made++);
    }
};

}  // namespace

EventPublisher* createEventPublisher(const char* pvName)
{
    if (!pvName || !*pvName) {
        errlogPrintf("createEventPublisher: no PV name given\n");
        return nullptr;
    }
    try {
        Value prototype = eventPrototype();
        auto source = std::make_shared<EventSource>(pvName, prototype, initialOf(prototype));
        serve(pvName, source);
        return new PvxsEventPublisher(pvName, source, prototype);
    } catch (const std::exception& e) {
        errlogPrintf("createEventPublisher: %s not served: %s\n", pvName, e.what());
    } catch (...) {
        errlogPrintf("createEventPublisher: %s not served: unknown error\n", pvName);
    }
    return nullptr;
}

bool eventPublisherBuilt() { return true; }

extern "C" {
epicsExportAddress(int, marloEventPoolMax);
epicsExportAddress(int, marloEventQueueMax);
epicsExportAddress(int, marloEventSubscriptionsMax);
}
