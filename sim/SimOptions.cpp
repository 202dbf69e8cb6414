// Parsing the settings of one simulated board ("key=value,key=value").
#include "SimOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "SimError.h"

namespace marlo {
namespace sim {

namespace {

// Only the two error messages in parse() print this list. The chain of key comparisons there
// decides what is accepted, so a new key belongs in both places.
const char* const kKnownKeys =
    "rate, samples, baseline, seed, fwVersion, build, doneDelayMs, mask, memBase, depth, buildThreads, realtime";

std::string trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    std::string::size_type b = s.find_first_not_of(ws);
    // Blank text has no first character to start from, and substr at npos would throw.
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Splits at commas that are not inside single or double quotes.
std::vector<std::string> splitItems(const std::string& text)
{
    std::vector<std::string> items;
    std::string cur;
    // Holds the quote character that is open, or 0 outside quotes. Only the same character closes
    // it, so build="it's, ok" stays one item.
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote)
                quote = 0;
            // The quotes stay in the item; parse() has unquote() remove them once the key is split
            // off.
            cur += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            cur += c;
        } else if (c == ',') {
            items.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (quote)
        throw SimError("options: unterminated quote in '" + text + "'");
    // The last item has no comma after it to push it. "a=1," therefore gives "a=1" and an empty
    // item, which parse() skips.
    items.push_back(cur);
    return items;
}

// Removes one pair of equal quotes, and only when it encloses the whole value. The size check
// keeps a lone quote from counting as both ends, where size() - 2 would wrap around.
std::string unquote(const std::string& v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

[[noreturn]] void badValue(const std::string& key, const std::string& value, const char* want)
{
    throw SimError("option '" + key + "': bad value '" + value + "' (" + want + ")");
}

uint64_t parseUnsigned(const std::string& key, const std::string& value, uint64_t lo, uint64_t hi,
                       const char* want)
{
    // strtoull takes a leading minus and wraps the result, so "-1" would read as the largest
    // 64-bit number; signs are refused beforehand.
    if (value.empty() || value[0] == '-' || value[0] == '+')
        badValue(key, value, want);
    // strtoull reports overflow through errno but never resets it, so an older error would look
    // like a bad value.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads the prefix: "0x10" is 16, "010" is 8 and "10" is 10.
    unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    // The *end test refuses trailing text, so "12ms" is an error and not 12.
    if (errno != 0 || end == value.c_str() || *end != '\0' || v < lo || v > hi)
        badValue(key, value, want);
    return v;
}

double parseDouble(const std::string& key, const std::string& value, double lo, double hi,
                   bool loInclusive, const char* want)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // strtod accepts "inf" and "nan". NaN would pass both range comparisons, since each is false
    // for it, hence the isfinite test. loInclusive decides whether lo itself is allowed: 0 is
    // refused for rate but accepted for doneDelayMs.
    if (value.empty() || errno != 0 || end == value.c_str() || *end != '\0' || !std::isfinite(v) ||
        (loInclusive ? v < lo : v <= lo) || v > hi)
        badValue(key, value, want);
    return v;
}

}  // namespace

SimOptions SimOptions::parse(const std::string& text)
{
    SimOptions o;
    if (trim(text).empty())
        return o;
    std::set<std::string> seen;
    for (const std::string& raw : splitItems(text)) {
        std::string item = trim(raw);
        if (item.empty())
            continue;   // "a=1,,b=2" or a trailing comma
        // The first '=' splits the item, so a value may contain further ones.
        std::string::size_type eq = item.find('=');
        if (eq == std::string::npos)
            throw SimError("options: '" + item + "' is not key=value (known keys: " +
                           kKnownKeys + ")");
        std::string key = trim(item.substr(0, eq));
        // Trimming comes before unquoting, so blanks inside the quotes survive: build=" x " keeps
        // both spaces.
        std::string value = unquote(trim(item.substr(eq + 1)));
        if (key != "mask" && !seen.insert(key).second)
            throw SimError("option '" + key + "' given twice");

        if (key == "rate") {
            o.rate = parseDouble(key, value, 0.0, 1000000.0, false, "events per second, above 0 up to 1000000");
        } else if (key == "samples") {
            o.samples = static_cast<uint32_t>(
                parseUnsigned(key, value, 1, 262144, "samples per waveform, 1 to 262144"));
        } else if (key == "baseline") {
            o.baseline = static_cast<uint32_t>(parseUnsigned(key, value, 0, 65535, "ADC code, 0 to 65535"));
        } else if (key == "seed") {
            o.seed = parseUnsigned(key, value, 0, UINT64_MAX, "an unsigned 64-bit number");
        } else if (key == "fwVersion") {
            o.fwVersion = static_cast<uint32_t>(
                parseUnsigned(key, value, 0, UINT32_MAX, "an unsigned 32-bit number, e.g. 0x01020300"));
        } else if (key == "build") {
            if (value.size() > 255)
                badValue(key, value.substr(0, 40) + "...", "at most 255 characters");
            o.build = value;
        } else if (key == "doneDelayMs") {
            o.doneDelayMs = parseDouble(key, value, 0.0, 10000.0, true, "milliseconds, 0 to 10000");
        } else if (key == "mask") {
            // The last colon separates path from bits, so the path itself may hold colons. A colon
            // at position 0 means an empty path.
            std::string::size_type colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0)
                badValue(key, value, "<register path>:<bits>, e.g. Top.AxiVersion.ScratchPad:0x1");
            StuckBits m;
            m.path = trim(value.substr(0, colon));
            // The lower limit of 1 refuses a mask without bits.
            m.bits = parseUnsigned(key, trim(value.substr(colon + 1)), 1, UINT64_MAX,
                                   "<register path>:<bits> with bits a non-zero number");
            o.masks.push_back(m);
        } else if (key == "memBase") {
            if (value.empty())
                badValue(key, value, "a memory interface name, e.g. Unnamed_5");
            o.memBase = value;
        } else if (key == "depth") {
            o.depth = static_cast<uint32_t>(parseUnsigned(key, value, 1, 65536, "frames, 1 to 65536"));
        } else if (key == "buildThreads") {
            o.buildThreads = static_cast<uint32_t>(parseUnsigned(key, value, 1, 16, "threads, 1 to 16"));
        } else if (key == "realtime") {
            o.realtime = parseUnsigned(key, value, 0, 1, "0 or 1") == 1;
        } else {
            throw SimError("unknown option '" + key + "' (known keys: " + kKnownKeys + ")");
        }
    }
    return o;
}

std::string SimOptions::toString() const
{
    std::ostringstream s;
    // build is quoted because its text can contain commas, as the default does; without quotes
    // splitItems() would cut it apart. std::hex stays in force on the stream, so each use is
    // followed by std::dec.
    s << "rate=" << rate << ",samples=" << samples << ",baseline=" << baseline << ",seed=" << seed
      << ",fwVersion=0x" << std::hex << fwVersion << std::dec << ",build=\"" << build << "\""
      << ",doneDelayMs=" << doneDelayMs << ",memBase=" << memBase << ",depth=" << depth
      << ",buildThreads=" << buildThreads << ",realtime=" << (realtime ? 1 : 0);
    for (const StuckBits& m : masks)
        s << ",mask=" << m.path << ":0x" << std::hex << m.bits << std::dec;
    return s.str();
}

}  // namespace sim
}  // namespace marlo
