// Variable reports, dump files, configuration value files and a save and
// restore through both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarn/interfaces/memory/Transaction.h"

#include "BoardRegisters.h"
#include "ModuleFixtures.h"

namespace {

using quarn_test::AddressMapText;
using quarn_test::BoardFixture;
using quarn_test::capture;
using quarn_test::DebugLevel;
using quarn_test::MapRow;
using quarn_test::Output;
namespace memory = quarn::interfaces::memory;

using quarn_test::fileText;
using quarn_test::tempFile;

// The defaults describe a plain 32-bit read-write register of model 2, which the listing prints as
// UInt32, so callers spell out only what differs. For example, reg("Top.D", 0x20, 4, 1) gives a
// one-bit entry that is listed as Bool1.
MapRow reg(const std::string& path, uint64_t address, uint32_t model = 2, uint32_t bits = 32,
           const char* mode = "RW") {
    MapRow row;
    row.path = path;
    row.address = address;
    row.model = model;
    row.bits = bits;
    row.mode = mode;
    return row;
}

// --- showVariableList -----------------------------------------------------------

TEST(VariableList, ListsEveryEntryInPathOrder) {
    AddressMapText map;
    map.add(reg("Top.A", 0x0)).add(reg("Top.C", 0x10, 3)).add(reg("Top.D", 0x20, 4, 1));
    BoardFixture board(map.text());
    // A failed lookup leaves no entry for the listing to trip over; each
    // entry shows its model number directly followed by its bit total, and
    // the verbose listing names the model on a line of its own.
    EXPECT_FALSE(board.lib->getVariable("Top.B"));
    Output output = capture([&] { board.lib->showVariableList(false); });
    EXPECT_EQ("vexQuarnLib::showVariableList: 3 variables\n"
              "Top.A Type 232\n"
              "Top.C Type 332\n"
              "Top.D Type 41\n",
              output.out);
    output = capture([&] { board.lib->showVariableList(true); });
    EXPECT_EQ("vexQuarnLib::showVariableList: 3 variables\n"
              "Top.A Type 232\n    UInt32\n"
              "Top.C Type 332\n    Int32\n"
              "Top.D Type 41\n    Bool1\n",
              output.out);

    BoardFixture empty(AddressMapText().text());
    output = capture([&] { empty.lib->showVariableList(false); });
    EXPECT_EQ("vexQuarnLib::showVariableList Error: Quarn VariableList is empty!\n", output.err);
}

// --- showVariable -----------------------------------------------------------------

TEST(ShowVariable, PrintsByValueModel) {
    BoardFixture board(quarn_test::boardRegisterMap());
    board.memory->poke(0x10, 5);
    board.memory->poke(0x20, 0xFFFFFFFE);
    board.memory->poke(0x30, 1);
    float f = 0.5f;
    uint32_t fBits;
    std::memcpy(&fBits, &f, 4);
    board.memory->poke(0x34, fBits);
    double d = 2.5;
    uint64_t dBits;
    std::memcpy(&dBits, &d, 8);
    board.memory->poke(0x38, dBits, 8);
    board.memory->poke(0x40, 0x6f6c6c6568, 8);  // "hello"
    board.memory->poke(0x48, 0x28);              // 2.5 with 4 fraction bits

    struct Case {
        const char* path;
        bool verbose;
        const char* out;
    } cases[] = {
        {"Top.Reg.U32", true, "UInt32: Top.Reg.U32: 5\n"},
        {"Top.Reg.U32", false, "Top.Reg.U32: 5\n"},
        {"Top.Reg.I32", false, "Top.Reg.I32: -2\n"},
        {"Top.Reg.Flag", true, "Bool1: Top.Reg.Flag: True\n"},
        {"Top.Reg.Name", false, "Top.Reg.Name: 'hello'\n"},
        {"Top.Reg.D", false, "Top.Reg.D: 2.500000\n"},
        {"Top.Reg.F", true, "Float32: Top.Reg.F: 0.500000\n"},
        {"Top.Reg.Fix", false, "Top.Reg.Fix: 2.500000\n"},
        {"Top.Reg.Flags", true, "vexQuarnLib error: Top.Reg.Flags not found!\n"
                                "vexQuarnLib: did you mean Top.Reg.Flag?\n"},
    };
    for (const Case& c : cases) {
        Output output = capture([&] { board.lib->showVariable(c.path, c.verbose); });
        // Values on stdout, errors through errlog: the console shows both.
        EXPECT_EQ(c.out, output.out + output.err) << c.path;
    }

    board.memory->poke(0x30, 0);
    Output output = capture([&] { board.lib->showVariable("Top.Reg.Flag", false); });
    EXPECT_EQ("Top.Reg.Flag: False\n", output.out);
}

TEST(ShowVariable, ReadFailureIsPrintedAfterThePrefix) {
    BoardFixture board(quarn_test::boardRegisterMap());
    board.memory->setFailWhen([](uint32_t type, uint64_t) { return type == memory::Read; });
    Output output = capture([&] { board.lib->showVariable("Top.Reg.U32", true); });
    std::string prefix = "UInt32: ShowVexVariable error: ";
    EXPECT_EQ("", output.out) << "the model prefix goes with the error line";
    EXPECT_EQ(prefix, output.err.substr(0, prefix.size())) << output.err;
    EXPECT_NE(std::string::npos, output.err.find("ByteMemory: refused transaction")) << output.err;
    EXPECT_EQ("!\n", output.err.substr(output.err.size() - 2));
}

// --- dumpVariables ------------------------------------------------------------------

struct DumpBoard {
    // R0 to R9 sit 0x10 apart and hold 100 to 109, so each dumped value identifies its register.
    // map() is static because it runs in the initializer, before board exists.
    DumpBoard() : board(map()) {
        for (int i = 0; i < 10; ++i) board.memory->poke(0x10 * i, 100 + i);
    }
    static std::string map() {
        AddressMapText text;
        // Every third register is read-only: R0, R3, R6 and R9. That leaves six writable ones, the
        // number a writable-only dump must report.
        for (int i = 0; i < 10; ++i)
            text.add(reg("Top.R" + std::to_string(i), 0x10 * i, 2, 32, i % 3 == 0 ? "RO" : "RW"));
        return text.text();
    }
    // The dump texts of the registers whose number passes `select`.
    std::string expected(const std::function<bool(int)>& select) {
        std::string text;
        for (int i = 0; i < 10; ++i)
            if (select(i)) {
                char line[32];
                // Values are dumped in hex without padding: register 3 holds 103 and gives "Top.R3
                // = 0x67". The longest line is 14 characters, well within the buffer.
                std::snprintf(line, sizeof(line), "Top.R%d = 0x%x\n", i, 100 + i);
                text += line;
            }
        return text;
    }
    BoardFixture board;
};

TEST(DumpVariables, WritableOnlyLeavesOutReadOnlyRegisters) {
    DumpBoard dump;
    std::string path = tempFile("dump_writable.txt", "old content\n");
    // The first flag limits the dump to writable registers and the second forces a read of each
    // one before it is written out.
    Output output = capture([&] { dump.board.lib->dumpVariables(path.c_str(), true, true, false); });
    EXPECT_EQ("vexQuarnLib::dumpVariables: " + path + " has 10 registers\n"
              "vexQuarnLib::dumpVariables: Dumped 6 of 10 registers...\n",
              output.out);
    // Comparing the whole file also shows that the old content was replaced, not appended to.
    EXPECT_EQ(dump.expected([](int i) { return i % 3 != 0; }), fileText(path));

    // Without force-read the dump texts come from what was last read.
    dump.board.memory->clearLog();
    output = capture([&] { dump.board.lib->dumpVariables(path.c_str(), false, false, false); });
    EXPECT_TRUE(dump.board.memory->addresses(memory::Read).empty());
    // Without the writable-only flag the read-only registers get a line too, so all ten appear,
    // although the first dump covered only six.
    EXPECT_EQ(10u, quarn_test::lines(fileText(path)).size());
}

TEST(DumpVariables, FailedReadsAreReportedAndSkipped) {
    DumpBoard dump;
    EXPECT_FALSE(dump.board.lib->getVariable("Top.R4x"));  // no entry between R4 and R5
    dump.board.memory->setFailWhen(
        [](uint32_t type, uint64_t address) { return type == memory::Read && address == 0x20; });
    std::string path = quarn_test::tempPath("dump_failures.txt");
    Output output = capture([&] { dump.board.lib->dumpVariables(path.c_str(), false, true, false); });
    std::vector<std::string> printed = quarn_test::lines(output.out);
    ASSERT_EQ(2u, printed.size()) << output.out;
    EXPECT_EQ("vexQuarnLib::dumpVariables: " + path + " has 10 registers", printed[0]);
    EXPECT_EQ("vexQuarnLib::dumpVariables: Dumped 9 of 10 registers...", printed[1]);
    std::vector<std::string> errors = quarn_test::lines(output.err);
    ASSERT_EQ(1u, errors.size()) << output.err;
    EXPECT_EQ(0u, errors[0].find("vexQuarnLib::dumpVariables quarn error: ")) << errors[0];
    EXPECT_EQ(dump.expected([](int i) { return i != 2; }), fileText(path));
}

// A write that fails when the file grows past the process's file size
// limit (the disk full, as the dump sees it).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }

private:
    struct rlimit m_saved;
    void (*m_savedHandler)(int);
};

// The files of a directory whose names start with prefix.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.push_back(entry->d_name);
        closedir(d);
    }
    return names;
}

TEST(DumpVariables, AFailedWriteLeavesTheEarlierDumpAsItWas) {
    // 400 registers: a dump of some 8 kB, stopped at 2 kB; the messages fit.
    AddressMapText map;
    for (int i = 0; i < 400; ++i) map.add(reg("Top.R" + std::to_string(i), 0x10 * i));
    BoardFixture board(map.text(), 0x10000);
    const std::string earlier = "Top.R0 = 0x1\nTop.R1 = 0x2\n";
    const std::string path = tempFile("dump_full_disk.txt", earlier);
    int status = 0;
    Output output;
    {
        FileSizeLimit limit(2048);
        output = capture([&] { status = board.lib->dumpVariables(path.c_str(), false, false, false); });
    }
    EXPECT_EQ(-1, status);
    EXPECT_EQ(earlier, fileText(path)) << "the earlier dump was touched";
    EXPECT_EQ("vexQuarnLib::dumpVariables: " + path + " has 400 registers\n", output.out);
    EXPECT_EQ("vexQuarnLib::dumpVariables Error: writing " + path +
                  " failed (write: File too large); nothing dumped, the file is left as it was\n",
              output.err);
    const size_t slash = path.rfind('/');
    EXPECT_TRUE(filesStartingWith(path.substr(0, slash), path.substr(slash + 1) + ".tmp").empty())
        << "the unfinished file is left behind";

    // The same dump without the limit replaces the file whole.
    output = capture([&] { status = board.lib->dumpVariables(path.c_str(), false, false, false); });
    EXPECT_EQ(0, status) << output.out << output.err;
    EXPECT_EQ(400u, quarn_test::lines(fileText(path)).size());
}

