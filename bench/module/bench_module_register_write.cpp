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

// Runs make() with standard output sent to /dev/null: the bring-up output
// of a board library is not part of the report.
marloQuarnLibPtr quietly(marloQuarnLibPtr (*make)()) {
    std::fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    marloQuarnLibPtr lib = make();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    return lib;
}

// One board library on a MemoryCard for the whole run.
struct Board {
    Board() : card(quarn_test::MemoryCard::create(0x500000, 0)),
              registration("/dev/datadev_0", card) {
        lib = quietly([] { return marloQuarnLib::create(0, 0, MARLO_ADDR_MAP); });
    }
    std::shared_ptr<quarn_test::MemoryCard> card;
    quarn_test::CardRegistration registration;
    marloQuarnLibPtr lib;
};

Board& board() {
    static Board instance;
    return instance;
}

void BareFrameworkWrite(benchmark::State& state) {
    VariablePtr var = board().lib->getVariable(kPath);
    uint64_t value = 0;
    for (auto _ : state) {
        var->setUInt(++value & 0xffffffff);
        if (var->getUInt() != (value & 0xffffffff)) state.SkipWithError("read-back differs");
    }
}
BENCHMARK(BareFrameworkWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void WriteVarPathByPath(benchmark::State& state) {
    vexQuarnLib& lib = *board().lib;
    unsigned long value = 0;
    for (auto _ : state)
        if (lib.writeVarPath(kPath, ++value & 0xffffffff) != 0) state.SkipWithError("write failed");
}
BENCHMARK(WriteVarPathByPath)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void SetVariableByPath(benchmark::State& state) {
    vexQuarnLib& lib = *board().lib;
    double value = 0;
    for (auto _ : state) lib.setVariable(kPath, ++value);
}
BENCHMARK(SetVariableByPath)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// The ScratchPad of a second board library whose block is disabled: every
// set and get stays in the shadow.
struct ShadowBoard {
    ShadowBoard() : card(quarn_test::MemoryCard::create(0x500000, 0)),
                    registration("/dev/datadev_1", card) {
        lib = quietly([] { return marloQuarnLib::create(1, 0, MARLO_ADDR_MAP); });
        lib->getVariable(kPath)->block()->setEnable(false);
    }
    std::shared_ptr<quarn_test::MemoryCard> card;
    quarn_test::CardRegistration registration;
    marloQuarnLibPtr lib;
};

ShadowBoard& shadowBoard() {
    static ShadowBoard instance;
    return instance;
}

void BareFrameworkWriteShadow(benchmark::State& state) {
    VariablePtr var = shadowBoard().lib->getVariable(kPath);
    uint64_t value = 0;
    for (auto _ : state) {
        var->setUInt(++value & 0xffffffff);
        if (var->getUInt() != (value & 0xffffffff)) state.SkipWithError("read-back differs");
    }
}
BENCHMARK(BareFrameworkWriteShadow)->Unit(benchmark::kNanosecond);

void WriteVarPathByPathShadow(benchmark::State& state) {
    vexQuarnLib& lib = *shadowBoard().lib;
    unsigned long value = 0;
    for (auto _ : state)
        if (lib.writeVarPath(kPath, ++value & 0xffffffff) != 0) state.SkipWithError("write failed");
}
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
