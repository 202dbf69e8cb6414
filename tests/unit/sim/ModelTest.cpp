// The board's parts on their own: options, map reader, register memory,
// lane windows and the event layout.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <set>

#include <unistd.h>

#include "AddressMap.h"
#include "DocumentedFormula.h"
#include "EventBuilder.h"
#include "LaneWindows.h"
#include "RegisterFile.h"
#include "SimError.h"
#include "SimOptions.h"

using namespace marlo::sim;

namespace {

// Expects a SimError whose text contains every one of `parts`.
template <typename Fn>
void expectError(Fn fn, std::initializer_list<const char*> parts)
{
    // ADD_FAILURE records a failure without leaving the function, and it names the first of the
    // parts, so the list must hold at least one. An exception of another type is not caught here
    // and passes on to the caller.
    try {
        fn();
        ADD_FAILURE() << "no error; expected one containing '" << *parts.begin() << "'";
    } catch (const SimError& e) {
        // Each part is looked up separately, so one wrong message reports every piece it lacks in
        // a single run, and the order of the pieces in the text does not matter.
        for (const char* part : parts)
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
                << "message: '" << e.what() << "'\nlacks:   '" << part << "'";
    }
}

// 23 tab-separated columns; counted from 0, Address is 10, BitOffset 20, BitSize 21 and
// Description 22. record() writes its values in this same order and columnOf() is called with
// these indexes, so a column added or moved here must change there too.
const char* const kHeader =
    "Path\tMode\tMemBaseName\tBlockName\tOverlapEn\tVerify\tBulkEn\tUpdateNotify\tByteReverse\tBitReverse\t"
    "Address\tModelId\tBinPoint\tBlockSize\tNumValues\tValueBits\tValueStride\tRetryCount\tMinimum\tMaximum\t"
    "BitOffset\tBitSize\tDescription\n";

// Builds one map line, newline included. An empty block name falls back to the path, which gives
// the register a block of its own; fields that share a word are made by passing the same block and
// address for each.
std::string record(const std::string& path, const std::string& mode, const std::string& address,
                   const std::string& bitOffset, const std::string& bitSize, const std::string& block = "",
                   const std::string& blockSize = "4", const std::string& byteReverse = "False",
                   const std::string& memBase = "Unnamed_5")
{
    return path + "\t" + mode + "\t" + memBase + "\t" + (block.empty() ? path : block) +
           "\tFalse\tFalse\tTrue\tTrue\t" + byteReverse + "\tFalse\t" + address + "\t2\t0\t" + blockSize +
           "\t0\t0\t0\t0\tNone\tNone\t" + bitOffset + "\t" + bitSize + "\tdesc\n";
}

}  // namespace

TEST(SimOptions, DefaultsAndEveryKey)
{
    // An empty text is valid and leaves each option at its default.
    SimOptions d = SimOptions::parse("");
    EXPECT_EQ(d.rate, 120.0);
    EXPECT_EQ(d.samples, 4096u);
    EXPECT_EQ(d.memBase, "Unnamed_5");
    EXPECT_EQ(d.buildThreads, 2u);

    // One text covers the reader's special cases: a space before a key, a trailing comma, decimal
    // and hexadecimal numbers, a quoted value that holds both a comma and an equals sign, and mask
    // given twice, which adds to a list while other keys may appear only once.
    SimOptions o = SimOptions::parse(
        " rate=60.5, samples=128,baseline=0x100,seed=7,fwVersion=0xCAFE0001,"
        "build=\"a, b = c\",doneDelayMs=0,mask=Top.A.B:0xF0,mask=Top.C:1,memBase=X,depth=4,buildThreads=16,realtime=1,");
    EXPECT_EQ(o.rate, 60.5);
    EXPECT_EQ(o.samples, 128u);
    EXPECT_EQ(o.baseline, 256u);
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.fwVersion, 0xCAFE0001u);
    EXPECT_EQ(o.build, "a, b = c");
    EXPECT_EQ(o.doneDelayMs, 0.0);
    // ASSERT rather than EXPECT, because the lines below index the list.
    ASSERT_EQ(o.masks.size(), 2u);
    EXPECT_EQ(o.masks[0].path, "Top.A.B");
    EXPECT_EQ(o.masks[0].bits, 0xF0u);
    EXPECT_EQ(o.memBase, "X");
    EXPECT_EQ(o.depth, 4u);
    EXPECT_EQ(o.buildThreads, 16u);
    EXPECT_TRUE(o.realtime);
    EXPECT_FALSE(SimOptions::parse("").realtime) << "ordinary threads unless asked";
    // What toString() writes, parse() reads back.
    EXPECT_EQ(SimOptions::parse(o.toString()).toString(), o.toString());
}

