// What a value means to a register of a given value model and width: does
// it fit, and does a read-back equal it as the register holds it.
//
// Integer registers (UInt, Int) keep bitTotal bits. A value fits a UInt
// register of n bits when it lies in -2^(n-1) to 2^n - 1 (a negative value is
// written as its two's complement, so -1 sets all n bits; an unsigned 64-bit
// value whose upper bits only repeat bit n-1 is the same negative number);
// it fits an Int register when it lies in -2^(n-1) to 2^(n-1) - 1. Floating
// values are truncated toward zero first; NaN and infinities fit no integer
// register. Other models take any value here and leave the judgement to the
// framework.
#ifndef REGISTER_VALUE_H
#define REGISTER_VALUE_H

#include <cstdint>

namespace registervalue {

bool fits(uint32_t modelId, uint32_t bitTotal, bool value);
bool fits(uint32_t modelId, uint32_t bitTotal, long value);
bool fits(uint32_t modelId, uint32_t bitTotal, unsigned long value);
bool fits(uint32_t modelId, uint32_t bitTotal, double value);
bool fits(uint32_t modelId, uint32_t bitTotal, float value);

// What an operator's number (a shell command, a line of a configuration
// file) means to a register: a flag takes 0 or 1, an integer register a
// whole number that fits, NaN and infinities only a floating-point
// register, a Float register a finite value only within its range. The
// other models take any value here.
enum class Meaning { Value, NotAFlag, NotWhole, OutOfRange, NotFinite };
Meaning meaningOf(uint32_t modelId, uint32_t bitTotal, double value);

// True when the read-back equals the written value as the register holds
// it: integers compared in the register's low bitTotal bits, floating
// values exactly except that NaN equals NaN.
bool same(uint32_t modelId, uint32_t bitTotal, bool written, bool readBack);
bool same(uint32_t modelId, uint32_t bitTotal, long written, long readBack);
bool same(uint32_t modelId, uint32_t bitTotal, unsigned long written, unsigned long readBack);
bool same(uint32_t modelId, uint32_t bitTotal, double written, double readBack);
bool same(uint32_t modelId, uint32_t bitTotal, float written, float readBack);

}  // namespace registervalue

#endif
