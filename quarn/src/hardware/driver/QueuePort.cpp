#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quarn/hardware/driver/CardBackend.h"

namespace quarn {
namespace hardware {
namespace driver {

using interfaces::stream::FramePtr;

// A bounded ring that the card's threads fill and the host's receive
// thread empties without a lock: each cell carries a sequence number that
// says whose turn it is (a writer at position p finds 2p, a reader finds
// 2p + 1; the reader leaves 2(p + depth) for the writer of the next round,
// which stays apart from 2p + 1 even for a ring of one cell).
// The lock and the condition are used only to sleep: a reader that finds
// the ring empty says so in `sleepers` before it looks a last time, and a
// writer that has filled a cell looks at `sleepers` afterwards, so that one
// of the two always sees the other (both steps sequentially consistent).
struct QueuePort::Impl {
    struct Cell {
        std::atomic<uint64_t> sequence{0};
        FramePtr frame;
    };

    explicit Impl(size_t depth) : cells(depth) {
        for (size_t k = 0; k < depth; ++k) cells[k].sequence.store(2 * k, std::memory_order_relaxed);
    }

    WriteHandler onWrite;
    std::vector<Cell> cells;
    alignas(64) std::atomic<uint64_t> writePos{0};
    alignas(64) std::atomic<uint64_t> readPos{0};
    alignas(64) std::atomic<int> sleepers{0};
    std::atomic<bool> closed{false};
    std::mutex sleepMtx;
    std::condition_variable ready;

    bool tryPush(FramePtr& frame) {
        uint64_t pos = writePos.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[pos % cells.size()];
            const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
            if (sequence == 2 * pos) {
                if (writePos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.frame = std::move(frame);
                    cell.sequence.store(2 * pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (sequence < 2 * pos) {
                return false;   // full: the cell still holds a frame of the last round
            } else {
                pos = writePos.load(std::memory_order_relaxed);
            }
        }
    }

    FramePtr tryPop() {
        uint64_t pos = readPos.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[pos % cells.size()];
            const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
            if (sequence == 2 * pos + 1) {
                if (readPos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    FramePtr frame = std::move(cell.frame);
                    cell.sequence.store(2 * (pos + cells.size()), std::memory_order_release);
                    return frame;
                }
            } else if (sequence < 2 * pos + 1) {
                return FramePtr();   // empty
            } else {
                pos = readPos.load(std::memory_order_relaxed);
            }
        }
    }

    bool empty() const {
        const uint64_t pos = readPos.load(std::memory_order_seq_cst);
        return cells[pos % cells.size()].sequence.load(std::memory_order_seq_cst) != 2 * pos + 1;
    }

    size_t count() const {
        const uint64_t written = writePos.load(std::memory_order_acquire);
        const uint64_t read = readPos.load(std::memory_order_acquire);
        return written > read ? static_cast<size_t>(written - read) : 0;
    }

    void wakeReaders() {
        { std::lock_guard<std::mutex> guard(sleepMtx); }   // a reader between its check and its wait has waited
        ready.notify_all();
    }

    void drain() {
        while (tryPop()) {
        }
    }
};

QueuePort::QueuePort(WriteHandler onWrite, size_t depth) : impl_(new Impl(depth ? depth : 1)) {
    impl_->onWrite = std::move(onWrite);
}

QueuePort::~QueuePort() { close(); }

void QueuePort::write(FramePtr frame) {
    if (impl_->closed.load(std::memory_order_acquire)) return;
    if (impl_->onWrite) impl_->onWrite(std::move(frame));
}

FramePtr QueuePort::read(std::chrono::microseconds timeout) {
    Impl& port = *impl_;
    if (port.closed.load(std::memory_order_acquire)) return FramePtr();
    if (FramePtr frame = port.tryPop()) return frame;
    std::unique_lock<std::mutex> lock(port.sleepMtx);
    port.sleepers.fetch_add(1, std::memory_order_seq_cst);
    port.ready.wait_for(lock, timeout, [&] {
        return port.closed.load(std::memory_order_seq_cst) || !port.empty();
    });
    port.sleepers.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    if (port.closed.load(std::memory_order_acquire)) return FramePtr();
    return port.tryPop();
}

FramePtr QueuePort::tryRead() {
    Impl& port = *impl_;
    if (port.closed.load(std::memory_order_acquire)) return FramePtr();
    return port.tryPop();
}

void QueuePort::close() {
    if (impl_->closed.exchange(true, std::memory_order_seq_cst)) return;
    impl_->drain();
    impl_->wakeReaders();
}

bool QueuePort::push(FramePtr frame) {
    Impl& port = *impl_;
    if (!frame || port.closed.load(std::memory_order_acquire)) return false;
    if (!port.tryPush(frame)) return false;
    // The frame's cell is written before `closed` and `sleepers` are read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A close that came while this frame went in has drained the ring
    // before it: the frame must not stay there until the port is gone.
    if (port.closed.load(std::memory_order_seq_cst)) {
        port.drain();
        return false;
    }
    if (port.sleepers.load(std::memory_order_seq_cst) != 0) port.wakeReaders();
    return true;
}

bool QueuePort::isClosed() const { return impl_->closed.load(std::memory_order_acquire); }

size_t QueuePort::depth() const { return impl_->cells.size(); }

size_t QueuePort::queued() const { return impl_->count(); }

}  // namespace driver
}  // namespace hardware
}  // namespace quarn
