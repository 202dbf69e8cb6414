// The address map reader and the variable and block registry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "quarn/GeneralError.h"
#include "quarn/Logging.h"

#include "LibraryBase.h"
#include "ModuleFixtures.h"

namespace quarn {
// Reaches the registry's private dump for its tests.
class LibraryBaseTestPeer {
public:
    // Static and without state of its own; it hands its arguments on unchanged, so the tests
    // choose directly whether registers are read and whether status registers are included.
    static void dumpRegisterStatus(LibraryBase& lib, const std::string& file, bool read,
                                   bool includeStatus) {
        lib.dumpRegisterStatus(file, read, includeStatus);
    }
};
}  // namespace quarn

namespace {

using quarn_test::AddressMapText;
using quarn_test::ByteMemory;
using quarn_test::ByteMemoryPtr;
using quarn_test::MapRow;

// A register map with one memory interface "Unnamed_5".
struct Registry {
    // The memory interface is added before any load, because a record that names an unknown
    // interface is skipped. Each instance has its own library and memory, so the cases of a table
    // do not affect one another.
    Registry() : lib(quarn::LibraryBase::create()), memory(std::make_shared<ByteMemory>()) {
        lib->addMemory("Unnamed_5", memory);
    }
    // The error text of a load, empty when it succeeded.
    std::string loadWhere(const std::string& map) {
        try {
            lib->parseMemMap(map);
        } catch (quarn::GeneralError& e) {
            return e.what();
        }
        return "";
    }
    // The same without the record's place ("address map line N: ").
    std::string load(const std::string& map) {
        // Cuts everything up to and including the first ": " when the text starts with a place, so
        // a test can compare the cause without counting columns. A text that starts with "address
        // map: " has no line number and stays whole.
        std::string error = loadWhere(map);
        const std::string place = "address map line ";
        if (error.compare(0, place.size(), place) == 0) error.erase(0, error.find(": ") + 2);
        return error;
    }
    // The snapshot is asked first, so the answer shows that the path was in the table before the
    // lookup. The second part rejects an entry that holds no variable.
    bool has(const std::string& path) { return lib->variableSnapshot().count(path) && lib->getVariable(path); }

    quarn::LibraryBasePtr lib;
    ByteMemoryPtr memory;
};

std::string notFound(const char* source, const char* column) {
    return std::string(source) + ": Failed to find field '" + column + "' in exported address map";
}

std::string extractError(const char* source, const char* type, const char* column) {
    return std::string(source) + ": Failed to extract " + type + " from field '" + column +
           "' in exported address map";
}

// The columns not set here keep the defaults of the map builder. With those a register sits in a
// block of its own that is named after its path.
MapRow reg(const std::string& path, uint64_t address) {
    MapRow row;
    row.path = path;
    row.address = address;
    return row;
}

std::string twoRegisterMap(char delim) {
    AddressMapText map;
    map.add(reg("Top.A", 0x0)).add(reg("Top.B", 0x10));
    return map.text(delim);
}

// --- splitting into records and fields ---------------------------------------

TEST(AddressMapSplitting, NewlineAndPipeModesBothReadEveryRecord) {
    // The same two registers must come out whether records end at newlines or at pipes.
    for (char delim : {'\n', '|'}) {
        Registry registry;
        // The separator is printed as a number, 10 or 124, since a newline would break up the
        // message.
        EXPECT_EQ("", registry.load(twoRegisterMap(delim))) << "delimiter " << int(delim);
        EXPECT_TRUE(registry.has("Top.A"));
        EXPECT_TRUE(registry.has("Top.B"));
    }
}

TEST(AddressMapSplitting, TheHeaderLineAloneChoosesTheSeparator) {
    // The added column comes last and holds free text, which is where a separator character may
    // turn up without being one.
    std::vector<std::string> columns = AddressMapText::defaultColumns();
    columns.push_back("Description");
    AddressMapText map(columns);
    MapRow a = reg("Top.A", 0x0);
    a.fields["Description"] = "enable|disable";
    MapRow b = reg("Top.B", 0x10);
    b.fields["Description"] = "first line\nsecond line";

    // A '|' in a free-text value of a newline map is only text.
    AddressMapText lines(columns);
    lines.add(a).add(reg("Top.B", 0x10));
    Registry newline;
    EXPECT_EQ("", newline.load(lines.text('\n')));
    EXPECT_TRUE(newline.has("Top.A"));
    EXPECT_TRUE(newline.has("Top.B"));

    // A header that ends at '|': newlines are parts of values.
    AddressMapText piped(columns);
    // The value of Top.B holds a newline here. If the reader also split at newlines, the second
    // half would become a record of its own, without most of its fields.
    piped.add(reg("Top.A", 0x0)).add(b);
    Registry pipe;
    EXPECT_EQ("", pipe.load(piped.text('|')));
    EXPECT_TRUE(pipe.has("Top.A"));
    EXPECT_TRUE(pipe.has("Top.B"));
}

TEST(AddressMapSplitting, BlankRecordsAreSkipped) {
    // A map without rows is just the header line with its newline, so its length is also the
    // position at which the first record begins in a longer map.
    std::string header = AddressMapText().text('\n');
    AddressMapText withA;
    withA.add(reg("Top.A", 0));
    std::string rowA = withA.text('\n').substr(header.size());  // "Top.A ...\n"
    // The last character of the header decides how the map is split, so exchanging the newline for
    // a pipe is enough to switch modes.
    std::string pipeHeader = header.substr(0, header.size() - 1) + "|";
    std::string pipeRowA = rowA.substr(0, rowA.size() - 1);

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty line", header + "\n" + rowA},
        {"empty last line", header + rowA + "\n"},
        {"two empty last lines", header + rowA + "\n\n"},
        {"white space only", header + " \t \r\n" + rowA + "  \n"},
        {"two pipes", pipeHeader + "|" + pipeRowA},
        {"newline after last pipe", pipeHeader + pipeRowA + "|\n"},
        {"ends with pipe", pipeHeader + pipeRowA + "|"},
        {"ends with last record", header + pipeRowA},
    };
    for (const Case& c : cases) {
        Registry registry;
        EXPECT_EQ("", registry.load(c.text)) << c.name;
        EXPECT_TRUE(registry.has("Top.A")) << c.name;
        // Exactly one variable shows that the blank records were passed over, rather than turned
        // into registers with empty names.
        EXPECT_EQ(1u, registry.lib->variableCount()) << c.name;
    }
}

