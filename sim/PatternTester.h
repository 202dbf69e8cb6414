// The board's ADC pattern tester: whether one test of a lane passes, judged
// from the values of the registers the test depends on and the lane's
// passing window. A pure function: no board, no card, no clock.
#ifndef MARLO_SIM_PATTERNTESTER_H
#define MARLO_SIM_PATTERNTESTER_H

#include <cstdint>
#include <optional>

#include "LaneWindows.h"

namespace marlo {
namespace sim {

// Register values; empty where the address map has no such register.
struct PatternTesterInputs {
    static constexpr unsigned Adcs = 4;
    static constexpr unsigned PowerRails = 5;
    static constexpr unsigned LanesPerAdc = 8;
    using Value = std::optional<uint64_t>;

    struct Adc {
        Value dMode, invert, convert;     // AdcReadout[n]
        Value reg0F, reg10, reg11, reg15;  // AdcConfig[n].AdcReg_0x00..
        Value delayA[LanesPerAdc], delayB[LanesPerAdc];
    };

    Value channel, pattern;   // AdcPatternTester.Channel, .Pattern
    Value power[PowerRails];  // SystemRegs: AvccEn0, AvccEn1, A0p3V3En, A1p3V3En, Ap1V8En
    Value adcReset;           // SystemRegs.AdcReset
    Adc adc[Adcs];
};

struct PatternVerdict {
    bool passed;
    const char* reason;   // "passed" or why the test fails
};

// A test of channel `channel`, lane = (the one bit set in `pattern`) / 2,
// passes only with every power rail at 1, AdcReset 0, the channel's ADC
// (channel / 2) in test mode (DMode 3, Invert 0, Convert 0, 0x000F = 0x66,
// 0x0015 = 1), its test word 0x0010 << 8 | 0x0011 equal to the pattern, and
// the lane's delay (A lanes for even channels, B for odd) in the window.
PatternVerdict judgePatternTest(const PatternTesterInputs& in, const LaneWindows& windows);

}  // namespace sim
}  // namespace marlo

#endif
