// The version records of the board template: both read the release of the
// VERSION file through the module's and the framework's own version calls,
// and a link naming anything else is refused with a message.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quarn/Version.h"

#include "marloQuarnVersion.h"
#include "iocTestSupport.h"

using namespace quarn_test;

namespace {

// Filled once in SetUp, before any test runs, because the refusals are printed during iocInit and
// cannot be produced again by a test.
std::string gInitOutput;   // what iocInit printed

// The IOC of each case: the version template and the links it refuses.
class VersionRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        testdbReadDatabase("marloVersion.template", MARLO_DB_DIR, "P=V0:");
        loadRecords("quarnVersionLinks.db", "");
        CapturedOutput out;
        ioc.start();
        gInitOutput = out.text();
    }

    TestIoc ioc;
};

// Takes the first line only, without its newline. A file that cannot be opened gives an empty
// string, which the caller has to check.
std::string releaseOfVersionFile()
{
    std::ifstream file(MARLO_VERSION_FILE);
    std::string line;
    std::getline(file, line);
    return line;
}

TEST_F(VersionRecords, ReadTheReleaseOfTheVersionFile)
{
    const std::string release = releaseOfVersionFile();
    ASSERT_FALSE(release.empty()) << "VERSION file holds no release";
    EXPECT_EQ(release, marloQuarnVersion());
    EXPECT_EQ("quarn v" + release, quarn::Version::current());
    EXPECT_EQ(release, getString("V0:DriverVersion"));
    EXPECT_EQ(quarn::Version::current(), getString("V0:FrameworkVersion"));
    EXPECT_EQ(0, getLong("V0:DriverVersion.SEVR"));
    EXPECT_EQ(0, getLong("V0:FrameworkVersion.SEVR"));
}

TEST_F(VersionRecords, ALinkNamingAnythingElseIsRefused)
{
    struct Refused {
        const char* record;
        const char* message;
    };
    const Refused refused[] = {
        {"VER_UNKNOWN", "init_version: VER_UNKNOWN: INP must be \"@driver\" or \"@framework\", not \"firmware\""},
        {"VER_EMPTY", "init_version: VER_EMPTY: INP must be \"@driver\" or \"@framework\", not \"\""},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.record);
        EXPECT_TRUE(containsTimes(gInitOutput, r.message, 1));
        EXPECT_EQ("", getString(std::string(r.record) + ".VAL"));
        EXPECT_EQ(1, getLong(std::string(r.record) + ".UDF"));
    }
}

}  // namespace

int main(int argc, char** argv) { return runTests(argc, argv); }
