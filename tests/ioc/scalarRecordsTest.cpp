// The nine scalar record types of the module in a real IOC with the
// simulated board: link binding and its reports, each type's value
// conversion, read and write failures as alarms, records that never bound,
// the trace lines, and the AdcCalibration routine's lookup failures.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm.h"
#include "aSubRecord.h"
#include "int64inRecord.h"

#include "MarloSim.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

// Starts a complete IOC for each test case and checks what its records do against the registers of
// simulated boards. The tables below drive this: SetUp() configures three boards, writes the start
// values, loads one record per table row and keeps what iocInit printed in gInitOutput. The cases
// then put to or process records and compare values, alarms and console lines, reaching the
// registers directly through board 0's library, so a record is never checked only against itself.
// Boards, start values and faults must be in place before ioc.start(), because binding and the
// first register reads happen there.
struct RecordDef {
    const char* name;
    const char* type;
    const char* addr;   // link text with its "@"
};

// Decides whether loadRecord() fills OUT or INP. A type not listed here counts as an input, so a
// new output type has to be added or its link lands in a field the record does not have.
bool isOutput(const std::string& type)
{
    return type == "longout" || type == "int64out" || type == "ao" || type == "bo" ||
           type == "mbbo";
}

// Bound to registers of board 0 (card lane 0; the mask makes bit 0 of the
// event-builder timeout ignore writes).
const RecordDef kBound[] = {
    {"LO_U", "longout", "@B0 L0 Top.AxiVersion.ScratchPad"},               // UInt32
    {"LO_S", "longout", "@B0 L0 Top.TimingFrameRx.TimestampOffset"},       // Int32
    {"LO64_U", "int64out", "@B0 L0 Top.BatcherEventBuilder.Timeout"},      // UInt32, bit 0 stuck
    {"LO64_S", "int64out", "@B0 L0 Top.PowerMonitor[0].Offset"},           // Int16
    {"LI64_S", "int64in", "@B0 L0 Top.TimingFrameRx.TimestampOffset"},
    {"LI64_U", "int64in", "@B0 L0 Top.AxiVersion.ScratchPad"},
    {"AI", "ai", "@B0 L0 Top.SystemRegs.TempAlertThreshold"},
    {"AO", "ao", "@B0 L0 Top.SystemRegs.TempAlertThreshold"},
    {"BI", "bi", "@B0 L0 Top.SystemRegs.AdcReset"},
    {"BO", "bo", "@B0 L0 Top.SystemRegs.AvccEn0"},
    {"MBBI", "mbbi", "@B0 L0 Top.AxiVersion.ScratchPad"},
    {"MBBO", "mbbo", "@B0 L0 Top.SystemRegs.AdcCtrl1"},
    {"MISSING_IN", "int64in", "@B0 L0 Top.No.Such"},
    {"MISSING_OUT", "longout", "@B0 L0 Top.No.Such.Out"},
    {"NOLIB_IN", "int64in", "@B1 L0 Top.AxiVersion.ScratchPad"},
    {"NOLIB_OUT", "longout", "@B1 L0 Top.AxiVersion.ScratchPad"},
    {"LO_FIX", "longout", "@B0 L0 Top.Integrators.Gain[0]"},                // Fixed16
    {"LO64_FIX", "int64out", "@B0 L0 Top.Integrators.Gain[1]"},
    {"LI64_FIX", "int64in", "@B0 L0 Top.Integrators.Gain[1]"},
    // Board 2 answers every register with an error while records initialise.
    {"INITFAIL_LO", "longout", "@B2 L0 Top.AxiVersion.ScratchPad"},
    {"INITFAIL_AO", "ao", "@B2 L0 Top.SystemRegs.TempAlertThreshold"},
};

// Register values set before initialisation, which the output records and
// the mbbi records start from.
struct StartValue {
    const char* path;
    // One type serves all rows, as the library converts the double to each register's own type:
    // 21.25 stays a fraction, 0x12345 becomes an integer.
    double value;
};
// OutputRecordsStartFromTheirRegister expects these numbers back from the records, so a change
// here needs the same change there. Timeout starts at 6 because its bit 0 cannot be set.
const StartValue kStartValues[] = {
    {"Top.AxiVersion.ScratchPad", 0x12345}, {"Top.TimingFrameRx.TimestampOffset", -3},
    {"Top.PowerMonitor[0].Offset", -5},     {"Top.BatcherEventBuilder.Timeout", 6},
    {"Top.SystemRegs.TempAlertThreshold", 21.25}, {"Top.SystemRegs.AvccEn0", 1},
    {"Top.SystemRegs.AdcCtrl1", 2},         {"Top.Integrators.Gain[0]", 1},
};

