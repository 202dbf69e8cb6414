// The passing windows of the 64 ADC data lanes (8 channels x 8 lanes): at
// which of the 32 input delays the pattern tester sees the right bits.
// Drawn from a seed, so that a calibration has a known right answer.
#ifndef MARLO_SIM_LANEWINDOWS_H
#define MARLO_SIM_LANEWINDOWS_H

#include <cstdint>
#include <string>

namespace marlo {
namespace sim {

class LaneWindows {
public:
    static constexpr unsigned Channels = 8;
    static constexpr unsigned LanesPerChannel = 8;
    static constexpr unsigned Delays = 32;
    static constexpr int Failed = -1;

    // Most lanes pass over 8 to 20 consecutive delays at various positions
    // (some from delay 0, some up to delay 31); one lane is exactly 6 wide,
    // one exactly 5, one has no window, and two show a second eye (one of
    // them with two equally wide windows).
    explicit LaneWindows(uint64_t seed);

    // Bit d set: delay d passes.
    uint32_t passMask(unsigned channel, unsigned lane) const { return masks_[channel * LanesPerChannel + lane]; }
    bool passes(unsigned channel, unsigned lane, unsigned delay) const
    {
        return delay < Delays && ((passMask(channel, lane) >> delay) & 1u);
    }
    // The delay a calibration chooses, or Failed.
    int expectedDelay(unsigned channel, unsigned lane) const
    {
        return expectedDelayFor(passMask(channel, lane));
    }

    // The choice for one lane: runs of 6 or more consecutive passing delays
    // count; the longest wins (the lowest on a tie); its centre is
    // start + (stop - start) / 2 in integers, where a run that reaches
    // delay 31 counts its stop as 30. No such run: Failed.
    static int expectedDelayFor(uint32_t passMask);
    // Longest qualifying run (start, length), length 0 when none.
    static void longestRun(uint32_t passMask, int& start, int& length);
    // 32 characters, '#' for a passing delay and '.' for a failing one.
    static std::string picture(uint32_t passMask);

private:
    uint32_t masks_[Channels * LanesPerChannel];
};

}  // namespace sim
}  // namespace marlo

#endif
