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

#include "epicsThread.h"
#include "epicsTime.h"
#include "epicsUnitTest.h"

#include "MarloSim.h"
#include "vexQuarnDev.h"

#include "quarnIocSupport.h"

using namespace quarntest;

namespace {

const std::string kMap = MARLO_ADDR_MAP;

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
    CapturedOutput out;
    status = shell(line);
    std::string text = out.text();
    const std::string shellLine = "iocsh Error: Break\n";
    for (size_t at; (at = text.find(shellLine)) != std::string::npos;)
        text.erase(at, shellLine.size());
    return text;
}

std::string run(const std::string& line)
{
    int status = 0;
    return runStatus(line, status);
}

size_t variableCount(unsigned board)
{
    return vexQuarnDev::QuarnFindByBoard(board)->GetQuarnLib()->variableCount();
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Polls until a counter of a running thread passes `floor`, for `seconds` at most.
template <typename Get> bool waitAbove(Get get, uint64_t floor, double seconds)
{
    epicsTimeStamp start, now;
    epicsTimeGetCurrent(&start);
    for (;;) {
        if (get() > floor)
            return true;
        epicsTimeGetCurrent(&now);
        if (epicsTimeDiffInSeconds(&now, &start) > seconds)
            return false;
        epicsThreadSleep(0.02);
    }
}

void testEmptyRegistry()
{
    testDiag("before any configuration");
    testOk(!vexQuarnDev::QuarnFindByBoard(0) && !vexQuarnDev::QuarnFindByBoard(4),
           "QuarnFindByBoard(0) and (4) are empty");
    testOk(run("ShowAllQuarn 0").empty(), "ShowAllQuarn lists nothing");
}

void testConfigurationTraces()
{
    testDiag("configuration of board 0 (library level 0) and board 1 (level 1)");
    const std::string board0 = run(configLine(0, 0, "Top"));
    testInOrder(board0,
                {"vexQuarnDev: -- Core Axi Version --\n", "firmwareVersion : 0x1020300\n",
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
                 "vexQuarnDev::vexQuarnDev: Connecting DataChan to Fifo ...\n"},
                "board 0 construction");
    testContains(board0, "with dest 0 ...", 0, "no register channel line at library level 0");

    DEBUG_VEX_QUARN_LIB = 1;   // also pauses 5 s, once
    const std::string board1 = run(configLine(1, 0, "Top"));
    DEBUG_VEX_QUARN_LIB = 0;
    testInOrder(board1,
                {"vexQuarnDev::vexQuarnDev: Creating marloQuarnLib for board 1, lane 0\n",
                 "marloQuarnLib::marloQuarnLib: Creating DataChan for /dev/datadev_1 with dest 0 ...\n",
                 "marloQuarnLib: addMemory kapMarlo interface Unnamed_5\n",
                 "vexQuarnDev::vexQuarnDev: Created vexQuarnLib for board 1\n",
                 "vexQuarnDev::vexQuarnDev: Creating DataChan for /dev/datadev_1, dest 1 ...\n"},
                "board 1 construction at library level 1");

    const vexQuarnDevPtr dev0 = vexQuarnDev::QuarnFindByBoard(0);
    const vexQuarnDevPtr dev1 = vexQuarnDev::QuarnFindByBoard(1);
    testOk(dev0 && dev1 && dev0 != dev1 && dev0->GetQuarnLib() && dev1->GetQuarnLib() &&
               dev0->GetQuarnLib() != dev1->GetQuarnLib() && dev0->GetDataChan() &&
               dev1->GetDataChan(),
           "two boards: two devices, two libraries, two data paths");
}

void testRefusedBoards()
{
    testDiag("boards outside the registry");
    const std::vector<vexQuarnDevPtr> before = {
        vexQuarnDev::QuarnFindByBoard(0), vexQuarnDev::QuarnFindByBoard(1),
        vexQuarnDev::QuarnFindByBoard(2), vexQuarnDev::QuarnFindByBoard(3)};
    for (int board : {4, -1}) {
        int status = 0;
        const std::string text = runStatus(configLine(board, 0, "Top"), status);
        testOk(text == "vexQuarnDevConfig error: board " + std::to_string(board) +
                           " is outside 0 to 3, not configured\n",
               "board %d refused: \"%s\"", board, text.c_str());
        testOk(status != 0, "board %d sets the shell's error status", board);
        CapturedOutput quiet;
        testOk(vexQuarnDevConfig(board, 0, kMap.c_str(), "Top") == 0,
               "board %d: the routine returns 0 as its contract says", board);
    }
    for (unsigned board = 0; board < 4; ++board)
        testOk(vexQuarnDev::QuarnFindByBoard(board) == before[board], "slot %u untouched", board);
}

void testBoardNotFound()
{
    testDiag("commands for boards without device");
    const std::string text = run("SetVexVar 2 Top.SystemRegs.AdcCtrl1 3");
    testOk(text == "SetVexVariable error: Quarn 2 not found!\n", "SetVexVar board 2: \"%s\"",
           text.c_str());
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"ShowVexVar 3 Top.AxiVersion.FpgaVersion 0", "ShowVexVariable error: Quarn board 3 not found!\n"},
        {"DumpVexVars 4 /tmp/x 0 0", "DumpVexVars error: Quarn board 4 not found!\n"},
        {"vexLoadConfig 2 /tmp/x 0", "vexLoadConfig error: Quarn board 2 not found!\n"},
    };
    for (const Case& c : cases) {
        const std::string out = run(c.line);
        testOk(out == c.expected, "%s: \"%s\"", c.line, out.c_str());
    }
    CapturedOutput quiet;
    testOk(SetVexVariable(2, "Top.SystemRegs.AdcCtrl1", 3) == -1 &&
               ShowVexVariable(7, "Top.AxiVersion.FpgaVersion", 0) == -1 &&
               DumpVexVars(2, "/tmp/x", 0, 0) == -1 && vexLoadConfig(2, "/tmp/x", 0) == -1,
           "the C routines return -1");
}