// Links that must not bind, with the report each gives at initialisation.
struct UnboundDef {
    RecordDef record;
    // The exact console text, which must occur once in the output of iocInit. It quotes the link
    // without its "@".
    const char* report;
};
// The rows cover three stages: link text that does not parse, a well-formed link to a board nobody
// configured, and a lane outside the range. The minus of B-1 is not taken as part of a number,
// hence "board number missing" and not a range error. The lane 9 row parses, so its report lacks
// the "cannot parse" line.
const UnboundDef kUnbound[] = {
    {{"PARSE_LO", "longout", "@B0 L0"},
     "quarn_init_record: cannot parse INP or OUT field!\nB0 L0\n"
     "quarn_init_record: record PARSE_LO not bound: expected white space and the register path "
     "after the lane\n"},
    {{"PARSE_AI", "ai", "@0 0 A"},
     "quarn_init_record: cannot parse INP or OUT field!\n0 0 A\n"
     "quarn_init_record: record PARSE_AI not bound: expected B and the board number\n"},
    {{"NODEV_BO", "bo", "@B7 L0 A"},
     "quarn_init_record: cannot find quarn device for INP or OUT field!\nB7 L0 A\n"
     "quarn_init_record: record NODEV_BO not bound: no device configured for board 7\n"},
    {{"NOTEXT_LI", "int64in", "@"},
     "quarn_init_record: invalid link \nquarn_init_record: record NOTEXT_LI not bound\n"},
    // Numbers that overflow or carry garbage would bind to another board,
    // lane or path than the one written.
    {{"OVERFLOW_LI", "int64in", "@B4294967296 L0 Top.AxiVersion.ScratchPad"},
     "quarn_init_record: cannot parse INP or OUT field!\nB4294967296 L0 Top.AxiVersion.ScratchPad\n"
     "quarn_init_record: record OVERFLOW_LI not bound: board number \"4294967296\" does not fit "
     "32 bits\n"},
    {{"GARBAGE_LO", "longout", "@B0 L3xxx Top.AxiVersion.ScratchPad"},
     "quarn_init_record: cannot parse INP or OUT field!\nB0 L3xxx Top.AxiVersion.ScratchPad\n"
     "quarn_init_record: record GARBAGE_LO not bound: lane number \"3xxx\" has trailing "
     "characters\n"},
    {{"NEGATIVE_BI", "bi", "@B-1 L0 Top.SystemRegs.AdcReset"},
     "quarn_init_record: cannot parse INP or OUT field!\nB-1 L0 Top.SystemRegs.AdcReset\n"
     "quarn_init_record: record NEGATIVE_BI not bound: board number missing\n"},
    {{"LANE9_AI", "ai", "@B0 L9 Top.AxiVersion.ScratchPad"},
     "quarn_init_record: record LANE9_AI not bound: lane 9 is outside 0 to 7 in "
     "\"B0 L9 Top.AxiVersion.ScratchPad\"\n"},
};

// Signal numbers and paths that bindings take from their link text.
struct SignalDef {
    RecordDef record;
    const char* path;
    // The index in the last brackets of the path, or 0 when the path does not end in a numeric
    // index.
    size_t signal;
};
// Only an index at the very end counts: UserConstants[5] gives 5 and Sig[2][6] gives 6, but
// VexMon[1].Ctrl.Enable gives 0, and so does Sig[x]. An index of -1 wraps to 4294967295, the
// largest 32-bit unsigned number. The path ends at the first white space, so "and more" is
// dropped, and the lane has no influence on the signal.
const SignalDef kSignals[] = {
    {{"SIG_DATACNT", "int64in", "@B0 L0 Top.BatcherEventBuilder.DataCnt[0]"},
     "Top.BatcherEventBuilder.DataCnt[0]", 0},
    {{"SIG_LANE3", "int64in", "@B0 L3 Top.AxiVersion.FpgaVersion"}, "Top.AxiVersion.FpgaVersion", 0},
    {{"SIG_5", "int64in", "@B0 L0 Top.AxiVersion.UserConstants[5]"},
     "Top.AxiVersion.UserConstants[5]", 5},
    {{"SIG_X", "int64in", "@B0 L0 Top.Sig[x]"}, "Top.Sig[x]", 0},
    {{"SIG_MID", "int64in", "@B0 L0 Top.VexMon[1].Ctrl.Enable"}, "Top.VexMon[1].Ctrl.Enable", 0},
    {{"SIG_26", "int64in", "@B0 L0 Top.Sig[2][6]"}, "Top.Sig[2][6]", 6},
    {{"SIG_NEG", "int64in", "@B0 L0 Top.Sig[-1]"}, "Top.Sig[-1]", 4294967295u},
    {{"SIG_TRAIL", "int64in", "@B0 L0 Top.AxiVersion.FpgaVersion and more"},
     "Top.AxiVersion.FpgaVersion", 0},
};

// One database file serves all types, with the link field itself passed as a macro. LO_U becomes
// "TYPE=longout,NAME=LO_U,LINK=OUT,ADDR=@B0 L0 Top.AxiVersion.ScratchPad". Commas separate macro
// definitions, so a link text in the tables must not contain one.
void loadRecord(const RecordDef& def)
{
    const std::string macros = std::string("TYPE=") + def.type + ",NAME=" + def.name +
                               ",LINK=" + (isOutput(def.type) ? "OUT" : "INP") +
                               ",ADDR=" + def.addr;
    loadRecords("quarnScalar.db", macros);
}

// Null means that the record exists but did not bind. A name that is not in the database does not
// give null: testdbRecordPtr aborts the test program.
const quarn_info_t* bindingOf(const char* name)
{
    return quarn_binding(testdbRecordPtr(name));
}

// Looked up anew on each call and dereferenced without a check, which is why SetUp() first asserts
// that board 0 has both a device and a library.
vexQuarnLibPtr board0Lib()
{
    return vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib();
}

// Reads past the records, straight from the board. A failed read marks the case as failed but lets
// it go on, with value having started from zero.
template <typename T> T readRegister(const char* path)
{
    T value{};
    EXPECT_EQ(0, board0Lib()->readVarPath<T>(path, value)) << "read " << path;
    return value;
}