// "address map line L column C" of a column's value in a newline map.
std::string placeOf(const std::string& text, size_t line, const std::string& column) {
    std::vector<std::string> rows = quarn_test::lines(text);
    std::vector<std::string> header;
    std::istringstream names(rows.at(0));
    for (std::string name; std::getline(names, name, '\t');) header.push_back(name);
    size_t index = std::find(header.begin(), header.end(), column) - header.begin();
    const std::string& row = rows.at(line - 1);
    size_t position = 0;
    // Each step moves just past the next tab, so after as many steps as there are fields before
    // it, position is the offset of the wanted value.
    for (size_t i = 0; i < index; ++i) position = row.find('\t', position) + 1;
    return "address map line " + std::to_string(line) + " column " + std::to_string(position + 1);
}

// Malformed maps are refused with one line that names the text, the
// record's line and the column of the faulty value; nothing is allocated
// for what does not fit.
TEST(AddressMapSplitting, MalformedMapsAreRefusedNamingLineAndColumn) {
    std::string header = AddressMapText().text('\n');
    auto withRow = [](const MapRow& row) { return AddressMapText().add(reg("Top.Ok", 0x40)).add(row).text('\n'); };
    auto field = [](const char* column, const char* value) {
        MapRow row = reg("Top.Bad", 0x100);
        row.fields[column] = value;
        return row;
    };
    // Two billion values of one bit at stride 0 all lie on the same bit. They would fit the block
    // by position, so the refusal has to come from the stride, before anything is allocated for
    // the list.
    MapRow list = field("NumValues", "2000000000");
    list.fields["ValueBits"] = "1";
    list.fields["ValueStride"] = "0";
    std::string cutOff = withRow(reg("Top.Cut", 0x200));
    // Cuts at the last field that holds [0], together with its tab. The record then ends before
    // BitOffset, and the error has to say that this field cannot be found.
    cutOff = cutOff.substr(0, cutOff.rfind("\t[0]"));  // the file ends inside the record
    std::string withNul = withRow(reg("Top.Nul", 0x200));
    // Replaces the dot of the path. The string keeps its length, so the reader receives the whole
    // text with the NUL byte inside it.
    withNul[withNul.find("Top.Nul") + 3] = '\0';
    std::string crOnly = twoRegisterMap('\n');
    // After this the text holds no newline at all, so the header line has no end that the reader
    // accepts.
    for (char& c : crOnly)
        if (c == '\n') c = '\r';
    const char* geometry = ": LibraryBase::createVariable: ";

    // Each error quotes the field as it was written and tells what it came to. The offset [-1]
    // turns into bit 4294967295, and the offset [64] with the default size of 32 bits reaches up
    // to bit 96.
    struct Case {
        const char* name;
        std::string text;
        const char* column;  // nullptr: the error names no column
        std::string error;   // the start of the error text after the place
    } cases[] = {
        {"negative bit offset", withRow(field("BitOffset", "[-1]")), "BitOffset",
         geometry + std::string("field 'BitOffset' = '[-1]': bit 4294967295")},
        {"bit offset beyond the block", withRow(field("BitOffset", "[64]")), "BitOffset",
         geometry + std::string("field 'BitOffset' = '[64]': bits up to 96")},
        {"bit size beyond the block", withRow(field("BitSize", "[33]")), "BitSize",
         geometry + std::string("field 'BitSize' = '[33]': bits up to 33")},
        {"block size -1", withRow(field("BlockSize", "-1")), "BlockSize",
         geometry + std::string("field 'BlockSize' = '-1': a block holds 1 to 16777216 bytes")},
        {"block size 2^31-1", withRow(field("BlockSize", "2147483647")), "BlockSize",
         geometry + std::string("field 'BlockSize' = '2147483647': a block holds")},
        {"negative address", withRow(field("Address", "-1")), "Address",
         geometry + std::string("field 'Address' = '-1': a register address cannot be negative")},
        {"overlapping list of two billion values", withRow(list), "ValueStride",
         geometry + std::string("field 'ValueStride' = '0'")},
        {"unconvertible list piece", withRow(field("BitSize", "[32, x]")), "BitSize",
         ": LibraryBase::getFieldVectorUInt32: Failed to extract uint32 from field 'BitSize'"},
        {"cut-off list at the end of the file", cutOff, nullptr,
         " line 3: LibraryBase::getFieldVector32: Failed to find field 'BitOffset'"},
        {"NUL byte", withNul, "Path", ": LibraryBase::parseMemMap: a NUL byte in field 'Path'"},
        {"carriage returns as line ends", crOnly, nullptr, ": the exported address map has carriage returns"},
        {"no separator at all", header.substr(0, header.size() - 1), nullptr,
         ": the exported address map has a header line"},
        {"empty text", "", nullptr, ": the exported address map is empty"},
    };
    for (const Case& c : cases) {
        Registry registry;
        std::string error = registry.loadWhere(c.text);
        std::string expected = (c.column ? placeOf(c.text, 3, c.column) : "address map") + c.error;
        // Only the beginning is compared, so the rows need not repeat the explanations that follow
        // in longer messages.
        EXPECT_EQ(expected, error.substr(0, expected.size())) << c.name << "\n  got: " << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << c.name << ": one line";
        // A refused record must leave neither a variable nor a block behind. The good record
        // before it is not checked here.
        EXPECT_FALSE(registry.has("Top.Bad")) << c.name;
        EXPECT_FALSE(registry.lib->getBlock("Top.Bad")) << c.name;
    }
}

