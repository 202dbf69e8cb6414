// A card backend for tests: register traffic answered from a byte array.
//
//   auto card = quarn_test::MemoryCard::create(0x10000, destination(lane, 0));
//   quarn_test::CardRegistration reg("/dev/datadev_9", card);
//   auto chan = quarn::hardware::axi::AxiStreamDma::create("/dev/datadev_9", destination(lane, 0), true);
//   // ... KapV3 on chan, blocks on the KapV3: their traffic reads and writes card memory
//   card->write32(0x104, 7);             // what the board holds
//   card->setStuckBits(0x104, 0x1);      // bit 0 ignores writes: the read-back differs
//   card->failAt(0x200, 5);              // requests covering 0x200 answer status 5
//   card->dropAt(0x300, true);           // requests covering 0x300 get no answer
//   card->setVersion(block);             // the version request answers this block
//
// Every other destination is a plain QueuePort: the test pushes card frames
// to the host with port(dest)->push(frame) and finds host writes in
// takeWritten(dest).
#ifndef QUARN_TEST_MEMORY_CARD_H
#define QUARN_TEST_MEMORY_CARD_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/hardware/driver/CardBackend.h"
#include "quarn/interfaces/stream/Pool.h"

namespace quarn_test {

class MemoryCard : public quarn::hardware::driver::CardBackend {
public:
    // memorySize bytes of registers at addresses [0, memorySize), served on
    // destination registerDest.
    static std::shared_ptr<MemoryCard> create(uint32_t memorySize = 0x10000,
                                              uint32_t registerDest = 0);
    MemoryCard(uint32_t memorySize, uint32_t registerDest);
    ~MemoryCard() override;   // stops the delayed-answer thread

    quarn::hardware::driver::DmaPortPtr openPort(uint32_t dest) override;
    // Answers what setVersion or setVersionStatus gave; by default NoNode,
    // as a card without a driver node.
    quarn::hardware::driver::VersionStatus readVersion(
        quarn::hardware::driver::AxiVersion& block) override;
    void setVersion(const quarn::hardware::driver::AxiVersion& block);
    void setVersionStatus(quarn::hardware::driver::VersionStatus status);
    uint64_t versionRequests() const;

    // Card memory, little-endian. Out-of-range access throws GeneralError.
    void poke(uint64_t address, const void* data, uint32_t size);
    void peek(uint64_t address, void* data, uint32_t size) const;
    void write32(uint64_t address, uint32_t value) { poke(address, &value, 4); }
    uint32_t read32(uint64_t address) const {
        uint32_t value = 0;
        peek(address, &value, 4);
        return value;
    }

    // Faults. Bits set in `mask` of the 32-bit word at address keep their
    // value when the host writes (0 clears).
    void setStuckBits(uint64_t address, uint32_t mask);
    // Requests whose bytes cover `address` are answered with this status
    // (0 clears) or not at all; with an opcode (KapV3Wire.h), only requests
    // of that opcode. One fault per address: the later call replaces it.
    void failAt(uint64_t address, uint32_t status, uint8_t opcode = 0);
    void dropAt(uint64_t address, bool drop, uint8_t opcode = 0);
    void setSilent(bool silent);                   // no answer to anything
    void setDelay(std::chrono::microseconds delay);  // answers this late (from another thread)

    uint64_t requestCount() const;     // register requests seen
    uint64_t malformedCount() const;   // requests too short or of another version

    // The last port opened for dest (empty if none), and host frames written
    // to a destination other than the register one, taken out in order.
    std::shared_ptr<quarn::hardware::driver::QueuePort> port(uint32_t dest) const;
    std::vector<quarn::interfaces::stream::FramePtr> takeWritten(uint32_t dest);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Registers a card under a device path for the lifetime of this object.
class CardRegistration {
public:
    CardRegistration(std::string path, quarn::hardware::driver::CardBackendPtr card);
    ~CardRegistration();
    CardRegistration(const CardRegistration&) = delete;
    CardRegistration& operator=(const CardRegistration&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quarn_test

#endif
