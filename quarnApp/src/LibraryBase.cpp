// The register map: reading the exported address map into framework
// variables and blocks, and finding them again by path.
#include "LibraryBase.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "epicsExport.h"
#include "quarn/GeneralError.h"

#include "AddressMapRecord.h"

// Bytes that the blocks of one board's register map may hold together, in
// MiB: the simulated board holds at most 256 MiB of registers. Read when a
// register map is made; set from the IOC shell before configuring a board.
int marloMapBlockMiB = 256;

namespace quarn {

namespace {

const uint32_t kMaxBlockSize = quarn::interfaces::memory::Block::MaxSize;
// Each retry of a failed access costs a transaction (a timeout on a board
// that does not answer): more than a handful is a damaged map, and a count
// read as billions would retry a failing access for hours. A larger count
// is read as this one.
const uint32_t kMaxRetryCount = 16;

typedef std::unique_lock<std::shared_mutex> ExclusiveLock;
typedef std::shared_lock<std::shared_mutex> SharedLock;

const char* const kFindFormat = "Failed to find field '%s' in exported address map";
const char* const kDefaultSource = "address map";
const char* const kBlank = " \t\r\n\v\f";
const char* const kGeometrySource = "LibraryBase::createVariable";

std::string mebibytes(uint64_t bytes) {
    char text[40];
    if (bytes < (1u << 20))
        std::snprintf(text, sizeof(text), "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof(text), "%.1f MiB", double(bytes) / (1u << 20));
    return text;
}

// A NUL byte can only be a damaged file: refused, naming its column.
void refuseNulBytes(AddressMapRecord& record, const std::vector<std::string>& header) {
    const std::vector<std::string>& values = record.values();
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].find('\0') == std::string::npos) continue;
        std::string column = "value " + std::to_string(i + 1);
        if (i < header.size()) {
            record.field(header[i]);
            column = "field '" + header[i] + "'";
        }
        throw GeneralError::create("LibraryBase::parseMemMap", "a NUL byte in %s", column.c_str());
    }
}

// The bytes and bits one record claims (and the retries it asks for), checked
// against a sane maximum and against its block before anything is allocated
// for it. All arithmetic is in 64 bits: no field can wrap a check.
struct Geometry {
    AddressMapRecord& record;
    uint64_t address;
    uint32_t blockSize;
    const std::vector<uint32_t>& bitOffset;
    const std::vector<uint32_t>& bitSize;
    uint32_t numValues;
    uint32_t valueBits;
    uint32_t valueStride;
    uint32_t& retryCount;

    std::string text(const char* column) const {
        auto found = record.fields().find(column);
        return found == record.fields().end() ? std::string() : found->second;
    }

    [[noreturn]] void refuse(const char* column, const std::string& why) const {
        record.field(column);
        throw GeneralError::create(kGeometrySource, "field '%s' = %s: %s", column,
                                   quotedMapValue(text(column)).c_str(), why.c_str());
    }

    // End of the last bit the variable covers, counted from its address.
    uint64_t bitEnd() const {
        uint64_t end = 0;
        for (size_t k = 0; k < bitOffset.size() && k < bitSize.size(); ++k)
            end = std::max<uint64_t>(end, uint64_t(bitOffset[k]) + bitSize[k]);
        if (numValues > 0 && !bitOffset.empty())
            end = std::max<uint64_t>(end, uint64_t(bitOffset[0]) +
                                              uint64_t(numValues - 1) * valueStride + valueBits);
        return end;
    }

