// A simulated link card with one marlo board on one of its lanes: the
// backend that AxiStreamDma and the version request reach under
// "/dev/datadev_<board>".
#ifndef MARLO_SIM_MARLOCARD_H
#define MARLO_SIM_MARLOCARD_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/hardware/driver/CardBackend.h"

#include "MarloBoard.h"

namespace marlo {
namespace sim {

class MarloCard;
using MarloCardPtr = std::shared_ptr<MarloCard>;

class MarloCard : public quarn::hardware::driver::CardBackend {
public:
    static constexpr unsigned MaxBoards = 4;
    static constexpr unsigned MaxLanes = 8;

    // Builds the board from the map and options, registers the card for
    // "/dev/datadev_<board>" and starts the board. Throws SimError naming
    // what is wrong: board outside 0-3, lane outside 0-7, a map or option
    // fault, or a card already registered for that board.
    static MarloCardPtr create(unsigned board, unsigned lane, const std::string& addrMapPath,
                               const std::string& options);
    // The running card of `board`, or empty.
    static MarloCardPtr find(unsigned board);
    static std::string devicePath(unsigned board);

    ~MarloCard() override;

    // Destination (lane, 0) is the register channel, (lane, 1) the
    // data channel; every other destination opens but never answers.
    quarn::hardware::driver::DmaPortPtr openPort(uint32_t dest) override;
    // The board's identity block, as the driver fills it; Refused once the
    // card has stopped (its firmware answers nothing).
    quarn::hardware::driver::VersionStatus readVersion(
        quarn::hardware::driver::AxiVersion& block) override;

    // Stops the board, closes the ports and removes the card from the
    // registry (its path then has no card, like a missing one). Idempotent.
    void stop();
    bool stopped() const;

    unsigned boardNumber() const { return board_->boardNumber(); }
    unsigned lane() const { return board_->lane(); }
    const std::string& path() const { return path_; }
    const std::string& mapPath() const { return mapPath_; }
    MarloBoard& board() { return *board_; }
    uint64_t unansweredFrames() const;   // host frames to destinations nobody serves

    // What reading the map found: records read, and the warnings (the
    // first AddressMap::KeptWarnings) with their total.
    struct MapCounts {
        size_t records = 0;
        size_t skipped = 0;
        size_t warnings = 0;
        std::vector<std::string> warningTexts;
    };
    const MapCounts& mapCounts() const { return mapCounts_; }

    // What marloSimShow prints.
    std::string report(int level);

private:
    MarloCard(const std::string& path, const std::string& mapPath, MarloBoardPtr board, MapCounts counts);

    const std::string path_;
    const std::string mapPath_;
    MarloBoardPtr board_;
    mutable std::mutex mtx_;
    std::map<uint32_t, quarn::hardware::driver::QueuePortPtr> ports_;
    std::shared_ptr<std::atomic<uint64_t>> unanswered_;
    bool stopped_ = false;
    const MapCounts mapCounts_;
};

}  // namespace sim
}  // namespace marlo

#endif
