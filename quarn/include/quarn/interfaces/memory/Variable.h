// A register variable: a named bit field of a block with a value model.
#ifndef QUARN_INTERFACES_MEMORY_VARIABLE_H
#define QUARN_INTERFACES_MEMORY_VARIABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn {
namespace interfaces {
namespace memory {

class Block;
class Variable;
using VariablePtr = std::shared_ptr<Variable>;

// Value-model numbers (modelId()).
enum : uint32_t {
    PyFunc = 0,
    Bytes  = 1,
    UInt   = 2,
    Int    = 3,
    Bool   = 4,
    String = 5,
    Float  = 6,
    Double = 7,
    Fixed  = 8,
    Custom = 128,
};

// Bits: the variable's value is assembled from the pieces (bitOffset[i],
// bitSize[i]) in list order, the first piece giving the lowest bits; bit
// offsets count from bit 0 of the byte at offset(), little-endian across
// bytes. byteReverse swaps the byte order of the assembled value.
//
// Models: UInt (unsigned, bitTotal bits), Int (two's complement, sign
// extended from bitTotal), Bool (non-zero is true), String (bytes as text,
// NUL padded), Float (IEEE 32-bit), Double (IEEE 64-bit), Fixed (signed
// two's complement with binPoint fractional bits), Bytes (raw).
//
// Every typed get reads the register from the bus first (not for WO: a
// write-only register returns its shadow); every set writes it. A set of an
// RO variable, a conversion without meaning (a number from a String, a
// string that is no number) or a value outside [minimum, maximum] when both
// bounds are set throws GeneralError naming the variable. Numeric sets keep
// the low bitTotal bits of the converted value.
//
// Range check: only when minimum and maximum are both non-zero and differ;
// the value given to a numeric set must lie in [minimum, maximum].
//
// Conversions between numeric models (UInt, Int, Bool, Float, Double, Fixed):
//   - gets return the number the register holds, in the asked type: getDouble
//     of a UInt is its value, getUInt/getInt of a Float, Double or Fixed
//     truncate toward zero, getBool is "value != 0" (a NaN is true);
//   - a get whose type cannot hold the value throws: a negative value to
//     getUInt, a value beyond int64 to getInt, NaN or infinity to an integer;
//   - integer sets (setInt, setUInt, setBool) on UInt and Int keep the low
//     bitTotal bits of the 64-bit two's complement pattern (setInt(-1) on a
//     UInt16 writes 0xffff); setDouble/setFloat truncate toward zero first
//     (NaN, infinity or a value beyond 64 bits throws);
//   - a set of a Bool writes 1 for any non-zero value, 0 otherwise;
//   - a set of a Fixed rounds to the nearest step of 2^-binPoint and throws
//     when the result does not fit bitTotal signed bits;
//   - Float needs bitTotal 32 and Double 64; other widths throw on access.
// String: getString returns the text up to the first NUL; setString writes
// the text NUL padded (longer than byteSize throws). A numeric get or set
// of a String throws GeneralError naming the variable. getString of a
// numeric model gives its decimal text (Float/Double/Fixed: the shortest
// text that reads back exactly); setString of a numeric model parses a
// number (integers with 0x/0 prefixes, or anything strtod reads; Bool also
// True/False) and throws for text that is no number. Bytes, other models
// and a UInt wider than 64 bits (a git hash) read and write as hexadecimal
// text "0x..." (most significant byte first); numeric gets of such a wide
// UInt throw instead of losing bits, and its dump is a comment line.
//
// All indexes are -1 (the whole value) for plain variables; numValues > 0
// makes a list variable whose element i holds valueBits bits at
// bitOffset[0] + i * valueStride bits. On a list variable, index -1 is only
// meaningful for getString ("[a, b, c]"); an index outside the list, or
// an index >= 0 on a plain variable, throws. RetryCount repeats a failed
// bus transaction that many more times before the error is thrown.
//
// verifyEn() only reports the Verify column: the framework never reads a
// write back by itself.
//
// Geometry: every bit a variable covers (pieces and list elements) lies
// within the largest block (Block::MaxSize bytes from offset()); list
// elements of more than one value do not overlap (valueStride >=
// valueBits). create() and shiftOffsetDown() throw GeneralError otherwise,
// before anything is allocated for the variable.
class Variable {
public:
    static VariablePtr create(std::string name, std::string mode, double minimum,
                              double maximum, uint64_t offset,
                              std::vector<uint32_t> bitOffset,
                              std::vector<uint32_t> bitSize, bool overlapEn,
                              bool verify, bool bulkOpEn, bool updateNotify,
                              uint32_t modelId, bool byteReverse, bool bitReverse,
                              uint32_t binPoint, uint32_t numValues,
                              uint32_t valueBits, uint32_t valueStride,
                              uint32_t retryCount);
    virtual ~Variable();

