// Board access by path: lookups, typed reads, verified writes, setVariable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <cstring>
#include <limits>

#include "epicsEvent.h"

#include "quarn/Version.h"
#include "quarn/interfaces/memory/Transaction.h"

#include "BoardRegisters.h"
#include "ModuleFixtures.h"
#include "vexQuarnLib.h"

namespace {

using quarn_test::BoardFixture;
using quarn_test::capture;
using quarn_test::DebugLevel;
using quarn_test::lines;
using quarn_test::Output;
namespace memory = quarn::interfaces::memory;

// Adds up both transaction kinds that change a board, Write and Post, so a result of 0 shows that
// a refused value was sent in neither form. The tests below also expect exactly 1 here for an
// accepted value, because the verifying read-back is a Read and does not count.
size_t writesIn(const quarn_test::ByteMemory& mem) {
    return mem.addresses(memory::Write).size() + mem.addresses(memory::Post).size();
}

// --- construction, identity, lookup -------------------------------------------

TEST(BoardConnection, WithoutDeviceNodeTheLibraryIsBuiltAllTheSame) {
    // Declared outside the lambda so that the library outlives the capture of its constructor's
    // output and can be inspected afterwards.
    std::unique_ptr<vexQuarnLib> lib;
    // The constructor argument is the board number and becomes the end of the device path: 3 gives
    // /dev/datadev_3. The test relies on the machine having no such device node.
    Output output = capture([&] { lib.reset(new vexQuarnLib(3)); });
    // An error: through errlog, which prints it on the console's stderr.
    EXPECT_EQ("", output.out);
    EXPECT_EQ("Error opening /dev/datadev_3\n", output.err);
    EXPECT_EQ("/dev/datadev_3", lib->GetDevName());
    EXPECT_EQ("", lib->GetDrvVersion());
    EXPECT_EQ(quarn::Version::current(), lib->GetLibVersion());
    // A failed open leaves the descriptor at -1 while m_fConnected below is still true, so the
    // flag says nothing about whether the device was opened.
    EXPECT_EQ(-1, lib->m_fd);
    EXPECT_EQ(3u, lib->m_board);
    EXPECT_TRUE(lib->m_fConnected);

    // None of these calls may fail without a device. Only disconnect prints on stdout, and it does
    // so at each call: a second disconnect in a row is accepted and gives its line again.
    output = capture([&] {
        lib->connect();
        lib->disconnect();
        lib->disconnect();
        lib->ResetCounters();
    });
    EXPECT_EQ("vexQuarnLib::disconnect\nvexQuarnLib::disconnect\n", output.out);
}

// The numbers without a name are picked at the borders: 9 follows the last consecutive model, 127
// and 129 enclose Custom at 128, and 0xFFFFFFFF is the largest 32-bit value. A range check that is
// off by one fails here.
TEST(BoardConnection, ModelNames) {
    struct Case {
        unsigned int model;
        const char* name;
    } cases[] = {{0, "PyFunc"}, {1, "Bytes"},  {2, "UInt"},   {3, "Int"},      {4, "Bool"},
                 {5, "String"}, {6, "Float"},  {7, "Double"}, {8, "Fixed"},    {128, "Custom"},
                 {9, "Invalid"}, {127, "Invalid"}, {129, "Invalid"}, {0xFFFFFFFF, "Invalid"}};
    // EXPECT_STREQ compares the text; a plain EXPECT_EQ on two C strings would compare their
    // pointers.
    for (const Case& c : cases) EXPECT_STREQ(c.name, modelId2String(c.model)) << c.model;
}

TEST(VariableLookup, FindVarFormatsTheSuffixAfterTheRoot) {
    BoardFixture board(quarn_test::boardRegisterMap());
    VariablePtr found;
    Output output = capture([&] { found = board.lib->FindVar("Top.AxiVersion.FpgaVersion"); });
    ASSERT_TRUE(found);
    EXPECT_EQ("Top.AxiVersion.FpgaVersion", found->path());
    EXPECT_EQ("", output.out);

    // In this overload the first argument is the root and the format arguments belong to the
    // second one: 5u fills %u, and the result is appended to the root before the lookup.
    output = capture([&] { found = board.lib->FindVar(std::string("Top.AdcReadout[0]"), ".DelayAdcALane[%u]", 5u); });
    ASSERT_TRUE(found);
    EXPECT_EQ("Top.AdcReadout[0].DelayAdcALane[5]", found->path());
}

TEST(VariableLookup, MissingPathPrintsOneLineAndLeavesNoEntry) {
    BoardFixture board(quarn_test::boardRegisterMap());
    // Taken before the failing lookup, so that an entry created on the way and left behind shows
    // as a higher count.
    size_t before = board.lib->variableCount();
    VariablePtr found;
    Output output = capture([&] { found = board.lib->FindVar("Top.AdcReadout[%u]", 7u); });
    EXPECT_FALSE(found);
    EXPECT_EQ("vexQuarnLib::FindVar: Error finding Top.AdcReadout[7]\n", output.err);
    EXPECT_EQ(before, board.lib->variableCount());
    // The snapshot is keyed by full path. Asking for the exact path also catches an empty entry
    // that took the place of another one, which the count alone would miss.
    EXPECT_EQ(0u, board.lib->variableSnapshot().count("Top.AdcReadout[7]"));
}

TEST(VariableLookup, FormattedPartIsCutAt255Characters) {
    BoardFixture board(quarn_test::boardRegisterMap());
    // Of the 300 characters 255 survive and 45 are dropped. The limit holds for the formatted part
    // alone: the 5 characters of "Root." come on top, so the path searched for has 260.
    std::string longPart(300, 'x');
    Output output = capture([&] { board.lib->FindVar(std::string("Root."), "%s", longPart.c_str()); });
    std::string expected = "Root." + longPart.substr(0, 255);
    EXPECT_EQ("vexQuarnLib::FindVar: Error finding " + expected + "\n", output.err);
    // The shortened path is the one that was looked up, so it is the key under which a leftover
    // entry would appear.
    EXPECT_EQ(0u, board.lib->variableSnapshot().count(expected));
}

// --- reads ----------------------------------------------------------------------

TEST(RegisterRead, ReadsEachTypeAndTracesAtLevelSix) {
    BoardFixture board(quarn_test::boardRegisterMap());
    board.memory->poke(0x10, 0x12345678);
    // As a 32-bit pattern this is 4294967294 when taken as unsigned. The read into a long has to
    // widen the sign to give -2.
    board.memory->poke(0x20, 0xFFFFFFFE);  // Int32 -2
    board.memory->poke(0x30, 1);
    double d = 2.5;
    uint64_t dBits;
    // memcpy takes over the bit pattern of the double; a cast would convert 2.5 to the integer 2.
    std::memcpy(&dBits, &d, 8);
    board.memory->poke(0x38, dBits, 8);
    // The lowest byte is the first character: 0x68 is 'h', 0x65 'e', twice 0x6c 'l', 0x6f 'o'. The
    // upper three of the 8 bytes are zero and must not show up in the text that is read.
    board.memory->poke(0x40, 0x6f6c6c6568, 8);  // "hello"

    // Each start value differs from what its register holds, so a read that returns 0 without
    // storing anything is noticed.
    unsigned long u = 0;
    long i = 0;
    bool flag = false;
    double value = 0;
    std::string text;
    Output output = capture([&] {
        // The type of the second argument selects the conversion, which is why the five reads use
        // five different variable types.
        EXPECT_EQ(0, board.lib->readVarPath("Top.Reg.U32", u));
        EXPECT_EQ(0, board.lib->readVarPath("Top.Reg.I32", i));
        EXPECT_EQ(0, board.lib->readVarPath("Top.Reg.Flag", flag));
        EXPECT_EQ(0, board.lib->readVarPath("Top.Reg.D", value));
        EXPECT_EQ(0, board.lib->readVarPath("Top.Reg.Name", text));
    });
    EXPECT_EQ("", output.out);
    EXPECT_EQ(0x12345678u, u);
    EXPECT_EQ(-2, i);
    EXPECT_TRUE(flag);
    EXPECT_EQ(2.5, value);
    EXPECT_EQ("hello", text);

    // Raised only now, because the reads above must print nothing at the default level.
    DebugLevel trace(6);
    output = capture([&] { EXPECT_EQ(0, board.lib->readVarPath("Top.Reg.U32", u)); });
    // The type name comes from typeid at run time, since its spelling depends on the compiler. The
    // value is printed in decimal: 0x12345678 is 305419896.
    EXPECT_EQ(std::string("vexQuarnLib::readVarPath : Top.Reg.U32, typeid = ") +
                  typeid(unsigned long).name() + ", modelId = UInt32, valueRet = 305419896\n",
              output.out);
    output = capture([&] { EXPECT_EQ(0, board.lib->readVarPath("Top.Reg.D", value)); });
    EXPECT_EQ(std::string("vexQuarnLib::readVarPath : Top.Reg.D, typeid = ") + typeid(double).name() +
                  ", modelId = Double64, valueRet = 2.5\n",
              output.out);
}

TEST(RegisterRead, MissingPathFailsWithoutTraceAndKeepsTheValue) {
    BoardFixture board(quarn_test::boardRegisterMap());
    // At level six a successful read prints a trace line, so the empty stdout below shows that the
    // lookup failure returns before the trace.
    DebugLevel trace(6);
    // A recognisable value that must survive: the caller's variable is left alone when the read
    // fails.
    long value = 42;
    Output output = capture([&] { EXPECT_EQ(-1, board.lib->readVarPath("Top.Missing", value)); });
    EXPECT_EQ("vexQuarnLib::readVarPath error: Top.Missing not found!\n", output.err);
    EXPECT_EQ("", output.out);
    EXPECT_EQ(42, value);
}

TEST(RegisterRead, AMissingPathReadAtEveryScanIsReportedOncePerPeriod) {
    // A record whose path names no register fails at every scan: each read
    // fails, but the console gets the first line, then the rest counted.
    BoardFixture board(quarn_test::boardRegisterMap());
    long value = 0;
    int failures = 0;
    Output output = capture([&] {
        for (int scan = 0; scan < 1000; ++scan)
            if (board.lib->readVarPath("Top.Missing", value) == -1) ++failures;
    });
    // Holding back the repeated line affects the console only. The caller still gets -1 for each
    // of the 1000 reads.
    EXPECT_EQ(1000, failures);
    // Reads a second apart from the first would print again; on a loaded
    // machine the loop may span one such period.
    EXPECT_LE(quarn_test::lines(output.err).size(), 3u) << output.err.substr(0, 2000);
    // The first failure has to be printed at once and in full, so its line stands at position 0 of
    // the captured text. Only the repeats are held back.
    EXPECT_EQ(0u, output.err.find("vexQuarnLib::readVarPath error: Top.Missing not found!\n"))
        << output.err.substr(0, 2000);
}

TEST(RegisterRead, FailedReadNamesThePathOrTheIdentifier) {
    BoardFixture board(quarn_test::boardRegisterMap());
    // Refuses reads and nothing else. The lookup still succeeds, so the error comes from the
    // transaction and not from a missing path.
    board.memory->setFailWhen([](uint32_t type, uint64_t) { return type == memory::Read; });
    struct Case {
        const char* path;
        std::string prefix;  // the line up to the error text
    } cases[] = {
        {"Top.Reg.U32", "vexQuarnLib::readVarPath Top.Reg.U32 quarn error: "},
        {"Top.Board.Identifier",
         "vexQuarnLib::readVarPath Top.Board.Identifier quarn error from Top.Board.Identifier: "},
        {"Top.Sfp[0].Identifier",
         "vexQuarnLib::readVarPath Top.Sfp[0].Identifier quarn error from SFP Top.Sfp[0].Identifier: "},
    };
    // The three paths take three forms of the message: a plain register, a path ending in
    // Identifier, and an Identifier below an Sfp node, which adds the word SFP. The status and the
    // untouched value are the same for all of them.
    for (const Case& c : cases) {
        unsigned long value = 77;
        Output output = capture([&] { EXPECT_EQ(-1, board.lib->readVarPath(c.path, value)); });
        std::vector<std::string> printed = lines(output.err);
        ASSERT_EQ(1u, printed.size()) << output.err;
        // Only the start of the line is fixed. The error text that follows comes from the failed
        // transaction, so it is searched for the reason given by the memory and for the closing
        // exclamation mark.
        EXPECT_EQ(c.prefix, printed[0].substr(0, c.prefix.size())) << printed[0];
        EXPECT_NE(std::string::npos, printed[0].find("ByteMemory: refused transaction")) << printed[0];
        EXPECT_EQ('!', printed[0].back());
        EXPECT_EQ(77u, value) << c.path;
    }
}

// --- verified writes ----------------------------------------------------------

TEST(RegisterWrite, StatusAndLinesByDebugLevel) {
    // None leaves the board as it is, MaskBits makes it store something other than what was sent,
    // and the other two refuse one direction of transfer. Together they lead to the statuses 0, -2
    // and -1.
    enum Fault { None, MaskBits, FailWrite, FailReadBack };
    struct Case {
        const char* name;
        const char* path;
        unsigned long value;
        Fault fault;
        int level;
        // 0 means written and verified, or written to a register that cannot be read; -2 means
        // that the read-back differs; -1 means that the write or its read-back failed.
        int status;
        std::string out;  // "" for none; a prefix for error lines ending in the error text
        bool prefixOnly;
    } cases[] = {
        {"kept, level 0", "Top.Reg.U32", 5, None, 0, 0, "", false},
        {"kept, level 3", "Top.Reg.U32", 5, None, 3, 0,
         "vexQuarnLib::writeVarPath: Top.Reg.U32, setValue=5, getValue=5\n", false},
        {"masked, level 0", "Top.Reg.U32", 0xFF, MaskBits, 0, -2,
         "vexQuarnLib::writeVarPath: Top.Reg.U32, setValue=255, Error getValue=15\n", false},
        {"write only, level 3", "Top.Reg.WO", 9, None, 3, 0, "", false},
        {"set fails", "Top.Reg.U32", 5, FailWrite, 0, -1, "vexQuarnLib::writeVarPath error: ", true},
        // Nothing verified: the write failed, and the line names the register.
        {"read-back fails", "Top.Reg.U32", 5, FailReadBack, 0, -1,
         "vexQuarnLib::writeVarPath error: Top.Reg.U32 read-back failed: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, so that neither a fault nor a stored value carries over to
        // the next one.
        BoardFixture board(quarn_test::boardRegisterMap());
        // The register takes only the low four bits: 0xFF (255) is stored as 0x0F, the read-back
        // gives 15, and the status is -2.
        if (c.fault == MaskBits) board.memory->keepBits(0x10, 0x0F);
        if (c.fault == FailWrite)
            board.memory->setFailWhen([](uint32_t type, uint64_t) { return type == memory::Write; });
        // The write itself goes through here and only the verification fails. That counts as -1,
        // not as -2, because there is no value to compare with.
        if (c.fault == FailReadBack)
            board.memory->setFailWhen([](uint32_t type, uint64_t) { return type == memory::Read; });
        DebugLevel level(c.level);
        // 99 is not a status of the write path, so a call that never assigned one cannot pass.
        int status = 99;
        Output output = capture([&] { status = board.lib->writeVarPath(c.path, c.value); });
        EXPECT_EQ(c.status, status);
        // Traces on stdout, errors through errlog on stderr: the console shows both.
        const std::string console = output.out + output.err;
        if (c.prefixOnly) {
            std::vector<std::string> printed = lines(console);
            ASSERT_EQ(1u, printed.size()) << console;
            EXPECT_EQ(c.out, printed[0].substr(0, c.out.size())) << printed[0];
        } else {
            EXPECT_EQ(c.out, console);
        }
        // A write-only register must not be read, not even to verify. That is why no
        // setValue/getValue line appears at level 3, and why the stored 9 is checked in the memory
        // itself.
        if (std::string(c.path) == "Top.Reg.WO") {
            EXPECT_TRUE(board.memory->addresses(memory::Read).empty());
            EXPECT_EQ(9u, board.memory->peek(0x4C));
        }
    }
}

TEST(RegisterWrite, TraceAtLevelSix) {
    BoardFixture board(quarn_test::boardRegisterMap());
    DebugLevel trace(6);
    Output output = capture([&] { EXPECT_EQ(0, board.lib->writeVarPath("Top.Reg.U32", 7ul)); });
    std::string t = typeid(unsigned long).name();
    // Level six puts three lines before the read-back line that level 3 already prints. The order
    // is part of the expectation: value type, register model, register layout, and the comparison
    // last.
    EXPECT_EQ("vexQuarnLib::writeVarPath: Top.Reg.U32 is uint64_t\n"
              "vexQuarnLib::writeVarPath: Top.Reg.U32, typeid = " + t +
                  ", modelId = UInt32, value = 7\n"
                  "Top.Reg.U32 type is UInt, nBits 32, byteSize 4!\n"
                  "vexQuarnLib::writeVarPath: Top.Reg.U32, setValue=7, getValue=7\n",
              output.out);

    // Only unsigned 64-bit writes say "is uint64_t".
    output = capture([&] { EXPECT_EQ(0, board.lib->writeVarPath("Top.Reg.I32", -7l)); });
    EXPECT_EQ(std::string::npos, output.out.find("is uint64_t")) << output.out;
    // The same lines as above without the "is uint64_t" one: four less one gives 3.
    EXPECT_EQ(3u, lines(output.out).size()) << output.out;

    // Level 5 is one below the trace, so only the setValue/getValue line is left.
    DebugLevel quiet(5);
    output = capture([&] { EXPECT_EQ(0, board.lib->writeVarPath("Top.Reg.U32", 8ul)); });
    EXPECT_EQ("vexQuarnLib::writeVarPath: Top.Reg.U32, setValue=8, getValue=8\n", output.out);
}

TEST(RegisterWrite, EmptyHandleAndMissingPath) {
    BoardFixture board(quarn_test::boardRegisterMap());
    Output output = capture([&] {
        // An empty handle has no path to report, hence its own message. The double here and the
        // bool below also take the failure through two further value types.
        EXPECT_EQ(-1, board.lib->writeVarPath(VariablePtr(), 1.0));
        EXPECT_EQ(-1, board.lib->writeVarPath("Top.Missing", true));
    });
    EXPECT_EQ("vexQuarnLib::writeVarPath error: Invalid VariablePtr!\n"
              "vexQuarnLib::writeVarPath error: Top.Missing not found!\n",
              output.err);
    // Both calls return before any transaction is started.
    EXPECT_EQ(0u, writesIn(*board.memory));
}

// A value written with its sign widened to 64 bits (a longout's -1 to an
// unsigned register) is the register's own value: it reads back equal within
// the register's width, for every integer width.
TEST(RegisterWrite, ReadBackIsComparedWithinTheRegisterWidth) {
    struct Case {
        const char* path;
        uint64_t address;
        uint32_t bytes;
        // Signed and unsigned writes are checked apart because they reach the comparison with
        // different upper bits in the value read back.
        bool asSigned;     // written as signed (long) or unsigned (unsigned long)
        int64_t value;
        // The register's own bits of the value: INT32_MIN widened to 64 bits is
        // 0xFFFFFFFF80000000, of which a 32-bit register keeps 0x80000000. The 5-bit lane keeps
        // 0x1F of -1 and 0x10 of -16.
        uint64_t stored;
    } cases[] = {
        {"Top.Reg.U32", 0x10, 4, false, -1, 0xFFFFFFFF},
        {"Top.Reg.U32", 0x10, 4, true, -1, 0xFFFFFFFF},
        {"Top.Reg.U32", 0x10, 4, false, INT32_MIN, 0x80000000},
        {"Top.Reg.U64", 0x18, 8, false, -1, 0xFFFFFFFFFFFFFFFFull},
        {"Top.Reg.I32", 0x20, 4, true, -1, 0xFFFFFFFF},
        {"Top.Reg.I64", 0x28, 8, true, INT64_MIN, 0x8000000000000000ull},
        {"Top.AdcReadout[0].DelayAdcALane[5]", 0x58, 1, false, -1, 0x1F},
        {"Top.AdcReadout[0].DelayAdcALane[5]", 0x58, 1, true, -16, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.asSigned ? " signed " : " unsigned ") +
                     std::to_string(c.value));
        BoardFixture board(quarn_test::boardRegisterMap());
        int status = 99;
        Output output = capture([&] {
            // The cast decides which value type is written. As unsigned long, -1 becomes 2^64 - 1,
            // far above the range of UInt32, yet it has to be accepted as a widened sign.
            status = c.asSigned ? board.lib->writeVarPath(c.path, static_cast<long>(c.value))
                                : board.lib->writeVarPath(c.path,
                                                          static_cast<unsigned long>(c.value));
        });
        EXPECT_EQ(0, status);
        EXPECT_EQ("", output.out);
        // The lane is peeked as a whole byte, so the expected 0x1F also shows that the three bits
        // above the field stay clear.
        EXPECT_EQ(c.stored, board.memory->peek(c.address, c.bytes));
    }
    // Bits the register really keeps differently still differ.
    BoardFixture board(quarn_test::boardRegisterMap());
    // The mask applies to the byte at 0x10 alone. Of 0xFFFFFFFF the board keeps 0xFFFFFF0F, which
    // is the 4294967055 printed below, and this differs from -1 even within 32 bits.
    board.memory->keepBits(0x10, 0x0F);
    Output output;
    output = capture([&] { EXPECT_EQ(-2, board.lib->writeVarPath("Top.Reg.U32", -1l)); });
    EXPECT_EQ("vexQuarnLib::writeVarPath: Top.Reg.U32, setValue=-1, Error getValue=4294967055\n",
              output.err);
}

// A value the register cannot hold is refused before anything is written:
// through every value type of the write path and through setVariable.
TEST(RegisterWrite, ValuesBeyondTheRegisterWidthAreRefusedUnwritten) {
    struct Case {
        const char* what;
        // A callable for each case, since the C++ type of the value is part of what is tested. The
        // setVariable cases hand back -1 themselves, so for them the message and the write count
        // decide.
        std::function<int(vexQuarnLib&)> write;  // the write's status
        // The number is printed as the caller gave it, not as the register would have cut it: 2^32
        // appears as 4294967296 and not as 0.
        std::string out;
    } cases[] = {
        {"2^32 to UInt32", [](vexQuarnLib& l) { return l.writeVarPath("Top.Reg.U32", 4294967296ul); },
         "vexQuarnLib::writeVarPath error: 4294967296 does not fit Top.Reg.U32 (UInt32), "
         "nothing written!\n"},
        {"below -2^31 to UInt32", [](vexQuarnLib& l) { return l.writeVarPath("Top.Reg.U32", -2147483649l); },
         "vexQuarnLib::writeVarPath error: -2147483649 does not fit Top.Reg.U32 (UInt32), "
         "nothing written!\n"},
        {"2^31 to Int32", [](vexQuarnLib& l) { return l.writeVarPath("Top.Reg.I32", 2147483648l); },
         "vexQuarnLib::writeVarPath error: 2147483648 does not fit Top.Reg.I32 (Int32), "
         "nothing written!\n"},
        {"32 to UInt5", [](vexQuarnLib& l) { return l.writeVarPath("Top.AdcReadout[0].DelayAdcALane[5]", 32ul); },
         "vexQuarnLib::writeVarPath error: 32 does not fit Top.AdcReadout[0].DelayAdcALane[5] "
         "(UInt5), nothing written!\n"},
        {"double 2^32 to UInt32", [](vexQuarnLib& l) { return l.writeVarPath("Top.Reg.U32", 4294967296.0); },
         "vexQuarnLib::writeVarPath error: 4294967296 does not fit Top.Reg.U32 (UInt32), "
         "nothing written!\n"},
        {"double NaN to UInt32", [](vexQuarnLib& l) { return l.writeVarPath("Top.Reg.U32", std::nan("")); },
         "vexQuarnLib::writeVarPath error: nan does not fit Top.Reg.U32 (UInt32), "
         "nothing written!\n"},
        {"setVariable 2^32 to UInt32",
         [](vexQuarnLib& l) { l.setVariable("Top.Reg.U32", 4294967296.0); return -1; },
         "vexQuarnLib::setVariable error: 4294967296 does not fit Top.Reg.U32 (UInt32), "
         "nothing written!\n"},
        {"setVariable 2^31 to Int32",
         [](vexQuarnLib& l) { l.setVariable("Top.Reg.I32", 2147483648.0); return -1; },
         "vexQuarnLib::setVariable error: 2147483648 does not fit Top.Reg.I32 (Int32), "
         "nothing written!\n"},
        {"setVariable 32 to UInt5",
         [](vexQuarnLib& l) { l.setVariable("Top.AdcReadout[0].DelayAdcALane[5]", 32.0); return -1; },
         "vexQuarnLib::setVariable error: 32 does not fit Top.AdcReadout[0].DelayAdcALane[5] "
         "(UInt5), nothing written!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardFixture board(quarn_test::boardRegisterMap());
        int status = 99;
        Output output = capture([&] { status = c.write(*board.lib); });
        EXPECT_EQ(-1, status);
        EXPECT_EQ(c.out, output.err);
        // The range check has to come before the transaction. Writing first would leave a cut
        // value on the board, such as 0 for 2^32.
        EXPECT_EQ(0u, writesIn(*board.memory));
    }

    // The edges of each range are written.
    struct Edge {
        const char* path;
        double value;
    } edges[] = {
        {"Top.Reg.U32", 4294967295.0}, {"Top.Reg.U32", -2147483648.0},
        {"Top.Reg.I32", 2147483647.0}, {"Top.Reg.I32", -2147483648.0},
        {"Top.AdcReadout[0].DelayAdcALane[5]", 31.0},
    };
    for (const Edge& e : edges) {
        BoardFixture board(quarn_test::boardRegisterMap());
        Output output = capture([&] { board.lib->setVariable(e.path, e.value); });
        EXPECT_EQ("", output.out) << e.path << " <- " << e.value;
        EXPECT_EQ(1u, writesIn(*board.memory)) << e.path << " <- " << e.value;
    }
}

// A number typed for a register is written only when it means a value of
// it: 0 or 1 for a flag, a whole number in range for an integer register,
// NaN and infinities for a floating-point register only.
TEST(SetVariable, OnlyMeaningfulValuesAreWritten) {
    // The message depends on the register as well as on the value: NaN is "not a flag value" for
    // Bool1 but "not a finite number" for UInt32. Some values would look valid after a conversion:
    // 0.4, -0.5 and 1e-300 truncate to 0, and the low 32 bits of 4294967296 are 0. The check
    // therefore has to see the double itself.
    struct Refused {
        const char* path;
        double value;
        const char* message;
    } refused[] = {
        {"Top.Reg.Flag", std::nan(""), "nan is not a flag value (0, 1, True or False) for Top.Reg.Flag (Bool1)"},
        {"Top.Reg.Flag", -1, "-1 is not a flag value (0, 1, True or False) for Top.Reg.Flag (Bool1)"},
        {"Top.Reg.Flag", 0.4, "0.4 is not a flag value (0, 1, True or False) for Top.Reg.Flag (Bool1)"},
        {"Top.Reg.Flag", 2, "2 is not a flag value (0, 1, True or False) for Top.Reg.Flag (Bool1)"},
        {"Top.Reg.Flag", 4294967296.0,
         "4294967296 is not a flag value (0, 1, True or False) for Top.Reg.Flag (Bool1)"},
        {"Top.Reg.U32", 1.5, "1.5 is not a whole number for Top.Reg.U32 (UInt32)"},
        {"Top.Reg.U32", -0.5, "-0.5 is not a whole number for Top.Reg.U32 (UInt32)"},
        {"Top.Reg.I32", 1.5, "1.5 is not a whole number for Top.Reg.I32 (Int32)"},
        {"Top.Reg.U64", 1e-300, "1e-300 is not a whole number for Top.Reg.U64 (UInt64)"},
        {"Top.Reg.U32", std::nan(""), "nan is not a finite number for Top.Reg.U32 (UInt32)"},
        {"Top.Reg.I32", -INFINITY, "-inf is not a finite number for Top.Reg.I32 (Int32)"},
        {"Top.Reg.Fix", INFINITY, "inf is not a finite number for Top.Reg.Fix (Fixed32)"},
        {"Top.Reg.F", 1e300, "1e+300 does not fit Top.Reg.F (Float32)"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        BoardFixture board(quarn_test::boardRegisterMap());
        int status = 99;
        Output output = capture([&] { status = board.lib->setVariable(r.path, r.value); });
        EXPECT_EQ(-1, status);
        // Both streams are joined, so the message must be the only output, wherever it is printed.
        EXPECT_EQ(std::string("vexQuarnLib::setVariable error: ") + r.message + ", nothing written!\n",
                  output.out + output.err);
        EXPECT_EQ(0u, writesIn(*board.memory));
    }

    // The accepted counterparts: both flag values, a negative number for an unsigned register, and
    // NaN and the infinities where the register is floating point. 2.5 is a multiple of the Fixed
    // register's step and is kept exactly.
    struct Written {
        const char* path;
        double value;
    } written[] = {
        {"Top.Reg.Flag", 0}, {"Top.Reg.Flag", 1}, {"Top.Reg.U32", 3},
        {"Top.Reg.U32", -1}, {"Top.Reg.I32", -7}, {"Top.Reg.F", std::nan("")},
        {"Top.Reg.F", INFINITY}, {"Top.Reg.D", -INFINITY}, {"Top.Reg.D", 1e300},
        {"Top.Reg.Fix", 2.5},
    };
    for (const Written& w : written) {
        BoardFixture board(quarn_test::boardRegisterMap());
        int status = 99;
        Output output = capture([&] { status = board.lib->setVariable(w.path, w.value); });
        EXPECT_EQ(0, status) << w.path << " <- " << w.value << "\n" << output.out;
        EXPECT_EQ(1u, writesIn(*board.memory)) << w.path << " <- " << w.value;
    }
}

// NaN compares unequal to itself, so a plain == in the verification would report -2 for a correct
// write. Both value types go to both registers, which also covers a double NaN narrowed to Float32
// and a float NaN widened to Double64.
TEST(RegisterWrite, NaNReadsBackAsTheNaNWritten) {
    for (const char* path : {"Top.Reg.F", "Top.Reg.D"}) {
        BoardFixture board(quarn_test::boardRegisterMap());
        int doubleStatus = 99;
        int floatStatus = 99;
        Output output = capture([&] {
            doubleStatus = board.lib->writeVarPath(path, std::nan(""));
            floatStatus = board.lib->writeVarPath(path, std::nanf(""));
        });
        EXPECT_EQ(0, doubleStatus) << path;
        EXPECT_EQ(0, floatStatus) << path;
        EXPECT_EQ("", output.out) << path;
    }
}

// --- a board that stops answering ------------------------------------------------

// The first timeout takes the board offline; from then on access by path
// fails at once without reaching the board, until the board library's own
// probe finds it answering again (no command, no record needed).
TEST(BoardOffline, ATimeoutTakesTheBoardOfflineUntilAProbeFindsItAnswering) {
    BoardFixture board(quarn_test::boardRegisterMap());
    epicsEvent answersAgain;
    // The listener hears both changes of state. Only the return online signals the event;
    // otherwise the change to offline would already satisfy the wait further down.
    board.lib->availability().addListener([&answersAgain](bool online) {
        if (online) answersAgain.signal();
    });
    // From here on transactions get no answer, so the next read runs into its timeout instead of
    // an immediate refusal.
    board.memory->setSilent(true);
    unsigned long value = 7;
    Output output = capture([&] { EXPECT_EQ(-1, board.lib->readVarPath("Top.Reg.U32", value)); });
    EXPECT_EQ(7ul, value);
    EXPECT_FALSE(board.lib->availability().online());
    // Two lines in this order: the failed read with its path, then the notice that the board as a
    // whole has stopped answering.
    ASSERT_EQ(2u, lines(output.err).size()) << output.err;
    EXPECT_NE(std::string::npos, lines(output.err)[0].find("Top.Reg.U32 quarn error: ")) << output.err;
    EXPECT_EQ(0u, lines(output.err)[1].find("vexQuarnLib: board 9 stopped answering (")) << output.err;

    // While offline nothing is sent: reads and writes fail at once, and the
    // repeated line is printed once.
    board.memory->clearLog();
    // Six accesses give one line: the first read reports the state, and neither the later reads
    // nor the writes add a line of their own.
    output = capture([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(-1, board.lib->readVarPath("Top.Reg.U32", value));
            EXPECT_EQ(-1, board.lib->writeVarPath("Top.Reg.U32", 5ul));
        }
    });
    EXPECT_EQ((std::vector<std::string>{
                  "vexQuarnLib::readVarPath error: Top.Reg.U32 not accessed, board 9 is not "
                  "answering!"}),
              lines(output.err));
    // Only the address of Top.Reg.U32, 0x10, is ruled out. The log may hold other accesses,
    // because the library's probe keeps trying to reach the board during this time.
    for (const auto& access : board.memory->log())
        EXPECT_NE(0x10u, access.address) << "a record's access reached the silent board";

    board.memory->setSilent(false);
    // The wait ends as soon as the listener signals; 30 seconds is only the upper limit. It is an
    // ASSERT because the write below makes sense only once the board is online.
    ASSERT_TRUE(answersAgain.wait(30.0)) << "the probe did not find the board answering";
    EXPECT_TRUE(board.lib->availability().online());
    output = capture([&] { EXPECT_EQ(0, board.lib->writeVarPath("Top.Reg.U32", 5ul)); });
    EXPECT_EQ("", output.out);
    EXPECT_EQ(5u, board.memory->peek(0x10));
}

// --- setVariable ----------------------------------------------------------------

TEST(SetVariable, ConvertsToTheRegisterModel) {
    // Top.Reg.F receives the double 0.1 but stores a float, so the expected bits are taken from
    // 0.1f, the value after narrowing.
    float f = 0.1f;
    uint32_t fBits;
    std::memcpy(&fBits, &f, 4);
    double d = -2.75;
    uint64_t dBits;
    std::memcpy(&dBits, &d, 8);
    // 9223372036854777856 is 2^63 + 2048, the next double above 2^63, stored as
    // 0x8000000000000800. It lies beyond the signed 64-bit range, so a conversion by way of a
    // signed integer would not give this result.
    struct Case {
        const char* path;
        double value;
        uint64_t stored;  // register bytes afterwards
        uint32_t bytes;
        std::string out;
    } cases[] = {
        // -1 passes all 64 bits set; a 32-bit register keeps 32 of them, and
        // reads back equal within its width.
        {"Top.Reg.U32", -1.0, 0xFFFFFFFF, 4, ""},
        {"Top.Reg.U64", -1.0, 0xFFFFFFFFFFFFFFFFull, 8, ""},
        {"Top.Reg.U64", 9223372036854777856.0, 0x8000000000000800ull, 8, ""},
        {"Top.Reg.I32", -1.0, 0xFFFFFFFF, 4, ""},
        {"Top.Reg.I64", -3.0, 0xFFFFFFFFFFFFFFFDull, 8, ""},
        {"Top.Reg.Flag", 1.0, 1, 1, ""},
        {"Top.Reg.F", 0.1, fBits, 4, ""},
        {"Top.Reg.D", -2.75, dBits, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " <- " + std::to_string(c.value));
        BoardFixture board(quarn_test::boardRegisterMap());
        // Clears the flag first, so that the 1 found after the Flag case can only come from the
        // write.
        board.memory->poke(0x30, 0);
        Output output = capture([&] { board.lib->setVariable(c.path, c.value); });
        EXPECT_EQ(c.out, output.out);
        uint64_t address = 0;
        // Takes the address from the same table the board is built from, so the cases need only
        // the path and follow a changed layout.
        for (const auto& r : quarn_test::kBoardRegisters)
            if (std::string(r.path) == c.path) address = r.address;
        EXPECT_EQ(c.stored, board.memory->peek(address, c.bytes));
    }

    BoardFixture board(quarn_test::boardRegisterMap());
    board.memory->poke(0x30, 1);
    // The overload with two parts joins root and suffix to Top.Reg.Flag. The flag starts at 1
    // here, so this also covers the way back to 0.
    capture([&] { board.lib->setVariable("Top.Reg.", "Flag", 0.0); });
    EXPECT_EQ(0u, board.memory->peek(0x30, 1));
}

// 2^64 and 2^63 are the first doubles above the unsigned and the signed range, and -1e19 lies
// below -2^63. Converting such a double to an integer is undefined in C++, so the check must be
// made on the double, before the conversion.
TEST(SetVariable, RefusesValuesOutsideTheIntegerRange) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* path;
        double value;
        const char* printed;
    } cases[] = {
        {"Top.Reg.U64", std::nan(""), "nan is not a finite number for"},
        {"Top.Reg.U64", inf, "inf is not a finite number for"},
        {"Top.Reg.U64", -inf, "-inf is not a finite number for"},
        {"Top.Reg.U64", 18446744073709551616.0, "18446744073709551616 does not fit"},
        {"Top.Reg.U64", -1e19, "-10000000000000000000 does not fit"},
        {"Top.Reg.I64", std::nan(""), "nan is not a finite number for"},
        {"Top.Reg.I64", 9223372036854775808.0, "9223372036854775808 does not fit"},
        {"Top.Reg.I64", -1e19, "-10000000000000000000 does not fit"},
    };
    for (const Case& c : cases) {
        BoardFixture board(quarn_test::boardRegisterMap());
        Output output = capture([&] { board.lib->setVariable(c.path, c.value); });
        std::string model = std::string(c.path) == "Top.Reg.U64" ? "UInt64" : "Int64";
        EXPECT_EQ(std::string("vexQuarnLib::setVariable error: ") + c.printed + " " +
                      c.path + " (" + model + "), nothing written!\n",
                  output.err);
        EXPECT_EQ(0u, writesIn(*board.memory)) << c.path << " " << c.printed;
    }
}