TEST(SimOptions, BadOptionsNameWhatIsWrong)
{
    // The arrays behind these initializer lists live as long as the cases array, since its
    // elements are brace-initialised in place. A Case copied somewhere that outlives the array
    // would hold a dangling list.
    struct Case {
        const char* text;
        std::initializer_list<const char*> message;
    };
    // Several values sit just past a limit: 65536 needs a 17th bit, 0x100000000 a 33rd, and 0 and
    // 17 lie on either side of the 1 to 16 build threads. Others check that a number must use up
    // its whole text, as 12x does not.
    const Case cases[] = {
        {"bogus=1", {"unknown option 'bogus'", "known keys"}},
        {"rate", {"'rate' is not key=value"}},
        {"rate=abc", {"option 'rate'", "bad value 'abc'"}},
        {"rate=0", {"option 'rate'", "'0'"}},
        {"rate=2e6", {"option 'rate'"}},
        {"samples=0", {"option 'samples'", "1 to 262144"}},
        {"samples=-5", {"option 'samples'", "'-5'"}},
        {"samples=12x", {"option 'samples'", "'12x'"}},
        {"baseline=65536", {"option 'baseline'"}},
        {"fwVersion=0x100000000", {"option 'fwVersion'"}},
        {"doneDelayMs=-1", {"option 'doneDelayMs'"}},
        {"mask=Top.A", {"option 'mask'", "<register path>:<bits>"}},
        {"mask=Top.A:0", {"option 'mask'"}},
        {"depth=0", {"option 'depth'"}},
        {"buildThreads=0", {"option 'buildThreads'", "bad value '0'", "1 to 16"}},
        {"buildThreads=17", {"option 'buildThreads'", "bad value '17'"}},
        {"buildThreads=two", {"option 'buildThreads'", "bad value 'two'"}},
        {"buildThreads=", {"option 'buildThreads'", "bad value ''"}},
        {"realtime=2", {"option 'realtime'", "bad value '2'", "0 or 1"}},
        {"realtime=yes", {"option 'realtime'", "bad value 'yes'"}},
        {"rate=1,rate=2", {"'rate' given twice"}},
        {"build=\"open", {"unterminated quote"}},
        {"memBase=", {"option 'memBase'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expectError([&] { SimOptions::parse(c.text); }, c.message);
    }
    // 256 characters is one more than the longest build text accepted, and the message must state
    // the limit.
    expectError([] { SimOptions::parse("build=" + std::string(256, 'x')); }, {"option 'build'", "255"});
}

TEST(SimAddressMap, ReadsRecordsOfItsInterface)
{
    std::string text = std::string(kHeader) + record("Top.A", "RW", "0x10", "[0]", "[32]") +
                       record("Top.B", "RO", "0x14", "[0, 16]", "[8, 8]") +
                       record("Top.Other", "RW", "0x0", "[0]", "[32]", "", "4", "False", "Unnamed_2") +
                       record("Top.A", "WO", "0x18", "[0]", "[8]");
    AddressMap map = AddressMap::parse(text, "Unnamed_5");
    // Four records go in: one is on another interface and counts as skipped, and the second Top.A
    // merges with the first, which leaves two.
    ASSERT_EQ(map.records().size(), 2u);
    EXPECT_EQ(map.skipped(), 1u);
    // A later record of the same path replaces the earlier one.
    EXPECT_EQ(map.records()[0].address, 0x18u);
    // The replacement takes over the slot of the first Top.A, so Top.B stays at index 1 although
    // the newer Top.A comes after it in the text.
    EXPECT_EQ(map.records()[0].mode, Access::WO);
    EXPECT_EQ(map.records()[1].bitOffset, (std::vector<uint32_t>{0, 16}));
    EXPECT_EQ(map.records()[1].bitSize, (std::vector<uint32_t>{8, 8}));
    // The last piece starts at bit 16 and is 8 bits wide, so the register reaches bit 24, which is
    // 3 bytes, although only 16 of those bits belong to it.
    EXPECT_EQ(map.records()[1].byteSpan(), 3u);

    // '|' separates records when the text holds one.
    std::string piped = text;
    // The header's newline is replaced as well; the text then holds no newline at all and '|' is
    // the only separator left.
    for (char& c : piped)
        if (c == '\n')
            c = '|';
    EXPECT_EQ(AddressMap::parse(piped, "Unnamed_5").records().size(), 2u);
}

TEST(SimAddressMap, MalformedMapsNameTheFault)
{
    // The text is a std::string here, not a C string, because one case carries a NUL byte that
    // would end a C string early.
    struct Case {
        std::string text;
        std::initializer_list<const char*> message;
    };
    const std::string good = record("Top.A", "RW", "0x10", "[0]", "[32]");
    const Case cases[] = {
        {"", {"is empty"}},
        {"just some text\n", {"no header"}},
        {std::string(kHeader), {"no register on memory interface 'Unnamed_5'"}},
        {std::string(kHeader) + record("Top.A", "RW", "-1", "[0]", "[32]"),
         {"map.txt line 2", "(Top.A)", "column 'Address'", "negative", "'-1'"}},
        {std::string(kHeader) + record("Top.A", "RW", "0x10", "[-1]", "[32]"),
         {"map.txt line 2", "column 'BitOffset'", "'[-1]'"}},
        {std::string(kHeader) + record("Top.A", "RW", "0x10", "[0]", "[32]", "", "-1"),
         {"map.txt line 2", "column 'BlockSize'", "16 MiB"}},
        {std::string(kHeader) + record("Top.A", "RW", "0x10", "[0]", "[32]", "", "2147483647"),
         {"map.txt line 2", "column 'BlockSize'", "16 MiB"}},
        {std::string(kHeader) + good + record("Top.Cut", "RW", "0x20", "[0]", "[32]").substr(0, 40),
         {"map.txt line 3", "(Top.Cut)", "has no value"}},
        {std::string(kHeader) + std::string("Top.\0A", 6) + good.substr(5), {"map.txt line 2", "NUL byte"}},
        {std::string(kHeader).substr(0, std::string(kHeader).size() - 1) + "\r" + good.substr(0, good.size() - 1) + "\r",
         {"map.txt", "carriage returns only"}},
        {std::string(kHeader) + record("Top.A", "RW", "zz", "[0]", "[32]"),
         {"line 2", "(Top.A)", "column 'Address'", "'zz'"}},
        {std::string(kHeader) + record("Top.A", "XX", "0x0", "[0]", "[32]"), {"column 'Mode'", "'XX'"}},
        {std::string(kHeader) + record("Top.A", "RW", "0x0", "[]", "[32]"), {"column 'BitOffset'"}},
        {std::string(kHeader) + record("Top.A", "RW", "0x0", "[0]", "None"), {"column 'BitSize'"}},
        {std::string(kHeader) + record("Top.A", "RW", "0x0", "[0, 8]", "[8]"), {"other number of pieces"}},
        {"Path\tMode\tMemBaseName\tBlockName\nTop.A\tRW\tUnnamed_5\tb\n", {"column 'Address' has no value"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // The third argument is the name that the messages use for the map; the cases look for it
        // together with the line.
        expectError([&] { AddressMap::parse(c.text, "Unnamed_5", "map.txt"); }, c.message);
    }
    expectError([] { AddressMap::load("/nonexistent/map.txt", "Unnamed_5"); },
                {"cannot open address map '/nonexistent/map.txt'", "No such file"});

    // Blank lines are no registers; a '|' in a value of a newline map is text.
    std::string described = good;
    // "desc" occurs once in the record, in the last column, so only the description changes.
    described.replace(described.find("desc"), 4, "on|off");
    // Two kinds of blank line are mixed in: an empty one, and one with only spaces, a tab and a
    // carriage return.
    AddressMap blank = AddressMap::parse(std::string(kHeader) + "\n  \t\r\n" + described + "\n",
                                         "Unnamed_5", "map.txt");
    ASSERT_EQ(blank.records().size(), 1u);
    EXPECT_EQ(blank.records()[0].path, "Top.A");
}

// The column (1-based) of value `index` on a record line.
size_t columnOf(const std::string& line, size_t index)
{
    // Each step moves to the character after the next tab. For a record of Top.A, index 1 finds
    // the tab at offset 5 and gives column 7. The line must hold at least `index` tabs: a failed
    // find returns npos, and adding 1 wraps it to 0.
    size_t position = 0;
    for (size_t i = 0; i < index; ++i)
        position = line.find('\t', position) + 1;
    return position + 1;
}

// Nothing read is cut without a word: a number followed by text is read as
// the number, values beyond the header (after a stray carriage return or a
// backslash that joined two records) are dropped; each gets a warning that
// names the file's own line and column and the value. The map still loads.
TEST(SimAddressMap, ValuesCutOrDroppedAreReported)
{
    // The paths of these records have equal length, so the column positions computed from one line
    // hold for the others as long as the values before that column are equally long.
    const std::string a = record("Top.A", "RW", "0x10", "[0]", "[32]");
    const std::string b = record("Top.B", "RW", "0x14", "[0]", "[32]");
    const std::string c = record("Top.C", "RW", "0x18", "[0]", "[32]");
    std::string junk = record("Top.B", "RW", "0x14junk", "[0]", "[32]");
    std::string hexList = record("Top.B", "RW", "0x14", "[0x8]", "[8]");
    // The carriage return takes the place of the newline after Top.A, so the whole Top.B record
    // runs on in the same line. Its path sticks to the description and its other 22 values are
    // surplus, which is why Top.B is missing from the expected paths.
    std::string stray = std::string(kHeader) + a.substr(0, a.size() - 1) + "\r" + b + c;
    // In the stray case, the 4 characters of "desc" put the carriage return at this column plus 4;
    // the carriage return, "Top.B" and a tab take 7 more, so the first dropped value starts at
    // plus 11.
    const size_t descColumn = columnOf(a, 22);
    // fromFile selects load() on a real file instead of parse() on the text. Only the backslash
    // case uses it, and there the warning must count lines as the file has them, not as they are
    // after joining.
    struct Case {
        const char* name;
        std::string text;
        bool fromFile;
        std::vector<std::string> paths;
        std::string warning;   // after "map.txt "
    } cases[] = {
        {"trailing text after a number", std::string(kHeader) + a + junk + c, false, {"Top.A", "Top.B", "Top.C"},
         "line 3 column " + std::to_string(columnOf(junk, 10)) +
             ": column 'Address' = '0x14junk': read as 20; the text after the number ('junk') is ignored"},
        {"hexadecimal in a list", std::string(kHeader) + a + hexList + c, false, {"Top.A", "Top.B", "Top.C"},
         "line 3 column " + std::to_string(columnOf(hexList, 20)) +
             ": column 'BitOffset' = '[0x8]': a piece holds text after its number (' 0x8'), which is ignored"},
        {"surplus values", std::string(kHeader) + a.substr(0, a.size() - 1) + "\textra\n" + b, false,
         {"Top.A", "Top.B"},
         "line 2 column " + std::to_string(a.size() + 1) + ": 1 value beyond the header's 23 columns dropped: 'extra'"},
        {"a stray carriage return", stray, false, {"Top.A", "Top.C"},
         "line 2 column " + std::to_string(descColumn + 11) +
             ": 22 values beyond the header's 23 columns dropped: 'RW', 'Unnamed_5', 'Top.B', 'False' and 18 more "
             "(the carriage return at line 2 column " + std::to_string(descColumn + 4) +
             " ends no line of this map, whose lines end at newlines)"},
        {"a backslash that joins two records", std::string(kHeader) + a.substr(0, a.size() - 1) + "\\\n" + b + c,
         true, {"Top.A", "Top.C"},
         "line 3 column 7: 22 values beyond the header's 23 columns dropped: 'RW', 'Unnamed_5', 'Top.B', 'False' "
         "and 18 more (a backslash at the end of a line joined the next line to this record, at line 3 column 1)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The process id keeps test processes that run at the same time from writing to the same
        // file.
        std::string path = "/tmp/sim_model_" + std::to_string(getpid()) + "_map.txt";
        // A lambda called on the spot lets one variable be initialised by either route.
        AddressMap map = [&] {
            if (!k.fromFile)
                return AddressMap::parse(k.text, "Unnamed_5", "map.txt");
            FILE* f = std::fopen(path.c_str(), "w");
            std::fwrite(k.text.data(), 1, k.text.size(), f);
            std::fclose(f);
            AddressMap loaded = AddressMap::load(path, "Unnamed_5");
            // The file is gone before any check runs, so the records and warnings must not depend
            // on it any more.
            std::remove(path.c_str());
            return loaded;
        }();
        std::vector<std::string> paths;
        for (const MapRecord& r : map.records())
            paths.push_back(r.path);
        EXPECT_EQ(k.paths, paths);
        // Exactly one warning per case: the fault must be reported, and the good records around it
        // must not add any. Both checks also guard the index below.
        ASSERT_EQ(map.warningCount(), 1u);
        ASSERT_EQ(map.warnings().size(), 1u);
        // load() puts the quoted path after the words "address map", while parse() uses the name
        // it was given as it stands.
        const std::string name = k.fromFile ? "address map '" + path + "' " : std::string("map.txt ");
        EXPECT_EQ(map.warnings()[0], name + k.warning);
    }
    // A CR LF map, and a backslash inside a value, are the map's own.
    std::string crlf;
    // Every newline becomes a CR LF pair, so each carriage return stands directly before a line
    // end and must not be taken for a stray one.
    for (char ch : std::string(kHeader) + a + b)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    AddressMap own = AddressMap::parse(crlf, "Unnamed_5", "map.txt");
    EXPECT_EQ(own.records().size(), 2u);
    EXPECT_EQ(own.warningCount(), 0u);
    EXPECT_EQ(own.recordsRead(), 2u);
}

TEST(SimAddressMap, TheBoardMapLoads)
{
    // MARLO_ADDR_MAP must expand to the path of the map as a string when this test is compiled.
    AddressMap map = AddressMap::load(MARLO_ADDR_MAP, "Unnamed_5");
    // A lower bound instead of an exact count lets the map gain registers without breaking the
    // test.
    EXPECT_GT(map.records().size(), 2000u);
    EXPECT_GT(map.skipped(), 0u);   // the PCIe PHY on its own interface
    RegisterFile regs(map);
    EXPECT_NE(regs.find("Top.AxiVersion.BuildStamp"), RegisterFile::None);
    EXPECT_NE(regs.find("Top.AdcConfig[3].AdcReg_0x0015"), RegisterFile::None);
}

TEST(SimRegisterFile, ModesBitsAndAddresses)
{
    // Three adjacent words cover 0x100 to 0x10B, a gap follows at 0x10C, and an 8-byte register
    // covers 0x110 to 0x117. The range checks at the end of the test depend on this layout.
    std::string text = std::string(kHeader) +
                       record("Top.Rw", "RW", "0x100", "[0]", "[32]") +
                       // Three fields of one word: RW low byte, RO next byte, WO top half.
                       record("Top.Word.Low", "RW", "0x104", "[0]", "[8]", "word") +
                       record("Top.Word.Status", "RO", "0x104", "[8]", "[8]", "word") +
                       record("Top.Word.Cmd", "WO", "0x104", "[16]", "[16]", "word") +
                       record("Top.Split", "RW", "0x108", "[0, 16]", "[8, 8]") +
                       record("Top.Serial", "RO", "0x110", "[0]", "[64]", "", "8", "True");
    RegisterFile regs(AddressMap::parse(text, "Unnamed_5"));
    auto h = [&](const char* path) { return regs.find(path); };
    // Reads four bytes from the bus and compares them as a native integer, so the expected values
    // assume a little-endian host. EXPECT is used because ASSERT returns without a value and
    // cannot stand in a lambda that returns one.
    auto word = [&](uint64_t address) {
        uint8_t b[4];
        EXPECT_TRUE(regs.busRead(address, 4, b));
        uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    };
    // Hands back the result of the bus write, so that the caller can stop the test where a refused
    // write would make the next checks meaningless.
    auto write = [&](uint64_t address, uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        return regs.busWrite(address, 4, b);
    };

    ASSERT_TRUE(write(0x100, 0xDEADBEEF));
    EXPECT_EQ(word(0x100), 0xDEADBEEFu);

    // set() and get() work from the firmware's side and are not bound by the bus modes: this sets
    // a field that the bus may only read, and get() below sees one that the bus may only write.
    regs.set(h("Top.Word.Status"), 0x5A);   // the firmware sets its status
    // All ones are written to the shared word. The low byte takes them, the status byte keeps 0x5A
    // and the top half stores 0xFFFF but reads as 0, which makes 0x00005AFF on the bus.
    ASSERT_TRUE(write(0x104, 0xFFFFFFFF));
    EXPECT_EQ(regs.get(h("Top.Word.Low")), 0xFFu);
    EXPECT_EQ(regs.get(h("Top.Word.Status")), 0x5Au) << "RO bits take no bus write";
    EXPECT_EQ(regs.get(h("Top.Word.Cmd")), 0xFFFFu) << "the firmware sees the WO value";
    EXPECT_EQ(word(0x104), 0x00005AFFu) << "WO bits read back 0";

    // The value is dealt out from its low end: 0xCD goes to the piece at bit 0 and 0xAB to the
    // piece at bit 16, and the bits between them stay 0.
    regs.set(h("Top.Split"), 0xABCD);
    EXPECT_EQ(word(0x108), 0x00AB00CDu) << "first piece lowest bits";
    EXPECT_EQ(regs.get(h("Top.Split")), 0xABCDu);

    regs.set(h("Top.Serial"), 0x0102030405060708ull);
    uint8_t serial[8];
    ASSERT_TRUE(regs.busRead(0x110, 8, serial));
    EXPECT_EQ(serial[0], 0x01) << "byte-reversed: most significant byte first";
    EXPECT_EQ(serial[7], 0x08);

    // Top.Rw still holds 0xDEADBEEF. With its low 8 bits stuck, writing 0x12345678 changes the
    // upper 24 bits only, so 0xEF remains.
    regs.setStuckBits(h("Top.Rw"), 0xFF);
    ASSERT_TRUE(write(0x100, 0x12345678));
    EXPECT_EQ(word(0x100), 0x123456EFu) << "stuck bits keep their value";

    uint8_t b[4] = {};
    EXPECT_FALSE(regs.busRead(0x0, 4, b)) << "below the map";
    EXPECT_FALSE(regs.busRead(0x10C, 4, b)) << "between registers";
    // The read starts inside the first region but needs bytes up to 0x10D, and the region ends at
    // 0x10B. It is refused as a whole, not shortened.
    EXPECT_FALSE(regs.busRead(0x10A, 4, b)) << "runs past the end of a region";
    EXPECT_FALSE(regs.busWrite(0x200, 4, b)) << "above the map";
    // 12 bytes span the registers at 0x100, 0x104 and 0x108, so one access may cross register
    // borders as long as no gap lies between them.
    uint8_t three[12];
    EXPECT_TRUE(regs.busRead(0x100, 12, three)) << "adjacent words form one region";
}

TEST(SimLaneWindows, ExpectedDelayRule)
{
    struct Case {
        uint32_t mask;
        int expected;
    };
    // Makes a run of `width` ones from bit `start`; w(2, 8) is 0x3FC, bits 2 to 9. The shift is
    // done in 64 bits, so that even a width of 32 would be defined.
    auto w = [](int start, int width) { return uint32_t(((uint64_t(1) << width) - 1) << start); };
    // The expected delay is the middle of the longest passing run, rounded down: 21 to 31 gives
    // (21 + 30) / 2 = 25, and 0 to 5 gives 2. The length is judged before the stop is lowered to
    // 30: bits 26 to 31 count as six and pass, although 26 to 30 would be only five.
    const Case cases[] = {
        {0xFFFFFFFFu, 15},              // all pass: stop counts as 30
        {w(10, 11), 15},                // 10..20
        {w(21, 11), 25},                // 21..31: stop 30
        {w(2, 8) | w(14, 8), 5},        // equal runs: the lower wins
        {w(2, 7) | w(14, 9), 18},       // the longer wins
        {w(0, 4), LaneWindows::Failed}, // never six in a row
        {w(3, 5), LaneWindows::Failed}, // five are not enough
        {w(26, 6), 28},                 // six up to 31
        {w(0, 6), 2},
        {0, LaneWindows::Failed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LaneWindows::expectedDelayFor(c.mask), c.expected) << LaneWindows::picture(c.mask);
}

TEST(SimLaneWindows, SeededShapes)
{
    for (uint64_t seed : {1ull, 2ull, 12345ull, 0xFFFFFFFFFFFFFFFFull}) {
        SCOPED_TRACE(seed);
        LaneWindows windows(seed);
        // none, six, five, twoEyes and ordinary exclude one another. fromZero and toEnd look at
        // the ends of a mask and can overlap with them, so they stay out of the sum below.
        unsigned none = 0, six = 0, five = 0, fromZero = 0, toEnd = 0, twoEyes = 0, ordinary = 0;
        for (unsigned ch = 0; ch < 8; ++ch)
            for (unsigned lane = 0; lane < 8; ++lane) {
                uint32_t m = windows.passMask(ch, lane);
                int width = __builtin_popcount(m);
                // Shifting out the trailing zeros leaves x, and x & (x + 1) is 0 only if x is an
                // unbroken run of ones: 0b11 & 0b100 is 0, but 0b1011 & 0b1100 is 0b1000. m is
                // tested first because __builtin_ctz(0) is undefined.
                bool contiguous = m && ((m >> __builtin_ctz(m)) & ((m >> __builtin_ctz(m)) + 1)) == 0;
                none += m == 0;
                six += contiguous && width == 6;
                five += contiguous && width == 5;
                fromZero += (m & 1u) != 0;
                toEnd += (m >> 31) != 0;
                twoEyes += m && !contiguous;
                ordinary += contiguous && width >= 8 && width <= 20;
            }
        EXPECT_EQ(none, 1u);
        EXPECT_GE(six, 1u);
        EXPECT_EQ(five, 1u);
        EXPECT_GE(fromZero, 2u);
        EXPECT_GE(toEnd, 2u);
        EXPECT_EQ(twoEyes, 2u);
        // 8 channels of 8 lanes make 64. As the five classes do not overlap, this sum shows that
        // each lane falls into one of them, so no single run is 7 wide, wider than 20 or narrower
        // than 5.
        EXPECT_EQ(none + six + five + twoEyes + ordinary, 64u);
    }
    // Two separate objects with the same seed must agree, so the windows depend on the seed and
    // not on state left over between objects.
    EXPECT_EQ(LaneWindows(5).passMask(3, 4), LaneWindows(5).passMask(3, 4));
}

TEST(SimEventBuilder, BatchLayoutAndContent)
{
    // 4096 samples fill their record to a multiple of 8 bytes, while 6 and 5 samples take 12 and
    // 10 bytes and need padding to 16.
    for (uint32_t samples : {4096u, 6u, 5u}) {
        for (uint32_t baseline : {1000u, 65000u}) {
            SCOPED_TRACE(std::to_string(samples) + " samples, baseline " + std::to_string(baseline));
            EventBuilder builder(samples, baseline);
            std::vector<uint8_t> batch(builder.batchSize());
            EventInfo ev;
            // The number needs more than 32 bits, so a field cut to 32 bits would show in the
            // header record.
            ev.number = 0x1234567890ull;
            ev.seconds = 1000;
            // The low 17 bits of the nanoseconds are replaced by those of the event number.
            // Starting from 999999999, the last nanosecond of a second, checks that the result
            // still stays below one second.
            ev.nanoseconds = EventBuilder::stampPulseId(999999999u, ev.number);
            ev.sequence = 9;
            int32_t integrals[8];
            ASSERT_EQ(builder.build(batch.data(), ev, DataFaults(), integrals), batch.size());
            EXPECT_LT(ev.nanoseconds, 1000000000u);
            EXPECT_EQ(ev.nanoseconds & 0x1FFFF, ev.number & 0x1FFFF);

            EXPECT_EQ(batch[0], 1);
            EXPECT_EQ(batch[1], 8);
            uint16_t count;
            std::memcpy(&count, &batch[2], 2);
            EXPECT_EQ(count, 10);
            // The batch header takes 8 bytes. Each record then has an 8-byte header of its own,
            // with the size in its first four bytes and the destination in the fifth, followed by
            // the data.
            size_t at = 8;
            for (unsigned r = 0; r < 10; ++r) {
                uint32_t size;
                std::memcpy(&size, &batch[at], 4);
                const uint8_t dest = batch[at + 4];
                const uint8_t* p = &batch[at + 8];
                if (r == 0) {
                    EXPECT_EQ(dest, 0);
                    EXPECT_EQ(size, 32u);
                    uint32_t ns, sec;
                    uint64_t number;
                    std::memcpy(&ns, p + 8, 4);
                    std::memcpy(&sec, p + 12, 4);
                    std::memcpy(&number, p + 16, 8);
                    EXPECT_EQ(ns, ev.nanoseconds);
                    EXPECT_EQ(sec, 1000u);
                    EXPECT_EQ(number, ev.number);
                } else if (r <= 8) {
                    // Record 1 is channel 0 and goes to destination 2, so the channels use
                    // destinations 2 to 9 and the integrals 10.
                    EXPECT_EQ(dest, r + 1);
                    // ASSERT, because the loop below reads two bytes for each expected sample and
                    // must not rely on a record of another size.
                    ASSERT_EQ(size, 2 * samples);
                    int64_t sum = 0;
                    for (uint32_t i = 0; i < samples; ++i) {
                        uint16_t s;
                        std::memcpy(&s, p + 2 * i, 2);
                        ASSERT_EQ(s, documentedSample(ev.number, r - 1, i, samples, baseline))
                            << "channel " << r - 1 << " sample " << i;
                        sum += s;
                    }
                    // An integral is the sum of the samples less the baseline for each of them.
                    // The arithmetic is done in 64 bits and only the result is narrowed to 32.
                    EXPECT_EQ(integrals[r - 1], int32_t(uint32_t(sum - int64_t(baseline) * samples)));
                    EXPECT_EQ(integrals[r - 1], EventBuilder::integral(ev.number, r - 1, samples, baseline));
                } else {
                    EXPECT_EQ(dest, 10);
                    ASSERT_EQ(size, 40u);
                    EXPECT_EQ(std::memcmp(p + 8, integrals, 32), 0);
                }
                // The size field gives the data without padding, but the next record starts at a
                // multiple of 8: for 6 samples, 12 is rounded up to 16 and the step is 24 bytes.
                at += 8 + ((size + 7) & ~7u);
            }
            // The walk must end exactly at the end of the batch, so padding follows the last
            // sample record too and no bytes are left over.
            EXPECT_EQ(at, batch.size());
        }
    }
}

// The builder takes a faster road where no sample can clamp: every
// amplitude and ramp phase (event numbers 0 to 4095 cover them all) and the
// baselines on both sides of that limit must still give the formula's samples.
TEST(SimEventBuilder, EveryAmplitudeAndPhaseFollowsTheFormula)
{
    const uint32_t samples = 37;   // whole vector steps and a tail
    // 59425 and 59426 lie on the two sides of the limit; 0 and 65535 are the ends of the 16-bit
    // range.
    for (uint32_t baseline : {0u, 59425u, 59426u, 65535u}) {
        SCOPED_TRACE("baseline " + std::to_string(baseline));
        // One builder and one buffer serve all 4096 events, so a sample that build() failed to
        // rewrite would show up as a value from the event before.
        EventBuilder builder(samples, baseline);
        std::vector<uint8_t> batch(builder.batchSize());
        int32_t integrals[8];
        for (uint64_t n = 0; n < 4096; ++n) {
            EventInfo ev;
            ev.number = n;
            builder.build(batch.data(), ev, DataFaults(), integrals);
            size_t at = 8 + 8 + 32;   // batch header, header record
            for (unsigned c = 0; c < 8; ++c) {
                const uint8_t* p = &batch[at + 8];
                int64_t sum = 0;
                for (uint32_t i = 0; i < samples; ++i) {
                    uint16_t s;
                    std::memcpy(&s, p + 2 * i, 2);
                    // ASSERT stops at the first wrong sample; the test compares more than four
                    // million of them, and a general fault would otherwise flood the output.
                    ASSERT_EQ(s, documentedSample(n, c, i, samples, baseline))
                        << "event " << n << " channel " << c << " sample " << i;
                    sum += s;
                }
                ASSERT_EQ(integrals[c], int32_t(uint32_t(sum - int64_t(baseline) * samples)))
                    << "event " << n << " channel " << c;
                at += 8 + ((2 * samples + 7) & ~7u);
            }
        }
    }
}

TEST(SimEventBuilder, FaultsShapeTheBatch)
{
    EventBuilder builder(64, 100);
    int32_t integrals[8];
    EventInfo ev;
    DataFaults faults;
    faults.headerSize = 31;
    faults.error = 0x80;
    // The buffer is sized for the altered header record, so batchSize() must be given the same 31
    // that the faults carry.
    std::vector<uint8_t> batch(builder.batchSize(31));
    ASSERT_EQ(builder.build(batch.data(), ev, faults, integrals), batch.size());
    uint32_t size;
    // The header record follows the 8-byte batch header, so its size is at offset 8 and its error
    // code at 8 + 5, right after the destination byte.
    std::memcpy(&size, &batch[8], 4);
    EXPECT_EQ(size, 31u);
    EXPECT_EQ(batch[8 + 5], 0x80) << "error code of the header record";

    // Starting from a fresh object clears the header size and error code, so that truncation is
    // tested alone.
    faults = DataFaults();
    faults.truncate = true;
    batch.assign(builder.batchSize(), 0);
    // build() returns the bytes it produced, and for a truncated batch that may be at most half of
    // the full size.
    EXPECT_LT(builder.build(batch.data(), ev, faults, integrals), batch.size() / 2 + 1);
}
