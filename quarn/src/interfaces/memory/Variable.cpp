/*
 * Translates between typed values and the bits of a register held in a Block. A get takes whole
 * bytes from the bus or the shadow, picks out the variable's bits as little-endian value bytes,
 * decodes these to a Number and converts that to the caller's type. A set runs the other way and
 * gives the block a mask, so that neighbouring bits keep their shadow values. Text and values too
 * wide for a Number work on the value bytes directly. Bus and shadow accesses need the variable to
 * be attached to a block first, and throw otherwise.
 */
#include "quarn/interfaces/memory/Variable.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "quarn/GeneralError.h"
#include "quarn/interfaces/memory/ReadBackError.h"
#include "quarn/interfaces/memory/Block.h"

namespace quarn {
namespace interfaces {
namespace memory {

namespace {

// One run of bits of a value, counted from bit 0 of the variable's offset.
struct Piece {
    // A run with bit 3 and size 4 covers bits 3 to 6.
    uint32_t bit;
    uint32_t size;
};

// A value in the widest form of its kind.
struct Number {
    // Tells which one of u, i and d holds the value; the other two stay 0. Code that reads a
    // Number has to look at kind first.
    enum Kind { Unsigned, Signed, Real } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0.0;

    static Number ofUnsigned(uint64_t v) { Number n{Unsigned}; n.u = v; return n; }
    static Number ofSigned(int64_t v) { Number n{Signed}; n.i = v; return n; }
    static Number ofReal(double v) { Number n{Real}; n.d = v; return n; }

