// The version records of the board template: both read the release of the
// VERSION file through the module's and the framework's own version calls,
// and a link naming anything else is refused with a message.
#include <fstream>
#include <string>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsUnitTest.h"

#include "quarn/Version.h"

#include "marloQuarnVersion.h"
#include "quarnIocSupport.h"

using namespace quarntest;

namespace {

std::string releaseOfVersionFile()
{
    std::ifstream file(MARLO_VERSION_FILE);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string stringField(const char* pv)
{
    DBADDR addr;
    char value[MAX_STRING_SIZE] = {};
    if (dbNameToAddr(pv, &addr) != 0 || dbGetField(&addr, DBR_STRING, value, nullptr, nullptr, nullptr) != 0)
        return "<" + std::string(pv) + " not readable>";
    return value;
}

void testEquals(const std::string& got, const std::string& expected, const std::string& what)
{
    testOk(got == expected, "%s: \"%s\" (expected \"%s\")", what.c_str(), got.c_str(), expected.c_str());
}

}  // namespace

int main()
{
    testPlan(0);
    loadDefinitions();
    testdbReadDatabase("marloVersion.template", MARLO_DB_DIR, "P=V0:");
    testdbReadDatabase(testDbFile("quarnVersionLinks.db").c_str(), nullptr, nullptr);
    std::string initOutput;
    {
        CapturedOutput out;
        testIocInitOk();
        initOutput = out.text();
    }

    const std::string release = releaseOfVersionFile();
    testOk(!release.empty(), "VERSION file holds a release (\"%s\")", release.c_str());
    testEquals(marloQuarnVersion(), release, "marloQuarnVersion()");
    testEquals(quarn::Version::current(), "quarn v" + release, "quarn::Version::current()");
    testEquals(stringField("V0:DriverVersion"), release, "V0:DriverVersion");
    testEquals(stringField("V0:FrameworkVersion"), quarn::Version::current(), "V0:FrameworkVersion");
    testdbGetFieldEqual("V0:DriverVersion.SEVR", DBR_SHORT, 0);
    testdbGetFieldEqual("V0:FrameworkVersion.SEVR", DBR_SHORT, 0);

    struct Refused {
        const char* record;
        const char* message;
    };
    const Refused refused[] = {
        {"VER_UNKNOWN", "init_version: VER_UNKNOWN: INP must be \"@driver\" or \"@framework\", not \"firmware\""},
        {"VER_EMPTY", "init_version: VER_EMPTY: INP must be \"@driver\" or \"@framework\", not \"\""},
    };
    for (const Refused& r : refused) {
        testContains(initOutput, r.message, 1, r.record);
        testEquals(stringField((std::string(r.record) + ".VAL").c_str()), "", std::string(r.record) + " value");
        testdbGetFieldEqual((std::string(r.record) + ".UDF").c_str(), DBR_SHORT, 1);
    }

    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