// Callers spell out T, since it selects the library's conversion: a bare 12 would make it int
// instead of the unsigned long that is wanted.
template <typename T> void writeRegister(const char* path, T value)
{
    EXPECT_EQ(0, board0Lib()->writeVarPath<T>(path, value)) << "write " << path;
}

// Replaced by each case's SetUp(), so it describes the IOC that is running now.
std::string gInitOutput;   // what iocInit printed

// Boards 0 and 1 on simulated cards (board 1 without register library),
// board 2 answering every register with an error while records initialise;
// the records of the tables above, the conversion and mbbi state records,
// and calibration records of boards that cannot be calibrated: the IOC of
// each case.
class ScalarIoc : public ::testing::Test {
protected:
    // The order matters. Boards come first, so that links find their devices; then the start
    // values, which records read during iocInit; then the databases, which cannot be loaded once
    // the IOC runs. A failed ASSERT here returns early, and GoogleTest then skips the body of the
    // case.
    void SetUp() override
    {
        DEBUG_VEX_QUARN_DEV = 0;
        // The statuses leave the block and are asserted after the capture has ended, so that a
        // failure message is not captured with the rest.
        int simStatus[2];
        {
            CapturedOutput out;
            simStatus[0] = shellStatus(std::string("marloSimConfig(0, 0, \"") + MARLO_ADDR_MAP +
                                       "\", \"mask=Top.BatcherEventBuilder.Timeout:0x1\")");
            simStatus[1] = shellStatus(std::string("marloSimConfig(1, 0, \"") + MARLO_ADDR_MAP +
                                       "\", \"\")");
            shellStatus(std::string("vexQuarnDevConfig(0, 0, \"") + MARLO_ADDR_MAP + "\", \"Top\")");
            shellStatus(std::string("vexQuarnDevConfig(1, 0, \"") + MARLO_ADDR_MAP + "\", \"\")");
        }
        ASSERT_EQ(0, simStatus[0]) << "simulated board 0";
        ASSERT_EQ(0, simStatus[1]) << "simulated board 1";
        ASSERT_TRUE(vexQuarnDev::QuarnFindByBoard(0) && vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib())
            << "board 0 has no library";
        {
            CapturedOutput out;
            // Board 2 is configured while it still answers and made to fail only afterwards. Its
            // library therefore exists and its records bind, but their first register read is
            // refused.
            shellStatus(std::string("marloSimConfig(2, 0, \"") + MARLO_ADDR_MAP + "\", \"\")");
            shellStatus(std::string("vexQuarnDevConfig(2, 0, \"") + MARLO_ADDR_MAP + "\", \"Top\")");
            // The results are not checked here; a write that failed would show as a wrong value in
            // OutputRecordsStartFromTheirRegister.
            for (const StartValue& start : kStartValues)
                board0Lib()->writeVarPath<double>(start.path, start.value);
            shellStatus("marloSimFault(2, \"regError\", \"1\")");
        }
        ASSERT_TRUE(vexQuarnDev::QuarnFindByBoard(2) && vexQuarnDev::QuarnFindByBoard(2)->GetQuarnLib())
            << "board 2 has no library";

        for (const RecordDef& def : kBound)
            loadRecord(def);
        for (const UnboundDef& def : kUnbound)
            loadRecord(def.record);
        for (const SignalDef& def : kSignals)
            loadRecord(def.record);
        loadRecords("quarnConversions.db", "AI=AI,AO=AO,MBBO=MBBO");
        loadRecords("quarnMbbiStates.db", "NAME=MBBI_STATES,ADDR=@B0 L0 Top.SystemRegs.AdcCtrl1");
        // Boards 5 and 3 are never configured, and board 1 has a device without a library: the two
        // ways in which the calibration routine's lookup can fail.
        for (const char* macros : {"P=CAL5:,BOARD=5", "P=CAL3:,BOARD=3", "P=CAL1:,BOARD=1"})
            testdbReadDatabase("marloCalibration.template", MARLO_DB_DIR, macros);
        loadRecords("quarnCalMisfit.db");
        // A capture of its own, so gInitOutput holds what iocInit printed and nothing from
        // configuring the boards or loading the databases.
        CapturedOutput out;
        ioc.start();
        gInitOutput = out.text();
    }

    TestIoc ioc;
};

// The empty classes only give the cases group names that a test filter can select, such as
// Trace.*; all of them use the same SetUp().
class Binding : public ScalarIoc {};
class Conversion : public ScalarIoc {};
class Failures : public ScalarIoc {};
class Trace : public ScalarIoc {};
class Calibration : public ScalarIoc {};

// Checks the processing status alone. For an ai record 0 does not prove a good read, since its
// processing returns 0 even without a binding, so callers check the value as well.
void expectProcesses(const char* name)
{
    EXPECT_EQ(0, processRecord(name)) << name << " processing status";
}