    // What the record alone must satisfy. `makesBlock`: the record makes
    // its block, so its BlockSize is the block's size (0 or "None": the
    // block takes the size its registers need).
    void checkOwn(bool makesBlock) {
        const uint64_t maxBits = uint64_t(kMaxBlockSize) * 8;
        std::string addressText = text("Address");
        size_t first = addressText.find_first_not_of(kBlank);
        if (first != std::string::npos && addressText[first] == '-')
            refuse("Address", "a register address cannot be negative");
        if (makesBlock && blockSize > kMaxBlockSize)
            refuse("BlockSize", "a block holds 1 to " + std::to_string(kMaxBlockSize) + " bytes");
        if (address > UINT64_MAX - kMaxBlockSize)
            refuse("Address", "the address lies at the end of the 64-bit address space");
        for (size_t k = 0; k < bitOffset.size(); ++k)
            if (bitOffset[k] >= maxBits)
                refuse("BitOffset", "bit " + std::to_string(bitOffset[k]) +
                                        " lies beyond the largest block (" +
                                        std::to_string(kMaxBlockSize) + " bytes)");
        uint64_t total = 0;
        for (size_t k = 0; k < bitSize.size(); ++k) {
            if (uint64_t(bitSize[k]) > maxBits)
                refuse("BitSize", std::to_string(bitSize[k]) + " bits are more than the largest "
                                  "block holds");
            total += bitSize[k];
        }
        if (total > maxBits)
            refuse("BitSize", "a register of " + std::to_string(total) + " bits");
        if (numValues > 1 && valueStride < valueBits)
            refuse("ValueStride", "list values " + std::to_string(valueBits) +
                                      " bits wide cannot lie " + std::to_string(valueStride) +
                                      " bits apart");
        if (numValues > 0 && (uint64_t(numValues) > maxBits || uint64_t(valueBits) > maxBits))
            refuse("NumValues", "a list larger than the largest block");
        if (retryCount > kMaxRetryCount) {
            record.warn("RetryCount", "an access is retried at most " +
                                          std::to_string(kMaxRetryCount) + " times; read as " +
                                          std::to_string(kMaxRetryCount));
            retryCount = kMaxRetryCount;
        }
    }

    // Bytes from `blockOffset` to the end of the variable's last bit.
    uint64_t endFrom(uint64_t blockOffset) const {
        return ((address - blockOffset) * 8 + bitEnd() + 7) / 8;
    }

    // The variable lies inside the block it names.
    void checkInside(const std::string& blockName, uint64_t blockOffset, uint32_t size) const {
        char where[160];
        std::snprintf(where, sizeof(where), "block '%.100s' at 0x%llx, %u bytes", blockName.c_str(),
                      static_cast<unsigned long long>(blockOffset), size);
        if (address < blockOffset || address - blockOffset >= size)
            refuse("Address", std::string("the address lies outside its ") + where);
        uint64_t endBit = (address - blockOffset) * 8 + bitEnd();
        if (endBit > uint64_t(size) * 8) {
            bool offsetAlone = false;
            for (uint32_t bit : bitOffset)
                if ((address - blockOffset) * 8 + bit >= uint64_t(size) * 8)
                    offsetAlone = true;
            const char* column = offsetAlone ? "BitOffset" : numValues > 0 ? "NumValues" : "BitSize";
            refuse(column, "bits up to " + std::to_string(endBit) +
                               " from the block's start lie outside its " + where);
        }
    }
};

// strtoll with automatic base; false when nothing converts or the number
// lies outside the signed 64-bit range. `end`: index after the number.
bool convertInteger(const std::string& text, int base, long long& result, size_t& end) {
    const char* begin = text.c_str();
    char* stop = nullptr;
    errno = 0;
    result = std::strtoll(begin, &stop, base);
    end = static_cast<size_t>(stop - begin);
    return stop != begin && errno != ERANGE;
}

// Finds a name in one of the tables under the lock; a name that is not
// there stays out of it.
template <typename Map>
typename Map::mapped_type findEntry(const Map& table, const std::string& name,
                                    std::shared_mutex& mtx) {
    SharedLock shared(mtx);
    auto found = table.find(name);
    return found != table.end() ? found->second : typename Map::mapped_type();
}

