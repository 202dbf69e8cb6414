// The nine scalar record types of the module in a real IOC with the
// simulated board: link binding and its reports, each type's value
// conversion, read and write failures as alarms, records that never bound,
// the trace lines, and the AdcCalibration routine's lookup failures.
#include <cstring>
#include <string>
#include <vector>

#include "alarm.h"
#include "aSubRecord.h"
#include "dbAccess.h"
#include "dbUnitTest.h"
#include "epicsThread.h"
#include "epicsTime.h"
#include "epicsUnitTest.h"
#include "int64inRecord.h"

#include "MarloSim.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "quarnIocSupport.h"

using namespace quarntest;

namespace {

struct RecordDef {
    const char* name;
    const char* type;
    const char* addr;   // link text with its "@"
};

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
    double value;
};
const StartValue kStartValues[] = {
    {"Top.AxiVersion.ScratchPad", 0x12345}, {"Top.TimingFrameRx.TimestampOffset", -3},
    {"Top.PowerMonitor[0].Offset", -5},     {"Top.BatcherEventBuilder.Timeout", 6},
    {"Top.SystemRegs.TempAlertThreshold", 21.25}, {"Top.SystemRegs.AvccEn0", 1},
    {"Top.SystemRegs.AdcCtrl1", 2},         {"Top.Integrators.Gain[0]", 1},
};

// Links that must not bind, with the report each gives at initialisation.
struct UnboundDef {
    RecordDef record;
    const char* report;
};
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
    size_t signal;
};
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

void loadRecord(const RecordDef& def)
{
    const std::string macros = std::string("TYPE=") + def.type + ",NAME=" + def.name +
                               ",LINK=" + (isOutput(def.type) ? "OUT" : "INP") +
                               ",ADDR=" + def.addr;
    testdbReadDatabase(testDbFile("quarnScalar.db").c_str(), nullptr, macros.c_str());
}

const quarn_info_t* bindingOf(const char* name)
{
    return quarn_binding(testdbRecordPtr(name));
}

vexQuarnLibPtr board0Lib()
{
    return vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib();
}

template <typename T> T readRegister(const char* path)
{
    T value{};
    testOk(board0Lib()->readVarPath<T>(path, value) == 0, "read %s", path);
    return value;
}

template <typename T> void writeRegister(const char* path, T value)
{
    testOk(board0Lib()->writeVarPath<T>(path, value) == 0, "write %s", path);
}

void process(const char* name)
{
    testdbPutFieldOk((std::string(name) + ".PROC").c_str(), DBF_LONG, 1);
}

void testAlarm(const char* name, epicsEnum16 sevr, epicsEnum16 stat)
{
    testdbGetFieldEqual((std::string(name) + ".SEVR").c_str(), DBF_LONG, sevr);
    testdbGetFieldEqual((std::string(name) + ".STAT").c_str(), DBF_LONG, stat);
}

std::string gInitOutput;

void testBindingReports()
{
    testDiag("binding reports at initialisation");
    for (const UnboundDef& def : kUnbound) {
        testContains(gInitOutput, def.report, 1, def.record.name);
        testOk(bindingOf(def.record.name) == nullptr, "%s has no binding", def.record.name);
    }
    testContains(gInitOutput,
                 "template quarn_init_record error: Top.No.Such not found!\n"
                 "template quarn_init_record error: record MISSING_IN has no register to read or "
                 "write\n",
                 1, "missing register, with the record named");
    testOk(bindingOf("MISSING_IN") != nullptr && bindingOf("MISSING_IN")->m_modelId == 0,
           "a missing register still binds, model 0");
    testContains(gInitOutput,
                 "template quarn_init_record error: Top.AxiVersion.ScratchPad not found, "
                 "board 1 has no register library!\n",
                 2, "device without library");

    // The database can only make instrument-I/O links for these records, so
    // the link-type check is driven with a link made here.
    struct link constant;
    std::memset(&constant, 0, sizeof(constant));
    constant.type = CONSTANT;
    int64inRecord* spare = reinterpret_cast<int64inRecord*>(testdbRecordPtr("LI64_U"));
    CapturedOutput out;
    const int status = quarn_init_record(spare, constant);
    const std::string text = out.text();
    testOk(status == 15, "wrong link type returns 15 (got %d)", status);
    testOk(text == "quarn_init_record: wrong link type \nquarn_init_record: record LI64_U not bound\n",
           "wrong link type report names the record: \"%s\"", text.c_str());
}

