// The IOC shell commands: bad input gives a clear message and the shell
// goes on; marloSimShow prints the windows and the expected calibration.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "epicsExport.h"
#include "iocsh.h"

#include "MarloSim.h"

extern "C" {
// The pointer variable that EPICS's registrar export defines; calling through it registers the
// commands without loading a database definition.
extern REGISTRAR pvar_func_marloSimRegister;
}

using namespace marlo::sim;

namespace {

class SimShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pvar_func_marloSimRegister(); }
    // Cards outlive the shell line that made them and are found by board number, so each test must
    // drop its own; BadInputNamesWhatIsWrong relies on starting with board 0 free.
    void TearDown() override { stopAllCards(); }

    // Runs one shell line; returns what it printed on stdout and stderr.
    static std::string run(const std::string& line)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        iocshCmd(line.c_str());
        fflush(stdout);
        fflush(stderr);
        std::string out = testing::internal::GetCapturedStdout();
        // Joins both streams so a caller need not know which one a message went to; stderr text
        // comes last, whatever the order of printing.
        return out + testing::internal::GetCapturedStderr();
    }
};

std::string writeFile(const std::string& text)
{
    // mkstemp overwrites the X's in place, so this must be a writable array; afterwards it holds
    // the real path. The caller removes the file.
    char name[] = "/tmp/marlo-sim-map-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    fputs(text.c_str(), f);
    fclose(f);
    return name;
}

}  // namespace

