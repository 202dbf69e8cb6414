/*
 * Talks to a simulated board through its device node, as a host program would. Register access
 * goes from variables through blocks to the KapV3 protocol object and out on the lane's
 * destination 0, with replies coming back the same way. Data arrives on destination 1, is split
 * into sub-frames and is stored by the receiver under a mutex until a test waits for it or copies
 * it out. The trigger functions work purely by register writes, so they need a HostRegisters,
 * while reading events also needs a DataLink on the same board and lane.
 */
#include "SimHost.h"

#include <cstring>

#include "AddressMap.h"

namespace quarn_test {

using namespace quarn::interfaces;
using marlo::sim::Access;
using marlo::sim::AddressMap;
using marlo::sim::MapRecord;

HostRegisters::HostRegisters(unsigned board, unsigned lane, const std::string& mapPath,
                             std::chrono::milliseconds timeout)
{
    const std::string node = "/dev/datadev_" + std::to_string(board);
    channel_ = quarn::hardware::axi::AxiStreamDma::create(node, quarn::hardware::driver::destination(lane, 0), true);
    kap_ = quarn::protocols::kap::KapV3::create();
    kap_->setTimeout(timeout);
    // Linked both ways: replies pass from the channel to the protocol object, requests from it to
    // the channel.
    channel_->addSlave(kap_);
    kap_->addSlave(channel_);
    raw_ = memory::Master::create();
    raw_->setSlave(kap_);
    raw_->setTimeout(timeout);

    // The variables and blocks as the IOC's register map makes them.
    AddressMap map = AddressMap::load(mapPath, "Unnamed_5");
    // Gathers each block's variables first, so that addVariables is called once per block with the
    // full list.
    std::map<std::string, std::vector<memory::VariablePtr>> blockVars;
    for (const MapRecord& r : map.records()) {
        // A name seen for the first time yields a null pointer here, and the reference lets the
        // new block fill that entry. Address and size come from the first record of the name;
        // later records join the same block.
        memory::BlockPtr& block = blocks_[r.blockName];
        if (!block) {
            block = memory::Block::create(r.address, r.blockSize);
            memory::MasterPtr master = block;
            master >> std::static_pointer_cast<memory::Slave>(kap_);
            block->setEnable(true);
        }
        const char* mode = r.mode == Access::RO ? "RO" : r.mode == Access::WO ? "WO" : "RW";
        memory::VariablePtr v = memory::Variable::create(
            r.path, mode, 0.0, 0.0, r.address, r.bitOffset, r.bitSize, false, false, true, true, r.modelId,
            r.byteReverse, r.bitReverse, r.binPoint, 0, 0, 0, 0);
        v->shiftOffsetDown(0, r.blockSize);
        blockVars[r.blockName].push_back(v);
        variables_[r.path] = v;
    }
    for (auto& entry : blockVars)
        blocks_[entry.first]->addVariables(entry.second);
}

HostRegisters::~HostRegisters()
{
    channel_->stop();
}

// Throws on an unknown path instead of returning null, so get and set can use the result directly.
memory::VariablePtr HostRegisters::operator[](const std::string& path) const
{
    auto it = variables_.find(path);
    if (it == variables_.end())
        throw std::runtime_error("test map has no register " + path);
    return it->second;
}

void HostRegisters::transaction(uint64_t address, uint32_t size, void* data, uint32_t type) const
{
    raw_->transaction(address, size, data, type);
}

DataLink::DataLink(unsigned board, unsigned lane)
    : channel_(quarn::hardware::axi::AxiStreamDma::create("/dev/datadev_" + std::to_string(board),
                                                          quarn::hardware::driver::destination(lane, 1), true)),
      splitter_(quarn::protocols::batcher::SplitterV1::create()),
      receiver_(std::make_shared<DataReceiver>())
{
    channel_->addSlave(splitter_);
    splitter_->addSlave(receiver_);
}

DataLink::~DataLink()
{
    channel_->stop();
}

void DataReceiver::acceptFrame(stream::FramePtr frame)
{
    SubFrame sub;
    sub.channel = frame->getChannel();
    sub.error = frame->getError();
    // Sized before the copy, since fromFrame writes into storage that must already exist. The copy
    // is made before taking the lock, which then covers just the bookkeeping.
    sub.bytes.resize(frame->getPayload());
    auto it = frame->begin();
    stream::fromFrame(it, frame->getPayload(), sub.bytes.data());
    {
        std::lock_guard<std::mutex> guard(mtx_);
        // Timestamps are kept for channel 0 alone, so an index into headerArrivals_ does not match
        // one into frames_.
        if (sub.channel == 0)
            headerArrivals_.push_back(std::chrono::steady_clock::now());
        frames_.push_back(std::move(sub));
    }
    arrived_.notify_all();
}

bool DataReceiver::waitFrames(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mtx_);
    // Stored frames are never removed, so count is a total since creation: with 3 held, waiting
    // for 2 more means passing 5. Returns false if the total is not reached in time.
    return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

std::vector<SubFrame> DataReceiver::frames() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    // Returns a copy made under the lock, so the caller can walk it while more frames arrive.
    return frames_;
}

std::vector<std::chrono::steady_clock::time_point> DataReceiver::headerArrivals() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    return headerArrivals_;
}

void enableTrigger(const HostRegisters& regs)
{
    regs.set("Top.BatcherEventBuilder.Blowoff", 0);
    regs.set("Top.BatcherEventBuilder.SoftRst", 1);
    regs.set("Top.BatcherEventBuilder.SoftRst", 0);
    // Comes last, so triggers start after the event builder has been reset.
    regs.set("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 1);
}

void disableTrigger(const HostRegisters& regs)
{
    // Undoes enableTrigger in reverse: triggers stop before Blowoff is set again.
    regs.set("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 0);
    regs.set("Top.BatcherEventBuilder.Blowoff", 1);
}

}  // namespace quarn_test
