// Settings restored the way autosave restores them, in a real IOC with the
// simulated board: a pass-0 value put into the record's VAL in the static
// database at initHookAfterInitDevSup, a pass-1 value put with dbPut at
// initHookAfterInitDatabase. After iocInit each register holds the saved
// value and setpoint and register agree; records with PINI NO start from
// their register without writing it; values the register cannot hold are
// refused without touching the board. Then the setpoints follow their
// register whoever writes it, without a board write and without running
// their forward links.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "alarm.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "initHooks.h"

#include "MarloSim.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "WaitUntil.h"
#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

enum class Restore { None, Pass0, Pass1 };

// One setting: its record, the register it is bound to, the value the board
// holds before boot, the VAL it is loaded with, its PINI, what autosave
// restores (and in which pass), and the register's value expected after
// boot (as a double: exact for every value here).
struct SettingCase {
    const char* name;
    const char* type;
    const char* path;
    double boardBefore;
    const char* loaded;
    const char* pini;
    Restore pass;
    const char* restored;
    double expected;
};

const SettingCase kSettings[] = {
    // Pass 0: the static database's VAL, written at iocInit.
    {"P0_LO", "longout", "Top.AxiVersion.ScratchPad", 0, "1", "YES", Restore::Pass0, "1234", 1234},
    {"P0_LO64", "int64out", "Top.TriggerEventManager.TriggerEventBuffer[0].TriggerDelay", 0, "1",
     "YES", Restore::Pass0, "77", 77},
    {"P0_AO", "ao", "Top.SystemRegs.TempAlertThreshold", 0, "1", "YES", Restore::Pass0, "55.5",
     55.5},
    {"P0_BO", "bo", "Top.SystemRegs.AvccEn0", 0, "0", "YES", Restore::Pass0, "1", 1},
    {"P0_MBBO", "mbbo", "Top.SystemRegs.AdcCtrl1", 0, "1", "YES", Restore::Pass0, "2", 2},
    // Pass 1: dbPut after the records initialised, written by PINI.
    {"P1_LO", "longout", "Top.SystemRegs.FanPwm", 0, "1", "YES", Restore::Pass1, "40", 40},
    {"P1_LO64", "int64out", "Top.BatcherEventBuilder.Timeout", 0, "1", "YES", Restore::Pass1,
     "99999", 99999},
    {"P1_AO", "ao", "Top.Integrators.Gain[2]", 0, "1", "YES", Restore::Pass1, "1.25", 1.25},
    {"P1_BO", "bo", "Top.SystemRegs.AvccEn1", 0, "0", "YES", Restore::Pass1, "1", 1},
    {"P1_MBBO", "mbbo", "Top.SystemRegs.ClkSel", 0, "0", "YES", Restore::Pass1, "3", 3},
    // No restore: the database's VAL with PINI YES is written.
    {"DB_LO", "longout", "Top.TimingFrameRx.TimestampOffset", 0, "42", "YES", Restore::None, "",
     42},
    // PINI NO: the record takes its register's value and writes nothing.
    {"N_LO", "longout", "Top.TriggerEventManager.TriggerEventBuffer[1].TriggerDelay", 321, "5",
     "NO", Restore::None, "", 321},
    {"N_LO64", "int64out", "Top.TriggerEventManager.TriggerEventBuffer[2].TriggerDelay", 654, "5",
     "NO", Restore::None, "", 654},
    {"N_AO", "ao", "Top.Integrators.Gain[3]", -0.75, "5", "NO", Restore::None, "", -0.75},
    {"N_BO", "bo", "Top.SystemRegs.A0p3V3En", 1, "0", "NO", Restore::None, "", 1},
    {"N_MBBO", "mbbo", "Top.SystemRegs.AdcCtrl2", 3, "1", "NO", Restore::None, "", 3},
};

// Restored values the register cannot hold: refused at boot, the board
// keeps what it had.
struct BadCase {
    const char* name;
    const char* type;
    const char* path;
    double boardBefore;
    Restore pass;
    const char* restored;
    const char* line;   // the refusal as the console shows it
};