TEST_F(Binding, ReportsAtInitialisationNameTheRecord)
{
    // Each link must give its report exactly once and leave no binding. Searching for the full
    // text also ties the report to the record's name.
    for (const UnboundDef& def : kUnbound) {
        SCOPED_TRACE(def.record.name);
        EXPECT_TRUE(containsTimes(gInitOutput, def.report, 1));
        EXPECT_EQ(nullptr, bindingOf(def.record.name)) << "bound";
    }
    EXPECT_TRUE(containsTimes(gInitOutput,
                              "template quarn_init_record error: Top.No.Such not found!\n"
                              "template quarn_init_record error: record MISSING_IN has no register "
                              "to read or write\n",
                              1))
        << "missing register, with the record named";
    // Unlike the links above, one that parses but names an unknown register keeps its binding,
    // with model 0. The ASSERT guards the dereference on the next line.
    ASSERT_NE(nullptr, bindingOf("MISSING_IN")) << "a missing register still binds";
    EXPECT_EQ(0u, bindingOf("MISSING_IN")->m_modelId) << "a missing register binds with model 0";
    // Expected twice because NOLIB_IN and NOLIB_OUT name the same register of board 1 and this
    // line does not mention the record.
    EXPECT_TRUE(containsTimes(gInitOutput,
                              "template quarn_init_record error: Top.AxiVersion.ScratchPad not found, "
                              "board 1 has no register library!\n",
                              2))
        << "device without library";

    // The database can only make instrument-I/O links for these records, so
    // the link-type check is driven with a link made here.
    struct link constant;
    // Only the type is set; zeroing leaves no stray pointers in the rest of the link.
    std::memset(&constant, 0, sizeof(constant));
    constant.type = CONSTANT;
    // A record of the running IOC is borrowed because the report has to name one. The cast holds
    // because every record structure begins with the fields of dbCommon.
    int64inRecord* spare = reinterpret_cast<int64inRecord*>(testdbRecordPtr("LI64_U"));
    CapturedOutput out;
    const int status = quarn_init_record(spare, constant);
    const std::string text = out.text();
    EXPECT_EQ(15, status) << "wrong link type";
    EXPECT_EQ("quarn_init_record: wrong link type \nquarn_init_record: record LI64_U not bound\n", text);
}

TEST_F(Binding, OutputRecordsStartFromTheirRegister)
{
    // Without alarm; mbbi VAL from RVAL.
    struct Start {
        const char* field;
        double value;
    };
    // These follow from kStartValues: MBBI shows 0x12345 & 0xFFFF = 0x2345, and MBBI_STATES shows
    // the index 1 of the state whose value is 2, the content of AdcCtrl1.
    const Start starts[] = {
        {"LO_U", 0x12345}, {"LO_S", -3}, {"LO64_S", -5}, {"LO64_U", 6}, {"AO", 21.25},
        {"BO", 1},         {"MBBO", 2},  {"LO_FIX", 1},
        // RVAL's low 16 bits with no states defined; the state whose value is 2.
        {"MBBI", 0x2345},  {"MBBI_STATES", 1},
    };
    for (const Start& start : starts) {
        const std::string name = start.field;
        EXPECT_EQ(start.value, getDouble(name)) << name;
        EXPECT_EQ(0, getLong(name + ".UDF")) << name;
        // The prefix leaves out MBBI and MBBI_STATES, the two input records in the list; MBBO
        // differs in its fourth letter and is still checked.
        if (name.compare(0, 4, "MBBI") != 0) {
            EXPECT_TRUE(hasAlarm(name, NO_ALARM, NO_ALARM));
        }
    }
}

TEST_F(Binding, OutputRecordWhoseRegisterCannotBeReadAtInitialisationIsInvalid)
{
    for (const char* name : {"INITFAIL_LO", "INITFAIL_AO"}) {
        // hasAlarm() takes the severity first and the status second.
        EXPECT_TRUE(hasAlarm(name, INVALID_ALARM, UDF_ALARM));
        EXPECT_EQ(1, getLong(std::string(name) + ".UDF")) << name;
    }
    EXPECT_TRUE(containsTimes(gInitOutput,
                              "init_lo error: record INITFAIL_LO could not read "
                              "Top.AxiVersion.ScratchPad at initialisation, left INVALID\n",
                              1));
    EXPECT_TRUE(containsTimes(gInitOutput,
                              "init_ao error: record INITFAIL_AO could not read "
                              "Top.SystemRegs.TempAlertThreshold at initialisation, left INVALID\n",
                              1));
    // The failed first read does not disable the record: it is still bound, so one put that
    // succeeds writes the register and clears the alarm.
    shell("marloSimFault(2, \"clear\", \"\")");   // board 2 answers again
    EXPECT_TRUE(putCompletes("INITFAIL_LO", 4));
    EXPECT_TRUE(hasAlarm("INITFAIL_LO", NO_ALARM, NO_ALARM));
}

TEST_F(Binding, SignalNumbersAndPathsComeFromTheLinkText)
{
    const vexQuarnDevPtr board0 = vexQuarnDev::QuarnFindByBoard(0);
    for (const SignalDef& def : kSignals) {
        SCOPED_TRACE(def.record.name);
        const quarn_info_t* pInfo = bindingOf(def.record.name);
        // An ASSERT, since pInfo is dereferenced below; a record that did not bind ends the whole
        // case, not just its row.
        ASSERT_NE(nullptr, pInfo) << "did not bind";
        EXPECT_EQ(def.signal, pInfo->m_signal);
        EXPECT_EQ(def.path, pInfo->m_varPath);
        EXPECT_EQ(board0, pInfo->m_pQuarnDev) << "not bound to board 0's device";
    }
    // The sign comes from the register's type, not from the record's: both are longout records,
    // one on an Int32 and one on a UInt32.
    EXPECT_TRUE(bindingOf("LO_S")->m_fSignedValue) << "an Int register binds signed";
    EXPECT_FALSE(bindingOf("LO_U")->m_fSignedValue) << "a UInt register binds unsigned";
}

