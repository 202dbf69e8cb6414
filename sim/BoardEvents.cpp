// The board's event generation: the trigger schedule, the batches built
// and handed to the data channel, and the counters of events sent and lost.
// Runs on the board's own thread (MarloBoard::run).
#include "MarloBoard.h"

#include <cmath>

#include "quarn/ThreadName.h"

namespace marlo {
namespace sim {

using quarn::hardware::driver::QueuePortPtr;
using quarn::interfaces::stream::FramePtr;

using quarn::setThreadName;

namespace {
const int64_t kEpicsEpochUnix = 631152000;      // 1990-01-01 00:00:00 UTC
}  // namespace

bool MarloBoard::flowingLocked() const
{
    return handles_.masterEnable[0] != RegisterFile::None && value(handles_.masterEnable[0]) == 1 &&
           value(handles_.blowoff) == 0 && value(handles_.softRst) == 0 && !!timing_.up() && !faults_.silent;
}

bool MarloBoard::eventsFlowing() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    return flowingLocked();
}

bool MarloBoard::waitEventsSent(uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mtx_);
    return eventsSent_.wait_for(lock, timeout, [&] { return counters_.eventsSent >= count || stopping_; }) &&
           counters_.eventsSent >= count;
}

// --- events ---------------------------------------------------------------------

MarloBoard::Clock::duration MarloBoard::schedule(uint64_t index) const
{
    // From the run's start, never accumulated: no drift over any run length.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(std::llround(double(index) * 1e9 / options_.rate))));
}

void MarloBoard::run()
{
    setThreadName(("marloSim" + std::to_string(board_)).c_str());
    std::unique_lock<std::mutex> lock(mtx_);
    while (!stopping_) {
        Clock::time_point now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            PendingResponse pending = std::move(delayed_.begin()->second);
            delayed_.erase(delayed_.begin());
            if (pending.port && pending.port->push(std::move(pending.frame)))
                ++counters_.registerResponses;
            else
                ++counters_.responsesLost;
        }
        const bool flowing = flowingLocked();
        if (flowing && !running_) {
            running_ = true;
            runStart_ = now;
            runIndex_ = 0;
        } else if (!flowing) {
            running_ = false;
        }
        Clock::time_point wakeAt = now + std::chrono::seconds(1);
        if (running_) {
            Clock::time_point due = runStart_ + schedule(runIndex_ + 1);
            if (now - due > std::chrono::seconds(1)) {
                skipMissedTriggers(now);
                continue;
            }
            if (due <= now) {
                ++runIndex_;
                emitEvent(lock, due);
                continue;
            }
            wakeAt = std::min(wakeAt, due);
        }
        if (!delayed_.empty())
            wakeAt = std::min(wakeAt, delayed_.begin()->first);
        wake_.wait_until(lock, wakeAt);
    }
}

void MarloBoard::skipMissedTriggers(Clock::time_point now)
{
    // More than a second behind (a rate beyond what the generator makes, or
    // a stalled host): the triggers of that time are lost, as a trigger
    // FIFO overflows, and the schedule goes on from now. They keep their
    // event numbers, so pulse ids stay in step with time.
    const double elapsed = std::chrono::duration<double>(now - runStart_).count();
    const uint64_t current = static_cast<uint64_t>(elapsed * options_.rate);
    if (current <= runIndex_)
        return;
    const uint64_t missed = current - runIndex_;
    runIndex_ = current;
    eventNumber_ += missed;
    counters_.eventsGenerated += missed;
    counters_.eventsDropped += missed;
    if (!value(handles_.cntRst))
        bump(handles_.dropCnt[0], missed);
    if (!value(handles_.tebResetCounters[0])) {
        bump(handles_.l0Count[0], missed);
        bump(handles_.triggerCount[0], missed);
    }
}

void MarloBoard::emitEvent(std::unique_lock<std::mutex>& lock, Clock::time_point due)
{
    EventInfo event;
    event.number = eventNumber_++;
    event.sequence = sequence_++;
    const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               bootWallTime_.time_since_epoch() + (due - bootTime_))
                               .count();
    event.seconds = static_cast<uint32_t>(wallNs / 1000000000 - kEpicsEpochUnix);
    event.nanoseconds = EventBuilder::stampPulseId(static_cast<uint32_t>(wallNs % 1000000000), event.number);
    if (!value(handles_.tebResetCounters[0])) {
        bump(handles_.l0Count[0]);
        bump(handles_.l1Accept[0]);
        bump(handles_.validCount[0]);
        bump(handles_.triggerCount[0]);
    }
    const DataFaults faults = faults_.data;
    QueuePortPtr port = dataPort_;

    // The waveforms are computed without the lock: register traffic goes on.
    lock.unlock();
    int32_t integrals[EventBuilder::Channels];
    FramePtr frame = dataPool_->acceptReq(builder_.batchSize(faults.headerSize), false);
    uint32_t bytes;
    if (frame->bufferCount() == 1) {
        bytes = builder_.build(frame->buffer(0)->begin(), event, faults, integrals);
    } else {
        eventScratch_.resize(frame->getSize());
        bytes = builder_.build(eventScratch_.data(), event, faults, integrals);
        auto it = frame->beginWrite();
        quarn::interfaces::stream::toFrame(it, bytes, eventScratch_.data());
    }
    frame->setPayload(bytes);
    const bool sent = port && port->push(std::move(frame));
    lock.lock();

    ++counters_.eventsGenerated;   // with its fate, so that generated = sent + dropped at any time
    const bool countersHeld = value(handles_.cntRst) != 0;
    if (sent) {
        ++counters_.eventsSent;
        if (!countersHeld) {
            if (!value(handles_.softRst))
                bump(handles_.dataCnt[0]);
            bump(handles_.transactionCnt);
        }
        if (!value(handles_.vexCountReset[1]))
            bump(handles_.vexTxFrames[1]);
    } else {
        ++counters_.eventsDropped;
        if (!countersHeld)
            bump(handles_.dropCnt[0]);
        if (!value(handles_.vexCountReset[1]))
            bump(handles_.vexTxErrors[1]);
    }
    for (unsigned c = 0; c < EventBuilder::Channels; ++c)
        setValue(handles_.integral[c], static_cast<uint32_t>(integrals[c]));
    eventsSent_.notify_all();
}

}  // namespace sim
}  // namespace marlo
