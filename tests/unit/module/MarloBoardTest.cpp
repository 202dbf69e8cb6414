// Bring-up and control of the marlo board library, on a MemoryCard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "quarn/GeneralError.h"

#include "MarloFixtures.h"

namespace {

using quarn_test::AddressMapText;
using quarn_test::capture;
using quarn_test::DebugLevel;
using quarn_test::lines;
using quarn_test::MarloBoard;
using quarn_test::Output;

// Brings marloQuarnLib up on a card held in memory and compares what it prints, throws, writes and
// requests with exact expectations. The card's registers are seeded by a callback, because
// construction already reads and writes them; the fixture keeps the output of construction, and
// later calls are captured one by one. Tests of bring-up and control mostly use the full register
// map, while those of the map reader start from a small placeholder map and parse files written on
// the spot. The last test puts faults on one register to see which step of a verified write fails.
const uint64_t kBuildStamp = 0x800;
const uint64_t kFpgaVersion = 0x0;
const uint64_t kUpTime = 0x8;
const uint64_t kDataCnt0 = 0x40000;
const uint64_t kBlowoff = 0x40FF8;
const uint64_t kMasterEnable0 = 0x30100;
const uint64_t kTimingWord = 0x20020;  // RxLinkUp is bit 1

// Seeds the values that the identity lines print. 0x01020304 shows up there in decimal as
// 16909060, and the stamp is stored with its terminating NUL, since sizeof counts it. Trigger 0
// starts enabled, so that a cleared bit after bring-up must come from the library.
void identity(quarn_test::MemoryCard& card) {
    const char stamp[] = "marlo-sim build 7";
    card.poke(kBuildStamp, stamp, sizeof(stamp));
    card.write32(kFpgaVersion, 0x01020304);
    card.write32(kUpTime, 77);
    card.write32(kDataCnt0, 5);
    card.write32(kMasterEnable0, 1);
}

// Taken from the fixture's map rather than written as a number, so the expected lines follow the
// map when registers are added.
size_t mapVariables() {
    return quarn_test::marloRegisterCount();
}

// The lines of a successful bring-up at debug level 0, up to the reading of all variables. The map
// holds 8 records on other memory interfaces, which are read but make no register: with 100
// variables it reports 108 records read and 100 registers made.
std::vector<std::string> bringUpLines(const std::string& map, size_t variables) {
    return {
        "marloQuarnLib: addMemory kapMarlo interface Unnamed_5",
        "marloQuarnLib::marloQuarnLib: 0 variables",
        "Parsing " + map + " QUARN_ADDR_MAP",
        "marloQuarnLib::parseAddrMapFile: " + map + ": " + std::to_string(variables + 8) +
            " records read, " + std::to_string(variables) +
            " registers made (8 records on other memory interfaces), 0 warnings",
        "Marlo QUARN_ADDR_MAP parsed successfully",
        "marloQuarnLib::marloQuarnLib: Reading " + std::to_string(variables) + " variables",
        "marloQuarnLib::marloQuarnLib: Read " + std::to_string(variables) + " variables",
    };
}

// Kept apart from the bring-up lines because at a higher debug level the write lines come between
// the two groups. The order is that of printing, not of address: the event builder's counter comes
// before the firmware version.
const std::vector<std::string> kIdentityLines = {
    "String2048: Top.AxiVersion.BuildStamp: 'marlo-sim build 7'",
    "UInt32: Top.BatcherEventBuilder.DataCnt[0]: 5",
    "UInt32: Top.AxiVersion.FpgaVersion: 16909060",
    "UInt32: Top.AxiVersion.UpTimeCnt: 77",
};

TEST(MarloBringUp, PrintsItsStepsThenTheIdentityAndStopsTrigger0) {
    std::string map = quarn_test::marloAddrMapPath();
    MarloBoard board(2, 3, map, identity);
    std::vector<std::string> expected = bringUpLines(map, mapVariables());
    expected.insert(expected.end(), kIdentityLines.begin(), kIdentityLines.end());
    EXPECT_EQ(expected, lines(board.construction.out));
    // The card of these tests has no driver node: its one error line.
    EXPECT_EQ("Error opening /dev/datadev_2\n", board.construction.err);

    // An ASSERT, because the next check dereferences the channel. Its destination 768 is 3 * 256,
    // on a board created for lane 3.
    ASSERT_TRUE(board.lib->m_pMarloRegChan);
    EXPECT_EQ(768u, board.lib->m_pMarloRegChan->dest());
    EXPECT_TRUE(board.lib->m_pKapMarlo);
    EXPECT_TRUE(board.lib->m_pMarloMemMaster);
    EXPECT_EQ(3u, board.lib->m_lane);
    // Bit 0 was seeded as 1, so this shows that bring-up switched trigger 0 off; the next check
    // shows that it also turned Blowoff on. Only the lowest bit of each word is compared.
    EXPECT_EQ(0u, board.card->read32(kMasterEnable0) & 1);
    EXPECT_EQ(1u, board.card->read32(kBlowoff) & 1);
}

TEST(MarloBringUp, AtDebugLevelAboveZeroAnnouncesTheChannelAndShowsTheWrites) {
    // Set before the board is made, since the extra lines are printed during construction.
    DebugLevel debug(3);
    std::string map = quarn_test::marloAddrMapPath();
    std::vector<struct timespec> pauses;
    // The pause function only records what it is asked for, so the announcement's five seconds are
    // checked without being waited for.
    MarloBoard board(2, 3, map, identity, [&](const struct timespec& pause) { pauses.push_back(pause); });
    ASSERT_EQ(1u, pauses.size()) << "the announcement pauses once";
    EXPECT_EQ(5, pauses[0].tv_sec);
    EXPECT_EQ(0, pauses[0].tv_nsec);
    std::vector<std::string> expected = bringUpLines(map, mapVariables());
    expected.insert(expected.begin(),
                    "marloQuarnLib::marloQuarnLib: Creating DataChan for /dev/datadev_2 with dest 768 ...");
    // The writes go between the bring-up lines and the identity, trigger first and Blowoff second.
    // Each line shows the value set and the value read back.
    expected.push_back("vexQuarnLib::writeVarPath: "
                       "Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable, setValue=0, getValue=0");
    expected.push_back("vexQuarnLib::writeVarPath: Top.BatcherEventBuilder.Blowoff, setValue=1, getValue=1");
    expected.insert(expected.end(), kIdentityLines.begin(), kIdentityLines.end());
    EXPECT_EQ(expected, lines(board.construction.out));
}

TEST(MarloBringUp, AMapThatCannotBeReadStopsTheBringUp) {
    // A missing file, and a file that holds no register of the board: the
    // board is not brought up on an empty map, and nothing claims success.
    std::string headerOnly = quarn_test::tempFile("header_only_map.txt", AddressMapText().text());
    quarn_test::MapRow row;
    row.path = "Top.A";
    std::string damaged = AddressMapText().add(row).text();
    damaged[damaged.find("Top.A") + 4] = '\0';
    std::string withNul = quarn_test::tempFile("nul_map.txt", damaged);
    // The first text is that of the exception, the second what is printed as errors. Only the file
    // that cannot be opened adds a printed line of its own; the other two are reported by the
    // exception alone.
    struct Case {
        std::string map;
        std::string error;
        std::string err;
    } cases[] = {
        {"/nonexistent-dir/map.txt",
         "marloQuarnLib::parseAddrMapFile: Unable to open /nonexistent-dir/map.txt: No such file or directory",
         "Error opening /dev/datadev_2\nparseAddrMapFile error: Unable to open /nonexistent-dir/map.txt\n"},
        {headerOnly,
         "marloQuarnLib::parseAddrMapFile: " + headerOnly + " defines no register on memory interface Unnamed_5",
         "Error opening /dev/datadev_2\n"},
        {withNul, withNul + " line 2 column 1: LibraryBase::parseMemMap: a NUL byte in field 'Path'",
         "Error opening /dev/datadev_2\n"},
    };
    for (const Case& c : cases) {
        // A new card for each case, so its request count and port state belong to that one
        // attempt.
        auto card = quarn_test::MemoryCard::create(0x1000, 0);
        quarn_test::CardRegistration registration("/dev/datadev_2", card);
        std::string error;
        // The exception is caught inside the captured call, so the output up to the failure is
        // still returned. If nothing is thrown, error stays empty and the comparison below fails.
        Output output = capture([&] {
            try {
                marloQuarnLib::create(2, 0, c.map.c_str());
            } catch (const quarn::GeneralError& e) {
                error = e.what();
            }
        });
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.err, output.err);
        EXPECT_EQ(std::string::npos, output.out.find("parsed successfully")) << output.out;
        // No request at all means that the map is judged before the first register access: neither
        // the reading of variables nor the trigger write has happened. The closed port shows that
        // the channel, already open by then, is released when the constructor throws.
        EXPECT_EQ(0u, card->requestCount());
        EXPECT_TRUE(card->port(0)->isClosed());
    }
}

