// The simulated card's version request, as the IOC asks it: through the
// card registry, answered by the card's backend without any device node.
#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include "quarn/hardware/driver/AxiVersion.h"
#include "quarn/hardware/driver/CardBackend.h"
#include "MarloSim.h"

using namespace marlo::sim;
using quarn::hardware::driver::AxiVersion;
using quarn::hardware::driver::CardRegistry;
using quarn::hardware::driver::VersionStatus;

namespace {

// The driver's version block as a plain 712-byte buffer, read by offset.
struct RawBlock {
    uint8_t bytes[712];
    uint32_t word(size_t offset) const
    {
        uint32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return v;
    }
    std::string text(size_t offset, size_t size) const
    {
        const char* p = reinterpret_cast<const char*>(bytes + offset);
        return std::string(p, strnlen(p, size));
    }
};

RawBlock readBlock(const std::string& path, VersionStatus& status)
{
    AxiVersion block;
    std::memset(&block, 0xEE, sizeof(block));
    status = CardRegistry::readVersion(path, block);
    RawBlock raw;
    std::memcpy(raw.bytes, &block, sizeof(raw.bytes));
    return raw;
}

}  // namespace

TEST(SimCardVersion, BlockLaidOutAsTheDriverFillsIt)
{
    MarloCardPtr card = createCard(2, 0, MARLO_ADDR_MAP, "fwVersion=0x02030405,build=\"marlo card build 42\"");
    VersionStatus status;
    RawBlock block = readBlock("/dev/datadev_2", status);
    ASSERT_EQ(status, VersionStatus::Read);
    EXPECT_EQ(block.word(0), 0x02030405u) << "firmwareVersion at 0";
    EXPECT_EQ(block.text(456, 256), "marlo card build 42") << "buildString at 456";
    EXPECT_EQ(block.bytes[456 + 19], 0) << "NUL-terminated";
    EXPECT_EQ(block.word(276), card->board().peek("Top.AxiVersion.DeviceId")) << "deviceId at 276";
    EXPECT_EQ(block.text(280, 160).size(), 40u) << "git hash as 40 hex digits";
    EXPECT_EQ(block.word(4), 0u) << "what the card does not fill is zero";

    // A build text of the full 255 characters stays NUL-terminated.
    card->stop();
    card = createCard(2, 0, MARLO_ADDR_MAP, "build=" + std::string(255, 'b'));
    block = readBlock("/dev/datadev_2", status);
    ASSERT_EQ(status, VersionStatus::Read);
    EXPECT_EQ(block.text(456, 256), std::string(255, 'b'));
    EXPECT_EQ(block.bytes[456 + 255], 0);
    card->stop();
}

TEST(SimCardVersion, OnlyRunningCardsAnswer)
{
    MarloCardPtr card = createCard(0, 0, MARLO_ADDR_MAP);
    // Paths without a simulated card are asked of their device node, which
    // this machine does not have: no block, nothing half-filled.
    for (const char* path : {"/dev/datadev_1", "/dev/datadev_3", "/dev/datadev_00", "/dev/datadev_"}) {
        if (access(path, F_OK) == 0)
            continue;   // a machine with a real card there
        SCOPED_TRACE(path);
        VersionStatus status;
        RawBlock block = readBlock(path, status);
        EXPECT_EQ(status, VersionStatus::NoNode);
        EXPECT_EQ(block.word(0), 0u);
    }

    // A card that a caller still holds after it stopped refuses.
    card->stop();
    AxiVersion block;
    std::memset(&block, 0xEE, sizeof(block));
    EXPECT_EQ(card->readVersion(block), VersionStatus::Refused);
    // And its path has no card any more.
    EXPECT_EQ(CardRegistry::find("/dev/datadev_0"), nullptr);
}
