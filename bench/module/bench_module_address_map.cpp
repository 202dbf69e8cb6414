// Loading a generated exported address map of 5000 records into the register
// map, beside only reading the same file and splitting it into records and
// fields.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryBase.h"
#include "RatioReporter.h"

namespace {

// With 32 registers per block this fills blocks 0 to 155 and puts the last 8 registers in block
// 156.
const int kRecords = 5000;

// A memory interface that is never asked: loading makes no transactions.
class IdleMemory : public quarn::interfaces::memory::Slave {
public:
    void doTransaction(quarn::interfaces::memory::TransactionPtr tran) override {
        tran->error("IdleMemory: no transactions expected");
    }
};

// Records like the board's: 32 registers per block, four bytes apart.
std::string generatedMap() {
    // The file is written on the first call only; later calls return the same path. Both
    // benchmarks call this before their timed loops, so writing is not measured. The process id
    // keeps concurrent runs apart.
    static std::string path;
    if (!path.empty()) return path;
    path = "/tmp/bench_module_address_map_" + std::to_string(getpid()) + ".txt";
    std::ofstream out(path);
    out << "Path\tMode\tMemBaseName\tBlockName\tOverlapEn\tVerify\tBulkEn\tUpdateNotify\tByteReverse\t"
           "BitReverse\tAddress\tModelId\tBinPoint\tBlockSize\tNumValues\tValueBits\tValueStride\t"
           "RetryCount\tMinimum\tMaximum\tBitOffset\tBitSize\tDescription\n";
    for (int i = 0; i < kRecords; ++i) {
        char line[512];
        unsigned block = i / 32;
        // For i = 33 this gives Top.Device[1].Register01, mode RO and address 0x00001004. Every
        // third record is read-only.
        std::snprintf(line, sizeof(line),
                      "Top.Device[%u].Register%02d\t%s\tUnnamed_5\tTop.Device[%u]\tFalse\tTrue\tTrue\t"
                      "True\tFalse\tFalse\t0x%08x\t2\t0\t128\t0\t0\t0\t0\tNone\tNone\t[0]\t[32]\t"
                      "Generated register %d\n",
                      block, i % 32, i % 3 ? "RW" : "RO", block, block * 0x1000 + (i % 32) * 4, i);
        out << line;
    }
    return path;
}

void ReadAndSplit(benchmark::State& state) {
    std::string path = generatedMap();
    for (auto _ : state) {
        std::ifstream in(path);
        std::string record;
        size_t fields = 0;
        while (std::getline(in, record, '\n')) {
            std::vector<std::string> values;
            std::istringstream split(record);
            std::string value;
            while (std::getline(split, value, '\t')) values.push_back(value);
            fields += values.size();
        }
        // Keeps the field count, 23 per line including the heading, from being optimised away with
        // the splitting.
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(ReadAndSplit)->Unit(benchmark::kMillisecond);

void LoadAddressMap(benchmark::State& state) {
    std::string path = generatedMap();
    auto memory = std::make_shared<IdleMemory>();
    for (auto _ : state) {
        auto lib = quarn::LibraryBase::create();
        // The name must match the MemBaseName column of the generated records, and the memory is
        // added before the map is parsed.
        lib->addMemory("Unnamed_5", memory);
        lib->parseMemMap(path.c_str(), '\n');
        // The heading line must not count as a variable: 5001 lines give 5000.
        if (lib->variableCount() != static_cast<size_t>(kRecords)) state.SkipWithError("records lost");
        // Destroying the register map is left out of the time, so only creation and loading count.
        state.PauseTiming();
        lib.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(LoadAddressMap)->Unit(benchmark::kMillisecond);

void printRatios(const RatioReporter& reporter) {
    reporter.printRatio("load of 5000 address map records", "LoadAddressMap", "ReadAndSplit");
    // This runs after all benchmarks have finished, so nothing needs the file any more.
    std::remove(generatedMap().c_str());
}

}  // namespace

QUARN_BENCH_MAIN(printRatios)
