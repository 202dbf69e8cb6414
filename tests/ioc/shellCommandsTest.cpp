// The device registry and the six shell commands through the real IOC
// shell, against simulated cards: configuration traces, refused boards and
// lanes, cards that are not there, two boards side by side, the diagnostic
// commands, and a device replaced while its data flows.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MarloSim.h"
#include "vexQuarnDev.h"

#include "WaitUntil.h"
#include "boardPauses.h"
#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

// The same map file goes to the simulated cards and to the configured devices, so both sides agree
// on register paths and layout.
const std::string kMap = MARLO_ADDR_MAP;

// Builds the command in its parenthesised form with the map and prefix in quotes. The quotes
// matter for an empty prefix: configLine(2, 7, "") ends in , "") and passes an empty argument,
// which is not the same as leaving the argument out and getting the usage text.
std::string configLine(int board, int lane, const std::string& prefix)
{
    return "vexQuarnDevConfig(" + std::to_string(board) + ", " + std::to_string(lane) + ", \"" +
           kMap + "\", \"" + prefix + "\")";
}

// Output of one shell line, and the shell's status of it (non-zero: the
// command set an error). The shell's own line for a failed command
// ("iocsh Error: Break") is left out: the commands' lines are compared.
std::string runStatus(const std::string& line, int& status)
{
    // The capture has to exist before the command runs, and its text is taken while it is still in
    // scope.
    CapturedOutput out;
    status = shellStatus(line);
    std::string text = out.text();
    const std::string shellLine = "iocsh Error: Break\n";
    // Each pass searches again from the start and removes one occurrence, so a line that fails
    // more than once is cleaned completely. The text shrinks with every erase, which ends the
    // loop.
    for (size_t at; (at = text.find(shellLine)) != std::string::npos;)
        text.erase(at, shellLine.size());
    return text;
}

// For checks on the printed text alone. The shell's status is dropped here, so a case that must
// prove a command failed uses runStatus.
std::string run(const std::string& line)
{
    int status = 0;
    return runStatus(line, status);
}

// The board must have both a device and a library, because neither pointer is tested before it is
// followed.
size_t variableCount(unsigned board)
{
    return vexQuarnDev::QuarnFindByBoard(board)->GetQuarnLib()->variableCount();
}

// A file that cannot be opened gives an empty string, not an error. A check that something is
// absent therefore needs a second check that something else is present, as the dump case does with
// FpgaVersion and ScratchPad.
std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The IOC of each case: definitions loaded and three simulated cards
// (boards 0 and 1 on lane 0 sending events at 500 Hz once triggered, board
// 2 on lane 7). Registry cases configure the devices themselves; Commands,
// Devices and Exit cases start with boards 0 and 1 configured.
class ShellIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cards are created before any device because a device opens its card while it is
        // being configured. Board 3 gets no card on purpose: the cases on missing cards and on the
        // refused lane use that number.
        CapturedOutput quiet;
        for (int board : {0, 1})
            shellStatus("marloSimConfig(" + std::to_string(board) + ", 0, \"" + kMap + "\", \"rate=500\")");
        shellStatus("marloSimConfig(2, 7, \"" + kMap + "\", \"\")");
    }

    // Boards 0 and 1 configured, quietly.
    static void configureBoardsZeroAndOne()
    {
        CapturedOutput quiet;
        // A fatal failure here leaves only this function. When the call comes from SetUp,
        // googletest then skips the test body; a test body that calls it directly carries on.
        for (int board : {0, 1})
            ASSERT_EQ(0, shellStatus(configLine(board, 0, "Top"))) << "board " << board;
    }

    // googletest builds a new fixture for each case, so this IOC is constructed before SetUp runs
    // and destroyed after the case ends.
    TestIoc ioc;
};

class Registry : public ShellIoc {};

class WithTwoBoards : public ShellIoc {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since it creates the cards that the two configurations
        // below open.
        ShellIoc::SetUp();
        configureBoardsZeroAndOne();
    }
};
// These three suites share one set-up and differ only in name, which groups their cases in
// googletest's filter and report.
class Commands : public WithTwoBoards {};
class Devices : public WithTwoBoards {};
class Exit : public WithTwoBoards {};

TEST_F(Registry, EmptyBeforeAnyConfiguration)
{
    EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(0));
    // Board 4 lies outside the slots 0 to 3. The lookup answers with an empty pointer, just as it
    // does for a slot that was never configured.
    EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(4));
    EXPECT_EQ("", run("ShowAllQuarn 0")) << "ShowAllQuarn lists nothing";
}

TEST_F(Registry, ConfigurationTracesOfTwoBoards)
{
    // Board 0 at library level 0, board 1 at level 1.
    const std::string board0 = run(configLine(0, 0, "Top"));
    // Fragments without a final newline, such as "Reading " and the build string, leave the rest
    // of their line open. Those with one pin the line's end. The order shows the version being
    // read first, then the library with its map, then the data channel.
    EXPECT_TRUE(inOrder(board0,
                        {"vexQuarnDev: -- Core Axi Version --\n", "firmwareVersion : 1020300\n",
                         "buildString     : marlo: ",
                         "vexQuarnDev::vexQuarnDev: Creating marloQuarnLib for board 0, lane 0\n",
                         "marloQuarnLib: addMemory kapMarlo interface Unnamed_5\n",
                         "marloQuarnLib::marloQuarnLib: 0 variables\n",
                         "Parsing " + kMap + " QUARN_ADDR_MAP\n",
                         "Marlo QUARN_ADDR_MAP parsed successfully\n",
                         "marloQuarnLib::marloQuarnLib: Reading ", "marloQuarnLib::marloQuarnLib: Read ",
                         "Top.AxiVersion.BuildStamp", "Top.BatcherEventBuilder.DataCnt[0]",
                         "Top.AxiVersion.FpgaVersion", "Top.AxiVersion.UpTimeCnt",
                         "vexQuarnDev::vexQuarnDev: Created vexQuarnLib for board 0\n",
                         "vexQuarnDev::vexQuarnDev: Creating DataChan for /dev/datadev_0, dest 1 ...\n",
                         "vexQuarnDev::vexQuarnDev: Connecting DataChan to DataStream ...\n",
                         "vexQuarnDev::vexQuarnDev: Connecting DataChan to Fifo ...\n"}))
        << "board 0 construction";
    // The wording tells the two channels apart: the register channel is announced as "with dest 0
    // ...", the data channel as ", dest 1 ...". Searching for the first form cannot match the data
    // channel's line.
    EXPECT_TRUE(containsTimes(board0, "with dest 0 ...", 0))
        << "no register channel line at library level 0";

    // At level 1 the library also pauses 5 s, once, after announcing its
    // channel: recorded here, not slept. The library keeps the hook for
    // its life (beyond this case), later configurations do not.
    static BoardPauses& pauses = *new BoardPauses;
    pauses.plan(0);
    // The hook is installed before the configuration because the pause happens inside the
    // library's construction, before a caller could reach the library to set anything on it.
    vexQuarnDev::SetPauseHook(1, pauses.hook());
    DEBUG_VEX_QUARN_LIB = 1;
    const std::string board1 = run(configLine(1, 0, "Top"));
    // The level is a global shared by all boards and cases, so it goes back to 0 as soon as the
    // one configuration that needs it has finished.
    DEBUG_VEX_QUARN_LIB = 0;
    // An empty function takes the hook out again, so that a later configuration of board 1 does
    // not pick up this case's recorder.
    vexQuarnDev::SetPauseHook(1, vexQuarnLib::SleepFunction());
    const std::vector<struct timespec> paused = pauses.pauses();
    pauses.plan(BoardPauses::AllReal);
    // This has to be a fatal check: the next line reads paused[0], which does not exist if nothing
    // was recorded.
    ASSERT_EQ(1u, paused.size()) << "the announcement pauses once, during construction";
    EXPECT_TRUE(pauseIs(paused[0], 5, 0)) << paused[0].tv_sec << " s " << paused[0].tv_nsec << " ns";
    EXPECT_TRUE(inOrder(board1,
                        {"vexQuarnDev::vexQuarnDev: Creating marloQuarnLib for board 1, lane 0\n",
                         "marloQuarnLib::marloQuarnLib: Creating DataChan for /dev/datadev_1 with dest 0 ...\n",
                         "marloQuarnLib: addMemory kapMarlo interface Unnamed_5\n",
                         "vexQuarnDev::vexQuarnDev: Created vexQuarnLib for board 1\n",
                         "vexQuarnDev::vexQuarnDev: Creating DataChan for /dev/datadev_1, dest 1 ...\n"}))
        << "board 1 construction at library level 1";

    // Two boards: two devices, two libraries, two data paths.
    const vexQuarnDevPtr dev0 = vexQuarnDev::QuarnFindByBoard(0);
    const vexQuarnDevPtr dev1 = vexQuarnDev::QuarnFindByBoard(1);
    // Fatal as well, because the checks below follow both pointers.
    ASSERT_TRUE(dev0 && dev1);
    EXPECT_NE(dev0, dev1);
    EXPECT_TRUE(dev0->GetQuarnLib() && dev1->GetQuarnLib());
    EXPECT_NE(dev0->GetQuarnLib(), dev1->GetQuarnLib());
    EXPECT_TRUE(dev0->GetDataChan() && dev1->GetDataChan());
}

TEST_F(Registry, BoardsOutsideTheRegistryAreRefused)
{
    configureBoardsZeroAndOne();
    // Slots 2 and 3 hold empty pointers at this point, so the comparison at the end catches a
    // device created in a free slot as well as one replaced in a used slot. Pointers are compared,
    // so a rebuilt device with the same settings would still count as a change.
    const std::vector<vexQuarnDevPtr> before = {
        vexQuarnDev::QuarnFindByBoard(0), vexQuarnDev::QuarnFindByBoard(1),
        vexQuarnDev::QuarnFindByBoard(2), vexQuarnDev::QuarnFindByBoard(3)};
    // 4 is the first number past the last slot. -1 turned into an unsigned number would be
    // 4294967295, so the expected text also proves that the message is made from the number as it
    // was given.
    for (int board : {4, -1}) {
        SCOPED_TRACE("board " + std::to_string(board));
        int status = 0;
        const std::string text = runStatus(configLine(board, 0, "Top"), status);
        EXPECT_EQ("vexQuarnDevConfig error: board " + std::to_string(board) +
                      " is outside 0 to 3, not configured\n",
                  text);
        EXPECT_NE(0, status) << "the shell's error status is not set";
        CapturedOutput quiet;
        // The return value does not tell a refusal from a success. The shell's error status,
        // checked just before, is what reports it.
        EXPECT_EQ(0, vexQuarnDevConfig(board, 0, kMap.c_str(), "Top"))
            << "the routine returns 0 as its contract says";
    }
    for (unsigned board = 0; board < 4; ++board)
        EXPECT_EQ(before[board], vexQuarnDev::QuarnFindByBoard(board)) << "slot " << board << " changed";
}

TEST_F(Commands, BoardsWithoutDeviceAreNotFound)
{
    // Board 2 has a simulated card but was never configured, so this refusal comes from the
    // registry having no device and not from absent hardware.
    EXPECT_EQ("SetVexVariable error: Quarn 2 not found!\n", run("SetVexVar 2 Top.SystemRegs.AdcCtrl1 3"));
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"ShowVexVar 3 Top.AxiVersion.FpgaVersion 0", "ShowVexVariable error: Quarn board 3 not found!\n"},
        {"DumpVexVars 4 /tmp/x 0 0", "DumpVexVars error: Quarn board 4 not found!\n"},
        {"vexLoadConfig 2 /tmp/x 0", "vexLoadConfig error: Quarn board 2 not found!\n"},
        // A negative board is named as it was typed.
        {"SetVexVar -1 Top.SystemRegs.AdcCtrl1 3", "SetVexVariable error: Quarn -1 not found!\n"},
        {"ShowVexVar -1 Top.AxiVersion.FpgaVersion 0", "ShowVexVariable error: Quarn board -1 not found!\n"},
        {"DumpVexVars -2 /tmp/x 0 0", "DumpVexVars error: Quarn board -2 not found!\n"},
        {"vexLoadConfig -1 /tmp/x 0", "vexLoadConfig error: Quarn board -1 not found!\n"},
        {"ShowDataStream -1", "ShowDataStream: board -1 has no data stream\n"},
    };
    // The right-hand side is a std::string, so the expected C string is compared by content and
    // not by address.
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, run(c.line)) << c.line;
    CapturedOutput quiet;
    // The C routines return -1.
    EXPECT_EQ(-1, SetVexVariable(2, "Top.SystemRegs.AdcCtrl1", 3));
    // Board 7 is beyond the last slot, while 2 is a valid slot without a device. Both give the
    // same -1.
    EXPECT_EQ(-1, ShowVexVariable(7, "Top.AxiVersion.FpgaVersion", 0));
    EXPECT_EQ(-1, DumpVexVars(2, "/tmp/x", 0, 0));
    EXPECT_EQ(-1, vexLoadConfig(2, "/tmp/x", 0));
}

TEST_F(Commands, MissingArgumentsPrintTheUsageAndChangeNothing)
{
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"SetVexVar 0",
         "Usage: SetVexVariable boardNum varPath\nExample: SetVexVariable 0 Top.AxiVersion.BuildStamp\n"},
        {"ShowVexVar 0",
         "Usage: ShowVexVariable boardNum varPath\n"
         "Example: ShowVexVariable 0 Top.AxiPcieCore.AxiVersion.BuildStamp\n"},
        {"vexLoadConfig 0",
         "Usage: vexLoadConfig boardNum Filename\nExample: vexLoadConfig 0 db/adcDelay.cfg\n"},
        {"DumpVexVars 0",
         "Usage: DumpVexVars boardNumber dumpFile fWriteOnly fForceRead\n"
         "Example: DumpVexVars 0 /tmp/marloRegs.txt 1 0\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, run(c.line)) << c.line;
    {
        CapturedOutput quiet;
        // The null path goes straight to the routine, without the shell's argument handling in
        // between, so the routine itself has to cope with it.
        EXPECT_EQ(-1, ShowVexVariable(0, nullptr, 0)) << "ShowVexVariable without path";
    }

    // Missing arguments change nothing: no board rebuilt, no 0 written.
    const vexQuarnDevPtr board0 = vexQuarnDev::QuarnFindByBoard(0);
    const std::string configUsage = "Usage: vexQuarnDevConfig board lane addrMapPath regPrefix\n"
                                    "Example: vexQuarnDevConfig 0 0 marloAddrMap.txt Top\n";
    auto& sim0 = marlo::sim::findCard(0)->board();
    // The register starts at 2, a value that no line below asks for. A missing or unreadable value
    // that was taken as 0 and written would show up in the peek after the loop.
    sim0.poke("Top.SystemRegs.AdcCtrl1", 2);
    // The value has 80 nines and 921 letters, 1001 characters together. The report must quote the
    // first 80 and then give the full length, so a very long argument cannot flood the output. The
    // letters at the end keep it from being a number.
    const std::string longValueLine = "SetVexVar 0 Top.SystemRegs.AdcCtrl1 " + std::string(80, '9') +
                                      std::string(921, 'x');
    const std::string longValueReport = "SetVexVariable error: '" + std::string(80, '9') +
                                        "... (1001 characters)' is not a number, nothing written!\n";
    // The table stores plain character pointers, so the strings behind configUsage, longValueLine
    // and longValueReport must be named variables that live as long as the table.
    const Case unchanged[] = {
        {"vexQuarnDevConfig", configUsage.c_str()},
        {"vexQuarnDevConfig 0 0", configUsage.c_str()},
        {"SetVexVar 0 Top.SystemRegs.AdcCtrl1",
         "Usage: SetVexVariable boardNum varPath\nExample: SetVexVariable 0 Top.AxiVersion.BuildStamp\n"},
        {"SetVexVar 0 Top.SystemRegs.AdcCtrl1 zero",
         "SetVexVariable error: 'zero' is not a number, nothing written!\n"},
        {"SetVexVar 0 Top.SystemRegs.AdcCtrl1 1.5",
         "vexQuarnLib::setVariable error: 1.5 is not a whole number for Top.SystemRegs.AdcCtrl1 "
         "(UInt2), nothing written!\n"},
        {"SetVexVar 0 Top.SystemRegs.AdcCtrl1 nan",
         "vexQuarnLib::setVariable error: nan is not a finite number for Top.SystemRegs.AdcCtrl1 "
         "(UInt2), nothing written!\n"},
        {longValueLine.c_str(), longValueReport.c_str()},
    };
    // Unlike the first table, this one also checks the status. The text comparison is a complete
    // statement, so runStatus has already filled in the status when the next line reads it.
    for (const Case& c : unchanged) {
        int status = 0;
        EXPECT_EQ(c.expected, runStatus(c.line, status)) << c.line;
        EXPECT_NE(0, status) << c.line << " does not set the shell's error status";
    }
    EXPECT_EQ(board0, vexQuarnDev::QuarnFindByBoard(0)) << "board 0 is not the same device";
    EXPECT_TRUE(board0->GetQuarnLib()) << "board 0 lost its library";
    EXPECT_EQ(2u, sim0.peek("Top.SystemRegs.AdcCtrl1")) << "written to the register";
    {
        CapturedOutput quiet;
        // Calling the routine without a map path returns 0 as well, so the test that nothing
        // happened is that slot 0 still holds the same device.
        EXPECT_EQ(0, vexQuarnDevConfig(0, 0, nullptr, nullptr));
        EXPECT_EQ(board0, vexQuarnDev::QuarnFindByBoard(0))
            << "the routine without a map path changed the device";
    }
}

TEST_F(Commands, AFlagTakesZeroOneTrueAndFalseOnly)
{
    const std::string flag = "Top.SystemRegs.AvccEn0";
    auto& sim0 = marlo::sim::findCard(0)->board();
    // The refused values are ones that a careless conversion would squeeze into a flag: 0.4
    // truncates to 0, -1 has its lowest bit set, and 4294967296 is 2 to the power 32, whose low 32
    // bits are all zero. Each must be rejected as a whole instead.
    struct Case {
        const char* value;
        int status;        // 0 written, else refused
        uint64_t register_;  // the board's register afterwards
    } cases[] = {
        {"True", 0, 1}, {"False", 0, 0}, {"1", 0, 1}, {"0", 0, 0},
        {"0.4", -1, 0}, {"-1", -1, 0}, {"nan", -1, 0}, {"4294967296", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Every round starts from 0, so a 1 left by an earlier round cannot pass for a new write.
        // For False and 0 the register reads 0 either way, and it is the status that shows the
        // value was accepted.
        sim0.poke(flag, 0);
        int status = 0;
        const std::string out = runStatus("SetVexVar 0 " + flag + " " + c.value, status);
        EXPECT_EQ(c.register_, sim0.peek(flag));
        // The -1 in the table only marks a refusal. The shell's actual status is required to be
        // non-zero, not to equal -1.
        if (c.status == 0) {
            EXPECT_EQ(0, status) << out;
        } else {
            EXPECT_NE(0, status);
            EXPECT_EQ("vexQuarnLib::setVariable error: " + std::string(c.value) +
                          " is not a flag value (0, 1, True or False) for " + flag +
                          " (Bool1), nothing written!\n",
                      out);
        }
    }
}

TEST_F(Commands, SetAndShowOneRegister)
{
    // The two boards get different values, and board 1 is written last. If the board number were
    // ignored, the 3 would land on board 0 and both peeks would fail.
    shell("SetVexVar 0 Top.SystemRegs.AdcCtrl1 1");
    shell("SetVexVar 1 Top.SystemRegs.AdcCtrl1 3");
    EXPECT_EQ(3u, marlo::sim::findCard(1)->board().peek("Top.SystemRegs.AdcCtrl1"))
        << "SetVexVar 1 writes board 1";
    EXPECT_EQ(1u, marlo::sim::findCard(0)->board().peek("Top.SystemRegs.AdcCtrl1"))
        << "board 0 keeps its own value";

    // 16909056 is 0x01020300, the same number that the configuration trace prints in hexadecimal
    // as 1020300. The level decides only whether the model is shown with it.
    const std::string level1 = run("ShowVexVar 0 Top.AxiVersion.FpgaVersion 1");
    const std::string level0 = run("ShowVexVar 0 Top.AxiVersion.FpgaVersion 0");
    EXPECT_TRUE(containsTimes(level1, "UInt32", 1)) << "level 1 shows the model";
    EXPECT_TRUE(containsTimes(level1, "16909056", 1)) << "level 1 shows the value";
    EXPECT_TRUE(containsTimes(level0, "UInt32", 0)) << "level 0 has no model";
    EXPECT_TRUE(containsTimes(level0, "16909056", 1)) << "level 0 shows the value";
}

TEST_F(Commands, ShowAllListsBothBoards)
{
    EXPECT_EQ("", run("ShowAllQuarn -1")) << "level -1 prints nothing";
    const std::string level0 = run("ShowAllQuarn 0");
    const std::string expected =
        "\tVEX Board 0:\n\tQuarn /dev/datadev_0 is installed on board 0 Lane 0\n"
        "\tVEX Board 1:\n\tQuarn /dev/datadev_1 is installed on board 1 Lane 0\n";
    EXPECT_EQ(expected, level0) << "level 0";
    const std::string level3 = run("ShowAllQuarn 3");
    const std::string level4 = run("ShowAllQuarn 4");
    // This cuts the expected text just before board 1's heading and leaves board 0's two lines. At
    // level 3 registers follow each board's lines, so only this opening part can be compared
    // exactly.
    const std::string board0Line = expected.substr(0, expected.find("\tVEX Board 1"));
    EXPECT_EQ(board0Line, level3.substr(0, board0Line.size())) << "level 3 starts with board 0's line";
    EXPECT_EQ(2u, countOf(level3, "Top.AxiVersion.ScratchPad")) << "level 3 lists both boards' registers";
    // Level 4 is level 3 with each register's model name on a line of its own.
    std::string level4WithoutNames;
    std::istringstream lines4(level4);
    // Model names are the lines indented by four spaces, while the board headings start with a
    // tab. std::string::compare stops at the end of a shorter line, so short and empty lines are
    // kept. getline removes the newline, which is why it is added again.
    for (std::string line; std::getline(lines4, line);)
        if (line.compare(0, 4, "    ") != 0)
            level4WithoutNames += line + "\n";
    EXPECT_EQ(level3, level4WithoutNames) << "level 4 lists what level 3 lists";
    EXPECT_EQ(2u, countOf(level4, "Top.AxiVersion.ScratchPad Type 232\n    UInt32\n"));
}

TEST_F(Commands, DumpHonoursTheWriteOnlyAndForceReadFlags)
{
    const std::string all = "/tmp/quarntest-dump-all.txt";
    const std::string writable = "/tmp/quarntest-dump-rw.txt";
    // The two flags are write-only and force-read, in that order. FpgaVersion is read-only and
    // ScratchPad is read-write, so one register of each kind is enough to tell the two dumps
    // apart.
    run("DumpVexVars 0 " + all + " 0 0");
    run("DumpVexVars 0 " + writable + " 1 0");
    EXPECT_TRUE(containsTimes(fileText(all), "Top.AxiVersion.FpgaVersion", 1)) << "full dump has a RO register";
    EXPECT_TRUE(containsTimes(fileText(writable), "Top.AxiVersion.FpgaVersion", 0)) << "write-only dump has none";
    EXPECT_TRUE(containsTimes(fileText(writable), "Top.AxiVersion.ScratchPad", 1)) << "write-only dump has RW";

    // Changed behind the library's back: only a forced read sees it.
    shell("SetVexVar 0 Top.AxiVersion.ScratchPad 4660");
    // poke changes the simulated board directly and the library is not told. Its stored value
    // remains the 4660 just written, while the register now holds 0xBEEF, which is 48879.
    marlo::sim::findCard(0)->board().poke("Top.AxiVersion.ScratchPad", 0xBEEF);
    run("DumpVexVars 0 " + writable + " 1 0");
    // The text is read before the next dump because both dumps go to the same path and the second
    // replaces the first.
    const std::string cached = fileText(writable);
    run("DumpVexVars 0 " + writable + " 1 1");
    const std::string forced = fileText(writable);
    EXPECT_NE(cached, forced) << "force-read dump is the cached one";
    // The sum accepts the value in lower-case hexadecimal, upper-case hexadecimal or decimal, but
    // requires exactly one appearance in the whole dump. The case thus does not depend on the
    // number format.
    EXPECT_EQ(1u, countOf(forced, "0xbeef") + countOf(forced, "0xBEEF") + countOf(forced, "48879"))
        << "the forced dump does not hold the board's value:\n" << forced;
    std::remove(all.c_str());
    std::remove(writable.c_str());
}

TEST_F(Commands, LoadConfigPausesOnlyWithADelay)
{
    const std::string path = "/tmp/quarntest-values.cfg";
    {
        // The inner scope closes the stream, which flushes both lines to disk before the command
        // opens the file.
        std::ofstream cfg(path);
        cfg << "Top.SystemRegs.FanPwm = 40\nTop.AxiVersion.ScratchPad = 17\n";
    }
    vexQuarnLibPtr lib = vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib();
    std::vector<double> pauses;
    const vexQuarnLib::SleepFunction saved = lib->m_fnSleep;
    // The replacement records each pause and returns at once, so the case takes no real time. It
    // refers to a local vector, so the saved function has to be put back before this case ends,
    // and that is done ahead of the checks.
    lib->m_fnSleep = [&pauses](const struct timespec& t) {
        // Seconds and nanoseconds are joined into one number: 0 s and 250000000 ns become 0.25.
        pauses.push_back(t.tv_sec + t.tv_nsec * 1e-9);
    };
    run("vexLoadConfig 0 " + path);
    // The first list is copied and then cleared, so that the pauses of the two loads are not
    // mixed.
    const std::vector<double> without = pauses;
    pauses.clear();
    run("vexLoadConfig 0 " + path + " 0.25");
    const std::vector<double> with = pauses;
    lib->m_fnSleep = saved;

    auto& board = marlo::sim::findCard(0)->board();
    EXPECT_EQ(40u, board.peek("Top.SystemRegs.FanPwm"));
    EXPECT_EQ(17u, board.peek("Top.AxiVersion.ScratchPad"));
    // Both behaviours are accepted for a load without a delay: no pause call at all, or calls with
    // a length of zero.
    for (double p : without)
        EXPECT_EQ(0.0, p) << "a pause without a delay";
    // The file holds two values, so a delay of 0.25 gives two pauses, one of them after or before
    // each value, and not one for the whole file.
    EXPECT_EQ((std::vector<double>{0.25, 0.25}), with) << "with 0.25 s: one pause per value";
    std::remove(path.c_str());
}

TEST_F(Commands, MissingAndUnwritableFilesAreReported)
{
    int status = 0;
    const std::string text =
        runStatus("vexQuarnDevConfig(2, 7, \"/nonexistent/marloAddrMap.txt\", \"Top\")", status);
    EXPECT_TRUE(inOrder(text,
                        {"parseAddrMapFile error: Unable to open /nonexistent/marloAddrMap.txt\n",
                         "vexQuarnDev::vexQuarnDev: ERROR creating vexQuarnLib for board 2: "
                         "marloQuarnLib::parseAddrMapFile: Unable to open /nonexistent/marloAddrMap.txt: "
                         "No such file or directory\n"}))
        << "configuration with a missing map file";
    EXPECT_TRUE(containsTimes(text, "parsed successfully", 0)) << "success claimed for a missing map";
    EXPECT_TRUE(containsTimes(text, "Reading ", 0)) << "board brought up on an empty map";
    EXPECT_NE(0, status) << "the configuration's failure does not set the shell's error status";
    ASSERT_TRUE(vexQuarnDev::QuarnFindByBoard(2)) << "board 2 has no device";
    EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(2)->GetQuarnLib()) << "board 2 has a library";
    // The registers depend on the map but the data channel does not, so a bad map path costs only
    // the library. Compare the missing card on board 3, where neither comes up.
    EXPECT_TRUE(vexQuarnDev::QuarnFindByBoard(2)->GetDataChan()) << "a missing map cost the data path";

    const std::string dir = "/tmp";
    struct Case {
        std::string line;
        std::string report;
    };
    // The two devices show why the file type has to be tested before any transfer: /dev/zero
    // supplies bytes without end, and /dev/full fails every write. The line with a delay of -1
    // must still report the file that cannot be opened.
    const Case cases[] = {
        {"vexLoadConfig 0 /nonexistent/values.cfg", "LoadConfigFile error: Unable to open /nonexistent/values.cfg\n"},
        {"vexLoadConfig 0 " + dir, "vexQuarnLib::LoadConfigFile error: /tmp is a directory, nothing written!\n"},
        {"vexLoadConfig 0 /dev/zero",
         "vexQuarnLib::LoadConfigFile error: /dev/zero is a character device, not a regular file; "
         "nothing written!\n"},
        {"vexLoadConfig 0 /nonexistent/values.cfg -1",
         "LoadConfigFile error: Unable to open /nonexistent/values.cfg\n"},
        {"DumpVexVars 0 /nonexistent/dump.txt 0 0", "Unable to open write access for file:\n/nonexistent/dump.txt\n"},
        {"DumpVexVars 0 /dev/full 1 0",
         "vexQuarnLib::dumpVariables Error: /dev/full is a character device, not a regular file; "
         "nothing dumped\n"},
        {"ShowVexVar 0 Top.No.Such 1", "vexQuarnLib error: Top.No.Such not found!\n"},
        {"SetVexVar 0 Top.No.Such 1", "Top.No.Such not found!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each report must appear exactly once, though other lines may surround it. The same
        // status variable serves every round, since runStatus overwrites it each time.
        EXPECT_TRUE(containsTimes(runStatus(c.line, status), c.report, 1));
        EXPECT_NE(0, status) << "the shell's error status is not set";
    }
    EXPECT_TRUE(containsTimes(run("ShowVexVar 0 Top.AxiVersion.FpgaVersion 0"), "16909056", 1))
        << "board 0 no longer answers";
}

TEST_F(Commands, AMistypedPathLeavesNoEntryAndGetsAHint)
{
    // A lookup that inserts what it does not find, as operator[] of std::map does, would raise
    // this count. It is compared after one failed read and one failed write, so both ways in are
    // covered.
    const size_t before = variableCount(0);
    EXPECT_EQ("vexQuarnLib error: Top.AxiVersion.FpgaVersio not found!\n"
              "vexQuarnLib: did you mean Top.AxiVersion.FpgaVersion?\n",
              run("ShowVexVar 0 Top.AxiVersion.FpgaVersio 0"));
    EXPECT_EQ("vexQuarnLib error: Top.AxiVersion.ScratchPd not found!\n"
              "vexQuarnLib: did you mean Top.AxiVersion.ScratchPad?\n",
              run("SetVexVar 0 Top.AxiVersion.ScratchPd 5"));
    EXPECT_EQ(before, variableCount(0)) << "a phantom entry";
    const std::string all = run("ShowAllQuarn 3");
    EXPECT_TRUE(containsTimes(all, "NULL pVar", 0)) << "an empty entry listed";
    EXPECT_TRUE(containsTimes(all, "not found", 0)) << "a missing entry listed";
    // The type and the size are printed with nothing between them: 232 is model 2 followed by 32
    // bits. With two boards listed, the line appears twice.
    EXPECT_TRUE(containsTimes(all, "Top.AxiVersion.ScratchPad Type 232\n", 2))
        << "ShowAllQuarn 3 gives the model number followed by the bit total";
    EXPECT_TRUE(containsTimes(all, "    UInt32\n", 0)) << "the model's name below level 4";
}

TEST_F(Devices, BoardWithAnEmptyRegisterPrefixHasNoLibrary)
{
    // Board 2 on lane 7.
    const std::string text = run(configLine(2, 7, ""));
    EXPECT_TRUE(containsTimes(text, "marloQuarnLib", 0)) << "library messages";
    // The data destination fits lane times 256 plus 1: lane 7 gives 7 * 256 + 1 = 1793, and lane 0
    // gives the 1 seen in the other traces.
    EXPECT_TRUE(containsTimes(text,
                              "vexQuarnDev::vexQuarnDev: Creating DataChan for /dev/datadev_2, dest 1793 ...\n",
                              1))
        << "lane 7 data destination 1793";
    const vexQuarnDevPtr dev2 = vexQuarnDev::QuarnFindByBoard(2);
    ASSERT_TRUE(dev2);
    EXPECT_FALSE(dev2->GetQuarnLib());
    EXPECT_FALSE(dev2->GetMarloQuarnLib());
    EXPECT_TRUE(dev2->GetDataChan()) << "no data path";
    // Without a library there is no register to write, yet the call returns 0 and not an error.
    // The register commands below differ: each prints a refusal that names the member function it
    // reached.
    EXPECT_EQ(0, dev2->setTriggerEnable(0, true)) << "setTriggerEnable without library";
    struct Case {
        const char* line;
        const char* member;
    };
    const Case cases[] = {
        {"SetVexVar 2 Top.SystemRegs.AdcCtrl1 3", "vexQuarnDev::SetVexVariable"},
        {"ShowVexVar 2 Top.AxiVersion.FpgaVersion 0", "vexQuarnDev::ShowVexVariable"},
        {"DumpVexVars 2 /tmp/x 0 0", "vexQuarnDev::DumpVexVars"},
        {"vexLoadConfig 2 /tmp/x", "vexQuarnDev::vexLoadConfig"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.member) + " error: /dev/datadev_2 VEX Dev not configured!\n", run(c.line))
            << c.line;
    CapturedOutput quiet;
    EXPECT_EQ(-1, vexLoadConfig(2, "/tmp/x", 0));
}

// A map the board library cannot load costs the registers, not the data:
// the configuration fails with its error, and the data path comes up as
// with an empty register prefix.
TEST_F(Devices, AMapThatCannotBeLoadedLeavesTheDataPathUp)
{
    // The process id in both names keeps test programs that run at the same time from using each
    // other's files.
    const std::string empty = "/tmp/quarntest-empty-map-" + std::to_string(getpid()) + ".txt";
    const std::string headerOnly = "/tmp/quarntest-header-map-" + std::to_string(getpid()) + ".txt";
    { std::ofstream(empty.c_str()); }
    {
        std::ofstream map(headerOnly);
        map << "Path\tMode\tMemBaseName\n";
    }
    struct Case {
        // Three ways for a map to fail: the file does not exist, it has no bytes at all, or it has
        // a heading line but no registers.
        std::string map;
    } cases[] = {{"/nonexistent/marloAddrMap.txt"}, {empty}, {headerOnly}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        int status = 0;
        const std::string text =
            runStatus("vexQuarnDevConfig(2, 7, \"" + c.map + "\", \"Top\")", status);
        const std::string errorLine = "vexQuarnDev::vexQuarnDev: ERROR creating vexQuarnLib for board 2: ";
        const size_t at = text.find(errorLine);
        // Fatal, because substr below would throw if the error line had not been found.
        ASSERT_NE(std::string::npos, at) << text;
        // The search is limited to this one line, from its start to the next newline. The parser
        // may print the map's name in lines of its own, and those must not satisfy the check.
        EXPECT_NE(std::string::npos, text.substr(at, text.find('\n', at) - at).find(c.map))
            << "the error line does not name the map:\n" << text;
        EXPECT_NE(0, status) << "the failure does not set the shell's error status";
        const vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(2);
        ASSERT_TRUE(dev);
        EXPECT_FALSE(dev->GetQuarnLib()) << "a library on a map that did not load";
        ASSERT_TRUE(dev->GetDataChan()) << "no data path";
        ASSERT_TRUE(dev->GetDataStream()) << "no data stream";
        // Frames reach the decoder.
        const uint32_t before = dev->GetDataStream()->frameCount();
        // The frame is handed to the decoder directly, without the card or the trigger. No events
        // are flowing on board 2, so the count must rise by exactly one.
        dev->GetDataStream()->acceptFrame(makeFrame(0, headerBytes(100, 1)));
        EXPECT_EQ(before + 1, dev->GetDataStream()->frameCount());
        EXPECT_EQ(0, shellStatus("ShowDataStream 2"));
        // Register commands are refused with the usual line.
        EXPECT_EQ("vexQuarnDev::ShowVexVariable error: /dev/datadev_2 VEX Dev not configured!\n",
                  run("ShowVexVar 2 Top.AxiVersion.FpgaVersion 0"));
    }
    std::remove(empty.c_str());
    std::remove(headerOnly.c_str());
}

TEST_F(Devices, MissingCardThenLaneEight)
{
    // Board 3: no card.
    const std::string noLib = run(configLine(3, 0, "Top"));
    EXPECT_TRUE(inOrder(noLib,
                        {"Error opening /dev/datadev_3\n",
                         "vexQuarnDev::vexQuarnDev: Creating marloQuarnLib for board 3, lane 0\n",
                         "vexQuarnDev::vexQuarnDev: ERROR creating vexQuarnLib for board 3: "}))
        << "library on a missing card";
    EXPECT_TRUE(containsTimes(noLib, "/dev/datadev_3", 3)) << "the card's path named";
    // With the card itself missing, the data channel would fail too, so construction stops after
    // the library's error. This is the opposite of a bad map, after which the data path is still
    // brought up.
    EXPECT_TRUE(containsTimes(noLib, "Creating DataChan", 0)) << "data path tried after the library failed";
    vexQuarnDevPtr dev3 = vexQuarnDev::QuarnFindByBoard(3);
    ASSERT_TRUE(dev3) << "slot 3 empty";
    EXPECT_FALSE(dev3->GetQuarnLib());
    EXPECT_FALSE(dev3->GetDataChan());

    // The empty prefix skips the library, so this time construction gets as far as opening the
    // data channel and reports that failure instead.
    const std::string noChan = run(configLine(3, 0, ""));
    EXPECT_TRUE(containsTimes(noChan,
                              "vexQuarnDev::vexQuarnDev: ERROR creating DataChan for /dev/datadev_3, dest 1: ",
                              1))
        << "data channel on a missing card";
    // Each configuration puts a new device in the slot even when it fails, so the pointer has to
    // be fetched again. The earlier one would still describe the previous attempt.
    dev3 = vexQuarnDev::QuarnFindByBoard(3);
    ASSERT_TRUE(dev3) << "slot 3 empty";
    EXPECT_FALSE(dev3->GetDataChan());

    // Lane 7 is accepted in other cases and 8 is the first number past it. The lane is checked
    // before anything is opened, so no "Creating" line may appear.
    const std::string lane8 = run(configLine(3, 8, "Top"));
    EXPECT_TRUE(containsTimes(lane8, "vexQuarnDev::vexQuarnDev: ERROR Invalid VEX lane number 8\n", 1))
        << "lane 8 not refused";
    EXPECT_TRUE(containsTimes(lane8, "Creating", 0)) << "something created for lane 8";
    dev3 = vexQuarnDev::QuarnFindByBoard(3);
    ASSERT_TRUE(dev3) << "slot 3 empty";
    EXPECT_FALSE(dev3->GetQuarnLib());
    EXPECT_FALSE(dev3->GetDataChan());
    EXPECT_TRUE(containsTimes(run("ShowAllQuarn 0"), "\tQuarn /dev/datadev_3 is installed on board 3 Lane 8\n", 1))
        << "the refused device is not listed";
}

// Lookups on other threads while the configuration command replaces a
// board's device: every lookup sees a whole device.
TEST_F(Devices, LookupsWhileBoardThreeIsConfiguredAgainAndAgain)
{
    {
        CapturedOutput quiet;
        // Lane 8 is refused before any card is opened, which makes each replacement quick and
        // leaves the registry slot as the only thing being exercised. Filling the slot first gives
        // the readers a device from the start.
        vexQuarnDevConfig(3, 8, "", "");
    }
    std::atomic<bool> done{false};
    std::atomic<unsigned> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
                // The device is looked up once and both values are read through that pointer, so
                // they belong to the same device even if the slot is replaced in between. An empty
                // slot is not counted as torn.
                vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(3);
                if (dev && (dev->GetBoard() != 3 || dev->GetLane() != 8))
                    ++torn;
            }
        });
    {
        CapturedOutput quiet;
        for (int i = 0; i < 200; ++i)
            vexQuarnDevConfig(3, 8, "", "");
    }
    // The flag must be set before the joins, since the readers loop until they see it. The counter
    // is read only after all of them have ended.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0u, torn.load()) << "devices seen torn";
}

