// A pool of frame memory, so that steady traffic allocates nothing per frame.
#ifndef QUARN_INTERFACES_STREAM_POOL_H
#define QUARN_INTERFACES_STREAM_POOL_H

#include <cstdint>
#include <memory>

#include "quarn/interfaces/stream/Frame.h"

namespace quarn {
namespace interfaces {
namespace stream {

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

// Buffers have a fixed size (default 8192 bytes); a frame request is served
// with as many buffers as needed, the last trimmed so that the frame's
// getSize() equals the size asked for. Returned buffers and frame objects
// are kept and reused (up to the pool's limit).
class Pool {
public:
    static PoolPtr create(uint32_t bufferSize = 8192);
    explicit Pool(uint32_t bufferSize = 8192);
    virtual ~Pool();

    // A frame with getSize() == size and payload 0. zeroCopyEn is a hint
    // kept for driver pools; this pool always returns its own memory.
    virtual FramePtr acceptReq(uint32_t size, bool zeroCopyEn);

    uint32_t getBufferSize() const;
    void setPoolSize(uint32_t maxCachedBuffers);
    uint32_t getAllocCount() const;   // buffers currently lent out
    uint64_t getAllocTotal() const;   // buffers ever allocated from the heap

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn

#endif
