// Shell commands and bring-up against a board that does not answer. The
// first access that meets the silence waits one timeout and takes the
// board offline; from then on every command that would read or write the
// board fails at once with one line naming it, and sends it nothing. What
// needs no answer (the last values, the list of boards) still works, and
// the other board is served as usual.
//
// The simulated board counts the requests it leaves unanswered: that count
// shows which command waited on the board, without timing anything.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "epicsEvent.h"

#include "MarloSim.h"
#include "vexQuarnDev.h"

#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

uint64_t unansweredRequests(unsigned board)
{
    return marlo::sim::findCard(board)->board().counters().ignoredRequests;
}

// One shell line, with what it printed and the requests the board left
// unanswered meanwhile.
struct Outcome {
    int status = 0;
    std::string output;
    uint64_t unanswered = 0;
};

Outcome run(unsigned board, const std::string& line)
{
    Outcome outcome;
    const uint64_t before = unansweredRequests(board);
    {
        CapturedOutput captured;
        outcome.status = iocshCmd(line.c_str());
        outcome.output = captured.text();
    }
    outcome.unanswered = unansweredRequests(board) - before;
    return outcome;
}

std::string tempPath(const char* name)
{
    return "/tmp/marloDeadShell-" + std::to_string(getpid()) + "-" + name;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The IOC of each case, never started: boards 0 and 1 configured.
class SilentBoardShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned board : {0u, 1u}) {
            configureSimBoard(board, 0);
            configureDevice(board, 0);
        }
    }

    TestIoc ioc;
};

vexQuarnLib& boardLibrary(unsigned board)
{
    return *vexQuarnDev::QuarnFindByBoard(board)->GetQuarnLib();
}

TEST_F(SilentBoardShell, CommandsFailAtOnceNamingTheBoard)
{
    shell("marloSimFault 0 silent 1");

    // The first command meets the silence: one request, one timeout, and
    // the board is known offline.
    const Outcome first = run(0, "ShowVexVar 0 Top.AxiVersion.FpgaVersion 0");
    EXPECT_NE(0, first.status);
    EXPECT_EQ(1u, first.unanswered) << first.output;
    EXPECT_EQ(1u, countOf(first.output, "board 0 stopped answering")) << first.output;
    ASSERT_FALSE(boardLibrary(0).availability().online());
    // No probes from here on: every request the board sees is a command's.
    boardLibrary(0).stopRegisterWorker();

    const std::string config = tempPath("values.cfg");
    {
        std::ofstream file(config);
        file << "Top.AxiVersion.ScratchPad = 7\nTop.SystemRegs.AdcCtrl1 = 1\n";
    }
    const std::string forcedDump = tempPath("forced.txt");
    const std::string lastValues = tempPath("last.txt");

    struct Case {
        std::string line;
        bool fails;   // else it needs no answer and succeeds
    };
    const std::vector<Case> cases = {
        {"ShowVexVar 0 Top.AxiVersion.ScratchPad 1", true},
        {"SetVexVar 0 Top.AxiVersion.ScratchPad 5", true},
        {"vexLoadConfig 0 " + config + " 0", true},
        {"DumpVexVars 0 " + forcedDump + " 0 1", true},
        {"DumpVexVars 0 " + lastValues + " 0 0", false},
        {"ShowAllQuarn 4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Outcome outcome = run(0, c.line);
        EXPECT_EQ(0u, outcome.unanswered) << "the command waited on the silent board";
        if (c.fails) {
            EXPECT_NE(0, outcome.status);
            EXPECT_EQ(1u, countOf(outcome.output, "board 0 is not answering")) << outcome.output;
        } else {
            EXPECT_EQ(0, outcome.status) << outcome.output;
            EXPECT_EQ(0u, countOf(outcome.output, "not answering")) << outcome.output;
        }
    }
    // The refused dump left no file; the one from the last values is whole.
    EXPECT_FALSE(exists(forcedDump));
    EXPECT_TRUE(exists(lastValues));

    // The other board meanwhile answers every command.
    const std::vector<std::string> otherBoard = {"ShowVexVar 1 Top.AxiVersion.FpgaVersion 0",
                                                 "SetVexVar 1 Top.AxiVersion.ScratchPad 5",
                                                 "vexLoadConfig 1 " + config + " 0"};
    for (const std::string& line : otherBoard) {
        const Outcome outcome = run(1, line);
        EXPECT_EQ(0, outcome.status) << line << "\n" << outcome.output;
    }
    std::remove(config.c_str());
    std::remove(lastValues.c_str());
}

// A board silent from the start: its bring-up waits for one timeout, the
// board is offline from then on, and the rest of the bring-up (trigger
// disabled, identity shown) fails at once instead of waiting for each
// register.
TEST_F(SilentBoardShell, BringUpWaitsForOneTimeoutOnly)
{
    configureSimBoard(2, 0);
    shell("marloSimFault 2 silent 1");
    const Outcome bringUp = run(2, std::string("vexQuarnDevConfig(2, 0, \"") + MARLO_ADDR_MAP +
                                       "\", \"marlo\")");
    // The read that timed out, and at most one probe half a second later.
    EXPECT_LE(bringUp.unanswered, 2u) << bringUp.output;
    EXPECT_EQ(1u, countOf(bringUp.output, "board 2 stopped answering")) << bringUp.output;
    ASSERT_TRUE(vexQuarnDev::QuarnFindByBoard(2));
    EXPECT_FALSE(boardLibrary(2).availability().online());

    // Answering again, it comes back by itself (its probe notices) and
    // serves commands. Listeners stay for the library's life: the event
    // lives as long.
    static epicsEvent answersAgain;
    boardLibrary(2).availability().addListener([](bool online) {
        if (online)
            answersAgain.signal();
    });
    const Outcome answered = run(2, "marloSimFault 2 silent 0");
    EXPECT_EQ(0, answered.status) << answered.output;
    ASSERT_TRUE(answersAgain.wait(30.0) || boardLibrary(2).availability().online());
    const Outcome show = run(2, "ShowVexVar 2 Top.AxiVersion.FpgaVersion 0");
    EXPECT_EQ(0, show.status) << show.output;
}

}  // namespace

int main(int argc, char** argv)
{
    return runTests(argc, argv);
}
