// The register map: reading the exported address map into framework
// variables and blocks, and finding them again by path.
#include "LibraryBase.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quarn/GeneralError.h"

namespace quarn {

namespace {

typedef std::unique_lock<std::shared_mutex> ExclusiveLock;
typedef std::shared_lock<std::shared_mutex> SharedLock;

const char* const kFindFormat = "Failed to find field '%s' in exported address map";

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

// Finds, or inserts empty, a name in one of the tables under the lock.
template <typename Map>
typename Map::mapped_type findOrInsert(Map& table, const std::string& name,
                                       std::shared_mutex& mtx) {
    {
        SharedLock shared(mtx);
        auto found = table.find(name);
        if (found != table.end()) return found->second;
    }
    ExclusiveLock exclusive(mtx);
    return table[name];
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
    char delim = map.find('|') != std::string::npos ? '|' : '\n';
    std::istringstream stream(map);
    parseMemMap(stream, delim);
}

void LibraryBase::parseMemMap(const char* filePath, char delim) {
    std::ifstream file(filePath ? filePath : "");
    parseMemMap(file, delim);
}

void LibraryBase::parseMemMap(std::istream& fStream, char delim) {
    std::vector<std::string> header;
    BlockVarMap blockVars;
    bool isHeader = true;
    std::string record;

    while (std::getline(fStream, record, delim)) {
        std::vector<std::string> values = splitAtTabs(record);
        if (isHeader) {
            header = values;
        } else {
            // Values beyond the header have no column name and are ignored.
            FieldMap fields;
            for (size_t i = 0; i < values.size() && i < header.size(); ++i)
                fields.insert(std::make_pair(header[i], values[i]));
            createVariable(fields, blockVars);
        }
        isHeader = false;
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

    {
        // The block is made from the first record that names it; making,
        // attaching and enabling it does no bus I/O.
        ExclusiveLock exclusive(tablesMtx_);
        BlockPtr& block = blocks_[blockName];
        if (!block) {
            block = quarn::interfaces::memory::Block::create(address, blockSize);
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

std::string LibraryBase::getFieldString(FieldMap fields, std::string name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldString", kFindFormat, name.c_str());
    return found->second;
}

bool LibraryBase::getFieldBool(FieldMap fields, std::string name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldBool", kFindFormat, name.c_str());
    return found->second == "True";
}

uint64_t LibraryBase::getFieldUInt64(FieldMap fields, std::string name) {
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

uint32_t LibraryBase::getFieldUInt32(FieldMap fields, std::string name, bool def) {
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

double LibraryBase::getFieldDouble(FieldMap fields, std::string name) {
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

std::vector<uint32_t> LibraryBase::getFieldVectorUInt32(FieldMap fields, std::string name) {
    auto found = fields.find(name);
    if (found == fields.end())
        throw GeneralError::create("LibraryBase::getFieldVector32", kFindFormat, name.c_str());

    std::string text = found->second;
    for (char& c : text) {
        if (c == '[') c = ' ';
        else if (c == ']') c = ',';
    }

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
    return findOrInsert(variables_, name, tablesMtx_);
}

const LibraryBase::VariableMap& LibraryBase::getVariableList() {
    return variables_;
}

BlockPtr LibraryBase::getBlock(const std::string& name) {
    return findOrInsert(blocks_, name, tablesMtx_);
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

void LibraryBase::dumpRegisterStatus(std::string filename, bool read, bool includeStatus) {
    std::ofstream file(filename, std::ios::out | std::ios::trunc);
    for (auto& entry : variableSnapshot()) {
        const VariablePtr& var = entry.second;
        if (!var) continue;
        if (includeStatus || var->mode() != "RO") file << var->getDumpValue(read);
    }
}

}  // namespace quarn
