/*
 * Counts each frame that arrives and sums the payload bytes; a null frame raises the count but
 * adds no bytes.
 */
#include "quarn/interfaces/stream/Slave.h"

namespace quarn {
namespace interfaces {
namespace stream {

SlavePtr Slave::create() { return std::make_shared<Slave>(); }

Slave::Slave() = default;
Slave::~Slave() = default;

void Slave::acceptFrame(FramePtr frame) {
    ++frameCount_;
    byteCount_ += frame ? frame->getPayload() : 0;
}

void Slave::frameAhead(const FramePtr&) {}

}  // namespace stream
}  // namespace interfaces
}  // namespace quarn
