// The module's report for dbior, at levels 0 to 2, through the real IOC
// shell. Three boards: board 0 answers, board 1 was configured without a
// card (it never came up), board 2's card went silent before its
// configuration (offline from its first register read). Board 0's events
// are fed into its data stream here, so the counts are known. Each test
// has an IOC of its own.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MarloSim.h"
#include "vexQuarnDev.h"

#include "WaitUntil.h"
#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

const unsigned kSamples = 16;

// The IOC of one test: the three boards, board 0's records, two records on
// board 1 (which cannot bind) and one on board 0 that names no register.
class DriverReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        iocshRegisterCommon();   // dbior and Base's other commands
        configureBoard(0, 0);
        configureSimBoard(2, 0);
        shell("marloSimFault 2 silent 1");
        {
            CapturedOutput quiet;   // the failed configurations print their errors
            for (unsigned board : {1u, 2u})
                shellStatus("vexQuarnDevConfig(" + std::to_string(board) + ", 0, \"" +
                            MARLO_ADDR_MAP + "\", \"marlo\")");
        }
        ASSERT_TRUE(vexQuarnDev::QuarnFindByBoard(1));
        ASSERT_TRUE(vexQuarnDev::QuarnFindByBoard(2));
        loadRecords("acqWaveform.db", "P=RPT:B0:,R=WF0,INP=B0 L0 S0");
        loadIntegral("RPT:B0:", 0, 3);
        loadRecords("acqLongin.db",
                    "P=RPT:B0:,R=Scratch,SCAN=Passive,INP=B0 L0 Top.AxiVersion.ScratchPad");
        loadRecords("acqLongin.db", "P=RPT:B0:,R=Missing,SCAN=Passive,INP=B0 L0 Top.NoSuchRegister");
        loadRecords("acqWaveform.db", "P=RPT:B1:,R=WF0,INP=B1 L0 S0");
        loadRecords("acqLongin.db",
                    "P=RPT:B1:,R=Scratch,SCAN=Passive,INP=B1 L0 Top.AxiVersion.ScratchPad");
        {
            CapturedOutput quiet;   // the refused links print their errors
            ioc.start();
        }
        DEBUG_VEX_QUARN_DEV = 0;
        DEBUG_QUARN_RECORDS = 0;
    }

    TestIoc ioc;

    static void send(FramePtr frame)
    {
        vexQuarnDevPtr device = vexQuarnDev::QuarnFindByBoard(0);
        ASSERT_TRUE(device && device->GetDataStream());
        device->GetDataStream()->acceptFrame(std::move(frame));
    }

    // Board 0: three whole events, one whose header is a byte short
    // (dropped whole), then one more: 5 received, 4 published, 1 dropped
    // (bad header).
    static void feedBoard0()
    {
        for (uint32_t pulseId : {100u, 101u, 102u}) {
            send(makeFrame(0, headerBytes(9000, pulseId)));
            for (uint8_t channel = 2; channel <= 9; ++channel)
                send(makeFrame(channel, sampleBytes(std::vector<uint16_t>(kSamples, 5))));
            send(makeFrame(10, integralBytes({1, 2, 3, 4, 5, 6, 7, 8})));
        }
        send(makeFrame(0, headerBytes(9000, 103, 0, 0, 31)));
        send(makeFrame(10, integralBytes({1})));
        send(makeFrame(0, headerBytes(9000, 104)));   // closes the short one
        for (uint8_t channel = 2; channel <= 9; ++channel)
            send(makeFrame(channel, sampleBytes(std::vector<uint16_t>(kSamples, 5))));
        send(makeFrame(10, integralBytes({1, 2, 3, 4, 5, 6, 7, 8})));
    }

    static std::string dbior(int level)
    {
        CapturedOutput output;
        EXPECT_EQ(0, shellStatus("dbior drvQuarn " + std::to_string(level)));
        return output.text();
    }

    static uint64_t registerRequests(unsigned board)
    {
        return marlo::sim::findCard(board)->board().counters().registerRequests;
    }
};

const char* const kBoard1 =
    "  Board 1 lane 0 /dev/datadev_1: offline (never came up: no board library, no data path), "
    "0 events received, 0 dropped\n";
const char* const kBoard2 = "  Board 2 lane 0 /dev/datadev_2: offline, 0 events received, 0 dropped\n";

TEST_F(DriverReport, LevelZeroIsOneLinePerBoard)
{
    feedBoard0();
    EXPECT_EQ(std::string("Driver: drvQuarn\n"
                          "  Board 0 lane 0 /dev/datadev_0: online, 5 events received, 1 dropped\n") +
                  kBoard1 + kBoard2,
              dbior(0));
}

TEST_F(DriverReport, LevelOneAddsTheDataAccountAndTheRegisterQueue)
{
    feedBoard0();
    ASSERT_EQ(0, processRecord("RPT:B0:Scratch"));   // one job on board 0's worker
    const std::string text = dbior(1);
    EXPECT_TRUE(inOrder(text, {"  Board 0 lane 0 /dev/datadev_0: online, 5 events received, 1 dropped\n",
                               "    data path: up\n",
                               "    events: 5 received, 4 published, 1 pulse-id gaps, ",
                               "    dropped: 0 error code, 1 bad header, 0 bad batch, 0 unknown channel\n",
                               "    last period: ",
                               "    firmware version: 0x",
                               "    register worker: running, 0 queued, ",
                               kBoard1,
                               "    data path: none\n",
                               "    events: 0 received, 0 published, 0 pulse-id gaps, 0 bytes\n",
                               "    registers: no board library\n",
                               kBoard2,
                               "    data path: up\n",
                               "    register worker: idle, 0 queued, 0 done, probing the board\n"}));
    EXPECT_TRUE(containsTimes(text, "Board ", 3));
}

TEST_F(DriverReport, LevelTwoAddsTheBindings)
{
    const std::string text = dbior(2);
    EXPECT_TRUE(inOrder(text, {"  Board 0 lane 0 ",
                               "    register worker: not started (no record access yet)\n",
                               "    4 records on board 0\n",
                               kBoard1,
                               "    2 records on board 1\n",
                               kBoard2,
                               "    0 records on board 2\n"}));
    for (const char* line :
         {"    waveform RPT:B0:WF0 quarn \"@B0 L0 S0\" bound to signal 0\n",
          "    longin RPT:B0:INT3 quarn \"@B0 L0 Top.Integrators.AdcIntegral[3]\" bound to Int32\n",
          "    longin RPT:B0:Scratch quarn \"@B0 L0 Top.AxiVersion.ScratchPad\" bound to UInt32\n",
          "    longin RPT:B0:Missing quarn \"@B0 L0 Top.NoSuchRegister\" bound, register not found\n",
          "    waveform RPT:B1:WF0 quarn \"@B1 L0 S0\" bound to signal 0\n",
          "    longin RPT:B1:Scratch quarn \"@B1 L0 Top.AxiVersion.ScratchPad\" bound, no board library\n"})
        EXPECT_TRUE(containsTimes(text, line, 1));
}

// The report is made of what the module holds: no level asks a board
// anything, and a board that never came up or went silent costs no wait.
// The data watchdog asks an idle board whether it acquires once a second:
// the levels run just after one of its questions, and the count is held
// against them only when they took less than that period.
TEST_F(DriverReport, NoLevelTouchesACard)
{
    using std::chrono::milliseconds;
    const uint64_t start = registerRequests(0);
    ASSERT_TRUE(waitUntil([&] { return registerRequests(0) != start; }, std::chrono::seconds(10),
                          milliseconds(1)))
        << "the watchdog never asked the board";
    uint64_t seen = registerRequests(0);
    ASSERT_TRUE(waitUntil([&] {
        const uint64_t now = registerRequests(0);
        const bool still = now == seen;
        seen = now;
        return still;
    }, std::chrono::seconds(10), milliseconds(50)));
    const auto begun = std::chrono::steady_clock::now();
    const uint64_t before = registerRequests(0);
    for (int level : {0, 1, 2, 3})
        EXPECT_TRUE(containsTimes(dbior(level), kBoard1, 1)) << "level " << level;
    const uint64_t after = registerRequests(0);
    if (std::chrono::steady_clock::now() - begun < milliseconds(500))
        EXPECT_EQ(before, after);
}

TEST(DriverReportAlone, NoBoardConfigured)
{
    TestIoc ioc;
    iocshRegisterCommon();
    ioc.start();
    CapturedOutput output;
    EXPECT_EQ(0, shellStatus("dbior drvQuarn 1"));
    EXPECT_EQ("Driver: drvQuarn\n  no marlo board configured\n", output.text());
}

}  // namespace

int main(int argc, char** argv) { return runTests(argc, argv); }
