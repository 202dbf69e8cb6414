// A block: one contiguous byte range of a memory slave, with a shadow copy
// of its bytes and the variables that live in it.
#ifndef QUARN_INTERFACES_MEMORY_BLOCK_H
#define QUARN_INTERFACES_MEMORY_BLOCK_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quarn/interfaces/memory/Master.h"

namespace quarn {
namespace interfaces {
namespace memory {

class Variable;
using VariablePtr = std::shared_ptr<Variable>;
class Block;
using BlockPtr = std::shared_ptr<Block>;

// A Block is the memory master of its variables. All bus traffic of its
// variables goes through its slave, one transaction at a time per block
// (the block lock); different blocks run concurrently.
// Variable offsets are absolute addresses on the slave; a variable belongs
// to the block when its bytes lie within [offset, offset + size).
class Block : public Master {
public:
    // The largest block: its shadow and its transaction image are
    // allocated whole, so a size beyond any register map is refused.
    static constexpr uint32_t MaxSize = 16u << 20;

    // Throws GeneralError for a size of 0 or above MaxSize, and for a
    // range that passes the end of the 64-bit address space.
    static BlockPtr create(uint64_t offset, uint32_t size);
    Block(uint64_t offset, uint32_t size);
    ~Block() override;

    uint64_t offset() const { return offset_; }
    uint32_t size() const { return size_; }

    // A disabled block makes no transactions: gets return the shadow, sets
    // only update the shadow.
    void setEnable(bool enable);
    bool getEnable() const;

    // Attach variables; each must lie inside the block (else GeneralError).
    // May be called several times; variables accumulate.
    void addVariables(std::vector<VariablePtr> variables);
    std::vector<VariablePtr> variables() const;

    // --- used by Variable -------------------------------------------------
    // Read [first, first + count) bytes of the block (block-relative) from
    // the slave into the shadow, then copy them out (caller holds nothing).
    // A failed read throws and leaves the shadow as it was.
    void readBytes(uint32_t first, uint32_t count, uint8_t* out);
    // Copy `count` bytes of `in` into the shadow at `first` under the mask
    // (mask bit 1 = take the new bit) and write that range to the slave.
    // `post` sends a Post instead of a Write. A failed write throws and
    // leaves the shadow as it was.
    void writeBytes(uint32_t first, uint32_t count, const uint8_t* in,
                    const uint8_t* mask, bool post = false);
    // writeBytes() followed by readBytes() of the same range, as one
    // exchange with the slave: the read request is sent right behind the
    // write, without waiting for the write's answer, and the two answers
    // are awaited together. A failed write throws GeneralError (whatever
    // the read found is not used) and leaves the shadow as it was; a write
    // that went through updates the shadow, and a failed read after it
    // throws ReadBackError.
    void writeThenRead(uint32_t first, uint32_t count, const uint8_t* in, const uint8_t* mask,
                       uint8_t* out);
    // Shadow copy without bus traffic.
    void shadowBytes(uint32_t first, uint32_t count, uint8_t* out) const;

private:
    uint64_t offset_;
    uint32_t size_;
    bool enable_ = false;
    mutable std::mutex blockMtx_;
    void checkRange(const char* source, uint32_t first, uint32_t count) const;
    // Called with the block lock held; returns the image to send.
    uint8_t* maskedImage(uint32_t first, uint32_t count, const uint8_t* in, const uint8_t* mask);

    std::vector<uint8_t> shadow_;
    std::vector<uint8_t> scratch_;   // bus image of a transaction in flight
    std::vector<uint8_t> readBack_;  // what a read-back behind a write brings; sized on first use
    std::vector<VariablePtr> variables_;
};

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn

#endif
