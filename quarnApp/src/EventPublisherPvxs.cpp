// EventPublisher served by pvxs: one Source per board, added to the IOC's
// pvxs server. Each event's arrays alias one pooled block; the block is
// free again once the pool holds its only reference, so steady state
// allocates no sample buffer.
#include <cstdio>
#include <algorithm>
#include <atomic>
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
    Wf0, Wf1, Wf2, Wf3, Wf4, Wf5, Wf6, Wf7, Integrals, kFieldCount
};
const char* const kFieldName[kFieldCount] = {
    "pulseId", "eventCounter", "channels", "timeStamp.secondsPastEpoch", "timeStamp.nanoseconds",
    "timeStamp.userTag", "alarm.severity", "alarm.status", "alarm.message", "wf0", "wf1", "wf2", "wf3", "wf4", "wf5", "wf6",
    "wf7", "integrals"};

Value eventPrototype()
{
    using namespace members;
    pvxs::TypeDef def(TypeCode::Struct, "marlo:event/1.0",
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
                      });
    return def.create();
}

size_t queueLimit()
{
    return marloEventQueueMax > 0 ? static_cast<size_t>(marloEventQueueMax) : 1u;
}

// The channels and subscriptions of one per-event PV. Every event queued for
// a subscription pins one pooled block until pvxs has sent it, so a client
// that stops reading (or asks for a huge queue and lags) would end up holding
// the whole pool and every other client would get nothing. Each subscription
// is therefore given events only while fewer than marloEventQueueMax are
// waiting for it; the events it is not given are counted as withheld, and its
// client sees them as a gap in eventCounter. Within that limit pvxs applies
// the client's own queueSize, squashing into the newest update when full;
// those squashed are counted as withheld too.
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

    // Data thread: O(subscriptions). Each subscription is given a shallow
    // copy of the value (the structure is its own, the arrays are shared):
    // pvxs squashes an update into the newest one queued, in place, and that
    // must never change what another subscription has queued.
    //
    // A subscription's queue grows by at most one per post, so after seeing
    // it hold n of its limit it may take (limit - n) more before its queue
    // has to be looked at again: a client that keeps up costs one look per
    // `limit` events, a stopped one one per event. Its limit is the smaller
    // of its client's queue and marloEventQueueMax. Past marloEventQueueMax
    // its events are withheld. When its client's own queue is full the
    // event is still posted: pvxs squashes it into the newest queued update
    // (so the client gets the latest event when it reads again) and only a
    // post makes pvxs send again to a pipelined client that has since
    // acknowledged. Every event a client loses either way is counted.
    void post(const Value& value)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        postLocked(value);
    }

    // The current event again, with the board's data state as its alarm
    // (watchdog thread); nothing when it shows that already. Until the
    // first event the value stays undefined ("no event yet").
    void setAlarm(int severity, int status, const char* message)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_current["eventCounter"].as<uint64_t>() == 0 ||
            (m_current["alarm.severity"].as<int32_t>() == severity &&
             m_current["alarm.message"].as<std::string>() == message))
            return;
        Value value = m_current.clone();
        value["alarm.severity"] = severity;
        value["alarm.status"] = status;
        value["alarm.message"] = message;
        postLocked(value);
    }

    Value current()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_current;
    }

    uint64_t withheld() const { return m_withheld.load(std::memory_order_relaxed); }

    void report(const char* prefix) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Subscription& sub : m_subscriptions) {
            pvxs::server::MonitorStat stat;
            sub.op->stats(stat);
            std::printf("%s client %s queued %zu (its queue %zu, most %zu) withheld %llu\n",
                        prefix, sub.op->peerName().c_str(), stat.nQueue, stat.limitQueue,
                        stat.maxQueue, static_cast<unsigned long long>(sub.withheld));
        }
    }

    size_t subscriptions() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_subscriptions.size();
    }

