// A verified register write by path through the whole board library
// (lookup, set, read-back, compare) on a MemoryCard, beside the bare
// framework write of the same register (set and get on the Variable) over
// the same KapV3 and AxiStreamDma channel. The same pair on a disabled block
// (no bus traffic) shows the library's own share: the lookup in a table of
// the board's 2548 registers, the comparison and the status.
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "MemoryCard.h"
#include "RatioReporter.h"
#include "marloQuarnLib.h"

namespace {

const char* const kPath = "Top.AxiVersion.ScratchPad";

// A board library on a MemoryCard for card `board`, built with its
// bring-up output sent to /dev/null. `shadowOnly` disables the ScratchPad's
// block: its sets and gets then stay in the shadow, with no bus traffic.
struct Board {
    Board(unsigned int board, bool shadowOnly)
        : card(quarn_test::MemoryCard::create(0x500000, 0)),
          registration("/dev/datadev_" + std::to_string(board), card) {
        std::fflush(stdout);
        int saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        lib = marloQuarnLib::create(board, 0, MARLO_ADDR_MAP);
        std::fflush(stdout);
        dup2(saved, 1);
        close(null);
        close(saved);
        if (shadowOnly) lib->getVariable(kPath)->block()->setEnable(false);
    }
    std::shared_ptr<quarn_test::MemoryCard> card;
    quarn_test::CardRegistration registration;
    marloQuarnLibPtr lib;
};

Board& board(bool shadowOnly) {
    static Board onBus(0, false);
    static Board inShadow(1, true);
    return shadowOnly ? inShadow : onBus;
}

void bareFrameworkWrite(benchmark::State& state, bool shadowOnly) {
    VariablePtr var = board(shadowOnly).lib->getVariable(kPath);
    uint64_t value = 0;
    for (auto _ : state) {
        var->setUInt(++value & 0xffffffff);
        if (var->getUInt() != (value & 0xffffffff)) state.SkipWithError("read-back differs");
    }
}

void writeVarPathByPath(benchmark::State& state, bool shadowOnly) {
    vexQuarnLib& lib = *board(shadowOnly).lib;
    unsigned long value = 0;
    for (auto _ : state)
        if (lib.writeVarPath(kPath, ++value & 0xffffffff) != 0) state.SkipWithError("write failed");
}

void BareFrameworkWrite(benchmark::State& state) { bareFrameworkWrite(state, false); }
BENCHMARK(BareFrameworkWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void WriteVarPathByPath(benchmark::State& state) { writeVarPathByPath(state, false); }
BENCHMARK(WriteVarPathByPath)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void SetVariableByPath(benchmark::State& state) {
    vexQuarnLib& lib = *board(false).lib;
    double value = 0;
    for (auto _ : state) lib.setVariable(kPath, ++value);
}
BENCHMARK(SetVariableByPath)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BareFrameworkWriteShadow(benchmark::State& state) { bareFrameworkWrite(state, true); }
BENCHMARK(BareFrameworkWriteShadow)->Unit(benchmark::kNanosecond);

void WriteVarPathByPathShadow(benchmark::State& state) { writeVarPathByPath(state, true); }
BENCHMARK(WriteVarPathByPathShadow)->Unit(benchmark::kNanosecond);

void printRatios(const RatioReporter& reporter) {
    reporter.printRatio("library share: verified write by path, no bus", "WriteVarPathByPathShadow",
                        "BareFrameworkWriteShadow");
    reporter.printRatio("verified write by path (writeVarPath)", "WriteVarPathByPath/min_time:2.000/real_time",
                        "BareFrameworkWrite/min_time:2.000/real_time");
    reporter.printRatio("verified write by path (setVariable)", "SetVariableByPath/min_time:2.000/real_time",
                        "BareFrameworkWrite/min_time:2.000/real_time");
}

}  // namespace

QUARN_BENCH_MAIN(printRatios)
