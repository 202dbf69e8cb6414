/*
 * Keeps a shadow copy of one contiguous range of device bytes and turns byte-range accesses into
 * bus transactions. An access holds the block's mutex through its whole exchange, so accesses to
 * one block run one after another. New bytes are built or received in a separate buffer and reach
 * the shadow only after their transaction has succeeded; a failure throws before that copy. While
 * the block is disabled nothing goes to the bus and the shadow alone answers. Attached variables
 * point back to the block without owning it, and the destructor clears those pointers.
 */
#include "quarn/interfaces/memory/Block.h"

#include <cstring>

#include "quarn/GeneralError.h"
#include "quarn/interfaces/memory/ReadBackError.h"
#include "quarn/interfaces/memory/Variable.h"

namespace quarn {
namespace interfaces {
namespace memory {

BlockPtr Block::create(uint64_t offset, uint32_t size) {
    return std::make_shared<Block>(offset, size);
}

namespace {

// Checked before the shadow is allocated.
uint32_t checkedSize(uint64_t offset, uint32_t size) {
    if (size == 0 || size > Block::MaxSize)
        throw GeneralError::create("Block::create",
                                   "a block at 0x%08llx of %u bytes: blocks hold 1 to %u bytes",
                                   static_cast<unsigned long long>(offset), size, Block::MaxSize);
    // Compares with UINT64_MAX - size because offset + size could wrap. For 16 bytes the highest
    // accepted offset is 0xffffffffffffffef, which keeps the address behind the last byte within
    // 64 bits.
    if (offset > UINT64_MAX - size)
        throw GeneralError::create("Block::create",
                                   "a block at 0x%llx of %u bytes passes the end of the address space",
                                   static_cast<unsigned long long>(offset), size);
    return size;
}

}  // namespace

// The buffers take the raw size argument, so size_ must be initialized before them for the check
// to come first. C++ initializes members in the order the class declares them, not in the order
// written here.
Block::Block(uint64_t offset, uint32_t size)
    : offset_(offset), size_(checkedSize(offset, size)), shadow_(size, 0), scratch_(size, 0) {}

// Other shared pointers can keep a variable alive longer than its block. With the pointer reset, a
// later access ends in the error from Variable's checkBlock() instead of using freed memory.
Block::~Block() {
    for (auto& variable : variables_) variable->setBlock(nullptr, 0);
}

void Block::setEnable(bool enable) {
    std::lock_guard<std::mutex> guard(blockMtx_);
    enable_ = enable;
}

bool Block::getEnable() const {
    std::lock_guard<std::mutex> guard(blockMtx_);
    return enable_;
}

void Block::addVariables(std::vector<VariablePtr> variables) {
    // Check every variable before attaching any, so that a bad list leaves
    // the block as it was.
    for (const auto& variable : variables) {
        if (!variable)
            throw GeneralError::create("Block::addVariables",
                                       "empty variable pointer for block at 0x%08llx",
                                       static_cast<unsigned long long>(offset_));
        // The offset first, so that the bit arithmetic cannot wrap.
        bool inside = variable->offset() >= offset_ && variable->offset() - offset_ < size_ &&
                      (variable->offset() - offset_) * 8 + variable->bitSpan() <=
                          static_cast<uint64_t>(size_) * 8;
        // In a 4-byte block, a variable that starts 2 bytes in may span up to 16 bits: 2 * 8 + 16
        // = 32.
        if (!inside)
            throw GeneralError::create(
                "Block::addVariables",
                "variable '%s' at 0x%08llx (%llu bits) lies outside the block at 0x%08llx, size %u",
                variable->name().c_str(), static_cast<unsigned long long>(variable->offset()),
                static_cast<unsigned long long>(variable->bitSpan()), static_cast<unsigned long long>(offset_), size_);
    }
    std::lock_guard<std::mutex> guard(blockMtx_);
    for (auto& variable : variables) {
        // The cast loses nothing, since the check above kept the difference below size_.
        variable->setBlock(this, static_cast<uint32_t>(variable->offset() - offset_));
        variables_.push_back(std::move(variable));
    }
}

std::vector<VariablePtr> Block::variables() const {
    std::lock_guard<std::mutex> guard(blockMtx_);
    return variables_;
}

void Block::checkRange(const char* source, uint32_t first, uint32_t count) const {
    // The sum is formed in 64 bits, so that a large first and count cannot wrap and pass. An empty
    // range passes even when it starts right at the end of the block.
    if (static_cast<uint64_t>(first) + count > size_)
        throw GeneralError::create(source,
                                   "bytes [%u, %u) lie outside the block at 0x%08llx, size %u",
                                   first, first + count, static_cast<unsigned long long>(offset_),
                                   size_);
}

void Block::readBytes(uint32_t first, uint32_t count, uint8_t* out) {
    std::lock_guard<std::mutex> guard(blockMtx_);
    checkRange("Block::readBytes", first, count);
    if (enable_ && count > 0) {
        transaction(offset_ + first, count, scratch_.data() + first, Read);
        std::memcpy(shadow_.data() + first, scratch_.data() + first, count);
    }
    std::memcpy(out, shadow_.data() + first, count);
}

// The caller must hold blockMtx_ and have checked the range. The result points into scratch_, so
// it is valid only until the next access overwrites it.
uint8_t* Block::maskedImage(uint32_t first, uint32_t count, const uint8_t* in, const uint8_t* mask) {
    // The bits of `in` under `mask`, the shadow's elsewhere, in the scratch image.
    uint8_t* image = scratch_.data() + first;
    const uint8_t* shadow = shadow_.data() + first;
    // With shadow 0xA5, in 0x0F and mask 0x3C, the byte becomes (0xA5 & 0xC3) | 0x0C = 0x8D.
    for (uint32_t i = 0; i < count; ++i)
        image[i] = static_cast<uint8_t>((shadow[i] & ~mask[i]) | (in[i] & mask[i]));
    return image;
}

void Block::writeBytes(uint32_t first, uint32_t count, const uint8_t* in, const uint8_t* mask,
                       bool post) {
    std::lock_guard<std::mutex> guard(blockMtx_);
    checkRange("Block::writeBytes", first, count);
    uint8_t* image = maskedImage(first, count, in, mask);
    // Whole bytes go out, so bits outside the mask are sent with their shadow values.
    if (enable_ && count > 0) transaction(offset_ + first, count, image, post ? Post : Write);
    std::memcpy(shadow_.data() + first, image, count);
}

void Block::writeThenRead(uint32_t first, uint32_t count, const uint8_t* in, const uint8_t* mask,
                          uint8_t* out) {
    std::lock_guard<std::mutex> guard(blockMtx_);
    checkRange("Block::writeThenRead", first, count);
    uint8_t* image = maskedImage(first, count, in, mask);
    if (!enable_ || count == 0) {
        std::memcpy(shadow_.data() + first, image, count);
        std::memcpy(out, shadow_.data() + first, count);
        return;
    }
    // The answer needs its own buffer, because the write may still be using scratch_ when the read
    // data arrives.
    if (readBack_.size() != size_) readBack_.assign(size_, 0);
    uint8_t* answer = readBack_.data() + first;

    TransactionPtr write = start(offset_ + first, count, image, Write);
    // A write that ended in failure at once (it could not be sent) needs no
    // read-back.
    const bool writeFailed = write->isDone() && !write->wait().empty();
    TransactionPtr read;
    std::string readError;
    if (!writeFailed) {
        try {
            read = start(offset_ + first, count, answer, Read);
        } catch (const std::exception& e) {
            // The error is kept rather than thrown here, since the write may still be using its
            // image and must be waited for first.
            readError = e.what();
        }
    }
    // The read ends before its buffer can be reused, also when the write
    // failed.
    if (read) readError = read->wait();
    finish(write);
    // Reached only if the write succeeded. The shadow takes the written image even when the read
    // failed; a good read then replaces it with what the device answered.
    std::memcpy(shadow_.data() + first, image, count);
    if (!readError.empty())
        throw ReadBackError(GeneralError(read ? read->source() : "Block::writeThenRead", readError));
    std::memcpy(shadow_.data() + first, answer, count);
    std::memcpy(out, answer, count);
}

void Block::shadowBytes(uint32_t first, uint32_t count, uint8_t* out) const {
    std::lock_guard<std::mutex> guard(blockMtx_);
    checkRange("Block::shadowBytes", first, count);
    std::memcpy(out, shadow_.data() + first, count);
}

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn
