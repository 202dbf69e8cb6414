// The board's register memory: building it from the map, and reads and
// writes of its bytes by the bus under each register's mode.
#include "RegisterFile.h"

#include <algorithm>

#include "SimError.h"

namespace marlo {
namespace sim {

namespace {

// Lays the map's registers into merged, word-aligned memory regions and moves bits between that
// memory and its callers. The constructor fixes the regions first, then the per-bit read and write
// masks, then the places_ entries that point into region data, so that data must not be resized
// afterwards. Bus accesses go by address through regionOf and obey the masks. Register accesses go
// by handle and ignore the masks: get and set take a direct path where places_ offers one, and
// otherwise work bit by bit through memoryBits.
struct Span {
    uint64_t begin;
    uint64_t end;
};

bool bitOf(const std::vector<uint8_t>& bytes, uint32_t byte, uint8_t bit)
{
    return (bytes[byte] >> bit) & 1u;
}

void putBit(std::vector<uint8_t>& bytes, uint32_t byte, uint8_t bit, bool on)
{
    if (on)
        bytes[byte] = static_cast<uint8_t>(bytes[byte] | (1u << bit));
    else
        bytes[byte] = static_cast<uint8_t>(bytes[byte] & ~(1u << bit));
}

}  // namespace

RegisterFile::RegisterFile(const AddressMap& map) : records_(map.records())
{
    // The memory: every block (made from the first record that names it, as
    // the host makes it) and every register's own bytes, word-aligned;
    // overlapping and adjacent spans merge into one region.
    std::vector<Span> spans;
    std::unordered_map<std::string, bool> blockSeen;
    for (size_t i = 0; i < records_.size(); ++i) {
        const MapRecord& r = records_[i];
        // A path that occurs twice maps to the later record; the earlier one is then reachable by
        // its index only.
        byPath_[r.path] = static_cast<Handle>(i);
        // emplace().second is true just for the first record that names the block, so a block adds
        // one span however many registers it holds.
        if (!r.blockName.empty() && blockSeen.emplace(r.blockName, true).second && r.blockSize > 0)
            spans.push_back({r.address, r.address + r.blockSize});
        // Rounds outward to 4-byte words: a 2-byte register at 0x1006 gives begin 0x1004 and end
        // 0x1008.
        uint64_t begin = r.address & ~uint64_t(3);
        uint64_t end = (r.address + r.byteSpan() + 3) & ~uint64_t(3);
        // Unsigned sums wrap, so a span running past the top of the 64-bit range shows up as an
        // end below its start.
        if (end < begin || r.address + r.blockSize < r.address)
            throw SimError("register '" + r.path + "' at " + std::to_string(r.address) +
                           " passes the end of the address space");
        spans.push_back({begin, end});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
        // With spans sorted by begin, a new one can only touch the last merged one. Using <= joins
        // neighbours: [0, 8) and [8, 12) become [0, 12), so an access that crosses 8 stays inside
        // one region, as regionOf demands. The max keeps a nested span from shortening the region.
        if (!merged.empty() && s.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, s.end);
        else
            merged.push_back(s);
    }
    uint64_t total = 0;
    for (const Span& s : merged)
        total += s.end - s.begin;
    // Checked before the regions are allocated, since each mapped byte costs three: data, read
    // mask and write mask.
    if (total > (256u << 20))
        throw SimError("the address map spans " + std::to_string(total >> 20) +
                       " MiB of registers; the board holds at most 256 MiB");
    for (const Span& s : merged) {
        Region& region = regions_[s.begin];
        region.start = s.begin;
        region.data.assign(s.end - s.begin, 0);
        // Both masks start at 0, so padding bytes that no register owns read as 0 on the bus and
        // drop writes.
        region.readMask.assign(s.end - s.begin, 0);
        region.writeMask.assign(s.end - s.begin, 0);
    }
    for (size_t i = 0; i < records_.size(); ++i) {
        const MapRecord& r = records_[i];
        Region* region = regionOf(r.address, r.byteSpan());
        // Every register's bytes were given a region above; a record whose
        // span wraps the address space would have none.
        if (!region)
            throw SimError("register '" + r.path + "' at " + std::to_string(r.address) +
                           " does not fit the board's address space");
        for (size_t p = 0; p < r.bitOffset.size(); ++p) {
            for (uint32_t b = 0; b < r.bitSize[p]; ++b) {
                uint64_t bit = uint64_t(r.bitOffset[p]) + b;
                // With address 0x1004, region start 0x1000 and bit offset 10, byte is 4 + 1 = 5
                // and mask is 1 << 2.
                uint32_t byte = static_cast<uint32_t>(r.address - region->start + bit / 8);
                uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
                // Masks accumulate by OR: where registers share a bit, one readable owner makes it
                // show and one writable owner lets it be written.
                if (r.mode != Access::WO)
                    region->readMask[byte] |= mask;
                if (r.mode != Access::RO)
                    region->writeMask[byte] |= mask;
            }
        }
    }
    // The regions are complete: their bytes stay where they are from here on.
    places_.resize(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
        const MapRecord& r = records_[i];
        Place& place = places_[i];
        place.begin = r.address;
        place.end = r.address + r.byteSpan();
        // begin and end are set before this test because overlaps() needs them for every register,
        // including those left with bits == 0.
        if (r.bitOffset.size() != 1 || r.bitSize[0] == 0 || r.bitSize[0] > 64 || r.byteReverse || r.bitReverse)
            continue;
        Region* region = regionOf(r.address, r.byteSpan());
        place.bytes = region->data.data() + (r.address - region->start) + r.bitOffset[0] / 8;
        place.shift = static_cast<uint8_t>(r.bitOffset[0] % 8);
        // Bit offset 6 with 4 bits gives shift 6 and count (6 + 4 + 7) / 8 = 2. A 64-bit register
        // at shift 7 spans 9 bytes, hence the 128-bit arithmetic in get and set.
        place.count = static_cast<uint8_t>((place.shift + r.bitSize[0] + 7) / 8);
        place.bits = static_cast<uint8_t>(r.bitSize[0]);
    }
}

RegisterFile::Handle RegisterFile::find(const std::string& path) const
{
    auto it = byPath_.find(path);
    return it == byPath_.end() ? None : it->second;
}

const RegisterFile::Region* RegisterFile::regionOf(uint64_t address, uint32_t size) const
{
    // upper_bound finds the first region starting above address, so the one before it is the sole
    // candidate.
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin())
        return nullptr;
    --it;
    const Region& r = it->second;
    // The second test catches address + size wrapping to a small number, which would pass the
    // first.
    if (address + size > r.start + r.data.size() || address + size < address)
        return nullptr;
    return &r;
}

RegisterFile::Region* RegisterFile::regionOf(uint64_t address, uint32_t size)
{
    return const_cast<Region*>(static_cast<const RegisterFile*>(this)->regionOf(address, size));
}

bool RegisterFile::mapped(uint64_t address, uint32_t size) const
{
    return regionOf(address, size) != nullptr;
}

bool RegisterFile::busRead(uint64_t address, uint32_t size, uint8_t* out) const
{
    const Region* r = regionOf(address, size);
    // The range is accepted or refused as a whole, so a failed read leaves out untouched.
    if (!r)
        return false;
    size_t first = address - r->start;
    for (uint32_t i = 0; i < size; ++i)
        out[i] = r->data[first + i] & r->readMask[first + i];
    return true;
}

bool RegisterFile::busWrite(uint64_t address, uint32_t size, const uint8_t* in)
{
    Region* r = regionOf(address, size);
    if (!r)
        return false;
    size_t first = address - r->start;
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t m = r->writeMask[first + i];
        // Bits outside the mask survive: data 0xF0, m 0x0F and input 0xAA give 0xF0 | 0x0A = 0xFA.
        r->data[first + i] = static_cast<uint8_t>((r->data[first + i] & ~m) | (in[i] & m));
    }
    return true;
}

bool RegisterFile::overlaps(Handle reg, uint64_t address, uint32_t size) const
{
    const Place& place = places_[reg];
    // Both ranges are half-open: a register at [8, 12) does not overlap 4 bytes at address 4, as 8
    // < 8 is false.
    return place.begin < address + size && address < place.end;
}

// Bit reversal comes before byte reversal. For 32 bits, value bit 0 maps to 31 with bit reversal
// alone, to (4 - 1 - 0) * 8 + 0 = 24 with byte reversal alone, and with both to 31 and then (4 - 1
// - 3) * 8 + 7 = 7.
uint32_t RegisterFile::valueBitToStored(const MapRecord& r, uint32_t v) const
{
    uint32_t total = r.bitTotal();
    if (r.bitReverse)
        v = total - 1 - v;
    if (r.byteReverse) {
        uint32_t bytes = (total + 7) / 8;
        v = (bytes - 1 - v / 8) * 8 + v % 8;
    }
    return v;
}

std::vector<std::pair<uint64_t, uint32_t>> RegisterFile::memoryBits(Handle reg) const
{
    const MapRecord& r = records_[reg];
    // Stored bit s lives in the piece that covers it, counting pieces in order.
    std::vector<std::pair<uint64_t, uint32_t>> stored;
    stored.reserve(r.bitTotal());
    for (size_t p = 0; p < r.bitOffset.size(); ++p)
        for (uint32_t b = 0; b < r.bitSize[p]; ++b) {
            uint64_t bit = uint64_t(r.bitOffset[p]) + b;
            stored.emplace_back(r.address + bit / 8, static_cast<uint32_t>(bit % 8));
        }
    std::vector<std::pair<uint64_t, uint32_t>> byValue(stored.size());
    for (uint32_t v = 0; v < stored.size(); ++v) {
        uint32_t s = valueBitToStored(r, v);
        byValue[v] = s < stored.size() ? stored[s] : stored[v];
    }
    return byValue;
}