TEST_F(Conversion, EachRecordTypeReachesItsRegister)
{
    {
        // At this level the library prints the value it sends, which is the only place where the
        // full 64 bits can be seen. The level goes back to 0 before the checks, because later
        // blocks capture console output too.
        DEBUG_VEX_QUARN_LIB = 3;
        CapturedOutput out;
        const long unsignedStatus = putAndWait("LO_U", -1);
        const long signedStatus = putAndWait("LO_S", -1);
        const std::string text = out.text();
        DEBUG_VEX_QUARN_LIB = 0;
        // All 64 bits go out; the register keeps its 32, which is the value.
        EXPECT_EQ(0, unsignedStatus) << "longout -1 to UInt32";
        EXPECT_EQ(0, signedStatus) << "longout -1 to Int32";
        EXPECT_TRUE(containsTimes(text, "Top.AxiVersion.ScratchPad, setValue=18446744073709551615", 1))
            << "longout -1 to a UInt register sends all 64 bits";
        EXPECT_TRUE(containsTimes(text, "Top.TimingFrameRx.TimestampOffset, setValue=-1,", 1))
            << "longout -1 to an Int register sends -1";
    }
    // Both registers now hold 32 one bits; the Int32 reads as -1 and the UInt32 as 4294967295. The
    // -1 stays in TimestampOffset and is what LI64_S reads further down.
    EXPECT_EQ(-1, readRegister<long>("Top.TimingFrameRx.TimestampOffset"));
    EXPECT_EQ(0xFFFFFFFFul, readRegister<unsigned long>("Top.AxiVersion.ScratchPad"));
    EXPECT_TRUE(hasAlarm("LO_S", NO_ALARM, NO_ALARM));
    EXPECT_TRUE(hasAlarm("LO_U", NO_ALARM, NO_ALARM));

    // Negative values of integer records reach registers of signed values
    // (here fixed-point, -2 to 2) as the same negative number.
    EXPECT_TRUE(putCompletes("LO_FIX", -1));
    EXPECT_EQ(-1.0, readRegister<double>("Top.Integrators.Gain[0]")) << "longout -1 to a Fixed register";
    EXPECT_TRUE(hasAlarm("LO_FIX", NO_ALARM, NO_ALARM));
    EXPECT_TRUE(putCompletes("LO64_FIX", -2LL));
    EXPECT_EQ(-2.0, readRegister<double>("Top.Integrators.Gain[1]")) << "int64out -2 to a Fixed register";
    EXPECT_TRUE(hasAlarm("LO64_FIX", NO_ALARM, NO_ALARM));
    {
        CapturedOutput out;
        processRecord("LI64_FIX");
    }
    EXPECT_EQ(-2, getInt64("LI64_FIX"));
    EXPECT_TRUE(hasAlarm("LI64_FIX", NO_ALARM, NO_ALARM));

    // A value the register cannot hold is refused before it is written.
    writeRegister<unsigned long>("Top.PowerMonitor[0].Offset", 12);
    {
        CapturedOutput out;
        const long status = putAndWait("LO64_S", 40000);
        const std::string text = out.text();
        EXPECT_EQ(-1, status) << "int64out 40000 to an Int16";
        EXPECT_TRUE(containsTimes(text,
                                  "vexQuarnLib::writeVarPath error: 40000 does not fit "
                                  "Top.PowerMonitor[0].Offset (Int16), nothing written!\n",
                                  1))
            << "the refusal names value and register";
    }
    EXPECT_EQ(12, readRegister<long>("Top.PowerMonitor[0].Offset")) << "the register kept 12";
    EXPECT_TRUE(hasAlarm("LO64_S", INVALID_ALARM, WRITE_ALARM));

    // A good put after the refusal; the negative value must arrive with its sign, as the register
    // is an Int16.
    EXPECT_TRUE(putCompletes("LO64_S", -5LL));
    EXPECT_EQ(-5, readRegister<long>("Top.PowerMonitor[0].Offset")) << "int64out signed -5";
    EXPECT_TRUE(putCompletes("LO64_U", 6LL));
    EXPECT_EQ(6ul, readRegister<unsigned long>("Top.BatcherEventBuilder.Timeout"))
        << "int64out unsigned 6";
    EXPECT_TRUE(hasAlarm("LO64_U", NO_ALARM, NO_ALARM));

    // Replaces the 0xFFFFFFFF left by the longout put. LI64_U shows the whole number, while MBBI
    // keeps the low 16 bits in RVAL, 0x2345.
    writeRegister<unsigned long>("Top.AxiVersion.ScratchPad", 0x12345);
    expectProcesses("LI64_U");
    EXPECT_EQ(0x12345, getInt64("LI64_U"));
    expectProcesses("LI64_S");
    EXPECT_EQ(-1, getInt64("LI64_S"));
    expectProcesses("MBBI");
    EXPECT_EQ(0x2345u, getULong("MBBI.RVAL"));

    writeRegister<double>("Top.SystemRegs.TempAlertThreshold", 42.5);
    // If the record applied its linear conversion, VAL would be 2 * 42.5 + 1 = 86; the register's
    // value has to arrive unchanged.
    expectProcesses("AI");
    EXPECT_EQ(42.5, getDouble("AI")) << "not 2 * 42.5 + 1";
    EXPECT_TRUE(putCompletes("AO", 21.25));
    EXPECT_EQ(21.25, readRegister<double>("Top.SystemRegs.TempAlertThreshold"))
        << "ao writes VAL, not its converted raw value";

    // Both values are tried, so a record stuck at either one fails the check.
    for (bool value : {true, false}) {
        writeRegister<bool>("Top.SystemRegs.AdcReset", value);
        expectProcesses("BI");
        EXPECT_EQ(value ? 1u : 0u, getULong("BI.RVAL"));
        EXPECT_EQ(value ? 1 : 0, getLong("BI"));
    }
    // 2 lies outside the two states of a bo; any value other than zero counts as true.
    EXPECT_TRUE(putCompletes("BO", 2));
    EXPECT_TRUE(readRegister<bool>("Top.SystemRegs.AvccEn0")) << "bo VAL 2 writes true";
    EXPECT_TRUE(putCompletes("MBBO", 3));
    EXPECT_EQ(3ul, readRegister<unsigned long>("Top.SystemRegs.AdcCtrl1"))
        << "mbbo state 3 writes 3 whatever its state values";
}

