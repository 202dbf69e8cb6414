// EventPublisher served by pvxs: one SharedPV per board, added to the IOC's
// pvxs server. Each event's arrays alias one pooled block; the block is
// free again once the pool holds its only reference, so steady state
// allocates no sample buffer.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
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
#include <pvxs/sharedpv.h>

#include "epicsTime.h"

#include "EventPublisher.h"

#include "epicsExport.h"

int marloEventPoolMax = 512;

namespace {

using pvxs::TypeCode;
using pvxs::Value;
namespace members = pvxs::members;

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
    PulseId, EventCounter, Seconds, Nanoseconds, UserTag, Severity,
    Wf0, Wf1, Wf2, Wf3, Wf4, Wf5, Wf6, Wf7, Integrals, kFieldCount
};
const char* const kFieldName[kFieldCount] = {
    "pulseId", "eventCounter", "timeStamp.secondsPastEpoch", "timeStamp.nanoseconds",
    "timeStamp.userTag", "alarm.severity", "wf0", "wf1", "wf2", "wf3", "wf4", "wf5", "wf6",
    "wf7", "integrals"};

Value eventPrototype()
{
    using namespace members;
    pvxs::TypeDef def(TypeCode::Struct, "marlo:event/1.0",
                      {
                          UInt32("pulseId"),
                          UInt64("eventCounter"),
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

class PvxsEventPublisher : public EventPublisher {
public:
    PvxsEventPublisher(const char* pvName, pvxs::server::SharedPV pv, Value prototype)
        : m_pvName(pvName), m_pv(pv), m_prototype(prototype)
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
        // Before the PV is served, so that no connection goes unseen.
        m_pv.onFirstConnect([this](pvxs::server::SharedPV&) { watch(true); });
        m_pv.onLastDisconnect([this](pvxs::server::SharedPV&) { watch(false); });
    }

    ~PvxsEventPublisher() override
    {
        m_pv.onFirstConnect({});
        m_pv.onLastDisconnect({});
        m_pv.close();
    }

    void begin(const epicsTimeStamp& stamp, uint32_t pulseId) override
    {
        abandon();
        m_block = takeBlock();
        if (!m_block) {
            ++m_skipped;
            return;
        }
        m_stamp = stamp;
        m_pulseId = pulseId;
        for (size_t& count : m_counts)
            count = 0;
        std::memset(m_block->integrals, 0, sizeof(m_block->integrals));
    }

    uint16_t* samples(unsigned channel, size_t count) override
    {
        if (!m_block || channel >= kChannels)
            return nullptr;
        if (count > m_block->perChannel)
            grow(*m_block, count);
        m_counts[channel] = count;
        return m_block->samples.data() + channel * m_block->perChannel;
    }

    void integrals(const int32_t (&values)[kChannels]) override
    {
        if (m_block)
            std::memcpy(m_block->integrals, values, sizeof(values));
    }

    bool post(uint64_t eventCounter) override
    {
        if (!m_block)
            return false;
        Finished done;
        done.block = std::move(m_block);
        std::copy(m_counts, m_counts + kChannels, done.counts);
        done.stamp = m_stamp;
        done.pulseId = m_pulseId;
        done.eventCounter = eventCounter;
        std::lock_guard<std::mutex> guard(m_watchLock);
        if (m_watched)
            publish(done);
        else
            m_latest = std::move(done);   // the value a client connecting later gets first
        return true;
    }

    void abandon() override { m_block.reset(); }

    uint64_t skipped() const override { return m_skipped; }
    size_t buffersAllocated() const override { return m_pool.size(); }
    const char* pvName() const override { return m_pvName.c_str(); }

private:
    // One finished event, as posted.
    struct Finished {
        std::shared_ptr<const EventBlock> block;
        size_t counts[kChannels] = {};
        epicsTimeStamp stamp = epicsTimeStamp();
        uint32_t pulseId = 0;
        uint64_t eventCounter = 0;
    };

    // Builds the event's value and posts it. Under m_watchLock.
    void publish(const Finished& done)
    {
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
        field[PulseId] = done.pulseId;
        field[EventCounter] = done.eventCounter;
        field[Seconds] = int64_t(done.stamp.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
        field[Nanoseconds] = int32_t(done.stamp.nsec);
        field[UserTag] = int32_t(done.pulseId);
        field[Severity] = 0;
        const std::shared_ptr<const EventBlock>& block = done.block;
        for (unsigned channel = 0; channel < kChannels; ++channel) {
            std::shared_ptr<const uint16_t> data(
                block, block->samples.data() + channel * block->perChannel);
            field[Wf0 + channel] = pvxs::shared_array<const uint16_t>(data, done.counts[channel]);
        }
        field[Integrals] = pvxs::shared_array<const int32_t>(
            std::shared_ptr<const int32_t>(block, block->integrals), kChannels);
        m_pv.post(value);
    }

    // While no client is connected the events are not built into values
    // (the server's copy of each is most of the cost of an event); the
    // first client to connect is given the latest event before anything else.
    void watch(bool watched)
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        m_watched = watched;
        if (watched && m_latest.block) {
            publish(m_latest);
            m_latest = Finished();
        }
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
        if (!m_pool.empty() && m_largest > 0)
            grow(*m_pool.back(), m_largest);
        return m_pool.back();
    }

    // Makes room for `count` samples per channel, keeping what the current
    // event has filled so far.
    void grow(EventBlock& block, size_t count)
    {
        std::vector<uint16_t> samples(kChannels * count, 0);
        for (unsigned channel = 0; channel < kChannels; ++channel)
            if (block.perChannel > 0)
                std::memcpy(samples.data() + channel * count,
                            block.samples.data() + channel * block.perChannel,
                            std::min(m_counts[channel], block.perChannel) * sizeof(uint16_t));
        block.samples.swap(samples);
        block.perChannel = count;
        if (count > m_largest)
            m_largest = count;
    }

    std::string m_pvName;
    pvxs::server::SharedPV m_pv;
    Value m_prototype;
    size_t m_place[kFieldCount] = {};
    std::vector<std::shared_ptr<EventBlock>> m_pool;
    size_t m_cursor = 0;
    size_t m_largest = 0;
    std::shared_ptr<EventBlock> m_block;   // the event being filled
    size_t m_counts[kChannels] = {};
    epicsTimeStamp m_stamp = epicsTimeStamp();
    uint32_t m_pulseId = 0;
    uint64_t m_skipped = 0;
    std::mutex m_watchLock;   // the data thread's posts against (dis)connections
    bool m_watched = false;   // a client is connected to the PV
    Finished m_latest;        // the latest event, while nobody is connected
};

}  // namespace

EventPublisher* createEventPublisher(const char* pvName)
{
    if (!pvName || !*pvName) {
        std::printf("createEventPublisher: no PV name given\n");
        return nullptr;
    }
    try {
        pvxs::server::Server server = pvxs::ioc::server();
        Value prototype = eventPrototype();
        pvxs::server::SharedPV pv = pvxs::server::SharedPV::buildReadonly();
        Value initial = prototype.cloneEmpty();
        // No event yet: the value is undefined until the first one.
        initial["alarm.severity"] = 3;
        initial["alarm.status"] = 0;
        initial["alarm.message"] = "no event yet";
        pv.open(initial);
        std::unique_ptr<PvxsEventPublisher> publisher(
            new PvxsEventPublisher(pvName, pv, prototype));
        server.addPV(pvName, pv);
        return publisher.release();
    } catch (const std::exception& e) {
        std::printf("createEventPublisher: %s not served: %s\n", pvName, e.what());
    } catch (...) {
        std::printf("createEventPublisher: %s not served: unknown error\n", pvName);
    }
    return nullptr;
}

bool eventPublisherBuilt() { return true; }

extern "C" {
epicsExportAddress(int, marloEventPoolMax);
}
