// One record of an exported address map: its values, where each stands in
// the file, and what the reader warns about it.
#include "AddressMapRecord.h"

#include <algorithm>

namespace quarn {

namespace {

// Counted in bytes of the raw value, before escaping, so 40 carriage returns still show as 80
// characters.
const size_t kShownValueLength = 40;
// Dropped values named in one warning; the rest are counted.
const size_t kShownDropped = 4;

}  // namespace

// Cuts first and escapes afterwards, so an escape is never split. A value of 41 characters shows
// its first 40, then "...' (41 characters)"; one of exactly 40 is shown whole.
std::string quotedMapValue(const std::string& value) {
    std::string shown;
    for (char c : value.substr(0, kShownValueLength)) {
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            shown += '?';
        else
            shown += c;
    }
    if (value.size() > kShownValueLength)
        return "'" + shown + "...' (" + std::to_string(value.size()) + " characters)";
    return "'" + shown + "'";
}

// Both searches rely on the ascending order of the joins; a null list means that no lines were
// joined.
size_t AddressMapLines::joinsIn(size_t begin, size_t end) const {
    if (!joins_) return 0;
    auto first = std::lower_bound(joins_->begin(), joins_->end(), begin);
    auto last = std::upper_bound(joins_->begin(), joins_->end(), end);
    // Should `end` lie before `begin`, the difference could be negative and would wrap to a huge
    // size_t.
    return last > first ? static_cast<size_t>(last - first) : 0;
}

bool AddressMapLines::joinedAt(size_t offset) const {
    return joins_ && std::binary_search(joins_->begin(), joins_->end(), offset);
}

// Keeps a reference to `lines`, which must outlive the record, as must the list of joins it points
// to.
AddressMapRecord::AddressMapRecord(const AddressMapLines& lines, const std::string& text,
                                   size_t offset, size_t line, char delim,
                                   const std::vector<std::string>& header)
    : lines_(lines), text_(text), offset_(offset), line_(line) {
    // A tab at the very end adds no empty value.
    size_t begin = 0;
    // Fills values_ and starts_ in step, so one index serves both. "a\t\tb" gives "a", "" and "b"
    // at offsets 0, 2 and 3; "a\t" gives only "a", and an empty text no values at all.
    while (begin < text_.size()) {
        size_t tab = text_.find('\t', begin);
        starts_.push_back(begin);
        if (tab == std::string::npos) {
            values_.push_back(text_.substr(begin));
            break;
        }
        values_.push_back(text_.substr(begin, tab - begin));
        begin = tab + 1;
    }
    // The first column of a name wins.
    for (size_t i = 0; i < values_.size() && i < header.size(); ++i)
        if (fields_.emplace(header[i], values_[i]).second) fieldValue_[header[i]] = i;
    // Runs last because it needs the finished values_ and starts_. Without a header there is no
    // column count to compare with.
    if (!header.empty()) checkLineEnds(delim, header.size());
}

size_t AddressMapRecord::lineCount() const {
    return 1 + static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) +
           lines_.joinsIn(offset_, offset_ + text_.size());
}

// The column is remembered even when the record lacks it, so currentColumn() also names a missing
// one. The pointer refers into fields_ and is valid as long as the record.
const std::string* AddressMapRecord::field(const std::string& column) {
    current_ = column;
    auto found = fields_.find(column);
    return found == fields_.end() ? nullptr : &found->second;
}

std::string AddressMapRecord::placeOfOffset(size_t offsetInRecord) const {
    size_t line = line_;
    size_t column = 1;
    const size_t end = std::min(offsetInRecord, text_.size());
    // Includes `end` itself, so that a joined line beginning exactly there is counted before the
    // loop stops.
    for (size_t i = 0; i <= end; ++i) {
        if (lines_.joinedAt(offset_ + i)) {
            ++line;
            column = 1;
        }
        if (i == end) break;
        if (text_[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return lines_.source() + " line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string AddressMapRecord::place(const std::string& column) const {
    auto found = fieldValue_.find(column);
    // A column without a value has no offset, so only the record's first line can be named.
    if (found == fieldValue_.end()) return lines_.source() + " line " + std::to_string(line_);
    return placeOfOffset(starts_[found->second]);
}

// A column the record lacks is reported with an empty value.
void AddressMapRecord::warn(const std::string& column, const std::string& what) {
    auto found = fields_.find(column);
    const std::string value = found == fields_.end() ? std::string() : found->second;
    warnings_.push_back(place(column) + ": field '" + column + "' = " + quotedMapValue(value) +
                        ": " + what);
}

void AddressMapRecord::warnAt(size_t offsetInRecord, const std::string& what) {
    warnings_.push_back(placeOfOffset(offsetInRecord) + ": " + what);
}

void AddressMapRecord::warnTrailingText(const std::string& column, const std::string& value,
                                        size_t end, const std::string& reading) {
    // `end` is the index just past the number; reaching the value's end also finds nothing and
    // stays silent.
    if (value.find_first_not_of(" \t\r\n\v\f", end) == std::string::npos) return;
    warn(column, "read as " + reading + "; the text after the number (" +
                     quotedMapValue(value.substr(end)) + ") is ignored");
}

// Nothing a record holds may vanish without a word: values beyond the
// header's columns, and the line ends that made them (a carriage return
// that ends no line of this map, a backslash that joined the next line).
void AddressMapRecord::checkLineEnds(char delim, size_t headerSize) {
    std::string cause;
    size_t strayReturn = std::string::npos;
    // Only in a map split at newlines is a carriage return suspect.
    if (delim == '\n') {
        size_t cr = text_.find('\r');
        // A carriage return right before the newline is a CR LF line end.
        if (cr != std::string::npos && cr + 1 < text_.size()) strayReturn = cr;
    }
    if (strayReturn != std::string::npos)
        cause = " (the carriage return at " + placeOfOffset(strayReturn).substr(lines_.source().size() + 1) +
                " ends no line of this map, whose lines end at newlines)";
    // Looks for a join only if no stray carriage return was found, and stops at the first. A join
    // alone earns no warning; it only explains surplus values.
    for (size_t i = 1; i < text_.size() && cause.empty(); ++i)
        if (lines_.joinedAt(offset_ + i))
            cause = " (a backslash at the end of a line joined the next line to this record, at " +
                    placeOfOffset(i).substr(lines_.source().size() + 1) + ")";

    // One warning covers all surplus values, placed at the first. With 3 columns and 9 values, 6
    // are surplus: 4 are quoted, followed by "and 2 more".
    if (values_.size() > headerSize) {
        std::string dropped;
        const size_t surplus = values_.size() - headerSize;
        for (size_t i = headerSize; i < values_.size() && i < headerSize + kShownDropped; ++i)
            dropped += (dropped.empty() ? "" : ", ") + quotedMapValue(values_[i]);
        if (surplus > kShownDropped)
            dropped += " and " + std::to_string(surplus - kShownDropped) + " more";
        warnAt(starts_[headerSize], std::to_string(surplus) + " value" + (surplus == 1 ? "" : "s") +
                                        " beyond the header's " + std::to_string(headerSize) +
                                        " columns dropped: " + dropped + cause);
    } else if (strayReturn != std::string::npos) {
        warnAt(strayReturn, "a carriage return that ends no line of this map, whose lines end at "
                            "newlines; it stays in the record's text");
    }
}

}  // namespace quarn