TEST(MarloBringUp, FailedReadOfAllRegistersIsPrintedAndConstructionGoesOn) {
    MarloBoard board(2, 0, quarn_test::marloAddrMapPath(), [](quarn_test::MemoryCard& card) {
        // The usual values first, then the fault, which is in place before the library reads
        // anything.
        identity(card);
        card.failAt(0x0, 3);  // the first register in path order is in this word
    });
    std::vector<std::string> printed = lines(board.construction.out);
    // The closing line of the read step is expected although the read failed, so its presence is
    // no sign of success; the error line is.
    const std::string readLine =
        "marloQuarnLib::marloQuarnLib: Read " + std::to_string(mapVariables()) + " variables";
    EXPECT_NE(printed.end(), std::find(printed.begin(), printed.end(), readLine))
        << board.construction.out;
    // The error goes through errlog, after the card's missing node.
    std::vector<std::string> errors = lines(board.construction.err);
    ASSERT_GE(errors.size(), 2u) << board.construction.err;
    // The first error line is the missing device node, so the read error is the second. A find
    // result of 0 means that the line starts with this text; the rest of it is left open.
    EXPECT_EQ(0u, errors[1].find("marloQuarnLib::marloQuarnLib error: ")) << errors[1];
    EXPECT_TRUE(board.lib);
}

