// Register variables read and written through blocks, KapV3, an
// AxiStreamDma channel and the in-test MemoryCard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "RegisterBus.h"

using namespace quarn_test;
using quarn::GeneralError;
using memory::VariablePtr;

namespace {

// Copies the object representation, so the bytes come out in host order. The tests compare them
// with card bytes laid down low byte first, which holds on a little-endian host: 0xdeadbeef gives
// ef be ad de.
template <class T>
std::vector<uint8_t> bytesOf(T value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// Runs `op`, expecting a GeneralError whose text holds `needle`.
void expectError(const std::function<void()>& op, const std::string& needle) {
    try {
        op();
        // Reached only if `op` returns normally. The failure is non-fatal, so the caller's later
        // checks still run; an exception of another type is not caught here and ends the test
        // through gtest.
        ADD_FAILURE() << "no GeneralError; expected one containing '" << needle << "'";
    } catch (const GeneralError& e) {
        EXPECT_NE(std::string(e.what()).find(needle), std::string::npos)
            << "error text: '" << e.what() << "', expected to contain '" << needle << "'";
    }
}

}  // namespace

// Each model: a typed set reaches the card as the expected bytes, and a
// typed get returns what the card holds (the bus is read, not the shadow).
TEST(Variable, EveryModelWritesAndReadsTheCard) {
    struct Case {
        const char* label;
        VarLayout layout;
        std::function<void(memory::Variable&)> set;
        std::vector<uint8_t> written;   // card bytes after the set
        // Must differ from `written`: with equal bytes, a get that answered from the shadow would
        // pass unnoticed.
        std::vector<uint8_t> board;     // card bytes put there next
        std::function<void(memory::Variable&)> checkGet;
    };
    auto layout = [](uint32_t model, uint32_t bits, uint32_t binPoint = 0) {
        VarLayout s;
        s.model = model;
        s.bitSize = {bits};
        s.binPoint = binPoint;
        return s;
    };
    // The expected bytes fix each model's encoding. Fixed16.8 scales by 2^8, so 1.5 becomes 384 =
    // 0x0180 and -0x0080 reads as -128/256 = -0.5. A short String is padded with zeros, and a read
    // stops at the first zero byte, so the 'x' and 'y' after "marlo" do not show. Bytes text is
    // written most significant digit first, so "0x0a0b0c" puts 0c in the lowest byte.
    const Case cases[] = {
        {"UInt32", layout(memory::UInt, 32), [](memory::Variable& v) { v.setUInt(0xdeadbeef); },
         bytesOf<uint32_t>(0xdeadbeef), bytesOf<uint32_t>(0x12345678),
         [](memory::Variable& v) { EXPECT_EQ(v.getUInt(), 0x12345678u); }},
        {"UInt64", layout(memory::UInt, 64), [](memory::Variable& v) { v.setUInt(0x0123456789abcdefull); },
         bytesOf<uint64_t>(0x0123456789abcdefull), bytesOf<uint64_t>(0xfedcba9876543210ull),
         [](memory::Variable& v) { EXPECT_EQ(v.getUInt(), 0xfedcba9876543210ull); }},
        {"Int16", layout(memory::Int, 16), [](memory::Variable& v) { v.setInt(-2); },
         bytesOf<int16_t>(-2), bytesOf<int16_t>(-32768),
         [](memory::Variable& v) { EXPECT_EQ(v.getInt(), -32768); }},
        {"Bool1", layout(memory::Bool, 1), [](memory::Variable& v) { v.setBool(true); },
         {0x01}, {0x00},
         [](memory::Variable& v) { EXPECT_FALSE(v.getBool()); }},
        {"Float32", layout(memory::Float, 32), [](memory::Variable& v) { v.setFloat(1.5f); },
         bytesOf<float>(1.5f), bytesOf<float>(-2.25f),
         [](memory::Variable& v) { EXPECT_EQ(v.getFloat(), -2.25f); }},
        {"Double64", layout(memory::Double, 64), [](memory::Variable& v) { v.setDouble(M_PI); },
         bytesOf<double>(M_PI), bytesOf<double>(-1e-300),
         [](memory::Variable& v) { EXPECT_EQ(v.getDouble(), -1e-300); }},
        {"Fixed16.8", layout(memory::Fixed, 16, 8), [](memory::Variable& v) { v.setDouble(1.5); },
         bytesOf<int16_t>(0x0180), bytesOf<int16_t>(-0x0080),
         [](memory::Variable& v) { EXPECT_EQ(v.getDouble(), -0.5); }},
        {"String64", layout(memory::String, 64), [](memory::Variable& v) { v.setString("abc"); },
         {'a', 'b', 'c', 0, 0, 0, 0, 0}, {'m', 'a', 'r', 'l', 'o', 0, 'x', 'y'},
         [](memory::Variable& v) { EXPECT_EQ(v.getString(), "marlo"); }},
        {"Bytes24", layout(memory::Bytes, 24), [](memory::Variable& v) { v.setString("0x0a0b0c"); },
         {0x0c, 0x0b, 0x0a}, {0x01, 0x02, 0x03},
         [](memory::Variable& v) { EXPECT_EQ(v.getString(), "0x030201"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh bus and card for each case, so bytes left by one model cannot satisfy the checks
        // of the next.
        RegisterBus bus;
        VariablePtr v = bus.variable(c.layout);
        c.set(*v);
        EXPECT_EQ(bus.bytes(0x100, static_cast<uint32_t>(c.written.size())), c.written);
        bus.card->poke(0x100, c.board.data(), static_cast<uint32_t>(c.board.size()));
        c.checkGet(*v);
    }
}

// Bit fields: pieces assembled in list order, little-endian in the block,
// across byte and word boundaries; bits around the field keep their value.
TEST(Variable, BitFieldsInPiecesAcrossBoundaries) {
    struct Case {
        const char* label;
        std::vector<uint32_t> offsets, sizes;
        uint64_t value;
        std::vector<uint8_t> expected;   // 8 card bytes from 0x100, around 0xff filler
    };
    // The first piece takes the lowest bits of the value. In the last case 0b0101110 splits from
    // the low end into 10, 011 and 01: bit 62 becomes 0 and bit 63 stays 1 (byte 7 = 0xbf), bits 0
    // to 2 become 1, 1, 0 (byte 0 = 0xfb), and bits 9 and 10 become 1, 0 (byte 1 = 0xfb). The 0xff
    // filler makes a wrongly cleared neighbour visible.
    const Case cases[] = {
        {"12 bits from bit 4", {4}, {12}, 0xabc, {0xcf, 0xab, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"two pieces, low first", {0, 16}, {4, 4}, 0xa5, {0xf5, 0xff, 0xfa, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"across the 32-bit word", {28}, {8}, 0x00, {0xff, 0xff, 0xff, 0x0f, 0xf0, 0xff, 0xff, 0xff}},
        {"three pieces", {62, 0, 9}, {2, 3, 2}, 0b0101110,
         {0xfb, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xbf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RegisterBus bus;
        std::vector<uint8_t> filler(8, 0xff);
        bus.card->poke(0x100, filler.data(), 8);
        VarLayout layout;
        layout.bitOffset = c.offsets;
        layout.bitSize = c.sizes;
        layout.minSize = 8;
        VariablePtr v = bus.variable(layout, 8);
        v->read();   // the shadow holds the board's other bits
        v->setUInt(c.value);
        EXPECT_EQ(bus.bytes(0x100, 8), c.expected);
        EXPECT_EQ(v->getUInt(), c.value);
    }
}

TEST(Variable, IntSignExtendsFromItsBitTotal) {
    struct Case {
        uint32_t bits;
        uint64_t raw;
        int64_t expected;
    };
    // The sign is the top bit of the field, not of the word that carries it. With 12 bits, 0x800
    // is 2048 - 4096 = -2048, while 0x7 in 4 bits has its top bit clear and stays 7. The 32 and 64
    // bit rows cover the widths where a shift or mask is easiest to get wrong.
    const Case cases[] = {
        {4, 0x8, -8}, {4, 0x7, 7}, {12, 0xfff, -1}, {12, 0x800, -2048},
        {32, 0x80000000, -2147483648LL}, {64, 0x8000000000000000ull, INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("Int" + std::to_string(c.bits) + " raw " + std::to_string(c.raw));
        RegisterBus bus;
        VarLayout layout;
        layout.model = memory::Int;
        layout.bitSize = {c.bits};
        VariablePtr v = bus.variable(layout);
        // Eight bytes are poked whatever the field's width. Any bits above the field are zero, so
        // a negative result has to come from sign extension and not from the card.
        bus.card->poke(0x100, &c.raw, 8);
        EXPECT_EQ(v->getInt(), c.expected);
        // Exact comparison works even for INT64_MIN, because -2^63 is a power of two and a double
        // holds it without rounding.
        EXPECT_EQ(v->getDouble(), static_cast<double>(c.expected));
        EXPECT_EQ(v->getString(), std::to_string(c.expected));
    }
}

TEST(Variable, ByteReverseSwapsTheAssembledValue) {
    RegisterBus bus;
    VarLayout layout;
    layout.byteReverse = true;
    VariablePtr v = bus.variable(layout);
    v->setUInt(0x11223344);
    // Without the reversal the card would hold 44 33 22 11, since blocks are little-endian.
    EXPECT_EQ(bus.bytes(0x100, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    bus.card->write32(0x100, 0xaabbccdd);
    EXPECT_EQ(v->getUInt(), 0xddccbbaau);
}

// Values too wide for the register are cut down silently rather than refused: 0x1ff keeps 0xff,
// and -2 keeps 0xfe. A refusal needs range bounds in the layout.
TEST(Variable, SetsKeepTheLowBitTotalBits) {
    RegisterBus bus;
    VarLayout layout;
    layout.bitSize = {8};
    VariablePtr u8 = bus.variable(layout);
    u8->setUInt(0x1ff);
    // The whole 32-bit word is read, so a ninth bit spilling into the next byte would show as
    // 0x1ff.
    EXPECT_EQ(bus.card->read32(0x100), 0xffu);
    u8->setInt(-2);
    EXPECT_EQ(u8->getUInt(), 0xfeu);
    u8->setDouble(-1.0);   // -1 truncated, two's complement, low 8 bits
    EXPECT_EQ(u8->getUInt(), 0xffu);
}

TEST(Variable, ReadOnlyRefusesSetsWriteOnlyReadsItsShadow) {
    RegisterBus bus;
    VarLayout ro;
    ro.name = "Top.Test.Status";
    ro.mode = "RO";
    VariablePtr status = bus.variable(ro);
    bus.card->write32(0x100, 42);
    // Counted after the board-side write, so that only a request made by one of the refused sets
    // can change it.
    uint64_t requests = bus.card->requestCount();
    expectError([&] { status->setUInt(1); }, "'Top.Test.Status'");
    expectError([&] { status->setString("1"); }, "read-only");
    EXPECT_EQ(bus.card->requestCount(), requests) << "a refused set reached the bus";
    EXPECT_EQ(status->getUInt(), 42u);

    VarLayout wo;
    wo.name = "Top.Test.Command";
    wo.mode = "WO";
    wo.offset = 0x200;
    VariablePtr command = bus.variable(wo);
    command->setUInt(7);
    EXPECT_EQ(bus.card->read32(0x200), 7u);
    bus.card->write32(0x200, 99);   // the board reads back nothing useful
    // Counted afresh, because the set of 7 has gone to the bus since the last count. From here
    // neither the get nor the explicit read may add a request.
    requests = bus.card->requestCount();
    EXPECT_EQ(command->getUInt(), 7u);
    command->read();
    EXPECT_EQ(bus.card->requestCount(), requests) << "a WO get or read went to the bus";
}

TEST(Variable, NumericConversionsBetweenModels) {
    RegisterBus bus;
    // Each variable gets its own offset, so a set through one model cannot disturb the bytes of
    // another.
    auto make = [&](const char* name, uint32_t model, uint32_t bits, uint64_t offset) {
        VarLayout s;
        s.name = name;
        s.model = model;
        s.bitSize = {bits};
        s.offset = offset;
        return bus.variable(s);
    };
    VariablePtr u = make("Top.Test.U", memory::UInt, 32, 0x100);
    VariablePtr d = make("Top.Test.D", memory::Double, 64, 0x200);
    VariablePtr str = make("Top.Test.S", memory::String, 64, 0x300);
    VariablePtr i = make("Top.Test.I", memory::Int, 16, 0x400);

    // Conversion to an integer model drops the fraction, so the register holds 41 and reading it
    // back as a double gives 41.0, not 41.9.
    u->setDouble(41.9);
    EXPECT_EQ(u->getUInt(), 41u);
    EXPECT_EQ(u->getDouble(), 41.0);
    EXPECT_EQ(u->getString(), "41");
    u->setString("0x20");
    EXPECT_EQ(u->getInt(), 32);
    expectError([&] { u->setString("twelve"); }, "'Top.Test.U'");

    d->setDouble(-7.75);
    // Truncation goes toward zero: -7.75 gives -7, where rounding down would give -8.
    EXPECT_EQ(d->getInt(), -7);
    EXPECT_EQ(d->getString(), "-7.75");
    // The register still holds -7.75 here. The unsigned get throws instead of wrapping, although
    // the signed get just above succeeds.
    expectError([&] { d->getUInt(); }, "'Top.Test.D'");
    d->setUInt(12);
    EXPECT_EQ(d->getDouble(), 12.0);
    // NaN has no integer value, so getInt must throw, yet it counts as true because it is not
    // equal to zero.
    d->setDouble(NAN);
    expectError([&] { d->getInt(); }, "'Top.Test.D'");
    EXPECT_TRUE(d->getBool());

    i->setInt(-5);
    // Gets are stricter than sets: a negative value read as unsigned is an error, whereas
    // setInt(-2) on an unsigned register stores the low bits.
    expectError([&] { i->getUInt(); }, "negative");

    str->setString("hello");
    EXPECT_EQ(str->getString(), "hello");
    expectError([&] { str->getUInt(); }, "'Top.Test.S'");
    expectError([&] { str->getDouble(); }, "'Top.Test.S'");
    expectError([&] { str->setDouble(1.0); }, "'Top.Test.S'");
    // The text has 13 characters and the 64-bit register holds 8 bytes. It is refused rather than
    // cut short.
    expectError([&] { str->setString("longer than 8"); }, "does not fit");
}

TEST(Variable, RangeCheckOnlyWithTwoDistinctNonZeroBounds) {
    RegisterBus bus;
    VarLayout s;
    s.name = "Top.Test.Ranged";
    s.minimum = 1;
    s.maximum = 10;
    VariablePtr ranged = bus.variable(s);
    // The bounds are inclusive, so the maximum itself is accepted.
    ranged->setUInt(10);
    expectError([&] { ranged->setUInt(11); }, "'Top.Test.Ranged'");
    expectError([&] { ranged->setDouble(0.5); }, "range");
    // Both refused sets left the earlier 10 on the card, so the check comes before the write.
    EXPECT_EQ(bus.card->read32(0x100), 10u);

    // The layout is reused for further variables; each moves to a new offset so that the results
    // can be read back separately at the end.
    s.minimum = 0;   // one bound zero: no check
    s.offset = 0x200;
    bus.variable(s)->setUInt(1000);
    s.minimum = s.maximum = 5;   // equal bounds: no check
    s.offset = 0x300;
    bus.variable(s)->setUInt(1000);
    EXPECT_EQ(bus.card->read32(0x200), 1000u);
    EXPECT_EQ(bus.card->read32(0x300), 1000u);
}

// A dump of writable registers, read by a loader that takes "path = number"
// with strtod and skips '#' lines, puts the same bytes back on the board.
TEST(Variable, DumpValueLoadsBackThroughStrtod) {
    struct Case {
        const char* name;
        uint32_t model, bits, binPoint;
        std::function<void(memory::Variable&)> set;
    };
    // The loader's number is a double, so the values sit at its limits. 2^53 - 1 is the widest
    // all-ones integer a double holds exactly; 0.1f and 1/3 need enough digits to come back bit
    // for bit; 4.9e-324 is the smallest subnormal, which a short or fixed format would turn into
    // 0.
    const Case cases[] = {
        {"Top.U32", memory::UInt, 32, 0, [](memory::Variable& v) { v.setUInt(0xcafe1234); }},
        {"Top.U53", memory::UInt, 53, 0, [](memory::Variable& v) { v.setUInt((1ull << 53) - 1); }},
        {"Top.I12", memory::Int, 12, 0, [](memory::Variable& v) { v.setInt(-1234); }},
        {"Top.B1", memory::Bool, 1, 0, [](memory::Variable& v) { v.setBool(true); }},
        {"Top.F32", memory::Float, 32, 0, [](memory::Variable& v) { v.setFloat(0.1f); }},
        {"Top.D64", memory::Double, 64, 0, [](memory::Variable& v) { v.setDouble(1.0 / 3.0); }},
        {"Top.D64tiny", memory::Double, 64, 0, [](memory::Variable& v) { v.setDouble(4.9e-324); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterBus bus;
        VarLayout s;
        s.name = c.name;
        s.model = c.model;
        s.bitSize = {c.bits};
        s.binPoint = c.binPoint;
        VariablePtr v = bus.variable(s);
        c.set(*v);
        // Eight bytes are kept even for narrow registers, so that bytes above the field are
        // compared as well.
        std::vector<uint8_t> before = bus.bytes(0x100, 8);
        std::string line = v->getDumpValue(true);

        std::string prefix = std::string(c.name) + " = ";
        // Fatal on purpose: the strtod call below starts prefix.size() characters into the line,
        // which makes sense only if the prefix is there.
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "dump line: " << line;
        ASSERT_EQ(line.back(), '\n') << "dump line: " << line;
        char* end = nullptr;
        double value = strtod(line.c_str() + prefix.size(), &end);
        // The parse must end right at the newline. A unit, a quote or a second number after the
        // value would leave more text behind.
        ASSERT_EQ(std::string(end), "\n") << "strtod stopped early in: " << line;

        std::vector<uint8_t> zero(8, 0);
        // Clears the board first; otherwise the final comparison would pass on the old bytes even
        // if the reload wrote nothing.
        bus.card->poke(0x100, zero.data(), 8);
        switch (c.model) {   // the loader's conversions to the register's model
            case memory::UInt: v->setUInt(static_cast<uint64_t>(value)); break;
            case memory::Int: v->setInt(static_cast<int64_t>(value)); break;
            case memory::Bool: v->setBool(value != 0.0); break;
            case memory::Float: v->setFloat(static_cast<float>(value)); break;
            default: v->setDouble(value); break;
        }
        EXPECT_EQ(bus.bytes(0x100, 8), before) << "dump line: " << line;
    }
}

TEST(Variable, DumpValueOfFixedLoadsBack) {
    // A dump of writable registers is a complete save: a Fixed value is a
    // line the loader writes back, exactly.
    RegisterBus bus;
    VarLayout s;
    s.name = "Top.X16";
    s.model = memory::Fixed;
    s.bitSize = {16};
    s.binPoint = 4;
    VariablePtr v = bus.variable(s);
    // With 4 fraction bits the step is 1/16. -3.0625 is -49/16, and the last two values are the
    // ends of the 16-bit range: 32767/16 = 2047.9375 and -32768/16 = -2048.
    for (double value : {-3.0625, 0.0, 2047.9375, -2048.0}) {
        v->setDouble(value);
        std::string line = v->getDumpValue(true);
        ASSERT_EQ(line.rfind("Top.X16 = ", 0), 0u) << line;
        // 10 is the length of "Top.X16 = ", so parsing starts at the number.
        EXPECT_EQ(std::strtod(line.c_str() + 10, nullptr), value) << line;
        EXPECT_EQ(line.back(), '\n') << line;
    }
}

TEST(Variable, DumpValueOfTextIsACommentLine) {
    RegisterBus bus;
    VarLayout s;
    s.name = "Top.Build";
    s.model = memory::String;
    s.bitSize = {128};
    VariablePtr v = bus.variable(s, 16);
    // The newline has to come out escaped. Printed raw, it would end the comment and leave "next'"
    // as a line of its own for the loader to parse.
    const char text[] = "v1\nnext";
    // sizeof counts the terminating zero too, and that zero ends the text within the 16-byte
    // register.
    bus.card->poke(0x100, text, sizeof(text));
    EXPECT_EQ(v->getDumpValue(true), "# Top.Build = 'v1\\nnext'\n");
    bus.card->poke(0x100, "zz", 2);
    // The card now starts with "zz", but a dump without a read shows the shadow left by the
    // earlier dump.
    EXPECT_EQ(v->getDumpValue(false), "# Top.Build = 'v1\\nnext'\n") << "dump without read used the bus";
}

TEST(Variable, UIntWiderThan64BitsIsHexText) {
    RegisterBus bus;
    VarLayout s;
    s.name = "Top.AxiVersion.GitHash";
    s.bitSize = {160};
    s.minSize = 20;
    VariablePtr v = bus.variable(s, 20);
    std::vector<uint8_t> hash(20);
    // The bytes run 1 to 20 with the lowest first, so the hex text begins with the last byte,
    // 0x14.
    for (int k = 0; k < 20; ++k) hash[k] = static_cast<uint8_t>(k + 1);
    bus.card->poke(0x100, hash.data(), 20);
    const std::string text = "0x14131211100f0e0d0c0b0a090807060504030201";
    EXPECT_EQ(v->getString(), text);
    EXPECT_EQ(v->getDumpValue(false), "# Top.AxiVersion.GitHash = '" + text + "'\n");
    expectError([&] { v->getUInt(); }, "160 bits");
    v->setString("0xabc");
    // Short hex text is extended with zeros: 0xabc becomes bc 0a, and the third byte, which held
    // 03, is cleared.
    EXPECT_EQ(bus.bytes(0x100, 3), (std::vector<uint8_t>{0xbc, 0x0a, 0x00}));
}

TEST(Variable, ListElementsByIndex) {
    RegisterBus bus;
    VarLayout s;
    s.name = "Top.Lanes";
    s.bitSize = {32};
    s.numValues = 4;
    s.valueBits = 6;
    s.valueStride = 8;
    VariablePtr v = bus.variable(s);
    // The second argument is the element index. Elements lie 8 bits apart, so each of these values
    // lands in a byte of its own.
    for (int k = 0; k < 4; ++k) v->setUInt(10 + k, k);
    EXPECT_EQ(bus.bytes(0x100, 4), (std::vector<uint8_t>{10, 11, 12, 13}));
    bus.card->write32(0x100, 0xffffff3f);   // bits above the 6 of each element ignored
    EXPECT_EQ(v->getUInt(0), 63u);
    EXPECT_EQ(v->getString(), "[63, 63, 63, 63]");
    expectError([&] { v->getUInt(4); }, "index 4");
    // A numeric get on a list has to say which element it wants; only the text form covers the
    // whole list without an index.
    expectError([&] { v->getUInt(); }, "needs an element index");
    EXPECT_EQ(v->getDumpValue(false), "# Top.Lanes = '[63, 63, 63, 63]'\n");
}

// Most of these layouts are never placed on a bus, so the error has to come from making the
// variable itself.
TEST(Variable, CreationRejectsInconsistentFields) {
    expectError([] { VarLayout s; s.mode = "RX"; makeVariable(s); }, "unknown mode 'RX'");
    expectError([] { VarLayout s; s.bitSize = {8, 8}; makeVariable(s); }, "bit offsets");
    expectError([] { VarLayout s; s.bitSize = {0}; makeVariable(s); }, "bit total");
    expectError([] { VarLayout s; s.model = memory::Float; s.bitSize = {16};
                     RegisterBus bus; bus.variable(s)->getFloat(); }, "32 bits");
    // Geometry that no block can hold is refused before anything is made:
    // a bit offset of 2^32 - 1 (a map's [-1]) once wrapped the span check.
    expectError([] { VarLayout s; s.bitOffset = {0xFFFFFFFFu}; makeVariable(s); }, "largest block");
    expectError([] { VarLayout s; s.bitSize = {0x80000000u}; makeVariable(s); }, "bit total");
    // The span is about 2^35 bits, more than 32-bit arithmetic can hold, so it has to be computed
    // wider before it is compared with the limit.
    expectError([] { VarLayout s; s.numValues = 0xFFFFFFFFu; s.valueBits = 8; s.valueStride = 8;
                     makeVariable(s); }, "largest block");
    // A stride smaller than the element width would lay the elements over one another.
    expectError([] { VarLayout s; s.numValues = 4; s.valueBits = 8; s.valueStride = 0;
                     makeVariable(s); }, "8 bits cannot lie 0 bits apart");
    expectError([] { VarLayout s; s.offset = 0xFFFFFFFF; s.minSize = 0;
                     memory::VariablePtr v = makeVariable(s); v->shiftOffsetDown(0x10000000, 4); },
                "beyond the largest block");
    expectError([] { memory::Block::create(0, 0); }, "blocks hold 1 to");
    expectError([] { memory::Block::create(0, 0xFFFFFFFFu); }, "blocks hold 1 to");
    // The start is 2^64 - 3, which leaves room for three bytes; the fourth would wrap round to
    // address 0.
    expectError([] { memory::Block::create(~0ull - 2, 4); }, "end of the address space");
}

TEST(Variable, DescribesItself) {
    VarLayout s;
    s.name = "Top.AxiVersion.FpgaVersion";
    s.mode = "RO";
    s.bitOffset = {0, 8};
    s.bitSize = {4, 9};
    VariablePtr v = makeVariable(s);
    EXPECT_EQ(v->name(), "Top.AxiVersion.FpgaVersion");
    EXPECT_EQ(v->path(), v->name());
    EXPECT_EQ(v->mode(), "RO");
    EXPECT_EQ(v->modelId(), memory::UInt);
    // The total adds the pieces, 4 + 9 = 13 bits, which rounds up to 2 bytes. The span instead
    // runs to the end of the highest piece, 8 + 9 = 17, and so includes the gap at bits 4 to 7.
    EXPECT_EQ(v->bitTotal(), 13u);
    EXPECT_EQ(v->byteSize(), 2u);
    EXPECT_EQ(v->bitSpan(), 17u);
    // The description works without a block, but a value needs one to be read from.
    expectError([&] { v->getUInt(); }, "belongs to no block");
}