const BadCase kBad[] = {
    {"BAD_LO64", "int64out", "Top.AdcReadout[0].DelayAdcALane[0]", 7, Restore::Pass0, "300",
     "write_lo64 error: record BAD_LO64 value 300 refused: it does not fit "
     "Top.AdcReadout[0].DelayAdcALane[0] (UInt5), nothing written\n"},
    {"BAD_LO", "longout", "Top.AdcReadout[1].DelayAdcALane[0]", 9, Restore::Pass1, "64",
     "write_lo error: record BAD_LO value 64 refused: it does not fit "
     "Top.AdcReadout[1].DelayAdcALane[0] (UInt5), nothing written\n"},
    {"BAD_MBBO0", "mbbo", "Top.AdcReadout[0].DMode", 3, Restore::Pass0, "7",
     "write_mbbo error: record BAD_MBBO0 value 7 refused: it is not one of the record's "
     "states, nothing written\n"},
    {"BAD_MBBO1", "mbbo", "Top.AdcReadout[1].DMode", 3, Restore::Pass1, "5",
     "write_mbbo error: record BAD_MBBO1 value 5 refused: it is not one of the record's "
     "states, nothing written\n"},
};

marlo::sim::MarloBoard& board0()
{
    return marlo::sim::findCard(0)->board();
}

vexQuarnLibPtr board0Lib()
{
    return vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib();
}

uint64_t writesTo(const std::string& path)
{
    return board0().registerWrites(path);
}

double registerValue(const char* path)
{
    double value = 0.0;
    EXPECT_EQ(0, board0Lib()->readVarPath<double>(path, value)) << "read " << path;
    return value;
}

// Autosave's two passes, from the init hooks it uses.
void restorePass(Restore pass, const char* name, const char* value)
{
    if (pass == Restore::Pass0) {
        DBENTRY entry;
        dbInitEntry(pdbbase, &entry);
        ASSERT_EQ(0, dbFindRecord(&entry, (std::string(name) + ".VAL").c_str())) << name;
        ASSERT_EQ(0, dbPutString(&entry, value)) << name;
        dbFinishEntry(&entry);
    } else {
        // As a number: an mbbo's string put would itself refuse a state it
        // does not name, and the device support's refusal is under test.
        DBADDR addr;
        const double number = std::stod(value);
        ASSERT_EQ(0, dbNameToAddr((std::string(name) + ".VAL").c_str(), &addr)) << name;
        ASSERT_EQ(0, dbPut(&addr, DBR_DOUBLE, &number, 1)) << name;
    }
}

void restoreLikeAutosave(initHookState state)
{
    const Restore pass = state == initHookAfterInitDevSup     ? Restore::Pass0
                         : state == initHookAfterInitDatabase ? Restore::Pass1
                                                              : Restore::None;
    if (pass == Restore::None)
        return;
    for (const SettingCase& c : kSettings)
        if (c.pass == pass)
            restorePass(pass, c.name, c.restored);
    for (const BadCase& c : kBad)
        if (c.pass == pass)
            restorePass(pass, c.name, c.restored);
}

void loadSetting(const char* name, const char* type, const char* path, const char* val,
                 const char* pini, const std::string& extra = "")
{
    const std::string macros = std::string("NAME=") + name + ",TYPE=" + type + ",OUT=@B0 L0 " +
                               path + ",VAL=" + val + ",PINI=" + pini + extra;
    loadRecords(std::string(type) == "mbbo" ? "settingsMbbo.db" : "settings.db", macros);
}

std::string gInitOutput;   // what iocInit printed