void testUsage()
{
    testDiag("usage lines for missing arguments");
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
    for (const Case& c : cases) {
        const std::string out = run(c.line);
        testOk(out == c.expected, "%s: \"%s\"", c.line, out.c_str());
    }
    {
        CapturedOutput quiet;
        testOk(ShowVexVariable(0, nullptr, 0) == -1, "ShowVexVariable without path returns -1");
    }

    // Missing arguments change nothing: no board rebuilt, no 0 written.
    const vexQuarnDevPtr board0 = vexQuarnDev::QuarnFindByBoard(0);
    const std::string configUsage = "Usage: vexQuarnDevConfig board lane addrMapPath regPrefix\n"
                                    "Example: vexQuarnDevConfig 0 0 marloAddrMap.txt Top\n";
    auto& sim0 = marlo::sim::findCard(0)->board();
    sim0.poke("Top.SystemRegs.AdcCtrl1", 2);
    const Case unchanged[] = {
        {"vexQuarnDevConfig", configUsage.c_str()},
        {"vexQuarnDevConfig 0 0", configUsage.c_str()},
        {"SetVexVar 0 Top.SystemRegs.AdcCtrl1",
         "Usage: SetVexVariable boardNum varPath\nExample: SetVexVariable 0 Top.AxiVersion.BuildStamp\n"},
        {"SetVexVar 0 Top.SystemRegs.AdcCtrl1 zero",
         "SetVexVariable error: 'zero' is not a number, nothing written!\n"},
    };
    for (const Case& c : unchanged) {
        int status = 0;
        const std::string out = runStatus(c.line, status);
        testOk(out == c.expected, "%s: \"%s\"", c.line, out.c_str());
        testOk(status != 0, "%s sets the shell's error status", c.line);
    }
    testOk(vexQuarnDev::QuarnFindByBoard(0) == board0 && board0->GetQuarnLib(),
           "board 0 is the same configured device");
    testOk(sim0.peek("Top.SystemRegs.AdcCtrl1") == 2, "nothing written to the register");
    {
        CapturedOutput quiet;
        testOk(vexQuarnDevConfig(0, 0, nullptr, nullptr) == 0 &&
                   vexQuarnDev::QuarnFindByBoard(0) == board0,
               "the routine without a map path changes nothing either");
    }
}

// Lookups on other threads while the configuration command replaces a
// board's device: every lookup sees a whole device.
void testRegistryUnderReconfiguration()
{
    testDiag("registry lookups while board 3 is configured again and again");
    std::atomic<bool> done{false};
    std::atomic<unsigned> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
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
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    testOk(torn == 0, "every device seen whole (%u torn)", torn.load());
}

// Once records are bound, a configured board is not rebuilt under them.
void testNoReplacementWhileRunning()
{
    testDiag("vexQuarnDevConfig after iocInit");
    testIocInitOk();
    const vexQuarnDevPtr board1 = vexQuarnDev::QuarnFindByBoard(1);
    int shellStatus = 0;
    const std::string text = runStatus(configLine(1, 0, "Top"), shellStatus);
    testOk(text == "vexQuarnDevConfig error: board 1 is in use by the running IOC, not replaced\n",
           "refused: \"%s\"", text.c_str());
    testOk(shellStatus != 0, "and sets the shell's error status");
    testOk(vexQuarnDev::QuarnFindByBoard(1) == board1 && board1->GetMarloQuarnLib() &&
               board1->GetMarloQuarnLib()->m_pMarloRegChan,
           "board 1 untouched, its register channel open");
    testContains(run("ShowVexVar 1 Top.AxiVersion.FpgaVersion 0"), "16909056", 1,
                 "board 1 still answers");
    testIocShutdownOk();
    // The shell's tables go with the IOC's shutdown: the routine directly.
    int status = -1;
    {
        CapturedOutput quiet;
        status = vexQuarnDev::Configure(1, 0, kMap.c_str(), "Top");
    }
    testOk(status == 0 && vexQuarnDev::QuarnFindByBoard(1) != board1,
           "after the IOC's shutdown the board can be configured again");
}

void testSetAndShow()
{
    testDiag("SetVexVar and ShowVexVar");
    shell("SetVexVar 0 Top.SystemRegs.AdcCtrl1 1");
    shell("SetVexVar 1 Top.SystemRegs.AdcCtrl1 3");
    testOk(marlo::sim::findCard(1)->board().peek("Top.SystemRegs.AdcCtrl1") == 3,
           "SetVexVar 1 writes board 1");
    testOk(marlo::sim::findCard(0)->board().peek("Top.SystemRegs.AdcCtrl1") == 1,
           "board 0 keeps its own value");

    const std::string level1 = run("ShowVexVar 0 Top.AxiVersion.FpgaVersion 1");
    const std::string level0 = run("ShowVexVar 0 Top.AxiVersion.FpgaVersion 0");
    testContains(level1, "UInt32", 1, "level 1 shows the model");
    testContains(level1, "16909056", 1, "level 1 shows the value");
    testContains(level0, "UInt32", 0, "level 0 has no model");
    testContains(level0, "16909056", 1, "level 0 shows the value");
}

void testShowAll()
{
    testDiag("ShowAllQuarn");
    testOk(run("ShowAllQuarn -1").empty(), "level -1 prints nothing");
    const std::string level0 = run("ShowAllQuarn 0");
    const std::string expected =
        "\tVEX Board 0:\n\tQuarn /dev/datadev_0 is installed on board 0 Lane 0\n"
        "\tVEX Board 1:\n\tQuarn /dev/datadev_1 is installed on board 1 Lane 0\n";
    testOk(level0 == expected, "level 0 lists both boards:\n%s", level0.c_str());
    const std::string level3 = run("ShowAllQuarn 3");
    const std::string level4 = run("ShowAllQuarn 4");
    testOk(level3.compare(0, expected.find("\tVEX Board 1"), expected, 0,
                          expected.find("\tVEX Board 1")) == 0,
           "level 3 starts with board 0's line");
    testOk(countOf(level3, "Top.AxiVersion.ScratchPad") == 2, "level 3 lists both boards' registers");
    testOk(level3 == level4, "level 4 gives the same listing");
}

void testDump()
{
    testDiag("DumpVexVars: write-only and force-read flags");
    const std::string all = "/tmp/quarntest-dump-all.txt";
    const std::string writable = "/tmp/quarntest-dump-rw.txt";
    run("DumpVexVars 0 " + all + " 0 0");
    run("DumpVexVars 0 " + writable + " 1 0");
    testContains(fileText(all), "Top.AxiVersion.FpgaVersion", 1, "full dump has a RO register");
    testContains(fileText(writable), "Top.AxiVersion.FpgaVersion", 0, "write-only dump has none");
    testContains(fileText(writable), "Top.AxiVersion.ScratchPad", 1, "write-only dump has RW");

    // Changed behind the library's back: only a forced read sees it.
    shell("SetVexVar 0 Top.AxiVersion.ScratchPad 4660");
    marlo::sim::findCard(0)->board().poke("Top.AxiVersion.ScratchPad", 0xBEEF);
    run("DumpVexVars 0 " + writable + " 1 0");
    const std::string cached = fileText(writable);
    run("DumpVexVars 0 " + writable + " 1 1");
    const std::string forced = fileText(writable);
    testOk(cached != forced, "force-read dump differs from the cached one");
    testOk(countOf(forced, "0xbeef") + countOf(forced, "0xBEEF") + countOf(forced, "48879") == 1,
           "the forced dump holds the board's value");
    std::remove(all.c_str());
    std::remove(writable.c_str());
}

void testLoadConfig()
{
    testDiag("vexLoadConfig with and without a delay");
    const std::string path = "/tmp/quarntest-values.cfg";
    {
        std::ofstream cfg(path);
        cfg << "Top.SystemRegs.FanPwm = 40\nTop.AxiVersion.ScratchPad = 17\n";
    }
    vexQuarnLibPtr lib = vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib();
    std::vector<double> pauses;
    const vexQuarnLib::SleepFunction saved = lib->m_fnSleep;
    lib->m_fnSleep = [&pauses](const struct timespec& t) {
        pauses.push_back(t.tv_sec + t.tv_nsec * 1e-9);
    };
    run("vexLoadConfig 0 " + path);
    const std::vector<double> without = pauses;
    pauses.clear();
    run("vexLoadConfig 0 " + path + " 0.25");
    const std::vector<double> with = pauses;
    lib->m_fnSleep = saved;

    auto& board = marlo::sim::findCard(0)->board();
    testOk(board.peek("Top.SystemRegs.FanPwm") == 40 && board.peek("Top.AxiVersion.ScratchPad") == 17,
           "both values written");
    bool noPause = true;
    for (double p : without)
        noPause = noPause && p == 0.0;
    testOk(noPause, "without a delay no pause lasts (%zu zero pauses)", without.size());
    testOk(with.size() == 2 && with[0] == 0.25 && with[1] == 0.25, "with 0.25 s: one pause per value");
    std::remove(path.c_str());
}

void testMissingFiles()
{
    testDiag("missing and unwritable files");
    int status = 0;
    const std::string text =
        runStatus("vexQuarnDevConfig(2, 7, \"/nonexistent/marloAddrMap.txt\", \"Top\")", status);
    testInOrder(text,
                {"parseAddrMapFile error: Unable to open /nonexistent/marloAddrMap.txt\n",
                 "vexQuarnDev::vexQuarnDev: ERROR creating vexQuarnLib for board 2: "
                 "marloQuarnLib::parseAddrMapFile: Unable to open /nonexistent/marloAddrMap.txt: "
                 "No such file or directory\n"},
                "configuration with a missing map file");
    testContains(text, "parsed successfully", 0, "no success claimed for a missing map");
    testContains(text, "Reading ", 0, "no board brought up on an empty map");
    testOk(status != 0, "the configuration's failure sets the shell's error status");
    testOk(vexQuarnDev::QuarnFindByBoard(2) && !vexQuarnDev::QuarnFindByBoard(2)->GetQuarnLib(),
           "board 2: a device without library");

    const std::string dir = "/tmp";
    struct Case {
        std::string line;
        std::string report;
    };
    const Case cases[] = {
        {"vexLoadConfig 0 /nonexistent/values.cfg", "LoadConfigFile error: Unable to open /nonexistent/values.cfg\n"},
        {"vexLoadConfig 0 " + dir, "vexQuarnLib::LoadConfigFile error: /tmp is a directory, nothing written!\n"},
        {"DumpVexVars 0 /nonexistent/dump.txt 0 0", "Unable to open write access for file:\n/nonexistent/dump.txt\n"},
        {"DumpVexVars 0 /dev/full 1 0",
         "vexQuarnLib::dumpVariables Error: writing /dev/full failed: No space left on device; the file is incomplete\n"},
        {"ShowVexVar 0 Top.No.Such 1", "vexQuarnLib error: Top.No.Such not found!\n"},
        {"SetVexVar 0 Top.No.Such 1", "Top.No.Such not found!\n"},
    };
    for (const Case& c : cases) {
        const std::string out = runStatus(c.line, status);
        testContains(out, c.report, 1, c.line);
        testOk(status != 0, "%s sets the shell's error status", c.line.c_str());
    }
    testOk(run("ShowVexVar 0 Top.AxiVersion.FpgaVersion 0").find("16909056") != std::string::npos,
           "board 0 still answers");
}

void testMistypedPaths()
{
    testDiag("a mistyped path leaves no entry and gets a hint");
    const size_t before = variableCount(0);
    const std::string show = run("ShowVexVar 0 Top.AxiVersion.FpgaVersio 0");
    testOk(show == "vexQuarnLib error: Top.AxiVersion.FpgaVersio not found!\n"
                   "vexQuarnLib: did you mean Top.AxiVersion.FpgaVersion?\n",
           "ShowVexVar: \"%s\"", show.c_str());
    const std::string set = run("SetVexVar 0 Top.AxiVersion.ScratchPd 5");
    testOk(set == "vexQuarnLib error: Top.AxiVersion.ScratchPd not found!\n"
                  "vexQuarnLib: did you mean Top.AxiVersion.ScratchPad?\n",
           "SetVexVar: \"%s\"", set.c_str());
    testOk(variableCount(0) == before, "no phantom entry (%zu, then %zu)", before, variableCount(0));
    const std::string all = run("ShowAllQuarn 3");
    testContains(all, "NULL pVar", 0, "no empty entry listed");
    testContains(all, "not found", 0, "no missing entry listed");
    testContains(all, "Top.AxiVersion.ScratchPad Type UInt32\n", 2,
                 "ShowAllQuarn 3 names the model and bits, as ShowVexVar does");
}

void testDeviceWithoutLibrary()
{
    testDiag("board 2 on lane 7 with an empty register prefix");
    const std::string text = run(configLine(2, 7, ""));
    testContains(text, "marloQuarnLib", 0, "no library messages");
    testContains(text, "vexQuarnDev::vexQuarnDev: Creating DataChan for /dev/datadev_2, dest 1793 ...\n",
                 1, "lane 7 data destination 1793");
    const vexQuarnDevPtr dev2 = vexQuarnDev::QuarnFindByBoard(2);
    testOk(dev2 && !dev2->GetQuarnLib() && !dev2->GetMarloQuarnLib() && dev2->GetDataChan(),
           "no library, a data path");
    testOk(dev2->setTriggerEnable(0, true) == 0, "setTriggerEnable without library returns 0");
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
    for (const Case& c : cases) {
        const std::string out = run(c.line);
        const std::string expected =
            std::string(c.member) + " error: /dev/datadev_2 VEX Dev not configured!\n";
        testOk(out == expected, "%s: \"%s\"", c.line, out.c_str());
    }
    CapturedOutput quiet;
    testOk(vexLoadConfig(2, "/tmp/x", 0) == -1, "and returns -1");
}