std::vector<uint8_t> RegisterFile::getBytes(Handle reg) const
{
    // reg must be a real handle, not None. The region is used unchecked because the constructor
    // has proved that each record lies in one.
    const MapRecord& r = records_[reg];
    const Region* region = regionOf(r.address, r.byteSpan());
    std::vector<uint8_t> value((r.bitTotal() + 7) / 8, 0);
    auto bits = memoryBits(reg);
    for (uint32_t v = 0; v < bits.size(); ++v)
        putBit(value, v / 8, v % 8,
               bitOf(region->data, static_cast<uint32_t>(bits[v].first - region->start),
                     static_cast<uint8_t>(bits[v].second)));
    return value;
}

void RegisterFile::setBytes(Handle reg, const std::vector<uint8_t>& value)
{
    const MapRecord& r = records_[reg];
    Region* region = regionOf(r.address, r.byteSpan());
    auto bits = memoryBits(reg);
    for (uint32_t v = 0; v < bits.size(); ++v) {
        // Bits beyond the end of a short value are written as 0, so the whole register is always
        // replaced.
        bool on = v / 8 < value.size() && ((value[v / 8] >> (v % 8)) & 1u);
        putBit(region->data, static_cast<uint32_t>(bits[v].first - region->start),
               static_cast<uint8_t>(bits[v].second), on);
    }
}

uint64_t RegisterFile::get(Handle reg) const
{
    const Place& place = places_[reg];
    if (place.bits) {
        unsigned __int128 raw = 0;
        for (uint32_t i = 0; i < place.count; ++i)
            raw |= static_cast<unsigned __int128>(place.bytes[i]) << (8 * i);
        raw >>= place.shift;
        // Shifting a 64-bit 1 by 64 is undefined, so the full-width case skips the mask.
        return place.bits == 64 ? static_cast<uint64_t>(raw)
                                : static_cast<uint64_t>(raw) & ((uint64_t(1) << place.bits) - 1);
    }
    const MapRecord& r = records_[reg];
    if (r.bitTotal() > 64) {
        std::vector<uint8_t> bytes = getBytes(reg);
        uint64_t v = 0;
        // More than 64 bits means at least 9 bytes, so the first 8 exist.
        for (size_t i = 0; i < 8; ++i)
            v |= uint64_t(bytes[i]) << (8 * i);
        return v;
    }
    std::vector<uint8_t> bytes = getBytes(reg);
    uint64_t v = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
        v |= uint64_t(bytes[i]) << (8 * i);
    return v;
}

void RegisterFile::set(Handle reg, uint64_t value)
{
    const Place& place = places_[reg];
    if (place.bits) {
        // With 4 bits at shift 6 the mask is 0x3C0, so byte 0 changes under 0xC0 and byte 1 under
        // 0x03. Value bits above the register's width are dropped silently.
        unsigned __int128 mask = ((static_cast<unsigned __int128>(1) << place.bits) - 1) << place.shift;
        unsigned __int128 bits = (static_cast<unsigned __int128>(value) << place.shift) & mask;
        for (uint32_t i = 0; i < place.count; ++i) {
            uint8_t m = static_cast<uint8_t>(mask >> (8 * i));
            uint8_t b = static_cast<uint8_t>(bits >> (8 * i));
            place.bytes[i] = static_cast<uint8_t>((place.bytes[i] & ~m) | b);
        }
        return;
    }
    const MapRecord& r = records_[reg];
    std::vector<uint8_t> bytes((r.bitTotal() + 7) / 8, 0);
    // Stops at 8 because a 64-bit value has no more bytes to shift out; the upper bytes of a wider
    // register become 0.
    for (size_t i = 0; i < bytes.size() && i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    setBytes(reg, bytes);
}

void RegisterFile::setText(Handle reg, const std::string& text)
{
    std::vector<uint8_t> bytes((records_[reg].bitTotal() + 7) / 8, 0);
    // The last byte is kept for the NUL: a 32-byte register takes at most 31 characters, and
    // longer text is cut.
    std::copy_n(text.begin(), std::min(text.size(), bytes.size() ? bytes.size() - 1 : 0), bytes.begin());
    setBytes(reg, bytes);
}

void RegisterFile::setStuckBits(Handle reg, uint64_t valueBits)
{
    const MapRecord& r = records_[reg];
    Region* region = regionOf(r.address, r.byteSpan());
    auto bits = memoryBits(reg);
    // Clears just the write mask, so the data keeps its content and set() can still change the
    // bit. Nothing restores the mask later.
    for (uint32_t v = 0; v < bits.size() && v < 64; ++v)
        if ((valueBits >> v) & 1u)
            putBit(region->writeMask, static_cast<uint32_t>(bits[v].first - region->start),
                   static_cast<uint8_t>(bits[v].second), false);
}

}  // namespace sim
}  // namespace marlo
