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
    // Private access is granted by a friend declaration, which names one class in one namespace,
    // so this class has to stay quarn::LibraryBaseTestPeer and cannot move into the anonymous
    // namespace below. It only forwards, so the tests exercise the real dump.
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
    // Each instance starts with a fresh registry, so no variables, blocks or remembered reports
    // pass from one test or table case to the next. The interface is added before any load because
    // a record whose interface is unknown is skipped, not refused.
    Registry() : lib(quarn::LibraryBase::create()), memory(std::make_shared<ByteMemory>()) {
        lib->addMemory("Unnamed_5", memory);
    }
    // The error text of a load, empty when it succeeded.
    std::string loadWhere(const std::string& map) {
        // Only GeneralError becomes text. Any other exception leaves this helper and fails the
        // calling test, so a wrong exception type cannot pass as an expected error. The message is
        // copied into the returned string before the exception object goes away.
        try {
            lib->parseMemMap(map);
        } catch (quarn::GeneralError& e) {
            return e.what();
        }
        return "";
    }
    // The same without the record's place ("address map line N: ").
    std::string load(const std::string& map) {
        std::string error = loadWhere(map);
        const std::string place = "address map line ";
        if (error.compare(0, place.size(), place) == 0) error.erase(0, error.find(": ") + 2);
        return error;
    }
    // Both views must agree: the path is a key in the snapshot, and the lookup returns a non-null
    // variable. The snapshot is asked first, so the answer does not depend on what a lookup of a
    // missing name does to the table.
    bool has(const std::string& path) { return lib->variableSnapshot().count(path) && lib->getVariable(path); }

    quarn::LibraryBasePtr lib;
    // Shared with the registry, so a test can poke values, read the access log, or compare this
    // pointer with a block's getSlave() while the registry uses the same object.
    ByteMemoryPtr memory;
};

// Builds the whole expected text for an absent column. Tests compare it for equality with the
// result of load(), so source must be the full name of the accessor that throws.
std::string notFound(const char* source, const char* column) {
    return std::string(source) + ": Failed to find field '" + column + "' in exported address map";
}

// The type is passed separately because the accessors word it differently: "uint64_t", "uint32_t"
// and "double" for single values, but plain "uint32" for an element of a list.
std::string extractError(const char* source, const char* type, const char* column) {
    return std::string(source) + ": Failed to extract " + type + " from field '" + column +
           "' in exported address map";
}

// Sets only path and address; the other columns take the fixture's defaults. With those defaults
// the registry files the block under the path, so two rows made here give two blocks unless a test
// sets BlockName.
MapRow reg(const std::string& path, uint64_t address) {
    MapRow row;
    row.path = path;
    row.address = address;
    return row;
}

// The addresses are 0x10 apart and the rows land in separate blocks. Later tests rely on this map
// giving exactly two variables and two blocks.
std::string twoRegisterMap(char delim) {
    AddressMapText map;
    map.add(reg("Top.A", 0x0)).add(reg("Top.B", 0x10));
    return map.text(delim);
}

// --- splitting into records and fields ---------------------------------------

TEST(AddressMapSplitting, NewlineAndPipeModesBothReadEveryRecord) {
    for (char delim : {'\n', '|'}) {
        Registry registry;
        // The delimiter is printed as a number, 10 or 124, because a raw newline would garble the
        // failure message.
        EXPECT_EQ("", registry.load(twoRegisterMap(delim))) << "delimiter " << int(delim);
        EXPECT_TRUE(registry.has("Top.A"));
        EXPECT_TRUE(registry.has("Top.B"));
    }
}

// Two maps set opposite traps: the character that is not the separator sits inside a Description
// value. A reader that split on both characters, or guessed from the records instead of the
// header, would cut that value and turn its tail into a broken record.
TEST(AddressMapSplitting, TheHeaderLineAloneChoosesTheSeparator) {
    std::vector<std::string> columns = AddressMapText::defaultColumns();
    columns.push_back("Description");
    AddressMapText map(columns);
    MapRow a = reg("Top.A", 0x0);
    a.fields["Description"] = "enable|disable";
    MapRow b = reg("Top.B", 0x10);
    b.fields["Description"] = "first line\nsecond line";

    // A '|' in a free-text value of a newline map is only text.
    AddressMapText lines(columns);
    // Row b is not used here, because the newline in its Description would really end the record
    // in this mode. The piped map avoids row a for the same reason.
    lines.add(a).add(reg("Top.B", 0x10));
    Registry newline;
    EXPECT_EQ("", newline.load(lines.text('\n')));
    EXPECT_TRUE(newline.has("Top.A"));
    EXPECT_TRUE(newline.has("Top.B"));

    // A header that ends at '|': newlines are parts of values.
    AddressMapText piped(columns);
    piped.add(reg("Top.A", 0x0)).add(b);
    Registry pipe;
    EXPECT_EQ("", pipe.load(piped.text('|')));
    EXPECT_TRUE(pipe.has("Top.A"));
    EXPECT_TRUE(pipe.has("Top.B"));
}

