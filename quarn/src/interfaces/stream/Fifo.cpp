/*
 * Decouples a stream's sender from its slaves: acceptFrame queues each frame on the caller's
 * thread, and one worker thread takes frames out in order and passes them to sendFrame. Both sides
 * share the Impl, whose mutex guards the queue and the stopping flag, while the two counters are
 * atomic. Stopping discards what is still queued, then joins the worker.
 */
#include "quarn/interfaces/stream/Fifo.h"

#include <atomic>
#include <condition_variable>
#include <deque>

#include "quarn/ThreadName.h"
#include "quarn/ThreadStarter.h"

namespace quarn {
namespace interfaces {
namespace stream {

struct Fifo::Impl {
    // 0 means no limit.
    uint32_t maxDepth;
    // Applied only when frames are copied; 0 keeps the whole payload.
    uint32_t trimSize;
    bool noCopy;
    mutable std::mutex mtx;
    std::condition_variable wake;
    std::deque<FramePtr> queue;
    bool stopping = false;
    std::atomic<uint64_t> drops{0};
    std::atomic<uint64_t> idle{0};
    RunningThreadPtr thread;

    // Call with mtx held, since it reads the queue.
    bool full() const { return maxDepth != 0 && queue.size() >= maxDepth; }
};

FifoPtr Fifo::create(uint32_t maxDepth, uint32_t trimSize, bool noCopy, const ThreadStarter& starter) {
    return std::make_shared<Fifo>(maxDepth, trimSize, noCopy, starter);
}

Fifo::Fifo(uint32_t maxDepth, uint32_t trimSize, bool noCopy, const ThreadStarter& starter)
    : impl_(std::make_shared<Impl>()) {
    impl_->maxDepth = maxDepth;
    impl_->trimSize = trimSize;
    impl_->noCopy = noCopy;
    // The worker holds its own reference, so the mutex and queue it returns to after a send
    // outlive the Fifo object if need be.
    std::shared_ptr<Impl> state = impl_;
    impl_->thread = startThread(starter, "quarnFifo", [this, state] {
        setThreadName("quarnFifo");
        Impl& fifo = *state;
        std::unique_lock<std::mutex> lock(fifo.mtx);
        for (;;) {
            fifo.wake.wait(lock, [&] { return fifo.stopping || !fifo.queue.empty(); });
            if (fifo.stopping) return;
            FramePtr frame = std::move(fifo.queue.front());
            fifo.queue.pop_front();
            // Sending unlocked lets senders queue meanwhile, and lets a slave call size() or
            // stop() without deadlock.
            lock.unlock();
            try {
                sendFrame(std::move(frame));
            } catch (...) {
                // a failing slave must not end the forwarding of later frames
            }
            lock.lock();
        }
    });
}

Fifo::~Fifo() { stop(); }

void Fifo::acceptFrame(FramePtr frame) {
    if (!frame) return;
    Impl& fifo = *impl_;
    if (slaveCount() == 0) {
        ++fifo.idle;
        return;
    }
    {
        // A first look, so that no copy is made for a frame that would be dropped anyway.
        std::lock_guard<std::mutex> guard(fifo.mtx);
        if (fifo.stopping) return;
        if (fifo.full()) {
            ++fifo.drops;
            return;
        }
    }
    if (!fifo.noCopy) {
        FrameLockPtr lock = frame->lock();
        uint32_t size = frame->getPayload();
        if (fifo.trimSize != 0 && fifo.trimSize < size) size = fifo.trimSize;
        FramePtr copy = acceptReq(size, false);
        FrameIterator from = frame->begin();
        FrameIterator to = copy->beginWrite();
        for (uint32_t left = size; left > 0;) {   // buffer by buffer, no bounce copy
            // Takes the shorter remainder: 300 bytes from 200-byte buffers into 128-byte ones go
            // as 128, 72, 56 and 44.
            uint32_t chunk = from.remBuffer() < to.remBuffer() ? from.remBuffer() : to.remBuffer();
            if (chunk > left) chunk = left;
            std::memcpy(to.ptr(), from.ptr(), chunk);
            from += static_cast<int32_t>(chunk);
            to += static_cast<int32_t>(chunk);
            left -= chunk;
        }
        copy->setPayload(size);
        copy->setChannel(frame->getChannel());
        copy->setError(frame->getError());
        copy->setFlags(frame->getFlags());
        lock.reset();
        frame = std::move(copy);
    }
    // Checked again because the lock was free during the copy: other senders may have filled the
    // queue, or stop() may have run.
    std::lock_guard<std::mutex> guard(fifo.mtx);
    if (fifo.stopping) return;
    if (fifo.full()) {
        ++fifo.drops;
        return;
    }
    fifo.queue.push_back(std::move(frame));
    fifo.wake.notify_one();
}

uint32_t Fifo::size() const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    return static_cast<uint32_t>(impl_->queue.size());
}

uint64_t Fifo::dropCount() const { return impl_->drops; }
uint64_t Fifo::idleCount() const { return impl_->idle; }

void Fifo::stop() {
    {
        std::lock_guard<std::mutex> guard(impl_->mtx);
        impl_->stopping = true;
        impl_->queue.clear();
        impl_->wake.notify_all();
    }
    // From one of its own slaves the join returns at once.
    if (impl_->thread) impl_->thread->join();
}

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn
