// The driver node through the real open/ioctl/close, as the IOC calls them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "quarn/hardware/driver/AxiVersion.h"
#include "MarloSim.h"

using namespace marlo::sim;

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

// Closes a simulated node from a static destructor: this object is made
// before the driver node's descriptor table, so it is destroyed after it
// at exit, as a late close() of any exit-time code would run.
struct CloseAtExit {
    int fd = -1;
    ~CloseAtExit()
    {
        if (fd < 0)
            return;
        const bool closed = close(fd) == 0;
        if (!closed || DriverNode::isSimulated(fd) || DriverNode::openDescriptors() != 0)
            _exit(3);
    }
} closeAtExit;

}  // namespace

TEST(SimDriverNode, VersionBlockThroughOpenIoctlClose)
{
    MarloCardPtr card = createCard(2, 0, MARLO_ADDR_MAP, "fwVersion=0x02030405,build=\"marlo card build 42\"");
    const size_t before = DriverNode::openDescriptors();
    int fd = open("/dev/datadev_2", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(DriverNode::isSimulated(fd));

    RawBlock block;
    std::memset(block.bytes, 0xEE, sizeof(block.bytes));
    ASSERT_EQ(ioctl(fd, 0x1200, &block), 0);
    EXPECT_EQ(block.word(0), 0x02030405u) << "firmwareVersion at 0";
    EXPECT_EQ(block.text(456, 256), "marlo card build 42") << "buildString at 456";
    EXPECT_EQ(block.bytes[456 + 19], 0) << "NUL-terminated";
    EXPECT_EQ(block.word(276), card->board().peek("Top.AxiVersion.DeviceId")) << "deviceId at 276";
    EXPECT_EQ(block.text(280, 160).size(), 40u) << "git hash as 40 hex digits";

    // Another request on the node, and a missing block.
    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x1201, &block), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fd, 0x1200, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);

    EXPECT_EQ(close(fd), 0);
    EXPECT_FALSE(DriverNode::isSimulated(fd));
    EXPECT_EQ(DriverNode::openDescriptors(), before);

    // A build text of the full 255 characters stays NUL-terminated.
    card->stop();
    card = createCard(2, 0, MARLO_ADDR_MAP, "build=" + std::string(255, 'b'));
    fd = open("/dev/datadev_2", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(ioctl(fd, 0x1200, &block), 0);
    EXPECT_EQ(block.text(456, 256), std::string(255, 'b'));
    EXPECT_EQ(block.bytes[456 + 255], 0);
    EXPECT_EQ(close(fd), 0);
    card->stop();
}

TEST(SimDriverNode, OtherPathsAndNodesPassThrough)
{
    MarloCardPtr card = createCard(0, 0, MARLO_ADDR_MAP);
    // Nodes without a simulated card fail as without the driver.
    for (const char* path : {"/dev/datadev_1", "/dev/datadev_3", "/dev/datadev_4", "/dev/datadev_00",
                             "/dev/datadev_", "/dev/datadev_0x"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(open(path, O_RDWR), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // Ordinary files go to the C library: open with a mode, ioctl, close.
    char name[] = "/tmp/marlo-sim-node-XXXXXX";
    int tmp = mkstemp(name);
    ASSERT_GE(tmp, 0);
    EXPECT_EQ(close(tmp), 0);
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(DriverNode::isSimulated(fd));
    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x1200, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY) << "the kernel's answer for a regular file";
    EXPECT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(fd), -1) << "closing twice fails as usual";
    EXPECT_EQ(errno, EBADF);
    unlink(name);
    fd = open64("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);

    // After the card stops, its node is gone too.
    card->stop();
    errno = 0;
    EXPECT_EQ(open("/dev/datadev_0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SimDriverNode, NodeOpenWhileTheCardStops)
{
    MarloCardPtr card = createCard(1, 0, MARLO_ADDR_MAP);
    int fd = open("/dev/datadev_1", O_RDWR);
    ASSERT_GE(fd, 0);
    card->stop();
    uint8_t block[712];
    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x1200, block), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(close(fd), 0);
}

TEST(SimDriverNodeDeathTest, CloseStillWorksAfterStaticDestructors)
{
    // In a child process: a node still open when the process exits is
    // closed after the static objects are gone, and close still knows it.
    EXPECT_EXIT(
        {
            MarloCardPtr card = createCard(3, 0, MARLO_ADDR_MAP);
            const int fd = open("/dev/datadev_3", O_RDWR);
            if (fd < 0 || DriverNode::openDescriptors() != 1)
                _exit(2);
            card->stop();
            closeAtExit.fd = fd;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
