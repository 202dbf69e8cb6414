#include "quarn/hardware/driver/CardBackend.h"

namespace quarn {
namespace hardware {
namespace driver {

DmaPort::~DmaPort() = default;
CardBackend::~CardBackend() = default;

}  // namespace driver
}  // namespace hardware
}  // namespace quarn
