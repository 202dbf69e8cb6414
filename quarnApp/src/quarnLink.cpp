// The link texts of the module's records, parsed without side effects.
#include "quarnLink.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

// Turns a record's link text into board, lane and path or signal, moving one cursor from left to
// right. The field reader skips blanks, checks the letter and leaves the digits to the number
// reader, which stops the cursor on the blank or terminator after them. The parser checks the
// shape first and the ranges last, collects its results in a local link and copies that to the
// caller only on success. For register links the signal comes from the path's suffix instead of a
// field of its own.
bool isBlank(char c)
{
    // isspace is undefined for negative values other than EOF, which a plain char above 127 can
    // become.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string quoted(const char* begin, size_t length)
{
    return "\"" + std::string(begin, length) + "\"";
}

// Reads a run of decimal digits at `at` that fits 32 bits; the number ends
// at the first character that is no digit.
bool readNumber(const char*& at, const char* what, unsigned int& value, std::string& reason)
{
    const char* start = at;
    uint64_t number = 0;
    while (isDigit(*at)) {
        number = number * 10 + static_cast<unsigned int>(*at - '0');
        if (number > UINT32_MAX) {
            while (isDigit(*at))
                ++at;
            reason = std::string(what) + " number " + quoted(start, at - start) +
                     " does not fit 32 bits";
            return false;
        }
        ++at;
    }
    if (at == start) {
        reason = std::string(what) + " number missing";
        return false;
    }
    value = static_cast<unsigned int>(number);
    return true;
}

// "<letter><number>", with or without white space before the letter and
// between letter and number.
bool readField(const char*& at, char letter, const char* what, unsigned int& value,
               std::string& reason)
{
    while (isBlank(*at))
        ++at;
    if (*at != letter) {
        reason = std::string("expected ") + letter + " and the " + what + " number";
        return false;
    }
    ++at;
    while (isBlank(*at))
        ++at;
    return readNumber(at, what, value, reason);
}

// The number of a trailing "[n]" of the path; 0 without one.
unsigned int signalFromSuffix(const std::string& path)
{
    if (path.empty() || path.back() != ']')
        return 0;
    // The last bracket counts: "a[2].b[5]" gives 5.
    const size_t open = path.rfind('[');
    if (open == std::string::npos)
        return 0;
    const char* at = path.c_str() + open + 1;
    bool negative = false;
    if (*at == '-' || *at == '+') {
        negative = *at == '-';
        ++at;
    }
    if (!isDigit(*at))
        return 0;
    uint64_t number = 0;
    // Stops at the first non-digit, so "[3:0]" gives 3.
    while (isDigit(*at)) {
        number = number * 10 + static_cast<unsigned int>(*at - '0');
        // Beyond 32 bits: a number that no signal table accepts.
        if (number > UINT32_MAX)
            return UINT32_MAX;
        ++at;
    }
    // As an unsigned 32-bit value: a negative index lies above 7.
    const uint32_t magnitude = static_cast<uint32_t>(number);
    // Unsigned subtraction wraps: "[-1]" gives 4294967295.
    return negative ? static_cast<unsigned int>(0u - magnitude) : magnitude;
}

}  // namespace

QuarnLinkStatus parseQuarnLink(const char* text, QuarnLinkKind kind, QuarnLink& link,
                               std::string& reason)
{
    reason.clear();
    if (!text || *text == '\0') {
        reason = "link text is empty";
        return QuarnLinkStatus::Malformed;
    }
    QuarnLink parsed;
    const char* at = text;
    if (!readField(at, 'B', "board", parsed.board, reason))
        return QuarnLinkStatus::Malformed;
    if (!readField(at, 'L', "lane", parsed.lane, reason))
        return QuarnLinkStatus::Malformed;
    const char* laneStart = at;
    while (laneStart > text && isDigit(laneStart[-1]))
        --laneStart;

    if (kind == QuarnLinkKind::Signal) {
        if (!readField(at, 'S', "signal", parsed.signal, reason))
            return QuarnLinkStatus::Malformed;
        while (isBlank(*at))
            ++at;
        if (*at != '\0') {
            reason = std::string("unexpected text after the signal: ") +
                     quoted(at, std::strlen(at));
            return QuarnLinkStatus::Malformed;
        }
    } else {
        // White space separates the lane number from the path: "L3xxx" is
        // a lane number with garbage, not lane 3 and path "xxx".
        if (*at == '\0') {
            reason = "expected white space and the register path after the lane";
            return QuarnLinkStatus::Malformed;
        }
        if (!isBlank(*at)) {
            const char* end = at;
            while (*end != '\0' && !isBlank(*end))
                ++end;
            reason = "lane number " + quoted(laneStart, end - laneStart) +
                     " has trailing characters";
            return QuarnLinkStatus::Malformed;
        }
        while (isBlank(*at))
            ++at;
        const char* start = at;
        while (*at != '\0' && !isBlank(*at))
            ++at;
        const size_t length = static_cast<size_t>(at - start);
        if (length == 0) {
            reason = "register path missing";
            return QuarnLinkStatus::Malformed;
        }
        if (length > kQuarnMaxPathLength) {
            reason = "register path of " + std::to_string(length) + " characters, longer than " +
                     std::to_string(kQuarnMaxPathLength);
            return QuarnLinkStatus::Malformed;
        }
        parsed.path.assign(start, length);
        parsed.signal = signalFromSuffix(parsed.path);
    }

    if (parsed.lane > kQuarnMaxLane) {
        reason = "lane " + std::to_string(parsed.lane) + " is outside 0 to " +
                 std::to_string(kQuarnMaxLane);
        return QuarnLinkStatus::OutOfRange;
    }
    if (kind == QuarnLinkKind::Signal && parsed.signal > kQuarnMaxSignal) {
        reason = "signal " + std::to_string(parsed.signal) + " is outside 0 to " +
                 std::to_string(kQuarnMaxSignal);
        return QuarnLinkStatus::OutOfRange;
    }
    link = parsed;
    return QuarnLinkStatus::Ok;
}
