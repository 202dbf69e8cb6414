/*
 * Builds frames from fixed-size buffers and takes both back for reuse through two recyclers. When
 * the last reference to a frame goes, its reset clears the buffer list, which in turn lets buffers
 * nobody else holds return to their own recycler. Frames may outlive the pool, because a
 * recycler's state stays until its last object is back.
 */
#include "quarn/interfaces/stream/Pool.h"

#include "interfaces/stream/Recycler.h"

namespace quarn {
namespace interfaces {
namespace stream {

namespace {
void resetFrame(Frame& frame) { frame.clear(); }
void resetBuffer(Buffer& buffer) {
    // The size must grow back before the next use, as acceptReq may have trimmed it; setSize
    // clamps the value to the capacity.
    buffer.setSize(~0u);   // back to the memory's full size
    buffer.setPayload(0);
}
const size_t DefaultCachedBuffers = 4096;
const size_t CachedFrames = 1024;
}  // namespace

struct Pool::Impl {
    explicit Impl(uint32_t size)
        : bufferSize(size ? size : 8192),
          buffers(DefaultCachedBuffers, resetBuffer),
          frames(CachedFrames, resetFrame) {}

    BufferPtr takeBuffer() {
        BufferPtr buffer = buffers.take();
        if (buffer) return buffer;
        std::shared_ptr<uint8_t> memory(new uint8_t[bufferSize], std::default_delete<uint8_t[]>());
        // Read before memory is moved into the Buffer, which then owns the array as its keeper.
        uint8_t* data = memory.get();
        return buffers.adopt(new Buffer(data, bufferSize, std::move(memory)));
    }

    uint32_t bufferSize;
    Recycler<Buffer> buffers;
    Recycler<Frame> frames;
};

PoolPtr Pool::create(uint32_t bufferSize) { return std::make_shared<Pool>(bufferSize); }

Pool::Pool(uint32_t bufferSize) : impl_(std::make_shared<Impl>(bufferSize)) {}

Pool::~Pool() = default;

FramePtr Pool::acceptReq(uint32_t size, bool /*zeroCopyEn*/) {
    FramePtr frame = impl_->frames.take();
    if (!frame) frame = impl_->frames.adopt(new Frame());
    uint32_t left = size;
    // With buffers of 8192, a request for 20000 gives 8192, 8192 and 3616. A request for 0 gives a
    // frame without buffers.
    while (left > 0) {
        BufferPtr buffer = impl_->takeBuffer();
        uint32_t take = left < impl_->bufferSize ? left : impl_->bufferSize;
        buffer->setSize(take);   // the last buffer is trimmed: getSize() == size
        buffer->setPayload(0);
        frame->appendBuffer(std::move(buffer));
        left -= take;
    }
    return frame;
}

uint32_t Pool::getBufferSize() const { return impl_->bufferSize; }

// Lowering the limit frees surplus cached buffers at once; buffers in use are judged when they
// come back.
void Pool::setPoolSize(uint32_t maxCachedBuffers) { impl_->buffers.setLimit(maxCachedBuffers); }

uint32_t Pool::getAllocCount() const { return static_cast<uint32_t>(impl_->buffers.lent()); }

// Counts newly made buffers only, so it stands still while requests are served from the cache.
uint64_t Pool::getAllocTotal() const { return impl_->buffers.created(); }

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn
