// One contiguous piece of frame memory.
#ifndef QUARN_INTERFACES_STREAM_BUFFER_H
#define QUARN_INTERFACES_STREAM_BUFFER_H

#include <cstdint>
#include <memory>

namespace quarn {
namespace interfaces {
namespace stream {

class Buffer;
using BufferPtr = std::shared_ptr<Buffer>;
class Pool;

// A buffer is either memory lent by a Pool (returned to it when the last
// reference goes) or a view into another buffer (which it keeps alive).
// size: bytes it can hold; payload: bytes of data, from its start.
class Buffer {
public:
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + payload_; }      // end of the payload
    uint8_t* endBuffer() { return data_ + size_; }   // end of the memory
    uint32_t getSize() const { return size_; }
    uint32_t getPayload() const { return payload_; }
    uint32_t getAvailable() const { return size_ - payload_; }
    void setPayload(uint32_t payload);               // clipped to size

    // A view of [offset, offset + size) of `parent`, payload = size.
    static BufferPtr view(const BufferPtr& parent, uint32_t offset, uint32_t size);

    Buffer(uint8_t* data, uint32_t size, std::shared_ptr<void> keeper);
    ~Buffer();

    // For pools that reuse buffer objects: usable size within the memory the
    // buffer was made with (clipped to it; the payload is clipped too), and
    // pointing the object at other memory (payload 0).
    void setSize(uint32_t size);
    void reuse(uint8_t* data, uint32_t size, std::shared_ptr<void> keeper);

private:
    uint8_t* data_;
    uint32_t size_;
    uint32_t capacity_;              // memory behind data_
    uint32_t payload_ = 0;
    std::shared_ptr<void> keeper_;   // the pool slot or parent that owns data_
};

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
