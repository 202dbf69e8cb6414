// The simulated link card: its registration as the backend of
// "/dev/datadev_<board>" and the DMA destinations of its board's lane.
#include "MarloCard.h"

#include <atomic>
#include <sstream>

#include "quarn/GeneralError.h"

#include "SimError.h"

namespace marlo {
namespace sim {

using quarn::hardware::driver::CardRegistry;
using quarn::hardware::driver::DmaPortPtr;
using quarn::hardware::driver::QueuePort;
using quarn::hardware::driver::QueuePortPtr;
using quarn::interfaces::stream::FramePtr;

namespace {
const size_t kRegisterPortDepth = 1024;
const size_t kOtherPortDepth = 16;
}  // namespace

std::string MarloCard::devicePath(unsigned board)
{
    return "/dev/datadev_" + std::to_string(board);
}

// Checks the arguments and the path first, so a bad call fails before the map file is loaded. The
// card is then built, registered and started, in that order. Each refusal is a SimError, and none
// leaves board threads running.
MarloCardPtr MarloCard::create(unsigned board, unsigned lane, const std::string& addrMapPath,
                               const std::string& options)
{
    // The range in the message is written out, so a change of MaxBoards needs a change of the text
    // too; the same goes for MaxLanes below.
    if (board >= MaxBoards)
        throw SimError("board " + std::to_string(board) + " is outside 0 to 3");
    if (lane >= MaxLanes)
        throw SimError("lane " + std::to_string(lane) + " is outside 0 to 7");
    const std::string path = devicePath(board);
    if (CardRegistry::find(path))
        throw SimError("board " + std::to_string(board) + " already has a card (" + path + ")");
    SimOptions parsed = SimOptions::parse(options);
    // Needs the parsed options, whose memBase goes into loading the map.
    AddressMap map = AddressMap::load(addrMapPath, parsed.memBase);
    auto boardSim = std::make_shared<MarloBoard>(board, lane, map, parsed);
    // The map is local to this call, so the card keeps its own copy of the load statistics.
    MapCounts counts;
    counts.records = map.recordsRead();
    counts.skipped = map.skipped();
    counts.warnings = map.warningCount();
    counts.warningTexts = map.warnings();
    MarloCardPtr card(new MarloCard(path, addrMapPath, boardSim, std::move(counts)));
    try {
        // The path can be taken between the find above and this add, so a refusal here is reported
        // as the same kind of error.
        CardRegistry::add(path, card);
    } catch (const quarn::GeneralError& e) {
        throw SimError("board " + std::to_string(board) + " already has a card (" + e.what() + ")");
    }
    boardSim->start();
    return card;
}

MarloCardPtr MarloCard::find(unsigned board)
{
    // An out-of-range number gives a null pointer here, where create() throws. The cast also gives
    // null for a path held by another type of backend.
    if (board >= MaxBoards)
        return MarloCardPtr();
    return std::dynamic_pointer_cast<MarloCard>(CardRegistry::find(devicePath(board)));
}

MarloCard::MarloCard(const std::string& path, const std::string& mapPath, MarloBoardPtr board,
                     MapCounts counts)
    : path_(path), mapPath_(mapPath), board_(std::move(board)),
      unanswered_(std::make_shared<std::atomic<uint64_t>>(0)), mapCounts_(std::move(counts))
{
}

MarloCard::~MarloCard()
{
    stop();
}

DmaPortPtr MarloCard::openPort(uint32_t dest)
{
    std::lock_guard<std::mutex> guard(mtx_);
    if (stopped_)
        throw quarn::GeneralError::create("MarloCard::openPort", "%s is stopped", path_.c_str());
    const uint32_t registerDest = quarn::hardware::driver::destination(board_->lane(), 0);
    // The port's handler holds the board weakly: a port that outlives the card does not keep the
    // board alive, and frames arriving after that are discarded.
    std::weak_ptr<MarloBoard> board = board_;
    QueuePortPtr port;
    if (dest == registerDest) {
        port = std::make_shared<QueuePort>(
            [board](FramePtr frame) {
                if (MarloBoardPtr b = board.lock())
                    b->onRegisterFrame(std::move(frame));
            },
            kRegisterPortDepth);
        board_->attachRegisterPort(port);
    } else if (dest == registerDest + 1) {
        // The board only sends on its data channel; host frames there are dropped.
        port = std::make_shared<QueuePort>(QueuePort::WriteHandler(), board_->options().depth);
        board_->attachDataPort(port);
    } else {
        // Opens like any destination of the card, but nothing is behind it.
        std::shared_ptr<std::atomic<uint64_t>> count = unanswered_;
        // The handler shares ownership of the counter instead of capturing the card, so it stays
        // valid for as long as the port exists.
        port = std::make_shared<QueuePort>([count](FramePtr) { ++*count; }, kOtherPortDepth);
    }
    // Opening a destination again replaces its port. The board was already given the new one
    // above, so the old one is closed only after the switch.
    auto earlier = ports_.find(dest);
    if (earlier != ports_.end())
        earlier->second->close();
    ports_[dest] = port;
    return port;
}

quarn::hardware::driver::VersionStatus MarloCard::readVersion(
    quarn::hardware::driver::AxiVersion& block)
{
    if (stopped())
        return quarn::hardware::driver::VersionStatus::Refused;
    board_->fillVersionBlock(block);
    return quarn::hardware::driver::VersionStatus::Read;
}

uint64_t MarloCard::unansweredFrames() const
{
    return *unanswered_;
}

void MarloCard::stop()
{
    {
        // Only the flag is set under the lock. Stopping the board joins its threads, and holding
        // mtx_ meanwhile would block openPort() and stopped(). Later calls return at once, so the
        // destructor may follow an explicit stop().
        std::lock_guard<std::mutex> guard(mtx_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    board_->stop();
    // The ports stay with their channels, which close them when they stop:
    // a stopped card answers nothing, as a card whose firmware has halted.
    if (CardRegistry::find(path_).get() == this)
        CardRegistry::remove(path_);
}

bool MarloCard::stopped() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    return stopped_;
}

std::string MarloCard::report(int level)
{
    std::ostringstream s;
    // Works on a stopped card too, since board_ is kept until the card is destroyed.
    s << "marloSim board " << boardNumber() << " lane " << lane() << " on " << path_
      << (stopped() ? " (stopped)" : "") << ", map " << mapPath_ << "\n";
    s << board_->report(level);
    return s.str();
}

}  // namespace sim
}  // namespace marlo
