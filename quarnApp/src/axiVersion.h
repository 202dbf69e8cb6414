// The firmware version block of the link card, as its driver fills it on
// the version request of the device node.
#ifndef MARLO_AXI_VERSION_H
#define MARLO_AXI_VERSION_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>

struct AxiVersion {
    uint32_t firmwareVersion;
    uint32_t scratchPad;
    uint32_t upTimeCount;
    uint8_t fdValue[8];
    uint32_t userValues[64];
    uint32_t deviceId;
    uint8_t gitHash[160];
    uint8_t dnaValue[16];
    char buildString[256];   // NUL-terminated within the field, if at all
} __attribute__((packed));
static_assert(sizeof(AxiVersion) == 712, "AxiVersion block is 712 bytes");

// The driver's version request (what its axiVersionGet issues).
const unsigned long AXI_VERSION_GET = 0x1200;

// Fills `block` from the open device node; true when the driver answered.
inline bool axiVersionGet(int fd, AxiVersion& block)
{
    std::memset(&block, 0, sizeof(block));
    return ioctl(fd, AXI_VERSION_GET, &block) >= 0;
}

// The three version lines, the first "<who>: -- Core Axi Version --".
inline void axiVersionPrint(const char* who, const AxiVersion& block)
{
    std::printf("%s: -- Core Axi Version --\n", who);
    std::printf("firmwareVersion : %x\n", block.firmwareVersion);
    std::printf("buildString     : %.*s\n",
                static_cast<int>(strnlen(block.buildString, sizeof(block.buildString))),
                block.buildString);
}

#endif
