// The board's event generation: the trigger schedule, the batches built
// and handed to the data channel, and the counters of events sent and lost.
// Runs on the board's own thread (MarloBoard::run).
#include "MarloBoard.h"

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarn/ThreadName.h"

namespace marlo {
namespace sim {

using quarn::hardware::driver::QueuePortPtr;
using quarn::interfaces::stream::FramePtr;

using quarn::setThreadName;

namespace {

const int64_t kEpicsEpochUnix = 631152000;      // 1990-01-01 00:00:00 UTC
// Takes a lock that is held for a moment at a time: a sleeping waiter
// takes far longer to wake than the holder to finish, and a build thread
// late to deliver holds up the batches after it.
template <typename Lockable>
void lockSpinning(Lockable& lockable)
{
    for (int i = 0; i < 2000; ++i) {
        if (lockable.try_lock())
            return;
#if defined(__SSE2__)
        _mm_pause();
#endif
    }
    lockable.lock();
}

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

// With the realtime option the board's threads run SCHED_FIFO at the lowest
// real-time priority: no ordinary process on the machine can starve them
// (as nothing starves hardware), and every EPICS thread of an IOC with
// real-time rights still goes first. Without the rights they stay as they are.
void MarloBoard::placeThisThread() const
{
    if (!options_.realtime)
        return;
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void MarloBoard::run()
{
    setThreadName(("marloSim" + std::to_string(board_)).c_str());
    placeThisThread();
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
                if (counters_.eventsInFlight < inFlightLimit()) {
                    triggerEvent(lock, due);
                    continue;
                }
                // Every build thread busy: the trigger waits for the next
                // delivery, which wakes this thread.
                waitingForBuilder_ = true;
            } else {
                wakeAt = std::min(wakeAt, due);
            }
        }
        if (!delayed_.empty())
            wakeAt = std::min(wakeAt, delayed_.begin()->first);
        wake_.wait_until(lock, wakeAt);
        waitingForBuilder_ = false;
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
    counters_.eventsBehind += missed;
    if (!value(handles_.cntRst))
        bump(handles_.dropCnt[0], missed);
    if (!value(handles_.tebResetCounters[0])) {
        bump(handles_.l0Count[0], missed);
        bump(handles_.triggerCount[0], missed);
    }
}

MarloBoard::BuildJob MarloBoard::takeTrigger(Clock::time_point due)
{
    // Everything that defines the event is fixed here, at its trigger:
    // number, time stamp, the data faults set at this moment and the port.
    ++runIndex_;
    BuildJob job;
    job.event.number = eventNumber_++;
    job.event.sequence = sequence_++;
    const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               bootWallTime_.time_since_epoch() + (due - bootTime_))
                               .count();
    job.event.seconds = static_cast<uint32_t>(wallNs / 1000000000 - kEpicsEpochUnix);
    job.event.nanoseconds =
        EventBuilder::stampPulseId(static_cast<uint32_t>(wallNs % 1000000000), job.event.number);
    if (!value(handles_.tebResetCounters[0])) {
        bump(handles_.l0Count[0]);
        bump(handles_.l1Accept[0]);
        bump(handles_.validCount[0]);
        bump(handles_.triggerCount[0]);
    }
    job.faults = faults_.data;
    job.port = dataPort_;
    job.ticket = nextTicket_++;
    ++counters_.eventsInFlight;
    return job;
}

unsigned MarloBoard::inFlightLimit() const
{
    // One building per thread and as many built, waiting for an earlier
    // one; the board thread builds alone when it is the only one.
    return options_.buildThreads == 1 ? 1 : 2 * options_.buildThreads;
}

bool MarloBoard::buildsOnScheduleThread() const
{
    // Handing a batch to a build thread costs a wake-up, about as much CPU
    // as building the batch; the build threads pay for themselves only at
    // rates one thread would come near a core at.
    return options_.buildThreads == 1 || options_.rate <= ScheduleThreadBuildsUpTo;
}

void MarloBoard::triggerEvent(std::unique_lock<std::mutex>& lock, Clock::time_point due)
{
    BuildJob job = takeTrigger(due);
    if (buildsOnScheduleThread()) {
        buildAndDeliver(lock, job, buildContexts_.back());
        return;
    }
    buildQueue_.push_back(std::move(job));
    buildWork_.notify_one();
}

bool MarloBoard::takeDueTrigger(BuildJob& job)
{
    // A build thread that has just delivered takes the next trigger itself
    // when it is already due (the board behind its schedule), rather than
    // sleeping until the board thread hands it out: a hand-off between two
    // threads costs more than building a batch. The schedule is the board
    // thread's, under the same lock.
    if (stopping_ || !running_ || !flowingLocked() || counters_.eventsInFlight >= inFlightLimit())
        return false;
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = runStart_ + schedule(runIndex_ + 1);
    if (due > now || now - due > std::chrono::seconds(1))
        return false;   // not yet due, or lost triggers the board thread counts
    job = takeTrigger(due);
    wakeBuildersForDueTriggers(now);
    return true;
}

void MarloBoard::wakeBuildersForDueTriggers(Clock::time_point now)
{
    // Further behind still: as many sleeping build threads join in as
    // there are triggers due and room in flight, each taking one itself.
    const uint64_t room = inFlightLimit() - std::min<uint64_t>(counters_.eventsInFlight, inFlightLimit());
    uint64_t wake = std::min<uint64_t>(idleBuilders_, room);
    for (uint64_t next = runIndex_ + 1; wake > 0 && runStart_ + schedule(next) <= now; ++next, --wake)
        buildWork_.notify_one();
}

void MarloBoard::buildLoop(unsigned index)
{
    setThreadName(("marloSim" + std::to_string(board_) + "b" + std::to_string(index)).c_str());
    placeThisThread();
    BuildContext& context = buildContexts_[index - 1];
    std::unique_lock<std::mutex> lock(mtx_);
    BuildJob job;
    for (;;) {
        // A stopping board still builds and delivers what was triggered,
        // so that every event number handed out gets its fate.
        if (!buildQueue_.empty()) {
            job = std::move(buildQueue_.front());
            buildQueue_.pop_front();
        } else if (!takeDueTrigger(job)) {
            if (stopping_)
                return;
            if (waitingForBuilder_ && counters_.eventsInFlight < inFlightLimit())
                wake_.notify_one();
            ++idleBuilders_;
            buildWork_.wait(lock);
            --idleBuilders_;
            continue;
        }
        buildAndDeliver(lock, job, context);
    }
}

void MarloBoard::buildAndDeliver(std::unique_lock<std::mutex>& lock, BuildJob& job, BuildContext& context)
{
    // The waveforms are computed without the lock: register traffic and the
    // other build threads go on.
    lock.unlock();
    Built built;
    built.frame = context.pool->acceptReq(builder_.batchSize(job.faults.headerSize), false);
    uint32_t bytes;
    if (built.frame->bufferCount() == 1) {
        bytes = builder_.build(built.frame->buffer(0)->begin(), job.event, job.faults, built.integrals);
    } else {
        context.scratch.resize(built.frame->getSize());
        bytes = builder_.build(context.scratch.data(), job.event, job.faults, built.integrals);
        auto it = built.frame->beginWrite();
        quarn::interfaces::stream::toFrame(it, bytes, context.scratch.data());
    }
    built.frame->setPayload(bytes);
    built.port = std::move(job.port);

    // Batches leave in trigger order: the host counts a pulse id out of
    // order as a gap. A batch whose predecessor is still being built waits
    // in its slot, and its thread goes on to the next event; whoever
    // delivers the predecessor delivers it too.
    lockSpinning(deliveryMtx_);
    std::lock_guard<std::mutex> delivery(deliveryMtx_, std::adopt_lock);
    const size_t slots = finished_.size();
    if (job.ticket != nextDelivery_) {
        finished_[job.ticket % slots] = std::move(built);
        lockSpinning(lock);
        return;
    }
    uint64_t sent = 0, dropped = 0;
    for (;;) {
        if (built.port && built.port->push(std::move(built.frame)))
            ++sent;
        else
            ++dropped;
        ++nextDelivery_;
        Built& next = finished_[nextDelivery_ % slots];
        if (!next.frame)
            break;
        std::memcpy(built.integrals, next.integrals, sizeof(built.integrals));
        built.frame = std::move(next.frame);
        built.port = std::move(next.port);
    }
    // Counted before the next deliverer may count, so that the integrators
    // show the last event delivered.
    lockSpinning(lock);
    countDelivered(sent, dropped, built.integrals);
    if (sent + dropped > 1 && running_)
        wakeBuildersForDueTriggers(Clock::now());
}

void MarloBoard::countDelivered(uint64_t sent, uint64_t dropped, const int32_t lastIntegrals[])
{
    // Generated with their fate, so that generated = sent + dropped at any time.
    counters_.eventsGenerated += sent + dropped;
    counters_.eventsSent += sent;
    counters_.eventsDropped += dropped;
    const bool countersHeld = value(handles_.cntRst) != 0;
    if (!countersHeld) {
        if (!value(handles_.softRst))
            bump(handles_.dataCnt[0], sent);
        bump(handles_.transactionCnt, sent);
        bump(handles_.dropCnt[0], dropped);
    }
    if (!value(handles_.vexCountReset[1])) {
        bump(handles_.vexTxFrames[1], sent);
        bump(handles_.vexTxErrors[1], dropped);
    }
    for (unsigned c = 0; c < EventBuilder::Channels; ++c)
        setValue(handles_.integral[c], static_cast<uint32_t>(lastIntegrals[c]));
    counters_.eventsInFlight -= sent + dropped;
    eventsSent_.notify_all();
}

}  // namespace sim
}  // namespace marlo
