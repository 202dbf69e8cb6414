// The driver interface: how AxiStreamDma reaches a card.
#ifndef QUARN_HARDWARE_DRIVER_CARDBACKEND_H
#define QUARN_HARDWARE_DRIVER_CARDBACKEND_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quarn/hardware/driver/AxiVersion.h"
#include "quarn/hardware/driver/Destination.h"
#include "quarn/interfaces/stream/Frame.h"

namespace quarn {
namespace hardware {
namespace driver {

// One open DMA destination of a card, seen from the host.
class DmaPort {
public:
    virtual ~DmaPort();
    // Host to card. The card takes the frame; it may answer later through read().
    virtual void write(interfaces::stream::FramePtr frame) = 0;
    // Card to host: the next frame, waiting at most `timeout`; an empty
    // pointer on timeout and, at once, after close().
    virtual interfaces::stream::FramePtr read(std::chrono::microseconds timeout) = 0;
    // The next frame if one is there now, without waiting; cheap enough to
    // be called in a polling loop.
    virtual interfaces::stream::FramePtr tryRead();
    // Wakes a blocked read; afterwards reads return empty and writes are dropped.
    virtual void close() = 0;
    // True once closed, by close() or by the card (a later open of the same
    // destination took it over): no frame will come any more.
    virtual bool isClosed() const { return false; }
};
using DmaPortPtr = std::shared_ptr<DmaPort>;

// What a card's version request gave.
enum class VersionStatus {
    Read,      // the block is filled
    NoNode,    // the card's device node could not be opened
    Refused,   // the node opened, the driver refused the request
};

// A card: serves the destinations of one device node and answers its
// firmware version request. This is the one interface a real card needs.
class CardBackend {
public:
    virtual ~CardBackend();
    // Opens destination `dest` (destination(lane, channel)). A later open of the
    // same destination takes it over and closes the earlier port.
    // Throws GeneralError when the card refuses the destination.
    virtual DmaPortPtr openPort(uint32_t dest) = 0;
    // Fills `block` as the driver's version request (AxiVersionGet) does.
    // A card behind the real driver answers with readNodeVersion().
    virtual VersionStatus readVersion(AxiVersion& block) = 0;
};
using CardBackendPtr = std::shared_ptr<CardBackend>;

// The version request on a device node of the real driver: open(path,
// O_RDWR), ioctl(fd, AxiVersionGet, &block), close. The node is open only
// for the call. `block` is zeroed first.
VersionStatus readNodeVersion(const std::string& path, AxiVersion& block);

// Process-wide table of cards by device path ("/dev/datadev_0").
class CardRegistry {
public:
    // Throws GeneralError if the path already has a card.
    static void add(const std::string& path, CardBackendPtr card);
    static void remove(const std::string& path);
    static CardBackendPtr find(const std::string& path);
    // The version block of the card at `path`: its backend's answer, or,
    // for a path no backend serves, the device node's (readNodeVersion).
    // `block` is zeroed first; a backend's exception passes through.
    static VersionStatus readVersion(const std::string& path, AxiVersion& block);
};

// A ready-made port: frames the card sends wait in a bounded ring (no
// allocation per frame); host writes go to a handler the card gives.
class QueuePort : public DmaPort {
public:
    using WriteHandler = std::function<void(interfaces::stream::FramePtr)>;
    QueuePort(WriteHandler onWrite, size_t depth = 1024);
    ~QueuePort() override;

    void write(interfaces::stream::FramePtr frame) override;
    interfaces::stream::FramePtr read(std::chrono::microseconds timeout) override;
    interfaces::stream::FramePtr tryRead() override;
    void close() override;

    // Card side: queue a frame for the host. False (frame dropped) when the
    // ring is full or the port is closed.
    bool push(interfaces::stream::FramePtr frame);
    bool isClosed() const override;
    size_t depth() const;
    size_t queued() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
using QueuePortPtr = std::shared_ptr<QueuePort>;

}  // namespace driver
}  // namespace hardware
}  // namespace quarn

#endif
