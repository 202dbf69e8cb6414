// A memory interface for the fuzz targets: transactions are served at once
// from a byte array; one that does not lie wholly inside it ends with an
// error. It touches exactly the bytes a transaction names, so a transaction
// larger than its block's memory shows as an overflow of the block.
#ifndef QUARN_FUZZ_ARRAY_MEMORY_H
#define QUARN_FUZZ_ARRAY_MEMORY_H

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "quarn/interfaces/memory/Slave.h"
#include "quarn/interfaces/memory/Transaction.h"

namespace quarn_test {

class ArrayMemory : public quarn::interfaces::memory::Slave {
public:
    explicit ArrayMemory(size_t size) : Slave(1, 0xFFFFFFFF), bytes_(size, 0) {}

    void doTransaction(quarn::interfaces::memory::TransactionPtr tran) override
    {
        namespace memory = quarn::interfaces::memory;
        auto dataLock = tran->lock();
        if (tran->isDone())
            return;
        std::lock_guard<std::mutex> guard(mtx_);
        if (tran->address() > bytes_.size() || tran->size() > bytes_.size() - tran->address()) {
            tran->error("address 0x%llx size %u outside the memory",
                        static_cast<unsigned long long>(tran->address()), tran->size());
            return;
        }
        uint8_t* cell = bytes_.data() + tran->address();
        if (tran->size()) {
            if (tran->type() == memory::Read || tran->type() == memory::Verify)
                std::memcpy(tran->begin(), cell, tran->size());
            else
                std::memcpy(cell, tran->begin(), tran->size());
        }
        tran->done();
    }

    // Every byte back to 0, so that a target reusing the memory starts each
    // input alike.
    void clear()
    {
        std::lock_guard<std::mutex> guard(mtx_);
        std::memset(bytes_.data(), 0, bytes_.size());
    }

private:
    std::mutex mtx_;
    std::vector<uint8_t> bytes_;
};

}  // namespace quarn_test

#endif
