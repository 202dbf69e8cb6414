// The register map of one board: the framework variables, blocks and memory
// interfaces that the board's exported address map describes.
#ifndef QUARN_LIBRARY_BASE_H
#define QUARN_LIBRARY_BASE_H

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarn/Logging.h"
#include "quarn/interfaces/memory/Block.h"
#include "quarn/interfaces/memory/Slave.h"
#include "quarn/interfaces/memory/Variable.h"

// Framework handles as the module names them.
using VariablePtr = quarn::interfaces::memory::VariablePtr;
using BlockPtr = quarn::interfaces::memory::BlockPtr;
using SlavePtr = quarn::interfaces::memory::SlavePtr;

// IOC shell variable: the MiB that the blocks of one board's register map
// may hold together (default 256), read when a register map is made.
extern int marloMapBlockMiB;

namespace quarn {

class LibraryBase;
typedef std::shared_ptr<LibraryBase> LibraryBasePtr;
class AddressMapRecord;
class AddressMapLines;

// What the last load of an address map did.
struct MapLoadReport {
    std::string source;
    size_t records = 0;    // data records read (blank lines are none)
    size_t registers = 0;  // variables made
    size_t skipped = 0;    // records on a memory interface not registered
    size_t warnings = 0;
    // The first kKeptWarnings warnings, each naming file, line and column.
    std::vector<std::string> warningTexts;
    static const size_t kKeptWarnings = 100;
};

// Lookups may come from record processing, the IOC shell and the calibration
// at the same time as a load fills the tables. The tables are therefore
// guarded by one reader/writer lock: shared to look up, exclusive to fill.
// A lookup never inserts. No bus I/O ever runs under the lock: walks over
// the variable table go over a snapshot (variableSnapshot()).
class LibraryBase {
public:
    typedef std::map<std::string, VariablePtr> VariableMap;
    typedef std::map<std::string, BlockPtr> BlockMap;
    // Block name to the variables one load created in it, in record order.
    typedef std::map<std::string, std::vector<VariablePtr>> BlockVarMap;
    typedef std::map<std::string, std::string> FieldMap;

    LibraryBase();
    ~LibraryBase();

    static LibraryBasePtr create();

    void addMemory(std::string name, SlavePtr slave);

    // Text form: the header line decides the record delimiter: '|' when it
    // ends at a '|', newline when it ends at a newline; a text whose header
    // ends at neither is refused. File and stream forms take the delimiter;
    // the file form throws when the file cannot be read.
    //
    // Every form skips records that hold only white space and refuses a
    // record holding a NUL byte or a geometry that does not fit its block,
    // and a map whose blocks would hold more than blockMemoryLimit().
    // A refused record throws GeneralError whose text starts with the
    // source, the record's line and, where the fault lies in a value, its
    // column ("marloAddrMap.txt line 12 column 40: ..."); the forms
    // without a source name say "address map". Values that are read but
    // bounded or cut (a retry count above 16, a number followed by text,
    // values beyond the header) are kept as warnings in loadReport().
    void parseMemMap(std::string map);
    void parseMemMap(const char* filePath, char delim);
    void parseMemMap(std::istream& fStream, char delim);
    // The same with the name that messages give the text (a file name).
    // `joins`: offsets in `map` where a line joined by a trailing backslash
    // begins, ascending, so that messages name the file's own lines.
    void parseMemMapText(const std::string& map, const std::string& source,
                         const std::vector<size_t>* joins = nullptr);
    void parseMemMapStream(std::istream& fStream, char delim, const std::string& source);

    // The last load's counts and warnings.
    MapLoadReport loadReport() const;

    // Bytes that all blocks of this register map may hold together (each
    // block keeps its bytes twice: a shadow and a transaction image). The
    // default is QUARN_MAP_BLOCK_MIB MiB, read when the map is created.
    void setBlockMemoryLimit(uint64_t bytes);
    uint64_t blockMemoryLimit() const;
    uint64_t blockMemory() const;

    // Reads every variable once, in path order; the first throw ends it.
    void readAll();

    // Empty pointer for a name not in the table; a failed lookup leaves
    // no entry behind.
    VariablePtr getVariable(const std::string& name);
    // The live table. Only safe to walk while no load runs; concurrent code
    // uses variableSnapshot() or variableCount().
    const VariableMap& getVariableList();
    BlockPtr getBlock(const std::string& name);
    BlockMap getBlockList();

    // Copy of the variable table taken under the lock.
    VariableMap variableSnapshot() const;
    // Number of entries, taken under the lock.
    size_t variableCount() const;
    // The path of the table nearest to `name` by edit distance (the first
    // in path order on a tie), when it is near enough to be a typo of it:
    // at most a third of `name`'s length away (3 edits for short names).
    // Empty when no path is that near, and for an empty table.
    std::string nearestVariablePath(const std::string& name) const;

private:
    friend class LibraryBaseTestPeer;

    struct Load;
    void createVariable(AddressMapRecord& record, Load& load);
    void readRecords(std::istream& fStream, char delim, const AddressMapLines& lines);
    void makePendingBlocks(Load& load);
    BlockPtr makeBlock(const std::string& name, uint64_t offset, uint32_t size,
                       const SlavePtr& slave, AddressMapRecord* record);

    std::string getFieldString(AddressMapRecord& record, const std::string& name);
    bool getFieldBool(AddressMapRecord& record, const std::string& name);
    uint64_t getFieldUInt64(AddressMapRecord& record, const std::string& name);
    uint32_t getFieldUInt32(AddressMapRecord& record, const std::string& name, bool def);
    double getFieldDouble(AddressMapRecord& record, const std::string& name);
    std::vector<uint32_t> getFieldVectorUInt32(AddressMapRecord& record, const std::string& name);

    void dumpRegisterStatus(std::string filename, bool read, bool includeStatus);

    std::shared_ptr<quarn::Logging> log_;
    VariableMap variables_;
    BlockMap blocks_;
    std::map<std::string, SlavePtr> memSlaves_;
    std::set<std::string> memSlavesMissing_;
    uint64_t blockMemory_ = 0;       // bytes of all blocks in blocks_
    uint64_t blockMemoryLimit_;
    MapLoadReport lastLoad_;
    // Guards the tables and the figures above.
    mutable std::shared_mutex tablesMtx_;
};

}  // namespace quarn

#endif