TEST(AddressMapSplitting, BlankRecordsAreSkipped) {
    // A map without rows renders as the header line with its newline. That gives the length to cut
    // off below and the piece from which the cases are assembled by hand.
    std::string header = AddressMapText().text('\n');
    AddressMapText withA;
    withA.add(reg("Top.A", 0));
    std::string rowA = withA.text('\n').substr(header.size());  // "Top.A ...\n"
    // Swaps the final newline for '|', which makes this a header for pipe mode. The row below
    // loses its terminator altogether, so each case can choose what follows it.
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
    // Each text holds exactly one real record, so a count of 1 shows two things: the blank pieces
    // made no variable, and the last record is read even when nothing terminates it.
    for (const Case& c : cases) {
        Registry registry;
        EXPECT_EQ("", registry.load(c.text)) << c.name;
        EXPECT_TRUE(registry.has("Top.A")) << c.name;
        EXPECT_EQ(1u, registry.lib->variableCount()) << c.name;
    }
}

// Malformed maps are refused with one line that names the text, the
// record's line and the field; nothing is allocated for what does not fit.
TEST(AddressMapSplitting, MalformedMapsAreRefusedNamingLineAndField) {
    std::string header = AddressMapText().text('\n');
    auto withRow = [](const MapRow& row) { return AddressMapText().add(reg("Top.Ok", 0x40)).add(row).text('\n'); };
    // Overrides one column of an otherwise valid row, so the error can only come from that column.
    // The expected numbers follow from the defaults: bit offset 64 plus the default size of 32
    // gives "bits up to 96", and offset 0 plus size 33 gives "bits up to 33". An offset of -1
    // wraps to bit 4294967295.
    auto field = [](const char* column, const char* value) {
        MapRow row = reg("Top.Bad", 0x100);
        row.fields[column] = value;
        return row;
    };
    // Three columns work together here: two billion values of one bit each, all at stride 0, so
    // every value would lie on the same bit. The refusal is expected to name ValueStride, not the
    // count.
    MapRow list = field("NumValues", "2000000000");
    list.fields["ValueBits"] = "1";
    list.fields["ValueStride"] = "0";
    std::string cutOff = withRow(reg("Top.Cut", 0x200));
    // The last "\t[0]" is the BitOffset value of the final row. Cutting before its tab removes the
    // field entirely, so the expected error is "Failed to find", not a failed conversion of half a
    // value.
    cutOff = cutOff.substr(0, cutOff.rfind("\t[0]"));  // the file ends inside the record
    std::string withNul = withRow(reg("Top.Nul", 0x200));
    // Index 3 within "Top.Nul" is the dot, so the path becomes "Top", a NUL, then "Nul".
    // std::string keeps its length across the NUL, so the rest of the text still reaches the
    // parser.
    withNul[withNul.find("Top.Nul") + 3] = '\0';
    std::string crOnly = twoRegisterMap('\n');
    // With every newline turned into a carriage return, the header ends at neither '\n' nor '|'.
    // The case expects its own message, different from that of a header with no line end at all.
    for (char& c : crOnly)
        if (c == '\n') c = '\r';

    struct Case {
        const char* name;
        std::string text;
        std::string error;  // the start of the error text
    } cases[] = {
        {"negative bit offset", withRow(field("BitOffset", "[-1]")),
         "address map line 3: LibraryBase::createVariable: field 'BitOffset' = '[-1]': bit 4294967295"},
        {"bit offset beyond the block", withRow(field("BitOffset", "[64]")),
         "address map line 3: LibraryBase::createVariable: field 'BitOffset' = '[64]': bits up to 96"},
        {"bit size beyond the block", withRow(field("BitSize", "[33]")),
         "address map line 3: LibraryBase::createVariable: field 'BitSize' = '[33]': bits up to 33"},
        {"block size -1", withRow(field("BlockSize", "-1")),
         "address map line 3: LibraryBase::createVariable: field 'BlockSize' = '-1': a block holds 1 to 16777216 bytes"},
        {"block size 2^31-1", withRow(field("BlockSize", "2147483647")),
         "address map line 3: LibraryBase::createVariable: field 'BlockSize' = '2147483647': a block holds"},
        {"block size 0", withRow(field("BlockSize", "0")),
         "address map line 3: LibraryBase::createVariable: field 'BlockSize' = '0': a block holds"},
        {"retry count of a million", withRow(field("RetryCount", "1000000")),
         "address map line 3: LibraryBase::createVariable: field 'RetryCount' = '1000000': an access is retried at most 16 times"},
        {"retry count -1", withRow(field("RetryCount", "-1")),
         "address map line 3: LibraryBase::createVariable: field 'RetryCount' = '-1': an access is retried at most 16 times"},
        {"negative address", withRow(field("Address", "-1")),
         "address map line 3: LibraryBase::createVariable: field 'Address' = '-1': a register address cannot be negative"},
        {"overlapping list of two billion values", withRow(list),
         "address map line 3: LibraryBase::createVariable: field 'ValueStride' = '0'"},
        {"cut-off list at the end of the file", cutOff,
         "address map line 3: LibraryBase::getFieldVector32: Failed to find field 'BitOffset'"},
        {"unclosed list", withRow(field("BitSize", "[32")),
         "address map line 3: LibraryBase::getFieldVectorUInt32: Failed to extract uint32 from field 'BitSize'"},
        {"NUL byte", withNul, "address map line 3: LibraryBase::parseMemMap: a NUL byte in field 'Path'"},
        {"carriage returns as line ends", crOnly, "address map: the exported address map has carriage returns"},
        {"no separator at all", header.substr(0, header.size() - 1), "address map: the exported address map has a header line"},
        {"empty text", "", "address map: the exported address map is empty"},
    };
    // A new registry for each case keeps the Top.Ok of one map from meeting the next map.
    for (const Case& c : cases) {
        Registry registry;
        std::string error = registry.loadWhere(c.text);
        // Only the start is compared, so the tail of a message may change freely. If the load
        // succeeds or gives a shorter text, substr returns all there is and the comparison still
        // fails.
        EXPECT_EQ(c.error, error.substr(0, c.error.size())) << c.name << "\n  got: " << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << c.name << ": one line";
        EXPECT_FALSE(registry.has("Top.Bad")) << c.name;
        // Looking up the block as well catches a limit check that runs too late, after the block
        // was already entered in the table under the row's name.
        EXPECT_FALSE(registry.lib->getBlock("Top.Bad")) << c.name;
    }
}

TEST(AddressMapSplitting, CarriageReturnStaysInTheLastValue) {
    std::vector<std::string> columns = AddressMapText::defaultColumns();
    // Relies on Path being the first default column: it is dropped here and appended again as the
    // last one. The end of the record then falls into a value that a lookup can observe.
    columns.erase(columns.begin());
    columns.push_back("Path");
    AddressMapText map(columns);
    map.add(reg("Top.A", 0));
    std::string text = map.text('\n');
    // Inserted just before the final newline, so the record ends in "\r\n" while the header ends
    // in "\n" alone. Only the newline separates records, so the path becomes "Top.A\r" and a
    // lookup of "Top.A" finds nothing.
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
    // The record is built by hand because a row holds one value per column name and would repeat
    // it under both Address columns. The loop stops before the last column, whose value 32 is
    // appended after it; the first Address is 16, and that one must win.
    for (size_t i = 0; i + 1 < columns.size(); ++i) record += map.value(row, columns[i]) + "\t";
    text += record + "32\n";

    Registry registry;
    EXPECT_EQ("", registry.load(text));
    ASSERT_TRUE(registry.has("Top.A"));
    EXPECT_EQ(16u, registry.lib->getVariable("Top.A")->offset());
}

// Column order matters here: 18 columns that must be present come first and the four optional
// ones, NumValues to RetryCount, come last, so cutting a record short removes columns from the
// optional end first.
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
    // Joins the first count values with tabs, with none after the last. record(18, "") therefore
    // ends at BinPoint and record(17, "") at BitSize. With "\t" as extra, a parser that counted an
    // empty value after the tab would hand NumValues an empty text instead of treating it as
    // absent.
    auto record = [&](size_t count, const std::string& extra) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += (i ? "\t" : "") + values[i];
        return text + extra;
    };
    std::string header = map.text('\n');

    struct Case {
        const char* name;
        std::string record;
        std::string error;
    } cases[] = {
        {"without the optional columns", record(18, ""), ""},
        {"without BinPoint", record(17, ""), notFound("LibraryBase::getFieldUInt32", "BinPoint")},
        {"surplus values are ignored", record(22, "\tsurplus\tvalues"), ""},
        {"trailing tab adds no value", record(18, "\t"), ""},
    };
    for (const Case& c : cases) {
        Registry registry;
        EXPECT_EQ(c.error, registry.load(header + c.record + "\n")) << c.name;
        EXPECT_EQ(c.error.empty(), registry.has("Top.A")) << c.name;
        if (registry.has("Top.A")) {
            // Holds for the long record too, since the fixture's default for NumValues is also 0;
            // the surplus texts after the 22nd column must not shift into it.
            EXPECT_EQ(0u, registry.lib->getVariable("Top.A")->numValues());
        }
    }
}

// A header without records is a valid map that creates nothing, whereas a completely empty text is
// refused in MalformedMapsAreRefusedNamingLineAndField.
TEST(AddressMapSplitting, HeaderOnlyCreatesNothing) {
    Registry registry;
    EXPECT_EQ("", registry.load(AddressMapText().text('\n')));
    EXPECT_EQ(0u, registry.lib->variableCount());
    EXPECT_TRUE(registry.lib->getBlockList().empty());
}

// --- field conversions ---------------------------------------------------------

TEST(AddressMapFields, ConversionsAndTheirErrors) {
    // An empty Check, written {} in the table, means that only the error text and the existence of
    // the variable are compared.
    typedef std::function<void(const VariablePtr&)> Check;
    const char* absent = nullptr;
    // The inner lambdas capture the expected value by copy because they run long after this call
    // has returned; a reference to v would dangle by then.
    auto offsetIs = [](uint64_t v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->offset()); }); };
    auto verifyIs = [](bool v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->verifyEn()); }); };
    auto binPointIs = [](uint32_t v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->binPoint()); }); };
    auto minimumIs = [](double v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->minimum()); }); };
    auto maximumIs = [](double v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->maximum()); }); };
    auto bitOffsetIs = [](std::vector<uint32_t> v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->bitOffset()); }); };
    auto bitSizeIs = [](std::vector<uint32_t> v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->bitSize()); }); };
    auto numValuesIs = [](uint32_t v) { return Check([v](const VariablePtr& p) { EXPECT_EQ(v, p->numValues()); }); };
    const char* U64 = "LibraryBase::getFieldUInt64";
    const char* U32 = "LibraryBase::getFieldUInt32";
    const char* DBL = "LibraryBase::getFieldDouble";

    // Single integers choose their base by prefix, so "0x1000" is 4096 and "010" is octal 8, and
    // text after the digits is ignored. List elements are read as decimal: "[0x10]" stops at the x
    // and gives 0. The 32-bit fields go through a signed range: 2147483647 passes, 2147483648 is
    // refused, and -1 wraps to 4294967295. "None" counts as 0 for single numbers but is refused
    // for BitSize.
    struct Case {
        const char* column;
        const char* text;  // nullptr: the column is absent
        std::string error;
        Check check;
        // Further columns that keep the row valid as a whole. BitOffset 7 with the default 32 bits
        // would end at bit 39, so that case sets BitSize to 8 and ends at 15. Three bit sizes need
        // three offsets: 0, 8 and 16 with sizes 8, 8 and 16 end at 32.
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
        // A failed check is reported at the line of its lambda, which many cases share. The trace
        // adds the column and text, so the failing case can be identified.
        SCOPED_TRACE(std::string(c.column) + " = " + (c.text ? "'" + std::string(c.text) + "'" : "absent"));
        std::vector<std::string> columns = AddressMapText::defaultColumns();
        // Removing the name from the column list takes the column out of the header and the row
        // alike, so the remaining values stay aligned with their names.
        if (!c.text) columns.erase(std::find(columns.begin(), columns.end(), c.column));
        AddressMapText map(columns);
        MapRow row = reg("Top.A", 0x100);
        if (c.text) row.fields[c.column] = c.text;
        for (auto& other : c.others) row.fields[other.first] = other.second;
        map.add(row);

        Registry registry;
        // Unlike the table of malformed maps, this compares the complete message after the line
        // prefix, so any change of wording in an accessor shows up here.
        EXPECT_EQ(c.error, registry.load(map.text('\n')));
        VariablePtr var = registry.lib->getVariable("Top.A");
        EXPECT_EQ(c.error.empty(), bool(var));
        // Calling an empty std::function throws std::bad_function_call, and var is null when the
        // load was refused, so both are tested first.
        if (var && c.check) c.check(var);
    }
}

TEST(AddressMapFields, AccessorsDoNotChangeTheRecord) {
    // An error in a later record leaves what earlier records made.
    AddressMapText map;
    MapRow bad = reg("Top.B", 0x10);
    // An empty text cannot be converted to an address, so the load stops at the second of three
    // records. Top.A is already in the table by then, while Top.C is never reached.
    bad.fields["Address"] = "";
    map.add(reg("Top.A", 0)).add(bad).add(reg("Top.C", 0x20));
    Registry registry;
    EXPECT_EQ(extractError("LibraryBase::getFieldUInt64", "uint64_t", "Address"),
              registry.load(map.text('\n')));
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
    // The old level is saved in the initializer list, before the body changes it; reading it
    // afterwards would restore the new level.
    explicit LogLevel(uint32_t level) : saved(quarn::Logging::getLevel()) { quarn::Logging::setLevel(level); }
    // Restores the level on every way out of the scope, including the early return of a failed
    // ASSERT. The setting is static, so a leaked level would change what later tests see logged.
    ~LogLevel() { quarn::Logging::setLevel(saved); }
    uint32_t saved;
};

TEST(Registry, MissingMemoryInterfaceIsReportedOncePerName) {
    LogLevel info(quarn::Logging::Info);
    AddressMapText map;
    // Three records share one missing interface name. The report is kept per name, so a single
    // line is expected, and it carries the path of the first record, Top.A.
    for (const char* path : {"Top.A", "Top.B", "Top.C"}) {
        MapRow row = reg(path, 0);
        row.fields["MemBaseName"] = "Other";
        row.fields["Address"] = "garbage";  // never read: the record is skipped first
        map.add(row);
    }
    Registry registry;
    quarn_test::Output output = quarn_test::capture([&] { EXPECT_EQ("", registry.load(map.text())); });
    std::vector<std::string> lines = quarn_test::lines(output.out);
    // ASSERT, not EXPECT, because lines[0] is read next and would be out of bounds if nothing had
    // been printed.
    ASSERT_EQ(1u, lines.size()) << output.out;
    EXPECT_NE(std::string::npos,
              lines[0].find("LibraryBase::createVariable: 'Top.A' memory interface 'Other' not found!"))
        << lines[0];
    EXPECT_EQ(0u, registry.lib->variableCount());
    EXPECT_TRUE(registry.lib->getBlockList().empty());

    // Registered later, the interface serves later loads; no second report.
    auto other = std::make_shared<ByteMemory>();
    // The registry remembers that 'Other' was reported, but still looks the interface up anew for
    // each record, so Top.E is created once the name is registered.
    registry.lib->addMemory("Other", other);
    output = quarn_test::capture([&] {
        AddressMapText later;
        MapRow row = reg("Top.E", 0);
        row.fields["MemBaseName"] = "Other";
        EXPECT_EQ("", registry.load(later.add(row).text()));
        AddressMapText stillMissing;
        MapRow missing = reg("Top.F", 0);
        missing.fields["MemBaseName"] = "Other2";
        // The same row twice checks once-per-name again, within one load and for a name not seen
        // before. The single line expected below covers both loads of this capture.
        EXPECT_EQ("", registry.load(stillMissing.add(missing).add(missing).text()));
    });
    EXPECT_TRUE(registry.has("Top.E"));
    lines = quarn_test::lines(output.out);
    ASSERT_EQ(1u, lines.size()) << output.out;
    EXPECT_NE(std::string::npos, lines[0].find("'Top.F' memory interface 'Other2' not found!")) << lines[0];
}

// Three records name the block Blk. The first is skipped for its missing interface and must not
// shape the block. The second creates it, with offset 0x100, size 16 and the default interface.
// The third only adds a variable, although it asks for size 4 and interface 'Other'.
TEST(Registry, BlockIsMadeFromItsFirstRecordAndAttachedToItsInterface) {
    auto other = std::make_shared<ByteMemory>();
    AddressMapText map;
    MapRow missingFirst = reg("Top.Blk.Z", 0x300);
    missingFirst.fields["BlockName"] = "Blk";
    missingFirst.fields["MemBaseName"] = "Missing";
    MapRow first = reg("Top.Blk.A", 0x100);
    first.fields["BlockName"] = "Blk";
    first.fields["BlockSize"] = "16";
    MapRow second = reg("Top.Blk.B", 0x104);
    second.fields["BlockName"] = "Blk";
    second.fields["BlockSize"] = "4";
    second.fields["MemBaseName"] = "Other";
    map.add(missingFirst).add(first).add(second);

    Registry registry;
    registry.lib->addMemory("Other", other);
    // The capture swallows the report about the interface 'Missing', which is expected here and
    // checked in the test above.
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
    // The variable keeps the address of its own record, 0x104, four bytes into the block, and does
    // not take over the block's offset 0x100.
    EXPECT_EQ(0x104u, registry.lib->getVariable("Top.Blk.B")->offset());
}

TEST(Registry, EachLoadHandsABlockOnlyItsNewVariablesOnce) {
    // Every row goes into the one block Blk. Its 64 bytes leave room for all the addresses used, 0
    // to 12.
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
    EXPECT_EQ(2u, registry.lib->getBlock("Blk")->variables().size());

    // A second load with the same Path twice: both variables reach the
    // block, the later one is in the table.
    AddressMapText second;
    second.add(inBlock("Top.C", 8)).add(inBlock("Top.C", 12));
    EXPECT_EQ("", registry.load(second.text()));
    std::vector<VariablePtr> vars = registry.lib->getBlock("Blk")->variables();
    // Two variables from the first load plus two from the second make 4. Handing the first pair
    // over again would give 6, and dropping the replaced Top.C would give 3.
    ASSERT_EQ(4u, vars.size());
    EXPECT_EQ(12u, registry.lib->getVariable("Top.C")->offset());
    // The block keeps load order, so vars[3] is the Top.C at 12 that the table also holds. The one
    // at 8 lives on only in the block.
    EXPECT_EQ(vars[3], registry.lib->getVariable("Top.C"));
}

TEST(Registry, LookupsOfMissingNamesLeaveNoEntry) {
    Registry registry;
    EXPECT_EQ("", registry.load(twoRegisterMap('\n')));
    EXPECT_EQ(2u, registry.lib->variableCount());
    EXPECT_FALSE(registry.lib->getVariable("Top.Missing"));
    // Asked twice on purpose: if the first lookup had inserted an empty entry, the second would
    // find it and the counts below would be 3.
    EXPECT_FALSE(registry.lib->getVariable("Top.Missing"));
    EXPECT_EQ(2u, registry.lib->variableCount());
    EXPECT_EQ(2u, registry.lib->getVariableList().size());

    EXPECT_FALSE(registry.lib->getBlock("NoBlock"));
    quarn::LibraryBase::BlockMap copy = registry.lib->getBlockList();
    EXPECT_EQ(2u, copy.size());
    copy.clear();
    EXPECT_EQ(2u, registry.lib->getBlockList().size());

    // The nearest path, for a hint to whoever mistyped one.
    EXPECT_EQ("Top.B", registry.lib->nearestVariablePath("Top.Bx"));
    EXPECT_EQ("Top.A", registry.lib->nearestVariablePath("Tpo.A"));
    EXPECT_EQ("", quarn::LibraryBase::create()->nearestVariablePath("Top.A"));
    // Only a near miss gets a hint: 3 edits away for a short name, a third
    // of a long one; a text far from every path names none, however long.
    EXPECT_EQ("Top.A", registry.lib->nearestVariablePath("Xyz.A"));
    EXPECT_EQ("", registry.lib->nearestVariablePath("Wxyz.A"));
    EXPECT_EQ("Top.A", registry.lib->nearestVariablePath("Top.A" + std::string(3, 'q')));
    EXPECT_EQ("", registry.lib->nearestVariablePath(std::string(4000, 'T')));
}

TEST(Registry, LaterAddMemoryServesOnlyLaterBlocks) {
    Registry registry;
    EXPECT_EQ("", registry.load(twoRegisterMap('\n')));
    auto replacement = std::make_shared<ByteMemory>();
    // Adding under a name already in use redirects later lookups, but a block keeps the interface
    // it was created with. Top.A therefore still points at the first memory.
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
    EXPECT_FALSE(registry.lib->getVariable("Top.0Missing"));  // would sort first

    // Clears whatever was logged before, so the list compared below holds only the reads made by
    // readAll().
    registry.memory->clearLog();
    registry.lib->readAll();
    // The extra parentheses are required: the preprocessor would otherwise split the braced list
    // at its commas into separate macro arguments.
    EXPECT_EQ((std::vector<uint64_t>{0x0, 0x10, 0x20}),
              registry.memory->addresses(quarn::interfaces::memory::Read));

    registry.memory->clearLog();
    registry.memory->setFailWhen([](uint32_t, uint64_t address) { return address == 0x10; });
    EXPECT_THROW(registry.lib->readAll(), quarn::GeneralError);
    // The failing read at 0x10 is logged as an attempt, while 0x20 is missing: the exception
    // leaves readAll() before the third block is touched.
    EXPECT_EQ((std::vector<uint64_t>{0x0, 0x10}),
              registry.memory->addresses(quarn::interfaces::memory::Read));
}

// --- register status dump -------------------------------------------------------

using quarn_test::fileText;

TEST(RegisterStatusDump, WritesTheSelectedDumpTextsInPathOrder) {
    AddressMapText map;
    // The rows are added as Status, Lower, Ctrl, the reverse of path order, with addresses rising
    // in that same order. Output sorted by insertion or by address would therefore fail the
    // comparisons.
    MapRow status = reg("Top.Status", 0x0);
    status.mode = "RO";
    MapRow lower = reg("Top.Lower", 0x10);
    lower.mode = "WO";
    map.add(status).add(lower).add(reg("Top.Ctrl", 0x20));
    Registry registry;
    EXPECT_EQ("", registry.load(map.text()));
    // The values are placed in the memory behind the registry's back, so they can only reach the
    // variables through a read.
    registry.memory->poke(0x0, 5);
    registry.memory->poke(0x10, 6);
    registry.memory->poke(0x20, 7);
    // A lookup of an unknown path just before the dump; it must not add an entry that the dump
    // would then have to walk over.
    registry.lib->getVariable("Top.Empty");

    std::string path = quarn_test::tempFile("register_status_dump.txt", "old content that must go\n");
    auto lib = registry.lib;
    // Fetches the expected text from the variable itself. It runs after the dump, so it describes
    // the state the dump left behind. An unknown path gives an empty string.
    auto dumpText = [&](const std::string& p) {
        std::string text;
        for (auto& entry : lib->variableSnapshot())
            if (entry.first == p) text = entry.second->getDumpValue(false);
        return text;
    };

    // Without status registers the read-only Top.Status is left out, while the write-only
    // Top.Lower stays in. The equality also shows that the old content of the file was replaced,
    // not appended to.
    quarn::LibraryBaseTestPeer::dumpRegisterStatus(*lib, path, true, false);
    EXPECT_EQ(dumpText("Top.Ctrl") + dumpText("Top.Lower"), fileText(path));

    quarn::LibraryBaseTestPeer::dumpRegisterStatus(*lib, path, true, true);
    EXPECT_EQ(dumpText("Top.Ctrl") + dumpText("Top.Lower") + dumpText("Top.Status"), fileText(path));
    // The equality above would hold even if every text were empty, so this confirms that the
    // status register really appears.
    EXPECT_NE(std::string::npos, fileText(path).find("Top.Status"));

    auto empty = quarn::LibraryBase::create();
    // A registry without variables still opens the file and truncates it, so the previous dump
    // must be gone.
    quarn::LibraryBaseTestPeer::dumpRegisterStatus(*empty, path, false, true);
    EXPECT_EQ("", fileText(path));

    // A file that cannot be written is not reported and does not throw.
    quarn_test::Output output = quarn_test::capture([&] {
        quarn::LibraryBaseTestPeer::dumpRegisterStatus(*lib, "/nonexistent-dir/dump.txt", false, true);
    });
    EXPECT_EQ("", output.out + output.err);
    std::remove(path.c_str());
}

}  // namespace
