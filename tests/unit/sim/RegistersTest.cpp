// Register reads and writes of every kind through KapV3 + AxiStreamDma
// against the simulated board, and the behaviour of the registers the IOC uses.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "MarloSim.h"
#include "SimHost.h"
#include "WaitUntil.h"

using namespace marlo::sim;
using quarn_test::HostRegisters;

namespace {

// The text holds a comma, which also separates options; start() therefore puts it in quotes.
const char* const kBuild = "marlo test build, 2024-01-15";

// One running card on board 1 lane 2 and the host's variables of it.
class SimRegisters : public ::testing::Test {
protected:
    // extraOptions is appended directly behind the build text, so it has to begin with a comma
    // when it is not empty.
    void start(const std::string& extraOptions = std::string())
    {
        card_ = createCard(1, 2, MARLO_ADDR_MAP,
                           std::string("fwVersion=0xCAFE0102,build=\"") + kBuild + "\"" + extraOptions);
        regs_.reset(new HostRegisters(1, 2, MARLO_ADDR_MAP));
    }
    void SetUp() override { start(); }
    void TearDown() override
    {
        // The host side closes before the card stops. card_ is still null here when createCard()
        // threw in the first start().
        regs_.reset();
        if (card_)
            card_->stop();
    }
    // The running card has to be stopped first, because createCard() refuses a board number that
    // is in use.
    void restart(const std::string& extraOptions)
    {
        TearDown();
        start(extraOptions);
    }
    // Reads four bytes at a bus address without a variable in between, so a test sees the word as
    // the bus carries it, before any conversion, bit field or byte order is applied.
    uint32_t rawWord(uint64_t address)
    {
        uint32_t v = 0;
        regs_->transaction(address, 4, &v, quarn::interfaces::memory::Read);
        return v;
    }
    // The firmware's side of the registers: peek() and poke() act on the board directly, without a
    // bus transaction or the host's access modes.
    MarloBoard& board() { return card_->board(); }

    MarloCardPtr card_;
    std::unique_ptr<HostRegisters> regs_;
};

}  // namespace

TEST_F(SimRegisters, ReadsOfEveryValueModel)
{
    const HostRegisters& r = *regs_;
    EXPECT_EQ(r["Top.AxiVersion.FpgaVersion"]->getUInt(), 0xCAFE0102u);
    EXPECT_EQ(r["Top.AxiVersion.BuildStamp"]->getString(), kBuild);
    EXPECT_EQ(r["Top.AxiPcieCore.AxiVersion.BuildStamp"]->getString(), kBuild);
    EXPECT_EQ(r["Top.AxiVersion.DeviceDna"]->getUInt(), board().peek("Top.AxiVersion.DeviceDna"));
    EXPECT_NE(r["Top.AxiVersion.DeviceDna"]->getUInt(), 0u);
    // With eight fraction bits, 38.5 is held as 38.5 x 256 = 9856, or 0x2680. In the gain below,
    // 14 fraction bits make 1.0 equal to 0x4000.
    EXPECT_DOUBLE_EQ(r["Top.SystemRegs.BoardTemp"]->getDouble(), 38.5);          // Fixed 8.8
    EXPECT_DOUBLE_EQ(r["Top.Integrators.Gain[3]"]->getDouble(), 1.0);            // Fixed 2.14
    EXPECT_FLOAT_EQ(r["Top.PowerMonitor[0].Vin"]->getFloat(), 12.0f);            // Float
    EXPECT_DOUBLE_EQ(r["Top.Integrators.Scale[0]"]->getDouble(), 1.0);           // Double
    EXPECT_TRUE(r["Top.TimingFrameRx.RxLinkUp"]->getBool());                      // Bool
    EXPECT_EQ(r["Top.AdcConfig[2].AdcReg_0x0001"]->getUInt(), 0x93u);

    // A byte-reversed register: the value is the firmware's, the bytes on
    // the bus are most significant first.
    board().poke("Top.AxiVersion.FdSerial", 0x0102030405060708ull);
    EXPECT_EQ(r["Top.AxiVersion.FdSerial"]->getUInt(), 0x0102030405060708ull);
    uint8_t bytes[8];
    // 0x300 is the bus address of FdSerial. Reading it raw shows the order of the bytes, which the
    // variable above has already turned back.
    r.transaction(0x300, 8, bytes, quarn::interfaces::memory::Read);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[7], 0x08);

    // A signed register the firmware set negative.
    board().poke("Top.Integrators.AdcIntegral[5]", 0xFFFFFFF0u);
    // The 32 bits 0xFFFFFFF0 read as two's complement are -16; an unsigned reading would give
    // 4294967280.
    EXPECT_EQ(r["Top.Integrators.AdcIntegral[5]"]->getInt(), -16);
}