TEST(MarloBringUp, FrameworkAndMapErrorsLeaveTheConstructor) {
    // No card for the device path.
    Output output = capture([] {
        EXPECT_THROW(marloQuarnLib::create(8, 0, "/nonexistent-dir/map.txt"), quarn::GeneralError);
    });

    // A malformed record: the reader's error reaches the creator.
    std::string path = quarn_test::tempFile("malformed_map.txt", "Path\tMode\nTop.A\tRW\n");
    auto card = quarn_test::MemoryCard::create(0x1000, 0);
    quarn_test::CardRegistration registration("/dev/datadev_4", card);
    output = capture([&] {
        try {
            marloQuarnLib::create(4, 0, path.c_str());
            // Reached only when create returns without throwing. It records a failure and does not
            // throw, so the handler below is not involved.
            ADD_FAILURE() << "no error";
        } catch (quarn::GeneralError& e) {
            EXPECT_EQ(path + " line 2: LibraryBase::getFieldString: Failed to find field 'MemBaseName' in exported address map",
                      e.what());
        }
    });
    // The register channel of the failed library is closed again.
    EXPECT_TRUE(card->port(0)->isClosed());
}

TEST(MarloMapFile, LongLinesAndBackslashContinuations) {
    // The placeholder map gives a working library with a single register, on which
    // parseAddrMapFile can then be called directly.
    MarloBoard board(2, 0, quarn_test::placeholderMapPath());
    std::string header = "Path\tMode\tMemBaseName\tBlockName\tOverlapEn\tVerify\tBulkEn\tUpdateNotify\t"
                         "ByteReverse\tBitReverse\tAddress\tModelId\tBinPoint\tBlockSize\tMinimum\t"
                         "Maximum\tBitOffset\tBitSize\tDescription\n";
    // Gives one value for each of the header's 19 columns; only path, address and description
    // vary. The path is used twice, as register and as block name.
    auto record = [](const std::string& path, const std::string& address, const std::string& text) {
        return path + "\tRW\tUnnamed_5\t" + path + "\tFalse\tFalse\tFalse\tFalse\tFalse\tFalse\t" + address +
               "\t2\t0\t4\tNone\tNone\t[0]\t[32]\t" + text + "\n";
    };
    // The first description has 5000 characters, to pass any short line buffer. In the second
    // record a backslash before the line end splits the name and the description: both parts are
    // joined with nothing between them, so "Top.Jo" and "ined" give "Top.Joined", and the file
    // still counts as 3 records.
    std::string path = quarn_test::tempFile(
        "long_lines_map.txt", header + record("Top.Long", "0x10", std::string(5000, 'd')) +
                                  record("Top.Jo\\\nined", "0x20", "continued \\\nline") +
                                  record("Top.Last", "0x30", "x"));
    Output output = capture([&] { board.lib->parseAddrMapFile(path.c_str()); });
    // Output and errors are compared as one text, so the summary must be the only line on either
    // stream.
    EXPECT_EQ("marloQuarnLib::parseAddrMapFile: " + path +
                  ": 3 records read, 3 registers made (0 records on other memory interfaces), 0 warnings\n",
              output.out + output.err);
    size_t made = 0;
    // Counts only entries that hold a variable, so a name present without one would not raise the
    // number.
    for (auto& entry : board.lib->variableSnapshot()) made += entry.second ? 1 : 0;
    EXPECT_EQ(3u + 1, made);  // and the placeholder
    for (const char* name : {"Top.Long", "Top.Joined", "Top.Last"})
        EXPECT_TRUE(board.lib->getVariable(name)) << name;
}

