// Stream FIFO: queues frames and forwards them from its own thread.
#ifndef QUARN_INTERFACES_STREAM_FIFO_H
#define QUARN_INTERFACES_STREAM_FIFO_H

#include <cstdint>
#include <memory>

#include "quarn/ThreadStarter.h"
#include "quarn/interfaces/stream/Master.h"
#include "quarn/interfaces/stream/Slave.h"

namespace quarn {
namespace interfaces {
namespace stream {

class Fifo;
using FifoPtr = std::shared_ptr<Fifo>;

// maxDepth: frames queued at most, 0 = no limit (a full FIFO drops and
// counts); trimSize: bytes kept of a copied frame, 0 = all; noCopy: queue
// the frame itself instead of a copy. A FIFO with no slave has nobody to
// forward to: it neither copies nor queues a frame (no work on the
// sender's thread), and counts it in idleCount(). Its thread is named
// "quarnFifo" and started by `starter` (a std::thread when it is empty).
class Fifo : public Master, public Slave {
public:
    static FifoPtr create(uint32_t maxDepth, uint32_t trimSize, bool noCopy,
                          const ThreadStarter& starter = ThreadStarter());
    Fifo(uint32_t maxDepth, uint32_t trimSize, bool noCopy,
         const ThreadStarter& starter = ThreadStarter());
    ~Fifo() override;   // stops and joins the thread

    void acceptFrame(FramePtr frame) override;
    uint32_t size() const;        // frames queued now
    uint64_t dropCount() const;   // frames dropped because the FIFO was full
    uint64_t idleCount() const;   // frames let go because no slave was attached
    void stop();                  // joins the thread; idempotent

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;   // shared with the thread, which may outlive a stop() from itself
};

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
