// Fixtures of the marlo board library tests: a board library on a
// MemoryCard, and a board library whose registers are a ByteMemory with a
// write log, for checking the order of writes.
#ifndef MODULE_MARLO_FIXTURES_H
#define MODULE_MARLO_FIXTURES_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MemoryCard.h"

#include "ModuleFixtures.h"
#include "marloQuarnLib.h"

namespace quarn_test {

// The board's exported address map as the example IOC loads it.
std::string marloAddrMapPath();
// Its records on the board's register interface "Unnamed_5" (the others
// are skipped by the library).
size_t marloRegisterCount();

// A map file of one register ("Top.Placeholder" at 0x4ffff0): a board
// library brought up on it has a map, and tests load their own beside it.
std::string placeholderMapPath();

// A board library built on a MemoryCard registered for /dev/datadev_<board>;
// sleep, when given, takes the library's pauses from construction on.
struct MarloBoard {
    typedef std::function<void(quarn_test::MemoryCard&)> Prepare;
    MarloBoard(unsigned int board, unsigned int lane, const std::string& mapFile,
               Prepare prepare = Prepare(),
               vexQuarnLib::SleepFunction sleep = vexQuarnLib::SleepFunction());
    ~MarloBoard();

    std::shared_ptr<quarn_test::MemoryCard> card;
    std::unique_ptr<quarn_test::CardRegistration> registration;
    marloQuarnLibPtr lib;
    Output construction;
};

// A board library whose whole address map is served by a ByteMemory, with
// the pauses recorded instead of slept.
struct LoggedBoard {
    explicit LoggedBoard(const std::string& mapText, unsigned int board = 6);
    ~LoggedBoard();

    // Writes in order as (path, field value); a word shared by several
    // registers is named "shared@<address>".
    std::vector<std::pair<std::string, uint64_t>> writes() const;
    uint64_t address(const std::string& path) const;

    std::unique_ptr<MarloBoard> board;
    ByteMemoryPtr memory;
    marloQuarnLibPtr lib;
    std::vector<struct timespec> pauses;
    // Number of writes logged when each pause began.
    std::vector<size_t> writesBeforePause;
    // Called at each pause after it is recorded (optional).
    std::function<void(size_t pauseIndex)> onPause;
};

}  // namespace quarn_test

#endif