    const std::string& name() const;
    const std::string& path() const;   // same text as name()
    const std::string& mode() const;   // "RO", "RW" or "WO"
    uint32_t modelId() const;
    uint32_t bitTotal() const;         // sum of bitSize
    uint32_t byteSize() const;         // bytes that hold bitTotal bits
    uint64_t offset() const;
    double minimum() const;
    double maximum() const;
    bool verifyEn() const;
    uint32_t binPoint() const;
    uint32_t numValues() const;
    const std::vector<uint32_t>& bitOffset() const;
    const std::vector<uint32_t>& bitSize() const;
    // Bits from bit 0 of the byte at offset() to the end of the last bit the
    // variable covers (all list elements included).
    uint64_t bitSpan() const;

    // Move the offset down by `shift` bytes (bit offsets grow by shift * 8)
    // and use `minSize` as the smallest transaction: the bytes read or
    // written for this variable are widened to multiples of minSize.
    void shiftOffsetDown(uint32_t shift, uint32_t minSize);

    // Refresh the shadow from the bus (no-op for WO).
    void read();

    // One line "path = value\n" that the configuration loader reads back
    // (strtod): UInt as 0x hexadecimal, Int decimal, Bool 1 or 0, Float,
    // Double and Fixed as the shortest exact decimal text. Values it cannot
    // load (String, Bytes, lists, other models) as a comment line
    // "# path = 'text'\n" (newlines in the text written as \n).
    // read: refresh from the bus first (never for WO: the shadow is dumped).
    std::string getDumpValue(bool read);

    bool getBool(int index = -1);
    void setBool(const bool& value, int index = -1);
    int64_t getInt(int index = -1);
    void setInt(const int64_t& value, int index = -1);
    uint64_t getUInt(int index = -1);
    void setUInt(const uint64_t& value, int index = -1);
    float getFloat(int index = -1);
    void setFloat(const float& value, int index = -1);
    double getDouble(int index = -1);
    void setDouble(const double& value, int index = -1);
    std::string getString(int index = -1);
    void setString(const std::string& value, int index = -1);

    // Overloads by type; setValue copies the value and hands the setter a
    // reference to the copy.
    void getValue(bool& value, int index = -1) { value = getBool(index); }
    void getValue(int64_t& value, int index = -1) { value = getInt(index); }
    void getValue(uint64_t& value, int index = -1) { value = getUInt(index); }
    void getValue(float& value, int index = -1) { value = getFloat(index); }
    void getValue(double& value, int index = -1) { value = getDouble(index); }
    void getValue(std::string& value, int index = -1) { value = getString(index); }
    void setValue(bool value, int index = -1) { setBool(value, index); }
    void setValue(int64_t value, int index = -1) { setInt(value, index); }
    void setValue(uint64_t value, int index = -1) { setUInt(value, index); }
    void setValue(float value, int index = -1) { setFloat(value, index); }
    void setValue(double value, int index = -1) { setDouble(value, index); }
    void setValue(std::string value, int index = -1) { setString(value, index); }

    // A set followed by a get of the same value in the same type, in one
    // exchange with the bus: the read request goes out right behind the
    // write, without waiting for the write's answer (Block::writeThenRead).
    // Throws GeneralError when the set fails; ReadBackError when the set went
    // through and the read-back failed or gave a value the type cannot hold.
    // A WO variable is written and gives its shadow back, as a get does.
    void setValueReadBack(bool value, bool& readBack, int index = -1);
    void setValueReadBack(int64_t value, int64_t& readBack, int index = -1);
    void setValueReadBack(uint64_t value, uint64_t& readBack, int index = -1);
    void setValueReadBack(float value, float& readBack, int index = -1);
    void setValueReadBack(double value, double& readBack, int index = -1);

    // Set by Block::addVariables.
    void setBlock(Block* block, uint32_t blockOffset);
    Block* block() const;

protected:
    Variable(std::string name, std::string mode, double minimum, double maximum,
             uint64_t offset, std::vector<uint32_t> bitOffset,
             std::vector<uint32_t> bitSize, bool overlapEn, bool verify,
             bool bulkOpEn, bool updateNotify, uint32_t modelId, bool byteReverse,
             bool bitReverse, uint32_t binPoint, uint32_t numValues,
             uint32_t valueBits, uint32_t valueStride, uint32_t retryCount);

private:
    struct Impl;
    static void checkSpan(const Impl& v);
    std::unique_ptr<Impl> impl_;
};

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn

#endif
