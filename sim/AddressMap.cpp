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

// Width of the register in bits, summed over its pieces; sizes of 8 and 4 give 12 wherever the
// pieces lie. Gaps between pieces do not count here, though they do in byteSpan().
uint32_t MapRecord::bitTotal() const
{
    uint32_t total = 0;
    for (uint32_t s : bitSize)
        total += s;
    return total;
}

uint32_t MapRecord::byteSpan() const
{
    // Finds the highest bit end of the pieces and rounds it up to whole bytes: a piece at bit 20
    // with 4 bits ends at 24, so 3 bytes; one ending at bit 12 needs 2. The pieces need no order.
    // The arithmetic is 64-bit because two 31-bit list values plus the 7 for rounding can exceed
    // 32 bits.
    uint64_t end = 0;
    for (size_t i = 0; i < bitOffset.size() && i < bitSize.size(); ++i)
        end = std::max<uint64_t>(end, uint64_t(bitOffset[i]) + bitSize[i]);
    return static_cast<uint32_t>((end + 7) / 8);
}

namespace {

// Where the records of a map text stand in its file: the text may join
// lines that ended in a backslash; `joins` are the offsets where a joined
// line begins, ascending.
struct FileLines {
    // Not owned, and null when the text was given without joins; both methods then answer as if no
    // line had been joined.
    const std::vector<size_t>* joins;

    bool joinedAt(size_t offset) const
    {
        return joins && std::binary_search(joins->begin(), joins->end(), offset);
    }
    // Both ends count. A join at `end` means that the continuing line was empty, so it sits on the
    // record's delimiter; the next record starts one past it and does not count it again.
    size_t joinsIn(size_t begin, size_t end) const
    {
        if (!joins)
            return 0;
        return static_cast<size_t>(std::upper_bound(joins->begin(), joins->end(), end) -
                                   std::lower_bound(joins->begin(), joins->end(), begin));
    }
};

// A value for a message: a short prefix, with its length when cut.
std::string shown(const std::string& value)
{
    std::string out;
    // Control characters are replaced so that a value cannot break the message's line; a carriage
    // return stays recognisable as \r, as it often explains the fault.
    for (char c : value.substr(0, 40))
        out += c == '\r' ? std::string("\\r") : (static_cast<unsigned char>(c) < 0x20 ? std::string("?") : std::string(1, c));
    if (value.size() > 40)
        return "'" + out + "...' (" + std::to_string(value.size()) + " characters)";
    return "'" + out + "'";
}

// Empty values between tabs are kept, but a tab at the very end adds none: "a\t\tb" gives three
// values, "a\t" one, an empty record none. A column missing at the end is therefore absent rather
// than empty. `starts`, when given, receives the offset of each value, in step with the result.
std::vector<std::string> splitTabs(const std::string& record, std::vector<size_t>* starts = nullptr)
{
    std::vector<std::string> values;
    std::string::size_type pos = 0;
    for (;;) {
        std::string::size_type tab = record.find('\t', pos);
        if (tab == std::string::npos) {
            if (pos < record.size()) {
                values.push_back(record.substr(pos));
                if (starts)
                    starts->push_back(pos);
            }
            return values;
        }
        values.push_back(record.substr(pos, tab - pos));
        if (starts)
            starts->push_back(pos);
        pos = tab + 1;
    }
}

// Field access of one record with messages that say where the fault is.
class RecordReader {
public:
    // Holds references to the record, the lines and the warnings, so parse() builds a new reader
    // for each record and drops it before reading the next. For the header record itself `header`
    // is still empty: only values() is filled then, and no column can be looked up.
    RecordReader(const std::string& name, const FileLines& lines, const std::string& record,
                 size_t offset, size_t line, const std::vector<std::string>& header,
                 std::vector<std::string>& warnings)
        : name_(name), lines_(lines), record_(record), offset_(offset), line_(line),
          warnings_(warnings)
    {
        values_ = splitTabs(record, &starts_);
        for (size_t i = 0; i < header.size() && i < values_.size(); ++i)
            if (fields_.emplace(header[i], values_[i]).second)   // the first column of a name wins
                index_[header[i]] = i;
    }

    const std::vector<std::string>& values() const { return values_; }

    // Throws when the record has no such column. The reference returned points into this reader
    // and is valid no longer than it.
    const std::string& text(const char* column) const
    {
        auto it = fields_.find(column);
        if (it == fields_.end())
            fail(column, "has no value");
        return it->second;
    }

