// One verified register write (set, then read back) through a Variable,
// its Block, KapV3 and an AxiStreamDma channel on the in-process MemoryCard,
// beside the same set and read-back on plain memory and on the Variable's
// shadow alone (the cost without the bus and its thread hand-off).
#include <cstring>

#include "MemoryCard.h"
#include "RatioReporter.h"
#include "quarn.h"

namespace memory = quarn::interfaces::memory;

static void PlainMemoryRegister(benchmark::State& state) {
    uint8_t registers[64] = {};
    uint32_t value = 0;
    for (auto _ : state) {
        ++value;
        std::memcpy(registers + 4, &value, 4);
        benchmark::ClobberMemory();
        uint32_t back;
        std::memcpy(&back, registers + 4, 4);
        if (back != value) state.SkipWithError("read-back differs");
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(PlainMemoryRegister)->Unit(benchmark::kNanosecond);

static memory::VariablePtr benchVariable(const memory::BlockPtr& block) {
    auto var = memory::Variable::create("Top.Bench.Reg", "RW", 0, 0, 0x104, {0}, {32}, false, true,
                                        false, false, memory::UInt, false, false, 0, 0, 0, 0, 0);
    var->shiftOffsetDown(0, 4);
    block->addVariables({var});
    return var;
}

// The same set and get on a disabled block: the Variable's own cost, no bus.
static void VerifiedWriteShadowOnly(benchmark::State& state) {
    auto block = memory::Block::create(0x104, 4);
    auto var = benchVariable(block);
    uint64_t value = 0;
    for (auto _ : state) {
        var->setUInt(++value & 0xffffffff);
        if (var->getUInt() != (value & 0xffffffff)) state.SkipWithError("read-back differs");
    }
}
BENCHMARK(VerifiedWriteShadowOnly)->Unit(benchmark::kNanosecond);

static void VerifiedWriteKapV3AxiStreamDma(benchmark::State& state) {
    auto card = quarn_test::MemoryCard::create(0x1000, 0);
    quarn_test::CardRegistration reg("/dev/datadev_bench", card);
    auto channel = quarn::hardware::axi::AxiStreamDma::create(reg.path(), 0, true);
    auto kap = quarn::protocols::kap::KapV3::create();
    channel->addSlave(kap);
    kap->addSlave(channel);
    auto block = memory::Block::create(0x104, 4);
    block >> kap;
    block->setEnable(true);
    auto var = benchVariable(block);
    uint64_t value = 0;
    for (auto _ : state) {
        var->setUInt(++value & 0xffffffff);
        if (var->getUInt() != (value & 0xffffffff)) state.SkipWithError("read-back differs");
    }
    channel->stop();
}
BENCHMARK(VerifiedWriteKapV3AxiStreamDma)->Unit(benchmark::kNanosecond)->UseRealTime();

static void printRatios(const RatioReporter& reporter) {
    const char* label = "verified register write via KapV3/AxiStreamDma";
    reporter.printRatio(label, "VerifiedWriteKapV3AxiStreamDma/real_time", "PlainMemoryRegister");
    reporter.printRatio(label, "VerifiedWriteKapV3AxiStreamDma/real_time", "VerifiedWriteShadowOnly");
}

QUARN_BENCH_MAIN(printRatios)