// A backslash at the end of a whole record joins the next record to it:
// that register is lost, but not without a line naming the file's own
// line and column and the values dropped; the counts say so too.
TEST(MarloMapFile, ABackslashThatJoinsTwoRecordsIsReported) {
    MarloBoard board(2, 0, quarn_test::placeholderMapPath());
    std::string header = "Path\tMode\tMemBaseName\tBlockName\tOverlapEn\tVerify\tBulkEn\tUpdateNotify\t"
                         "ByteReverse\tBitReverse\tAddress\tModelId\tBinPoint\tBlockSize\tMinimum\t"
                         "Maximum\tBitOffset\tBitSize\tDescription\n";
    // Unlike a complete line, this record ends without a line break, so that the test can choose
    // what follows it: a backslash and a break, or a break alone.
    auto record = [](const std::string& path, const std::string& address) {
        return path + "\tRW\tUnnamed_5\t" + path + "\tFalse\tFalse\tFalse\tFalse\tFalse\tFalse\t" + address +
               "\t2\t0\t4\tNone\tNone\t[0]\t[32]\tdesc";
    };
    std::string path = quarn_test::tempFile(
        "joined_records_map.txt", header + "\n" + record("Top.A", "0x10") + "\\\n" + record("Top.B", "0x20") + "\n" +
                                      record("Top.C", "0x30") + "\n");
    Output output = capture([&] { board.lib->parseAddrMapFile(path.c_str()); });
    EXPECT_TRUE(board.lib->getVariable("Top.A"));
    EXPECT_FALSE(board.lib->getVariable("Top.B"));
    EXPECT_TRUE(board.lib->getVariable("Top.C"));
    // Top.B's first value joined the description of Top.A; its other
    // values lie beyond the header.
    const std::string warning = "marloQuarnLib::parseAddrMapFile: warning: " + path;
    EXPECT_EQ("", output.err);
    std::vector<std::string> printed = lines(output.out);
    // An ASSERT, because the lines are then accessed by index.
    ASSERT_EQ(2u, printed.size()) << output.out;
    EXPECT_EQ(warning + " line 4 column 7: 18 values beyond the header's 19 columns dropped: 'RW', "
                        "'Unnamed_5', 'Top.B', 'False' and 14 more (a backslash at the end of a line "
                        "joined the next line to this record, at line 4 column 1)",
              printed[0]);
    EXPECT_EQ("marloQuarnLib::parseAddrMapFile: " + path +
                  ": 2 records read, 2 registers made (0 records on other memory interfaces), 1 warnings",
              printed[1]);
}