TEST_F(SimRegisters, WritesOfEveryValueModelReachTheBoard)
{
    const HostRegisters& r = *regs_;
    using quarn::interfaces::memory::VariablePtr;
    // Each case writes through the variable, reads back through the same variable and then
    // compares the bits on the board. The last step matters because an encoding error mirrored in
    // the decoding would pass the read back unnoticed.
    struct Case {
        const char* path;
        std::function<void(const VariablePtr&)> write;
        std::function<void(const VariablePtr&)> check;
        uint64_t boardBits;   // what the firmware sees
    };
    // The expected bits follow from the formats: 55.25 x 256 = 14144 = 0x3740 in fixed point,
    // 20.5f is 0x41A40000 as a 32-bit float, and -3.75 is 0xC00E000000000000 as a 64-bit double.
    const Case cases[] = {
        {"Top.AxiVersion.ScratchPad", [](const VariablePtr& v) { v->setUInt(0xA5A55A5A); },
         [](const VariablePtr& v) { EXPECT_EQ(v->getUInt(), 0xA5A55A5Au); }, 0xA5A55A5A},
        {"Top.TimingFrameRx.TimestampOffset", [](const VariablePtr& v) { v->setInt(-12345); },
         [](const VariablePtr& v) { EXPECT_EQ(v->getInt(), -12345); }, uint32_t(-12345)},
        {"Top.TriggerEventManager.TriggerEventBuffer[3].MasterEnable", [](const VariablePtr& v) { v->setBool(true); },
         [](const VariablePtr& v) { EXPECT_TRUE(v->getBool()); }, 1},
        {"Top.SystemRegs.TempAlertThreshold", [](const VariablePtr& v) { v->setDouble(55.25); },
         [](const VariablePtr& v) { EXPECT_DOUBLE_EQ(v->getDouble(), 55.25); }, 0x3740},
        {"Top.PowerMonitor[1].AlertThreshold", [](const VariablePtr& v) { v->setFloat(20.5f); },
         [](const VariablePtr& v) { EXPECT_FLOAT_EQ(v->getFloat(), 20.5f); }, 0x41A40000},
        {"Top.Integrators.Scale[2]", [](const VariablePtr& v) { v->setDouble(-3.75); },
         [](const VariablePtr& v) { EXPECT_DOUBLE_EQ(v->getDouble(), -3.75); }, 0xC00E000000000000ull},
        {"Top.SystemRegs.DacValue", [](const VariablePtr& v) { v->setUInt(0xABCD); },
         [](const VariablePtr& v) { EXPECT_EQ(v->getUInt(), 0xABCDu); }, 0xABCD},
        {"Top.AdcReadout[3].DelayAdcBLane[7]", [](const VariablePtr& v) { v->setUInt(31); },
         [](const VariablePtr& v) { EXPECT_EQ(v->getUInt(), 31u); }, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        c.write(r[c.path]);
        c.check(r[c.path]);
        EXPECT_EQ(board().peek(c.path), c.boardBits);
    }
    // The two byte lanes of the split register on the bus.
    EXPECT_EQ(rawWord(0x00050040), 0x00AB00CDu);
}

TEST_F(SimRegisters, ModesAndAddressesAtTheBus)
{
    // RO: a raw write leaves the firmware's value.
    uint32_t junk = 0x11111111;
    // The raw transaction goes round the variable, so it is the board that has to protect the
    // read-only register.
    regs_->transaction(0x0, 4, &junk, quarn::interfaces::memory::Write);
    EXPECT_EQ(rawWord(0x0), 0xCAFE0102u);

    // WO: the board takes the value, a read gives 0.
    (*regs_)["Top.AxiMicronN25Q.Cmd"]->setUInt(0x0000BEEF);
    // peek() shows the value that arrived, which the bus read below must not reveal.
    EXPECT_EQ(board().peek("Top.AxiMicronN25Q.Cmd"), 0xBEEFu);
    EXPECT_EQ(rawWord(0x0020000C), 0u);

    // A word of mixed fields: RxLinkUp (RO) survives a write of the whole word.
    uint32_t csr = 0;
    // The word written is all zeros, so RxLinkUp would read false if the board let the write
    // through to it.
    regs_->transaction(0x00020020, 4, &csr, quarn::interfaces::memory::Write);
    EXPECT_TRUE((*regs_)["Top.TimingFrameRx.RxLinkUp"]->getBool());

    // Outside the map: an error status, which the framework raises.
    for (uint64_t address : {0x0FFFFFF0ull, 0x00000010ull, 0x000007FEull}) {
        SCOPED_TRACE(address);
        uint32_t v = 0;
        EXPECT_THROW(regs_->transaction(address, 4, &v, quarn::interfaces::memory::Read), quarn::GeneralError);
    }
    EXPECT_GE(board().counters().errorResponses, 3u);
}

TEST_F(SimRegisters, MaskedBitsReadBackDifferent)
{
    // A mask names bits that read back as 0 whatever was written: 0x12345678 with mask 0xFF comes
    // back as 0x12345600. The option may be given more than once, here for two registers.
    restart(",mask=Top.AxiVersion.ScratchPad:0xFF,mask=Top.TriggerEventManager.TriggerEventBuffer[1].MasterEnable:1");
    (*regs_)["Top.AxiVersion.ScratchPad"]->setUInt(0x12345678);
    EXPECT_EQ((*regs_)["Top.AxiVersion.ScratchPad"]->getUInt(), 0x12345600u);
    (*regs_)["Top.TriggerEventManager.TriggerEventBuffer[1].MasterEnable"]->setBool(true);
    EXPECT_FALSE((*regs_)["Top.TriggerEventManager.TriggerEventBuffer[1].MasterEnable"]->getBool());
}

TEST_F(SimRegisters, UpTimeCountsSeconds)
{
    const uint64_t first = regs_->get("Top.AxiVersion.UpTimeCnt");
    uint64_t now = first;
    // Polling every 50 ms is much finer than the one-second step, so the first change seen is a
    // step of exactly one.
    quarn_test::waitUntil(
        [&] {
            now = regs_->get("Top.AxiVersion.UpTimeCnt");
            return now != first;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    EXPECT_EQ(now, first + 1);
    // Both version blocks show the same up time. The read follows right after a step, so nearly a
    // whole second is left before the two could differ.
    EXPECT_EQ(regs_->get("Top.AxiPcieCore.AxiVersion.UpTimeCnt"), now);
}

TEST_F(SimRegisters, CounterResetsClearAndHold)
{
    // A high event rate and short events keep the waits for event counts brief.
    restart(",rate=2000,samples=8");
    // Created after restart(), so it connects to the new card, and destroyed at the end of the
    // test body, before TearDown() stops that card.
    quarn_test::DataLink data(1, 2);
    quarn_test::enableTrigger(*regs_);
    ASSERT_TRUE(board().waitEventsSent(10, std::chrono::seconds(5)));
    // Events keep coming between the wait and the read, so the counts can be checked just from
    // below.
    EXPECT_GE(regs_->get("Top.BatcherEventBuilder.DataCnt[0]"), 10u);
    EXPECT_GE(regs_->get("Top.TriggerEventManager.TriggerEventBuffer[0].TriggerCount"), 10u);

    // CntRst held: DataCnt stays 0 while events flow.
    regs_->set("Top.BatcherEventBuilder.CntRst", 1);
    const uint64_t sent = board().counters().eventsSent;
    // Five more events have to be sent while the reset is held; otherwise a 0 in DataCnt could
    // simply mean that nothing happened.
    ASSERT_TRUE(board().waitEventsSent(sent + 5, std::chrono::seconds(5)));
    EXPECT_EQ(regs_->get("Top.BatcherEventBuilder.DataCnt[0]"), 0u);
    regs_->set("Top.BatcherEventBuilder.CntRst", 0);
    ASSERT_TRUE(board().waitEventsSent(board().counters().eventsSent + 3, std::chrono::seconds(5)));
    EXPECT_GE(regs_->get("Top.BatcherEventBuilder.DataCnt[0]"), 1u);

    // SoftRst resets DataCnt and holds the event builder: no events.
    regs_->set("Top.BatcherEventBuilder.SoftRst", 1);
    EXPECT_EQ(regs_->get("Top.BatcherEventBuilder.DataCnt[0]"), 0u);
    // The trigger is still enabled, so the stop comes from SoftRst alone, and releasing it lets
    // events flow again without another enableTrigger().
    EXPECT_FALSE(board().eventsFlowing());
    regs_->set("Top.BatcherEventBuilder.SoftRst", 0);
    EXPECT_TRUE(board().eventsFlowing());
    quarn_test::disableTrigger(*regs_);
    EXPECT_FALSE(board().eventsFlowing());
    const BoardCounters c = board().counters();
    // Holding the event builder and stopping the trigger must not be counted as lost events.
    EXPECT_EQ(regs_->get("Top.BatcherEventBuilder.TimeoutDropCnt[0]"), 0u);
    EXPECT_EQ(c.eventsDropped, 0u);

    // The register link monitor counts requests; CountReset clears it.
    EXPECT_GT(regs_->get("Top.VexMon[0].Status.RxFrameCnt"), 10u);
    regs_->set("Top.VexMon[0].Ctrl.CountReset", 1);
    regs_->set("Top.VexMon[0].Ctrl.CountReset", 0);
    // The bound is 3 and not 0, because accesses after the clear, such as the write of 0 and this
    // read itself, may already be counted again.
    EXPECT_LE(regs_->get("Top.VexMon[0].Status.RxFrameCnt"), 3u);

    // The trigger was disabled above, so no new trigger can raise the count between this reset and
    // the read.
    regs_->set("Top.TriggerEventManager.TriggerEventBuffer[0].ResetCounters", 1);
    EXPECT_EQ(regs_->get("Top.TriggerEventManager.TriggerEventBuffer[0].TriggerCount"), 0u);
}

TEST_F(SimRegisters, TimingLinkAndItsCounters)
{
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxLinkUp"), 1u);
    const uint64_t frames = regs_->get("Top.TimingFrameRx.sofCount");
    // There is no wait between the two reads, so the count has to move on from one read to the
    // next.
    EXPECT_GT(regs_->get("Top.TimingFrameRx.sofCount"), frames) << "timing frames arrive while the link is up";

    // For this fault the value 0 takes the link down and 1 brings it back.
    board().setFault("link", 0);
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxLinkUp"), 0u);
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxDown"), 1u);
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxLinkDownCnt"), 1u);
    const uint64_t frozen = regs_->get("Top.TimingFrameRx.sofCount");
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.sofCount"), frozen) << "no frames while down";

    board().setFault("link", 1);
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxLinkUp"), 1u);
    regs_->set("Top.TimingFrameRx.ClearRxCounters", 1);
    // ClearRxCounters is still 1 here and the link is up, so the counter has to be held at 0, not
    // just cleared once.
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.sofCount"), 0u);
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxDown"), 0u);
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxLinkDownCnt"), 0u);
    regs_->set("Top.TimingFrameRx.ClearRxCounters", 0);
    // Clearing the counters must leave the state of the link alone.
    EXPECT_EQ(regs_->get("Top.TimingFrameRx.RxLinkUp"), 1u);

    // A firmware-side poke of the read-only link bit takes the link down too.
    board().poke("Top.TimingFrameRx.RxLinkUp", 0);
    // The poke goes through to the board's fault state and does not just change the stored bit.
    EXPECT_TRUE(board().faults().linkDown);
}

TEST_F(SimRegisters, PowerGoodFollowsTheEnables)
{
    // The order of the names is the order of the bits in PwrGood: the first rail gives bit 0 and
    // the last gives bit 4.
    const char* rails[] = {"AvccEn0", "AvccEn1", "A0p3V3En", "A1p3V3En", "Ap1V8En"};
    EXPECT_EQ(regs_->get("Top.SystemRegs.PwrGood"), 0u);
    uint64_t expected = 0;
    for (unsigned i = 0; i < 5; ++i) {
        regs_->set(std::string("Top.SystemRegs.") + rails[i], 1);
        // Rails stay on once enabled, so the expected value grows as 1, 3, 7, 15, 31.
        expected |= 1u << i;
        EXPECT_EQ(regs_->get("Top.SystemRegs.PwrGood"), expected) << rails[i];
    }
}

TEST(SimBoards, TwoBoardsEachOnItsOwnNodeAndDestinations)
{
    MarloCardPtr a = createCard(0, 0, MARLO_ADDR_MAP, "rate=500,samples=8");
    // The cards differ in board and lane, and the second has its own firmware version, so a reply
    // from the wrong card shows at once.
    MarloCardPtr b = createCard(3, 5, MARLO_ADDR_MAP, "rate=500,samples=8,fwVersion=0x3");
    {
        // The inner block closes the host's registers and data links before the cards are stopped.
        HostRegisters ra(0, 0, MARLO_ADDR_MAP);
        HostRegisters rb(3, 5, MARLO_ADDR_MAP);
        EXPECT_EQ(rb.get("Top.AxiVersion.FpgaVersion"), 3u);
        // The same register gets a different value on each board and both are read after both
        // writes, so a shared store or crossed routing would show.
        ra.set("Top.AxiVersion.ScratchPad", 0xAAAA);
        rb.set("Top.AxiVersion.ScratchPad", 0xBBBB);
        EXPECT_EQ(ra.get("Top.AxiVersion.ScratchPad"), 0xAAAAu);
        EXPECT_EQ(rb.get("Top.AxiVersion.ScratchPad"), 0xBBBBu);

        // Wrong lane on a card, and a card nobody simulates: nothing answers.
        HostRegisters wrongLane(3, 0, MARLO_ADDR_MAP, std::chrono::milliseconds(100));
        EXPECT_THROW(wrongLane.get("Top.AxiVersion.ScratchPad"), quarn::GeneralError);
        // The request did reach board 3, which serves lane 5; it counted the frame for the other
        // lane and left it without an answer, so the host ran into its 100 ms timeout.
        EXPECT_GT(b->unansweredFrames(), 0u);
        // Here the constructor itself throws, since no card runs on board 2.
        EXPECT_THROW(HostRegisters(2, 0, MARLO_ADDR_MAP), quarn::GeneralError);

        // Events of each board arrive only on its own data destination.
        quarn_test::DataLink da(0, 0), db(3, 5);
        // Just board 3 is triggered, so a frame on da, or an event generated by board 0, would
        // mean that the two boards are mixed up.
        quarn_test::enableTrigger(rb);
        ASSERT_TRUE(db.rx().waitFrames(50, std::chrono::seconds(5)));
        EXPECT_TRUE(da.rx().frames().empty());
        EXPECT_EQ(a->board().counters().eventsGenerated, 0u);
        quarn_test::disableTrigger(rb);
    }
    a->stop();
    b->stop();
}

TEST(SimCards, BadArgumentsAreRejected)
{
    struct Case {
        unsigned board, lane;
        const char* map;
        const char* options;
        const char* message;
    };
    // The message is a part of the expected error text, so a case fails when the call is refused
    // for some other reason.
    const Case cases[] = {
        {4, 0, MARLO_ADDR_MAP, "", "board 4 is outside 0 to 3"},
        {0, 8, MARLO_ADDR_MAP, "", "lane 8 is outside 0 to 7"},
        {0, 0, "/no/such/map.txt", "", "cannot open address map '/no/such/map.txt'"},
        {0, 0, MARLO_ADDR_MAP, "samples=0", "option 'samples'"},
        {0, 0, MARLO_ADDR_MAP, "mask=Top.Nothing:1", "no register 'Top.Nothing'"},
        {0, 0, MARLO_ADDR_MAP, "memBase=Unnamed_9", "no register on memory interface 'Unnamed_9'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            createCard(c.board, c.lane, c.map, c.options);
            // Reached when createCard() did not throw, which means the bad argument was accepted.
            ADD_FAILURE() << "accepted";
        } catch (const SimError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A refused call must not leave a card registered. Otherwise the next case on board 0
        // would be refused because the board is taken and not for its own fault.
        EXPECT_FALSE(findCard(0));
    }
    MarloCardPtr card = createCard(0, 0, MARLO_ADDR_MAP);
    // The lane differs, but a board number takes one card whatever its lane, and the refusal must
    // leave the first card registered.
    EXPECT_THROW(createCard(0, 3, MARLO_ADDR_MAP), SimError);
    EXPECT_EQ(findCard(0), card);
    EXPECT_THROW(card->board().peek("Top.Nothing"), SimError);
    EXPECT_THROW(card->board().poke("Top.Nothing", 1), SimError);
    card->stop();
    // stop() alone gives up the board number, although the pointer card still keeps the object
    // alive.
    EXPECT_FALSE(findCard(0));
}

namespace {

// A request frame in the register layout, from the host's side.
quarn::interfaces::stream::FramePtr request(uint32_t id, uint8_t version, uint8_t opcode, uint64_t address,
                                            uint32_t size, const std::vector<uint8_t>& data = {})
{
    // A 20-byte header comes before the data: id at 0, version at 4, opcode at 5, address at 8 and
    // size at 16, with bytes 6 and 7 left 0. The size field is independent of the data given,
    // which allows requests that promise more than they carry.
    std::vector<uint8_t> bytes(20 + data.size());
    std::memcpy(&bytes[0], &id, 4);
    bytes[4] = version;
    bytes[5] = opcode;
    std::memcpy(&bytes[8], &address, 8);
    std::memcpy(&bytes[16], &size, 4);
    std::copy(data.begin(), data.end(), bytes.begin() + 20);
    auto pool = quarn::interfaces::stream::Pool::create();
    auto frame = pool->acceptReq(static_cast<uint32_t>(bytes.size()), false);
    auto it = frame->beginWrite();
    quarn::interfaces::stream::toFrame(it, static_cast<uint32_t>(bytes.size()), bytes.data());
    // The payload length decides how much of the frame counts as content; the short frame in the
    // test below is made by lowering it afterwards.
    frame->setPayload(static_cast<uint32_t>(bytes.size()));
    return frame;
}

}  // namespace

TEST(SimCards, RawRequestsAreAnsweredOrIgnoredAsTheBoardDoes)
{
    MarloCardPtr card = createCard(1, 1, MARLO_ADDR_MAP);
    {
        auto channel = quarn::hardware::axi::AxiStreamDma::create("/dev/datadev_1", 256, true);
        auto rx = std::make_shared<quarn_test::DataReceiver>();
        channel->addSlave(rx);
        // The bytes of 0x12345678, least significant first.
        const std::vector<uint8_t> word = {0x78, 0x56, 0x34, 0x12};
        struct Case {
            const char* what;
            quarn::interfaces::stream::FramePtr frame;
            uint32_t status;
        };
        // Opcode 1 reads and 2 writes. The order matters: the good write comes after the refused
        // requests, and the good read comes last, so its answer is the newest frame when the loop
        // ends and shows the written word.
        const Case cases[] = {
            {"version 2", request(1, 2, 1, 0x4, 4), 0x1},
            {"unknown opcode", request(2, 3, 9, 0x4, 4), 0x1},
            {"zero size", request(3, 3, 1, 0x4, 0), 0x1},
            {"write without its data", request(4, 3, 2, 0x4, 4), 0x1},
            {"read beyond the map", request(5, 3, 1, 0x0FFFFFFC, 4), 0x2},
            {"good write", request(6, 3, 2, 0x4, 4, word), 0x0},
            {"good read", request(7, 3, 1, 0x4, 4), 0x0},
        };
        size_t expected = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            channel->acceptFrame(c.frame);
            // Requests go out one at a time and each has to bring one more frame, so the newest
            // frame is the answer to the current case.
            ASSERT_TRUE(rx->waitFrames(++expected, std::chrono::seconds(5)));
            const quarn_test::SubFrame answer = rx->frames().back();
            // An answer has the 20-byte header and then four bytes of status, 24 in all; the data
            // of a read starts at byte 24.
            ASSERT_GE(answer.bytes.size(), 24u);
            EXPECT_EQ(quarn_test::load<uint32_t>(answer.bytes, 20), c.status);
        }
        EXPECT_EQ(quarn_test::load<uint32_t>(rx->frames().back().bytes, 24), 0x12345678u) << "read data";

        // A post acts without an answer; a frame too short for an id is ignored.
        channel->acceptFrame(request(8, 3, 3, 0x4, 4, {1, 0, 0, 0}));
        auto stub = request(9, 3, 1, 0x4, 4);
        // Three bytes are fewer than the four of the id, so the board has nothing to address an
        // answer to.
        stub->setPayload(3);
        channel->acceptFrame(stub);
        // This read marks the end of the two silent requests. Once its answer is in, the frame
        // count and the id 10 show that neither of them was answered first.
        channel->acceptFrame(request(10, 3, 1, 0x4, 4));
        ASSERT_TRUE(rx->waitFrames(++expected, std::chrono::seconds(5)));
        EXPECT_EQ(quarn_test::load<uint32_t>(rx->frames().back().bytes, 0), 10u) << "only the read answered";
        EXPECT_EQ(quarn_test::load<uint32_t>(rx->frames().back().bytes, 24), 1u) << "the post wrote";
        // Just the short frame counts as ignored; the post was carried out, although it got no
        // answer.
        EXPECT_EQ(card->board().counters().ignoredRequests, 1u);
        // The host's channel is stopped before the card it talks to.
        channel->stop();
    }
    card->stop();
}