void testSignals()
{
    testDiag("signal numbers and paths of bindings");
    const vexQuarnDevPtr board0 = vexQuarnDev::QuarnFindByBoard(0);
    for (const SignalDef& def : kSignals) {
        const quarn_info_t* pInfo = bindingOf(def.record.name);
        if (!pInfo) {
            testFail("%s did not bind", def.record.name);
            continue;
        }
        testOk(pInfo->m_signal == def.signal, "%s signal %zu (got %zu)", def.record.name,
               def.signal, pInfo->m_signal);
        testOk(pInfo->m_varPath == def.path, "%s path \"%s\" (got \"%s\")", def.record.name,
               def.path, pInfo->m_varPath.c_str());
        testOk(pInfo->m_pQuarnDev == board0, "%s bound to board 0's device", def.record.name);
    }
    testOk(bindingOf("LO_S")->m_fSignedValue && !bindingOf("LO_U")->m_fSignedValue,
           "Int register binds signed, UInt unsigned");
}

void testRecordsStartFromTheRegister()
{
    testDiag("output records start from their register, without alarm; mbbi VAL from RVAL");
    struct Start {
        const char* field;
        double value;
    };
    const Start starts[] = {
        {"LO_U", 0x12345}, {"LO_S", -3}, {"LO64_S", -5}, {"LO64_U", 6}, {"AO", 21.25},
        {"BO", 1},         {"MBBO", 2},  {"LO_FIX", 1},
        // RVAL's low 16 bits with no states defined; the state whose value is 2.
        {"MBBI", 0x2345},  {"MBBI_STATES", 1},
    };
    for (const Start& start : starts) {
        testdbGetFieldEqual(start.field, DBF_DOUBLE, start.value);
        const std::string name = start.field;
        testdbGetFieldEqual((name + ".UDF").c_str(), DBF_LONG, 0);
        if (name.compare(0, 4, "MBBI") != 0)
            testAlarm(start.field, NO_ALARM, NO_ALARM);
    }

    testDiag("an output record whose register cannot be read at initialisation");
    for (const char* name : {"INITFAIL_LO", "INITFAIL_AO"}) {
        testAlarm(name, INVALID_ALARM, UDF_ALARM);
        testdbGetFieldEqual((std::string(name) + ".UDF").c_str(), DBF_LONG, 1);
    }
    testContains(gInitOutput,
                 "init_lo error: record INITFAIL_LO could not read Top.AxiVersion.ScratchPad at "
                 "initialisation, left INVALID\n",
                 1, "failed initial read names the record");
    testContains(gInitOutput,
                 "init_ao error: record INITFAIL_AO could not read "
                 "Top.SystemRegs.TempAlertThreshold at initialisation, left INVALID\n",
                 1, "failed initial read names the record");
    testOk(shell("marloSimFault(2, \"clear\", \"\")") == 0, "board 2 answers again");
    testdbPutFieldOk("INITFAIL_LO", DBF_LONG, 4);
    testAlarm("INITFAIL_LO", NO_ALARM, NO_ALARM);
}

void testConversions()
{
    testDiag("value conversions of the nine record types");
    {
        DEBUG_VEX_QUARN_LIB = 3;
        CapturedOutput out;
        const long unsignedStatus = putLong("LO_U", -1);
        const long signedStatus = putLong("LO_S", -1);
        const std::string text = out.text();
        DEBUG_VEX_QUARN_LIB = 0;
        // All 64 bits go out; the register keeps its 32, which is the value.
        testOk(unsignedStatus == 0, "longout -1 to UInt32: status 0 (got %ld)", unsignedStatus);
        testOk(signedStatus == 0, "longout -1 to Int32: status 0 (got %ld)", signedStatus);
        testContains(text, "Top.AxiVersion.ScratchPad, setValue=18446744073709551615", 1,
                     "longout -1 to a UInt register sends all 64 bits");
        testContains(text, "Top.TimingFrameRx.TimestampOffset, setValue=-1,", 1,
                     "longout -1 to an Int register sends -1");
    }
    testOk(readRegister<long>("Top.TimingFrameRx.TimestampOffset") == -1, "Int register holds -1");
    testOk(readRegister<unsigned long>("Top.AxiVersion.ScratchPad") == 0xFFFFFFFF,
           "UInt32 register holds 0xFFFFFFFF");
    testAlarm("LO_S", NO_ALARM, NO_ALARM);
    testAlarm("LO_U", NO_ALARM, NO_ALARM);

    // Negative values of integer records reach registers of signed values
    // (here fixed-point, -2 to 2) as the same negative number.
    testdbPutFieldOk("LO_FIX", DBF_LONG, -1);
    testOk(readRegister<double>("Top.Integrators.Gain[0]") == -1.0, "longout -1 to a Fixed register");
    testAlarm("LO_FIX", NO_ALARM, NO_ALARM);
    testdbPutFieldOk("LO64_FIX", DBF_INT64, -2LL);
    testOk(readRegister<double>("Top.Integrators.Gain[1]") == -2.0, "int64out -2 to a Fixed register");
    testAlarm("LO64_FIX", NO_ALARM, NO_ALARM);
    {
        CapturedOutput out;
        processRecord("LI64_FIX");
    }
    testdbGetFieldEqual("LI64_FIX", DBF_INT64, -2LL);
    testAlarm("LI64_FIX", NO_ALARM, NO_ALARM);

    // A value the register cannot hold is refused before it is written.
    writeRegister<unsigned long>("Top.PowerMonitor[0].Offset", 12);
    {
        CapturedOutput out;
        const long status = putLong("LO64_S", 40000);
        const std::string text = out.text();
        testOk(status == -1, "int64out 40000 to an Int16 fails (status %ld)", status);
        testContains(text, "vexQuarnLib::writeVarPath error: 40000 does not fit "
                           "Top.PowerMonitor[0].Offset (Int16), nothing written!\n",
                     1, "the refusal names value and register");
    }
    testOk(readRegister<long>("Top.PowerMonitor[0].Offset") == 12, "the register kept 12");
    testAlarm("LO64_S", INVALID_ALARM, WRITE_ALARM);

    testdbPutFieldOk("LO64_S", DBF_INT64, -5LL);
    testOk(readRegister<long>("Top.PowerMonitor[0].Offset") == -5, "int64out signed -5");
    testdbPutFieldOk("LO64_U", DBF_INT64, 6LL);
    testOk(readRegister<unsigned long>("Top.BatcherEventBuilder.Timeout") == 6,
           "int64out unsigned 6");
    testAlarm("LO64_U", NO_ALARM, NO_ALARM);

    writeRegister<unsigned long>("Top.AxiVersion.ScratchPad", 0x12345);
    process("LI64_U");
    testdbGetFieldEqual("LI64_U", DBF_INT64, 0x12345LL);
    process("LI64_S");
    testdbGetFieldEqual("LI64_S", DBF_INT64, -1LL);
    process("MBBI");
    testdbGetFieldEqual("MBBI.RVAL", DBF_ULONG, 0x2345u);

    writeRegister<double>("Top.SystemRegs.TempAlertThreshold", 42.5);
    process("AI");
    testdbGetFieldEqual("AI", DBF_DOUBLE, 42.5);   // not 2 * 42.5 + 1
    testdbPutFieldOk("AO", DBF_DOUBLE, 21.25);
    testOk(readRegister<double>("Top.SystemRegs.TempAlertThreshold") == 21.25,
           "ao writes VAL, not its converted raw value");

    for (bool value : {true, false}) {
        writeRegister<bool>("Top.SystemRegs.AdcReset", value);
        process("BI");
        testdbGetFieldEqual("BI.RVAL", DBF_ULONG, value ? 1u : 0u);
        testdbGetFieldEqual("BI", DBF_LONG, value ? 1 : 0);
    }
    testdbPutFieldOk("BO", DBF_LONG, 2);
    testOk(readRegister<bool>("Top.SystemRegs.AvccEn0"), "bo VAL 2 writes true");
    testdbPutFieldOk("MBBO", DBF_LONG, 3);
    testOk(readRegister<unsigned long>("Top.SystemRegs.AdcCtrl1") == 3,
           "mbbo state 3 writes 3 whatever its state values");
}