// A map with a warning on every line prints the first 20 and a count of
// the rest, not a line per record.
TEST(MarloMapFile, WarningsArePrintedUpToTwentyThenCounted) {
    MarloBoard board(2, 0, quarn_test::placeholderMapPath());
    AddressMapText map;
    for (int i = 0; i < 25; ++i) {
        quarn_test::MapRow row;
        row.path = "Top.R" + std::to_string(i);
        // Steps of 4 bytes from 0x100 to 0x160 give each register a word of its own, so the model
        // text is the only thing to warn about.
        row.address = 0x100 + 4 * i;
        // Text after the number draws a warning but does not lose the register: the summary below
        // still counts 25 registers made.
        row.fields["ModelId"] = "2 volts";
        map.add(row);
    }
    std::string path = quarn_test::tempFile("many_warnings_map.txt", map.text());
    Output output = capture([&] { board.lib->parseAddrMapFile(path.c_str()); });
    std::vector<std::string> printed = lines(output.out);
    ASSERT_EQ(22u, printed.size()) << output.out;
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(0u, printed[i].find("marloQuarnLib::parseAddrMapFile: warning: " + path + " line " +
                                      std::to_string(i + 2) + " column "))
            << printed[i];
    EXPECT_EQ("marloQuarnLib::parseAddrMapFile: 5 more warnings for " + path + " not shown", printed[20]);
    EXPECT_EQ("marloQuarnLib::parseAddrMapFile: " + path +
                  ": 25 records read, 25 registers made (0 records on other memory interfaces), 25 warnings",
              printed[21]);
    // The last record lies beyond the twenty printed warnings; the limit applies to printing, not
    // to parsing.
    EXPECT_TRUE(board.lib->getVariable("Top.R24"));
}

TEST(MarloControl, TriggerEnableAndDisableWriteInOrder) {
    MarloBoard board(2, 0, quarn_test::marloAddrMapPath(), identity);
    const std::string prefix = "vexQuarnLib::writeVarPath: ";
    const std::string enable5 = "Top.TriggerEventManager.TriggerEventBuffer[5].MasterEnable";
    // Raised only after construction, so that the captured lines are those of the calls under
    // test.
    DebugLevel debug(3);
    int status = -1;
    Output output = capture([&] { status = board.lib->setTriggerEnable(5, true); });
    EXPECT_EQ(0, status);
    // The trigger is enabled last: Blowoff is cleared and the event builder reset by a 1 and then
    // a 0 before new events can arrive.
    EXPECT_EQ((std::vector<std::string>{
                  prefix + "Top.BatcherEventBuilder.Blowoff, setValue=0, getValue=0",
                  prefix + "Top.BatcherEventBuilder.SoftRst, setValue=1, getValue=1",
                  prefix + "Top.BatcherEventBuilder.SoftRst, setValue=0, getValue=0",
                  prefix + enable5 + ", setValue=1, getValue=1",
              }),
              lines(output.out));
    EXPECT_FALSE(board.lib->getTriggerEnable(5));

    output = capture([&] { status = board.lib->setTriggerEnable(5, false); });
    EXPECT_EQ(0, status);
    // Disabling goes the other way round: the trigger stops first, and only then is Blowoff set.
    // The soft reset is not pulsed here.
    EXPECT_EQ((std::vector<std::string>{
                  prefix + enable5 + ", setValue=0, getValue=0",
                  prefix + "Top.BatcherEventBuilder.Blowoff, setValue=1, getValue=1",
              }),
              lines(output.out));

    std::string path;
    // The index becomes part of the trigger's path. The two event builder paths below come out
    // without it, as there is one builder for all triggers.
    board.lib->GetTriggerMasterEnablePath(12, path);
    EXPECT_EQ("Top.TriggerEventManager.TriggerEventBuffer[12].MasterEnable", path);
    board.lib->GetEventBuilderBlowoffPath(3, path);
    EXPECT_EQ("Top.BatcherEventBuilder.Blowoff", path);
    board.lib->GetEventBuilderSoftRstPath(3, path);
    EXPECT_EQ("Top.BatcherEventBuilder.SoftRst", path);

    // A write that fails is reported by the write itself; the status stays 0.
    board.card->failAt(0x40FE8, 2);
    // Back at level 0, where successful writes print nothing. The failure is still expected among
    // the errors, so its report does not depend on the debug level.
    DebugLevel quiet(0);
    output = capture([&] { status = board.lib->setTriggerEnable(0, true); });
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, output.err.find("vexQuarnLib::writeVarPath error: ")) << output.err;
}

TEST(MarloControl, ResetCountersPulsesThreeRegistersInOrder) {
    MarloBoard board(2, 0, quarn_test::marloAddrMapPath(), identity);
    DebugLevel debug(3);
    Output output = capture([&] { board.lib->ResetCounters(); });
    std::vector<std::string> expected;
    // Each register is set to 1 and back to 0 before the next one is touched, which gives six
    // lines: 1, 0 for the first, then 1, 0 for the second and third.
    for (const char* path : {"Top.VexMon[0].Ctrl.CountReset", "Top.BatcherEventBuilder.CntRst",
                             "Top.TimingFrameRx.ClearRxCounters"})
        for (int value : {1, 0})
            expected.push_back(std::string("vexQuarnLib::writeVarPath: ") + path + ", setValue=" +
                               std::to_string(value) + ", getValue=" + std::to_string(value));
    EXPECT_EQ(expected, lines(output.out));
}

