// The link card driver's firmware version block: what the driver fills on
// the version request of its device node (ioctl AxiVersionGet), 712 bytes
// in host byte order.
#ifndef QUARN_HARDWARE_DRIVER_AXIVERSION_H
#define QUARN_HARDWARE_DRIVER_AXIVERSION_H

#include <cstddef>
#include <cstdint>

namespace quarn {
namespace hardware {
namespace driver {

struct AxiVersion {
    uint32_t firmwareVersion;
    uint32_t scratchPad;
    uint32_t upTimeCount;
    uint8_t fdValue[8];
    uint32_t userValues[64];
    uint32_t deviceId;
    char gitHash[160];
    uint8_t dnaValue[16];
    char buildString[256];   // NUL-terminated within the field, if at all
};

static_assert(sizeof(AxiVersion) == 712, "AxiVersion block is 712 bytes");
static_assert(offsetof(AxiVersion, deviceId) == 276, "deviceId at 276");
static_assert(offsetof(AxiVersion, gitHash) == 280, "gitHash at 280");
static_assert(offsetof(AxiVersion, dnaValue) == 440, "dnaValue at 440");
static_assert(offsetof(AxiVersion, buildString) == 456, "buildString at 456");

// The driver's request number of the version block.
const unsigned long AxiVersionGet = 0x1200;

}  // namespace driver
}  // namespace hardware
}  // namespace quarn

#endif