// Records the reader has always taken load, each with a warning that names
// the line, the column and what was made of the value: a retry count is
// bounded, a block without a size gets the size its registers need, a
// list whose brackets do not pair is read as its numbers.
TEST(AddressMapSplitting, ValuesThatAreReadButBoundedLoadWithAWarning) {
    // Two rows with the same block name share one block, which is what makes the size needed by
    // the registers differ from that of a single one.
    auto inBlock = [](const std::string& path, uint64_t address, const char* blockSize) {
        MapRow row = reg(path, address);
        row.fields["BlockName"] = "Blk";
        row.fields["BlockSize"] = blockSize;
        return row;
    };
    auto field = [](const char* column, const char* value) {
        MapRow row = reg("Top.B", 0x100);
        row.fields[column] = value;
        return row;
    };
    // The offsets 0 and 8 go with the sizes 8 and 24, so the register is valid once the list has
    // been read without its opening bracket.
    MapRow split = field("BitSize", "8, 24]");
    split.fields["BitOffset"] = "[0, 8]";
    typedef std::function<void(quarn::LibraryBase&)> Check;
    // The values are captured by copy because the check runs later, after this call has returned.
    // It expects two variables and so fits only the rows that fill the shared block with two
    // registers.
    auto blockIs = [](uint64_t offset, uint32_t size) {
        return Check([offset, size](quarn::LibraryBase& lib) {
            BlockPtr block = lib.getBlock("Blk");
            ASSERT_TRUE(block);
            EXPECT_EQ(offset, block->offset());
            EXPECT_EQ(size, block->size());
            EXPECT_TRUE(block->getEnable());
            EXPECT_EQ(2u, block->variables().size());
        });
    };
    auto bitSizeIs = [](std::vector<uint32_t> bits) {
        return Check([bits](quarn::LibraryBase& lib) { EXPECT_EQ(bits, lib.getVariable("Top.B")->bitSize()); });
    };
    auto bitOffsetIs = [](std::vector<uint32_t> bits) {
        return Check([bits](quarn::LibraryBase& lib) { EXPECT_EQ(bits, lib.getVariable("Top.B")->bitOffset()); });
    };
    auto offsetIs = [](uint64_t address) {
        return Check([address](quarn::LibraryBase& lib) { EXPECT_EQ(address, lib.getVariable("Top.B")->offset()); });
    };

    // A block without a usable size reaches from its first register to the end of its last: 0x200
    // to 0x20c plus 4 bytes is 16, and 0x200 to 0x204 plus 4 is 8. In the second of these rows the
    // size 64 given by the later record is not used, since the block takes its size from the
    // first.
    struct Case {
        const char* name;
        std::vector<MapRow> rows;
        const char* column;   // the column the warning names
        std::string warning;  // the warning after its place
        // May be left empty where the warning alone is the result to test; the loop then skips it.
        Check check;
    } cases[] = {
        {"retry count of a million", {field("RetryCount", "1000000")}, "RetryCount",
         "field 'RetryCount' = '1000000': an access is retried at most 16 times; read as 16", {}},
        {"retry count -1", {field("RetryCount", "-1")}, "RetryCount",
         "field 'RetryCount' = '-1': an access is retried at most 16 times; read as 16", {}},
        {"block size None", {inBlock("Top.A", 0x200, "None"), inBlock("Top.B", 0x20c, "None")}, "BlockSize",
         "field 'BlockSize' = 'None': block 'Blk' is given the size its registers need, 16 bytes", blockIs(0x200, 16)},
        {"block size 0", {inBlock("Top.A", 0x200, "0"), inBlock("Top.B", 0x204, "64")}, "BlockSize",
         "field 'BlockSize' = '0': block 'Blk' is given the size its registers need, 8 bytes", blockIs(0x200, 8)},
        {"unclosed list", {field("BitSize", "[32")}, "BitSize",
         "field 'BitSize' = '[32': its square brackets do not pair; read as [32]", bitSizeIs({32})},
        {"list without its opening bracket", {split}, "BitSize",
         "field 'BitSize' = '8, 24]': its square brackets do not pair; read as [8, 24]", bitSizeIs({8, 24})},
        {"hexadecimal in a list", {field("BitOffset", "[0x10]")}, "BitOffset",
         "field 'BitOffset' = '[0x10]': read as [0]; a piece holds text after its number (' 0x10'), which is ignored",
         bitOffsetIs({0})},
        {"address with trailing text", {field("Address", "0x104junk")}, "Address",
         "field 'Address' = '0x104junk': read as 260; the text after the number ('junk') is ignored", offsetIs(0x104)},
        {"exponent in an integer", {field("ModelId", "2e1")}, "ModelId",
         "field 'ModelId' = '2e1': read as 2; the text after the number ('e1') is ignored", offsetIs(0x100)},
        {"units after a double", {field("Minimum", "-2.5e1 volts")}, "Minimum",
         "field 'Minimum' = '-2.5e1 volts': read as -25; the text after the number (' volts') is ignored",
         offsetIs(0x100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddressMapText map;
        map.add(reg("Top.Ok", 0x40));
        for (const MapRow& row : c.rows) map.add(row);
        std::string text = map.text('\n');
        Registry registry;
        EXPECT_EQ("", registry.loadWhere(text));
        EXPECT_TRUE(registry.has("Top.B"));
        if (c.check) c.check(*registry.lib);
        quarn::MapLoadReport report = registry.lib->loadReport();
        // All records become registers: a warning does not cost the map its record.
        EXPECT_EQ(1 + c.rows.size(), report.records);
        EXPECT_EQ(1 + c.rows.size(), report.registers);
        // The number of warnings and the list of texts are checked separately, and the first text
        // is used only once the list is known to hold exactly one.
        ASSERT_EQ(1u, report.warnings);
        ASSERT_EQ(1u, report.warningTexts.size());
        EXPECT_EQ(placeOf(text, 3, c.column) + ": " + c.warning, report.warningTexts[0]);
    }
}

// A bounded retry count is the count a failing access is retried with.
TEST(AddressMapSplitting, ABoundedRetryCountRetriesSixteenTimes) {
    AddressMapText map;
    MapRow row = reg("Top.A", 0x10);
    row.fields["RetryCount"] = "1000000000";
    map.add(row);
    Registry registry;
    EXPECT_EQ("", registry.load(map.text('\n')));
    // Every transaction fails from here on. The rule is set after the load, so it concerns only
    // the read below.
    registry.memory->setFailWhen([](uint32_t, uint64_t) { return true; });
    registry.memory->clearLog();
    EXPECT_THROW(registry.lib->getVariable("Top.A")->read(), quarn::GeneralError);
    // One first attempt and 16 retries make 17 reads. Without the bound this read would go on for
    // a billion attempts.
    EXPECT_EQ(17u, registry.memory->addresses(quarn::interfaces::memory::Read).size());
}

TEST(AddressMapSplitting, CarriageReturnStaysInTheLastValue) {
    std::vector<std::string> columns = AddressMapText::defaultColumns();
    // Path moves from the first column to the last, so the carriage return before the line end
    // becomes part of the path, where a lookup can show it.
    columns.erase(columns.begin());
    columns.push_back("Path");
    AddressMapText map(columns);
    map.add(reg("Top.A", 0));
    std::string text = map.text('\n');
    // Puts the carriage return in front of the final newline, as a CR LF line end would have it.
    text.insert(text.size() - 1, "\r");

    Registry registry;
    EXPECT_EQ("", registry.load(text));
    EXPECT_TRUE(registry.has("Top.A\r"));
    EXPECT_FALSE(registry.has("Top.A"));
}

TEST(AddressMapSplitting, DuplicateColumnNameUsesItsFirstValue) {
    std::vector<std::string> columns = AddressMapText::defaultColumns();
    columns.push_back("Address");
    AddressMapText map(columns);
    std::string text = map.text('\n');
    MapRow row = reg("Top.A", 16);
    std::string record;
    // Written by hand because the builder would give both Address columns the same value. The loop
    // stops one short of the end, and the last column then gets 32 while the first Address holds
    // 16.
    for (size_t i = 0; i + 1 < columns.size(); ++i) record += map.value(row, columns[i]) + "\t";
    text += record + "32\n";

    Registry registry;
    EXPECT_EQ("", registry.load(text));
    ASSERT_TRUE(registry.has("Top.A"));
    EXPECT_EQ(16u, registry.lib->getVariable("Top.A")->offset());
}

TEST(AddressMapSplitting, ShortAndLongRecords) {
    // The optional columns last: a record without them gets 0.
    std::vector<std::string> columns = {"Path", "Mode", "MemBaseName", "BlockName", "OverlapEn",
                                        "Verify", "BulkEn", "UpdateNotify", "ByteReverse",
                                        "BitReverse", "Address", "ModelId", "BlockSize", "Minimum",
                                        "Maximum", "BitOffset", "BitSize", "BinPoint", "NumValues",
                                        "ValueBits", "ValueStride", "RetryCount"};
    AddressMapText map(columns);
    MapRow row = reg("Top.A", 0);
    std::vector<std::string> values;
    for (const std::string& column : columns) values.push_back(map.value(row, column));
    // Joins the first count values with tabs, without one at the end, and then adds the extra
    // text. This gives records that are shorter or longer than the header.
    auto record = [&](size_t count, const std::string& extra) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += (i ? "\t" : "") + values[i];
        return text + extra;
    };
    std::string header = map.text('\n');

    // 18 values end with BinPoint, the last column a record must have; NumValues, ValueBits,
    // ValueStride and RetryCount may be missing. With 17 values BinPoint is gone too and the load
    // fails.
    struct Case {
        const char* name;
        std::string record;
        std::string error;
        std::string warning;  // after "address map line 2 column C: "
    } cases[] = {
        {"without the optional columns", record(18, ""), "", ""},
        {"without BinPoint", record(17, ""), notFound("LibraryBase::getFieldUInt32", "BinPoint"), ""},
        {"surplus values are dropped with a word", record(22, "\tsurplus\tvalues"), "",
         "2 values beyond the header's 22 columns dropped: 'surplus', 'values'"},
        {"trailing tab adds no value", record(18, "\t"), "", ""},
    };
    for (const Case& c : cases) {
        Registry registry;
        EXPECT_EQ(c.error, registry.load(header + c.record + "\n")) << c.name;
        EXPECT_EQ(c.error.empty(), registry.has("Top.A")) << c.name;
        if (registry.has("Top.A")) {
            EXPECT_EQ(0u, registry.lib->getVariable("Top.A")->numValues());
        }
        std::vector<std::string> warnings = registry.lib->loadReport().warningTexts;
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
        } else {
            // The search finds the tab before the first surplus value, counted from 0. One more
            // for the value after the tab and one for counting from 1 make 2.
            std::string column = std::to_string(c.record.find("\tsurplus") + 2);
            ASSERT_EQ(1u, warnings.size()) << c.name;
            EXPECT_EQ("address map line 2 column " + column + ": " + c.warning, warnings[0]) << c.name;
        }
    }
}

