// The board's register memory, built from an address map: plain bytes at
// the map's addresses, with each bit taking bus writes and showing on bus
// reads according to the mode of the register that owns it.
#ifndef MARLO_SIM_REGISTERFILE_H
#define MARLO_SIM_REGISTERFILE_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "AddressMap.h"

namespace marlo {
namespace sim {

class RegisterFile {
public:
    using Handle = int;          // index of a register; -1: not in the map
    static constexpr Handle None = -1;

    explicit RegisterFile(const AddressMap& map);
    // Holds pointers into its own regions.
    RegisterFile(const RegisterFile&) = delete;
    RegisterFile& operator=(const RegisterFile&) = delete;

    Handle find(const std::string& path) const;
    const MapRecord& record(Handle reg) const { return records_[reg]; }
    size_t size() const { return records_.size(); }
    size_t regionCount() const { return regions_.size(); }

    // Bus side: false when any byte of the range lies outside the map.
    // Bits of RO registers (and bits no register owns) ignore writes; bits
    // of WO registers read as 0; stuck bits keep their value.
    bool busRead(uint64_t address, uint32_t size, uint8_t* out) const;
    bool busWrite(uint64_t address, uint32_t size, const uint8_t* in);
    bool mapped(uint64_t address, uint32_t size) const;

    // Firmware side, by register, whatever its mode. Values are the
    // register's bits assembled from its pieces (first piece lowest), with
    // its byte and bit reversal applied; get/set use the low 64 bits.
    uint64_t get(Handle reg) const;
    void set(Handle reg, uint64_t value);
    std::vector<uint8_t> getBytes(Handle reg) const;          // bitTotal bits, little-endian
    void setBytes(Handle reg, const std::vector<uint8_t>& value);
    void setText(Handle reg, const std::string& text);        // NUL-padded string register

    // Value bits of `reg` that never take a bus write from now on.
    void setStuckBits(Handle reg, uint64_t valueBits);

    // Registers whose bytes overlap [address, address + size).
    bool overlaps(Handle reg, uint64_t address, uint32_t size) const;

private:
    struct Region {
        uint64_t start = 0;
        std::vector<uint8_t> data;
        std::vector<uint8_t> readMask;    // 1: the bit shows on a bus read
        std::vector<uint8_t> writeMask;   // 1: the bit takes a bus write
    };
    // Where a register of one piece, at most 64 bits and no reversal, keeps
    // its bits: found once, so that the counters the board bumps per event
    // cost no search and touch one small entry (bits == 0: any other kind).
    struct Place {
        uint8_t* bytes = nullptr;   // the register's first byte in its region
        uint64_t begin = 0;         // its byte range, for overlaps()
        uint64_t end = 0;
        uint8_t shift = 0;
        uint8_t count = 0;          // bytes spanned
        uint8_t bits = 0;
    };
    Region* regionOf(uint64_t address, uint32_t size);
    const Region* regionOf(uint64_t address, uint32_t size) const;
    // Memory bits of the register in value order (bit 0 first).
    std::vector<std::pair<uint64_t, uint32_t>> memoryBits(Handle reg) const;   // (byte address, bit)
    uint32_t valueBitToStored(const MapRecord& r, uint32_t valueBit) const;

    std::vector<MapRecord> records_;
    std::unordered_map<std::string, Handle> byPath_;
    std::map<uint64_t, Region> regions_;   // by start address, never overlapping
    std::vector<Place> places_;            // by handle
};

}  // namespace sim
}  // namespace marlo

#endif
