// DMA destination numbers of a link card: each lane of the card carries 256
// virtual channels.
#ifndef QUARN_HARDWARE_DRIVER_DESTINATION_H
#define QUARN_HARDWARE_DRIVER_DESTINATION_H

#include <cstdint>

namespace quarn {
namespace hardware {
namespace driver {

// The destination of virtual channel `channel` (0-255) on lane `lane`.
constexpr uint32_t destination(uint32_t lane, uint32_t channel) { return lane * 256u + channel; }

}  // namespace driver
}  // namespace hardware
}  // namespace quarn

#endif
