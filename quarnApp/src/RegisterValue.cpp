// What a value means to a register of a given value model and width.
#include "RegisterValue.h"

#include <cfloat>
#include <cmath>

#include "quarn/interfaces/memory/Variable.h"

namespace memory = quarn::interfaces::memory;

namespace registervalue {

namespace {

bool isInteger(uint32_t modelId)
{
    return modelId == memory::UInt || modelId == memory::Int;
}

// Integer registers narrower than 64 bits; wider or empty ones are the
// framework's to judge.
bool narrowInteger(uint32_t modelId, uint32_t bitTotal)
{
    return isInteger(modelId) && bitTotal > 0 && bitTotal < 64;
}

// The range of a narrow integer register, with the UInt range's top as an
// unsigned number.
struct Range {
    int64_t lowest;
    uint64_t highest;
};

Range rangeOf(uint32_t modelId, uint32_t bitTotal)
{
    const int64_t lowest = -(int64_t(1) << (bitTotal - 1));
    const uint64_t highest = modelId == memory::UInt ? (uint64_t(1) << bitTotal) - 1
                                                     : (uint64_t(1) << (bitTotal - 1)) - 1;
    return {lowest, highest};
}

bool fitsSigned(uint32_t modelId, uint32_t bitTotal, int64_t value)
{
    if (!narrowInteger(modelId, bitTotal))
        return true;
    const Range range = rangeOf(modelId, bitTotal);
    return value < 0 ? value >= range.lowest : static_cast<uint64_t>(value) <= range.highest;
}

bool fitsFloating(uint32_t modelId, uint32_t bitTotal, double value)
{
    if (!isInteger(modelId))
        return true;
    if (!std::isfinite(value))
        return false;
    const double truncated = std::trunc(value);
    if (!narrowInteger(modelId, bitTotal)) {
        // 64 bits: what the unsigned or signed 64-bit range holds.
        return modelId == memory::UInt ? truncated >= -0x1p63 && truncated < 0x1p64
                                       : truncated >= -0x1p63 && truncated < 0x1p63;
    }
    const Range range = rangeOf(modelId, bitTotal);
    return truncated >= static_cast<double>(range.lowest) &&
           truncated <= static_cast<double>(range.highest);
}

uint64_t widthMask(uint32_t bitTotal)
{
    return bitTotal >= 64 ? ~uint64_t(0) : (uint64_t(1) << bitTotal) - 1;
}

bool sameBits(uint32_t modelId, uint32_t bitTotal, uint64_t written, uint64_t readBack)
{
    if (!narrowInteger(modelId, bitTotal))
        return written == readBack;
    return ((written ^ readBack) & widthMask(bitTotal)) == 0;
}

}  // namespace

bool fits(uint32_t, uint32_t, bool)
{
    return true;
}

bool fits(uint32_t modelId, uint32_t bitTotal, long value)
{
    return fitsSigned(modelId, bitTotal, value);
}

bool fits(uint32_t modelId, uint32_t bitTotal, unsigned long value)
{
    if (!narrowInteger(modelId, bitTotal))
        return true;
    // An unsigned value whose upper bits repeat the sign bit of the
    // register's width is a sign-extended negative number.
    if (modelId == memory::UInt && value <= rangeOf(modelId, bitTotal).highest)
        return true;
    return fitsSigned(modelId, bitTotal, static_cast<int64_t>(value));
}

bool fits(uint32_t modelId, uint32_t bitTotal, double value)
{
    return fitsFloating(modelId, bitTotal, value);
}

bool fits(uint32_t modelId, uint32_t bitTotal, float value)
{
    return fitsFloating(modelId, bitTotal, value);
}

Meaning meaningOf(uint32_t modelId, uint32_t bitTotal, double value)
{
    switch (modelId) {
    case memory::Bool:
        return value == 0.0 || value == 1.0 ? Meaning::Value : Meaning::NotAFlag;
    case memory::UInt:
    case memory::Int:
        if (!std::isfinite(value))
            return Meaning::NotFinite;
        if (value != std::trunc(value))
            return Meaning::NotWhole;
        return fitsFloating(modelId, bitTotal, value) ? Meaning::Value : Meaning::OutOfRange;
    case memory::Fixed:
        return std::isfinite(value) ? Meaning::Value : Meaning::NotFinite;
    case memory::Float:
        // A finite value beyond the float range would be written as infinite.
        return !std::isfinite(value) || std::fabs(value) <= FLT_MAX ? Meaning::Value
                                                                     : Meaning::OutOfRange;
    default:
        return Meaning::Value;
    }
}

bool same(uint32_t, uint32_t, bool written, bool readBack)
{
    return written == readBack;
}

bool same(uint32_t modelId, uint32_t bitTotal, long written, long readBack)
{
    return sameBits(modelId, bitTotal, static_cast<uint64_t>(written),
                    static_cast<uint64_t>(readBack));
}

bool same(uint32_t modelId, uint32_t bitTotal, unsigned long written, unsigned long readBack)
{
    return sameBits(modelId, bitTotal, written, readBack);
}

bool same(uint32_t, uint32_t, double written, double readBack)
{
    return written == readBack || (std::isnan(written) && std::isnan(readBack));
}

bool same(uint32_t, uint32_t, float written, float readBack)
{
    return written == readBack || (std::isnan(written) && std::isnan(readBack));
}

}  // namespace registervalue
