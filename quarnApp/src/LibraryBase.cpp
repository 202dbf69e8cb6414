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

#include "quarn/GeneralError.h"

namespace quarn {

namespace {

const uint32_t kMaxBlockSize = quarn::interfaces::memory::Block::MaxSize;
// Each retry of a failed access costs a transaction (a timeout on a board
// that does not answer): more than a handful is a damaged map, and a count
// read as billions would retry a failing access for hours.
const uint32_t kMaxRetryCount = 16;

typedef std::unique_lock<std::shared_mutex> ExclusiveLock;
typedef std::shared_lock<std::shared_mutex> SharedLock;

const char* const kFindFormat = "Failed to find field '%s' in exported address map";
const char* const kDefaultSource = "address map";
const char* const kBlank = " \t\r\n\v\f";
const char* const kGeometrySource = "LibraryBase::createVariable";

// A NUL byte can only be a damaged file: refused, naming its column.
void refuseNulBytes(const std::vector<std::string>& values,
                    const std::vector<std::string>& header) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].find('\0') == std::string::npos) continue;
        std::string column = i < header.size() ? "field '" + header[i] + "'"
                                                : "value " + std::to_string(i + 1);
        throw GeneralError::create("LibraryBase::parseMemMap", "a NUL byte in %s",
                                   column.c_str());
    }
}

// The bytes and bits one record claims (and the retries it asks for), checked
// against a sane maximum and against its block before anything is allocated
// for it. All arithmetic is in 64 bits: no field can wrap a check.
struct Geometry {
    const LibraryBase::FieldMap& fields;
    uint64_t address;
    uint32_t blockSize;
    const std::vector<uint32_t>& bitOffset;
    const std::vector<uint32_t>& bitSize;
    uint32_t numValues;
    uint32_t valueBits;
    uint32_t valueStride;
    uint32_t retryCount;

    std::string text(const char* column) const {
        auto found = fields.find(column);
        return found == fields.end() ? std::string() : found->second;
    }

    [[noreturn]] void refuse(const char* column, const std::string& why) const {
        throw GeneralError::create(kGeometrySource, "field '%s' = '%s': %s", column,
                                   text(column).c_str(), why.c_str());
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

    // What the record alone must satisfy.
    void checkOwn() const {
        const uint64_t maxBits = uint64_t(kMaxBlockSize) * 8;
        std::string addressText = text("Address");
        size_t first = addressText.find_first_not_of(kBlank);
        if (first != std::string::npos && addressText[first] == '-')
            refuse("Address", "a register address cannot be negative");
        if (blockSize == 0 || blockSize > kMaxBlockSize)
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
        if (retryCount > kMaxRetryCount)
            refuse("RetryCount", "an access is retried at most " + std::to_string(kMaxRetryCount) +
                                     " times");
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

// Values of one record, split at tabs. A tab at the very end adds no empty
// value, so an empty record has no values at all.
std::vector<std::string> splitAtTabs(const std::string& record) {
    std::vector<std::string> values;
    size_t begin = 0;
    while (begin <= record.size()) {
        size_t tab = record.find('\t', begin);
        if (tab == std::string::npos) {
            if (begin < record.size()) values.push_back(record.substr(begin));
            break;
        }
        values.push_back(record.substr(begin, tab - begin));
        begin = tab + 1;
    }
    return values;
}

// strtoll with automatic base; false when nothing converts or the number
// lies outside the signed 64-bit range.
bool convertInteger(const std::string& text, int base, long long& result) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    result = std::strtoll(begin, &end, base);
    return end != begin && errno != ERANGE;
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

LibraryBase::LibraryBase() : log_(quarn::Logging::create("LibraryBase", false)) {}

LibraryBase::~LibraryBase() {}

LibraryBasePtr LibraryBase::create() {
    return std::make_shared<LibraryBase>();
}

void LibraryBase::addMemory(std::string name, SlavePtr slave) {
    ExclusiveLock exclusive(tablesMtx_);
    memSlaves_[name] = slave;
}

void LibraryBase::parseMemMap(std::string map) {
    parseMemMapText(map, kDefaultSource);
}

void LibraryBase::parseMemMapText(const std::string& map, const std::string& source) {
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
    readRecords(stream, map[headerEnd], source);
}

void LibraryBase::parseMemMap(const char* filePath, char delim) {
    std::string path = filePath ? filePath : "";
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
        throw GeneralError::create("LibraryBase::parseMemMap",
                                   "cannot open address map file '%s': %s", path.c_str(),
                                   std::strerror(errno));
    readRecords(file, delim, path);
    if (file.bad())
        throw GeneralError::create("LibraryBase::parseMemMap",
                                   "cannot read address map file '%s'", path.c_str());
}

void LibraryBase::parseMemMap(std::istream& fStream, char delim) {
    readRecords(fStream, delim, kDefaultSource);
}

void LibraryBase::parseMemMapStream(std::istream& fStream, char delim, const std::string& source) {
    readRecords(fStream, delim, source);
}

void LibraryBase::readRecords(std::istream& fStream, char delim, const std::string& source) {
    std::vector<std::string> header;
    BlockVarMap blockVars;
    bool isHeader = true;
    std::string record;
    size_t line = 0;

    while (std::getline(fStream, record, delim)) {
        ++line;
        // Every fault of a record is reported with where it is.
        try {
            std::vector<std::string> values = splitAtTabs(record);
            refuseNulBytes(values, isHeader ? std::vector<std::string>() : header);
            if (isHeader) {
                header = values;
                isHeader = false;
                continue;
            }
            // A blank line (or one of white space) is no register.
            if (record.find_first_not_of(kBlank) == std::string::npos) continue;
            // Values beyond the header have no column name and are ignored.
            FieldMap fields;
            for (size_t i = 0; i < values.size() && i < header.size(); ++i)
                fields.insert(std::make_pair(header[i], values[i]));
            createVariable(fields, blockVars);
        } catch (const GeneralError& e) {
            throw GeneralError(source + " line " + std::to_string(line), e.what());
        } catch (const std::exception& e) {
            throw GeneralError(source + " line " + std::to_string(line), e.what());
        }
    }

    for (auto& entry : blockVars) {
        BlockPtr block = getBlock(entry.first);
        if (block) block->addVariables(entry.second);
    }
}

void LibraryBase::createVariable(FieldMap& fields, BlockVarMap& blockVars) {
    std::string path = getFieldString(fields, "Path");
    std::string mode = getFieldString(fields, "Mode");
    std::string memBaseName = getFieldString(fields, "MemBaseName");
    std::string blockName = getFieldString(fields, "BlockName");

    SlavePtr slave;
    {
        ExclusiveLock exclusive(tablesMtx_);
        auto found = memSlaves_.find(memBaseName);
        if (found == memSlaves_.end()) {
            if (memSlavesMissing_.insert(memBaseName).second)
                log_->info("LibraryBase::createVariable: '%s' memory interface '%s' not found!",
                           path.c_str(), memBaseName.c_str());
            return;
        }
        slave = found->second;
    }

    bool overlapEn = getFieldBool(fields, "OverlapEn");
    bool verify = getFieldBool(fields, "Verify");
    bool bulkEn = getFieldBool(fields, "BulkEn");
    bool updateNotify = getFieldBool(fields, "UpdateNotify");
    bool byteReverse = getFieldBool(fields, "ByteReverse");
    bool bitReverse = getFieldBool(fields, "BitReverse");
    uint64_t address = getFieldUInt64(fields, "Address");
    uint32_t modelId = getFieldUInt32(fields, "ModelId", false);
    uint32_t binPoint = getFieldUInt32(fields, "BinPoint", false);
    uint32_t blockSize = getFieldUInt32(fields, "BlockSize", false);
    uint32_t numValues = getFieldUInt32(fields, "NumValues", true);
    uint32_t valueBits = getFieldUInt32(fields, "ValueBits", true);
    uint32_t valueStride = getFieldUInt32(fields, "ValueStride", true);
    uint32_t retryCount = getFieldUInt32(fields, "RetryCount", true);
    double minimum = getFieldDouble(fields, "Minimum");
    double maximum = getFieldDouble(fields, "Maximum");
    std::vector<uint32_t> bitOffset = getFieldVectorUInt32(fields, "BitOffset");
    std::vector<uint32_t> bitSize = getFieldVectorUInt32(fields, "BitSize");

    Geometry geometry{fields, address, blockSize, bitOffset, bitSize,
                      numValues, valueBits, valueStride, retryCount};
    geometry.checkOwn();

    {
        // The block is made from the first record that names it; making,
        // attaching and enabling it does no bus I/O.
        // A register that its block cannot hold is refused before either
        // is made.
        ExclusiveLock exclusive(tablesMtx_);
        auto found = blocks_.find(blockName);
        if (found != blocks_.end() && found->second) {
            geometry.checkInside(blockName, found->second->offset(), found->second->size());
        } else {
            geometry.checkInside(blockName, address, blockSize);
            BlockPtr block = quarn::interfaces::memory::Block::create(address, blockSize);
            blocks_[blockName] = block;
            blockVars[blockName];
            block >> slave;
            block->setEnable(true);
        }
    }

    VariablePtr var = quarn::interfaces::memory::Variable::create(
        path, mode, minimum, maximum, address, bitOffset, bitSize, overlapEn, verify,
        bulkEn, updateNotify, modelId, byteReverse, bitReverse, binPoint, numValues,
        valueBits, valueStride, retryCount);
    var->shiftOffsetDown(0, blockSize);
    blockVars[blockName].push_back(var);

    ExclusiveLock exclusive(tablesMtx_);
    variables_[path] = var;
}

std::string LibraryBase::getFieldString(const FieldMap& fields, const std::string& name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldString", kFindFormat, name.c_str());
    return found->second;
}

bool LibraryBase::getFieldBool(const FieldMap& fields, const std::string& name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldBool", kFindFormat, name.c_str());
    return found->second == "True";
}

uint64_t LibraryBase::getFieldUInt64(const FieldMap& fields, const std::string& name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldUInt64", kFindFormat, name.c_str());
    if (found->second == "None") return 0;
    long long value = 0;
    if (!convertInteger(found->second, 0, value))
        throw GeneralError::create("LibraryBase::getFieldUInt64",
                                   "Failed to extract uint64_t from field '%s' in exported address map",
                                   name.c_str());
    return static_cast<uint64_t>(value);
}

uint32_t LibraryBase::getFieldUInt32(const FieldMap& fields, const std::string& name, bool def) {
    auto found = fields.find(name);
    if (found == fields.end()) {
        if (def) return 0;
        throw GeneralError::create("LibraryBase::getFieldUInt32", kFindFormat, name.c_str());
    }
    if (found->second == "None") return 0;
    long long value = 0;
    if (!convertInteger(found->second, 0, value) || value < INT32_MIN || value > INT32_MAX)
        throw GeneralError::create("LibraryBase::getFieldUInt32",
                                   "Failed to extract uint32_t from field '%s' in exported address map",
                                   name.c_str());
    return static_cast<uint32_t>(value);
}

double LibraryBase::getFieldDouble(const FieldMap& fields, const std::string& name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldDouble", kFindFormat, name.c_str());
    if (found->second == "None") return 0.0;
    const char* begin = found->second.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE)
        throw GeneralError::create("LibraryBase::getFieldDouble",
                                   "Failed to extract double from field '%s' in exported address map",
                                   name.c_str());
    return value;
}

std::vector<uint32_t> LibraryBase::getFieldVectorUInt32(const FieldMap& fields, const std::string& name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldVector32", kFindFormat, name.c_str());

    // A list that opens a bracket must close it: an unclosed one is a
    // record cut off, not a shorter list.
    std::string text = found->second;
    int depth = 0;
    for (char& c : text) {
        if (c == '[') {
            if (++depth > 1) break;
            c = ' ';
        } else if (c == ']') {
            if (--depth < 0) break;
            c = ',';
        }
    }
    if (depth != 0)
        throw GeneralError::create("LibraryBase::getFieldVectorUInt32",
                                   "Failed to extract uint32 from field '%s' in exported address map",
                                   name.c_str());

    std::vector<uint32_t> list;
    std::istringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        long long value = 0;
        if (!convertInteger(piece, 10, value) || value < INT32_MIN || value > INT32_MAX)
            throw GeneralError::create("LibraryBase::getFieldVectorUInt32",
                                       "Failed to extract uint32 from field '%s' in exported address map",
                                       name.c_str());
        list.push_back(static_cast<uint32_t>(value));
    }
    return list;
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