TEST_F(Failures, WriteFailuresAndReadBackMismatchShowAsAlarms)
{
    // Bit 0 of the timeout ignores writes: 7 reads back as 6.
    {
        // 7 is binary 111 and the register keeps 110, which is 6. The write was accepted but its
        // read-back differs, which gives -2 and MAJOR, whereas a write that fails gives -1 and
        // INVALID.
        const epicsInt64 seven = 7;
        EXPECT_EQ(-2, putAndWait("LO64_U.VAL", DBR_INT64, &seven))
            << "7 to a register that keeps bit 0 clear";
    }
    EXPECT_TRUE(hasAlarm("LO64_U", MAJOR_ALARM, WRITE_ALARM));
    long status;
    {
        CapturedOutput out;
        // Processing without a new value writes the same 7 again and has to fail the same way, so
        // the mismatch is reported on each processing and not only on the put.
        status = processRecord("LO64_U");
    }
    EXPECT_EQ(-2, status) << "read-back mismatch returns -2 to the record";
    // 6 has bit 0 clear and reads back equal, which clears the alarm.
    EXPECT_TRUE(putCompletes("LO64_U.VAL", 6LL));
    EXPECT_TRUE(hasAlarm("LO64_U", NO_ALARM, NO_ALARM));

    {
        CapturedOutput out;
        // A put and a plain processing are both tried, and each must return the failure.
        const long putStatus = putAndWait("MISSING_OUT", 1);
        const long ioStatus = processRecord("MISSING_OUT");
        out.text();
        EXPECT_EQ(-1, putStatus) << "write to a missing register";
        EXPECT_EQ(-1, ioStatus) << "write to a missing register";
    }
    EXPECT_TRUE(hasAlarm("MISSING_OUT", INVALID_ALARM, WRITE_ALARM));
}

TEST_F(Failures, BoardAnsweringEveryRegisterWithAnErrorThenRecovering)
{
    // Gives AI a known good value before the fault, so that the check below can tell a kept value
    // from an overwritten one.
    writeRegister<double>("Top.SystemRegs.TempAlertThreshold", 5.5);
    expectProcesses("AI");
    shell("marloSimFault(0, \"regError\", \"1\")");
    std::vector<long> statuses;
    long writeStatus;
    {
        CapturedOutput out;
        // The statuses are checked by position below, so the two int64in records have to stay
        // first.
        for (const char* name : {"LI64_S", "LI64_U", "AI", "BI", "MBBI"})
            statuses.push_back(processRecord(name));
        writeStatus = putAndWait("LO_S", 9);
    }
    EXPECT_EQ(-1, statuses[0]) << "int64in read fails with -1";
    EXPECT_EQ(-1, statuses[1]) << "int64in read fails with -1";
    EXPECT_EQ(-1, writeStatus) << "the write fails with -1";
    // The types differ after a failed read: a signed int64in shows -1, an unsigned one 0, and ai
    // keeps its last good 5.5. A -1 in LI64_S may thus be real data or a failure, and only the
    // alarm tells which.
    EXPECT_EQ(-1, getInt64("LI64_S"));
    EXPECT_EQ(0, getInt64("LI64_U"));
    EXPECT_EQ(5.5, getDouble("AI"));
    for (const char* name : {"LI64_S", "LI64_U", "AI", "BI", "MBBI"})
        EXPECT_TRUE(hasAlarm(name, INVALID_ALARM, UDF_ALARM));
    EXPECT_TRUE(hasAlarm("LO_S", INVALID_ALARM, WRITE_ALARM));

    shell("marloSimFault(0, \"clear\", \"\")");
    // LO_S and LI64_S share TimestampOffset, so the 9 written by one must come back through the
    // other.
    EXPECT_TRUE(putCompletes("LO_S", 9));
    expectProcesses("LI64_S");
    EXPECT_EQ(9, getInt64("LI64_S"));
    EXPECT_TRUE(hasAlarm("LI64_S", NO_ALARM, NO_ALARM));
    EXPECT_TRUE(hasAlarm("LO_S", NO_ALARM, NO_ALARM));

    {
        CapturedOutput out;
        processRecord("MISSING_IN");
    }
    // A missing register leaves 0 even on a board that answers; the alarm, not the value, shows
    // the failure.
    EXPECT_EQ(0, getInt64("MISSING_IN"));
    EXPECT_TRUE(hasAlarm("MISSING_IN", INVALID_ALARM, UDF_ALARM));
}