// The IOC of each case: board 0, its settings restored as autosave would
// (passes 0 and 1) and written at boot.
class SettingsIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_writesBefore.clear();
        m_badWritesBefore.clear();
        DEBUG_VEX_QUARN_DEV = 0;
        {
            CapturedOutput out;
            configureBoard(0, 0);
        }
        ASSERT_TRUE(vexQuarnDev::QuarnFindByBoard(0) && vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib());
        for (const SettingCase& c : kSettings)
            if (c.boardBefore != 0)
                ASSERT_EQ(0, board0Lib()->setVariable(c.path, c.boardBefore)) << c.path;
        for (const BadCase& c : kBad)
            ASSERT_EQ(0, board0Lib()->setVariable(c.path, c.boardBefore)) << c.path;

        for (const SettingCase& c : kSettings)
            loadSetting(c.name, c.type, c.path, c.loaded, c.pini);
        for (const BadCase& c : kBad)
            loadSetting(c.name, c.type, c.path, "0", "YES");
        // A second record of FanPwm, PINI NO, whose forward link counts.
        loadSetting("FOLLOW_LO", "longout", "Top.SystemRegs.FanPwm", "0", "NO",
                    ",FLNK=FOLLOW_COUNT");
        loadRecords("settingsCounter.db", "NAME=FOLLOW_COUNT");
        for (const SettingCase& c : kSettings)
            m_writesBefore.push_back(writesTo(c.path));
        for (const BadCase& c : kBad)
            m_badWritesBefore.push_back(writesTo(c.path));

        initHookRegister(restoreLikeAutosave);
        CapturedOutput out;
        ioc.start();
        // PINI writes run on the board's worker: done when none is active.
        EXPECT_TRUE(waitUntil([] {
            for (const SettingCase& c : kSettings)
                if (testdbRecordPtr(c.name)->pact)
                    return false;
            for (const BadCase& c : kBad)
                if (testdbRecordPtr(c.name)->pact)
                    return false;
            return true;
        }));
        errlogFlush();
        gInitOutput = out.text();
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "iocInit printed:\n%s", gInitOutput.c_str());
    }

    static std::vector<uint64_t> m_writesBefore;
    static std::vector<uint64_t> m_badWritesBefore;
    TestIoc ioc;
};

std::vector<uint64_t> SettingsIoc::m_writesBefore;
std::vector<uint64_t> SettingsIoc::m_badWritesBefore;

class Boot : public SettingsIoc {};
class Follow : public SettingsIoc {};

// The setpoint's VAL as a double, whatever its type.
double setpointOf(const std::string& name)
{
    return getDouble(name + ".VAL");
}

TEST_F(Boot, EverySettingReachesItsRegisterAndAgreesWithIt)
{
    for (size_t i = 0; i < sizeof(kSettings) / sizeof(kSettings[0]); ++i) {
        const SettingCase& c = kSettings[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, registerValue(c.path)) << "the register after boot";
        EXPECT_EQ(c.expected, setpointOf(c.name)) << "the setpoint after boot";
        EXPECT_TRUE(hasAlarm(c.name, NO_ALARM, NO_ALARM));
        EXPECT_EQ(0, getLong(std::string(c.name) + ".UDF"));
        const bool pini = std::string(c.pini) == "YES";
        EXPECT_EQ(pini ? 1u : 0u, writesTo(c.path) - SettingsIoc::m_writesBefore[i])
            << (pini ? "PINI YES writes once" : "PINI NO writes nothing");
    }
}