private:
    void postLocked(const Value& value)
    {
        m_current = value;
        for (Subscription& sub : m_subscriptions) {
            if (sub.budget == 0) {
                pvxs::server::MonitorStat stat;
                sub.op->stats(stat);
                const size_t own = std::max<size_t>(stat.limitQueue, 1);
                const size_t limit = std::min(queueLimit(), own);
                sub.budget = stat.nQueue < limit ? limit - stat.nQueue : 0;
                if (sub.budget == 0 && stat.nQueue >= own) {
                    sub.op->post(value.clone());
                    sub.op->stats(stat);
                    lost(sub, stat.nSquash - sub.squashed);
                    sub.squashed = stat.nSquash;
                    continue;
                }
            }
            if (sub.budget > 0) {
                --sub.budget;
                sub.op->post(value.clone());
            } else {
                lost(sub, 1);
            }
        }
    }

    struct Subscription {
        std::shared_ptr<pvxs::server::MonitorControlOp> op;
        uint64_t withheld;
        size_t budget;     // posts it may take before its queue is looked at again
        size_t squashed;   // pvxs's count of updates squashed, as last seen
    };

    void lost(Subscription& sub, uint64_t events)
    {
        sub.withheld += events;
        m_withheld.fetch_add(events, std::memory_order_relaxed);
    }

    void subscribe(std::unique_ptr<pvxs::server::MonitorSetupOp>&& setup)
    {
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
        std::lock_guard<std::mutex> guard(m_lock);
        op->post(m_current.clone());
        m_subscriptions.push_back(Subscription{op, 0, 0, 0});
    }

    void forgetSubscription(const pvxs::server::MonitorControlOp* op)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_subscriptions.erase(std::remove_if(m_subscriptions.begin(), m_subscriptions.end(),
                                             [op](const Subscription& sub) {
                                                 return sub.op.get() == op;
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
    mutable std::mutex m_lock;   // the lists and the current value
    Value m_current;
    std::vector<Subscription> m_subscriptions;
    std::vector<std::shared_ptr<pvxs::server::ChannelControl>> m_channels;
    std::atomic<uint64_t> m_withheld{0};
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

class PvxsEventPublisher : public EventPublisher {
public:
    PvxsEventPublisher(const char* pvName, std::shared_ptr<EventSource> source, Value prototype)
        : m_pvName(pvName), m_source(source), m_prototype(prototype)
    {
        // Depth-first places of the fields posted, in the order of Field
        // (which follows the structure's own order).
        size_t place = 0, next = 0;
        for (Value fld : m_prototype.iall()) {
            if (next < kFieldCount && m_prototype.nameOf(fld) == kFieldName[next])
                m_place[next++] = place;
            ++place;
        }
        if (next != kFieldCount)
            throw std::logic_error(std::string("event structure lacks ") + kFieldName[next]);
        m_source->setFirstChannelHook([this] { firstChannel(); });
    }

    ~PvxsEventPublisher() override { m_source->setFirstChannelHook(nullptr); }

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

    bool post(uint64_t eventCounter) override
    {
        if (!m_open)
            return false;
        m_open = false;
        m_event.eventCounter = eventCounter;
        std::lock_guard<std::mutex> guard(m_latestLock);
        if (!m_source->hasChannels()) {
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
            m_source->post(build(m_event, block));
            posted = true;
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

    // A client's first channel (server thread): the latest event kept while
    // nobody was connected becomes the current value before the client can
    // ask for it. An event the data thread posts meanwhile is newer and
    // clears the kept one under the same lock.
    void firstChannel()
    {
        std::lock_guard<std::mutex> guard(m_latestLock);
        if (!m_latest.eventCounter)
            return;
        // A block of its own: the pool belongs to the data thread.
        m_source->post(build(m_latest, std::make_shared<EventBlock>()));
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

    uint64_t skipped() const override { return m_skipped; }
    uint64_t withheld() const override { return m_source->withheld(); }
    size_t subscriptions() const override { return m_source->subscriptions(); }
    void reportSubscriptions(const char* prefix) const override { m_source->report(prefix); }
    size_t buffersAllocated() const override { return m_pool.size(); }
    const char* pvName() const override { return m_pvName.c_str(); }

private:
    // One event as received: its sub-frames (held, not copied) and scalars.
    struct Received {
        FramePtr frames[kChannels];
        int32_t integrals[kChannels] = {};
        epicsTimeStamp stamp = epicsTimeStamp();
        uint32_t pulseId = 0;
        uint64_t eventCounter = 0;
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

        // The fields are reached by their place in the structure, found once
        // from the prototype: no name is parsed or looked up per event.
        Value value = m_prototype.cloneEmpty();
        Value field[kFieldCount];
        size_t place = 0, next = 0;
        for (Value fld : value.iall()) {
            if (next < kFieldCount && place == m_place[next])
                field[next++] = fld;
            ++place;
        }
        field[PulseId] = event.pulseId;
        field[EventCounter] = event.eventCounter;
        field[Channels] = event.channels;
        field[Seconds] = int64_t(event.stamp.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
        field[Nanoseconds] = int32_t(event.stamp.nsec);
        field[UserTag] = int32_t(event.pulseId);
        // Every event clears an alarm the board's data state had set.
        field[Severity] = 0;
        field[Status] = 0;
        field[Message] = "";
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
    size_t m_place[kFieldCount] = {};
    std::vector<std::shared_ptr<EventBlock>> m_pool;   // data thread only
    size_t m_cursor = 0;
    size_t m_largest = 0;
    bool m_open = false;
    Received m_event;   // the event being received (data thread)
    uint64_t m_skipped = 0;
    std::mutex m_latestLock;   // m_latest, and posting, against a first channel
    Received m_latest;         // the latest event, kept while nobody is connected
    BoardDataStatus m_dataStatus;   // under m_latestLock
};

}  // namespace

EventPublisher* createEventPublisher(const char* pvName)
{
    if (!pvName || !*pvName) {
        errlogPrintf("createEventPublisher: no PV name given\n");
        return nullptr;
    }
    try {
        pvxs::server::Server server = pvxs::ioc::server();
        Value prototype = eventPrototype();
        Value initial = prototype.cloneEmpty();
        // No event yet: the value is undefined until the first one.
        initial["alarm.severity"] = 3;
        initial["alarm.status"] = 0;
        initial["alarm.message"] = "no event yet";
        auto source = std::make_shared<EventSource>(pvName, prototype, initial);
        server.addSource(std::string("marloEvent:") + pvName, source);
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
}
