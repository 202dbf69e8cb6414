// The simulated board's reader of the exported address map: one register
// per record, every field checked against its column and its block.
#include "AddressMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "SimError.h"

namespace marlo {
namespace sim {

uint32_t MapRecord::bitTotal() const
{
    // Gaps between pieces do not count: offsets 0 and 16 with sizes 8 and 4 give 12 bits, while
    // byteSpan gives 3 bytes for the same register.
    uint32_t total = 0;
    for (uint32_t s : bitSize)
        total += s;
    return total;
}

uint32_t MapRecord::byteSpan() const
{
    // The pieces may come in any order, so the furthest end decides, not the last piece. In the
    // example above the ends are 8 and 20, and (20 + 7) / 8 rounds up to 3. The sum is formed in
    // 64 bits so that a large offset plus size cannot wrap.
    uint64_t end = 0;
    for (size_t i = 0; i < bitOffset.size() && i < bitSize.size(); ++i)
        end = std::max<uint64_t>(end, uint64_t(bitOffset[i]) + bitSize[i]);
    return static_cast<uint32_t>((end + 7) / 8);
}

namespace {

// Field access of one record with messages that say where the fault is.
class RecordReader {
public:
    RecordReader(const std::string& name, size_t line, const std::vector<std::string>& header,
                 const std::vector<std::string>& values)
        : name_(name), line_(line)
    {
        // A record shorter than the header leaves its last columns unset, which text() reports
        // when one is asked for; values beyond the header are dropped.
        for (size_t i = 0; i < header.size() && i < values.size(); ++i)
            fields_.emplace(header[i], values[i]);   // the first column of a name wins
    }

    const std::string& text(const char* column) const
    {
        auto it = fields_.find(column);
        if (it == fields_.end())
            fail(column, "has no value");
        return it->second;
    }

    // Any text other than exactly "True" is false, but a missing column still throws.
    bool flag(const char* column) const { return text(column) == "True"; }

    // An absent optional column and the text "None" both give 0. Base 0 accepts decimal and 0x
    // forms, so "0x10" is 16, and a leading zero means octal. A negative number comes back as a
    // huge unsigned one, so callers must check the range.
    uint64_t number(const char* column, bool optional = false) const
    {
        if (optional && fields_.find(column) == fields_.end())
            return 0;
        const std::string& v = text(column);
        if (v == "None")
            return 0;
        // strtoll leaves errno alone on success, so a stale ERANGE from earlier would otherwise
        // look like an overflow here.
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(v.c_str(), &end, 0);
        if (end == v.c_str() || errno == ERANGE)
            fail(column, "is not a number: '" + v + "'");
        return static_cast<uint64_t>(n);
    }

    std::vector<uint32_t> list(const char* column) const
    {
        // Brackets become separators: "[0, 8]" turns into " 0, 8,", which gives the pieces " 0"
        // and " 8" and ends at the last comma. A bare "5" works as a list of one. An empty piece
        // between two commas has no digits and is refused.
        std::string v = text(column);
        for (char& c : v) {
            if (c == '[')
                c = ' ';
            else if (c == ']')
                c = ',';
        }
        std::vector<uint32_t> out;
        std::string::size_type pos = 0;
        while (pos < v.size()) {
            std::string::size_type comma = v.find(',', pos);
            std::string piece = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (comma == std::string::npos && piece.find_first_not_of(" \t\r") == std::string::npos)
                break;   // nothing after the last comma
            errno = 0;
            char* end = nullptr;
            long n = std::strtol(piece.c_str(), &end, 10);
            // The upper limit is the same whether long has 32 or 64 bits, and it keeps an offset
            // plus a size within 32 bits.
            if (end == piece.c_str() || errno == ERANGE || n < 0 || n > 0x7FFFFFFF)
                fail(column, "is not a list of bit numbers: '" + text(column) + "'");
            out.push_back(static_cast<uint32_t>(n));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        if (out.empty())
            fail(column, "is not a list of bit numbers: '" + text(column) + "'");
        return out;
    }

    [[noreturn]] void fail(const char* column, const std::string& why) const
    {
        std::ostringstream s;
        s << name_ << " line " << line_;
        // The path is looked up directly because text() calls fail() for a missing column and
        // would recurse without end on a record that has no Path.
        auto path = fields_.find("Path");
        if (path != fields_.end() && std::strcmp(column, "Path") != 0)
            s << " (" << path->second << ")";
        s << ": column '" << column << "' " << why;
        throw SimError(s.str());
    }

private:
    std::string name_;
    size_t line_;
    std::map<std::string, std::string> fields_;
};

std::vector<std::string> splitTabs(const std::string& record)
{
    // Empty fields between tabs are kept so that later values stay under their columns. An empty
    // field at the very end is not: "a\t" gives one value, so that column counts as missing.
    std::vector<std::string> values;
    std::string::size_type pos = 0;
    for (;;) {
        std::string::size_type tab = record.find('\t', pos);
        if (tab == std::string::npos) {
            if (pos < record.size())
                values.push_back(record.substr(pos));
            return values;
        }
        values.push_back(record.substr(pos, tab - pos));
        pos = tab + 1;
    }
}

}  // namespace

AddressMap AddressMap::load(const std::string& path, const std::string& memBase)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SimError("cannot open address map '" + path + "': " + std::strerror(errno));
    std::string text;
    std::string line;
    // A line that ends in a backslash continues on the next one.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            text += line;
        } else {
            // A newline is added even if the file's last line had none, so a file holding just a
            // header still has the separator that parse looks for.
            text += line;
            text += '\n';
        }
    }
    // A read error ends the loop just as the end of the file does; without this test a partly read
    // map would be accepted.
    if (in.bad())
        throw SimError("cannot read address map '" + path + "'");
    return parse(text, memBase, "address map '" + path + "'");
}