// Edit distance of two texts, given up as soon as it cannot be below limit
// (limit is returned then). Only the cells within limit of the diagonal can
// hold less, so each row is computed there alone; a cell outside that band
// counts as limit. The distance is also at least the difference of the
// lengths, and at least the smallest cell of any row.
size_t editDistanceBelow(const std::string& a, const std::string& b, size_t limit) {
    const size_t lengthGap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (lengthGap >= limit) return limit;
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j < limit ? j : limit;
    for (size_t i = 1; i <= a.size(); ++i) {
        const size_t first = i > limit ? i - limit : 1;
        const size_t last = i + limit < b.size() ? i + limit : b.size();
        size_t diagonal = row[first - 1];
        row[first - 1] = first == 1 && i < limit ? i : limit;
        size_t rowMinimum = row[first - 1];
        for (size_t j = first; j <= last; ++j) {
            const size_t above = row[j];
            size_t cell = diagonal + (a[i - 1] != b[j - 1] ? 1 : 0);
            if (above + 1 < cell) cell = above + 1;
            if (row[j - 1] + 1 < cell) cell = row[j - 1] + 1;
            if (cell > limit) cell = limit;
            row[j] = cell;
            diagonal = above;
            if (cell < rowMinimum) rowMinimum = cell;
        }
        if (rowMinimum >= limit) return limit;
    }
    return row[b.size()];
}

}  // namespace

LibraryBase::LibraryBase()
    : log_(quarn::Logging::create("LibraryBase", false)),
      blockMemoryLimit_(uint64_t(std::max(0, marloMapBlockMiB)) << 20) {}

LibraryBase::~LibraryBase() {}

LibraryBasePtr LibraryBase::create() {
    return std::make_shared<LibraryBase>();
}

void LibraryBase::addMemory(std::string name, SlavePtr slave) {
    ExclusiveLock exclusive(tablesMtx_);
    memSlaves_[name] = slave;
}

// A block whose first record gives it no size ("None" or 0): made when the
// load ends, large enough for every register the load puts in it.
struct PendingBlock {
    uint64_t offset;
    uint64_t end;  // first byte after its registers
    SlavePtr slave;
    std::string place;  // where its first record gives the size
    std::string sizeText;
};

// One load of a map: what it made and what it found.
struct LibraryBase::Load {
    BlockVarMap blockVars;
    std::map<std::string, PendingBlock> pending;
    MapLoadReport report;

    void keep(const std::vector<std::string>& warnings) {
        for (const std::string& warning : warnings) {
            ++report.warnings;
            if (report.warningTexts.size() < MapLoadReport::kKeptWarnings)
                report.warningTexts.push_back(warning);
        }
    }
};

void LibraryBase::parseMemMap(std::string map) {
    parseMemMapText(map, kDefaultSource);
}

void LibraryBase::parseMemMapText(const std::string& map, const std::string& source,
                                  const std::vector<size_t>* joins) {
    // Only the header decides: a '|' in a later free-text value is text.
    size_t headerEnd = map.find_first_of("|\n");
    if (headerEnd == std::string::npos) {
        const char* why = map.empty() ? "is empty"
                          : map.find('\r') != std::string::npos
                              ? "has carriage returns as line ends; its header line ends with "
                                "neither a newline nor '|'"
                              : "has a header line that ends with neither a newline nor '|'";
        throw GeneralError(source, std::string("the exported address map ") + why);
    }
    std::istringstream stream(map);
    readRecords(stream, map[headerEnd], AddressMapLines(source, joins));
}

void LibraryBase::parseMemMap(const char* filePath, char delim) {
    std::string path = filePath ? filePath : "";
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
        throw GeneralError::create("LibraryBase::parseMemMap",
                                   "cannot open address map file '%s': %s", path.c_str(),
                                   std::strerror(errno));
    readRecords(file, delim, AddressMapLines(path, nullptr));
    if (file.bad())
        throw GeneralError::create("LibraryBase::parseMemMap",
                                   "cannot read address map file '%s'", path.c_str());
}

void LibraryBase::parseMemMap(std::istream& fStream, char delim) {
    readRecords(fStream, delim, AddressMapLines(kDefaultSource, nullptr));
}

