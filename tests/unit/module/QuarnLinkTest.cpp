// The record link texts: what binds to what, and what is refused with which reason.
#include <gtest/gtest.h>

#include <string>

#include "quarnLink.h"

namespace {

const QuarnLinkStatus Ok = QuarnLinkStatus::Ok;
const QuarnLinkStatus Malformed = QuarnLinkStatus::Malformed;
const QuarnLinkStatus OutOfRange = QuarnLinkStatus::OutOfRange;

// One row of a case table. For a refused link only status and reason are compared, so the other
// fields are filler there.
struct LinkCase {
    const char* text;
    QuarnLinkStatus status;
    unsigned int board;
    unsigned int lane;
    const char* path;    // register links
    unsigned int signal;
    const char* reason;  // on failure
};

// Parses one row's text and checks status and reason, then either the untouched result or the
// bound fields. Signal rows carry an empty path, so a signal link is also checked to leave the
// path empty.
void expectParse(QuarnLinkKind kind, const LinkCase& c) {
    SCOPED_TRACE(std::string("link \"") + c.text + "\"");
    QuarnLink link;
    // A marker that no row expects as its board, so a refused parse that wrote the board would
    // show. Only the board is watched this way.
    link.board = 99;
    std::string reason;
    const QuarnLinkStatus status = parseQuarnLink(c.text, kind, link, reason);
    EXPECT_EQ(static_cast<int>(c.status), static_cast<int>(status)) << reason;
    EXPECT_EQ(c.reason, reason);
    if (c.status != Ok) {
        EXPECT_EQ(99u, link.board) << "a refused link leaves the result untouched";
        return;
    }
    EXPECT_EQ(c.board, link.board);
    EXPECT_EQ(c.lane, link.lane);
    EXPECT_EQ(c.path, link.path);
    EXPECT_EQ(c.signal, link.signal);
}

// The signal comes from a bracketed number that ends the path: Sig[2][6] gives 6 from the last
// pair, while VexMon[1].Ctrl.Enable gives 0 because more path follows. The brackets stay in the
// path. No limit of 7 applies to it here: [-1] becomes 4294967295, and [99999999999] gives the
// same maximum rather than its 32-bit remainder 1215752191.
TEST(RegisterLink, BindsBoardLanePathAndTheSignalOfAnIndexSuffix) {
    const LinkCase cases[] = {
        {"B0 L3 Top.AxiVersion.FpgaVersion", Ok, 0, 3, "Top.AxiVersion.FpgaVersion", 0, ""},
        {"B2 L7 Top.BatcherEventBuilder.DataCnt[0]", Ok, 2, 7,
         "Top.BatcherEventBuilder.DataCnt[0]", 0, ""},
        {"B0 L0 Top.AxiVersion.UserConstants[5]", Ok, 0, 0, "Top.AxiVersion.UserConstants[5]", 5, ""},
        {"B0 L0 Top.Sig[2][6]", Ok, 0, 0, "Top.Sig[2][6]", 6, ""},
        {"B0 L0 Top.Sig[x]", Ok, 0, 0, "Top.Sig[x]", 0, ""},
        {"B0 L0 Top.VexMon[1].Ctrl.Enable", Ok, 0, 0, "Top.VexMon[1].Ctrl.Enable", 0, ""},
        {"B0 L0 Top.Sig[-1]", Ok, 0, 0, "Top.Sig[-1]", 4294967295u, ""},
        {"B0 L0 Top.Sig[99999999999]", Ok, 0, 0, "Top.Sig[99999999999]", 4294967295u, ""},
        // Words after the path, and white space around the fields, are ignored.
        {"B0 L0 Top.AxiVersion.FpgaVersion and more", Ok, 0, 0, "Top.AxiVersion.FpgaVersion", 0, ""},
        {"  B1\tL2   Top.A  ", Ok, 1, 2, "Top.A", 0, ""},
        {"B4294967295 L0 Top.A", Ok, 4294967295u, 0, "Top.A", 0, ""},
        // White space between the fields, or none.
        {"B0L3 Top.AxiVersion.FpgaVersion", Ok, 0, 3, "Top.AxiVersion.FpgaVersion", 0, ""},
        {"B 0 L 3 Top.AxiVersion.FpgaVersion", Ok, 0, 3, "Top.AxiVersion.FpgaVersion", 0, ""},
    };
    for (const LinkCase& c : cases) expectParse(QuarnLinkKind::Register, c);
}

// Malformed means the text cannot be read as a link; OutOfRange means the numbers read well but
// the lane exceeds 7. So L4294967295 is out of range, while board 4294967296, one more than 32
// bits hold, is malformed. The lane's text runs to the next white space, which is why B1L2Top.A is
// refused for lane "2Top.A" although "B0L3 " before a path binds.
TEST(RegisterLink, RefusesNumbersThatOverflowOrCarryGarbageAndLanesAboveSeven) {
    // These are named strings because the table keeps only their c_str() pointers and is read
    // after its initialization. Dropping one of the 512 characters gives 511, the longest path
    // accepted.
    const std::string longPath(512, 'p');
    const std::string longLink = "B0 L0 " + longPath;
    const std::string longestLink = "B0 L0 " + longPath.substr(1);
    const LinkCase cases[] = {
        {"", Malformed, 0, 0, "", 0, "link text is empty"},
        {"B0 L0", Malformed, 0, 0, "", 0,
         "expected white space and the register path after the lane"},
        {"B0 L3xxx Top.A", Malformed, 0, 0, "", 0, "lane number \"3xxx\" has trailing characters"},
        {"B1L2Top.A", Malformed, 0, 0, "", 0, "lane number \"2Top.A\" has trailing characters"},
        {"B0 L0   ", Malformed, 0, 0, "", 0, "register path missing"},
        {"0 0 A", Malformed, 0, 0, "", 0, "expected B and the board number"},
        {"B L0 A", Malformed, 0, 0, "", 0, "board number missing"},
        {"B-1 L0 A", Malformed, 0, 0, "", 0, "board number missing"},
        {"B4294967296 L0 Top.A", Malformed, 0, 0, "", 0,
         "board number \"4294967296\" does not fit 32 bits"},
        {"B0 L99999999999999999999 Top.A", Malformed, 0, 0, "", 0,
         "lane number \"99999999999999999999\" does not fit 32 bits"},
        {"B0x L0 Top.A", Malformed, 0, 0, "", 0, "expected L and the lane number"},
        {"B+1 L0 Top.A", Malformed, 0, 0, "", 0, "board number missing"},
        {"B0 L-3 Top.A", Malformed, 0, 0, "", 0, "lane number missing"},
        {"B0 X0 Top.A", Malformed, 0, 0, "", 0, "expected L and the lane number"},
        {longLink.c_str(), Malformed, 0, 0, "", 0,
         "register path of 512 characters, longer than 511"},
        {"B0 L8 Top.A", OutOfRange, 0, 0, "", 0, "lane 8 is outside 0 to 7"},
        {"B0 L4294967295 Top.A", OutOfRange, 0, 0, "", 0, "lane 4294967295 is outside 0 to 7"},
    };
    for (const LinkCase& c : cases) expectParse(QuarnLinkKind::Register, c);
    expectParse(QuarnLinkKind::Register,
                {longestLink.c_str(), Ok, 0, 0, longPath.substr(1).c_str(), 0, ""});

    QuarnLink link;
    std::string reason;
    // Checked apart from the table, since expectParse builds a std::string from the text and a
    // null pointer must not reach that.
    EXPECT_EQ(static_cast<int>(Malformed),
              static_cast<int>(parseQuarnLink(nullptr, QuarnLinkKind::Register, link, reason)));
    EXPECT_EQ("link text is empty", reason);
}

// Unlike after a register path, only white space may follow the signal: "S7 " binds, "S3 xxx" is
// refused. Signal numbers are judged like lanes: S12 fits 32 bits and is out of range, S4294967296
// does not fit and is malformed.
TEST(SignalLink, BindsSignalsZeroToSevenAndRefusesTheRest) {
    const LinkCase cases[] = {
        {"B0 L3 S0", Ok, 0, 3, "", 0, ""},
        {"B1 L0 S7 ", Ok, 1, 0, "", 7, ""},
        {"B0 L3 S8", OutOfRange, 0, 0, "", 0, "signal 8 is outside 0 to 7"},
        {"B0 L3 S12", OutOfRange, 0, 0, "", 0, "signal 12 is outside 0 to 7"},
        {"B0 L9 S1", OutOfRange, 0, 0, "", 0, "lane 9 is outside 0 to 7"},
        {"B0L3S5", Ok, 0, 3, "", 5, ""},
        {"B 0 L 3 S 6", Ok, 0, 3, "", 6, ""},
        {"B0 L3 S3xxx", Malformed, 0, 0, "", 0, "unexpected text after the signal: \"xxx\""},
        {"B0 L3 S-1", Malformed, 0, 0, "", 0, "signal number missing"},
        {"B0 L99 S1", OutOfRange, 0, 0, "", 0, "lane 99 is outside 0 to 7"},
        {"B0 L3 S3 xxx", Malformed, 0, 0, "", 0, "unexpected text after the signal: \"xxx\""},
        {"B0 L3 S4294967296", Malformed, 0, 0, "", 0,
         "signal number \"4294967296\" does not fit 32 bits"},
        {"B0 L3", Malformed, 0, 0, "", 0, "expected S and the signal number"},
        {"B0 L3 Top.A", Malformed, 0, 0, "", 0, "expected S and the signal number"},
    };
    for (const LinkCase& c : cases) expectParse(QuarnLinkKind::Signal, c);
}

}  // namespace
