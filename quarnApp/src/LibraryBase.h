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

namespace quarn {

class LibraryBase;
typedef std::shared_ptr<LibraryBase> LibraryBasePtr;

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
    // record holding a NUL byte or a geometry that does not fit its block.
    // A refused record throws GeneralError whose text starts with the
    // source and the record's line ("marloAddrMap.txt line 12: ..."); the
    // forms without a source name say "address map".
    void parseMemMap(std::string map);
    void parseMemMap(const char* filePath, char delim);
    void parseMemMap(std::istream& fStream, char delim);
    // The same with the name that messages give the text (a file name).
    void parseMemMapText(const std::string& map, const std::string& source);
    void parseMemMapStream(std::istream& fStream, char delim, const std::string& source);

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

    void createVariable(FieldMap& fields, BlockVarMap& blockVars);
    void readRecords(std::istream& fStream, char delim, const std::string& source);

    std::string getFieldString(const FieldMap& fields, const std::string& name);
    bool getFieldBool(const FieldMap& fields, const std::string& name);
    uint64_t getFieldUInt64(const FieldMap& fields, const std::string& name);
    uint32_t getFieldUInt32(const FieldMap& fields, const std::string& name, bool def);
    double getFieldDouble(const FieldMap& fields, const std::string& name);
    std::vector<uint32_t> getFieldVectorUInt32(const FieldMap& fields, const std::string& name);

    void dumpRegisterStatus(std::string filename, bool read, bool includeStatus);

    std::shared_ptr<quarn::Logging> log_;
    VariableMap variables_;
    BlockMap blocks_;
    std::map<std::string, SlavePtr> memSlaves_;
    std::set<std::string> memSlavesMissing_;
    // Guards the four tables above.
    mutable std::shared_mutex tablesMtx_;
};

}  // namespace quarn

#endif
