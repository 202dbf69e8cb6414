// A board whose data stopped looks dead: one simulated board acquiring at
// its default rate, its waveform and integral records and its event
// accounting. Silenced, or with its timing link down, the waveform, the
// integral and DataOk show a COMM alarm within two seconds and say why;
// when data flows again they recover by themselves. A board whose trigger
// is off is not acquiring: no alarm.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "alarm.h"

#include "MarloSim.h"
#include "vexQuarnDev.h"

#include "WaitUntil.h"
#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

typedef std::chrono::steady_clock Clock;

const char* const kWaveform = "DD:Wf0";
const char* const kIntegral = "DD:INT0";
const char* const kDataOk = "DD:DataOk";
const char* const kShown[] = {kWaveform, kIntegral, kDataOk};

// The IOC of each case: board 0 with a waveform, an integral and its
// diagnostics.
class DataStopped : public ::testing::Test {
protected:
    void SetUp() override
    {
        configureBoard(0, 0);
        loadRecords("acqWaveform.db", "P=DD:,R=Wf0,INP=B0 L0 S0");
        loadIntegral("DD:", 0, 0);
        testdbReadDatabase((std::string(MARLO_DB_DIR) + "/marloDiagnostics.template").c_str(),
                           nullptr, "P=DD:,BOARD=0,LANE=0");
        ioc.start();
        DEBUG_VEX_QUARN_DEV = 0;
    }

    TestIoc ioc;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void setTrigger(bool enabled)
{
    // A board that answers again is known to once its worker's probe says
    // so, and a transaction sent while it was silent may still time out
    // after that: try until both writes went through.
    vexQuarnLibPtr lib = vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib();
    std::string said;
    const bool written = waitUntil(
        [&] {
            if (!lib->availability().online())
                return false;
            CapturedOutput out;
            const bool done =
                shellStatus("SetVexVar(0, \"Top.BatcherEventBuilder.Blowoff\", 0)") == 0 &&
                shellStatus(std::string("SetVexVar(0, \"Top.TriggerEventManager.TriggerEventBuffer[0]"
                                        ".MasterEnable\", ") +
                            (enabled ? "1" : "0") + ")") == 0;
            said = out.text();
            return done;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    ASSERT_TRUE(written) << said;
}

std::string alarms()
{
    std::string text;
    for (const char* name : kShown)
        text += std::string(name) + " sevr " + std::to_string(getLong(std::string(name) + ".SEVR")) +
                " stat " + std::to_string(getLong(std::string(name) + ".STAT")) + "; ";
    return text + "DataOkReason \"" + getString("DD:DataOkReason") + "\"";
}

bool noAlarm()
{
    for (const char* name : kShown)
        if (getLong(std::string(name) + ".SEVR") != NO_ALARM)
            return false;
    return true;
}

// Waits until every shown record satisfies `shows`; seconds it took, or a
// negative number when it did not within 20 s.
template <typename Shows> double secondsUntil(Shows shows)
{
    const Clock::time_point start = Clock::now();
    if (!waitUntil(shows, std::chrono::seconds(20), std::chrono::milliseconds(5)))
        return -1;
    return secondsSince(start);
}

// Data flows and nothing is in alarm.
void acquiringWithoutAlarm()
{
    setTrigger(true);
    const epicsTimeStamp before = stampOf(kWaveform);
    ASSERT_TRUE(waitUntil([&] { return stampOf(kWaveform).secPastEpoch != before.secPastEpoch ||
                                       stampOf(kWaveform).nsec != before.nsec; }))
        << "no event reached " << kWaveform;
    ASSERT_LE(0, secondsUntil(noAlarm)) << alarms();
}

// 2 s by design: half a second without an event, at most one register
// timeout (1 s) to learn that the board does not answer, a tenth of a
// second between looks. One second more for a loaded machine.
const double kSecondsAllowed = 3.0;

TEST_F(DataStopped, AlarmsWithinTwoSecondsSaysWhyAndRecovers)
{
    struct Case {
        const char* what;
        const char* fault;
        const char* clear;
        const char* reason;
    };
    const Case cases[] = {
        {"board silent", "marloSimFault 0 silent 1", "marloSimFault 0 silent 0", "board silent"},
        {"timing link down", "marloSimFault 0 link 0", "marloSimFault 0 link 1", "timing link down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        acquiringWithoutAlarm();
        const epicsTimeStamp lastBefore = stampOf(kWaveform);

        shell(c.fault);
        const double toAlarm = secondsUntil([&] {
            for (const char* name : kShown)
                if (getLong(std::string(name) + ".STAT") != COMM_ALARM ||
                    getLong(std::string(name) + ".SEVR") != INVALID_ALARM)
                    return false;
            return getString("DD:DataOkReason") == c.reason;
        });
        std::printf("%s: waveform, integral and DataOk in COMM alarm after %.2f s\n", c.what, toAlarm);
        ASSERT_LE(0, toAlarm) << alarms();
        EXPECT_LT(toAlarm, kSecondsAllowed);
        EXPECT_EQ(std::string(c.reason), getString(std::string(kDataOk) + ".AMSG"));
        EXPECT_EQ(std::string(c.reason), getString(std::string(kWaveform) + ".AMSG"));
        // The samples and their stamp are the last event's, not a new one.
        EXPECT_LE(lastBefore.secPastEpoch, stampOf(kWaveform).secPastEpoch);
        EXPECT_EQ(0, getLong("DD:DataOk"));

        shell(c.clear);
        const double toRecover = secondsUntil(noAlarm);
        std::printf("%s: no alarm %.2f s after data flows again\n", c.what, toRecover);
        ASSERT_LE(0, toRecover) << alarms();
        EXPECT_LT(toRecover, kSecondsAllowed);
        EXPECT_EQ("OK", getString("DD:DataOkReason"));
    }
}

TEST_F(DataStopped, TriggersOffIsNoAlarm)
{
    acquiringWithoutAlarm();
    setTrigger(false);
    marlo::sim::MarloBoard& sim = marlo::sim::findCard(0)->board();
    ASSERT_TRUE(waitUntil([&] { return sim.counters().eventsInFlight == 0; }));
    // Three samples of the account after the last event: time enough for the
    // board's data watchdog to look, ask the board and decide.
    const epicsTimeStamp last = stampOf(kWaveform);
    long worst = NO_ALARM;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const char* name : kShown)
                worst = std::max(worst, getLong(std::string(name) + ".SEVR"));
            return stampOf(kDataOk).secPastEpoch >= last.secPastEpoch + 3;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5)))
        << "DataOk did not process";
    EXPECT_EQ(NO_ALARM, worst) << alarms();
    EXPECT_EQ("OK", getString("DD:DataOkReason"));
}

}  // namespace

int main(int argc, char** argv) { return runTests(argc, argv); }
