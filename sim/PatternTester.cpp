// The pattern test verdict of one lane, from register values alone.
#include "PatternTester.h"

namespace marlo {
namespace sim {

// The first failed check decides the reason. The order matters: later steps index arrays and
// dereference values that earlier checks have proved valid.
PatternVerdict judgePatternTest(const PatternTesterInputs& in, const LaneWindows& windows)
{
    if (!in.channel || *in.channel >= LaneWindows::Channels)
        return {false, "no such channel"};
    const uint64_t channel = *in.channel;
    // A missing pattern counts as 0 and fails the next check; bits above 15 are ignored.
    const uint64_t pattern = in.pattern.value_or(0) & 0xFFFF;
    // Subtracting 1 and masking clears the lowest set bit: 0x0400 gives 0 and goes on, 0x0600
    // leaves 0x0400 and is refused.
    if (pattern == 0 || (pattern & (pattern - 1)) != 0)
        return {false, "the pattern has not exactly one bit set"};
    for (const auto& rail : in.power)
        if (!rail || *rail != 1)
            return {false, "ADC power is off"};
    if (!in.adcReset || *in.adcReset != 0)
        return {false, "the ADCs are held in reset"};

    // Two channels share an ADC: channel 5 uses adc[2] and, being odd, its B delays.
    const PatternTesterInputs::Adc& adc = in.adc[channel / 2];
    for (const auto* v : {&adc.dMode, &adc.invert, &adc.convert, &adc.reg0F, &adc.reg15, &adc.reg10, &adc.reg11})
        if (!*v)
            return {false, "the ADC's mode registers are missing from the map"};
    if (*adc.dMode != 3 || *adc.invert != 0 || *adc.convert != 0 || *adc.reg0F != 0x66 || *adc.reg15 != 1)
        return {false, "the ADC is not in test mode"};
    const uint64_t word = ((*adc.reg10 & 0xFF) << 8) | (*adc.reg11 & 0xFF);
    if (word != pattern)
        return {false, "the ADC's test word differs from the pattern"};

    unsigned bit = 0;
    // Ends because exactly one of the low 16 bits is set. For 0x0400 bit is 10, so lane is 5; the
    // highest possible lane is 7.
    while (!((pattern >> bit) & 1u))
        ++bit;
    const unsigned lane = bit / 2;
    const PatternTesterInputs::Value& delay = channel % 2 == 0 ? adc.delayA[lane] : adc.delayB[lane];
    if (!delay)
        return {false, "the lane's delay register is missing from the map"};
    if (!windows.passes(static_cast<unsigned>(channel), lane, static_cast<unsigned>(*delay)))
        return {false, "the delay lies outside the lane's window"};
    return {true, "passed"};
}

}  // namespace sim
}  // namespace marlo
