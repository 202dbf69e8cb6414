/*
 * Describes a window of raw memory under the rule payload <= size <= capacity, which the setters
 * keep by clamping instead of failing. The keeper is held only so that the memory's owner stays
 * alive; view() relies on this, making the parent the keeper of a second Buffer over the same
 * bytes.
 */
#include "quarn/interfaces/stream/Buffer.h"

#include "quarn/GeneralError.h"

namespace quarn {
namespace interfaces {
namespace stream {

Buffer::Buffer(uint8_t* data, uint32_t size, std::shared_ptr<void> keeper)
    : data_(data), size_(size), capacity_(size), keeper_(std::move(keeper)) {}

Buffer::~Buffer() = default;

void Buffer::setPayload(uint32_t payload) { payload_ = payload < size_ ? payload : size_; }

void Buffer::setSize(uint32_t size) {
    size_ = size < capacity_ ? size : capacity_;
    if (payload_ > size_) payload_ = size_;
}

void Buffer::reuse(uint8_t* data, uint32_t size, std::shared_ptr<void> keeper) {
    data_ = data;
    size_ = capacity_ = size;
    payload_ = 0;
    keeper_ = std::move(keeper);
}

BufferPtr Buffer::view(const BufferPtr& parent, uint32_t offset, uint32_t size) {
    // Summed in 64 bits: offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and pass the
    // check.
    if (!parent || static_cast<uint64_t>(offset) + size > parent->size_)
        throw GeneralError::create("Buffer::view",
                                   "view [%u, %u) lies outside a buffer of %u bytes", offset,
                                   offset + size, parent ? parent->size_ : 0);
    auto buffer = std::make_shared<Buffer>(parent->data_ + offset, size, parent);
    buffer->setPayload(size);
    return buffer;
}

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn
