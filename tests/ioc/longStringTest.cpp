// The lsi records of String registers (the firmware build stamp) in a real
// IOC with two simulated boards: the whole text, longer than a stringin
// holds, from initialisation and from each processing on the board's
// worker; a buffer shorter than the text; links to registers that hold
// numbers refused at initialisation with a line naming the record; a
// missing register and a silent board shown as alarms, never as text.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm.h"
#include "dbAccess.h"
#include "lsiRecord.h"

#include "MarloSim.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

// The longest build text the board holds (255 characters and its NUL in
// the 256-byte register), and the simulated board's default one.
std::string longestBuildText()
{
    std::string text = "marlo: Vivado v2023.2 longest build text ";
    for (char c = 'a'; text.size() < 255; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
        text += c;
    return text;
}
const std::string kBoard0Build = longestBuildText();
const char* const kBoard1Build =
    "marlo: Vivado v2023.2, sim-x86_64, Built Mon Jan 15 10:00:00 UTC 2024 by marlosim";

std::string initOutput;   // what the case's iocInit printed

// The IOC of each case: two boards with their build texts and the records
// of quarnLongString.db.
class LongString : public ::testing::Test {
protected:
    void SetUp() override
    {
        configureSimBoard(0, 0, "build=" + kBoard0Build);
        configureSimBoard(1, 0);
        for (unsigned board : {0u, 1u}) {
            configureDevice(board, 0);
            loadRecords("quarnLongString.db", "P=B" + std::to_string(board) +
                                                           ":,B=" + std::to_string(board));
        }
        CapturedOutput out;
        ioc.start();
        initOutput = out.text();
    }

    TestIoc ioc;
};

// The whole of VAL as a client reading "VAL$" gets it (a char array of LEN
// elements), so nothing is cut at 40 characters on the way.
std::string wholeText(const std::string& record)
{
    DBADDR addr;
    const std::string field = record + ".VAL$";
    EXPECT_EQ(0, dbNameToAddr(field.c_str(), &addr)) << field;
    std::vector<char> text(static_cast<size_t>(addr.no_elements) + 1, '\0');
    long n = addr.no_elements;
    EXPECT_EQ(0, dbGetField(&addr, DBR_CHAR, text.data(), nullptr, &n, nullptr)) << field;
    return std::string(text.data());
}

struct Alarm {
    long stat;
    long sevr;
};

Alarm alarmOf(const std::string& record)
{
    return {getLong(record + ".STAT"), getLong(record + ".SEVR")};
}

bool hasBinding(const std::string& record)
{
    return quarn_binding(testdbRecordPtr(record.c_str())) != nullptr;
}

TEST_F(LongString, ShowsTheWholeBuildTextOfEachBoard)
{
    struct Case {
        const char* record;
        std::string text;
    };
    const Case cases[] = {
        {"B0:BuildStamp", kBoard0Build},
        {"B1:BuildStamp", kBoard1Build},
        // 19 characters and the NUL fill the 20-byte buffer.
        {"B0:BuildStampShort", kBoard0Build.substr(0, 19)},
        {"B1:BuildStampShort", std::string(kBoard1Build).substr(0, 19)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // From initialisation on, before any processing.
        EXPECT_EQ(c.text, wholeText(c.record));
        EXPECT_EQ(static_cast<long>(c.text.size() + 1), getLong(std::string(c.record) + ".LEN"));
        // Processing reads the register again on the board's worker.
        lsiRecord* prec = recordOf<lsiRecord>(c.record);
        {
            RecordScanLock lock(reinterpret_cast<dbCommon*>(prec));
            std::memset(prec->val, 'x', prec->sizv - 1);
            prec->val[prec->sizv - 1] = '\0';
        }
        processAndWait(c.record);
        EXPECT_EQ(c.text, wholeText(c.record));
        EXPECT_EQ(NO_ALARM, alarmOf(c.record).sevr);
        EXPECT_EQ(0, getLong(std::string(c.record) + ".UDF"));
    }
    EXPECT_GT(kBoard0Build.size(), static_cast<size_t>(MAX_STRING_SIZE));
}

TEST_F(LongString, RefusesRegistersThatHoldNumbers)
{
    struct Case {
        const char* record;
        const char* line;
    };
    const Case cases[] = {
        {"B0:NotText", "init_lsi error: record B0:NotText not bound: Top.AxiVersion.FpgaVersion "
                       "is a UInt32 register, not a String\n"},
        {"B1:NotTextBool", "init_lsi error: record B1:NotTextBool not bound: "
                           "Top.SystemRegs.AdcReset is a Bool1 register, not a String\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_TRUE(containsTimes(initOutput, c.line, 1));
        EXPECT_FALSE(hasBinding(c.record));
        processAndWait(c.record);
        EXPECT_EQ("", wholeText(c.record));
        const Alarm alarm = alarmOf(c.record);
        EXPECT_EQ(UDF_ALARM, alarm.stat);
        EXPECT_EQ(INVALID_ALARM, alarm.sevr);
    }
}

TEST_F(LongString, MissingRegisterFailsEachRead)
{
    EXPECT_TRUE(containsTimes(initOutput, "record B0:Missing has no register to read or write", 1));
    EXPECT_TRUE(hasBinding("B0:Missing"));
    processAndWait("B0:Missing");
    EXPECT_EQ("", wholeText("B0:Missing"));
    EXPECT_EQ(INVALID_ALARM, alarmOf("B0:Missing").sevr);
}

TEST_F(LongString, SilentBoardKeepsTheTextAndShowsTheAlarm)
{
    shell("marloSimFault 1 silent 1");
    processAndWait("B1:BuildStamp");
    EXPECT_EQ(kBoard1Build, wholeText("B1:BuildStamp"));
    EXPECT_EQ(INVALID_ALARM, alarmOf("B1:BuildStamp").sevr);
    // Board 0 is not touched by its neighbour's silence.
    processAndWait("B0:BuildStamp");
    EXPECT_EQ(kBoard0Build, wholeText("B0:BuildStamp"));
    EXPECT_EQ(NO_ALARM, alarmOf("B0:BuildStamp").sevr);
}

}  // namespace

int main(int argc, char** argv)
{
    return runTests(argc, argv);
}