TEST_F(Devices, ReplacedWhileItsEventsFlow)
{
    vexQuarnDevPtr old = vexQuarnDev::QuarnFindByBoard(0);   // as a bound record would
    DataStreamPtr oldStream = old->GetDataStream();
    // The data threads read the level at every frame: it is set while no
    // board sends, and set back once every device has stopped.
    DEBUG_VEX_QUARN_DEV = 0;
    {
        CapturedOutput quiet;
        old->setTriggerEnable(0, true);
    }
    // At 500 events per second, more than 20 frames take about 42 ms. The ten seconds are only an
    // upper limit for a slow machine, and the wait ends as soon as the count is reached.
    EXPECT_TRUE(waitUntil([&] { return oldStream->frameCount() > 20; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(20)))
        << "frames do not reach the first device";

    // The replacement happens while the old device is still receiving, and the case keeps its own
    // pointers to the old device and stream so that both can be examined afterwards.
    const std::string text = run(configLine(0, 0, "Top"));
    EXPECT_TRUE(containsTimes(text, "Connecting DataChan", 0)) << "data path lines at device level 0";
    EXPECT_TRUE(containsTimes(text, "vexQuarnDev::vexQuarnDev: Created vexQuarnLib for board 0\n", 1))
        << "library lines at device level 0";
    EXPECT_TRUE(containsTimes(text, "vexQuarnDev: -- Core Axi Version --\n", 1))
        << "version lines at device level 0";

    const vexQuarnDevPtr fresh = vexQuarnDev::QuarnFindByBoard(0);
    ASSERT_TRUE(fresh);
    EXPECT_NE(old, fresh) << "no new device in slot 0";
    // The old count is taken after the configuration has returned and before the new device is
    // triggered. The new device's 20 frames then give stray frames time to arrive, so an unchanged
    // count at the end means the old stream has really stopped.
    const uint32_t oldCount = oldStream->frameCount();
    {
        CapturedOutput quiet;
        fresh->setTriggerEnable(0, true);
    }
    EXPECT_TRUE(waitUntil([&] { return fresh->GetDataStream()->frameCount() > 20; },
                          std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << "frames do not reach the new device";
    EXPECT_EQ(oldCount, oldStream->frameCount()) << "frames reach the replaced device";
}

// Once records are bound, a configured board is not rebuilt under them.
TEST_F(Devices, NotReplacedWhileTheIocRuns)
{
    ioc.start();
    const vexQuarnDevPtr board1 = vexQuarnDev::QuarnFindByBoard(1);
    // This variable hides the shellStatus function for the rest of the case, so commands here go
    // through runStatus and run.
    int shellStatus = 0;
    const std::string text = runStatus(configLine(1, 0, "Top"), shellStatus);
    EXPECT_EQ("vexQuarnDevConfig error: board 1 is in use by the running IOC, not replaced\n", text);
    EXPECT_NE(0, shellStatus) << "the shell's error status is not set";
    EXPECT_EQ(board1, vexQuarnDev::QuarnFindByBoard(1)) << "board 1 replaced";
    ASSERT_TRUE(board1->GetMarloQuarnLib());
    // The refusal must come before anything is torn down. The same pointer in the slot would not
    // show that, so the register channel is checked too, and then a real read is made through it.
    EXPECT_TRUE(board1->GetMarloQuarnLib()->m_pMarloRegChan) << "board 1's register channel closed";
    EXPECT_TRUE(containsTimes(run("ShowVexVar 1 Top.AxiVersion.FpgaVersion 0"), "16909056", 1))
        << "board 1 no longer answers";
}

// What the process's exit does for boards of an IOC that never ran, while
// board 0's events still flow.
TEST_F(Exit, EverySlotIsReleased)
{
    {
        CapturedOutput quiet;
        vexQuarnDev::QuarnFindByBoard(0)->setTriggerEnable(0, true);
    }
    // Board 0 is still sending when its device is released, so the release has to stop a running
    // data path and not only an idle one.
    vexQuarnDev::ReleaseAll();
    EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(0));
    EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(1));
    // Slot 3 was never filled, so the release also has to pass over empty slots.
    EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(3));
}

