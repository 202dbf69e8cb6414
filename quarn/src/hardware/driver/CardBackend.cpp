/*
 * Supplies port and card defaults: a port without its own tryRead polls through read with zero
 * timeout.
 */
#include "quarn/hardware/driver/CardBackend.h"

namespace quarn {
namespace hardware {
namespace driver {

DmaPort::~DmaPort() = default;
interfaces::stream::FramePtr DmaPort::tryRead() { return read(std::chrono::microseconds(0)); }
CardBackend::~CardBackend() = default;

}  // namespace driver
}  // namespace hardware
}  // namespace quarn
