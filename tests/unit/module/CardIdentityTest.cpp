// The card's firmware version block, read once at construction. The device
// node of card 5 is answered here by interposing open, ioctl and close.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstring>

#include "ModuleFixtures.h"
#include "vexQuarnLib.h"

namespace {

const char* const kFakeNode = "/dev/datadev_5";
const int kFakeFd = 987;

// State shared by the interposed calls below and the tests. The calls record what the library
// asked for and the tests read it afterwards; openFlags stays -1 until the fake node is opened.
struct FakeCard {
    int openFlags = -1;
    int closes = 0;
    unsigned long request = 0;
    int ioctlResult = 0;
    unsigned char block[712] = {};
} card;

}  // namespace

extern "C" {

// Defined in the test program, so the library's calls resolve here before libc. Paths other than
// the fake node go on to the real open, found with RTLD_NEXT.
int open(const char* path, int flags, ...) {
    if (std::strcmp(path, kFakeNode) == 0) {
        card.openFlags = flags;
        return kFakeFd;
    }
    va_list args;
    va_start(args, flags);
    // The mode argument is passed only with O_CREAT; reading it in other cases would fetch an
    // argument that isn't there.
    mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
    va_end(args);
    typedef int (*OpenFn)(const char*, int, ...);
    static OpenFn realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    return realOpen(path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (fd == kFakeFd) {
        card.request = request;
        // Copies the whole 712 bytes, so the caller's buffer must be at least that large. A
        // negative result leaves the buffer untouched.
        if (card.ioctlResult >= 0) std::memcpy(arg, card.block, sizeof(card.block));
        return card.ioctlResult;
    }
    typedef int (*IoctlFn)(int, unsigned long, ...);
    static IoctlFn realIoctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return realIoctl(fd, request, arg);
}

int close(int fd) {
    if (fd == kFakeFd) {
        ++card.closes;
        return 0;
    }
    typedef int (*CloseFn)(int);
    static CloseFn realClose = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
    return realClose(fd);
}

}  // extern "C"

namespace {

// Starts from a fresh FakeCard, so counts from an earlier test don't leak in. The build text sits
// at offset 456 and is cut at 256 bytes: 456 + 256 = 712, the end of the block.
void setCard(uint32_t firmwareVersion, const std::string& buildString, int ioctlResult) {
    card = FakeCard();
    card.ioctlResult = ioctlResult;
    std::memcpy(card.block, &firmwareVersion, 4);
    std::memcpy(card.block + 456, buildString.data(), std::min<size_t>(buildString.size(), 256));
}

TEST(CardIdentity, PrintsTheFirmwareVersionAndBuildAndClosesTheNode) {
    setCard(0x01020304, "marlo: build 42", 0);
    std::unique_ptr<vexQuarnLib> lib;
    quarn_test::Output output = quarn_test::capture([&] { lib.reset(new vexQuarnLib(5)); });
    EXPECT_EQ("vexQuarnLib: -- Core Axi Version --\n"
              "firmwareVersion : 0x1020304\n"
              "buildString     : marlo: build 42\n",
              output.out);
    EXPECT_EQ(O_RDWR, card.openFlags);
    EXPECT_EQ(0x1200u, card.request);
    EXPECT_EQ(1, card.closes);
    EXPECT_EQ(-1, lib->m_fd);
    EXPECT_EQ("0x01020304", lib->GetDrvVersion());
    lib.reset();
    // The node was already closed during construction, so destroying the library must not close it
    // a second time.
    EXPECT_EQ(1, card.closes);
}

TEST(CardIdentity, BuildTextIsNeverReadBeyondItsField) {
    // 256 characters fill the field completely and leave no terminating NUL, so the printed text
    // has to end by length.
    setCard(0xabc, std::string(256, 'b'), 0);
    quarn_test::Output output = quarn_test::capture([&] { vexQuarnLib lib(5); });
    EXPECT_NE(std::string::npos, output.out.find("buildString     : " + std::string(256, 'b') + "\n"))
        << output.out;
}

TEST(CardIdentity, RefusedVersionRequestPrintsNothing) {
    setCard(0x1, "unused", -1);
    std::unique_ptr<vexQuarnLib> lib;
    quarn_test::Output output = quarn_test::capture([&] { lib.reset(new vexQuarnLib(5)); });
    EXPECT_EQ("", output.out);
    EXPECT_EQ("", lib->GetDrvVersion());
    EXPECT_EQ(1, card.closes);
    EXPECT_TRUE(lib->m_fConnected);
}

}  // namespace
