// One record of an exported address map as the register map reads it: its
// values, where each of them stands in the map's file, and the warnings
// the record earns while its fields are converted.
#ifndef QUARN_ADDRESS_MAP_RECORD_H
#define QUARN_ADDRESS_MAP_RECORD_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace quarn {

// Where the records of one map text stand in the file it came from. The
// text may have been made from the file by joining lines that end in a
// backslash: `joins` are the offsets in the text where a joined line
// begins, in ascending order.
class AddressMapLines {
public:
    AddressMapLines(const std::string& source, const std::vector<size_t>* joins)
        : source_(source), joins_(joins) {}

    const std::string& source() const { return source_; }
    // Number of joins in [begin, end) of the text.
    size_t joinsIn(size_t begin, size_t end) const;
    // Whether a joined line begins at `offset`.
    bool joinedAt(size_t offset) const;

private:
    std::string source_;
    const std::vector<size_t>* joins_;
};

class AddressMapRecord {
public:
    // `text` is the record without its delimiter, `offset` where it begins
    // in the map text and `line` the file line it begins on.
    AddressMapRecord(const AddressMapLines& lines, const std::string& text, size_t offset,
                     size_t line, char delim, const std::vector<std::string>& header);

    const std::vector<std::string>& values() const { return values_; }
    const std::map<std::string, std::string>& fields() const { return fields_; }
    size_t line() const { return line_; }
    // Lines of the file the record spans, counting the one it starts on.
    size_t lineCount() const;

    // The value of a column (nullptr when the record has none); remembers
    // the column, so that an error after it can say where it stands.
    const std::string* field(const std::string& column);
    const std::string& currentColumn() const { return current_; }

    // "<source> line L" or "<source> line L column C" for a column's value.
    std::string place(const std::string& column) const;
    std::string placeOfOffset(size_t offsetInRecord) const;

    void warn(const std::string& column, const std::string& what);
    void warnAt(size_t offsetInRecord, const std::string& what);
    const std::vector<std::string>& warnings() const { return warnings_; }

    // A numeric value followed by more than white space: read as its
    // number, with a warning that names the value and what was ignored.
    void warnTrailingText(const std::string& column, const std::string& value, size_t end,
                          const std::string& reading);

private:
    void checkLineEnds(char delim, size_t headerSize);

    const AddressMapLines& lines_;
    std::string text_;
    size_t offset_;
    size_t line_;
    std::vector<std::string> values_;
    std::vector<size_t> starts_;  // offset of each value in the record
    std::map<std::string, std::string> fields_;
    std::map<std::string, size_t> fieldValue_;  // column to its value's index
    std::string current_;
    std::vector<std::string> warnings_;
};

// A value of a map for a message: cut to a short prefix, with its length
// when it was cut.
std::string quotedMapValue(const std::string& value);

}  // namespace quarn

#endif
