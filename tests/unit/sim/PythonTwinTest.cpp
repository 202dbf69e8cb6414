// tools/marlosim.py computes what the board sends: the same windows,
// expected delays, samples and integrals.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "EventBuilder.h"
#include "LaneWindows.h"

using namespace marlo::sim;

namespace {

// Runs the script through the shell and returns its standard output. A failed start or a nonzero
// exit status is recorded as a test failure, not thrown, and the text read so far is still
// returned.
std::string runTwin(const std::string& args)
{
    const std::string command = std::string(MARLO_PYTHON) + " " + MARLO_TWIN + " " + args;
    FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr) << command;
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // When popen failed there is nothing to close, and -1 makes this check fail too.
    EXPECT_EQ(p ? pclose(p) : -1, 0) << command;
    return out;
}

}  // namespace

TEST(SimPythonTwin, WindowsAndExpectedDelays)
{
    // The 64 lines, one per channel and lane, are compared as one text, so spacing and wording
    // have to match the script's output exactly.
    for (uint64_t seed : {1ull, 11ull, 0xDEADBEEFull}) {
        SCOPED_TRACE(seed);
        LaneWindows windows(seed);
        std::ostringstream expected;
        for (unsigned ch = 0; ch < 8; ++ch)
            for (unsigned lane = 0; lane < 8; ++lane) {
                const int d = windows.expectedDelay(ch, lane);
                expected << "ch " << ch << " lane " << lane << "  " << LaneWindows::picture(windows.passMask(ch, lane))
                         << "  " << (d == LaneWindows::Failed ? "FAILED" : "expected " + std::to_string(d)) << "\n";
            }
        EXPECT_EQ(runTwin("windows --seed " + std::to_string(seed)), expected.str());
    }
}

TEST(SimPythonTwin, SamplesAndIntegrals)
{
    struct Case {
        uint64_t event;
        unsigned channel;
        uint32_t samples, baseline;
    };
    // The events include one beyond 32 bits (1 << 40), and the sample counts go from 4096 down to
    // 9.
    const Case cases[] = {{0, 0, 4096, 1000}, {123456789, 7, 100, 65000}, {1ull << 40, 3, 9, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        const std::string opts = " --samples " + std::to_string(c.samples) + " --baseline " + std::to_string(c.baseline);
        std::ostringstream wave, integrals;
        for (uint32_t i = 0; i < c.samples; ++i)
            wave << (i ? " " : "") << EventBuilder::sample(c.event, c.channel, i, c.samples, c.baseline);
        // The integral command prints all eight channels of the event, so the case's channel
        // matters to the waveform alone.
        for (unsigned ch = 0; ch < 8; ++ch)
            integrals << (ch ? " " : "") << EventBuilder::integral(c.event, ch, c.samples, c.baseline);
        EXPECT_EQ(runTwin("waveform " + std::to_string(c.event) + " " + std::to_string(c.channel) + opts),
                  wave.str() + "\n");
        EXPECT_EQ(runTwin("integral " + std::to_string(c.event) + opts), integrals.str() + "\n");
    }
}