TEST(MarloControl, WaitForRxLinkUp) {
    MarloBoard board(2, 0, quarn_test::marloAddrMapPath(), identity);
    std::vector<struct timespec> pauses;
    // Replaced after construction, so only the waits of this test are recorded, and none of them
    // takes real time.
    board.lib->m_fnSleep = [&](const struct timespec& pause) { pauses.push_back(pause); };

    // Link down: 202 reads, 201 pauses of 10 ms, one timeout line.
    uint64_t before = board.card->requestCount();
    Output output = capture([&] { board.lib->WaitForRxLinkUp("Board 2"); });
    EXPECT_EQ("Board 2: Timeout waiting for RxLinkUp\n", output.err);
    // A difference, because bring-up has already made requests. There is one pause between each
    // two reads, so 202 reads have 201 pauses, which add up to 2.01 s on real hardware.
    EXPECT_EQ(202u, board.card->requestCount() - before);
    ASSERT_EQ(201u, pauses.size());
    for (const struct timespec& pause : pauses) {
        EXPECT_EQ(0, pause.tv_sec);
        EXPECT_EQ(10000000, pause.tv_nsec);
    }

    // The link comes up while waiting: reading stops at once.
    pauses.clear();
    // The pause plays the part of the hardware: during the second one it writes 0x2, which sets
    // bit 1. The sequence is read, pause, read, pause, read, so the third read sees the link and
    // ends the wait. The write goes straight to the card and is not counted among the 3 requests.
    board.lib->m_fnSleep = [&](const struct timespec& pause) {
        pauses.push_back(pause);
        if (pauses.size() == 2) board.card->write32(kTimingWord, 0x2);
    };
    before = board.card->requestCount();
    output = capture([&] { board.lib->WaitForRxLinkUp("Board 2"); });
    EXPECT_EQ("", output.out);
    EXPECT_EQ(3u, board.card->requestCount() - before);
    EXPECT_EQ(2u, pauses.size());
}

TEST(MarloControl, DisconnectDropsTheChannelAndFailsLaterAccessCleanly) {
    MarloBoard board(2, 0, quarn_test::marloAddrMapPath(), identity);
    Output output = capture([&] {
        // Connecting prints nothing; both expected lines come from disconnect, the board library's
        // own first and then that of its base.
        board.lib->connect();
        board.lib->disconnect();
    });
    EXPECT_EQ("marloQuarnLib::disconnect\nvexQuarnLib::disconnect\n", output.out);
    // All three members must be released, as the port counts as closed only when nothing keeps the
    // channel open.
    EXPECT_FALSE(board.lib->m_pMarloRegChan);
    EXPECT_FALSE(board.lib->m_pMarloMemMaster);
    EXPECT_FALSE(board.lib->m_pKapMarlo);
    EXPECT_TRUE(board.card->port(0)->isClosed());

    unsigned long value = 0;
    // The library object and its register names outlive the channel. A later read returns -1 and
    // prints an error that names the register, instead of using a released channel.
    output = capture([&] { EXPECT_EQ(-1, board.lib->readVarPath("Top.AxiVersion.FpgaVersion", value)); });
    EXPECT_EQ(0u, output.err.find("vexQuarnLib::readVarPath Top.AxiVersion.FpgaVersion quarn error: "))
        << output.err;
}

TEST(MarloControl, DestroyingTheLibraryClosesItsChannel) {
    MarloBoard board(2, 0, quarn_test::marloAddrMapPath(), identity);
    // The fixture keeps its own pointer to the card, so the port can still be examined after the
    // library is gone.
    capture([&] { board.lib.reset(); });
    EXPECT_TRUE(board.card->port(0)->isClosed());
}

}  // namespace

