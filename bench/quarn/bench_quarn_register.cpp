// One verified register write through a Variable, its Block, KapV3 and an
// AxiStreamDma channel on the in-process MemoryCard, as the board library
// makes it (the write and its read-back in one exchange) and as a set and a
// separate get (two round trips):
// p50 and p99 beside the floor of any request and answer between two
// threads (a hand-off round trip, blocking and polling), measured in the
// same run, and the Variable's own cost on its shadow (no bus). The
// channel's receive thread polls for a while after each answer (so that a
// request arriving soon after finds it awake): each form also reports the
// CPU the whole process spends per write, all threads, beside the CPU of
// the polling hand-off, whose two threads spin the whole time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
#include <string>

#include "Latency.h"
#include "MemoryCard.h"
#include "Summary.h"
#include "quarn.h"

namespace memory = quarn::interfaces::memory;

namespace {

const size_t kRounds = 20000;
const size_t kBlocks = 20;

// Appends the times of n calls of `op` (after a few unmeasured ones), in
// nanoseconds.
// Adds their CPU (every thread of the process) to `cpuNs`.
template <typename Op> void timeInto(std::vector<double>& ns, double& cpuNs, size_t n, Op op) {
    using Clock = std::chrono::steady_clock;
    for (size_t i = 0; i < n / 10; ++i) op();
    const double cpu0 = processCpuNs();
    struct AddCpu {
        double& total;
        double start;
        ~AddCpu() { total += processCpuNs() - start; }
    } addCpu{cpuNs, cpu0};
    for (size_t i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        op();
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
}

memory::VariablePtr benchVariable(const memory::BlockPtr& block) {
    auto var = memory::Variable::create("Top.Bench.Reg", "RW", 0, 0, 0x104, {0}, {32}, false, true,
                                        false, false, memory::UInt, false, false, 0, 0, 0, 0, 0);
    var->shiftOffsetDown(0, 4);
    block->addVariables({var});
    return var;
}

void print(const char* what, const Percentiles& p) {
    std::printf("%-52s p50 %8.2f us  p99 %8.2f us  mean %8.2f us  CPU %8.2f us per op\n", what, p.p50 / 1e3,
                p.p99 / 1e3, p.mean / 1e3, p.cpuPerOp / 1e3);
}

}  // namespace

// "--write-only" skips the baselines (to profile the write path alone).
int main(int argc, char** argv) {
    const bool writeOnly = argc > 1 && std::string(argv[1]) == "--write-only";
    const Percentiles blocking = writeOnly ? Percentiles() : blockingHandOffRoundTrip(kRounds);
    const Percentiles polling = writeOnly ? Percentiles() : pollingHandOffRoundTrip(kRounds);

    // The Variable alone on a disabled block: its own cost, no bus.
    auto shadowBlock = memory::Block::create(0x104, 4);
    auto shadowVar = benchVariable(shadowBlock);
    uint64_t shadowValue = 0;
    const Percentiles shadow = measureLatency(kRounds, [&] {
        shadowVar->setUInt(++shadowValue & 0xffffffff);
        if (shadowVar->getUInt() != (shadowValue & 0xffffffff)) std::abort();
    });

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
    // The two forms take turns in short blocks, so that a change of load or
    // of where the scheduler puts the threads touches both alike; each
    // form's percentiles are over all its blocks.
    uint64_t value = 0;
    uint64_t readBack = 0;
    auto setThenGet = [&] {
        var->setUInt(++value & 0xffffffff);
        if (var->getUInt() != (value & 0xffffffff)) std::abort();
    };
    auto oneExchange = [&] {
        var->setValueReadBack(++value & 0xffffffff, readBack);
        if (readBack != (value & 0xffffffff)) std::abort();
    };
    std::vector<double> twoTripTimes, exchangeTimes;
    double twoTripCpu = 0, exchangeCpu = 0;
    for (size_t block = 0; block < kBlocks; ++block) {
        if (block % 2 == 0) {
            timeInto(twoTripTimes, twoTripCpu, kRounds / kBlocks, setThenGet);
            timeInto(exchangeTimes, exchangeCpu, kRounds / kBlocks, oneExchange);
        } else {
            timeInto(exchangeTimes, exchangeCpu, kRounds / kBlocks, oneExchange);
            timeInto(twoTripTimes, twoTripCpu, kRounds / kBlocks, setThenGet);
        }
    }
    const size_t perForm = (kRounds / kBlocks) * kBlocks;
    Percentiles twoTrips = percentilesOf(std::move(twoTripTimes));
    twoTrips.cpuPerOp = twoTripCpu / perForm;
    Percentiles write = percentilesOf(std::move(exchangeTimes));
    write.cpuPerOp = exchangeCpu / perForm;
    // Writes 2 ms apart, as an operator or a slow scan makes them: the
    // receive thread's poll after each answer runs on into the pause, so
    // the CPU is taken over the whole run (the caller's sleeps cost ~0).
    const size_t spacedWrites = 500;
    double unused = 0;
    std::vector<double> spacedTimes;
    const double spacedCpu0 = processCpuNs();
    for (size_t i = 0; i < spacedWrites; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        timeInto(spacedTimes, unused, 1, oneExchange);
    }
    Percentiles spaced = percentilesOf(std::move(spacedTimes));
    spaced.cpuPerOp = (processCpuNs() - spacedCpu0) / spacedWrites;
    channel->stop();

    print("two-thread hand-off round trip, blocking", blocking);
    print("two-thread hand-off round trip, polling", polling);
    print("verified write, Variable on its shadow only", shadow);
    print("set, then get via KapV3/AxiStreamDma (2 round trips)", twoTrips);
    print("verified write via KapV3/AxiStreamDma (1 exchange)", write);
    print("the same, writes 2 ms apart", spaced);
    std::printf("verified write p50 / blocking hand-off p50: %.2fx; p99 / p99: %.2fx\n", write.p50 / blocking.p50,
                write.p99 / blocking.p99);
    summaryLine("verified register write p50 (in process)", write.p50 / 1e3, "us",
                "blocking hand-off round trip p50", blocking.p50 / 1e3, "<= 10 us");
    summaryLine("verified register write p99 (in process)", write.p99 / 1e3, "us",
                "blocking hand-off round trip p99", blocking.p99 / 1e3, "<= 50 us");
    summaryLine("set, then get p50 (in process, 2 round trips)", twoTrips.p50 / 1e3, "us",
                "blocking hand-off round trip p50", blocking.p50 / 1e3, "-");
    // The path polls: its floor is the polling hand-off, in time and in CPU.
    summaryLine("verified register write p50 (in process, polling receive)", write.p50 / 1e3, "us",
                "polling hand-off round trip p50", polling.p50 / 1e3, "-");
    summaryLine("verified register write CPU, all threads, per write (back to back)", write.cpuPerOp / 1e3, "us",
                "polling hand-off round trip CPU, both threads", polling.cpuPerOp / 1e3, "-");
    summaryLine("verified register write CPU, all threads, per write (2 ms apart)", spaced.cpuPerOp / 1e3, "us",
                "the write's own p50 (the time it takes)", spaced.p50 / 1e3, "-");
    summaryLine("polling hand-off round trip p50", polling.p50 / 1e3, "us", "blocking hand-off round trip p50",
                blocking.p50 / 1e3, "-");
    return 0;
}
