// Stream slave: receives frames from masters.
#ifndef QUARN_INTERFACES_STREAM_SLAVE_H
#define QUARN_INTERFACES_STREAM_SLAVE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Pool.h"

namespace quarn {
namespace interfaces {
namespace stream {

class Slave;
using SlavePtr = std::shared_ptr<Slave>;

// A slave is also the pool its masters request frames from.
class Slave : public Pool, public std::enable_shared_from_this<Slave> {
public:
    static SlavePtr create();   // counts and drops frames
    Slave();
    ~Slave() override;

    // Called by a master's delivering thread for every frame.
    virtual void acceptFrame(FramePtr frame);
    // Called by that thread with the frame it will deliver after the one it
    // delivers next, when it already has it: a slave may ask the cache for
    // the first lines it will read of it, so that they are on their way
    // while the frame before is worked on. It must not change the frame, and
    // keeps it at most until the frame before it has been delivered. Does
    // nothing unless a slave overrides it.
    virtual void frameAhead(const FramePtr& frame);

    uint64_t getFrameCount() const { return frameCount_; }
    uint64_t getByteCount() const { return byteCount_; }

private:
    std::atomic<uint64_t> frameCount_{0};
    std::atomic<uint64_t> byteCount_{0};
};

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