namespace {

// A verified write through the board's own register channel (KapV3 on the
// card), where the read-back travels right behind the write: each fault of
// the card gives the status and the line of the step that it hit, and a
// read-back that never comes takes the board offline like any timeout.
TEST(MarloRegisterWrite, EachFaultFailsTheStepItHits) {
    namespace kapwire = quarn::protocols::kap::wire;
    // A readable and writable register that bring-up leaves at 0, so a write that never reached
    // the card can be told from one that did.
    const uint64_t kScratchPad = 0x4;
    enum Fault { None, StuckBits, RefuseWrite, RefuseRead, DropRead };
    // What the card holds afterwards separates the steps: a refused write leaves 0, while a
    // refused or lost read-back leaves 0x5a5a, since the write itself was done. Status -2 means
    // that the value read back differs, -1 that a request failed. Example: 0x5a5a is 23130; with
    // the low eight bits stuck at 0 the card gives 0x5a00, printed as 23040.
    struct Case {
        const char* name;
        Fault fault;
        int status;
        const char* line;       // the start of the one line printed ("" for none)
        const char* names;      // a part of that line naming the cause
        uint32_t cardHolds;
        bool online;            // afterwards
    } cases[] = {
        {"kept", None, 0, "", "", 0x5a5a, true},
        {"bits stuck", StuckBits, -2,
         "vexQuarnLib::writeVarPath: Top.AxiVersion.ScratchPad, setValue=23130, Error getValue=23040", "",
         0x5a00, true},
        {"write refused", RefuseWrite, -1, "vexQuarnLib::writeVarPath error: KapV3: board error status 7",
         "address 0x00000004", 0, true},
        {"read-back refused", RefuseRead, -1,
         "vexQuarnLib::writeVarPath error: Top.AxiVersion.ScratchPad read-back failed: ", "status 8", 0x5a5a,
         true},
        {"read-back unanswered", DropRead, -1,
         "vexQuarnLib::writeVarPath error: Top.AxiVersion.ScratchPad read-back failed: ", "timeout", 0x5a5a,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, so that neither a fault nor an offline state carries over.
        // The fault is set after construction, because bring-up reads this register too.
        MarloBoard board(2, 0, quarn_test::marloAddrMapPath(), identity);
        // Shortened so that the unanswered read-back ends after 100 ms; it has to be set before
        // the write is issued.
        board.lib->m_pKapMarlo->setTimeout(std::chrono::milliseconds(100));
        switch (c.fault) {
            case None: break;
            case StuckBits: board.card->setStuckBits(kScratchPad, 0xff); break;
            // Limited to one kind of request: here the write fails, in the next case the read-back
            // alone, with the write let through. Without the limit both steps would be hit, and
            // the status could not tell which one failed.
            case RefuseWrite: board.card->failAt(kScratchPad, 7, kapwire::OpWrite); break;
            case RefuseRead: board.card->failAt(kScratchPad, 8, kapwire::OpRead); break;
            case DropRead: board.card->dropAt(kScratchPad, true, kapwire::OpRead); break;
        }
        DebugLevel quiet(0);
        // A value that no case expects, so a status that was never assigned cannot pass.
        int status = 99;
        Output output = capture([&] { status = board.lib->writeVarPath("Top.AxiVersion.ScratchPad", 0x5a5aul); });
        EXPECT_EQ(c.status, status);
        std::vector<std::string> printed = lines(output.err);
        if (*c.line) {
            // A board going offline says so on a line of its own.
            ASSERT_EQ(c.online ? 1u : 2u, printed.size()) << output.err;
            if (!c.online) {
                EXPECT_EQ("vexQuarnLib: board 2 stopped answering", printed[1].substr(0, 38)) << printed[1];
            }
            // Compares only the start, as the rest of the line depends on the error.
            EXPECT_EQ(c.line, printed[0].substr(0, std::strlen(c.line))) << printed[0];
            // An empty part is found at position 0, so the stuck bits case passes here; its full
            // line is already given as the start.
            EXPECT_NE(std::string::npos, printed[0].find(c.names)) << printed[0];
        } else {
            EXPECT_EQ("", output.out);
        }
        // Reads the card directly, not through the library's channel, so it works for an offline
        // board and is not held up by a fault set for reads.
        EXPECT_EQ(c.cardHolds, board.card->read32(kScratchPad));
        // Only the lost answer takes the board offline. A refusal is still an answer, so the board
        // stays online after it.
        EXPECT_EQ(c.online, board.lib->availability().online());
    }
}

}  // namespace