void testMissingCard()
{
    testDiag("board 3: no card, then lane 8");
    const std::string noLib = run(configLine(3, 0, "Top"));
    testInOrder(noLib,
                {"Error opening /dev/datadev_3\n",
                 "vexQuarnDev::vexQuarnDev: Creating marloQuarnLib for board 3, lane 0\n",
                 "vexQuarnDev::vexQuarnDev: ERROR creating vexQuarnLib for board 3: "},
                "library on a missing card");
    testContains(noLib, "/dev/datadev_3", 3, "the card's path named");
    testContains(noLib, "Creating DataChan", 0, "no data path tried after the library failed");
    vexQuarnDevPtr dev3 = vexQuarnDev::QuarnFindByBoard(3);
    testOk(dev3 && !dev3->GetQuarnLib() && !dev3->GetDataChan(), "slot 3: device without library and data path");

    const std::string noChan = run(configLine(3, 0, ""));
    testContains(noChan, "vexQuarnDev::vexQuarnDev: ERROR creating DataChan for /dev/datadev_3, dest 1: ", 1,
                 "data channel on a missing card");
    dev3 = vexQuarnDev::QuarnFindByBoard(3);
    testOk(dev3 && !dev3->GetDataChan(), "slot 3: device without data path");

    const std::string lane8 = run(configLine(3, 8, "Top"));
    testContains(lane8, "vexQuarnDev::vexQuarnDev: ERROR Invalid VEX lane number 8\n", 1, "lane 8 refused");
    testContains(lane8, "Creating", 0, "nothing created for lane 8");
    dev3 = vexQuarnDev::QuarnFindByBoard(3);
    testOk(dev3 && !dev3->GetQuarnLib() && !dev3->GetDataChan(), "lane 8: no library, no data path");
    testContains(run("ShowAllQuarn 0"), "\tQuarn /dev/datadev_3 is installed on board 3 Lane 8\n", 1,
                 "the refused device is still listed");
}

void testReplacementWhileDataFlows()
{
    testDiag("board 0 configured again while its events flow");
    vexQuarnDevPtr old = vexQuarnDev::QuarnFindByBoard(0);   // as a bound record would
    DataStreamPtr oldStream = old->GetDataStream();
    // The data threads read the level at every frame: it is set while no
    // board sends, and set back once every device has stopped.
    DEBUG_VEX_QUARN_DEV = 0;
    {
        CapturedOutput quiet;
        old->setTriggerEnable(0, true);
    }
    testOk(waitAbove([&] { return uint64_t(oldStream->frameCount()); }, 20, 10.0),
           "frames reach the first device");

    const std::string text = run(configLine(0, 0, "Top"));
    testContains(text, "Connecting DataChan", 0, "no data path lines at device level 0");
    testContains(text, "vexQuarnDev::vexQuarnDev: Created vexQuarnLib for board 0\n", 1,
                 "library lines at device level 0");
    testContains(text, "vexQuarnDev: -- Core Axi Version --\n", 1, "version lines at device level 0");

    const vexQuarnDevPtr fresh = vexQuarnDev::QuarnFindByBoard(0);
    testOk(fresh && fresh != old, "a new device in slot 0");
    const uint32_t oldCount = oldStream->frameCount();
    {
        CapturedOutput quiet;
        fresh->setTriggerEnable(0, true);
    }
    testOk(waitAbove([&] { return uint64_t(fresh->GetDataStream()->frameCount()); }, 20, 10.0),
           "frames reach the new device");
    testOk(oldStream->frameCount() == oldCount, "none reach the replaced device (%u, then %u)",
           oldCount, oldStream->frameCount());
}

}  // namespace

int main()
{
    testPlan(0);
    loadDefinitions();
    testEmptyRegistry();
    {
        CapturedOutput quiet;
        for (int board : {0, 1})
            shell("marloSimConfig(" + std::to_string(board) + ", 0, \"" + kMap + "\", \"rate=500\")");
        shell("marloSimConfig(2, 7, \"" + kMap + "\", \"\")");
    }
    testConfigurationTraces();
    testRefusedBoards();
    testBoardNotFound();
    testUsage();
    testSetAndShow();
    testShowAll();
    testDump();
    testLoadConfig();
    testMissingFiles();
    testMistypedPaths();
    testDeviceWithoutLibrary();
    testMissingCard();
    testRegistryUnderReconfiguration();
    testReplacementWhileDataFlows();
    testNoReplacementWhileRunning();

    // What the IOC's exit does, while board 0's events still flow.
    vexQuarnDev::ReleaseAll();
    DEBUG_VEX_QUARN_DEV = 3;
    testOk(!vexQuarnDev::QuarnFindByBoard(0) && !vexQuarnDev::QuarnFindByBoard(3),
           "every slot released");
    marlo::sim::stopAllCards();
    testdbCleanup();
    return testDone();
}