void LibraryBase::parseMemMapStream(std::istream& fStream, char delim, const std::string& source) {
    readRecords(fStream, delim, AddressMapLines(source, nullptr));
}

void LibraryBase::readRecords(std::istream& fStream, char delim, const AddressMapLines& lines) {
    std::vector<std::string> header;
    Load load;
    load.report.source = lines.source();
    bool isHeader = true;
    std::string text;
    size_t line = 1;
    size_t offset = 0;

    {
        ExclusiveLock exclusive(tablesMtx_);
        lastLoad_ = load.report;
    }
    while (std::getline(fStream, text, delim)) {
        AddressMapRecord record(lines, text, offset, line, delim,
                                isHeader ? std::vector<std::string>() : header);
        line += record.lineCount() - 1 + (delim == '\n' ? 1 : 0);
        offset += text.size() + 1;
        // Every fault of a record is reported with where it is.
        try {
            refuseNulBytes(record, isHeader ? std::vector<std::string>() : header);
            if (isHeader) {
                header = record.values();
                isHeader = false;
                continue;
            }
            // A blank line (or one of white space) is no register.
            if (text.find_first_not_of(kBlank) == std::string::npos) continue;
            ++load.report.records;
            try {
                createVariable(record, load);
            } catch (...) {
                load.keep(record.warnings());
                throw;
            }
            load.keep(record.warnings());
        } catch (const std::bad_alloc&) {
            // Memory ran out below the bounds: no refusal of this record.
            throw;
        } catch (const std::exception& e) {
            ExclusiveLock exclusive(tablesMtx_);
            lastLoad_ = load.report;
            throw GeneralError(record.place(record.currentColumn()), e.what());
        }
    }

    try {
        makePendingBlocks(load);
        for (auto& entry : load.blockVars) {
            BlockPtr block = getBlock(entry.first);
            if (block) block->addVariables(entry.second);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const GeneralError&) {
        // Already placed at the record that gave the block its name.
        ExclusiveLock exclusive(tablesMtx_);
        lastLoad_ = load.report;
        throw;
    } catch (const std::exception& e) {
        ExclusiveLock exclusive(tablesMtx_);
        lastLoad_ = load.report;
        throw GeneralError(lines.source(), e.what());
    }
    ExclusiveLock exclusive(tablesMtx_);
    lastLoad_ = load.report;
}

// Called with the tables' lock held. Refuses a block that would take the
// map's blocks beyond their memory limit, before anything is allocated.
BlockPtr LibraryBase::makeBlock(const std::string& name, uint64_t offset, uint32_t size,
                                const SlavePtr& slave, AddressMapRecord* record) {
    if (blockMemory_ + size > blockMemoryLimit_) {
        if (record) record->field("BlockSize");
        throw GeneralError::create(
            kGeometrySource,
            "block '%.100s' of %u bytes: the blocks of this register map would hold %s, more "
            "than their limit of %s (marloMapBlockMiB)",
            name.c_str(), size, mebibytes(blockMemory_ + size).c_str(),
            mebibytes(blockMemoryLimit_).c_str());
    }
    BlockPtr block = quarn::interfaces::memory::Block::create(offset, size);
    blockMemory_ += size;
    blocks_[name] = block;
    block >> slave;
    block->setEnable(true);
    return block;
}

void LibraryBase::makePendingBlocks(Load& load) {
    for (auto& entry : load.pending) {
        const PendingBlock& pending = entry.second;
        // At least one byte: a register of no bits has been refused.
        uint64_t size = std::max<uint64_t>(1, pending.end - pending.offset);
        {
            ExclusiveLock exclusive(tablesMtx_);
            auto found = blocks_.find(entry.first);
            if (found != blocks_.end() && found->second) continue;
            try {
                makeBlock(entry.first, pending.offset, static_cast<uint32_t>(size), pending.slave,
                          nullptr);
            } catch (const GeneralError& e) {
                throw GeneralError(pending.place, e.what());
            }
        }
        ++load.report.warnings;
        if (load.report.warningTexts.size() < MapLoadReport::kKeptWarnings)
            load.report.warningTexts.push_back(
                pending.place + ": field 'BlockSize' = " + quotedMapValue(pending.sizeText) +
                ": block '" + entry.first + "' is given the size its registers need, " +
                std::to_string(size) + " bytes");
        load.blockVars[entry.first];
    }
}

void LibraryBase::createVariable(AddressMapRecord& record, Load& load) {
    std::string path = getFieldString(record, "Path");
    std::string mode = getFieldString(record, "Mode");
    std::string memBaseName = getFieldString(record, "MemBaseName");
    std::string blockName = getFieldString(record, "BlockName");

    SlavePtr slave;
    bool makesBlock = false;
    {
        ExclusiveLock exclusive(tablesMtx_);
        auto found = memSlaves_.find(memBaseName);
        if (found == memSlaves_.end()) {
            if (memSlavesMissing_.insert(memBaseName).second)
                log_->info("LibraryBase::createVariable: '%s' memory interface '%s' not found!",
                           path.c_str(), memBaseName.c_str());
            ++load.report.skipped;
            return;
        }
        slave = found->second;
        auto block = blocks_.find(blockName);
        makesBlock = (block == blocks_.end() || !block->second) && !load.pending.count(blockName);
    }

    bool overlapEn = getFieldBool(record, "OverlapEn");
    bool verify = getFieldBool(record, "Verify");
    bool bulkEn = getFieldBool(record, "BulkEn");
    bool updateNotify = getFieldBool(record, "UpdateNotify");
    bool byteReverse = getFieldBool(record, "ByteReverse");
    bool bitReverse = getFieldBool(record, "BitReverse");
    uint64_t address = getFieldUInt64(record, "Address");
    uint32_t modelId = getFieldUInt32(record, "ModelId", false);
    uint32_t binPoint = getFieldUInt32(record, "BinPoint", false);
    uint32_t blockSize = getFieldUInt32(record, "BlockSize", false);
    uint32_t numValues = getFieldUInt32(record, "NumValues", true);
    uint32_t valueBits = getFieldUInt32(record, "ValueBits", true);
    uint32_t valueStride = getFieldUInt32(record, "ValueStride", true);
    uint32_t retryCount = getFieldUInt32(record, "RetryCount", true);
    double minimum = getFieldDouble(record, "Minimum");
    double maximum = getFieldDouble(record, "Maximum");
    std::vector<uint32_t> bitOffset = getFieldVectorUInt32(record, "BitOffset");
    std::vector<uint32_t> bitSize = getFieldVectorUInt32(record, "BitSize");

    Geometry geometry{record, address, blockSize, bitOffset, bitSize,
                      numValues, valueBits, valueStride, retryCount};
    geometry.checkOwn(makesBlock);

    {
        // The block is made from the first record that names it; making,
        // attaching and enabling it does no bus I/O.
        // A register that its block cannot hold is refused before either
        // is made.
        ExclusiveLock exclusive(tablesMtx_);
        auto found = blocks_.find(blockName);
        auto pending = load.pending.find(blockName);
        if (found != blocks_.end() && found->second) {
            geometry.checkInside(blockName, found->second->offset(), found->second->size());
        } else if (pending != load.pending.end()) {
            geometry.checkInside(blockName, pending->second.offset, kMaxBlockSize);
            pending->second.end =
                std::max(pending->second.end, pending->second.offset + geometry.endFrom(pending->second.offset));
        } else if (blockSize == 0) {
            geometry.checkInside(blockName, address, kMaxBlockSize);
            const std::string* sizeText = record.field("BlockSize");
            load.pending[blockName] = PendingBlock{address, address + geometry.endFrom(address), slave,
                                                   record.place("BlockSize"),
                                                   sizeText ? *sizeText : std::string()};
        } else {
            geometry.checkInside(blockName, address, blockSize);
            makeBlock(blockName, address, blockSize, slave, &record);
            load.blockVars[blockName];
        }
    }

    // Faults from here on are the framework's, in no one column.
    record.field(std::string());
    VariablePtr var = quarn::interfaces::memory::Variable::create(
        path, mode, minimum, maximum, address, bitOffset, bitSize, overlapEn, verify,
        bulkEn, updateNotify, modelId, byteReverse, bitReverse, binPoint, numValues,
        valueBits, valueStride, retryCount);
    var->shiftOffsetDown(0, blockSize);
    load.blockVars[blockName].push_back(var);
    ++load.report.registers;

    ExclusiveLock exclusive(tablesMtx_);
    variables_[path] = var;
}

std::string LibraryBase::getFieldString(AddressMapRecord& record, const std::string& name) {
    const std::string* value = record.field(name);
    if (!value)
        throw GeneralError::create("LibraryBase::getFieldString", kFindFormat, name.c_str());
    return *value;
}

bool LibraryBase::getFieldBool(AddressMapRecord& record, const std::string& name) {
    const std::string* value = record.field(name);
    if (!value)
        throw GeneralError::create("LibraryBase::getFieldBool", kFindFormat, name.c_str());
    return *value == "True";
}

uint64_t LibraryBase::getFieldUInt64(AddressMapRecord& record, const std::string& name) {
    const std::string* value = record.field(name);
    if (!value)
        throw GeneralError::create("LibraryBase::getFieldUInt64", kFindFormat, name.c_str());
    if (*value == "None") return 0;
    long long number = 0;
    size_t end = 0;
    if (!convertInteger(*value, 0, number, end))
        throw GeneralError::create("LibraryBase::getFieldUInt64",
                                   "Failed to extract uint64_t from field '%s' in exported address map",
                                   name.c_str());
    record.warnTrailingText(name, *value, end, std::to_string(static_cast<uint64_t>(number)));
    return static_cast<uint64_t>(number);
}

uint32_t LibraryBase::getFieldUInt32(AddressMapRecord& record, const std::string& name, bool def) {
    const std::string* value = record.field(name);
    if (!value) {
        if (def) return 0;
        throw GeneralError::create("LibraryBase::getFieldUInt32", kFindFormat, name.c_str());
    }
    if (*value == "None") return 0;
    long long number = 0;
    size_t end = 0;
    if (!convertInteger(*value, 0, number, end) || number < INT32_MIN || number > INT32_MAX)
        throw GeneralError::create("LibraryBase::getFieldUInt32",
                                   "Failed to extract uint32_t from field '%s' in exported address map",
                                   name.c_str());
    record.warnTrailingText(name, *value, end, std::to_string(static_cast<uint32_t>(number)));
    return static_cast<uint32_t>(number);
}

double LibraryBase::getFieldDouble(AddressMapRecord& record, const std::string& name) {
    const std::string* value = record.field(name);
    if (!value)
        throw GeneralError::create("LibraryBase::getFieldDouble", kFindFormat, name.c_str());
    if (*value == "None") return 0.0;
    const char* begin = value->c_str();
    char* end = nullptr;
    errno = 0;
    double number = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE)
        throw GeneralError::create("LibraryBase::getFieldDouble",
                                   "Failed to extract double from field '%s' in exported address map",
                                   name.c_str());
    char reading[40];
    std::snprintf(reading, sizeof(reading), "%.17g", number);
    record.warnTrailingText(name, *value, static_cast<size_t>(end - begin), reading);
    return number;
}