// The read-back goes out right behind the write: when only the read-back is
// refused, the write has taken, and the record still fails as unverified.
TEST_F(Failures, WriteWhoseReadBackIsRefusedFailsTheRecordButTakes)
{
    // This fault refuses reads only. The status passed here must turn up again in the printed line
    // as "status 7".
    shell("marloSimFault(0, \"regReadError\", \"7\")");
    long writeStatus;
    std::string printed;
    {
        CapturedOutput out;
        writeStatus = putAndWait("LO_S", 11);
        printed = out.text();
    }
    // Cleared before the checks, because readRegister() below would otherwise be refused as well.
    shell("marloSimFault(0, \"clear\", \"\")");
    EXPECT_EQ(-1, writeStatus) << "an unverified write fails";
    EXPECT_TRUE(hasAlarm("LO_S", INVALID_ALARM, WRITE_ALARM));
    EXPECT_NE(std::string::npos,
              printed.find("vexQuarnLib::writeVarPath error: Top.TimingFrameRx.TimestampOffset read-back failed: "))
        << printed;
    EXPECT_NE(std::string::npos, printed.find("status 7")) << printed;
    EXPECT_EQ(11, readRegister<long>("Top.TimingFrameRx.TimestampOffset")) << "the write itself took";
    EXPECT_TRUE(board0Lib()->availability().online()) << "a refusal is an answer: the board stays online";
    // The next write is read back normally, so the alarm does not outlast the fault.
    EXPECT_TRUE(putCompletes("LO_S", 12));
    EXPECT_TRUE(hasAlarm("LO_S", NO_ALARM, NO_ALARM));
}

TEST_F(Failures, RecordsWithoutBindingOrLibraryAlarmEveryTimeWithoutAConsoleLine)
{
    struct Case {
        const char* name;
        bool output;
        long status;   // of the processing; read_ai always returns 2, which ai makes 0
    };
    // Four records whose link did not bind and two that name a board without library. The status
    // depends on the type, but the alarm is INVALID for all six.
    const Case cases[] = {{"PARSE_LO", true, -1},   {"PARSE_AI", false, 0},
                          {"NODEV_BO", true, -1},   {"NOTEXT_LI", false, -1},
                          {"NOLIB_IN", false, -1},  {"NOLIB_OUT", true, -1}};
    std::vector<long> statuses;
    // One capture spans all the records, so a line printed by any of them makes the comparison
    // with "" fail. The checks wait until the text has been taken.
    CapturedOutput out;
    for (const Case& c : cases) {
        // A value put clears UDF, so an output shows its failed write.
        statuses.push_back(c.output ? putAndWait(c.name, 1) : processRecord(c.name));
    }
    const std::string text = out.text();
    for (size_t i = 0; i < statuses.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.status, statuses[i]) << c.name << " processing status";
        EXPECT_TRUE(hasAlarm(c.name, INVALID_ALARM, c.output ? WRITE_ALARM : UDF_ALARM));
    }
    EXPECT_EQ("", text) << "printed while they process";
}

TEST_F(Trace, WritesAboveLevelTwoReadsAboveLevelThree)
{
    // Known register contents to start from. The puts further down replace the first three;
    // AdcReset is set to false again before the trace runs.
    writeRegister<unsigned long>("Top.AxiVersion.ScratchPad", 0x12345);
    writeRegister<long>("Top.TimingFrameRx.TimestampOffset", -3);
    writeRegister<double>("Top.SystemRegs.TempAlertThreshold", 42.5);
    writeRegister<bool>("Top.SystemRegs.AdcReset", true);
    // Inside this body the local type hides the fixture class of the same name.
    struct Trace {
        const char* name;
        bool write;
        const char* line;
    };
    // VAL of bi and mbbi is the one before the host converts the new RVAL.
    const Trace traces[] = {
        {"LO_U", true, "write_lo: LO_U status 0, uintValue 5\n"},
        {"LO_S", true, "write_lo: LO_S status 0, intValue -7\n"},
        {"LO64_U", true, "write_lo64: LO64_U status 0, uintValue 6\n"},
        {"LO64_S", true, "write_lo64: LO64_S status 0, intValue -5\n"},
        {"AO", true, "write_ao: AO status 0, value 21.250000\n"},
        {"BO", true, "write_bo: BO status 0, value 1\n"},
        {"MBBO", true, "write_mbbo: MBBO status 0, value 3\n"},
        {"LI64_S", false, "read_li64: LI64_S status 0, intValue -7\n"},
        {"LI64_U", false, "read_li64: LI64_U status 0, uintValue 5\n"},
        {"AI", false, "read_ai: AI status 0, aiValue 21.250000\n"},
        {"BI", false, "read_bi: BI status 0, biValue 0\n"},
        {"MBBI", false, "read_mbbi: MBBI status 0, mbbiValue "},
    };
    // The puts come before the trace level is raised, since each of them processes its record and
    // would add a second line to the single one expected per record.
    EXPECT_TRUE(putCompletes("LO_U.VAL", 5));
    EXPECT_TRUE(putCompletes("LO_S.VAL", -7));
    EXPECT_TRUE(putCompletes("LO64_U.VAL", 6LL));
    EXPECT_TRUE(putCompletes("LO64_S.VAL", -5LL));
    EXPECT_TRUE(putCompletes("AO.VAL", 21.25));
    EXPECT_TRUE(putCompletes("BO.VAL", 1));
    EXPECT_TRUE(putCompletes("MBBO.VAL", 3));
    writeRegister<bool>("Top.SystemRegs.AdcReset", false);
    // Processes BI once with the register already false, so that VAL is 0 by the time its trace
    // line is printed.
    EXPECT_TRUE(putCompletes("BI.VAL", 0));
    // Level 3 must show the write lines only, level 4 the read lines as well. Dropping back to 2
    // before the checks silences both kinds.
    for (int level : {3, 4}) {
        SCOPED_TRACE("DEBUG_QUARN_RECORDS " + std::to_string(level));
        DEBUG_QUARN_RECORDS = level;
        std::vector<long> statuses;
        CapturedOutput out;
        for (const Trace& t : traces)
            statuses.push_back(processRecord(t.name));
        const std::string text = out.text();
        DEBUG_QUARN_RECORDS = 2;
        for (size_t i = 0; i < statuses.size(); ++i)
            EXPECT_EQ(0, statuses[i]) << traces[i].name << " processing status";
        for (const Trace& t : traces)
            EXPECT_TRUE(containsTimes(text, t.line, (t.write || level == 4) ? 1 : 0)) << t.name;
    }
}