// The IOC's shutdown releases its boards and stops their cards: an IOC
// built again in the same process configures the same board numbers, and
// its records reach the new board.
TEST_F(Exit, ASecondIocConfiguresTheSameBoardsAgain)
{
    // Records are loaded before the IOC starts, as EPICS requires. The INP text names board 1,
    // lane 0 and the register path, so the record binds to the device in slot 1.
    loadRecords("acqLongin.db", "P=SHELL:,R=Scratch,SCAN=Passive,INP=B1 L0 Top.AxiVersion.ScratchPad");
    ioc.start();
    // Keeping this pointer lets the case inspect the released device after the shutdown and
    // compare it with its successor.
    const vexQuarnDevPtr first = vexQuarnDev::QuarnFindByBoard(1);
    ASSERT_TRUE(putCompletes("SHELL:Scratch.PROC", epicsInt32(1)));
    ioc.stop();
    for (unsigned board = 0; board < 4; ++board) {
        EXPECT_FALSE(vexQuarnDev::QuarnFindByBoard(board)) << "board " << board << " kept";
        EXPECT_FALSE(marlo::sim::findCard(board)) << "card " << board << " kept";
    }
    // The channel object still exists because the device is held here. What the shutdown must have
    // ended is its receiving.
    ASSERT_TRUE(first->GetDataChan());
    EXPECT_FALSE(first->GetDataChan()->receiving()) << "the released board's data channel still runs";

    TestIoc second;
    {
        CapturedOutput quiet;
        // The shutdown removed the simulated cards along with the devices, so board 1 needs a new
        // card before it can be configured again.
        configureSimBoard(1, 0);
        ASSERT_EQ(0, shellStatus(configLine(1, 0, "Top")));
    }
    loadRecords("acqLongin.db", "P=SHELL:,R=Scratch,SCAN=Passive,INP=B1 L0 Top.AxiVersion.ScratchPad");
    second.start();
    const vexQuarnDevPtr again = vexQuarnDev::QuarnFindByBoard(1);
    ASSERT_TRUE(again);
    EXPECT_NE(first, again);
    // The value is placed in the new card's register only, so reading 4321 through the record
    // proves that it is bound to the new board. The record is passive, which is why it has to be
    // processed by hand before it is read.
    marlo::sim::findCard(1)->board().poke("Top.AxiVersion.ScratchPad", 4321);
    ASSERT_EQ(0, processRecord("SHELL:Scratch"));
    EXPECT_EQ(4321, getLong("SHELL:Scratch"));
    EXPECT_TRUE(hasAlarm("SHELL:Scratch", NO_ALARM, NO_ALARM));
}

}  // namespace

int main(int argc, char** argv) { return runTests(argc, argv); }