TEST(DumpVariables, TargetsThatAreNoRegularFileAreRefusedAtOnce) {
    // A FIFO without a reader would block an open for writing for ever.
    const std::string fifo = quarn_test::tempPath("dump_fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct Case {
        std::string path;
        const char* kind;
    } cases[] = {
        {fifo, "a FIFO"},
        {"/dev/full", "a character device"},
        {"/dev/null", "a character device"},
        {testing::TempDir(), "a directory"},
    };
    DumpBoard dump;
    for (const Case& c : cases) {
        int status = 0;
        Output output = capture([&] { status = dump.board.lib->dumpVariables(c.path.c_str(), false, false, false); });
        EXPECT_EQ(-1, status) << c.path;
        EXPECT_EQ("vexQuarnLib::dumpVariables Error: " + c.path + " is " + c.kind +
                      ", not a regular file; nothing dumped\n",
                  output.out + output.err);
    }
    struct stat info;
    ASSERT_EQ(0, stat(fifo.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
    std::remove(fifo.c_str());
}

TEST(DumpVariables, ThroughALinkTheFileItNamesIsReplaced) {
    DumpBoard dump;
    const std::string file = tempFile("dump_linked.txt", "old\n");
    const std::string link = quarn_test::tempPath("dump_link.txt");
    std::remove(link.c_str());
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    capture([&] { dump.board.lib->dumpVariables(link.c_str(), false, true, false); });
    struct stat info;
    ASSERT_EQ(0, lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(dump.expected([](int) { return true; }), fileText(file));
    std::remove(link.c_str());
}

TEST(DumpVariables, UnwritableFileAndEmptyTable) {
    DumpBoard dump;
    Output output = capture([&] { dump.board.lib->dumpVariables("/nonexistent-dir/dump.txt", false, false, false); });
    EXPECT_EQ("vexQuarnLib::dumpVariables Error: Unable to open write access for file:\n"
              "/nonexistent-dir/dump.txt\n",
              output.err);
    EXPECT_TRUE(dump.board.memory->log().empty());

    BoardFixture empty(AddressMapText().text());
    std::string path = tempFile("dump_empty.txt", "old content\n");
    output = capture([&] { empty.lib->dumpVariables(path.c_str(), false, false, false); });
    EXPECT_EQ("", output.out);
    EXPECT_EQ("vexQuarnLib::dumpVariables Error: Quarn VariableList is empty!\n"
              "vexQuarnLib::dumpVariables: nothing dumped, " + path + " is left as it was\n",
              output.err);
    EXPECT_EQ("old content\n", fileText(path)) << "a failed dump emptied the earlier one";
}

// --- LoadConfigFile -------------------------------------------------------------------

// Registers of the configuration examples, and the pauses a load asks for.
struct ConfigBoard {
    ConfigBoard() : board(map()) {
        // The hook replaces the real sleep, so tests run without waiting and can inspect each
        // requested pause. It captures this, so a ConfigBoard must stay where it was built while
        // its library is in use.
        board.lib->m_fnSleep = [this](const struct timespec& pause) { pauses.push_back(pause); };
    }
    static std::string map() {
        AddressMapText text;
        text.add(reg("Top.AdcReadout[0].DelayAdcALane[3]", 0x0))
            .add(reg("Top.SystemRegs.AdcCtrl1", 0x10))
            .add(reg("Top.SystemRegs.AdcCtrl2", 0x20))
            .add(reg("Top.SystemRegs.AdcReset", 0x30));
        return text.text();
    }
    // Stores the file name in path before loading, because the expected-text helpers below build
    // their lines from it. Tests that need the return status call LoadConfigFile themselves and
    // must set path first.
    Output load(const std::string& content, double delay = 0.0) {
        path = tempFile("config.txt", content);
        return capture([&] { board.lib->LoadConfigFile(path.c_str(), delay); });
    }
    // The delay is passed as text, since the loader prints it with four decimals: 0.5 appears as
    // "0.5000".
    std::string startLine(const char* delay = "0.0000") {
        return "vexQuarnLib::LoadConfigFile: Reading values from " + path + " w/ " + delay +
               " sec delay/value ...\n";
    }
    // The wording does not change with the count, so a single value is "Read 1 values".
    std::string countLine(unsigned int count) {
        return "vexQuarnLib::LoadConfigFile: Read " + std::to_string(count) + " values from " + path + "\n";
    }
    // Line numbers start at 1 and count comment lines as well. The why text is the reason in
    // parentheses, and text is the offending line as the loader echoes it.
    std::string errorLines(unsigned int line, const std::string& why, const std::string& text) {
        return "vexQuarnLib::LoadConfigFile: Error parsing " + path + " line " + std::to_string(line) +
               " (" + why + ")\nat: " + text + "\n";
    }
    uint32_t value(uint64_t address) { return board.memory->peek(address); }

    BoardFixture board;
    std::string path;
    // Holds one entry per value loaded with a delay of zero or more, in load order.
    std::vector<struct timespec> pauses;
};

TEST(LoadConfigFile, TheExampleLines) {
    // Each line is judged on its own: "path=value" is a value like any other.
    ConfigBoard config;
    // A nonzero start value makes the 1 from the "path=value" line visible as a change.
    config.board.memory->poke(0x30, 7);
    int status = -1;
    std::string path = tempFile("config_examples.txt",
                                "# lane delays of ADC 0\n"
                                "Top.AdcReadout[0].DelayAdcALane[3] = 17\n"
                                "Top.SystemRegs.AdcCtrl1 =0x1f\n"
                                "Top.SystemRegs.AdcCtrl2 = 2.5e1   # set at start\n"
                                "Top.SystemRegs.AdcReset=1\n"
                                "Top.SystemRegs.AdcCtrl1= 3\n");
    config.path = path;
    Output output = capture([&] { status = config.board.lib->LoadConfigFile(path.c_str(), 0.0); });
    EXPECT_EQ(config.startLine() + config.countLine(5), output.out);
    EXPECT_EQ(0, status);
    EXPECT_EQ(17u, config.value(0x0));
    // AdcCtrl1 is assigned twice, first 0x1f (31) and then 3; lines are applied in file order, so
    // the later one wins.
    EXPECT_EQ(3u, config.value(0x10));
    EXPECT_EQ(25u, config.value(0x20));
    EXPECT_EQ(1u, config.value(0x30));
    // A pause is requested after each value even when the delay is zero; the comment line causes
    // none.
    EXPECT_EQ(5u, config.pauses.size());
}

TEST(LoadConfigFile, CommentsArePrintedFromLevelThree) {
    const char* comments = "# first comment\n  #second\n";
    // Levels 2 and 3 lie on either side of the threshold.
    for (int level : {2, 3}) {
        ConfigBoard config;
        DebugLevel debug(level);
        Output output = config.load(comments);
        std::string expected = config.startLine();
        // What follows the comment token is printed with its own line end, hence the blank lines.
        // In "#second" the word is part of the token, so nothing is left to print.
        if (level >= 3) expected += "comment:  first comment\n\ncomment: \n\n";
        EXPECT_EQ(expected + config.countLine(0), output.out) << "level " << level;
        EXPECT_TRUE(config.board.memory->log().empty());
    }
}

TEST(LoadConfigFile, ABadLineIsReportedAndTheNextOneStillWritten) {
    // Each bad line is followed by a valid one, which must be written.
    std::string longPath(300, 'p');
    const std::string next = "Top.SystemRegs.AdcCtrl2 = 4\n";
    struct Case {
        const char* name;
        std::string line;
        std::string why;
        std::string shown;  // the "at: " text
    } cases[] = {
        {"malformed number", "Top.SystemRegs.AdcCtrl1 = abc def", "'abc' is not a number",
         "Top.SystemRegs.AdcCtrl1 = abc def"},
        {"trailing garbage", "Top.SystemRegs.AdcCtrl1 = 1x", "'1x' is not a number",
         "Top.SystemRegs.AdcCtrl1 = 1x"},
        {"text after the value", "Top.SystemRegs.AdcCtrl1 = 1 2", "text after the value",
         "Top.SystemRegs.AdcCtrl1 = 1 2"},
        {"no value", "Top.SystemRegs.AdcCtrl1 =", "no value after '='", "Top.SystemRegs.AdcCtrl1 ="},
        {"no '='", "Top.SystemRegs.AdcCtrl1", "no '=' after the path", "Top.SystemRegs.AdcCtrl1"},
        {"empty path", "=5", "no path before '='", "=5"},
        {"empty path, spaced", "  = 5", "no path before '='", "  = 5"},
        {"'=' glued to the path, no value", "Top.X.Y=", "no value after '='", "Top.X.Y="},
        {"value out of range", "Top.SystemRegs.AdcCtrl1 = 1e999", "'1e999' is out of range",
         "Top.SystemRegs.AdcCtrl1 = 1e999"},
        {"NUL byte", std::string("Top.SystemRegs.AdcCtrl1 = 1\0", 28), "a NUL byte in the line",
         "Top.SystemRegs.AdcCtrl1 = 1\\x00"},
        {"path longer than 255 characters", longPath + " = 1", "a path longer than 255 characters",
         longPath.substr(0, 80) + "... (304 characters)"},
        {"line longer than 4096 characters", "Top.SystemRegs.AdcCtrl1 = 1 #" + std::string(5000, 'c'),
         "a line of 5029 characters, longer than 4096",
         "Top.SystemRegs.AdcCtrl1 = 1 #" + std::string(51, 'c') + "... (5029 characters)"},
    };
    for (const Case& c : cases) {
        ConfigBoard config;
        int status = 0;
        std::string path = tempFile("config_bad.txt", "# first\n" + c.line + "\n" + next);
        config.path = path;
        Output output = capture([&] { status = config.board.lib->LoadConfigFile(path.c_str(), 0.0); });
        EXPECT_EQ(config.startLine() + config.countLine(1), output.out) << c.name;
        EXPECT_EQ(config.errorLines(2, c.why, c.shown), output.err) << c.name;
        EXPECT_EQ(-1, status) << c.name;
        EXPECT_EQ(4u, config.value(0x20)) << c.name;
        EXPECT_EQ(0u, config.value(0x10)) << c.name;
    }

    // A comment token of any length is still one comment; the last line
    // needs no line end.
    ConfigBoard config;
    Output output = config.load(std::string(300, '#') + "=== x = 5\nTop.SystemRegs.AdcCtrl2 = 4");
    EXPECT_EQ(config.startLine() + config.countLine(1), output.out);
    EXPECT_EQ(4u, config.value(0x20));
}

TEST(LoadConfigFile, FlagsTakeTrueAndFalseAndNothingElse) {
    AddressMapText map;
    map.add(reg("Top.Flag", 0x0, 4, 1)).add(reg("Top.Count", 0x10));
    BoardFixture board(map.text());
    const std::string path = tempFile("config_flags.txt",
                                      "Top.Flag = True\n"
                                      "Top.Count = 1.5\n"
                                      "Top.Flag = 0.4\n"
                                      "Top.Count = false\n");
    int status = 0;
    Output output = capture([&] { status = board.lib->LoadConfigFile(path.c_str(), 0.0); });
    EXPECT_EQ(-1, status);
    EXPECT_EQ(1u, board.memory->peek(0x0)) << "True is not 1";
    EXPECT_EQ(0u, board.memory->peek(0x10));
    const std::string all = output.out + output.err;
    EXPECT_NE(std::string::npos,
              all.find("vexQuarnLib::setVariable error: 1.5 is not a whole number for Top.Count (UInt32), "
                       "nothing written!\n")) << all;
    EXPECT_NE(std::string::npos,
              all.find("vexQuarnLib::setVariable error: 0.4 is not a flag value (0, 1, True or False) for "
                       "Top.Flag (Bool1), nothing written!\n")) << all;
}

TEST(LoadConfigFile, InMemoryTextLoadsLikeAFile) {
    ConfigBoard config;
    int status = -1;
    Output output = capture([&] {
        // The carriage return must not count as text after the value, and blank or space-only
        // lines are skipped silently. The second argument takes the place of the file name in
        // messages.
        status = config.board.lib->LoadConfigText("Top.SystemRegs.AdcCtrl1 = 9\r\n\n  \n", "fuzz input", 0.0);
    });
    EXPECT_EQ("vexQuarnLib::LoadConfigFile: Reading values from fuzz input w/ 0.0000 sec delay/value ...\n"
              "vexQuarnLib::LoadConfigFile: Read 1 values from fuzz input\n",
              output.out);
    EXPECT_EQ(0, status);
    EXPECT_EQ(9u, config.value(0x10));
}

TEST(LoadConfigFile, ValuesPathsAndCounts) {
    ConfigBoard config;
    Output output = config.load("Top.SystemRegs.AdcCtrl1 = 0x10\nTop.SystemRegs.AdcCtrl = 1\n");
    EXPECT_EQ(config.startLine() + config.countLine(2), output.out);
    EXPECT_EQ("vexQuarnLib error: Top.SystemRegs.AdcCtrl not found!\n"
              "vexQuarnLib: did you mean Top.SystemRegs.AdcCtrl1?\n",
              output.err);
    EXPECT_EQ(16u, config.value(0x10));

    output = config.load("");
    EXPECT_EQ(config.startLine() + config.countLine(0), output.out);
}

TEST(LoadConfigFile, PauseIsSplitIntoSecondsAndNanoseconds) {
    const std::string threeValues =
        "Top.SystemRegs.AdcCtrl1 = 1\nTop.SystemRegs.AdcCtrl2 = 2\nTop.SystemRegs.AdcReset = 3\n";
    struct Case {
        double delay;
        const char* printed;
        size_t pauses;
        time_t seconds;
        long nanoseconds;
    } cases[] = {
        {0.5, "0.5000", 3, 0, 500000000},
        {1.25, "1.2500", 3, 1, 250000000},
        {0.0, "0.0000", 3, 0, 0},
    };
    for (const Case& c : cases) {
        ConfigBoard config;
        Output output = config.load(threeValues, c.delay);
        EXPECT_EQ(config.startLine(c.printed) + config.countLine(3), output.out);
        ASSERT_EQ(c.pauses, config.pauses.size()) << c.delay;
        for (const struct timespec& pause : config.pauses) {
            EXPECT_EQ(c.seconds, pause.tv_sec) << c.delay;
            EXPECT_EQ(c.nanoseconds, pause.tv_nsec) << c.delay;
        }
    }
}

TEST(LoadConfigFile, BadFileOrDelay) {
    ConfigBoard config;
    int status = 0;
    Output output = capture([&] { status = config.board.lib->LoadConfigFile("/nonexistent-dir/values.txt", 0.0); });
    EXPECT_EQ("", output.out);
    EXPECT_EQ("LoadConfigFile error: Unable to open /nonexistent-dir/values.txt\n", output.err);
    EXPECT_EQ(-1, status);

    // A directory opens, but is no file of values.
    std::string dir = testing::TempDir();
    output = capture([&] { status = config.board.lib->LoadConfigFile(dir.c_str(), 0.0); });
    EXPECT_EQ("vexQuarnLib::LoadConfigFile error: " + dir + " is a directory, nothing written!\n",
              output.out + output.err);
    EXPECT_EQ(-1, status);

}

TEST(LoadConfigFile, OnlyRegularFilesUnderTheSizeLimitAreRead) {
    // A FIFO without a writer would block an open for reading for ever,
    // /dev/zero and /dev/urandom never end.
    const std::string fifo = quarn_test::tempPath("config_fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string large = quarn_test::tempFile("config_large.txt", "Top.SystemRegs.AdcCtrl1 = 1\n");
    ASSERT_EQ(0, truncate(large.c_str(), (4 << 20) + 1));
    const std::string limit = quarn_test::tempFile("config_at_limit.txt", "Top.SystemRegs.AdcCtrl1 = 1\n");
    ASSERT_EQ(0, truncate(limit.c_str(), 4 << 20));
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {fifo, fifo + " is a FIFO, not a regular file; nothing written!"},
        {"/dev/zero", "/dev/zero is a character device, not a regular file; nothing written!"},
        {"/dev/urandom", "/dev/urandom is a character device, not a regular file; nothing written!"},
        {large, large + " has 4194305 bytes, more than the limit of 4194304; nothing written!"},
    };
    for (const Case& c : cases) {
        ConfigBoard config;
        int status = 0;
        Output output = capture([&] { status = config.board.lib->LoadConfigFile(c.path.c_str(), 0.0); });
        EXPECT_EQ("vexQuarnLib::LoadConfigFile error: " + c.message + "\n", output.out + output.err);
        EXPECT_EQ(-1, status) << c.path;
        EXPECT_TRUE(config.board.memory->log().empty()) << c.path;
    }
    // A file of exactly the limit is read (its NUL bytes make one bad line).
    ConfigBoard config;
    config.path = limit;
    Output output = capture([&] { config.board.lib->LoadConfigFile(limit.c_str(), 0.0); });
    EXPECT_EQ(1u, config.value(0x10));
    EXPECT_NE(std::string::npos, output.out.find(config.countLine(1))) << output.out.substr(0, 400);
    std::remove(fifo.c_str());
}

TEST(LoadConfigFile, DelaysOutsideZeroToSixtySecondsAreRefused) {
    struct Case {
        double delay;
        const char* printed;
    } cases[] = {
        {std::nan(""), "nan"},
        {-1.0, "-1.000000"},
        {-0.001, "-0.001000"},
        {60.001, "60.001000"},
        {1e18, "1000000000000000000.000000"},
        {INFINITY, "inf"},
    };
    for (const Case& c : cases) {
        ConfigBoard config;
        int status = 0;
        config.path = quarn_test::tempFile("config_delay.txt", "Top.SystemRegs.AdcCtrl1 = 1\n");
        Output output = capture([&] { status = config.board.lib->LoadConfigFile(config.path.c_str(), c.delay); });
        EXPECT_EQ("vexQuarnLib::LoadConfigFile error: invalid delay " + std::string(c.printed) + " for " +
                      config.path + ": the delay after each value lies in 0 to 60 s; nothing written!\n",
                  output.out + output.err);
        EXPECT_EQ(-1, status);
        EXPECT_TRUE(config.board.memory->log().empty()) << c.printed;
        EXPECT_TRUE(config.pauses.empty()) << c.printed;
    }
    ConfigBoard config;
    Output output = config.load("Top.SystemRegs.AdcCtrl1 = 1\n", 60.0);
    ASSERT_EQ(1u, config.pauses.size()) << output.out << output.err;
    EXPECT_EQ(60, config.pauses[0].tv_sec);
    EXPECT_EQ(1u, config.value(0x10));
}

// --- save and restore ------------------------------------------------------------------

TEST(SaveRestore, DumpOfWritableRegistersLoadsBackEveryValue) {
    // The values probe the limits of each type: 4000000000 exceeds a signed 32-bit integer,
    // 9007199254740991 is 2^53 - 1, and -2.4375 is exactly -39/16 for the register with 4 fraction
    // bits. Each changed value must differ from its value, or the restore would prove nothing.
    struct Saved {
        const char* path;
        double value;
        double changed;
    } saved[] = {
        {"Top.Reg.U32", 4000000000.0, 1},  {"Top.Reg.U64", 9007199254740991.0, 2},
        {"Top.Reg.I32", -123456.0, 3},     {"Top.Reg.I64", -9007199254740991.0, 4},
        {"Top.Reg.Flag", 1, 0},            {"Top.Reg.F", 0.1f, 5},
        {"Top.Reg.D", 1.0 / 3.0, 6},       {"Top.Reg.WO", 12345, 7},
        {"Top.AdcReadout[0].DelayAdcALane[5]", 17, 8},
        {"Top.Reg.Fix", -2.4375, 9.0625},
    };
    BoardFixture board(quarn_test::boardRegisterMap());
    // Reads through the library, so the raw bits are converted by the register's model; capture
    // keeps any printed text out of the test log.
    auto value = [&](const char* path) {
        double v = 0;
        capture([&] { board.lib->readVarPath(path, v); });
        return v;
    };
    for (const Saved& s : saved) capture([&] { board.lib->setVariable(s.path, s.value); });

    std::string path = quarn_test::tempPath("saved_registers.txt");
    Output output = capture([&] { board.lib->dumpVariables(path.c_str(), true, true, false); });
    // Overwrites every register after the dump, so that the saved values can come back only from
    // the file.
    for (const Saved& s : saved) capture([&] { board.lib->setVariable(s.path, s.changed); });
    for (const Saved& s : saved)
        if (std::string(s.path) != "Top.Reg.WO") {
            // Confirms that the overwrite took effect before the restore is judged. Top.Reg.WO is
            // left out here and is checked below directly in memory.
            ASSERT_NE(s.value, value(s.path)) << s.path;
        }

    output = capture([&] { board.lib->LoadConfigFile(path.c_str(), 0.0); });
    EXPECT_EQ(std::string::npos, output.out.find("Error parsing")) << output.out;
    // The comparison is exact, so the dump must carry enough digits to rebuild each double. A
    // third printed as 0.333333, as showVariable would shorten it, would fail here.
    for (const Saved& s : saved) {
        if (std::string(s.path) == "Top.Reg.WO")
            EXPECT_EQ(12345u, board.memory->peek(0x4C));
        else
            EXPECT_EQ(s.value, value(s.path)) << s.path << "\n" << fileText(path);
    }
}

}  // namespace
