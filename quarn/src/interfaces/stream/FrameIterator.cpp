/*
 * Walks a frame's bytes across buffer borders, keeping both the overall position and the matching
 * buffer and offset. The memory flag chooses whether a buffer ends at its size (writing) or at its
 * payload (reading). After each move settle() steps past used-up and empty buffers, so remBuffer()
 * is 0 only at the end; fromFrame and toFrame depend on that to stop.
 */
#include "quarn/interfaces/stream/Frame.h"

#include "util/BulkCopy.h"

namespace quarn {
namespace interfaces {
namespace stream {

FrameIterator::FrameIterator()
    : frame_(nullptr), pos_(0), buffer_(0), bufPos_(0), memory_(false) {}

FrameIterator::FrameIterator(Frame* frame, uint32_t position, bool memory)
    : frame_(frame), pos_(0), buffer_(0), bufPos_(0), memory_(memory) {
    // Needed even for position 0, where the advance does nothing: the first buffers may be empty.
    settle();
    *this += static_cast<int32_t>(position);
}

uint32_t FrameIterator::limit(uint32_t buffer) const {
    const BufferPtr& b = frame_->buffers_[buffer];
    return memory_ ? b->getSize() : b->getPayload();
}

void FrameIterator::settle() {
    uint32_t count = frame_ ? frame_->bufferCount() : 0;
    while (buffer_ < count && bufPos_ >= limit(buffer_)) {
        ++buffer_;
        bufPos_ = 0;
    }
}

bool FrameIterator::operator==(const FrameIterator& other) const {
    return frame_ == other.frame_ && pos_ == other.pos_;
}

FrameIterator& FrameIterator::operator++() { return *this += 1; }

FrameIterator FrameIterator::operator++(int) {
    FrameIterator before = *this;
    *this += 1;
    return before;
}

FrameIterator& FrameIterator::operator+=(int32_t bytes) {
    if (!frame_) return *this;
    if (bytes < 0) {   // backwards: walk again from the start
        // Widened before negating, since -2147483648 has no positive counterpart in 32 bits.
        uint32_t back = static_cast<uint32_t>(-static_cast<int64_t>(bytes));
        // Going back 50 from position 120 restarts at 0 and advances 70; going back further than
        // the start stops at 0.
        uint32_t target = back > pos_ ? 0 : pos_ - back;
        pos_ = buffer_ = bufPos_ = 0;
        settle();
        return *this += static_cast<int32_t>(target);
    }
    uint32_t left = static_cast<uint32_t>(bytes);
    uint32_t count = frame_->bufferCount();
    // Stops at the end of the frame, however many bytes remain. With payloads of 100 and 50, an
    // advance of 120 from the start takes 100, then 20, and ends at offset 20 of the second
    // buffer.
    while (left > 0 && buffer_ < count) {
        uint32_t step = limit(buffer_) - bufPos_;
        if (step > left) step = left;
        bufPos_ += step;
        pos_ += step;
        left -= step;
        settle();
    }
    return *this;
}

uint8_t& FrameIterator::operator*() const { return *ptr(); }

// Null for an iterator without a frame or a frame without buffers, so operator* must not be used
// on those.
uint8_t* FrameIterator::ptr() const {
    if (!frame_ || frame_->bufferCount() == 0) return nullptr;
    if (buffer_ < frame_->bufferCount()) return frame_->buffers_[buffer_]->begin() + bufPos_;
    const BufferPtr& last = frame_->buffers_.back();   // one past the end
    return last->begin() + limit(frame_->bufferCount() - 1);
}

uint32_t FrameIterator::remBuffer() const {
    if (!frame_ || buffer_ >= frame_->bufferCount()) return 0;
    return limit(buffer_) - bufPos_;
}

uint32_t FrameIterator::position() const { return pos_; }

// Returns the bytes really copied: asking for 200 from a payload of 150 gives 150. The iterator is
// left behind them, so the next call continues there.
uint32_t fromFrame(FrameIterator& iter, uint32_t size, void* dst) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint32_t copied = 0;
    while (copied < size) {
        uint32_t chunk = iter.remBuffer();
        if (chunk == 0) break;   // the frame's end
        if (chunk > size - copied) chunk = size - copied;
        util::bulkCopy(out + copied, iter.ptr(), chunk);
        iter += static_cast<int32_t>(chunk);
        copied += chunk;
    }
    return copied;
}

// Takes an iterator from beginWrite() to reach the full size. The payload is not changed; the
// caller sets it afterwards.
uint32_t toFrame(FrameIterator& iter, uint32_t size, const void* src) {
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint32_t copied = 0;
    while (copied < size) {
        uint32_t chunk = iter.remBuffer();
        if (chunk == 0) break;
        if (chunk > size - copied) chunk = size - copied;
        util::bulkCopy(iter.ptr(), in + copied, chunk);
        iter += static_cast<int32_t>(chunk);
        copied += chunk;
    }
    return copied;
}

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn
