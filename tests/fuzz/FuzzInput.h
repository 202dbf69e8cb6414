// What the fuzz targets share: a fuzzer's input read as a stream of small
// fields, and frames built from it.
#ifndef QUARN_FUZZ_INPUT_H
#define QUARN_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Pool.h"

namespace quarn_test {

// Little-endian fields taken from the front of the input; reads past the
// end give zeros, so every input is a valid (if short) sequence of fields.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t remaining() const { return empty() ? 0 : size_ - at_; }

    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }

    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n)
    {
        n = n < remaining() ? n : remaining();
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    uint64_t take(unsigned n)
    {
        uint64_t v = 0;
        for (unsigned k = 0; k < n && !empty(); ++k, ++at_)
            v |= uint64_t(data_[at_]) << (8 * k);
        return v;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A frame holding `bytes` as its payload, with the channel and error given.
inline quarn::interfaces::stream::FramePtr makeFrame(quarn::interfaces::stream::Pool& pool,
                                                     const std::vector<uint8_t>& bytes,
                                                     uint8_t channel = 0, uint8_t error = 0)
{
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    quarn::interfaces::stream::FramePtr frame = pool.acceptReq(size, false);
    quarn::interfaces::stream::FrameIterator it = frame->beginWrite();
    if (size)
        quarn::interfaces::stream::toFrame(it, size, bytes.data());
    frame->setPayload(size);
    frame->setChannel(channel);
    frame->setError(error);
    return frame;
}

// One frame used again for every frame a target sends, for code that is
// done with a frame when its acceptFrame returns: no frame or buffer is
// taken from a pool per frame. Its memory holds capacity bytes; each fill
// sets the payload, channel and error anew.
class ReusableFrame {
public:
    ReusableFrame(quarn::interfaces::stream::Pool& pool, uint32_t capacity)
        : frame_(pool.acceptReq(capacity, false)), capacity_(capacity)
    {
    }

    const quarn::interfaces::stream::FramePtr& fill(const std::vector<uint8_t>& bytes,
                                                    uint8_t channel = 0, uint8_t error = 0)
    {
        const uint32_t size =
            static_cast<uint32_t>(bytes.size() < capacity_ ? bytes.size() : capacity_);
        quarn::interfaces::stream::FrameIterator it = frame_->beginWrite();
        if (size)
            quarn::interfaces::stream::toFrame(it, size, bytes.data());
        frame_->setPayload(size);
        frame_->setChannel(channel);
        frame_->setError(error);
        return frame_;
    }

private:
    quarn::interfaces::stream::FramePtr frame_;
    uint32_t capacity_;
};

// The input as text (NUL bytes kept).
inline std::string text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace quarn_test

#endif
