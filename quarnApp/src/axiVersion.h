// Reading and printing the link card's firmware version block.
#ifndef MARLO_AXI_VERSION_H
#define MARLO_AXI_VERSION_H

#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>

#include "quarn/hardware/driver/AxiVersion.h"

using AxiVersion = quarn::hardware::driver::AxiVersion;

// Fills `block` from the open device node; true when the driver answered.
inline bool axiVersionGet(int fd, AxiVersion& block)
{
    std::memset(&block, 0, sizeof(block));
    return ioctl(fd, quarn::hardware::driver::AxiVersionGet, &block) >= 0;
}

// The three version lines, the first "<who>: -- Core Axi Version --".
inline void axiVersionPrint(const char* who, const AxiVersion& block)
{
    std::printf("%s: -- Core Axi Version --\n", who);
    std::printf("firmwareVersion : 0x%x\n", block.firmwareVersion);
    std::printf("buildString     : %.*s\n",
                static_cast<int>(strnlen(block.buildString, sizeof(block.buildString))),
                block.buildString);
}

#endif