TEST_F(SimShell, BadInputNamesWhatIsWrong)
{
    const std::string map = MARLO_ADDR_MAP;
    // The row has a value for each of its four headings, so the absent Address column is what the
    // load must report.
    const std::string noColumns = writeFile("Path\tMode\tMemBaseName\tBlockName\nTop.A\tRW\tUnnamed_5\tb\n");
    struct Case {
        std::string line;
        const char* message;
    };
    // Board and lane numbers sit just past their limits (4 and -1 for 0 to 3, 8 for 0 to 7). The
    // Show and Fault lines for board 1 are well formed and fail because no card exists yet.
    const Case cases[] = {
        {"marloSimConfig 4 0 " + map, "marloSimConfig: board 4 is outside 0 to 3"},
        {"marloSimConfig -1 0 " + map, "marloSimConfig: board -1 is outside 0 to 3"},
        {"marloSimConfig 0 8 " + map, "marloSimConfig: lane 8 is outside 0 to 7"},
        {"marloSimConfig 0 0", "marloSimConfig: no address map path given"},
        {"marloSimConfig 0 0 /nonexistent/map.txt", "cannot open address map '/nonexistent/map.txt'"},
        {"marloSimConfig 0 0 " + noColumns, "column 'Address' has no value"},
        {"marloSimConfig 0 0 " + map + " bogus=1", "unknown option 'bogus'"},
        {"marloSimConfig 0 0 " + map + " rate=fast", "option 'rate': bad value 'fast'"},
        {"marloSimConfig 0 0 " + map + " mask=Top.Nothing:1", "no register 'Top.Nothing'"},
        {"marloSimShow 1 0", "marloSimShow: no simulated card for board 1"},
        {"marloSimShow 7 0", "marloSimShow: board 7 is outside 0 to 3"},
        {"marloSimFault 1 link 0", "marloSimFault: no simulated card for board 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = run(c.line);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The refused configurations with a valid board number all name board 0, so a half-made
        // card would show up here.
        EXPECT_FALSE(MarloCard::find(0)) << "no card made";
    }
    std::remove(noColumns.c_str());

    // A second card for one board; the first goes on.
    EXPECT_NE(run("marloSimConfig 0 0 " + map).find("board 0 lane 0 on /dev/datadev_0"), std::string::npos);
    // Asks for lane 1 so that the lane check below can tell the cards apart: 0 means the first
    // survived, 1 that it was replaced.
    EXPECT_NE(run("marloSimConfig 0 1 " + map).find("board 0 already has a card"), std::string::npos);
    ASSERT_TRUE(MarloCard::find(0));
    EXPECT_EQ(MarloCard::find(0)->lane(), 0u);

    // Board 0 now has a card, so these lines get past the board lookup to the fault's name and
    // value. 'up' is not a number; 5 is one, but is refused for link.
    const Case faults[] = {
        {"marloSimFault 0 bogus 1", "unknown fault 'bogus'"},
        {"marloSimFault 0 link", "fault 'link' needs a value"},
        {"marloSimFault 0 link up", "fault 'link': bad value 'up'"},
        {"marloSimFault 0 link 5", "fault 'link': bad value 5"},
    };
    for (const Case& c : faults) {
        SCOPED_TRACE(c.line);
        const std::string out = run(c.line);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST_F(SimShell, ShowPrintsStateFaultsWindowsAndExpectedDelays)
{
    // The quotes keep both options in one argument, as iocsh also splits at commas.
    run("marloSimConfig 3 6 " + std::string(MARLO_ADDR_MAP) + " \"seed=11,rate=60\"");
    ASSERT_TRUE(MarloCard::find(3));
    std::string brief = run("marloSimShow 3 0");
    EXPECT_NE(brief.find("marloSim board 3 lane 6 on /dev/datadev_3"), std::string::npos) << brief;
    EXPECT_NE(brief.find("60 Hz"), std::string::npos) << brief;
    EXPECT_NE(brief.find("trigger 0: disabled"), std::string::npos) << brief;
    EXPECT_NE(brief.find("timing link: up"), std::string::npos) << brief;
    EXPECT_NE(brief.find("faults: none"), std::string::npos) << brief;
    EXPECT_EQ(brief.find("lane windows"), std::string::npos) << "windows only at level 1";

    run("marloSimFault 3 link 0");
    run("marloSimFault 3 dataError 0x80");
    std::string faulty = run("marloSimShow 3 0");
    EXPECT_NE(faulty.find("timing link: down"), std::string::npos) << faulty;
    EXPECT_NE(faulty.find("dataError 0x80"), std::string::npos) << faulty;
    // Not met by "timing link: down", whose colon breaks the match, so the text must appear
    // elsewhere in the output too.
    EXPECT_NE(faulty.find("link down"), std::string::npos) << faulty;
    run("marloSimFault 3 clear");
    EXPECT_NE(run("marloSimShow 3 0").find("faults: none"), std::string::npos);

    const std::string full = run("marloSimShow 3 1");
    // Must use the same seed as the card's seed=11 option, or the windows computed here would
    // differ from the printed ones.
    LaneWindows windows(11);
    unsigned failedLanes = 0;
    for (unsigned ch = 0; ch < 8; ++ch)
        for (unsigned lane = 0; lane < 8; ++lane) {
            const int expected = windows.expectedDelay(ch, lane);
            failedLanes += expected == LaneWindows::Failed;
            char line[128];
            // Rebuilds the printed row exactly, spacing included. Delays below 10 get an extra
            // space to keep the column aligned: 7 gives "expected  7", 12 gives "expected 12".
            snprintf(line, sizeof(line), "ch %u lane %u  %s  %s", ch, lane,
                     LaneWindows::picture(windows.passMask(ch, lane)).c_str(),
                     expected == LaneWindows::Failed ? "expected FAILED" : ("expected " + std::string(expected < 10 ? " " : "") + std::to_string(expected)).c_str());
            EXPECT_NE(full.find(line), std::string::npos) << "missing: " << line << "\n" << full;
        }
    EXPECT_EQ(failedLanes, 2u) << "the lane without a window and the one of five";
    // Unlike marloSimConfig, marloSimShow accepts -1 as a board; the output must then include
    // board 3, the card made above.
    EXPECT_NE(run("marloSimShow -1 0").find("board 3"), std::string::npos);
}
