// The card's firmware version block: asked once of the card's backend and
// printed by the library, or read from a device node of the real driver
// when no backend serves the path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "CardIdentity.h"
#include "MarloFixtures.h"
#include "MemoryCard.h"
#include "ModuleFixtures.h"
#include "vexQuarnDev.h"
#include "vexQuarnLib.h"

namespace {

using quarn::hardware::driver::AxiVersion;
using quarn::hardware::driver::CardRegistry;
using quarn::hardware::driver::VersionStatus;

const char* const kNode = "/dev/datadev_5";

AxiVersion versionBlock(uint32_t firmwareVersion, const std::string& buildString) {
    AxiVersion block = {};
    block.firmwareVersion = firmwareVersion;
    std::memcpy(block.buildString, buildString.data(), std::min<size_t>(buildString.size(), 256));
    return block;
}

// A card of board 5 whose version request answers as the test sets it.
struct Card5 {
    std::shared_ptr<quarn_test::MemoryCard> card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration registration{kNode, card};
};

TEST(CardIdentity, PrintsTheFirmwareVersionAndBuildOfTheCard) {
    Card5 c;
    c.card->setVersion(versionBlock(0x01020304, "marlo: build 42"));
    std::unique_ptr<vexQuarnLib> lib;
    quarn_test::Output output = quarn_test::capture([&] { lib.reset(new vexQuarnLib(5)); });
    EXPECT_EQ("vexQuarnLib: -- Core Axi Version --\n"
              "firmwareVersion : 1020304\n"
              "buildString     : marlo: build 42\n",
              output.out);
    EXPECT_EQ(1u, c.card->versionRequests());
    EXPECT_EQ(-1, lib->m_fd);
    EXPECT_EQ("0x01020304", lib->GetDrvVersion());
    EXPECT_EQ(kNode, lib->GetDevName());
}

TEST(CardIdentity, BuildTextIsNeverReadBeyondItsField) {
    Card5 c;
    c.card->setVersion(versionBlock(0xabc, std::string(256, 'b')));
    quarn_test::Output output = quarn_test::capture([&] { vexQuarnLib lib(5); });
    EXPECT_NE(std::string::npos, output.out.find("buildString     : " + std::string(256, 'b') + "\n"))
        << output.out;
}

// What each answer of the card prints, and what the library keeps.
TEST(CardIdentity, EachAnswerOfTheCard) {
    struct Case {
        VersionStatus status;
        std::string printed;
    } cases[] = {
        {VersionStatus::NoNode, "Error opening /dev/datadev_5\n"},
        {VersionStatus::Refused, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.printed);
        Card5 c;
        c.card->setVersionStatus(k.status);
        std::unique_ptr<vexQuarnLib> lib;
        quarn_test::Output output = quarn_test::capture([&] { lib.reset(new vexQuarnLib(5)); });
        EXPECT_EQ(k.printed, output.err);   // an error, through errlog
        EXPECT_EQ("", output.out);
        EXPECT_EQ("", lib->GetDrvVersion());
        EXPECT_TRUE(lib->m_fConnected);
    }
}

// A backend that fails its version request is reported and taken as a refusal.
TEST(CardIdentity, BackendThatThrowsIsReportedAndRefused) {
    struct ThrowingCard : quarn_test::MemoryCard {
        ThrowingCard() : MemoryCard(0x100, 0) {}
        VersionStatus readVersion(AxiVersion&) override { throw std::runtime_error("card gone"); }
    };
    quarn_test::CardRegistration registration(kNode, std::make_shared<ThrowingCard>());
    std::unique_ptr<CardIdentity> identity;
    quarn_test::Output output =
        quarn_test::capture([&] { identity.reset(new CardIdentity(CardIdentity::read(kNode))); });
    EXPECT_EQ("CardIdentity::read error: version request of /dev/datadev_5 failed: card gone!\n",
              output.err);
    EXPECT_EQ(VersionStatus::Refused, identity->status());
    EXPECT_EQ(0u, identity->block().firmwareVersion);
}

// One read serves the device and its library: the library given an
// identity asks the card nothing.
TEST(CardIdentity, GivenIdentityIsNotReadAgain) {
    Card5 c;
    c.card->setVersion(versionBlock(0x77, "once"));
    std::unique_ptr<vexQuarnLib> lib;
    quarn_test::Output output = quarn_test::capture([&] {
        const CardIdentity identity = CardIdentity::read(kNode);
        identity.print("vexQuarnDev");
        lib.reset(new vexQuarnLib(5, identity, vexQuarnLib::SleepFunction()));
    });
    EXPECT_EQ(1u, c.card->versionRequests());
    EXPECT_EQ("vexQuarnDev: -- Core Axi Version --\nfirmwareVersion : 77\nbuildString     : once\n"
              "vexQuarnLib: -- Core Axi Version --\nfirmwareVersion : 77\nbuildString     : once\n",
              output.out);
    EXPECT_EQ("0x00000077", lib->GetDrvVersion());
}

// The configuration reads the block once for the device and its board
// library, which both print it, in this order.
TEST(CardIdentity, ConfigurationReadsTheCardOnce) {
    auto card = quarn_test::MemoryCard::create(0x500000, 0);
    card->setVersion(versionBlock(0x1234, "build once"));
    quarn_test::CardRegistration registration(kNode, card);
    vexQuarnDevPtr device;
    quarn_test::Output output = quarn_test::capture([&] {
        device = vexQuarnDev::create(5, 0, quarn_test::placeholderMapPath().c_str(), "Top");
    });
    EXPECT_EQ(1u, card->versionRequests());
    const std::vector<std::string> printed = quarn_test::lines(output.out);
    const std::vector<std::string> identity = {"firmwareVersion : 1234",
                                               "buildString     : build once"};
    auto at = [&](const std::string& line) {
        return std::find(printed.begin(), printed.end(), line) - printed.begin();
    };
    ASSERT_GE(printed.size(), 7u) << output.out;
    EXPECT_EQ("vexQuarnDev: -- Core Axi Version --", printed[0]);
    EXPECT_EQ(identity, std::vector<std::string>(printed.begin() + 1, printed.begin() + 3));
    EXPECT_EQ("vexQuarnDev::vexQuarnDev: Creating marloQuarnLib for board 5, lane 0", printed[3]);
    EXPECT_EQ("vexQuarnLib: -- Core Axi Version --", printed[4]);
    EXPECT_EQ(identity, std::vector<std::string>(printed.begin() + 5, printed.begin() + 7));
    EXPECT_LT(at("vexQuarnLib: -- Core Axi Version --"),
              at("marloQuarnLib: addMemory kapMarlo interface Unnamed_5"));
    EXPECT_EQ("0x00001234", device->GetQuarnLib()->GetDrvVersion());
    quarn_test::capture([&] {
        device->stopAll();
        device.reset();
    });
}

// Without a backend for the path, the version request goes to the device
// node as the real driver has it: open read-write, the version request,
// close. A missing node and a node whose driver does not know the request
// are told apart; nothing of a refused block is passed on.
TEST(CardIdentity, PathWithoutBackendAsksItsDeviceNode) {
    char name[] = "/tmp/marlo-card-node-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(0, close(fd));
    struct Case {
        std::string path;
        VersionStatus status;
    } cases[] = {
        {"/nonexistent-dir/datadev_0", VersionStatus::NoNode},
        {name, VersionStatus::Refused},   // a plain file: the kernel refuses the request
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        AxiVersion block;
        std::memset(&block, 0xEE, sizeof(block));
        EXPECT_EQ(k.status, CardRegistry::readVersion(k.path, block));
        EXPECT_EQ(0u, block.firmwareVersion);
        EXPECT_EQ(0, block.buildString[0]);
    }
    unlink(name);

    // The library on such a card prints the one open failure line.
    quarn_test::Output output = quarn_test::capture([&] { vexQuarnLib lib(3); });
    if (!CardRegistry::find("/dev/datadev_3") && access("/dev/datadev_3", F_OK) != 0) {
        EXPECT_EQ("Error opening /dev/datadev_3\n", output.err);
    }
}

}  // namespace