// A line end that is not the map's own costs no register without a word:
// a carriage return inside a line of a newline map joins the next record
// to it (whose values are then beyond the header), and is named with what
// it dropped. A CR LF line end is the map's own.
TEST(AddressMapSplitting, LineEndsThatAreNotTheMapsOwnAreReported) {
    std::vector<std::string> columns = AddressMapText::defaultColumns();
    columns.push_back("Description");
    auto described = [](const std::string& path, uint64_t address, const std::string& text) {
        MapRow row = reg(path, address);
        row.fields["Description"] = text;
        return row;
    };
    std::string three = AddressMapText(columns)
                            .add(described("Top.A", 0x0, "a"))
                            .add(described("Top.B", 0x10, "b"))
                            .add(described("Top.C", 0x20, "c"))
                            .text('\n');
    std::string strayReturn = three;
    strayReturn[strayReturn.find("\nTop.B")] = '\r';  // Top.B now continues line 2
    std::string returnInText = three;
    // Here the carriage return lies within the free text of Top.B and no tab is added, so the
    // record keeps its number of values and no register is lost.
    returnInText.replace(returnInText.find("\tb\n"), 3, "\tb\rmore\n");
    std::string crlf;
    for (char c : three) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Where Description begins on the lines of Top.A and Top.B.
    const size_t descriptionColumn = quarn_test::lines(three)[1].rfind('\t') + 2;
    const size_t descriptionColumnB = quarn_test::lines(three)[2].rfind('\t') + 2;
    const size_t valuesPerRecord = columns.size();

    // In the first row the Description of Top.A becomes its own letter, the carriage return and
    // the path Top.B, 7 characters in all. The next tab follows, so the first surplus value begins
    // 8 columns after Description. Top.B's path is used up in this way, which leaves one value
    // fewer than a full record; four are named and the rest counted.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> registers;
        std::string warning;  // empty: none
    } cases[] = {
        {"a stray carriage return", strayReturn, {"Top.A", "Top.C"},
         "address map line 2 column " + std::to_string(descriptionColumn + 8) + ": " +
             std::to_string(valuesPerRecord - 1) + " values beyond the header's " +
             std::to_string(valuesPerRecord) + " columns dropped: 'RW', 'Unnamed_5', 'Top.B', 'False' and " +
             std::to_string(valuesPerRecord - 5) + " more (the carriage return at line 2 column " +
             std::to_string(descriptionColumn + 1) + " ends no line of this map, whose lines end at newlines)"},
        {"a carriage return inside a value", returnInText, {"Top.A", "Top.B", "Top.C"},
         "address map line 3 column " + std::to_string(descriptionColumnB + 1) +
             ": a carriage return that ends no line of this map, whose lines end at newlines; it stays in "
             "the record's text"},
        {"CR LF line ends", crlf, {"Top.A", "Top.B", "Top.C"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        EXPECT_EQ("", registry.load(c.text));
        EXPECT_EQ(c.registers.size(), registry.lib->variableCount());
        for (const std::string& path : c.registers) EXPECT_TRUE(registry.has(path)) << path;
        quarn::MapLoadReport report = registry.lib->loadReport();
        EXPECT_EQ(c.registers.size(), report.registers);
        if (c.warning.empty()) {
            EXPECT_EQ(0u, report.warnings);
        } else {
            ASSERT_EQ(1u, report.warningTexts.size());
            EXPECT_EQ(c.warning, report.warningTexts[0]);
        }
    }
}

// A map with a header and no records is valid: it loads without an error and leaves the registry
// empty.
TEST(AddressMapSplitting, HeaderOnlyCreatesNothing) {
    Registry registry;
    EXPECT_EQ("", registry.load(AddressMapText().text('\n')));
    EXPECT_EQ(0u, registry.lib->variableCount());
    EXPECT_TRUE(registry.lib->getBlockList().empty());
}

// The blocks of one register map hold at most a set number of bytes
// together (each block keeps its bytes twice): a map that needs more is
// refused at the block that passes the bound, naming it, before that block
// is allocated.
TEST(AddressMapSplitting, BlocksBeyondTheMemoryLimitAreRefused) {
    // Held in 64 bits like the limits and sums it is compared with.
    const uint64_t MiB = 1u << 20;
    auto block = [](const std::string& name, uint64_t address, const char* size) {
        MapRow row = reg("Top." + name, address);
        row.fields["BlockName"] = name;
        row.fields["BlockSize"] = size;
        return row;
    };
    MapRow sizedByRegisters = block("C", 0x400000, "None");
    sizedByRegisters.fields["BitOffset"] = "[0]";
    // 2097152 bits / 8 = 262144 bytes. The size of this block comes from its register, so the
    // limit has to be tested after the size has been worked out and not on the BlockSize text.
    sizedByRegisters.fields["BitSize"] = "[2097152]";  // 256 KiB

    // Both refused maps would need 1310720 bytes: 524288 + 786432 in one, 1048576 + 262144 in the
    // other. That is 1.25 MiB, which the message gives as 1.2.
    struct Case {
        const char* name;
        std::vector<MapRow> rows;
        uint64_t limit;
        std::string error;  // after the place of BlockSize on line 3; empty: loads
        // Shows that the refused block is not counted, while the one before it stays. Each block
        // counts once with its size here, although it keeps its bytes twice.
        uint64_t held;      // bytes of blocks afterwards
    } cases[] = {
        {"within the limit", {block("A", 0, "524288"), block("B", 0x100000, "524288")}, 1 * MiB, "", 1 * MiB},
        {"beyond it", {block("A", 0, "524288"), block("B", 0x100000, "786432")}, 1 * MiB,
         ": LibraryBase::createVariable: block 'B' of 786432 bytes: the blocks "
         "of this register map would hold 1.2 MiB, more than their limit of 1.0 MiB (marloMapBlockMiB)",
         512 * 1024},
        {"a block sized by its registers", {block("A", 0, "1048576"), sizedByRegisters}, 1 * MiB,
         ": LibraryBase::createVariable: block 'C' of 262144 bytes: the blocks "
         "of this register map would hold 1.2 MiB, more than their limit of 1.0 MiB (marloMapBlockMiB)",
         1 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddressMapText map;
        for (const MapRow& row : c.rows) map.add(row);
        Registry registry;
        // Has to come before the load, since the limit is tested while the blocks are being made.
        registry.lib->setBlockMemoryLimit(c.limit);
        std::string text = map.text('\n');
        EXPECT_EQ(c.error.empty() ? "" : placeOf(text, 3, "BlockSize") + c.error, registry.loadWhere(text));
        EXPECT_EQ(c.held, registry.lib->blockMemory());
    }

    // The default comes from the IOC shell variable, read when a register
    // map is made: 256 MiB, as much as the simulated board holds.
    EXPECT_EQ(256 * MiB, quarn::LibraryBase::create()->blockMemoryLimit());
    // The shell variable is global, so it is put back right after the library has been made. The
    // library must keep the limit it read at that moment, and the last check still finds 1 MiB
    // after the variable has changed back.
    int saved = marloMapBlockMiB;
    marloMapBlockMiB = 1;
    auto small = quarn::LibraryBase::create();
    marloMapBlockMiB = saved;
    EXPECT_EQ(1 * MiB, small->blockMemoryLimit());
}

// --- field conversions ---------------------------------------------------------

TEST(AddressMapFields, ConversionsAndTheirErrors) {
    // Looks at the variable made from the record. The helpers below capture the expected value by
    // copy, because they return a function that is called later.
    typedef std::function<void(const VariablePtr&)> Check;
    const char* absent = nullptr;
    auto offsetIs = [](uint64_t v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->offset()); }); };
    auto verifyIs = [](bool v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->verifyEn()); }); };
    auto binPointIs = [](uint32_t v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->binPoint()); }); };
    // Doubles are compared exactly. That works here because the expected numbers 0, -25, 16 and
    // infinity have exact representations.
    auto minimumIs = [](double v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->minimum()); }); };
    auto maximumIs = [](double v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->maximum()); }); };
    auto bitOffsetIs = [](std::vector<uint32_t> v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->bitOffset()); }); };
    auto bitSizeIs = [](std::vector<uint32_t> v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->bitSize()); }); };
    auto numValuesIs = [](uint32_t v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->numValues()); }); };
    const char* U64 = "LibraryBase::getFieldUInt64";
    const char* U32 = "LibraryBase::getFieldUInt32";
    const char* DBL = "LibraryBase::getFieldDouble";

    // Each row changes or removes one column of an otherwise valid record, so an error can come
    // only from that column. The rows also fix which texts count as which values, and a map that
    // loads today depends on them.
    struct Case {
        const char* column;
        // A number may start with white space or 0x, and a leading 0 means octal: 010 is 8. None
        // stands for 0 in the number columns but is an error in a list. For a flag only the exact
        // text True counts; true and 1 both give false.
        const char* text;  // nullptr: the column is absent
        // The 32-bit columns take the range of a signed number: 2147483647 is the largest value,
        // 2147483648 is refused, and -1 is taken and becomes 4294967295.
        std::string error;
        Check check;
        // Other columns that have to change too for the register to stay valid. Bit offset 7 with
        // the default 32 bits would leave the block, so that row also sets the size to 8; a list
        // of three sizes needs three offsets.
        std::map<std::string, std::string> others;
    } cases[] = {
        {"Path", absent, notFound("LibraryBase::getFieldString", "Path"), {}, {}},
        {"Mode", absent, notFound("LibraryBase::getFieldString", "Mode"), {}, {}},
        {"MemBaseName", absent, notFound("LibraryBase::getFieldString", "MemBaseName"), {}, {}},
        {"BlockName", absent, notFound("LibraryBase::getFieldString", "BlockName"), {}, {}},
        {"OverlapEn", absent, notFound("LibraryBase::getFieldBool", "OverlapEn"), {}, {}},
        {"Verify", "True", "", verifyIs(true), {}},
        {"Verify", "true", "", verifyIs(false), {}},
        {"Verify", "1", "", verifyIs(false), {}},
        {"Verify", "None", "", verifyIs(false), {}},
        {"Verify", "", "", verifyIs(false), {}},
        {"Address", absent, notFound(U64, "Address"), {}, {}},
        {"Address", "0x1000", "", offsetIs(4096), {}},
        {"Address", " 0X20", "", offsetIs(32), {}},
        {"Address", "010", "", offsetIs(8), {}},
        {"Address", "None", "", offsetIs(0), {}},
        {"Address", "12abc", "", offsetIs(12), {}},
        {"Address", "", extractError(U64, "uint64_t", "Address"), {}, {}},
        {"Address", "zero", extractError(U64, "uint64_t", "Address"), {}, {}},
        {"Address", "99999999999999999999", extractError(U64, "uint64_t", "Address"), {}, {}},
        {"ModelId", absent, notFound(U32, "ModelId"), {}, {}},
        {"ModelId", "2147483648", extractError(U32, "uint32_t", "ModelId"), {}, {}},
        {"ModelId", "0x80000000", extractError(U32, "uint32_t", "ModelId"), {}, {}},
        {"BinPoint", absent, notFound(U32, "BinPoint"), {}, {}},
        {"BinPoint", "2147483647", "", binPointIs(2147483647u), {}},
        {"BinPoint", "-1", "", binPointIs(4294967295u), {}},
        {"BinPoint", "None", "", binPointIs(0), {}},
        {"BlockSize", absent, notFound(U32, "BlockSize"), {}, {}},
        {"NumValues", absent, "", numValuesIs(0), {}},
        {"ValueBits", absent, "", {}, {}},
        {"ValueStride", absent, "", {}, {}},
        {"RetryCount", absent, "", {}, {}},
        {"RetryCount", "-2147483649", extractError(U32, "uint32_t", "RetryCount"), {}, {}},
        {"Minimum", absent, notFound(DBL, "Minimum"), {}, {}},
        {"Minimum", "None", "", minimumIs(0.0), {}},
        {"Minimum", "-2.5e1 volts", "", minimumIs(-25.0), {}},
        {"Minimum", "0x10", "", minimumIs(16.0), {}},
        {"Minimum", "1e400", extractError(DBL, "double", "Minimum"), {}, {}},
        {"Minimum", "low", extractError(DBL, "double", "Minimum"), {}, {}},
        {"Maximum", absent, notFound(DBL, "Maximum"), {}, {}},
        {"Maximum", "inf", "", maximumIs(INFINITY), {}},
        {"BitOffset", absent, notFound("LibraryBase::getFieldVector32", "BitOffset"), {}, {}},
        {"BitOffset", "[0x10]", "", bitOffsetIs({0}), {}},
        {"BitOffset", "7", "", bitOffsetIs({7}), {{"BitSize", "[8]"}}},
        {"BitSize", absent, notFound("LibraryBase::getFieldVector32", "BitSize"), {}, {}},
        {"BitSize", "[32]", "", bitSizeIs({32}), {}},
        {"BitSize", "[8, 8, 16]", "", bitSizeIs({8, 8, 16}), {{"BitOffset", "[0, 8, 16]"}}},
        {"BitSize", "[1,,2]", extractError("LibraryBase::getFieldVectorUInt32", "uint32", "BitSize"), {}, {}},
        {"BitSize", "[]", extractError("LibraryBase::getFieldVectorUInt32", "uint32", "BitSize"), {}, {}},
        {"BitSize", "None", extractError("LibraryBase::getFieldVectorUInt32", "uint32", "BitSize"), {}, {}},
        {"BitSize", "[1, 2] ", extractError("LibraryBase::getFieldVectorUInt32", "uint32", "BitSize"), {}, {}},
        {"BitSize", "[2147483648]", extractError("LibraryBase::getFieldVectorUInt32", "uint32", "BitSize"), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + (c.text ? "'" + std::string(c.text) + "'" : "absent"));
        std::vector<std::string> columns = AddressMapText::defaultColumns();
        // An absent column is missing from the header as well, which differs from an empty value:
        // for Address the first gives "Failed to find", the second "Failed to extract".
        if (!c.text) columns.erase(std::find(columns.begin(), columns.end(), c.column));
        AddressMapText map(columns);
        MapRow row = reg("Top.A", 0x100);
        if (c.text) row.fields[c.column] = c.text;
        for (auto& other : c.others) row.fields[other.first] = other.second;
        map.add(row);

        Registry registry;
        EXPECT_EQ(c.error, registry.load(map.text('\n')));
        VariablePtr var = registry.lib->getVariable("Top.A");
        // A variable exists exactly when the load gave no error, so a refused record leaves no
        // half-made entry.
        EXPECT_EQ(c.error.empty(), bool(var));
        if (var && c.check) c.check(var);
    }
}

TEST(AddressMapFields, AccessorsDoNotChangeTheRecord) {
    // An error in a later record leaves what earlier records made.
    AddressMapText map;
    // An empty Address makes the second of three records fail. The first has then been read and
    // the third has not, which shows how far a failed load gets.
    MapRow bad = reg("Top.B", 0x10);
    bad.fields["Address"] = "";
    map.add(reg("Top.A", 0)).add(bad).add(reg("Top.C", 0x20));
    Registry registry;
    EXPECT_EQ(extractError("LibraryBase::getFieldUInt64", "uint64_t", "Address"),
              registry.load(map.text('\n')));
    // The records are taken in order and the load stops at the first error, without undoing what
    // it has made so far.
    EXPECT_TRUE(registry.has("Top.A"));
    EXPECT_FALSE(registry.has("Top.C"));
    // The block of Top.A is made and enabled, but got no variables: the
    // collection of the failed load is discarded.
    BlockPtr block = registry.lib->getBlock("Top.A");
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->getEnable());
    EXPECT_TRUE(block->variables().empty());
}

// --- registry -----------------------------------------------------------------

// Sets the framework log level for one scope.
struct LogLevel {
    // The old level is saved in the initialiser, before the body sets the new one; the other way
    // round it would be lost. The destructor puts it back even when a test leaves early.
    explicit LogLevel(uint32_t level) : saved(quarn::Logging::getLevel()) { quarn::Logging::setLevel(level); }
    ~LogLevel() { quarn::Logging::setLevel(saved); }
    uint32_t saved;
};

TEST(Registry, MissingMemoryInterfaceIsReportedOncePerName) {
    // Info is needed for the report about the missing interface to be printed at all.
    LogLevel info(quarn::Logging::Info);
    AddressMapText map;
    for (const char* path : {"Top.A", "Top.B", "Top.C"}) {
        MapRow row = reg(path, 0);
        row.fields["MemBaseName"] = "Other";
        row.fields["Address"] = "garbage";  // never read: the record is skipped first
        map.add(row);
    }
    Registry registry;
    // Skipped records are no error: the load returns an empty text, and the missing interface
    // shows up only in the log.
    quarn_test::Output output = quarn_test::capture([&] { EXPECT_EQ("", registry.load(map.text())); });
    std::vector<std::string> lines = quarn_test::lines(output.out);
    // Three records name the same missing interface, yet there is one line, and it carries the
    // path of the first.
    ASSERT_EQ(1u, lines.size()) << output.out;
    EXPECT_NE(std::string::npos,
              lines[0].find("LibraryBase::createVariable: 'Top.A' memory interface 'Other' not found!"))
        << lines[0];
    EXPECT_EQ(0u, registry.lib->variableCount());
    EXPECT_TRUE(registry.lib->getBlockList().empty());

    // Registered later, the interface serves later loads; no second report.
    auto other = std::make_shared<ByteMemory>();
    registry.lib->addMemory("Other", other);
    output = quarn_test::capture([&] {
        AddressMapText later;
        MapRow row = reg("Top.E", 0);
        row.fields["MemBaseName"] = "Other";
        EXPECT_EQ("", registry.load(later.add(row).text()));
        AddressMapText stillMissing;
        MapRow missing = reg("Top.F", 0);
        missing.fields["MemBaseName"] = "Other2";
        // The record is added twice to show that a second missing name gets its own report, and
        // again only one.
        EXPECT_EQ("", registry.load(stillMissing.add(missing).add(missing).text()));
    });
    EXPECT_TRUE(registry.has("Top.E"));
    lines = quarn_test::lines(output.out);
    // The new capture replaced the old one, so the single line is about Other2. Top.E, whose
    // interface is now known, adds none.
    ASSERT_EQ(1u, lines.size()) << output.out;
    EXPECT_NE(std::string::npos, lines[0].find("'Top.F' memory interface 'Other2' not found!")) << lines[0];
}

TEST(Registry, BlockIsMadeFromItsFirstRecordAndAttachedToItsInterface) {
    auto other = std::make_shared<ByteMemory>();
    AddressMapText map;
    // This record names the block first but is skipped for its interface. If it counted, the block
    // would start at 0x300.
    MapRow missingFirst = reg("Top.Blk.Z", 0x300);
    missingFirst.fields["BlockName"] = "Blk";
    missingFirst.fields["MemBaseName"] = "Missing";
    MapRow first = reg("Top.Blk.A", 0x100);
    first.fields["BlockName"] = "Blk";
    first.fields["BlockSize"] = "16";
    // Differs from the first record in size and interface. Both are ignored for the block, which
    // has been made by then, but the register itself still joins it.
    MapRow second = reg("Top.Blk.B", 0x104);
    second.fields["BlockName"] = "Blk";
    second.fields["BlockSize"] = "4";
    second.fields["MemBaseName"] = "Other";
    map.add(missingFirst).add(first).add(second);

    Registry registry;
    registry.lib->addMemory("Other", other);
    // The capture only keeps the report about the missing interface off the test's console.
    quarn_test::capture([&] { EXPECT_EQ("", registry.load(map.text())); });
    BlockPtr block = registry.lib->getBlock("Blk");
    ASSERT_TRUE(block);
    EXPECT_EQ(0x100u, block->offset());
    EXPECT_EQ(16u, block->size());
    EXPECT_EQ(registry.memory, block->getSlave());
    EXPECT_TRUE(block->getEnable());
    std::vector<VariablePtr> vars = block->variables();
    ASSERT_EQ(2u, vars.size());
    EXPECT_EQ("Top.Blk.A", vars[0]->path());
    EXPECT_EQ("Top.Blk.B", vars[1]->path());
    // The variable gives its full address 0x104, not its distance of 4 from the start of the
    // block.
    EXPECT_EQ(0x104u, registry.lib->getVariable("Top.Blk.B")->offset());
}

TEST(Registry, EachLoadHandsABlockOnlyItsNewVariablesOnce) {
    auto inBlock = [](const std::string& path, uint64_t address) {
        MapRow row = reg(path, address);
        row.fields["BlockName"] = "Blk";
        row.fields["BlockSize"] = "64";
        return row;
    };
    Registry registry;
    AddressMapText first;
    first.add(inBlock("Top.A", 0)).add(inBlock("Top.B", 4));
    EXPECT_EQ("", registry.load(first.text()));
    // The first count is the base for the second load: if the block were handed its old variables
    // again, it would hold six afterwards and not four.
    EXPECT_EQ(2u, registry.lib->getBlock("Blk")->variables().size());

    // A second load with the same Path twice: both variables reach the
    // block, the later one is in the table.
    AddressMapText second;
    second.add(inBlock("Top.C", 8)).add(inBlock("Top.C", 12));
    EXPECT_EQ("", registry.load(second.text()));
    std::vector<VariablePtr> vars = registry.lib->getBlock("Blk")->variables();
    // Top.A, Top.B and both variables named Top.C, in the order of their records. The table has
    // room for one Top.C, the one at address 12, which is the last in the block.
    ASSERT_EQ(4u, vars.size());
    EXPECT_EQ(12u, registry.lib->getVariable("Top.C")->offset());
    EXPECT_EQ(vars[3], registry.lib->getVariable("Top.C"));
}

