#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "quarn/hardware/driver/CardBackend.h"

namespace quarn {
namespace hardware {
namespace driver {

using interfaces::stream::FramePtr;

struct QueuePort::Impl {
    WriteHandler onWrite;
    mutable std::mutex mtx;
    std::condition_variable ready;
    std::vector<FramePtr> ring;   // fixed size: no allocation per frame
    size_t head = 0;
    size_t count = 0;
    std::atomic<size_t> waiting{0};   // count, readable without the lock
    bool closed = false;

    FramePtr popLocked() {
        FramePtr frame = std::move(ring[head]);
        head = (head + 1) % ring.size();
        --count;
        waiting.store(count, std::memory_order_relaxed);
        return frame;
    }
};

QueuePort::QueuePort(WriteHandler onWrite, size_t depth) : impl_(new Impl) {
    impl_->onWrite = std::move(onWrite);
    impl_->ring.resize(depth ? depth : 1);
}

QueuePort::~QueuePort() { close(); }

void QueuePort::write(FramePtr frame) {
    {
        std::lock_guard<std::mutex> guard(impl_->mtx);
        if (impl_->closed) return;
    }
    if (impl_->onWrite) impl_->onWrite(std::move(frame));
}

FramePtr QueuePort::read(std::chrono::microseconds timeout) {
    Impl& port = *impl_;
    std::unique_lock<std::mutex> lock(port.mtx);
    port.ready.wait_for(lock, timeout, [&] { return port.closed || port.count > 0; });
    if (port.closed || port.count == 0) return FramePtr();
    return port.popLocked();
}

FramePtr QueuePort::tryRead() {
    Impl& port = *impl_;
    if (port.waiting.load(std::memory_order_relaxed) == 0) return FramePtr();
    std::lock_guard<std::mutex> guard(port.mtx);
    if (port.closed || port.count == 0) return FramePtr();
    return port.popLocked();
}

void QueuePort::close() {
    std::vector<FramePtr> drained;   // frames released outside the lock
    {
        std::lock_guard<std::mutex> guard(impl_->mtx);
        if (impl_->closed) return;
        impl_->closed = true;
        drained.reserve(impl_->count);
        for (; impl_->count > 0; --impl_->count) {
            drained.push_back(std::move(impl_->ring[impl_->head]));
            impl_->head = (impl_->head + 1) % impl_->ring.size();
        }
        impl_->waiting.store(0, std::memory_order_relaxed);
    }
    impl_->ready.notify_all();
}

bool QueuePort::push(FramePtr frame) {
    Impl& port = *impl_;
    {
        std::lock_guard<std::mutex> guard(port.mtx);
        if (port.closed || port.count == port.ring.size() || !frame) return false;
        port.ring[(port.head + port.count) % port.ring.size()] = std::move(frame);
        ++port.count;
        port.waiting.store(port.count, std::memory_order_relaxed);
    }
    port.ready.notify_one();
    return true;
}

bool QueuePort::isClosed() const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    return impl_->closed;
}

size_t QueuePort::depth() const { return impl_->ring.size(); }

size_t QueuePort::queued() const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    return impl_->count;
}

}  // namespace driver
}  // namespace hardware
}  // namespace quarn
