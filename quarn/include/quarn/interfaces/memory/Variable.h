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
// All indexes are -1 (the whole value) for plain variables; numValues > 0
// makes a list variable whose element i holds valueBits bits at
// i * valueStride bits.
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

    // Move the offset down by `shift` bytes (bit offsets grow by shift * 8)
    // and use `minSize` as the smallest transaction: the bytes read or
    // written for this variable are widened to multiples of minSize.
    void shiftOffsetDown(uint32_t shift, uint32_t minSize);

    // Refresh the shadow from the bus (no-op for WO).
    void read();

    // One line "path = value\n" that the configuration loader reads back;
    // values it cannot load (text, raw bytes) as a comment line
    // "# path = 'text'\n". read: refresh from the bus first.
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
    std::unique_ptr<Impl> impl_;
};

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn

#endif