    // Only the exact spelling counts: "true" or "1" reads as false, without a warning.
    bool flag(const char* column) const { return text(column) == "True"; }

    // Base 0 lets the prefix decide: "0x10" is 16, "10" is 10, "010" is 8. "None" reads as 0, and
    // so does an absent column if `optional` is set; an empty value is an error. A negative number
    // wraps, "-1" becoming the largest 64-bit value, so callers must refuse it themselves.
    uint64_t number(const char* column, bool optional = false) const
    {
        if (optional && fields_.find(column) == fields_.end())
            return 0;
        const std::string& v = text(column);
        if (v == "None")
            return 0;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise fail a good number.
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(v.c_str(), &end, 0);
        if (end == v.c_str() || errno == ERANGE)
            fail(column, "is not a number: '" + v + "'");
        // Trailing white space passes in silence, which covers the carriage return a CR LF line
        // leaves on its last value.
        if (std::string(end).find_first_not_of(" \t\r\n\v\f") != std::string::npos)
            warn(column, "read as " + std::to_string(n) + "; the text after the number (" + shown(end) +
                             ") is ignored");
        return static_cast<uint64_t>(n);
    }

    std::vector<uint32_t> list(const char* column) const
    {
        // Turns the brackets into separators: "[0, 8]" becomes " 0, 8,", which splits into 0 and 8
        // with nothing after the last comma. An empty piece between commas, as in "1,,2", holds no
        // number and fails.
        std::string v = text(column);
        for (char& c : v) {
            if (c == '[')
                c = ' ';
            else if (c == ']')
                c = ',';
        }
        std::vector<uint32_t> out;
        std::string trailing;
        std::string::size_type pos = 0;
        while (pos < v.size()) {
            std::string::size_type comma = v.find(',', pos);
            std::string piece = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (comma == std::string::npos && piece.find_first_not_of(" \t\r") == std::string::npos)
                break;   // nothing after the last comma
            errno = 0;
            char* end = nullptr;
            // Base 10, unlike number(): "010" is 10 here. The explicit upper limit matters where
            // long has 64 bits and ERANGE would come too late.
            long n = std::strtol(piece.c_str(), &end, 10);
            if (end == piece.c_str() || errno == ERANGE || n < 0 || n > 0x7FFFFFFF)
                fail(column, "is not a list of bit numbers: '" + text(column) + "'");
            // Only the first such piece is remembered, so a list gives at most one warning.
            if (trailing.empty() && std::string(end).find_first_not_of(" \t\r\n\v\f") != std::string::npos)
                trailing = piece;
            out.push_back(static_cast<uint32_t>(n));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        if (out.empty())
            fail(column, "is not a list of bit numbers: '" + text(column) + "'");
        if (!trailing.empty())
            warn(column, "a piece holds text after its number (" + shown(trailing) + "), which is ignored");
        return out;
    }

    // Ends the whole load, as parse() does not catch the error. The register's path is added when
    // the record has one, unless the Path column itself is at fault.
    [[noreturn]] void fail(const char* column, const std::string& why) const
    {
        std::ostringstream s;
        s << placeOf(column);
        auto path = fields_.find("Path");
        if (path != fields_.end() && std::strcmp(column, "Path") != 0)
            s << " (" << path->second << ")";
        s << ": column '" << column << "' " << why;
        throw SimError(s.str());
    }

    // "<name> line L column C" of a column's value, or of the record.
    std::string placeOf(const char* column) const
    {
        auto it = index_.find(column);
        if (it == index_.end())
            return name_ + " line " + std::to_string(line_);
        return placeAt(starts_[it->second]);
    }

    std::string placeAt(size_t offsetInRecord) const
    {
        size_t line = line_, col = 1;
        for (size_t i = 0; i <= offsetInRecord && i <= record_.size(); ++i) {
            if (lines_.joinedAt(offset_ + i)) {
                ++line;
                col = 1;
            }
            if (i == offsetInRecord || i == record_.size())
                break;
            if (record_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return name_ + " line " + std::to_string(line) + " column " + std::to_string(col);
    }

    // Values beyond the header, and the line ends that made them: nothing
    // the record holds vanishes without a word.
    void checkLineEnds(char delim, size_t headerSize) const
    {
        size_t stray = std::string::npos;
        if (delim == '\n') {
            size_t cr = record_.find('\r');
            if (cr != std::string::npos && cr + 1 < record_.size())
                stray = cr;   // a CR right before the newline is a CR LF line end
        }
        std::string cause;
        // placeAt() starts with the name and a space; cutting them leaves "line L column C" for
        // use inside a message that already names the map.
        if (stray != std::string::npos)
            cause = " (the carriage return at " + placeAt(stray).substr(name_.size() + 1) +
                    " ends no line of this map, whose lines end at newlines)";
        // Looks for a join only if no stray carriage return was found, and from 1 on, since a join
        // at the record's start attached nothing to it.
        for (size_t i = 1; i < record_.size() && cause.empty(); ++i)
            if (lines_.joinedAt(offset_ + i))
                cause = " (a backslash at the end of a line joined the next line to this record, at " +
                        placeAt(i).substr(name_.size() + 1) + ")";
        if (values_.size() > headerSize) {
            const size_t surplus = values_.size() - headerSize;
            std::string dropped;
            // Shows at most four of the dropped values: 18 values under 12 columns list four "and
            // 2 more".
            for (size_t i = headerSize; i < values_.size() && i < headerSize + 4; ++i)
                dropped += (dropped.empty() ? "" : ", ") + shown(values_[i]);
            if (surplus > 4)
                dropped += " and " + std::to_string(surplus - 4) + " more";
            warnings_.push_back(placeAt(starts_[headerSize]) + ": " + std::to_string(surplus) + " value" +
                                (surplus == 1 ? "" : "s") + " beyond the header's " +
                                std::to_string(headerSize) + " columns dropped: " + dropped + cause);
        } else if (stray != std::string::npos) {
            warnings_.push_back(placeAt(stray) + ": a carriage return that ends no line of this map, "
                                                 "whose lines end at newlines; it stays in the record's text");
        }
    }

    // File lines the record covers, at least 1. parse() relies on it to keep its line number in
    // step with the file.
    size_t lineCount() const
    {
        return 1 + static_cast<size_t>(std::count(record_.begin(), record_.end(), '\n')) +
               lines_.joinsIn(offset_, offset_ + record_.size());
    }

private:
    void warn(const char* column, const std::string& what) const
    {
        // Collects the message and lets the load go on. The column must have a value, or text()
        // throws instead.
        warnings_.push_back(placeOf(column) + ": column '" + column + "' = " + shown(text(column)) + ": " + what);
    }

    std::string name_;
    const FileLines& lines_;
    const std::string& record_;
    // Position of the record in the joined text, the same scale as the join offsets; line_ is the
    // file line where it starts.
    size_t offset_;
    size_t line_;
    std::vector<std::string> values_;
    std::vector<size_t> starts_;
    std::map<std::string, std::string> fields_;
    // Column name to its position in values_ and starts_, for placing messages.
    std::map<std::string, size_t> index_;
    std::vector<std::string>& warnings_;
};

}  // namespace

AddressMap AddressMap::load(const std::string& path, const std::string& memBase)
{
    // Binary mode keeps carriage returns in the text, so that parse() can judge them on platforms
    // that would translate line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SimError("cannot open address map '" + path + "': " + std::strerror(errno));
    std::string text;
    std::string line;
    std::vector<size_t> joins;   // where a joined line begins in the text
    // A line that ends in a backslash continues on the next one.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            text += line;
            // Taken after the backslash is removed and before the next line is added, so it is the
            // offset of the next line's first character. Offsets only grow, which gives the
            // ascending order the binary searches need.
            joins.push_back(text.size());
        } else {
            text += line;
            text += '\n';
        }
    }
    // The loop also ends on a read error; without this test a partly read file would pass for a
    // complete map.
    if (in.bad())
        throw SimError("cannot read address map '" + path + "'");
    return parse(text, memBase, "address map '" + path + "'", &joins);
}

AddressMap AddressMap::parse(const std::string& text, const std::string& memBase, const std::string& name,
                             const std::vector<size_t>* joins)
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
    const FileLines lines{joins};
    AddressMap map;
    std::vector<std::string> header;
    std::istringstream in(text);
    std::string record;
    size_t line = 1;
    size_t offset = 0;
    bool seenHeader = false;
    std::map<std::string, size_t> index;
    std::vector<std::string> warnings;
    // Moves the current record's warnings into the map. All are counted, but only the first
    // KeptWarnings are stored, so a bad file cannot grow the list without limit.
    auto keepWarnings = [&] {
        for (std::string& w : warnings) {
            ++map.warningCount_;
            if (map.warnings_.size() < KeptWarnings)
                map.warnings_.push_back(std::move(w));
        }
        warnings.clear();
    };
    while (std::getline(in, record, delim)) {
        // The reader takes `line` and `offset` as the record's start, so both advance only after
        // it is built.
        RecordReader r(name, lines, record, offset, line, header, warnings);
        const size_t recordLine = line;
        // A newline delimiter ends a file line, a '|' does not: the record after a '|' starts on
        // the same line, and the newline that follows belongs to that record and is counted by
        // lineCount().
        line += r.lineCount() - 1 + (delim == '\n' ? 1 : 0);
        offset += record.size() + 1;
        // The number parsing works on C strings, which end at a NUL: the rest of a value would go
        // unnoticed.
        if (record.find('\0') != std::string::npos)
            throw SimError(name + " line " + std::to_string(recordLine) + ": a NUL byte in the record");
        if (!seenHeader) {
            header = r.values();
            seenHeader = true;
            if (header.size() < 2 || std::find(header.begin(), header.end(), "Path") == header.end())
                throw SimError(name + ": the first line is no header naming the columns (no 'Path' column)");
            continue;
        }
        if (record.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
            continue;   // a blank line is no register
        ++map.recordsRead_;
        r.checkLineEnds(delim, header.size());
        // Even a record for another interface needs this column, and its surplus values are
        // reported; its other fields are not checked.
        if (r.text("MemBaseName") != memBase) {
            ++map.skipped_;
            keepWarnings();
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
        // Tested on the text, because number() would turn a negative address into a huge positive
        // one.
        if (r.text("Address").find('-') != std::string::npos)
            r.fail("Address", "is negative: '" + r.text("Address") + "'");
        rec.address = r.number("Address");
        // Room above the address for the largest block and register.
        if (rec.address > UINT64_MAX - (uint64_t(32) << 20))
            r.fail("Address", "lies at the end of the address space: '" + r.text("Address") + "'");
        rec.modelId = static_cast<uint32_t>(r.number("ModelId"));
        rec.binPoint = static_cast<uint32_t>(r.number("BinPoint", true));
        const uint64_t blockSize = r.number("BlockSize");
        // Compared in 64 bits before narrowing: 0x100000000 would otherwise become 0. A negative
        // size has wrapped to a huge value and is refused here too.
        if (blockSize > (16u << 20))
            r.fail("BlockSize", "is larger than 16 MiB: " + std::to_string(blockSize));
        rec.blockSize = static_cast<uint32_t>(blockSize);
        rec.byteReverse = r.flag("ByteReverse");
        rec.bitReverse = r.flag("BitReverse");
        rec.bitOffset = r.list("BitOffset");
        rec.bitSize = r.list("BitSize");
        // Offsets and sizes pair up by position; byteSpan() would leave out the pieces without a
        // partner.
        if (rec.bitOffset.size() != rec.bitSize.size())
            r.fail("BitSize", "has another number of pieces than BitOffset");
        if (rec.bitTotal() == 0 || rec.bitTotal() > 65536)
            r.fail("BitSize", "gives a register of " + std::to_string(rec.bitTotal()) + " bits");
        // A piece of 8 bits at bit 8388600 ends exactly at 1 MiB and passes; at bit 8388608 it
        // fails.
        if (rec.byteSpan() > (1u << 20))
            r.fail("BitOffset", "places the register more than 1 MiB beyond its address");
        keepWarnings();
        auto known = index.find(rec.path);
        // The replacement keeps the place of the first record, so records_ stays in order of first
        // appearance and the positions in `index` stay valid.
        if (known != index.end()) {
            map.records_[known->second] = rec;   // a later record of the same path replaces it
        } else {
            index.emplace(rec.path, map.records_.size());
            map.records_.push_back(rec);
        }
    }
    if (!seenHeader)
        throw SimError(name + " is empty");
    // A map that is returned holds at least one register; a wrong `memBase` shows up here, after
    // every record was skipped.
    if (map.records_.empty())
        throw SimError(name + " has no register on memory interface '" + memBase + "'");
    return map;
}

}  // namespace sim
}  // namespace marlo