void testWriteFailures()
{
    testDiag("write failures and read-back mismatch as alarms");
    // Bit 0 of the timeout ignores writes: 7 reads back as 6.
    testdbPutFieldFail(-2, "LO64_U.VAL", DBF_INT64, 7LL);
    testAlarm("LO64_U", MAJOR_ALARM, WRITE_ALARM);
    long status;
    {
        CapturedOutput out;
        status = callDeviceIo("LO64_U");
    }
    testOk(status == -2, "read-back mismatch returns -2 to the record (got %ld)", status);
    testdbPutFieldOk("LO64_U.VAL", DBF_INT64, 6LL);
    testAlarm("LO64_U", NO_ALARM, NO_ALARM);

    {
        CapturedOutput out;
        const long putStatus = putLong("MISSING_OUT", 1);
        const long ioStatus = callDeviceIo("MISSING_OUT");
        out.text();
        testOk(putStatus == -1 && ioStatus == -1,
               "write to a missing register returns -1 (%ld, %ld)", putStatus, ioStatus);
    }
    testAlarm("MISSING_OUT", INVALID_ALARM, WRITE_ALARM);
}

void testReadFailures()
{
    testDiag("a board that answers every register with an error, then recovers");
    writeRegister<double>("Top.SystemRegs.TempAlertThreshold", 5.5);
    process("AI");
    testOk(shell("marloSimFault(0, \"regError\", \"1\")") == 0, "fault injected");
    std::vector<long> statuses;
    long writeStatus;
    {
        CapturedOutput out;
        for (const char* name : {"LI64_S", "LI64_U", "AI", "BI", "MBBI"})
            statuses.push_back(processRecord(name));
        writeStatus = putLong("LO_S", 9);
    }
    testOk(statuses[0] == -1 && statuses[1] == -1, "int64in reads fail with -1 (%ld, %ld)",
           statuses[0], statuses[1]);
    testOk(writeStatus == -1, "the write fails with -1 (got %ld)", writeStatus);
    testdbGetFieldEqual("LI64_S", DBF_INT64, -1LL);
    testdbGetFieldEqual("LI64_U", DBF_INT64, 0LL);
    testdbGetFieldEqual("AI", DBF_DOUBLE, 5.5);
    for (const char* name : {"LI64_S", "LI64_U", "AI", "BI", "MBBI"})
        testAlarm(name, INVALID_ALARM, UDF_ALARM);
    testAlarm("LO_S", INVALID_ALARM, WRITE_ALARM);

    testOk(shell("marloSimFault(0, \"clear\", \"\")") == 0, "fault cleared");
    testdbPutFieldOk("LO_S", DBF_LONG, 9);
    process("LI64_S");
    testdbGetFieldEqual("LI64_S", DBF_INT64, 9LL);
    testAlarm("LI64_S", NO_ALARM, NO_ALARM);
    testAlarm("LO_S", NO_ALARM, NO_ALARM);

    {
        CapturedOutput out;
        processRecord("MISSING_IN");
    }
    testdbGetFieldEqual("MISSING_IN", DBF_INT64, 0LL);
    testAlarm("MISSING_IN", INVALID_ALARM, UDF_ALARM);
}