    // Integers beyond 2^53 can lose their low bits here: 2^53 + 1 becomes 2^53. Range checks and
    // sets of Float, Double and Fixed all go through this conversion.
    double asDouble() const {
        return kind == Unsigned ? static_cast<double>(u)
             : kind == Signed   ? static_cast<double>(i) : d;
    }
    bool nonZero() const { return kind == Unsigned ? u != 0 : kind == Signed ? i != 0 : d != 0.0; }
};

const char* modelName(uint32_t model) {
    switch (model) {
        case PyFunc: return "PyFunc";
        case Bytes:  return "Bytes";
        case UInt:   return "UInt";
        case Int:    return "Int";
        case Bool:   return "Bool";
        case String: return "String";
        case Float:  return "Float";
        case Double: return "Double";
        case Fixed:  return "Fixed";
        case Custom: return "Custom";
        default:     return "Invalid";
    }
}

// Models that have a Number form. The others are handled as value bytes, String as text and the
// rest in hexadecimal.
bool isNumericModel(uint32_t model) {
    return model == UInt || model == Int || model == Bool || model == Float || model == Double ||
           model == Fixed;
}

// Bits count from the least significant bit of byte 0, so bit 13 is bit 5 of byte 1.
inline bool getBit(const uint8_t* bytes, uint64_t bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1; }
// Sets a bit but cannot clear one, so the target must start out zeroed.
inline void setBit(uint8_t* bytes, uint64_t bit) { bytes[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7)); }

// A shift by 64 is undefined for a 64-bit type, hence the separate case. Five bits give 0x1f.
uint64_t lowMask(uint32_t bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

int64_t signExtend(uint64_t raw, uint32_t bits) {
    if (bits == 0 || bits >= 64) return static_cast<int64_t>(raw);
    uint64_t sign = 1ull << (bits - 1);
    raw &= lowMask(bits);
    // Flipping the sign bit and subtracting it copies it upwards. For 4 bits, 0xD ^ 8 = 5 and 5 -
    // 8 = -3, while 0x5 ^ 8 = 13 and 13 - 8 = 5 again.
    return static_cast<int64_t>((raw ^ sign) - sign);
}

// Shortest decimal text that strtod turns back into the same value.
std::string shortestText(double value, bool single) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[40];
    // 17 significant digits identify any IEEE double, so the loop finds a match by then. Comparing
    // as float lets a Float of 0.1 stop at "0.1"; compared as a double it would run on to
    // 0.10000000149011612.
    for (int precision = 1; precision <= 17; ++precision) {
        snprintf(text, sizeof(text), "%.*g", precision, value);
        double back = strtod(text, nullptr);
        if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value) break;
    }
    return text;
}

// Bytes as one hexadecimal number, most significant (last) byte first.
std::string hexText(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    // The test comes before the decrement, so the unsigned index stops after 0. The bytes {0x34,
    // 0x12} give 0x1234, and leading zeros stay.
    for (size_t k = bytes.size(); k-- > 0;) {
        text += digits[bytes[k] >> 4];
        text += digits[bytes[k] & 15];
    }
    if (bytes.empty()) text += '0';
    return text;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but white space comes back empty.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// State and conversions behind Variable. The constructor fills this by aggregate initialization,
// so the members up to retryCount must stay in the order of its list. A new member with a default
// belongs after them.
struct Variable::Impl {
    std::string name;
    std::string mode;
    double minimum, maximum;
    uint64_t offset;
    std::vector<uint32_t> bitOffset, bitSize;
    bool overlapEn, verify, bulkOpEn, updateNotify;
    uint32_t modelId;
    bool byteReverse, bitReverse;
    // numValues 0 means one single value. Above 0 the variable is a list whose elements are
    // valueBits wide and start valueStride bits apart, counted from bitOffset[0]. retryCount is
    // the number of further attempts after the first.
    uint32_t binPoint, numValues, valueBits, valueStride, retryCount;
    uint32_t bitTotal = 0;
    // Unit in bytes to which bus accesses are widened, set by shiftOffsetDown().
    uint32_t minSize = 1;
    // Not owned. Block::addVariables() sets it and the block's destructor resets it to null.
    Block* block = nullptr;
    uint32_t blockOffset = 0;

    // Returns the error instead of throwing it, so that call sites show the throw and the compiler
    // sees the path end. The implicit this is argument 1 for the format attribute, hence 2 and 3.
    // Text beyond 511 characters is cut off.
    GeneralError fail(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
        char text[512];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        return GeneralError("Variable", "'" + name + "': " + text);
    }

    bool isList() const { return numValues > 0; }

    // The bits of the selected value, in value order.
    std::vector<Piece> pieces(int index) const {
        std::vector<Piece> result;
        if (index < 0) {
            // The pieces join in list order, the first one giving the lowest bits of the value.
            for (size_t k = 0; k < bitSize.size(); ++k) result.push_back({bitOffset[k], bitSize[k]});
        } else {
            // With bitOffset[0] = 4, a stride of 8 and 6-bit values, element 2 is the 6 bits from
            // bit 20 on.
            result.push_back({bitOffset[0] + static_cast<uint32_t>(index) * valueStride, valueBits});
        }
        return result;
    }

    uint32_t bitsOf(int index) const { return index < 0 ? bitTotal : valueBits; }

    // [lo, hi) bits that a bus access for `index` must cover; -1 covers all.
    void span(int index, uint64_t& lo, uint64_t& hi) const {
        // Starting from the largest lo and the smallest hi lets the first cover() set both.
        lo = std::numeric_limits<uint64_t>::max();
        hi = 0;
        auto cover = [&](uint64_t bit, uint64_t size) {
            lo = std::min(lo, bit);
            hi = std::max(hi, bit + size);
        };
        if (index >= 0) {
            cover(bitOffset[0] + static_cast<uint64_t>(index) * valueStride, valueBits);
            return;
        }
        for (size_t k = 0; k < bitSize.size(); ++k) cover(bitOffset[k], bitSize[k]);
        // The first element's start and the last one's end enclose those in between. Four 6-bit
        // values with a stride of 8 from bit 0 on end at 3 * 8 + 6 = 30.
        if (isList()) cover(bitOffset[0] + static_cast<uint64_t>(numValues - 1) * valueStride, valueBits);
    }

    // Index -1 stands for the whole variable. For a list, text() is the caller that allows it;
    // numbers and sets need one element.
    void checkIndex(int index, bool wholeListAllowed) const {
        if (index < -1) throw fail("index %d is invalid", index);
        if (!isList() && index >= 0) throw fail("index %d given for a variable that is no list", index);
        if (isList() && index >= static_cast<int>(numValues))
            throw fail("index %d outside the list of %u values", index, numValues);
        if (isList() && index < 0 && !wholeListAllowed)
            throw fail("a list of %u values needs an element index", numValues);
    }

    // RO is the only mode that refuses a set. WO does not refuse a get, which is answered from the
    // shadow.
    void checkWritable() const {
        if (mode == "RO") throw fail("set refused: the variable is read-only (RO)");
    }

    void checkBlock() const {
        if (!block) throw fail("the variable belongs to no block");
    }

    void checkRange(double value) const {
        // The limits count only if both are nonzero and they differ; otherwise every value passes.
        // NaN needs its own test, because both comparisons are false for it.
        if (minimum != 0.0 && maximum != 0.0 && minimum != maximum &&
            (value < minimum || value > maximum || std::isnan(value)))
            throw fail("value %.17g outside the range [%.17g, %.17g]", value, minimum, maximum);
    }

    // Block-relative byte range of a bus access for `index`.
    void accessRange(int index, uint32_t& first, uint32_t& count) const {
        // With blockOffset 2, bits 4 to 19 and a minSize of 4, the bits lie in bytes 2 to 4.
        // Widening to whole units makes that bytes 0 to 7, so first is 0 and count is 8.
        uint64_t lo, hi;
        span(index, lo, hi);
        uint64_t byteLo = blockOffset + lo / 8;
        uint64_t byteHi = blockOffset + (hi + 7) / 8;
        uint64_t unit = minSize ? minSize : 1;
        // The units count from the start of the block, not from the device address.
        uint64_t start = byteLo - byteLo % unit;
        // Rounding up could pass the end of a block whose size is no multiple of the unit, so the
        // end is clipped to the block.
        uint64_t end = std::min<uint64_t>((byteHi + unit - 1) / unit * unit, block->size());
        first = static_cast<uint32_t>(start);
        count = static_cast<uint32_t>(end - start);
    }

    // Runs op until it succeeds or retryCount further attempts are used up; a retryCount of 2
    // allows three tries, and the last error goes to the caller. Only a GeneralError leads to
    // another try. Since op can run several times, it must not use up what it captures.
    template <class Op>
    void withRetries(Op op) const {
        for (uint32_t attempt = 0;; ++attempt) {
            try {
                op();
                return;
            } catch (const GeneralError&) {
                if (attempt >= retryCount) throw;
            }
        }
    }

    // Bus image of the access range of `index`; from the bus unless WO or !fromBus.
    std::vector<uint8_t> image(int index, bool fromBus, uint32_t& first) const {
        checkBlock();
        uint32_t count;
        accessRange(index, first, count);
        std::vector<uint8_t> raw(count);
        // The shadow holds what was last written or read through the block, and 0 before that.
        if (fromBus && mode != "WO")
            withRetries([&] { block->readBytes(first, count, raw.data()); });
        else
            block->shadowBytes(first, count, raw.data());
        return raw;
    }

    // The value bytes of `index`, little-endian, bitsOf(index) bits.
    std::vector<uint8_t> fetch(int index, bool fromBus) const {
        uint32_t first;
        std::vector<uint8_t> raw = image(index, fromBus, first);
        return extract(index, raw, first);
    }

    // The value bytes of `index` out of a bus image that starts at the
    // block-relative byte `first`.
    std::vector<uint8_t> extract(int index, const std::vector<uint8_t>& raw, uint32_t first) const {
        uint32_t bits = bitsOf(index);
        std::vector<uint8_t> value((bits + 7) / 8, 0);
        uint64_t base = static_cast<uint64_t>(blockOffset - first) * 8;
        uint64_t out = 0;
        for (const Piece& piece : pieces(index)) {
            uint64_t in = base + piece.bit;
            // Whole bytes on byte boundaries at both ends are copied in one go, with the same
            // result as the bit loop below.
            if (in % 8 == 0 && out % 8 == 0 && piece.size % 8 == 0) {
                std::memcpy(value.data() + out / 8, raw.data() + in / 8, piece.size / 8);
                out += piece.size;
                continue;
            }
            // out runs on from piece to piece. Pieces of 4 bits at bit 4 and 2 bits at bit 0 give
            // a 6-bit value: its bits 0 to 3 come from register bits 4 to 7, its bits 4 and 5 from
            // register bits 0 and 1.
            for (uint32_t k = 0; k < piece.size; ++k, ++in, ++out)
                if (getBit(raw.data(), in)) setBit(value.data(), out);
        }
        reorder(value, bits);
        return value;
    }

    // Write the value bytes of `index` (bitsOf(index) bits) into the block.
    // With `readBack`, the register is read back in the same exchange and
    // its value bytes land there (a WO register gives its shadow).
    void store(int index, std::vector<uint8_t> value,
               std::vector<uint8_t>* readBack = nullptr) const {
        checkBlock();
        uint32_t bits = bitsOf(index);
        // A short value is filled up with zero bytes, so a short text also clears the rest of its
        // register. This has to come before the reordering, which works on the full width.
        value.resize((bits + 7) / 8, 0);
        reorder(value, bits);   // both reorderings are their own inverse
        uint32_t first, count;
        accessRange(index, first, count);
        std::vector<uint8_t> in(count, 0), mask(count, 0);
        uint64_t base = static_cast<uint64_t>(blockOffset - first) * 8;
        uint64_t from = 0;
        for (const Piece& piece : pieces(index)) {
            uint64_t to = base + piece.bit;
            for (uint32_t k = 0; k < piece.size; ++k, ++to, ++from) {
                if (getBit(value.data(), from)) setBit(in.data(), to);
                // Marked for zero bits too; otherwise the block would keep the old shadow bit and
                // a 1 could not be cleared.
                setBit(mask.data(), to);
            }
        }
        if (!readBack || mode == "WO") {
            withRetries([&] { block->writeBytes(first, count, in.data(), mask.data()); });
            // Takes the shadow that writeBytes() has just updated, without another bus access.
            if (readBack) *readBack = fetch(index, false);
            return;
        }
        std::vector<uint8_t> raw(count);
        // Another attempt repeats the whole exchange, the write included.
        withRetries([&] { block->writeThenRead(first, count, in.data(), mask.data(), raw.data()); });
        *readBack = extract(index, raw, first);
    }

    void reorder(std::vector<uint8_t>& value, uint32_t bits) const {
        if (bitReverse) {
            std::vector<uint8_t> reversed(value.size(), 0);
            // Mirrors only the value's own bits, so the padding at the top of the last byte stays
            // 0: a 12-bit 0x001 becomes 0x800.
            for (uint32_t k = 0; k < bits; ++k)
                if (getBit(value.data(), k)) setBit(reversed.data(), bits - 1 - k);
            value.swap(reversed);
        }
        if (byteReverse) std::reverse(value.begin(), value.end());
    }

    void checkWidth(uint32_t bits) const {
        if (modelId == Float && bits != 32) throw fail("a Float needs 32 bits, this one has %u", bits);
        if (modelId == Double && bits != 64) throw fail("a Double needs 64 bits, this one has %u", bits);
        // Needed because numberOf() and encode() collect the value in one 64-bit word. A wider
        // UInt is still open to text access, which takes it as hexadecimal.
        if (bits > 64) throw fail("%u bits do not fit a 64-bit number", bits);
    }

    Number decode(int index, bool fromBus) const {
        if (!isNumericModel(modelId))
            throw fail("a %s variable has no numeric value", modelName(modelId));
        // Index and width are checked before the fetch, so a refused call causes no bus access.
        checkIndex(index, false);
        uint32_t bits = bitsOf(index);
        checkWidth(bits);
        return numberOf(fetch(index, fromBus), bits);
    }

    // The number that the value bytes of a numeric variable stand for.
    Number numberOf(const std::vector<uint8_t>& value, uint32_t bits) const {
        uint64_t raw = 0;
        // The last byte is the most significant one and goes in first: {0x34, 0x12} gives 0x1234.
        // More than 8 bytes would push the first ones out, which checkWidth() rules out
        // beforehand.
        for (size_t k = value.size(); k-- > 0;) raw = (raw << 8) | value[k];
        switch (modelId) {
            case UInt: return Number::ofUnsigned(raw);
            // The value bytes carry no sign beyond the register's width: a 12-bit 0xFFE becomes
            // -2.
            case Int: return Number::ofSigned(signExtend(raw, bits));
            case Bool: return Number::ofUnsigned(raw != 0);
            case Float: {
                uint32_t word = static_cast<uint32_t>(raw);
                float f;
                // Copying the bytes keeps the bit pattern; a cast from the integer would convert
                // its numeric value instead.
                std::memcpy(&f, &word, sizeof(f));
                return Number::ofReal(f);
            }
            case Double: {
                double d;
                std::memcpy(&d, &raw, sizeof(d));
                return Number::ofReal(d);
            }
            default:   // Fixed
                // Divides the signed raw value by 2^binPoint. An 8-bit 0xE8 is -24, and with a
                // binPoint of 4 that is -24 / 16 = -1.5.
                return Number::ofReal(std::ldexp(static_cast<double>(signExtend(raw, bits)),
                                                 -static_cast<int>(binPoint)));
        }
    }

    // 64-bit pattern of a number for an integer register (truncating reals).
    uint64_t integerPattern(const Number& n) const {
        if (n.kind == Number::Unsigned) return n.u;
        if (n.kind == Number::Signed) return static_cast<uint64_t>(n.i);
        double t = std::trunc(n.d);
        // The limits -2^63 and 2^64 are exact as doubles. The upper one is excluded because 2^64
        // itself no longer fits, and infinity and NaN are refused as well.
        if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 18446744073709551616.0)
            throw fail("value %.17g does not fit a 64-bit integer", n.d);
        // Converting a negative double straight to an unsigned type is undefined, so it goes
        // through int64_t and gives the two's complement pattern.
        return t < 0 ? static_cast<uint64_t>(static_cast<int64_t>(t)) : static_cast<uint64_t>(t);
    }

    // With `readBack`, the number read back right behind the write.
    void encode(int index, const Number& n, Number* readBack = nullptr) const {
        if (!isNumericModel(modelId))
            throw fail("a %s variable cannot be set from a number", modelName(modelId));
        checkIndex(index, false);
        checkWritable();
        uint32_t bits = bitsOf(index);
        checkWidth(bits);
        // Compares the value as the caller gave it, before any scaling for Fixed. Like the checks
        // above, it runs before anything is sent.
        checkRange(n.asDouble());
        uint64_t raw;
        switch (modelId) {
            case UInt:
            case Int: raw = integerPattern(n); break;
            // Any value but zero counts as true, 0.5 included.
            case Bool: raw = n.nonZero() ? 1 : 0; break;
            case Float: {
                float f = static_cast<float>(n.asDouble());
                uint32_t word;
                std::memcpy(&word, &f, sizeof(word));
                raw = word;
                break;
            }
            case Double: {
                double d = n.asDouble();
                std::memcpy(&raw, &d, sizeof(raw));
                break;
            }
            default: {   // Fixed
                // Rounds to the nearest step. With a binPoint of 4, 1.3 scales to 20.8 and is
                // stored as 21, which reads back as 1.3125.
                double scaled = std::nearbyint(std::ldexp(n.asDouble(), static_cast<int>(binPoint)));
                double limit = std::ldexp(1.0, static_cast<int>(bits) - 1);
                // For 8 bits the scaled value must lie in -128 to 127. The negated form also
                // catches NaN, for which both comparisons are false.
                if (!(scaled >= -limit && scaled < limit))
                    throw fail("value %.17g does not fit Fixed%u with %u fractional bits",
                               n.asDouble(), bits, binPoint);
                raw = static_cast<uint64_t>(static_cast<int64_t>(scaled));
            }
        }
        // Cuts the 64-bit pattern to the register's width: -3 in 4 bits becomes 0xD.
        raw &= lowMask(bits);
        std::vector<uint8_t> value((bits + 7) / 8);
        // Lowest byte first, the order that store() and numberOf() expect.
        for (size_t k = 0; k < value.size(); ++k) value[k] = static_cast<uint8_t>(raw >> (8 * k));
        if (!readBack) {
            store(index, std::move(value));
            return;
        }
        std::vector<uint8_t> back;
        // store() has already picked out and reordered the bytes that were read back, so they
        // decode like those of a plain get.
        store(index, std::move(value), &back);
        *readBack = numberOf(back, bits);
    }

    // A set of `n` and the number read back behind it, in the caller's type
    // (`as`); a read-back that type cannot hold fails as a read-back.
    template <class As>
    auto encodeReadBack(int index, const Number& n, As as) const -> decltype(as(n)) {
        Number back;
        encode(index, n, &back);
        // Only the conversion stands inside the try. An error from encode() passes unchanged,
        // while one from here comes after the write has succeeded, and ReadBackError tells the
        // caller so.
        try {
            return as(back);
        } catch (const GeneralError& e) {
            throw ReadBackError(e);
        }
    }

    int64_t toInt(const Number& n) const {
        if (n.kind == Number::Signed) return n.i;
        if (n.kind == Number::Unsigned) {
            // Without this check, a value of 2^63 or more would turn negative in the cast.
            if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                throw fail("value %" PRIu64 " does not fit a signed 64-bit integer", n.u);
            return static_cast<int64_t>(n.u);
        }
        double t = std::trunc(n.d);
        // Tested after truncation towards zero, so -2.7 gives -2. The negated form refuses NaN
        // too.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
            throw fail("value %.17g does not fit a signed 64-bit integer", n.d);
        return static_cast<int64_t>(t);
    }

    uint64_t toUInt(const Number& n) const {
        if (n.kind == Number::Unsigned) return n.u;
        if (n.kind == Number::Signed) {
            if (n.i < 0) throw fail("negative value %" PRId64 " has no unsigned form", n.i);
            return static_cast<uint64_t>(n.i);
        }
        double t = std::trunc(n.d);
        // -0.5 truncates to -0.0, which passes as 0, while -1.0 is refused.
        if (!(t >= 0.0 && t < 18446744073709551616.0))
            throw fail("value %.17g does not fit an unsigned 64-bit integer", n.d);
        return static_cast<uint64_t>(t);
    }

    std::string numberText(const Number& n) const {
        // The longest integer texts have 20 characters, such as 18446744073709551615, so 32 leave
        // room for the terminator.
        char text[32];
        if (n.kind == Number::Unsigned) {
            snprintf(text, sizeof(text), "%" PRIu64, n.u);
            return text;
        }
        if (n.kind == Number::Signed) {
            snprintf(text, sizeof(text), "%" PRId64, n.i);
            return text;
        }
        // A Float register needs just enough digits to give the same float again, so its text is
        // shorter than that of the equal double.
        return shortestText(n.d, modelId == Float);
    }

    std::string text(int index, bool fromBus) const {
        checkIndex(index, true);
        if (isList() && index < 0) {
            if (fromBus && mode != "WO") {
                uint32_t first;
                image(-1, true, first);   // one bus read for the whole list
            }
            std::string list = "[";
            for (uint32_t k = 0; k < numValues; ++k) {
                if (k) list += ", ";
                // Elements come from the shadow that the image() call above has refreshed, so they
                // all stem from the same read. A nonnegative index takes the single-value path,
                // which ends the recursion after one level.
                list += text(static_cast<int>(k), false);
            }
            return list + "]";
        }
        if (modelId == String) {
            std::vector<uint8_t> value = fetch(index, fromBus);
            // The text ends at the first zero byte. A register filled to its last byte has none
            // and gives all its bytes.
            auto end = std::find(value.begin(), value.end(), 0);
            return std::string(value.begin(), end);
        }
        // A UInt of more than 64 bits has no Number form and falls through to hexadecimal, like
        // the models that are not numeric.
        if (isNumericModel(modelId) && !(modelId == UInt && bitsOf(index) > 64))
            return numberText(decode(index, fromBus));
        return hexText(fetch(index, fromBus));
    }

    // Tries the most exact reading first: the words for a Bool, then a 64-bit integer, then a
    // double. Going through a double at once would round large integers.
    Number parseNumber(const std::string& given) const {
        std::string s = trimmed(given);
        if (modelId == Bool) {
            if (s == "True" || s == "true") return Number::ofUnsigned(1);
            if (s == "False" || s == "false") return Number::ofUnsigned(0);
        }
        if (!s.empty()) {
            const char* begin = s.c_str();
            char* end = nullptr;
            errno = 0;
            // strtoull accepts a minus sign and wraps, turning "-1" into 2^64 - 1, so negative
            // text needs the signed parser.
            if (s[0] == '-') {
                long long v = strtoll(begin, &end, 0);
                if (*end == 0 && errno == 0) return Number::ofSigned(v);
            } else {
                // Base 0 lets the prefix choose: "0x10" is 16, "010" is octal and gives 8.
                unsigned long long v = strtoull(begin, &end, 0);
                if (*end == 0 && errno == 0) return Number::ofUnsigned(v);
            }
            errno = 0;
            // Reached by text such as "1.5" or "1e3" that stops the integer parser early, and by
            // integers beyond 64 bits, for which that parser sets errno.
            double d = strtod(begin, &end);
            if (*end == 0 && errno == 0) return Number::ofReal(d);
        }
        throw fail("'%s' is no number", given.c_str());
    }

    std::vector<uint8_t> parseHex(const std::string& given, uint32_t bits) const {
        std::string s = trimmed(given);
        if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
        std::vector<uint8_t> value((bits + 7) / 8, 0);
        // A lone "0x" ends up empty here and is refused. The limit counts whole bytes, so a 12-bit
        // value may have up to four digits.
        if (s.empty() || s.size() > value.size() * 2)
            throw fail("'%s' is no hexadecimal value of at most %zu bytes", given.c_str(), value.size());
        for (size_t k = 0; k < s.size(); ++k) {
            char c = s[s.size() - 1 - k];   // least significant digit first
            int digit = (c >= '0' && c <= '9') ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (digit < 0) throw fail("'%s' is no hexadecimal value", given.c_str());
            // Two digits share a byte, the even k going into the low half: "0x123" for 12 bits
            // gives {0x23, 0x01}.
            value[k / 2] |= static_cast<uint8_t>(digit << (4 * (k % 2)));
        }
        return value;
    }

    void setText(const std::string& given, int index) const {
        // encode() makes its own checks of index, mode and width; the paths below have to make
        // theirs before they store.
        if (isNumericModel(modelId) && !(modelId == UInt && bitsOf(index) > 64)) {
            encode(index, parseNumber(given));
            return;
        }
        checkIndex(index, false);
        checkWritable();
        uint32_t bits = bitsOf(index);
        if (modelId == String) {
            size_t room = (bits + 7) / 8;
            // A text that fills the register exactly is accepted and is stored without a
            // terminating zero.
            if (given.size() > room)
                throw fail("text of %zu bytes does not fit %zu bytes", given.size(), room);
            store(index, std::vector<uint8_t>(given.begin(), given.end()));
            return;
        }
        store(index, parseHex(given, bits));
    }
};

VariablePtr Variable::create(std::string name, std::string mode, double minimum, double maximum,
                             uint64_t offset, std::vector<uint32_t> bitOffset,
                             std::vector<uint32_t> bitSize, bool overlapEn, bool verify,
                             bool bulkOpEn, bool updateNotify, uint32_t modelId, bool byteReverse,
                             bool bitReverse, uint32_t binPoint, uint32_t numValues,
                             uint32_t valueBits, uint32_t valueStride, uint32_t retryCount) {
    return VariablePtr(new Variable(std::move(name), std::move(mode), minimum, maximum, offset,
                                    std::move(bitOffset), std::move(bitSize), overlapEn, verify,
                                    bulkOpEn, updateNotify, modelId, byteReverse, bitReverse,
                                    binPoint, numValues, valueBits, valueStride, retryCount));
}

Variable::Variable(std::string name, std::string mode, double minimum, double maximum,
                   uint64_t offset, std::vector<uint32_t> bitOffset, std::vector<uint32_t> bitSize,
                   bool overlapEn, bool verify, bool bulkOpEn, bool updateNotify, uint32_t modelId,
                   bool byteReverse, bool bitReverse, uint32_t binPoint, uint32_t numValues,
                   uint32_t valueBits, uint32_t valueStride, uint32_t retryCount)
    : impl_(new Impl{std::move(name), std::move(mode), minimum, maximum, offset,
                     std::move(bitOffset), std::move(bitSize), overlapEn, verify, bulkOpEn,
                     updateNotify, modelId, byteReverse, bitReverse, binPoint, numValues,
                     valueBits, valueStride, retryCount}) {
    Impl& v = *impl_;
    if (v.mode != "RO" && v.mode != "RW" && v.mode != "WO")
        throw v.fail("unknown mode '%s' (RO, RW or WO)", v.mode.c_str());
    if (v.bitOffset.empty() || v.bitOffset.size() != v.bitSize.size())
        throw v.fail("%zu bit offsets for %zu bit sizes", v.bitOffset.size(), v.bitSize.size());
    const uint64_t maxBits = uint64_t(Block::MaxSize) * 8;
    uint64_t total = 0;
    // Summed in 64 bits, so that the total cannot wrap back below the limit before it is compared.
    for (uint32_t size : v.bitSize) total += size;
    if (total == 0 || total > maxBits) throw v.fail("bit total %llu is invalid",
                                                    static_cast<unsigned long long>(total));
    v.bitTotal = static_cast<uint32_t>(total);
    if (v.numValues > 0 && v.valueBits == 0) throw v.fail("a list needs ValueBits > 0");
    // A single element makes no use of the stride, so the check starts at two. Closer elements
    // would overlap, and setting one would change its neighbour.
    if (v.numValues > 1 && v.valueStride < v.valueBits)
        throw v.fail("list values of %u bits cannot lie %u bits apart", v.valueBits, v.valueStride);
    // Comes last, because span() relies on the matching bit lists and the list layout checked
    // above.
    checkSpan(v);
}

void Variable::checkSpan(const Impl& v) {
    uint64_t lo, hi;
    v.span(-1, lo, hi);
    if (hi > uint64_t(Block::MaxSize) * 8)
        throw v.fail("bits up to %llu lie beyond the largest block (%u bytes)",
                     static_cast<unsigned long long>(hi), Block::MaxSize);
}

Variable::~Variable() = default;

const std::string& Variable::name() const { return impl_->name; }
const std::string& Variable::path() const { return impl_->name; }
const std::string& Variable::mode() const { return impl_->mode; }
uint32_t Variable::modelId() const { return impl_->modelId; }
uint32_t Variable::bitTotal() const { return impl_->bitTotal; }
uint32_t Variable::byteSize() const { return (impl_->bitTotal + 7) / 8; }
uint64_t Variable::offset() const { return impl_->offset; }
double Variable::minimum() const { return impl_->minimum; }
double Variable::maximum() const { return impl_->maximum; }
bool Variable::verifyEn() const { return impl_->verify; }
uint32_t Variable::binPoint() const { return impl_->binPoint; }
uint32_t Variable::numValues() const { return impl_->numValues; }
const std::vector<uint32_t>& Variable::bitOffset() const { return impl_->bitOffset; }
const std::vector<uint32_t>& Variable::bitSize() const { return impl_->bitSize; }

// End of the highest bit counted from the variable's offset, not the number of bits it owns: 4
// bits at bit 12 give 16. Block::addVariables() uses it to decide whether the variable fits.
uint64_t Variable::bitSpan() const {
    uint64_t lo, hi;
    impl_->span(-1, lo, hi);
    return hi;
}

// Moves the offset down by whole bytes and the bit offsets up to match, so the variable keeps its
// place in the device. Offset 0x106 with bit 3 and a shift of 2 becomes offset 0x104 with bit 19.
// The block-relative offset is computed when the variable is attached and is not updated here, so
// the shift has to come first.
void Variable::shiftOffsetDown(uint32_t shift, uint32_t minSize) {
    if (shift > impl_->offset)
        throw impl_->fail("cannot shift the offset 0x%llx down by %u bytes",
                          static_cast<unsigned long long>(impl_->offset), shift);
    std::vector<uint32_t> shifted = impl_->bitOffset;
    for (uint32_t& bit : shifted) {
        // Computed in 64 bits, so that a large shift is caught by the limit instead of wrapping.
        uint64_t moved = bit + uint64_t(shift) * 8;
        if (moved >= uint64_t(Block::MaxSize) * 8)
            throw impl_->fail("shifting the offset down by %u bytes moves bit %u beyond the "
                              "largest block", shift, bit);
        bit = static_cast<uint32_t>(moved);
    }
    std::vector<uint32_t> saved = impl_->bitOffset;
    impl_->bitOffset = shifted;
    try {
        checkSpan(*impl_);
    } catch (...) {
        // Puts the old bit offsets back, so a refused shift changes nothing; offset and minSize
        // are set only after the check has passed.
        impl_->bitOffset = saved;
        throw;
    }
    impl_->offset -= shift;
    impl_->minSize = minSize ? minSize : 1;
}

void Variable::read() {
    if (impl_->mode == "WO") return;
    uint32_t first;
    // The returned bytes are dropped. The call is made for its effect on the block's shadow, from
    // which later accesses without a bus read are answered.
    impl_->image(-1, true, first);
}

std::string Variable::getDumpValue(bool readFirst) {
    const Impl& v = *impl_;
    // Everything below takes its value from the shadow, so without readFirst the dump causes no
    // bus access.
    if (readFirst) read();
    // The configuration loader writes every numeric model (a Fixed value
    // as its exact decimal text); text, lists and wide values stay comments.
    bool loadable = !v.isList() && isNumericModel(v.modelId) &&
                    !(v.modelId == UInt && v.bitTotal > 64);
    if (!loadable) {
        std::string text;
        for (char c : v.text(-1, false)) {
            // A raw line break would end the comment and leave the rest of the text as a line of
            // its own in the dump.
            if (c == '\n') text += "\\n";
            else if (c == '\r') text += "\\r";
            else text += c;
        }
        return "# " + v.name + " = '" + text + "'\n";
    }
    Number n = v.decode(-1, false);
    std::string value;
    if (v.modelId == UInt) {
        char hex[24];
        // The prefix and at most 16 digits fit the buffer, since a UInt that gets here has 64 bits
        // or fewer.
        snprintf(hex, sizeof(hex), "0x%" PRIx64, n.u);
        value = hex;
    } else {
        value = v.numberText(n);
    }
    return v.name + " = " + value + "\n";
}

// Works for every numeric model: any value other than zero is true.
bool Variable::getBool(int index) { return impl_->decode(index, true).nonZero(); }

void Variable::setBool(const bool& value, int index) {
    impl_->encode(index, Number::ofUnsigned(value ? 1 : 0));
}

// A value that has no signed 64-bit form throws rather than wraps, and a real one is truncated
// towards zero.
int64_t Variable::getInt(int index) { return impl_->toInt(impl_->decode(index, true)); }

void Variable::setInt(const int64_t& value, int index) { impl_->encode(index, Number::ofSigned(value)); }

uint64_t Variable::getUInt(int index) { return impl_->toUInt(impl_->decode(index, true)); }

void Variable::setUInt(const uint64_t& value, int index) {
    impl_->encode(index, Number::ofUnsigned(value));
}

float Variable::getFloat(int index) {
    // A Float register comes through unchanged, as every float is exact in a double; other models
    // may be rounded to the nearest float.
    return static_cast<float>(impl_->decode(index, true).asDouble());
}

void Variable::setFloat(const float& value, int index) { impl_->encode(index, Number::ofReal(value)); }

double Variable::getDouble(int index) { return impl_->decode(index, true).asDouble(); }

void Variable::setDouble(const double& value, int index) {
    impl_->encode(index, Number::ofReal(value));
}

void Variable::setValueReadBack(bool value, bool& readBack, int index) {
    readBack = impl_->encodeReadBack(index, Number::ofUnsigned(value ? 1 : 0),
                                     [](const Number& n) { return n.nonZero(); });
}

void Variable::setValueReadBack(int64_t value, int64_t& readBack, int index) {
    // The conversion can fail and then names the variable in its error, so the lambda needs the
    // Impl.
    const Impl& v = *impl_;
    readBack = v.encodeReadBack(index, Number::ofSigned(value), [&v](const Number& n) { return v.toInt(n); });
}

void Variable::setValueReadBack(uint64_t value, uint64_t& readBack, int index) {
    const Impl& v = *impl_;
    // A negative value read back, possible with an Int or Fixed register, has no unsigned form and
    // is reported as a ReadBackError.
    readBack = v.encodeReadBack(index, Number::ofUnsigned(value), [&v](const Number& n) { return v.toUInt(n); });
}

void Variable::setValueReadBack(float value, float& readBack, int index) {
    readBack = impl_->encodeReadBack(index, Number::ofReal(value),
                                     [](const Number& n) { return static_cast<float>(n.asDouble()); });
}

void Variable::setValueReadBack(double value, double& readBack, int index) {
    readBack = impl_->encodeReadBack(index, Number::ofReal(value), [](const Number& n) { return n.asDouble(); });
}

// Index -1 gives the whole variable, for a list in the form "[1, 2, 3]".
std::string Variable::getString(int index) { return impl_->text(index, true); }

void Variable::setString(const std::string& value, int index) { impl_->setText(value, index); }

// blockOffset is in bytes from the start of the block. The pointer is stored without sharing
// ownership, so the block has to call this again with null before it goes away.
void Variable::setBlock(Block* block, uint32_t blockOffset) {
    impl_->block = block;
    impl_->blockOffset = blockOffset;
}

Block* Variable::block() const { return impl_->block; }

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn
