// The host side of a simulated board for tests: register variables built
// from the exported map with quarn::interfaces::memory over KapV3 on the
// register channel, and a receiver of the data channel through SplitterV1.
#ifndef MARLO_SIM_TEST_SIMHOST_H
#define MARLO_SIM_TEST_SIMHOST_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quarn.h"

namespace quarn_test {

// Register variables of one board, by path, as the IOC would make them.
class HostRegisters {
public:
    HostRegisters(unsigned board, unsigned lane, const std::string& mapPath,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(300));
    ~HostRegisters();

    quarn::interfaces::memory::VariablePtr operator[](const std::string& path) const;
    // A raw transaction of `size` bytes at `address` on the register channel.
    void transaction(uint64_t address, uint32_t size, void* data, uint32_t type) const;
    quarn::protocols::kap::KapV3Ptr kap() const { return kap_; }

    // Shorthands.
    uint64_t get(const std::string& path) const { return (*this)[path]->getUInt(); }
    void set(const std::string& path, uint64_t v) const { (*this)[path]->setUInt(v); }

private:
    quarn::hardware::axi::AxiStreamDmaPtr channel_;
    quarn::protocols::kap::KapV3Ptr kap_;
    quarn::interfaces::memory::MasterPtr raw_;
    std::map<std::string, quarn::interfaces::memory::BlockPtr> blocks_;
    std::map<std::string, quarn::interfaces::memory::VariablePtr> variables_;
};

// One received sub-frame.
struct SubFrame {
    uint8_t channel;
    uint8_t error;
    std::vector<uint8_t> bytes;
};

// Collects the sub-frames of the data channel.
class DataReceiver : public quarn::interfaces::stream::Slave {
public:
    void acceptFrame(quarn::interfaces::stream::FramePtr frame) override;
    // Waits until `count` sub-frames arrived (woken per frame).
    bool waitFrames(size_t count, std::chrono::milliseconds timeout);
    std::vector<SubFrame> frames() const;
    std::vector<std::chrono::steady_clock::time_point> headerArrivals() const;

private:
    mutable std::mutex mtx_;
    std::condition_variable arrived_;
    std::vector<SubFrame> frames_;
    std::vector<std::chrono::steady_clock::time_point> headerArrivals_;
};

// The data channel of a board through a batch splitter to a receiver;
// stops the channel when it goes.
class DataLink {
public:
    DataLink(unsigned board, unsigned lane);
    ~DataLink();
    DataReceiver& rx() { return *receiver_; }
    const quarn::protocols::batcher::SplitterV1Ptr& splitter() const { return splitter_; }

private:
    quarn::hardware::axi::AxiStreamDmaPtr channel_;
    quarn::protocols::batcher::SplitterV1Ptr splitter_;
    std::shared_ptr<DataReceiver> receiver_;
};

// Starts events as the IOC does: Blowoff 0, SoftRst 1 then 0, MasterEnable 1.
void enableTrigger(const HostRegisters& regs);
void disableTrigger(const HostRegisters& regs);

template <typename T>
T load(const std::vector<uint8_t>& bytes, size_t offset)
{
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

}  // namespace quarn_test

#endif