void testRecordsWithoutRegisterAccess()
{
    testDiag("records without binding or library: an alarm every time, no console line");
    struct Case {
        const char* name;
        bool output;
        long status;   // of the processing; read_ai always returns 2, which ai makes 0
    };
    const Case cases[] = {{"PARSE_LO", true, -1},   {"PARSE_AI", false, 0},
                          {"NODEV_BO", true, -1},   {"NOTEXT_LI", false, -1},
                          {"NOLIB_IN", false, -1},  {"NOLIB_OUT", true, -1}};
    std::vector<long> statuses;
    CapturedOutput out;
    for (const Case& c : cases) {
        // A value put clears UDF, so an output shows its failed write.
        statuses.push_back(c.output ? putLong(c.name, 1) : processRecord(c.name));
    }
    const std::string text = out.text();
    for (size_t i = 0; i < statuses.size(); ++i) {
        const Case& c = cases[i];
        testOk(statuses[i] == c.status, "%s processing status %ld (got %ld)", c.name, c.status,
               statuses[i]);
        testAlarm(c.name, INVALID_ALARM, c.output ? WRITE_ALARM : UDF_ALARM);
    }
    testOk(text.empty(), "nothing printed while they process: \"%s\"", text.c_str());
}

void testTraceLines()
{
    testDiag("trace lines: writes above level 2, reads above level 3");
    writeRegister<unsigned long>("Top.AxiVersion.ScratchPad", 0x12345);
    writeRegister<long>("Top.TimingFrameRx.TimestampOffset", -3);
    writeRegister<double>("Top.SystemRegs.TempAlertThreshold", 42.5);
    writeRegister<bool>("Top.SystemRegs.AdcReset", true);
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
    testdbPutFieldOk("LO_U.VAL", DBF_LONG, 5);
    testdbPutFieldOk("LO_S.VAL", DBF_LONG, -7);
    testdbPutFieldOk("LO64_U.VAL", DBF_INT64, 6LL);
    testdbPutFieldOk("LO64_S.VAL", DBF_INT64, -5LL);
    testdbPutFieldOk("AO.VAL", DBF_DOUBLE, 21.25);
    testdbPutFieldOk("BO.VAL", DBF_LONG, 1);
    testdbPutFieldOk("MBBO.VAL", DBF_LONG, 3);
    writeRegister<bool>("Top.SystemRegs.AdcReset", false);
    testdbPutFieldOk("BI.VAL", DBF_LONG, 0);
    for (int level : {3, 4}) {
        DEBUG_QUARN_RECORDS = level;
        std::vector<long> statuses;
        CapturedOutput out;
        for (const Trace& t : traces)
            statuses.push_back(processRecord(t.name));
        const std::string text = out.text();
        for (size_t i = 0; i < statuses.size(); ++i)
            testOk(statuses[i] == 0, "%s processes (status %ld)", traces[i].name, statuses[i]);
        DEBUG_QUARN_RECORDS = 2;
        for (const Trace& t : traces)
            testContains(text, t.line, (t.write || level == 4) ? 1 : 0,
                         std::string("level ") + std::to_string(level) + " " + t.name);
    }
}

// VALA of an aSub after processing, with the zero bytes up to 40 checked.
void testStatusText(const char* record, const char* expected)
{
    const aSubRecord* pSub = reinterpret_cast<const aSubRecord*>(testdbRecordPtr(record));
    const char* text = static_cast<const char*>(pSub->vala);
    bool zeroTail = true;
    for (size_t i = std::strlen(expected); i < 40; ++i)
        zeroTail = zeroTail && text[i] == '\0';
    testOk(std::strcmp(text, expected) == 0 && zeroTail, "%s VALA \"%s\" + zero bytes (got \"%s\")",
           record, expected, text);
}

