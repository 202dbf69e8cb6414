// A verified register write by path through the whole board library
// (lookup, set, read-back, compare) on a MemoryCard, beside the bare
// framework write of the same register (the write and its read-back in one
// exchange, setValueReadBack on the Variable) over the same KapV3 and
// AxiStreamDma channel. The same pair on a disabled block
// (no bus traffic) shows the library's own share: the lookup in a table of
// the board's 2548 registers, the comparison and the status.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "MemoryCard.h"
#include "RatioReporter.h"
#include "marloQuarnLib.h"

namespace {

const char* const kPath = "Top.AxiVersion.ScratchPad";
// The writes over the bus are compared in short repetitions taken in a
// shuffled order (see main), each figure the median of its repetitions:
// run one after the other for seconds each, a change of the machine's load
// between them would show as a ratio.
const int kRepetitions = 7;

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
    uint64_t readBack = 0;
    for (auto _ : state) {
        var->setValueReadBack(++value & 0xffffffff, readBack);
        if (readBack != (value & 0xffffffff)) state.SkipWithError("read-back differs");
    }
}

void writeVarPathByPath(benchmark::State& state, bool shadowOnly) {
    vexQuarnLib& lib = *board(shadowOnly).lib;
    unsigned long value = 0;
    for (auto _ : state)
        if (lib.writeVarPath(kPath, ++value & 0xffffffff) != 0) state.SkipWithError("write failed");
}

void BareFrameworkWrite(benchmark::State& state) { bareFrameworkWrite(state, false); }
BENCHMARK(BareFrameworkWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.4)->Repetitions(kRepetitions);

void WriteVarPathByPath(benchmark::State& state) { writeVarPathByPath(state, false); }
BENCHMARK(WriteVarPathByPath)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.4)->Repetitions(kRepetitions);

void SetVariableByPath(benchmark::State& state) {
    vexQuarnLib& lib = *board(false).lib;
    double value = 0;
    for (auto _ : state) lib.setVariable(kPath, ++value);
}
BENCHMARK(SetVariableByPath)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.4)->Repetitions(kRepetitions);

void BareFrameworkWriteShadow(benchmark::State& state) { bareFrameworkWrite(state, true); }
BENCHMARK(BareFrameworkWriteShadow)->Unit(benchmark::kNanosecond);

void WriteVarPathByPathShadow(benchmark::State& state) { writeVarPathByPath(state, true); }
BENCHMARK(WriteVarPathByPathShadow)->Unit(benchmark::kNanosecond);

// The name Google Benchmark gives a bus benchmark's runs.
std::string overBusName(const char* function) {
    return std::string(function) + "/min_time:0.400/repeats:" + std::to_string(kRepetitions) + "/real_time";
}

void printRatios(const RatioReporter& reporter) {
    reporter.printRatio("library share: verified write by path, no bus", "WriteVarPathByPathShadow",
                        "BareFrameworkWriteShadow");
    reporter.printRatio("verified write by path (writeVarPath)", overBusName("WriteVarPathByPath"),
                        overBusName("BareFrameworkWrite"));
    reporter.printRatio("verified write by path (setVariable)", overBusName("SetVariableByPath"),
                        overBusName("BareFrameworkWrite"));
}

}  // namespace

// As QUARN_BENCH_MAIN, with the repetitions of all benchmarks shuffled
// unless the caller says otherwise.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string shuffle = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, &shuffle[0]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