TEST(Registry, LookupsOfMissingNamesLeaveNoEntry) {
    Registry registry;
    EXPECT_EQ("", registry.load(twoRegisterMap('\n')));
    EXPECT_EQ(2u, registry.lib->variableCount());
    // Asked twice on purpose: a first lookup that left an empty entry would change what the second
    // one finds, as well as the counts below.
    EXPECT_FALSE(registry.lib->getVariable("Top.Missing"));
    EXPECT_FALSE(registry.lib->getVariable("Top.Missing"));
    EXPECT_EQ(2u, registry.lib->variableCount());
    EXPECT_EQ(2u, registry.lib->getVariableList().size());

    EXPECT_FALSE(registry.lib->getBlock("NoBlock"));
    // A copy, so a caller can change or empty it without touching the registry.
    quarn::LibraryBase::BlockMap copy = registry.lib->getBlockList();
    EXPECT_EQ(2u, copy.size());
    copy.clear();
    EXPECT_EQ(2u, registry.lib->getBlockList().size());

    // The nearest path, for a hint to whoever mistyped one.
    EXPECT_EQ("Top.B", registry.lib->nearestVariablePath("Top.Bx"));
    EXPECT_EQ("Top.A", registry.lib->nearestVariablePath("Tpo.A"));
    // A registry without variables has no nearest path and returns an empty text.
    EXPECT_EQ("", quarn::LibraryBase::create()->nearestVariablePath("Top.A"));
    // Only a near miss gets a hint: 3 edits away for a short name, a third
    // of a long one; a text far from every path names none, however long.
    EXPECT_EQ("Top.A", registry.lib->nearestVariablePath("Xyz.A"));
    EXPECT_EQ("", registry.lib->nearestVariablePath("Wxyz.A"));
    // Three added letters are still within the limit of 3, which holds here because a third of
    // eight characters is less.
    EXPECT_EQ("Top.A", registry.lib->nearestVariablePath("Top.A" + std::string(3, 'q')));
    // A third of 4000 is 1333, but at least 3995 letters would have to go to reach a path of five
    // characters.
    EXPECT_EQ("", registry.lib->nearestVariablePath(std::string(4000, 'T')));
}

TEST(Registry, LaterAddMemoryServesOnlyLaterBlocks) {
    Registry registry;
    EXPECT_EQ("", registry.load(twoRegisterMap('\n')));
    auto replacement = std::make_shared<ByteMemory>();
    // The same name now stands for a different interface. A block keeps the one it was given when
    // it was made, so only blocks from later loads use the new one.
    registry.lib->addMemory("Unnamed_5", replacement);
    AddressMapText later;
    later.add(reg("Top.C", 0x20));
    EXPECT_EQ("", registry.load(later.text()));
    EXPECT_EQ(registry.memory, registry.lib->getBlock("Top.A")->getSlave());
    EXPECT_EQ(replacement, registry.lib->getBlock("Top.C")->getSlave());
}

TEST(Registry, ReadAllSkipsEmptyEntriesAndStopsAtTheFirstFailure) {
    AddressMapText map;
    map.add(reg("Top.A", 0x0)).add(reg("Top.B", 0x10)).add(reg("Top.C", 0x20));
    Registry registry;
    EXPECT_EQ("", registry.load(map.text()));
    // If this lookup left an empty entry, it would be the first one readAll() meets, before any
    // register.
    EXPECT_FALSE(registry.lib->getVariable("Top.0Missing"));  // would sort first

    // The log is cleared before each readAll(), so the comparisons see only the reads of that
    // call.
    registry.memory->clearLog();
    registry.lib->readAll();
    EXPECT_EQ((std::vector<uint64_t>{0x0, 0x10, 0x20}),
              registry.memory->addresses(quarn::interfaces::memory::Read));

    registry.memory->clearLog();
    registry.memory->setFailWhen([](uint32_t, uint64_t address) { return address == 0x10; });
    EXPECT_THROW(registry.lib->readAll(), quarn::GeneralError);
    // The failing read at 0x10 is in the log because it was attempted. 0x20 is missing because the
    // error leaves readAll() at once.
    EXPECT_EQ((std::vector<uint64_t>{0x0, 0x10}),
              registry.memory->addresses(quarn::interfaces::memory::Read));
}

// --- register status dump -------------------------------------------------------

using quarn_test::fileText;

TEST(RegisterStatusDump, WritesTheSelectedDumpTextsInPathOrder) {
    AddressMapText map;
    // The three registers differ in mode: RO, WO and the default. Their order in the map is
    // Status, Lower, Ctrl, so the expected order Ctrl, Lower, Status can come only from sorting by
    // path.
    MapRow status = reg("Top.Status", 0x0);
    status.mode = "RO";
    MapRow lower = reg("Top.Lower", 0x10);
    lower.mode = "WO";
    map.add(status).add(lower).add(reg("Top.Ctrl", 0x20));
    Registry registry;
    EXPECT_EQ("", registry.load(map.text()));
    // Three different values, so a text written for the wrong register would not match.
    registry.memory->poke(0x0, 5);
    registry.memory->poke(0x10, 6);
    registry.memory->poke(0x20, 7);
    registry.lib->getVariable("Top.Empty");

    // The file already has content, so the comparisons also show that a dump replaces the file and
    // does not add to it.
    std::string path = quarn_test::tempFile("register_status_dump.txt", "old content that must go\n");
    auto lib = registry.lib;
    // Builds the expected text from the variable itself, without a copy of the format here. It is
    // called after the dump, so it shows the values that the dump has just read.
    auto dumpText = [&](const std::string& p) {
        std::string text;
        for (auto& entry : lib->variableSnapshot())
            if (entry.first == p) text = entry.second->getDumpValue(false);
        return text;
    };

    // Without status registers the RO one is left out, while the WO one is still written.
    quarn::LibraryBaseTestPeer::dumpRegisterStatus(*lib, path, true, false);
    EXPECT_EQ(dumpText("Top.Ctrl") + dumpText("Top.Lower"), fileText(path));

    quarn::LibraryBaseTestPeer::dumpRegisterStatus(*lib, path, true, true);
    EXPECT_EQ(dumpText("Top.Ctrl") + dumpText("Top.Lower") + dumpText("Top.Status"), fileText(path));
    EXPECT_NE(std::string::npos, fileText(path).find("Top.Status"));

    // An empty registry still writes its file: the text of the dump before it must be gone.
    auto empty = quarn::LibraryBase::create();
    quarn::LibraryBaseTestPeer::dumpRegisterStatus(*empty, path, false, true);
    EXPECT_EQ("", fileText(path));

    // A file that cannot be written is not reported and does not throw.
    quarn_test::Output output = quarn_test::capture([&] {
        // The directory does not exist, so the file cannot be opened. The call has to return
        // without an exception, and the check below expects nothing on either stream.
        quarn::LibraryBaseTestPeer::dumpRegisterStatus(*lib, "/nonexistent-dir/dump.txt", false, true);
    });
    EXPECT_EQ("", output.out + output.err);
    // Removes the file made at the start of the test. An assertion that ended the test earlier
    // would leave it behind, which is why the checks above are expectations.
    std::remove(path.c_str());
}

}  // namespace