void testCalibrationLookups()
{
    testDiag("AdcCalibration: boards without device or library");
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
        CapturedOutput out;
        const long status = processRecord(record.c_str());
        const std::string text = out.text();
        testOk(status == 0, "%s processes with status 0 (got %ld)", record.c_str(), status);
        testOk(text == c.line, "%s prints \"%s\" (got \"%s\")", record.c_str(), c.line,
               text.c_str());
        testStatusText(record.c_str(), c.vala);
        testdbGetFieldEqual((record + ".VAL").c_str(), DBF_LONG, 0);
        testAlarm(record.c_str(), NO_ALARM, NO_ALARM);
    }

    testDiag("AdcCalibration: records that do not fit the routine run nothing");
    struct Misfit {
        const char* record;
        const char* line;
    };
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
        testOk(text == m.line, "%s prints \"%s\" (got \"%s\")", m.record, m.line, text.c_str());
    }
    testStatusText("CAL_DOUBLE_A", "Board Not Found");
    const aSubRecord* small = reinterpret_cast<const aSubRecord*>(testdbRecordPtr("CAL_SMALL_VALA"));
    const char* bytes = static_cast<const char*>(small->vala);
    bool untouched = true;
    for (size_t i = 0; i < 8; ++i)
        untouched = untouched && bytes[i] == '\0';
    testOk(untouched, "an 8-byte VALA is left alone");
}

}  // namespace

int main()
{
    testPlan(0);
    loadDefinitions();
    DEBUG_VEX_QUARN_DEV = 0;
    int simStatus[2];
    {
        CapturedOutput out;
        simStatus[0] = shell(std::string("marloSimConfig(0, 0, \"") + MARLO_ADDR_MAP +
                             "\", \"mask=Top.BatcherEventBuilder.Timeout:0x1\")");
        simStatus[1] = shell(std::string("marloSimConfig(1, 0, \"") + MARLO_ADDR_MAP + "\", \"\")");
        shell(std::string("vexQuarnDevConfig(0, 0, \"") + MARLO_ADDR_MAP + "\", \"Top\")");
        shell(std::string("vexQuarnDevConfig(1, 0, \"") + MARLO_ADDR_MAP + "\", \"\")");
    }
    testOk(simStatus[0] == 0 && simStatus[1] == 0, "simulated boards 0 and 1 (%d, %d)",
           simStatus[0], simStatus[1]);
    testOk(vexQuarnDev::QuarnFindByBoard(0) && vexQuarnDev::QuarnFindByBoard(0)->GetQuarnLib(),
           "board 0 has a library");
    {
        CapturedOutput out;
        shell(std::string("marloSimConfig(2, 0, \"") + MARLO_ADDR_MAP + "\", \"\")");
        shell(std::string("vexQuarnDevConfig(2, 0, \"") + MARLO_ADDR_MAP + "\", \"Top\")");
        for (const StartValue& start : kStartValues)
            board0Lib()->writeVarPath<double>(start.path, start.value);
        shell("marloSimFault(2, \"regError\", \"1\")");
    }
    testOk(vexQuarnDev::QuarnFindByBoard(2) && vexQuarnDev::QuarnFindByBoard(2)->GetQuarnLib(),
           "board 2 has a library");

    for (const RecordDef& def : kBound)
        loadRecord(def);
    for (const UnboundDef& def : kUnbound)
        loadRecord(def.record);
    for (const SignalDef& def : kSignals)
        loadRecord(def.record);
    testdbReadDatabase(testDbFile("quarnConversions.db").c_str(), nullptr, "AI=AI,AO=AO,MBBO=MBBO");
    testdbReadDatabase(testDbFile("quarnMbbiStates.db").c_str(), nullptr,
                       "NAME=MBBI_STATES,ADDR=@B0 L0 Top.SystemRegs.AdcCtrl1");
    for (const char* macros : {"P=CAL5:,BOARD=5", "P=CAL3:,BOARD=3", "P=CAL1:,BOARD=1"})
        testdbReadDatabase("marloCalibration.template", MARLO_DB_DIR, macros);
    testdbReadDatabase(testDbFile("quarnCalMisfit.db").c_str(), nullptr, nullptr);
    {
        CapturedOutput out;
        testIocInitOk();
        gInitOutput = out.text();
    }

    testBindingReports();
    testRecordsStartFromTheRegister();
    testSignals();
    testConversions();
    testWriteFailures();
    testReadFailures();
    testRecordsWithoutRegisterAccess();
    testTraceLines();
    testCalibrationLookups();

    testIocShutdownOk();
    vexQuarnDev::ReleaseAll();
    marlo::sim::stopAllCards();
    testdbCleanup();
    return testDone();
}
