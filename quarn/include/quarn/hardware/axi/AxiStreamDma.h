// AxiStreamDma: a stream channel to one DMA destination of a card.
#ifndef QUARN_HARDWARE_AXI_AXISTREAMDMA_H
#define QUARN_HARDWARE_AXI_AXISTREAMDMA_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quarn/ThreadStarter.h"
#include "quarn/hardware/driver/Destination.h"
#include "quarn/interfaces/stream/Master.h"
#include "quarn/interfaces/stream/Slave.h"

namespace quarn {
namespace hardware {
namespace axi {

class AxiStreamDma;
using AxiStreamDmaPtr = std::shared_ptr<AxiStreamDma>;

// As a slave it sends host frames to the card; as a master it delivers the
// card's frames to its slaves from its own receive thread (one thread per
// channel, so slaves see frames in order, one at a time). The thread starts
// with the first addSlave: frames the card sends before that wait in the
// card's queue (or drop there, counted by the card) instead of being
// delivered to nobody. It is named "dmaRx<card>:<dest>" (hex dest).
class AxiStreamDma : public interfaces::stream::Master,
                     public interfaces::stream::Slave {
public:
    // Throws GeneralError naming the path when no card is registered for it
    // (as a real driver fails to open a missing node) or the card refuses dest.
    static AxiStreamDmaPtr create(const std::string& path, uint32_t dest, bool ssiEnable);
    AxiStreamDma(const std::string& path, uint32_t dest, bool ssiEnable);
    ~AxiStreamDma() override;   // stop()

    void acceptFrame(interfaces::stream::FramePtr frame) override;

    // Stops and joins the receive thread, closes the port and lets go of
    // the slaves; no frame is delivered after it returns. Letting go of the
    // slaves breaks the reference cycle of a channel wired both ways with
    // its protocol (channel >> kap >> channel), which otherwise keeps both
    // alive: call stop() when tearing a channel down. Idempotent; from the
    // receive thread itself the thread is detached instead of joined.
    void stop();

protected:
    void slaveAdded() override;

public:
    const std::string& path() const;
    uint32_t dest() const;
    uint64_t rxFrameCount() const;
    // True while the receive thread runs: until stop(), or until the card
    // closed the port (a later open of the destination took it over).
    bool receiving() const;
    uint64_t txFrameCount() const;

    // Keeps the receive thread on one CPU (an IOC that gives its data path
    // a core of its own), or with -1 lets it run on any CPU the process may
    // use; applied at once while the thread runs, else when it starts.
    // Throws GeneralError naming the CPU when this process may not use it.
    void setReceiveCpu(int cpu);
    int receiveCpu() const;   // -1: not kept on one CPU
    // The receive thread's kernel thread id while it runs, else 0.
    pid_t receiveThreadId() const;

    // How the receive thread is started (a std::thread by default); takes
    // effect for a thread not started yet, so call it before addSlave.
    void setThreadStarter(ThreadStarter starter);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;   // shared with the thread, which may outlive a stop() from itself
};

}  // namespace axi
}  // namespace hardware
}  // namespace quarn

#endif