std::vector<uint32_t> LibraryBase::getFieldVectorUInt32(AddressMapRecord& record, const std::string& name) {
    const std::string* value = record.field(name);
    if (!value)
        throw GeneralError::create("LibraryBase::getFieldVector32", kFindFormat, name.c_str());

    // Brackets only mark the list: each '[' reads as a space, each ']' as a
    // comma, wherever they stand. A list that opens a bracket and never
    // closes it is read all the same, with a word.
    std::string text = *value;
    long depth = 0;
    bool unbalanced = false;
    for (char& c : text) {
        if (c == '[') {
            ++depth;
            c = ' ';
        } else if (c == ']') {
            if (--depth < 0) unbalanced = true;
            c = ',';
        }
    }
    if (depth != 0) unbalanced = true;

    std::vector<uint32_t> list;
    std::string trailing;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t comma = text.find(',', begin);
        std::string piece = text.substr(begin, comma == std::string::npos ? std::string::npos
                                                                           : comma - begin);
        long long number = 0;
        size_t end = 0;
        if (!convertInteger(piece, 10, number, end) || number < INT32_MIN || number > INT32_MAX)
            throw GeneralError::create("LibraryBase::getFieldVectorUInt32",
                                       "Failed to extract uint32 from field '%s' in exported address map",
                                       name.c_str());
        if (trailing.empty() && piece.find_first_not_of(kBlank, end) != std::string::npos)
            trailing = piece;
        list.push_back(static_cast<uint32_t>(number));
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    std::string reading;
    for (uint32_t number : list) reading += (reading.empty() ? "[" : ", ") + std::to_string(number);
    reading += "]";
    if (!trailing.empty())
        record.warn(name, "read as " + reading + "; a piece holds text after its number (" +
                              quotedMapValue(trailing) + "), which is ignored");
    if (unbalanced)
        record.warn(name, "its square brackets do not pair; read as " + reading);
    return list;
}

MapLoadReport LibraryBase::loadReport() const {
    SharedLock shared(tablesMtx_);
    return lastLoad_;
}

void LibraryBase::setBlockMemoryLimit(uint64_t bytes) {
    ExclusiveLock exclusive(tablesMtx_);
    blockMemoryLimit_ = bytes;
}

uint64_t LibraryBase::blockMemoryLimit() const {
    SharedLock shared(tablesMtx_);
    return blockMemoryLimit_;
}

uint64_t LibraryBase::blockMemory() const {
    SharedLock shared(tablesMtx_);
    return blockMemory_;
}

void LibraryBase::readAll() {
    for (auto& entry : variableSnapshot())
        if (entry.second) entry.second->read();
}

VariablePtr LibraryBase::getVariable(const std::string& name) {
    return findEntry(variables_, name, tablesMtx_);
}

const LibraryBase::VariableMap& LibraryBase::getVariableList() {
    return variables_;
}

BlockPtr LibraryBase::getBlock(const std::string& name) {
    return findEntry(blocks_, name, tablesMtx_);
}

LibraryBase::BlockMap LibraryBase::getBlockList() {
    SharedLock shared(tablesMtx_);
    return blocks_;
}

LibraryBase::VariableMap LibraryBase::variableSnapshot() const {
    SharedLock shared(tablesMtx_);
    return variables_;
}

