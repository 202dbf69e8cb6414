// The exported address map as the simulated board reads it: its own small
// reader of the tab-separated table, independent of the IOC's reader.
#ifndef MARLO_SIM_ADDRESSMAP_H
#define MARLO_SIM_ADDRESSMAP_H

#include <cstdint>
#include <string>
#include <vector>

namespace marlo {
namespace sim {

enum class Access { RO, RW, WO };

// One register variable of the map.
struct MapRecord {
    std::string path;
    std::string blockName;
    Access mode = Access::RW;
    uint32_t modelId = 0;
    uint64_t address = 0;        // byte address of bit 0 of the first piece
    uint32_t blockSize = 0;      // bytes of the block that holds it
    uint32_t binPoint = 0;
    bool byteReverse = false;
    bool bitReverse = false;
    std::vector<uint32_t> bitOffset;
    std::vector<uint32_t> bitSize;

    uint32_t bitTotal() const;
    uint32_t byteSpan() const;   // bytes from address that hold any of its bits
};

class AddressMap {
public:
    // Reads the file. Records on other memory interfaces than `memBase`
    // are skipped (another channel serves them), and so are blank lines.
    // The header line chooses the record separator ('|' or newline).
    // Throws SimError naming the file, the line and the column (with the
    // value's place on its line where one value is at fault) for a
    // missing file, a missing column, an unconvertible value, a negative
    // address, a geometry beyond the board's limits, a NUL byte, a header
    // with neither separator or a map without a register on `memBase`.
    static AddressMap load(const std::string& path, const std::string& memBase);
    // The same from text (the name is only used in messages).
    // `joins`: offsets in `text` where a line joined by a trailing
    // backslash begins, so that messages name the file's own lines.
    static AddressMap parse(const std::string& text, const std::string& memBase,
                            const std::string& name = "address map",
                            const std::vector<size_t>* joins = nullptr);

    const std::vector<MapRecord>& records() const { return records_; }
    size_t skipped() const { return skipped_; }
    // Data records read (blank lines are none).
    size_t recordsRead() const { return recordsRead_; }
    // Values read but cut, each naming file, line and column: a number
    // followed by text (read as the number), values beyond the header's
    // columns (dropped) and the line ends that made them. The first
    // KeptWarnings are kept; warningCount() counts them all.
    const std::vector<std::string>& warnings() const { return warnings_; }
    size_t warningCount() const { return warningCount_; }
    static constexpr size_t KeptWarnings = 100;

private:
    std::vector<MapRecord> records_;
    size_t skipped_ = 0;
    size_t recordsRead_ = 0;
    std::vector<std::string> warnings_;
    size_t warningCount_ = 0;
};

}  // namespace sim
}  // namespace marlo

#endif
