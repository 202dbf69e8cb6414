// Test fixture pieces: a MemoryCard reached through AxiStreamDma and KapV3,
// and variables made in blocks on it.
#ifndef QUARN_TEST_REGISTER_BUS_H
#define QUARN_TEST_REGISTER_BUS_H

#include <atomic>
#include <string>

#include "MemoryCard.h"
#include "quarn.h"

namespace quarn_test {

namespace memory = quarn::interfaces::memory;

// The fields of Variable::create that tests vary; the rest keep defaults.
struct VarLayout {
    std::string name = "Top.Test.Reg";
    std::string mode = "RW";
    uint64_t offset = 0x100;
    std::vector<uint32_t> bitOffset{0};
    std::vector<uint32_t> bitSize{32};
    uint32_t model = memory::UInt;
    bool byteReverse = false;
    uint32_t binPoint = 0;
    double minimum = 0, maximum = 0;
    uint32_t numValues = 0, valueBits = 0, valueStride = 0;
    uint32_t retryCount = 0;
    uint32_t minSize = 4;
};

inline memory::VariablePtr makeVariable(const VarLayout& s) {
    auto v = memory::Variable::create(s.name, s.mode, s.minimum, s.maximum, s.offset, s.bitOffset,
                                      s.bitSize, false, false, false, false, s.model,
                                      s.byteReverse, false, s.binPoint, s.numValues, s.valueBits,
                                      s.valueStride, s.retryCount);
    v->shiftOffsetDown(0, s.minSize);
    return v;
}

inline std::string uniqueCardPath() {
    static std::atomic<int> next{0};
    return "/dev/datadev_test_" + std::to_string(next++);
}

// card <- AxiStreamDma(dest 0) <-> KapV3 <- blocks
struct RegisterBus {
    std::shared_ptr<MemoryCard> card = MemoryCard::create(0x10000, 0);
    CardRegistration registration{uniqueCardPath(), card};
    quarn::hardware::axi::AxiStreamDmaPtr channel =
        quarn::hardware::axi::AxiStreamDma::create(registration.path(), 0, true);
    quarn::protocols::kap::KapV3Ptr kap = quarn::protocols::kap::KapV3::create();
    std::vector<memory::BlockPtr> blocks;

    RegisterBus() {
        channel->addSlave(kap);
        kap->addSlave(channel);
    }
    ~RegisterBus() { channel->stop(); }

    // A variable in its own enabled block of `blockSize` bytes at `blockOffset`
    // (default: the variable's offset).
    memory::VariablePtr variable(const VarLayout& layout, uint32_t blockSize = 8,
                                 int64_t blockOffset = -1) {
        auto block = memory::Block::create(blockOffset < 0 ? layout.offset : blockOffset, blockSize);
        block >> kap;
        block->setEnable(true);
        auto v = makeVariable(layout);
        block->addVariables({v});
        blocks.push_back(block);
        return v;
    }

    std::vector<uint8_t> bytes(uint64_t address, uint32_t size) const {
        std::vector<uint8_t> out(size);
        card->peek(address, out.data(), size);
        return out;
    }
};

}  // namespace quarn_test

#endif