AddressMap AddressMap::parse(const std::string& text, const std::string& memBase, const std::string& name)
{
    // The header line decides how records end, as the IOC's reader does:
    // at '|' when the header ends at one, else at newlines; a '|' in a
    // later free-text value is only text.
    const size_t headerEnd = text.find_first_of("|\n");
    if (text.empty())
        throw SimError(name + " is empty");
    if (headerEnd == std::string::npos)
        throw SimError(name + (text.find('\r') != std::string::npos
                                   ? ": its line ends are carriage returns only; the header line "
                                     "ends with neither a newline nor '|'"
                                   : ": the header line ends with neither a newline nor '|'"));
    const char delim = text[headerEnd];
    AddressMap map;
    std::vector<std::string> header;
    std::istringstream in(text);
    std::string record;
    // Counts records, starting with the header as 1 and including blank and skipped ones. Lines
    // that load joined at a backslash count once, so the number in a message can be lower than the
    // line in the file.
    size_t line = 0;
    bool seenHeader = false;
    // Maps a path to its position in records_, so a repeated path is replaced in place and keeps
    // the position of its first record.
    std::map<std::string, size_t> index;
    while (std::getline(in, record, delim)) {
        ++line;
        // The C conversions in RecordReader stop at a NUL while std::string carries on, so a field
        // could be read in part without notice.
        if (record.find('\0') != std::string::npos)
            throw SimError(name + " line " + std::to_string(line) + ": a NUL byte in the record");
        if (!seenHeader) {
            header = splitTabs(record);
            seenHeader = true;
            if (header.size() < 2 || std::find(header.begin(), header.end(), "Path") == header.end())
                throw SimError(name + ": the first line is no header naming the columns (no 'Path' column)");
            continue;
        }
        if (record.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
            continue;   // a blank line is no register
        RecordReader r(name, line, header, splitTabs(record));
        // Decided before the other fields are read, so a bad value in a record for another
        // interface does not reject the map.
        if (r.text("MemBaseName") != memBase) {
            ++map.skipped_;
            continue;
        }
        MapRecord rec;
        rec.path = r.text("Path");
        rec.blockName = r.text("BlockName");
        const std::string& mode = r.text("Mode");
        if (mode == "RO")
            rec.mode = Access::RO;
        else if (mode == "RW")
            rec.mode = Access::RW;
        else if (mode == "WO")
            rec.mode = Access::WO;
        else
            r.fail("Mode", "is not RO, RW or WO: '" + mode + "'");
        // Needed because number() returns an unsigned value: "-4" would become
        // 18446744073709551612.
        if (r.text("Address").find('-') != std::string::npos)
            r.fail("Address", "is negative: '" + r.text("Address") + "'");
        rec.address = r.number("Address");
        // Room above the address for the largest block and register.
        if (rec.address > UINT64_MAX - (uint64_t(32) << 20))
            r.fail("Address", "lies at the end of the address space: '" + r.text("Address") + "'");
        rec.modelId = static_cast<uint32_t>(r.number("ModelId"));
        rec.binPoint = static_cast<uint32_t>(r.number("BinPoint", true));
        // Compared in 64 bits before narrowing, since 0x100000010 would otherwise shrink to a
        // plausible 16. Exactly 16 MiB is accepted.
        const uint64_t blockSize = r.number("BlockSize");
        if (blockSize > (16u << 20))
            r.fail("BlockSize", "is larger than 16 MiB: " + std::to_string(blockSize));
        rec.blockSize = static_cast<uint32_t>(blockSize);
        rec.byteReverse = r.flag("ByteReverse");
        rec.bitReverse = r.flag("BitReverse");
        rec.bitOffset = r.list("BitOffset");
        rec.bitSize = r.list("BitSize");
        if (rec.bitOffset.size() != rec.bitSize.size())
            r.fail("BitSize", "has another number of pieces than BitOffset");
        if (rec.bitTotal() == 0 || rec.bitTotal() > 65536)
            r.fail("BitSize", "gives a register of " + std::to_string(rec.bitTotal()) + " bits");
        // bitTotal does not limit the offsets, so one bit can still lie far away: at offset
        // 8388607 the span is 1048576 bytes and passes, at 8388608 it is 1048577 and fails.
        if (rec.byteSpan() > (1u << 20))
            r.fail("BitOffset", "places the register more than 1 MiB beyond its address");
        auto known = index.find(rec.path);
        if (known != index.end()) {
            map.records_[known->second] = rec;   // a later record of the same path replaces it
        } else {
            index.emplace(rec.path, map.records_.size());
            map.records_.push_back(rec);
        }
    }
    if (!seenHeader)
        throw SimError(name + " is empty");
    // A map with just a header, or with registers on other interfaces alone, is an error and not
    // an empty board.
    if (map.records_.empty())
        throw SimError(name + " has no register on memory interface '" + memBase + "'");
    return map;
}

}  // namespace sim
}  // namespace marlo
