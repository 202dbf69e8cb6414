// Small fixtures of the board library tests: a byte-array memory interface,
// an address map text builder, output capture and a debug level guard.
#ifndef MODULE_FIXTURES_H
#define MODULE_FIXTURES_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/interfaces/memory/Slave.h"
#include "quarn/interfaces/memory/Transaction.h"

#include "vexQuarnLib.h"

namespace quarn_test {

// A memory interface answering every transaction at once from a byte array.
// Registers can be made to drop bits on write, and transactions to fail.
class ByteMemory : public quarn::interfaces::memory::Slave {
public:
    struct Access {
        uint32_t type;
        uint64_t address;
        uint32_t size;
        uint64_t value;  // first up to 8 bytes, little-endian
    };
    // Decides per transaction whether it fails (type, address).
    typedef std::function<bool(uint32_t, uint64_t)> FailPredicate;
    // Runs after every write with the address and the memory, which it may
    // change (a register with behaviour); called under the memory's lock.
    typedef std::function<void(uint64_t, std::vector<uint8_t>&)> WriteHook;

    explicit ByteMemory(size_t size = 0x10000);

    void doTransaction(quarn::interfaces::memory::TransactionPtr tran) override;

    // Bits of the byte at `address` that stick on write; the others read 0.
    void keepBits(uint64_t address, uint8_t mask);
    void setFailWhen(FailPredicate failWhen);
    // A silent memory answers no transaction: each ends by its timeout.
    void setSilent(bool silent);
    void setWriteHook(WriteHook onWrite);

    void poke(uint64_t address, uint64_t value, uint32_t bytes = 4);
    uint64_t peek(uint64_t address, uint32_t bytes = 4) const;

    std::vector<Access> log() const;
    size_t writeCount() const;
    void clearLog();
    // Addresses of the transactions of one type, in order.
    std::vector<uint64_t> addresses(uint32_t type) const;

private:
    mutable std::mutex mtx_;
    std::vector<uint8_t> bytes_;
    std::map<uint64_t, uint8_t> keepMask_;
    FailPredicate failWhen_;
    bool silent_ = false;
    WriteHook onWrite_;
    std::vector<Access> log_;
    size_t writeCount_ = 0;
};
typedef std::shared_ptr<ByteMemory> ByteMemoryPtr;

// One register of an address map fixture; `fields` replaces any column text.
struct MapRow {
    std::string path;
    uint64_t address = 0;
    std::string mode = "RW";
    uint32_t model = 2;  // UInt
    uint32_t bits = 32;
    std::map<std::string, std::string> fields;
};

// Exported address map text: a header and one record per row.
class AddressMapText {
public:
    static std::vector<std::string> defaultColumns();
    explicit AddressMapText(std::vector<std::string> columns = defaultColumns());

    AddressMapText& add(const MapRow& row);
    // Records joined with `delim`, each followed by it.
    std::string text(char delim = '\n') const;
    // The value a row gives a column.
    std::string value(const MapRow& row, const std::string& column) const;

private:
    std::vector<std::string> columns_;
    std::vector<MapRow> rows_;
};

// Standard output and error of a stretch of code.
struct Output {
    std::string out;
    std::string err;
};
Output capture(const std::function<void()>& body);

// Sets DEBUG_VEX_QUARN_LIB for one scope.
class DebugLevel {
public:
    explicit DebugLevel(int level) : saved_(DEBUG_VEX_QUARN_LIB) { DEBUG_VEX_QUARN_LIB = level; }
    ~DebugLevel() { DEBUG_VEX_QUARN_LIB = saved_; }

private:
    int saved_;
};

// A board access library for a card without device node, serving the map
// from a ByteMemory registered as "Unnamed_5".
struct BoardFixture {
    explicit BoardFixture(const std::string& map, size_t memorySize = 0x10000);
    std::shared_ptr<vexQuarnLib> lib;
    ByteMemoryPtr memory;
};

// Lines of a text, line ends dropped.
std::vector<std::string> lines(const std::string& text);

// A file's whole text; a path of this process in the temporary folder, and
// a file written there.
std::string fileText(const std::string& path);
std::string tempPath(const std::string& name);
std::string tempFile(const std::string& name, const std::string& content);

}  // namespace quarn_test

#endif
