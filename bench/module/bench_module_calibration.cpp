// The ADC lane calibration against simulated boards, with the module's real
// waits, beside its designed minimum: 2 s of reset pauses plus 64 lanes x
// 32 delays x 2 tests x 10 ms. Runs go through the boards' calibration
// workers as the IOC starts them: one board, then two boards at once, which
// should take about the time of one. Every lane must end on the delay the
// simulated board predicts.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "MarloSim.h"
#include "RatioReporter.h"
#include "Summary.h"
#include "marloCalibration.h"
#include "marloQuarnLib.h"

namespace {

const double kDesignedMinimumSeconds = 2.0 + 64 * 32 * 2 * 0.010;
double gOneBoardSeconds = 0;
double gTwoBoardsSeconds = 0;
double gRegisterTrafficSeconds = 0;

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

struct Board {
    unsigned int number;
    marlo::sim::MarloCardPtr card;
    marloQuarnLibPtr lib;
};

// sleep: the library's pauses (empty: the real ones); options: the simulated
// board's.
Board makeBoard(unsigned int number,
                vexQuarnLib::SleepFunction sleep = vexQuarnLib::SleepFunction(),
                const std::string& options = std::string()) {
    Board board{number, marlo::sim::createCard(number, 0, MARLO_ADDR_MAP, options), nullptr};
    quietly([&] { board.lib = marloQuarnLib::create(number, 0, MARLO_ADDR_MAP, sleep); });
    return board;
}

// Every lane at its predicted delay; false (and the lanes printed) otherwise.
bool lanesAtTheirCentres(const Board& board) {
    bool ok = true;
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned lane = 0; lane < 8; ++lane) {
            int expected = board.card->board().expectedDelay(ch, lane);
            char path[80];
            std::snprintf(path, sizeof(path), "Top.AdcReadout[%u].DelayAdc%cLane[%u]", ch / 2,
                          ch % 2 ? 'B' : 'A', lane);
            uint64_t delay = board.card->board().peek(path);
            uint64_t want = expected >= 0 ? static_cast<uint64_t>(expected) : 31u;
            if (delay != want) {
                std::printf("board %u %s: %llu, expected %llu\n", board.number, path,
                            static_cast<unsigned long long>(delay),
                            static_cast<unsigned long long>(want));
                ok = false;
            }
        }
    return ok;
}

// Calibrates the boards at the same time on their workers; the wall time
// until the last has ended, or a negative time when a run failed.
double calibrateAtOnce(const std::vector<Board>& boards) {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = boards.size();
    bool failed = false;
    double seconds = 0;
    quietly([&] {
        const auto start = std::chrono::steady_clock::now();
        for (const Board& board : boards) {
            marloCalibration::forBoard(board.number)->start(board.lib, [&](int status) {
                std::lock_guard<std::mutex> guard(mutex);
                failed = failed || status != 0;
                --running;
                ended.notify_all();
            });
        }
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return running == 0; });
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    return failed ? -1 : seconds;
}

void DesignedMinimum(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(kDesignedMinimumSeconds);
}
BENCHMARK(DesignedMinimum)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void OneBoard(benchmark::State& state) {
    std::vector<Board> boards = {makeBoard(0)};
    for (auto _ : state) {
        gOneBoardSeconds = calibrateAtOnce(boards);
        if (gOneBoardSeconds < 0) state.SkipWithError("calibration failed");
        state.SetIterationTime(gOneBoardSeconds > 0 ? gOneBoardSeconds : 1);
    }
    if (!lanesAtTheirCentres(boards[0])) state.SkipWithError("a lane missed its predicted delay");
    for (Board& board : boards) {
        quietly([&] { board.lib.reset(); });
        board.card->stop();
    }
}
BENCHMARK(OneBoard)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void TwoBoardsAtOnce(benchmark::State& state) {
    std::vector<Board> boards = {makeBoard(1), makeBoard(2)};
    for (auto _ : state) {
        gTwoBoardsSeconds = calibrateAtOnce(boards);
        if (gTwoBoardsSeconds < 0) state.SkipWithError("calibration failed");
        state.SetIterationTime(gTwoBoardsSeconds > 0 ? gTwoBoardsSeconds : 1);
    }
    for (const Board& board : boards)
        if (!lanesAtTheirCentres(board)) state.SkipWithError("a lane missed its predicted delay");
    for (Board& board : boards) {
        quietly([&] { board.lib.reset(); });
        board.card->stop();
    }
}
BENCHMARK(TwoBoardsAtOnce)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same run with its pauses skipped: the register traffic and the work
// of the sweep alone, the part of the wall time above the designed minimum
// that the board and the protocol cost.
void RegisterTrafficAlone(benchmark::State& state) {
    // A tester that answers at once, since nothing waits for it.
    std::vector<Board> boards = {makeBoard(3, [](const struct timespec&) {}, "doneDelayMs=0")};
    for (auto _ : state) {
        gRegisterTrafficSeconds = calibrateAtOnce(boards);
        if (gRegisterTrafficSeconds < 0) state.SkipWithError("calibration failed");
        state.SetIterationTime(gRegisterTrafficSeconds > 0 ? gRegisterTrafficSeconds : 1);
    }
    if (!lanesAtTheirCentres(boards[0])) state.SkipWithError("a lane missed its predicted delay");
    for (Board& board : boards) {
        quietly([&] { board.lib.reset(); });
        board.card->stop();
    }
}
BENCHMARK(RegisterTrafficAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void printRatios(const RatioReporter&) {
    if (gOneBoardSeconds > 0)
        summaryLine("calibration wall time, one board", gOneBoardSeconds, "s", "designed minimum",
                    kDesignedMinimumSeconds, "<= 1.02");
    if (gTwoBoardsSeconds > 0 && gOneBoardSeconds > 0)
        summaryLine("calibration wall time, two boards at once", gTwoBoardsSeconds, "s",
                    "one board alone", gOneBoardSeconds, "about 1");
    if (gOneBoardSeconds > 0)
        std::printf("one board: %.2f s, designed minimum %.2f s, ratio %.3f\n", gOneBoardSeconds,
                    kDesignedMinimumSeconds, gOneBoardSeconds / kDesignedMinimumSeconds);
    if (gTwoBoardsSeconds > 0 && gOneBoardSeconds > 0)
        std::printf("two boards at once: %.2f s, ratio %.3f to the designed minimum, %.3f to one "
                    "board\n",
                    gTwoBoardsSeconds, gTwoBoardsSeconds / kDesignedMinimumSeconds,
                    gTwoBoardsSeconds / gOneBoardSeconds);
    if (gRegisterTrafficSeconds > 0 && gOneBoardSeconds > 0)
        std::printf("register traffic alone (pauses skipped): %.2f s; one board against the designed "
                    "minimum plus it: ratio %.3f\n",
                    gRegisterTrafficSeconds,
                    gOneBoardSeconds / (kDesignedMinimumSeconds + gRegisterTrafficSeconds));
}

}  // namespace

QUARN_BENCH_MAIN(printRatios)
