// A stream frame over one or more buffers, its lock and its byte iterator.
#ifndef QUARN_INTERFACES_STREAM_FRAME_H
#define QUARN_INTERFACES_STREAM_FRAME_H

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "quarn/interfaces/stream/Buffer.h"

namespace quarn {
namespace interfaces {
namespace stream {

class Frame;
using FramePtr = std::shared_ptr<Frame>;
class FrameLock;
using FrameLockPtr = std::shared_ptr<FrameLock>;

// Holds a frame's lock while it exists (RAII). The frame must outlive it.
class FrameLock {
public:
    explicit FrameLock(Frame& frame);
    ~FrameLock();
    void unlock();
    void lock();
private:
    Frame& frame_;
    bool locked_;
};

// Iterates over the payload bytes of a frame, across its buffers.
class FrameIterator {
public:
    FrameIterator();
    FrameIterator(const FrameIterator&) = default;
    FrameIterator& operator=(const FrameIterator&) = default;

    bool operator==(const FrameIterator& other) const;
    bool operator!=(const FrameIterator& other) const { return !(*this == other); }
    FrameIterator& operator++();
    FrameIterator operator++(int);
    FrameIterator& operator+=(int32_t bytes);   // clipped at the frame's end
    uint8_t& operator*() const;
    uint8_t* ptr() const;            // the current byte
    uint32_t remBuffer() const;      // payload bytes left in the current buffer
    uint32_t position() const;       // bytes from the frame start

private:
    friend class Frame;
    FrameIterator(Frame* frame, uint32_t position, bool memory);
    uint32_t limit(uint32_t buffer) const;   // bytes the iterator may visit in a buffer
    void settle();                           // step over exhausted buffers
    Frame* frame_;
    uint32_t pos_;        // absolute payload position
    uint32_t buffer_;     // index of the current buffer
    uint32_t bufPos_;     // position inside it
    bool memory_;         // walks the buffers' memory (beginWrite), not their payload
};

// Frame metadata: channel (8 bits), error (8 bits, 0 = good), flags (16).
// getSize() is the memory the frame's buffers hold; getPayload() the data
// in them. Frames from Pool::acceptReq(size) and from SplitterV1 have
// getSize() equal to the size asked for / the sub-frame's size.
class Frame {
public:
    static FramePtr create();
    Frame();
    ~Frame();

    void appendBuffer(BufferPtr buffer);
    uint32_t bufferCount() const { return static_cast<uint32_t>(buffers_.size()); }
    const BufferPtr& buffer(uint32_t index) const { return buffers_[index]; }
    void clear();                          // drop every buffer, reset metadata

    uint32_t getSize() const;
    uint32_t getPayload() const;
    uint32_t getAvailable() const { return getSize() - getPayload(); }
    // Sets the payload, filling buffers in order; throws GeneralError beyond getSize().
    void setPayload(uint32_t payload);

    uint8_t getChannel() const { return channel_; }
    void setChannel(uint8_t channel) { channel_ = channel; }
    uint8_t getError() const { return error_; }
    void setError(uint8_t error) { error_ = error; }
    uint16_t getFlags() const { return flags_; }
    void setFlags(uint16_t flags) { flags_ = flags; }

    FrameLockPtr lock();

    // Payload iterators walk getPayload() bytes; write iterators walk the
    // memory (getSize() bytes) whatever the payload.
    FrameIterator begin();                 // first payload byte
    FrameIterator end();                   // one past the last payload byte
    FrameIterator beginWrite();            // first byte of the memory, for filling
    FrameIterator endWrite();              // one past the memory

private:
    friend class FrameLock;
    friend class FrameIterator;
    std::vector<BufferPtr> buffers_;
    uint8_t channel_ = 0;
    uint8_t error_ = 0;
    uint16_t flags_ = 0;
    std::recursive_mutex mtx_;   // the same thread may lock a frame it holds locked
    // Room for one FrameLock with its shared-pointer control block, so that
    // lock() allocates nothing while a single lock is held at a time.
    alignas(std::max_align_t) unsigned char lockSlot_[96];
    std::atomic<bool> lockSlotUsed_{false};
    template <class T> friend struct FrameLockSlotAllocator;
};

// Copy `size` bytes out of the frame at `iter` into `dst` and advance iter.
// Stops at the frame's payload end; returns the bytes copied.
uint32_t fromFrame(FrameIterator& iter, uint32_t size, void* dst);
// Copy `size` bytes from `src` into the frame memory at `iter` (use
// beginWrite) and advance; stops at the memory's end; returns bytes copied.
// The caller sets the payload afterwards.
uint32_t toFrame(FrameIterator& iter, uint32_t size, const void* src);

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
