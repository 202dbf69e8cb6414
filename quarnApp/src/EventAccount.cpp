// EventAccount: event counters of one board, their snapshots, rates and the
// summary of whether events are being lost.
#include "EventAccount.h"

#include <cstdio>

#include "alarm.h"

namespace {

// A power of two, so it divides the 32-bit range and the unsigned subtraction in pulseId() stays
// right when the id wraps: 131071 followed by 0 gives a step of 1.
const uint32_t kPulseIdModulus = 0x20000;   // pulse ids are 17 bits wide
const unsigned kCutShortCode = 0x80;         // the sender cut the frame short

}  // namespace

void EventAccount::published()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts.received;
    ++m_counts.published;
}

void EventAccount::dropped(EventDrop reason)
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts.received;
    switch (reason) {
    case EventDrop::ErrorCode: ++m_counts.dropErrorCode; break;
    case EventDrop::BadHeader: ++m_counts.dropBadHeader; break;
    case EventDrop::UnknownChannel: ++m_counts.dropUnknownChannel; break;
    // None has no counter of its own; counting it here keeps received equal to the sum of its
    // parts whatever reason is passed.
    case EventDrop::BadBatch:
    case EventDrop::None: ++m_counts.dropBadBatch; break;
    }
}

void EventAccount::pulseId(uint32_t pulseId)
{
    // The first id has no predecessor to measure from, so it only sets the starting point. After
    // that, ids 5 then 9 give a step of 4 and add 3 gaps.
    if (m_havePulseId) {
        const uint32_t step = (pulseId - m_lastPulseId) % kPulseIdModulus;
        // A repeated pulse id (step 0) is no gap.
        if (step > 1)
            m_pulseIdGaps.fetch_add(step - 1, std::memory_order_relaxed);
    }
    m_havePulseId = true;
    m_lastPulseId = pulseId;
}

void EventAccount::bytes(uint32_t count) { m_bytes.fetch_add(count, std::memory_order_relaxed); }

void EventAccount::sinkFault() { m_sinkFaults.fetch_add(1, std::memory_order_relaxed); }

// Picks one of two counters by code and leaves received and the event drops alone, because the
// event itself still ends through published() or dropped().
void EventAccount::subFrameDropped(unsigned errorCode)
{
    (errorCode == kCutShortCode ? m_subFramesCutShort : m_subFramesErrorCode)
        .fetch_add(1, std::memory_order_relaxed);
}

EventCounts EventAccount::snapshot(uint64_t batchesDroppedUpstream) const
{
    EventCounts counts;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        counts = m_counts;
    }
    counts.bytes = m_bytes.load(std::memory_order_relaxed);
    counts.pulseIdGaps = m_pulseIdGaps.load(std::memory_order_relaxed);
    counts.sinkFaults = m_sinkFaults.load(std::memory_order_relaxed);
    counts.subFramesCutShort = m_subFramesCutShort.load(std::memory_order_relaxed);
    counts.subFramesErrorCode = m_subFramesErrorCode.load(std::memory_order_relaxed);
    // The upstream batches go into the copy, on both sides of the sum, and never into m_counts.
    // The caller therefore passes a running total each time, not an increment.
    counts.received += batchesDroppedUpstream;
    counts.dropBadBatch += batchesDroppedUpstream;
    return counts;
}

EventHealth EventAccount::sample(uint64_t batchesDroppedUpstream, const BoardDataStatus& data)
{
    EventHealth health;
    // Taken before the guard below: snapshot() locks m_lock itself, and a std::mutex must not be
    // locked twice by one thread.
    health.counts = snapshot(batchesDroppedUpstream);
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);

    std::lock_guard<std::mutex> guard(m_lock);
    const EventCounts& c = health.counts;
    const EventCounts& p = m_previous;
    // Without an earlier sample there is no time to divide by, so the first call leaves both rates
    // at 0. Its losses still count, against the zeros in m_previous.
    if (m_sampled) {
        const double seconds = epicsTimeDiffInSeconds(&now, &m_previousTime);
        // This is wall-clock time, which can be set back; the rates then stay 0 instead of turning
        // negative or dividing by zero.
        if (seconds > 0) {
            health.eventRate = double(c.received - p.received) / seconds;
            health.dataRate = double(c.bytes - p.bytes) / seconds / 1e6;
        }
    }
    // Malformed or corrupt data is the graver fault; missing pulse ids mean
    // whole events never reached the module (host too slow, board drops).
    struct Loss {
        uint64_t count;
        const char* what;
    };
    const Loss losses[] = {
        {c.dropErrorCode - p.dropErrorCode, "frame error code"},
        {c.dropBadHeader - p.dropBadHeader, "bad header"},
        {c.dropBadBatch - p.dropBadBatch, "bad batch"},
        {c.dropUnknownChannel - p.dropUnknownChannel, "unknown channel"},
    };
    const Loss* worst = nullptr;
    // The strict comparison lets the earlier entry win a tie: 3 bad headers and 3 bad batches
    // report "dropped 3: bad header". The number is that of the worst reason, not the total.
    for (const Loss& loss : losses)
        if (loss.count > 0 && (!worst || loss.count > worst->count))
            worst = &loss;
    const uint64_t gaps = c.pulseIdGaps - p.pulseIdGaps;
    // Events published without some of their channels come next.
    const uint64_t subFrames = c.subFramesDropped() - p.subFramesDropped();
    if (worst) {
        health.severity = MAJOR_ALARM;
        std::snprintf(health.reason, sizeof(health.reason), "dropped %llu: %s",
                      static_cast<unsigned long long>(worst->count), worst->what);
    } else if (subFrames > 0) {
        health.severity = MINOR_ALARM;
        std::snprintf(health.reason, sizeof(health.reason), "%llu bad sub-frames",
                      static_cast<unsigned long long>(subFrames));
    } else if (gaps > 0) {
        health.severity = MINOR_ALARM;
        std::snprintf(health.reason, sizeof(health.reason), "missed %llu events",
                      static_cast<unsigned long long>(gaps));
    }
    if (health.severity != NO_ALARM)
        health.status = STATE_ALARM;
    // Only severity, status and reason are replaced; the counts and rates worked out above stay in
    // the result.
    if (data.severity != NO_ALARM) {
        health.severity = data.severity;
        health.status = data.status;
        std::snprintf(health.reason, sizeof(health.reason), "%s", data.reason);
    }
    // Moves the baseline, so each call uses up its period: a second periodic caller would split
    // the losses and rates between the two. Other readers use lastHealth().
    m_previous = c;
    m_previousTime = now;
    m_sampled = true;
    m_last = health;
    return health;
}

// Copies under the lock so that the reason text cannot change halfway. Before the first sample()
// it returns the defaults, zero counts and "OK".
EventHealth EventAccount::lastHealth() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_last;
}