TEST(SetVariable, UnsupportedModelsFixedAndMissingPaths) {
    BoardFixture board(quarn_test::boardRegisterMap());
    // Starts at 0, the status of success, so that the -1 expected below must come from the call.
    int status = 0;
    Output output = capture([&] { status = board.lib->setVariable("Top.Reg.Name", 1.0); });
    EXPECT_EQ("vexQuarnLib::setVariable error: Type String64 not supported.", output.err);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(0u, writesIn(*board.memory));

    // A Fixed register (4 fraction bits) takes the value rounded to its
    // step, so that the verified read-back compares equal.
    struct Fixed {
        double value;
        uint32_t raw;
    } fixed[] = {{1.0, 0x10}, {-2.5, 0xFFFFFFD8}, {0.3, 0x5}, {0.0625, 0x1}};
    for (const Fixed& f : fixed) {
        output = capture([&] { status = board.lib->setVariable("Top.Reg.Fix", f.value); });
        EXPECT_EQ("", output.out) << f.value;
        // For 0.3 the read-back is 0.3125. The status is 0 only because the comparison is made
        // with the rounded value and not with the number passed in.
        EXPECT_EQ(0, status) << f.value;
        EXPECT_EQ(f.raw, board.memory->peek(0x48)) << f.value;
    }
    output = capture([&] { status = board.lib->setVariable("Top.Reg.Fix", std::nan("")); });
    EXPECT_EQ(-1, status);
    EXPECT_NE(std::string::npos, output.err.find("nothing written")) << output.err;

    // A path that names no register: the line as before, then the nearest
    // path on a line of its own; no entry is left behind.
    size_t before = board.lib->variableCount();
    // The Fixed writes above are still in the log; without this the count of 0 at the end would
    // fail.
    board.memory->clearLog();
    // Root and suffix join to Top.Reg.U3, one character short of Top.Reg.U32, which is therefore
    // the path suggested. The suggestion is only printed: the call still returns -1 and writes
    // nothing.
    output = capture([&] { status = board.lib->setVariable("Top.Reg", ".U3", 1.0); });
    EXPECT_EQ("vexQuarnLib error: Top.Reg.U3 not found!\n"
              "vexQuarnLib: did you mean Top.Reg.U32?\n",
              output.err);
    EXPECT_EQ(-1, status);
    EXPECT_EQ(before, board.lib->variableCount());
    EXPECT_EQ(0u, writesIn(*board.memory));
}

}  // namespace