TEST_F(Boot, ValuesTheRegisterCannotHoldAreRefusedAndTheBoardKeepsItsOwn)
{
    for (size_t i = 0; i < sizeof(kBad) / sizeof(kBad[0]); ++i) {
        const BadCase& c = kBad[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(containsTimes(gInitOutput, c.line, 1));
        EXPECT_TRUE(hasAlarm(c.name, INVALID_ALARM, WRITE_ALARM));
        EXPECT_EQ(c.boardBefore, registerValue(c.path)) << "the board kept its value";
        EXPECT_EQ(0u, writesTo(c.path) - SettingsIoc::m_badWritesBefore[i]) << "nothing reached it";
    }
}

TEST_F(Boot, ASecondRecordOfTheRegisterShowsWhatTheFirstWrote)
{
    // FOLLOW_LO (PINI NO) read FanPwm at init (0); P1_LO then wrote 40.
    EXPECT_EQ(40, getLong("FOLLOW_LO"));
    EXPECT_EQ(0.0, getDouble("FOLLOW_COUNT")) << "its forward link did not run";
}

// ---- setpoints that follow their register ----------------------------------

// The setpoints of a register written by another path: each shows the new
// value (a monitor hears it), while the board saw only that one write.
struct FollowCase {
    const char* setpoint;
    const char* path;
    const char* value;   // as SetVexVar takes it
    double shown;
};

// A monitor got an update (waited for, not blocked on: a setpoint that
// never posts fails the test instead of hanging it).
bool monitorHeard(testMonitor* monitor)
{
    return waitUntil([monitor] { return testMonitorCount(monitor, 0) > 0; },
                     std::chrono::seconds(10));
}

const FollowCase kFollow[] = {
    {"P1_LO", "Top.SystemRegs.FanPwm", "33", 33},
    {"P0_LO64", "Top.TriggerEventManager.TriggerEventBuffer[0].TriggerDelay", "88", 88},
    {"P0_AO", "Top.SystemRegs.TempAlertThreshold", "61.5", 61.5},
    {"P0_BO", "Top.SystemRegs.AvccEn0", "0", 0},
    {"P0_MBBO", "Top.SystemRegs.AdcCtrl1", "1", 1},
};

TEST_F(Follow, SetVexVarShowsOnEverySetpointOfTheRegister)
{
    for (const FollowCase& c : kFollow) {
        SCOPED_TRACE(c.setpoint);
        testMonitor* monitor = testMonitorCreate(c.setpoint, DBE_VALUE, 0);
        testMonitorCount(monitor, 1);
        const uint64_t before = writesTo(c.path);
        {
            CapturedOutput out;
            shell(std::string("SetVexVar(0, \"") + c.path + "\", \"" + c.value + "\")");
        }
        EXPECT_TRUE(monitorHeard(monitor)) << "the monitor heard the new value";
        testMonitorDestroy(monitor);
        EXPECT_EQ(c.shown, setpointOf(c.setpoint));
        EXPECT_EQ(c.shown, registerValue(c.path));
        EXPECT_EQ(1u, writesTo(c.path) - before) << "only SetVexVar's own write";
    }
    EXPECT_EQ(33, getLong("FOLLOW_LO")) << "the second record of FanPwm";
    EXPECT_EQ(0, getLong("P0_BO.RVAL"));
    EXPECT_EQ(0.0, getDouble("FOLLOW_COUNT")) << "no forward link ran";
}

TEST_F(Follow, APutToASecondRecordShowsOnTheFirst)
{
    const uint64_t before = writesTo("Top.SystemRegs.FanPwm");
    testMonitor* monitor = testMonitorCreate("P1_LO", DBE_VALUE, 0);
    testMonitorCount(monitor, 1);
    EXPECT_TRUE(putCompletes("FOLLOW_LO", 60));
    EXPECT_TRUE(monitorHeard(monitor)) << "P1_LO's monitor heard 60";
    testMonitorDestroy(monitor);
    EXPECT_EQ(60, getLong("P1_LO"));
    EXPECT_EQ(60.0, registerValue("Top.SystemRegs.FanPwm"));
    EXPECT_EQ(1u, writesTo("Top.SystemRegs.FanPwm") - before) << "FOLLOW_LO's write alone";
    EXPECT_EQ(1.0, getDouble("FOLLOW_COUNT")) << "FOLLOW_LO processed once, P1_LO not at all";
}

TEST_F(Follow, LoadedConfigurationShowsOnEveryLoadedSetting)
{
    char file[] = "/tmp/settingsTestXXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(file);
        out << "Top.AxiVersion.ScratchPad = 4321\n"
               "Top.Integrators.Gain[2] = -0.5\n"
               "Top.SystemRegs.ClkSel = 1\n"
               "Top.SystemRegs.AvccEn1 = 0\n"
               "Top.BatcherEventBuilder.Timeout = 1000\n";
    }
    {
        CapturedOutput out;
        shell(std::string("vexLoadConfig(0, \"") + file + "\")");
    }
    std::remove(file);
    EXPECT_EQ(4321, getLong("P0_LO"));
    EXPECT_EQ(-0.5, getDouble("P1_AO"));
    EXPECT_EQ(1, getLong("P1_MBBO"));
    EXPECT_EQ(0, getLong("P1_BO"));
    EXPECT_EQ(1000, getInt64("P1_LO64"));
}

TEST_F(Follow, AWriteCountIsAskedOfARegisterTheBoardHas)
{
    CapturedOutput out;
    EXPECT_NE(0, shellStatus("marloSimWrites(0, \"Top.No.Such\")"));
    EXPECT_TRUE(containsTimes(out.text(), "no register 'Top.No.Such' in the address map", 1));
}

}  // namespace

int main(int argc, char** argv)
{
    return runTests(argc, argv);
}
