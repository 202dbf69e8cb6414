// Bring-up of the board library against the simulated card and board: the
// card's version block, the construction steps and the identity registers.
#include <gtest/gtest.h>

#include <cstdio>

#include "MarloSim.h"

#include "MarloFixtures.h"

namespace {

TEST(SimBoardBringUp, VersionBlockThenConstructionThenIdentity) {
    const std::string map = quarn_test::marloAddrMapPath();
    marlo::sim::MarloCardPtr card = marlo::sim::createCard(1, 2, map);
    marlo::sim::MarloBoard& board = card->board();
    quarn::hardware::driver::AxiVersion block;
    board.fillVersionBlock(block);

    marloQuarnLibPtr lib;
    quarn_test::Output output = quarn_test::capture([&] { lib = marloQuarnLib::create(1, 2, map.c_str()); });
    std::vector<std::string> printed = quarn_test::lines(output.out);

    char firmware[64];
    std::snprintf(firmware, sizeof(firmware), "firmwareVersion : %x", block.firmwareVersion);
    std::string variables = std::to_string(quarn_test::marloRegisterCount());
    std::vector<std::string> expected = {
        "vexQuarnLib: -- Core Axi Version --",
        firmware,
        std::string("buildString     : ") + block.buildString,
        "marloQuarnLib: addMemory kapMarlo interface Unnamed_5",
        "marloQuarnLib::marloQuarnLib: 0 variables",
        "Parsing " + map + " QUARN_ADDR_MAP",
        "marloQuarnLib::parseAddrMapFile: " + map + ": 2556 records read, " + variables +
            " registers made (8 records on other memory interfaces), 0 warnings",
        "Marlo QUARN_ADDR_MAP parsed successfully",
        "marloQuarnLib::marloQuarnLib: Reading " + variables + " variables",
        "marloQuarnLib::marloQuarnLib: Read " + variables + " variables",
        "String2048: Top.AxiVersion.BuildStamp: '" + board.peekText("Top.AxiVersion.BuildStamp") + "'",
        "UInt32: Top.BatcherEventBuilder.DataCnt[0]: " +
            std::to_string(board.peek("Top.BatcherEventBuilder.DataCnt[0]")),
        "UInt32: Top.AxiVersion.FpgaVersion: " + std::to_string(board.peek("Top.AxiVersion.FpgaVersion")),
    };
    ASSERT_EQ(expected.size() + 1, printed.size()) << output.out;
    EXPECT_EQ(expected, std::vector<std::string>(printed.begin(), printed.end() - 1));
    // The up-time counts on; only its prefix is fixed.
    EXPECT_EQ(0u, printed.back().find("UInt32: Top.AxiVersion.UpTimeCnt: ")) << printed.back();
    EXPECT_EQ("", output.err);

    char version[16];
    std::snprintf(version, sizeof(version), "0x%08x", block.firmwareVersion);
    EXPECT_EQ(version, lib->GetDrvVersion());
    // Trigger 0 is stopped and the event builder discards.
    EXPECT_EQ(0u, board.peek("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable"));
    EXPECT_EQ(1u, board.peek("Top.BatcherEventBuilder.Blowoff"));

    quarn_test::capture([&] { lib.reset(); });
    card->stop();
}

}  // namespace
