// The followers of a register: every write through the board library that
// reaches the register tells them the value it holds afterwards (its
// read-back, the written value for a write-only register), all but the
// writer itself; a refused or failed write tells nobody.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoardRegisters.h"
#include "ModuleFixtures.h"
#include "RegisterFollowers.h"

using quarn_test::BoardFixture;
using quarn_test::capture;

namespace {

// Keeps what it heard.
struct Listener : RegisterFollower {
    // In order of arrival, so a test can check both how many notes came and which value each one
    // carried.
    std::vector<RegisterWrite> heard;
    void registerWritten(const RegisterWrite& note) override { heard.push_back(note); }
};

// A board with two followers on one register; two are needed to tell "all but the writer" from
// "nobody". They are registered by the address of the members, so an object of this type must stay
// where it was built.
struct Followed {
    BoardFixture board{quarn_test::boardRegisterMap()};
    Listener first, second;
    explicit Followed(const char* path)
    {
        VariablePtr pVar = board.lib->getVariable(path);
        // The ASSERT macros of GoogleTest return from the function and cannot be used in a
        // constructor, so a missing path is only recorded here.
        EXPECT_TRUE(pVar) << path;
        board.lib->followers().add(pVar.get(), &first);
        board.lib->followers().add(pVar.get(), &second);
    }
};

TEST(RegisterFollowers, EveryFollowerButTheWriterHearsTheValueTheRegisterHolds)
{
    Followed f("Top.Reg.U32");
    // No writer is named, so nobody is left out and both followers hear the 5.
    capture([&] { EXPECT_EQ(0, f.board.lib->writeVarPath("Top.Reg.U32", 5ul)); });
    ASSERT_EQ(1u, f.first.heard.size());
    ASSERT_EQ(1u, f.second.heard.size());
    EXPECT_EQ(5u, f.first.heard[0].uintValue);

    // The third argument names the writer. The first follower stays at one note while the second
    // gets its next one.
    capture([&] { EXPECT_EQ(0, f.board.lib->writeVarPath("Top.Reg.U32", 6ul, &f.first)); });
    EXPECT_EQ(1u, f.first.heard.size()) << "the writer is not told its own write";
    ASSERT_EQ(2u, f.second.heard.size());
    EXPECT_EQ(6u, f.second.heard[1].uintValue);

    // The shell's path (setVariable) and a direct write of a handle too.
    capture([&] { EXPECT_EQ(0, f.board.lib->setVariable("Top.Reg.U32", 7.0)); });
    // Announces the 8 without writing it through the library. The second follower now has four
    // notes: 5, 6, 7 and 8.
    f.board.lib->announceWrite(f.board.lib->getVariable("Top.Reg.U32"), 8);
    ASSERT_EQ(4u, f.second.heard.size());
    EXPECT_EQ(7u, f.second.heard[2].uintValue);
    EXPECT_EQ(8u, f.second.heard[3].uintValue);
}

TEST(RegisterFollowers, TheyHearTheReadBackNotTheValueWritten)
{
    Followed f("Top.Reg.U32");
    f.board.memory->keepBits(0x10, 0xFE);   // bit 0 does not take writes
    int status = 0;
    capture([&] { status = f.board.lib->writeVarPath("Top.Reg.U32", 7ul); });
    // The mismatch is reported to the caller, but the register did change: of 7 (binary 111) the
    // mask 0xFE keeps 6, and this is what the followers must hear.
    EXPECT_EQ(-2, status);
    ASSERT_EQ(1u, f.first.heard.size());
    EXPECT_EQ(6u, f.first.heard[0].uintValue) << "what the board holds";
}

TEST(RegisterFollowers, WritesThatDoNotReachTheRegisterTellNobody)
{
    Followed f("Top.AdcReadout[0].DelayAdcALane[5]");
    // The lane has 5 bits and holds at most 31, so 300 and 64 are refused before any transaction.
    capture([&] {
        EXPECT_EQ(-1, f.board.lib->writeVarPath("Top.AdcReadout[0].DelayAdcALane[5]", 300ul));
        EXPECT_EQ(-1, f.board.lib->setVariable("Top.AdcReadout[0].DelayAdcALane[5]", 64.0));
    });
    // Now each transaction fails. The 3 would fit, so this write gets past the range check and
    // fails at the board, which must be just as silent for the followers.
    f.board.memory->setFailWhen([](uint32_t, uint64_t) { return true; });
    capture([&] { EXPECT_EQ(-1, f.board.lib->writeVarPath("Top.AdcReadout[0].DelayAdcALane[5]", 3ul)); });
    EXPECT_TRUE(f.first.heard.empty());
}

TEST(RegisterFollowers, AWriteOnlyRegisterTellsTheValueWritten)
{
    Followed f("Top.Reg.WO");
    capture([&] { EXPECT_EQ(0, f.board.lib->writeVarPath("Top.Reg.WO", 9ul)); });
    ASSERT_EQ(1u, f.first.heard.size());
    // There is no read-back to pass on, so the 9 that was sent stands in for it.
    EXPECT_EQ(9u, f.first.heard[0].uintValue);
}

// Each record type takes the form it needs: the conversions of the note.
TEST(RegisterWrite, EveryFormOfTheValue)
{
    // Each row gives one source value and its four forms. -2.75 is truncated towards zero to -2,
    // and the unsigned form is the same -2 wrapped to 64 bits. The integer 2^63 keeps its bits and
    // becomes INT64_MIN when signed, whereas the double 2^63 gives 0 there, as it does not fit.
    struct Case {
        const char* what;
        RegisterWrite note;
        bool b;
        int64_t i;
        uint64_t u;
        double d;
    } cases[] = {
        {"true", RegisterWrite::of(true, nullptr), true, 1, 1, 1.0},
        {"long -1", RegisterWrite::of(-1L, nullptr), true, -1, UINT64_MAX, -1.0},
        {"unsigned 2^63", RegisterWrite::of(1ul << 63, nullptr), true, INT64_MIN, 1ul << 63, 0x1p63},
        {"double -2.75", RegisterWrite::of(-2.75, nullptr), true, -2, static_cast<uint64_t>(-2L), -2.75},
        {"double 2^63", RegisterWrite::of(0x1p63, nullptr), true, 0, 1ul << 63, 0x1p63},
        {"double 0", RegisterWrite::of(0.0, nullptr), false, 0, 0, 0.0},
        {"float 1.5", RegisterWrite::of(1.5f, nullptr), true, 1, 1, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.b, c.note.boolValue);
        EXPECT_EQ(c.i, c.note.intValue);
        EXPECT_EQ(c.u, c.note.uintValue);
        EXPECT_EQ(c.d, c.note.doubleValue);
    }
    // Kept apart from the table because NaN never equals itself, so the comparison of doubleValue
    // in the loop would fail.
    const RegisterWrite nan = RegisterWrite::of(std::nan(""), nullptr);
    EXPECT_EQ(0, nan.intValue) << "no integer holds NaN";
    EXPECT_EQ(0u, nan.uintValue);
}

}  // namespace