size_t LibraryBase::variableCount() const {
    SharedLock shared(tablesMtx_);
    return variables_.size();
}

std::string LibraryBase::nearestVariablePath(const std::string& name) const {
    std::string nearest;
    // A path further away is no typo of `name`, and is not worth naming;
    // the bound also keeps a long mistyped text from costing its length
    // squared for every register.
    const size_t farthest = std::max<size_t>(3, name.size() / 3);
    size_t best = farthest + 1;
    SharedLock shared(tablesMtx_);
    for (auto& entry : variables_) {
        if (!entry.second) continue;
        // Only a strictly nearer path replaces the one found: the first in
        // name order wins a tie.
        size_t distance = editDistanceBelow(name, entry.first, best);
        if (distance < best) {
            best = distance;
            nearest = entry.first;
        }
    }
    return nearest;
}

void LibraryBase::dumpRegisterStatus(std::string filename, bool read, bool includeStatus) {
    std::ofstream file(filename, std::ios::out | std::ios::trunc);
    for (auto& entry : variableSnapshot()) {
        const VariablePtr& var = entry.second;
        if (!var) continue;
        if (includeStatus || var->mode() != "RO") file << var->getDumpValue(read);
    }
}

}  // namespace quarn

extern "C" {
epicsExportAddress(int, marloMapBlockMiB);
}
