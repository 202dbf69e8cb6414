// The firmware version block the link card driver fills for request 0x1200
// (712 bytes, host byte order).
#ifndef MARLO_SIM_AXIVERSIONBLOCK_H
#define MARLO_SIM_AXIVERSIONBLOCK_H

#include <cstddef>
#include <cstdint>

namespace marlo {
namespace sim {

struct AxiVersionBlock {
    uint32_t firmwareVersion;
    uint32_t scratchPad;
    uint32_t upTimeCount;
    uint8_t fdValue[8];
    uint32_t userValues[64];
    uint32_t deviceId;
    char gitHash[160];
    uint8_t dnaValue[16];
    char buildString[256];
};

static_assert(sizeof(AxiVersionBlock) == 712, "AxiVersion block is 712 bytes");
static_assert(offsetof(AxiVersionBlock, deviceId) == 276, "deviceId at 276");
static_assert(offsetof(AxiVersionBlock, gitHash) == 280, "gitHash at 280");
static_assert(offsetof(AxiVersionBlock, dnaValue) == 440, "dnaValue at 440");
static_assert(offsetof(AxiVersionBlock, buildString) == 456, "buildString at 456");

// The driver's request number of the version block.
const unsigned long AxiVersionRequest = 0x1200;

}  // namespace sim
}  // namespace marlo

#endif
