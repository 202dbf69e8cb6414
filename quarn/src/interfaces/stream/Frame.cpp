/*
 * Treats a list of buffers as one run of bytes, with size and payload summed over the buffers and
 * iterators made from positions in that run. Access is serialised by a FrameLock, which holds the
 * frame's mutex until it is unlocked or destroyed. To spare an allocation for each lock, lock()
 * places the FrameLock inside the frame itself, so a lock must be released before its frame goes
 * away.
 */
#include "quarn/interfaces/stream/Frame.h"

#include <new>

#include "quarn/GeneralError.h"

namespace quarn {
namespace interfaces {
namespace stream {

// Serves the one FrameLock of Frame::lock() (with its control block) from
// the frame's own slot; a second lock held at the same time goes to the heap.
template <class T>
struct FrameLockSlotAllocator {
    using value_type = T;
    Frame* frame;

    explicit FrameLockSlotAllocator(Frame* f) : frame(f) {}
    template <class U>
    FrameLockSlotAllocator(const FrameLockSlotAllocator<U>& other) : frame(other.frame) {}

    // The fit is tested before the exchange, so a request that is too large does not mark the slot
    // as used. A thread that calls lock() while another holds the slot gets heap memory first and
    // then waits in the FrameLock constructor.
    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes <= sizeof(frame->lockSlot_) && alignof(T) <= alignof(std::max_align_t) &&
            !frame->lockSlotUsed_.exchange(true, std::memory_order_acquire))
            return reinterpret_cast<T*>(frame->lockSlot_);
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, size_t) {
        if (reinterpret_cast<unsigned char*>(p) == frame->lockSlot_) {
            // Pairs with the acquire in allocate(): the next user of the slot sees the old lock's
            // destruction as finished.
            frame->lockSlotUsed_.store(false, std::memory_order_release);
            return;
        }
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const FrameLockSlotAllocator<U>& other) const { return frame == other.frame; }
    template <class U>
    bool operator!=(const FrameLockSlotAllocator<U>& other) const { return frame != other.frame; }
};

FrameLock::FrameLock(Frame& frame) : frame_(frame), locked_(true) { frame_.mtx_.lock(); }

FrameLock::~FrameLock() {
    if (locked_) frame_.mtx_.unlock();
}

// locked_ makes repeated calls harmless and tells the destructor whether there is still something
// to release.
void FrameLock::unlock() {
    if (locked_) {
        frame_.mtx_.unlock();
        locked_ = false;
    }
}

void FrameLock::lock() {
    if (!locked_) {
        frame_.mtx_.lock();
        locked_ = true;
    }
}

FramePtr Frame::create() { return std::make_shared<Frame>(); }

Frame::Frame() = default;
Frame::~Frame() = default;

void Frame::appendBuffer(BufferPtr buffer) {
    // Null is dropped here, which lets the loops below dereference each entry unchecked.
    if (buffer) buffers_.push_back(std::move(buffer));
}

void Frame::clear() {
    buffers_.clear();   // keeps the vector's capacity for reuse
    channel_ = 0;
    error_ = 0;
    flags_ = 0;
}

uint32_t Frame::getSize() const {
    uint32_t size = 0;
    for (const auto& buffer : buffers_) size += buffer->getSize();
    return size;
}

uint32_t Frame::getPayload() const {
    uint32_t payload = 0;
    for (const auto& buffer : buffers_) payload += buffer->getPayload();
    return payload;
}

void Frame::setPayload(uint32_t payload) {
    uint32_t size = getSize();
    if (payload > size)
        throw GeneralError::create("Frame::setPayload", "payload %u exceeds the frame size %u",
                                   payload, size);
    // Fills the buffers from the front: a payload of 150 over two buffers of 100 becomes 100 and
    // 50. Buffers after that are set to 0, which clears what an earlier, larger payload left
    // there.
    for (const auto& buffer : buffers_) {
        uint32_t take = payload < buffer->getSize() ? payload : buffer->getSize();
        buffer->setPayload(take);
        payload -= take;
    }
}

FrameLockPtr Frame::lock() {
    return std::allocate_shared<FrameLock>(FrameLockSlotAllocator<FrameLock>(this), *this);
}

FrameIterator Frame::begin() { return FrameIterator(this, 0, false); }
// Read iterators end at the payload, write iterators at the full size, so a frame without payload
// has begin() == end() but can still be written through beginWrite().
FrameIterator Frame::end() { return FrameIterator(this, getPayload(), false); }
FrameIterator Frame::beginWrite() { return FrameIterator(this, 0, true); }
FrameIterator Frame::endWrite() { return FrameIterator(this, getSize(), true); }

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn
