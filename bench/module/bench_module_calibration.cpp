// One whole ADC lane calibration against the simulated board, with the
// module's real waits, beside its designed minimum: 2 s of reset pauses plus
// 64 lanes x 32 delays x 2 tests x 10 ms. Every lane must end on the delay
// the simulated board predicts.
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "MarloSim.h"
#include "RatioReporter.h"
#include "marloQuarnLib.h"

namespace {

const double kDesignedMinimumSeconds = 2.0 + 64 * 32 * 2 * 0.010;

// Runs body with standard output sent to /dev/null.
template <typename Body> void quietly(Body body) {
    std::fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}

void DesignedMinimum(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(kDesignedMinimumSeconds);
}
BENCHMARK(DesignedMinimum)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void WholeCalibration(benchmark::State& state) {
    auto card = marlo::sim::createCard(0, 0, MARLO_ADDR_MAP);
    marloQuarnLibPtr lib;
    quietly([&] { lib = marloQuarnLib::create(0, 0, MARLO_ADDR_MAP); });
    for (auto _ : state) {
        int status = -1;
        auto start = std::chrono::steady_clock::now();
        quietly([&] { status = lib->AdcCalibration(); });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (status != 0) state.SkipWithError("calibration failed");
    }
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned lane = 0; lane < 8; ++lane) {
            int expected = card->board().expectedDelay(ch, lane);
            char path[80];
            std::snprintf(path, sizeof(path), "Top.AdcReadout[%u].DelayAdc%cLane[%u]", ch / 2,
                          ch % 2 ? 'B' : 'A', lane);
            uint64_t delay = card->board().peek(path);
            if (expected >= 0 && delay != static_cast<uint64_t>(expected)) {
                std::printf("%s: %llu, expected %d\n", path, static_cast<unsigned long long>(delay), expected);
                state.SkipWithError("a lane missed its predicted delay");
            }
        }
    quietly([&] { lib.reset(); });
    card->stop();
}
BENCHMARK(WholeCalibration)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void printRatios(const RatioReporter& reporter) {
    reporter.printRatio("whole calibration against the simulated board",
                        "WholeCalibration/iterations:1/manual_time",
                        "DesignedMinimum/iterations:1/manual_time");
}

}  // namespace

QUARN_BENCH_MAIN(printRatios)
