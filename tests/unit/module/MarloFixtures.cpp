/*
 * Builds marlo boards on a simulated card for the tests, and turns logged memory accesses back
 * into register names. MarloBoard prepares and registers the card before it creates the library,
 * keeping the construction output for the tests. LoggedBoard starts from such a board with a
 * placeholder map, then adds a ByteMemory and parses the map under test onto it. Its sleep hook
 * notes how many writes preceded each pause, so tests can check the order of writes and pauses.
 */
#include "MarloFixtures.h"

#include <map>
#include <sstream>

namespace quarn_test {

std::string marloAddrMapPath() {
    return MARLO_ADDR_MAP;
}

// Counts the lines that have the interface name as a whole tab-separated field, which leaves out
// the header and records on other interfaces.
size_t marloRegisterCount() {
    size_t count = 0;
    for (const std::string& line : lines(fileText(marloAddrMapPath())))
        if (line.find("\tUnnamed_5\t") != std::string::npos) ++count;
    return count;
}

// A board refuses a map that defines no register, so this one holds a single register. The static
// path makes the file once per process.
std::string placeholderMapPath() {
    AddressMapText map;
    MapRow row;
    row.path = "Top.Placeholder";
    row.address = 0x4ffff0;
    map.add(row);
    static const std::string path = tempFile("placeholder_map.txt", map.text());
    return path;
}

MarloBoard::MarloBoard(unsigned int board, unsigned int lane, const std::string& mapFile,
                       Prepare prepare, vexQuarnLib::SleepFunction sleep)
    : card(quarn_test::MemoryCard::create(0x500000, quarn::hardware::driver::destination(lane, 0))) {
    // Preparation and registration must both precede create(), which looks the card up by device
    // path and reads it during construction.
    if (prepare) prepare(*card);
    registration.reset(
        new quarn_test::CardRegistration("/dev/datadev_" + std::to_string(board), card));
    construction = capture([&] { lib = marloQuarnLib::create(board, lane, mapFile.c_str(), sleep); });
}

MarloBoard::~MarloBoard() {
    // Destroys the library inside a capture, so its closing output doesn't reach the test log.
    capture([&] { lib.reset(); });
}

LoggedBoard::LoggedBoard(const std::string& mapText, unsigned int board)
    // Pauses of the construction are not recorded (nor waited).
    : board(new MarloBoard(board, 0, placeholderMapPath(), MarloBoard::Prepare(),
                           [](const struct timespec&) {})),
      memory(std::make_shared<ByteMemory>(0x500000)),
      lib(this->board->lib) {
    // The memory has to be known under this name before the map is parsed, since the map's records
    // refer to it by name.
    lib->addMemory("Unnamed_5", memory);
    lib->parseMemMap(mapText);
    lib->m_fnSleep = [this](const struct timespec& pause) {
        pauses.push_back(pause);
        writesBeforePause.push_back(memory->writeCount());
        // The pause is already recorded at this point, so the hook receives its zero-based index:
        // 0 for the first pause.
        if (onPause) onPause(pauses.size() - 1);
    };
}

LoggedBoard::~LoggedBoard() {
    lib.reset();
}

// The path must be in the map; at() throws for an unknown one.
uint64_t LoggedBoard::address(const std::string& path) const {
    VariablePtr var = lib->variableSnapshot().at(path);
    return var->offset();
}

// Lists the logged writes in order. A write is named after a register only when exactly one
// register has that address; otherwise it appears as "shared@0x..." with the raw value.
std::vector<std::pair<std::string, uint64_t>> LoggedBoard::writes() const {
    std::map<uint64_t, std::vector<VariablePtr>> byAddress;
    for (auto& entry : lib->variableSnapshot())
        if (entry.second) byAddress[entry.second->offset()].push_back(entry.second);
    std::vector<std::pair<std::string, uint64_t>> result;
    for (const ByteMemory::Access& access : memory->log()) {
        if (access.type != quarn::interfaces::memory::Write) continue;
        auto found = byAddress.find(access.address);
        if (found == byAddress.end() || found->second.size() != 1) {
            std::ostringstream name;
            name << "shared@0x" << std::hex << access.address;
            result.emplace_back(name.str(), access.value);
            continue;
        }
        const VariablePtr& var = found->second.front();
        uint32_t shift = var->bitOffset().front();
        uint32_t bits = var->bitTotal();
        // Shifting a 64-bit value by 64 is undefined, so full width gets its own mask. For a 5-bit
        // register at bit 8 the mask is 0x1f, and a written 0x300 gives 3.
        uint64_t mask = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
        result.emplace_back(var->path(), (access.value >> shift) & mask);
    }
    return result;
}

}  // namespace quarn_test