// VALA of an aSub after processing, with the zero bytes up to 40 checked.
::testing::AssertionResult hasStatusText(const char* record, const char* expected)
{
    const aSubRecord* pSub = reinterpret_cast<const aSubRecord*>(testdbRecordPtr(record));
    const char* text = static_cast<const char*>(pSub->vala);
    bool zeroTail = true;
    // The comparison below stops at the first zero byte, so this loop looks for remains of an
    // earlier, longer text. "Board Not Found" has 15 characters, so bytes 15 to 39 must be zero.
    // VALA must hold at least 40 bytes, or the loop reads past its end.
    for (size_t i = std::strlen(expected); i < 40; ++i)
        zeroTail = zeroTail && text[i] == '\0';
    if (std::strcmp(text, expected) == 0 && zeroTail)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << record << " VALA \"" << text << "\""
                                         << (zeroTail ? "" : " without zero bytes after it")
                                         << ", expected \"" << expected << "\" + zero bytes";
}

TEST_F(Calibration, BoardsWithoutDeviceOrLibrary)
{
    struct Case {
        const char* prefix;
        const char* line;
        const char* vala;
    };
    const Case cases[] = {
        {"CAL5:", "AdcCalibration error: Quarn board 5 not found!\n", "Board Not Found"},
        {"CAL3:", "AdcCalibration error: Quarn board 3 not found!\n", "Board Not Found"},
        {"CAL1:", "AdcCalibration error: Quarn lib for board 1 not found!\n", "Quarn Lib Not Found"},
    };
    for (const Case& c : cases) {
        const std::string record = std::string(c.prefix) + "AdcCal";
        SCOPED_TRACE(record);
        CapturedOutput out;
        const long status = processRecord(record);
        const std::string text = out.text();
        // A failed lookup counts as a successful processing: the status and VAL are 0 and no alarm
        // is raised. An operator can see the failure only in VALA and on the console.
        EXPECT_EQ(0, status) << "processing status";
        // The whole captured text is compared, so a further line would fail the case too.
        EXPECT_EQ(c.line, text);
        EXPECT_TRUE(hasStatusText(record.c_str(), c.vala));
        EXPECT_EQ(0, getLong(record + ".VAL"));
        EXPECT_TRUE(hasAlarm(record, NO_ALARM, NO_ALARM));
    }
}

TEST_F(Calibration, RecordsThatDoNotFitTheRoutineRunNothing)
{
    struct Misfit {
        const char* record;
        const char* line;
    };
    // One record has the wrong type in field A, the other an output array too small for the status
    // text; the line has to name the record and the reason.
    const Misfit misfits[] = {
        {"CAL_DOUBLE_A",
         "AdcCalibration error: CAL_DOUBLE_A field A must be one LONG or ULONG board number\n"},
        {"CAL_SMALL_VALA",
         "AdcCalibration error: CAL_SMALL_VALA VALA holds 8 bytes, the status texts need 40\n"},
    };
    for (const Misfit& m : misfits) {
        CapturedOutput out;
        processRecord(m.record);
        const std::string text = out.text();
        EXPECT_EQ(m.line, text) << m.record;
    }
    // With a bad A the routine can still report in VALA, which is large enough here, and it uses
    // the same text as for an unknown board.
    EXPECT_TRUE(hasStatusText("CAL_DOUBLE_A", "Board Not Found"));
    const aSubRecord* small = reinterpret_cast<const aSubRecord*>(testdbRecordPtr("CAL_SMALL_VALA"));
    const char* bytes = static_cast<const char*>(small->vala);
    bool untouched = true;
    // hasStatusText() would read 40 bytes, so the 8 that exist are checked one by one; all of them
    // must still be zero.
    for (size_t i = 0; i < 8; ++i)
        untouched = untouched && bytes[i] == '\0';
    EXPECT_TRUE(untouched) << "an 8-byte VALA is changed";
}

}  // namespace

int main(int argc, char** argv) { return runTests(argc, argv); }
