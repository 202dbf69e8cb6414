// Blocks, memory transactions and KapV3: bounds, errors, timeouts and
// concurrent traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RegisterBus.h"
#include "WaitUntil.h"

using namespace quarn_test;
using quarn::GeneralError;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Turns an expected failure into text for the checks. Only GeneralError is caught: another
// exception type passes through, and in the tests that call this from a std::thread it would end
// the process. The fixed text for "nothing thrown" lets a test compare against success as well.
std::string errorOf(const std::function<void()>& op) {
    try {
        op();
    } catch (const GeneralError& e) {
        return e.what();
    }
    return "(no GeneralError)";
}

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

}  // namespace

TEST(GeneralError, WhatIsSourceColonMessage) {
    GeneralError e = GeneralError::create("Block::write", "bad size %u", 7u);
    EXPECT_STREQ(e.what(), "Block::write: bad size 7");
    EXPECT_EQ(e.source(), "Block::write");
    EXPECT_EQ(e.message(), "bad size 7");
    // 2000 characters, so that a formatter which cuts at a small fixed buffer would show as a
    // shortened message.
    std::string big(2000, 'x');
    EXPECT_EQ(GeneralError::create("S", "%s", big.c_str()).message(), big);
}

TEST(Block, AddVariablesRefusesAVariableOutsideTheBlock) {
    // The block covers [0x100, 0x108). Both bad variables are 32 bits wide: one starts inside and
    // ends two bytes past the end, the other covers [0xfc, 0x100) and stops right where the block
    // begins.
    auto block = memory::Block::create(0x100, 8);
    VarLayout inside;
    VarLayout tooHigh;
    tooHigh.name = "Top.TooHigh";
    tooHigh.offset = 0x106;   // 32 bits from 0x106 end at 0x10a
    VarLayout below;
    below.name = "Top.Below";
    below.offset = 0xfc;
    for (const VarLayout* bad : {&tooHigh, &below}) {
        // The good variable comes first in the list, so an add that checked and stored one
        // variable at a time would already have kept it when the bad one is refused. The check for
        // an empty block after the loop depends on this order.
        std::string text = errorOf([&] { block->addVariables({makeVariable(inside), makeVariable(*bad)}); });
        EXPECT_TRUE(contains(text, "'" + bad->name + "'")) << text;
        EXPECT_TRUE(contains(text, "outside the block")) << text;
    }
    EXPECT_TRUE(block->variables().empty()) << "a refused list left variables behind";
    // The same layout is accepted on its own, which shows that the refusals came from the other
    // variable and that they left the block usable.
    block->addVariables({makeVariable(inside)});
    EXPECT_EQ(block->variables().size(), 1u);
}

// minSize widens each access to whole units of the block, clipped to it:
// seen through a fault the card puts on one address.
TEST(Block, AccessIsWidenedToMinSizeAndClippedToTheBlock) {
    // One read of a one-byte variable. faultAt is never the variable's own byte, so status 9 can
    // only appear when the access was widened far enough to touch that address; fails says whether
    // it should be.
    struct Case {
        uint64_t varOffset;
        uint32_t bits, minSize, blockSize;
        uint64_t faultAt;
        bool fails;
    };
    const Case cases[] = {
        {0x101, 8, 1, 8, 0x100, false},   // 1 byte at 0x101 only
        {0x101, 8, 4, 8, 0x100, true},    // widened to [0x100, 0x104)
        {0x105, 8, 4, 8, 0x107, true},    // widened to [0x104, 0x108)
        {0x105, 8, 4, 6, 0x106, false},   // clipped: [0x104, 0x106)
        {0x105, 8, 8, 8, 0x100, true},    // the whole block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.varOffset) + " minSize " + std::to_string(c.minSize) +
                     " block " + std::to_string(c.blockSize));
        // A new bus for each case, so that the fault of an earlier row cannot answer for a later
        // one.
        RegisterBus bus;
        bus.card->failAt(c.faultAt, 9);
        VarLayout s;
        s.offset = c.varOffset;
        s.bitSize = {c.bits};
        s.minSize = c.minSize;
        auto v = bus.variable(s, c.blockSize, 0x100);
        std::string text = errorOf([&] { v->getUInt(); });
        EXPECT_EQ(contains(text, "status 9"), c.fails) << text;
    }
}

TEST(Block, DisabledBlockMakesNoTransactions) {
    RegisterBus bus;
    // The block is built by hand and never enabled, so the set and the get before setEnable work
    // on the value held in the block alone.
    auto block = memory::Block::create(0x100, 4);
    block >> bus.kap;
    auto v = makeVariable(VarLayout());
    block->addVariables({v});
    // write32 and read32 act on the card's memory directly and are not counted as requests;
    // otherwise the count of 0 below could not hold.
    bus.card->write32(0x100, 5);
    v->setUInt(9);
    EXPECT_EQ(v->getUInt(), 9u);
    EXPECT_EQ(bus.card->read32(0x100), 5u);
    EXPECT_EQ(bus.card->requestCount(), 0u);
    block->setEnable(true);
    // Once enabled, the get fetches from the card: 5 replaces the 9 that was set while the block
    // was disabled and that never went out.
    EXPECT_EQ(v->getUInt(), 5u);
}

TEST(Master, TransactionWithoutSlaveNamesTheAddress) {
    auto master = memory::Master::create();
    uint32_t word = 0;
    // With no slave set the transaction has to fail at once with an error. The address is printed
    // with eight hex digits, so 0x1234 appears as 0x00001234.
    std::string text = errorOf([&] { master->transaction(0x1234, 4, &word, memory::Read); });
    EXPECT_TRUE(contains(text, "Master::transaction: ")) << text;
    EXPECT_TRUE(contains(text, "0x00001234")) << text;
}

TEST(KapV3, BoardErrorStatusNamesStatusAndAddress) {
    RegisterBus bus;
    bus.card->failAt(0x104, 5);
    VarLayout s;
    s.offset = 0x104;
    auto v = bus.variable(s);
    std::string text = errorOf([&] { v->getUInt(); });
    EXPECT_TRUE(contains(text, "KapV3: board error status 5")) << text;
    EXPECT_TRUE(contains(text, "address 0x00000104")) << text;
    // failAt was given no operation, so the same fault answers the write too.
    text = errorOf([&] { v->setUInt(1); });
    EXPECT_TRUE(contains(text, "status 5")) << text;
}

TEST(KapV3, UnansweredTransactionTimesOutWithinTheBound) {
    RegisterBus bus;
    // Kept short for the test's sake; it also fixes the message text, where 150 ms reads as "0.150
    // s".
    bus.kap->setTimeout(milliseconds(150));
    bus.card->setSilent(true);
    VarLayout s;
    s.offset = 0x104;
    auto v = bus.variable(s, 4);
    auto start = steady_clock::now();
    std::string text = errorOf([&] { v->getUInt(); });
    auto elapsed = steady_clock::now() - start;
    EXPECT_TRUE(contains(text, "KapV3: timeout after 0.150 s waiting for transaction ")) << text;
    EXPECT_TRUE(contains(text, ", address 0x00000104, size 4")) << text;
    // The lower bound catches a wait that gives up early. The upper one is ten times the timeout,
    // which leaves room for a busy machine but still catches a wait that hangs on.
    EXPECT_GE(elapsed, milliseconds(150));
    EXPECT_LT(elapsed, milliseconds(1500));
}

TEST(KapV3, DefaultTimeoutIsOneSecond) {
    EXPECT_EQ(quarn::protocols::kap::KapV3::create()->getTimeout(), std::chrono::seconds(1));
}

TEST(KapV3, LateAnswerIsDroppedAndTheBusGoesOn) {
    RegisterBus bus;
    bus.kap->setTimeout(milliseconds(50));
    // The answer takes 300 ms against a timeout of 50 ms, so it arrives about 250 ms after the
    // read has given up and finds no transaction waiting for it.
    bus.card->setDelay(milliseconds(300));
    auto v = bus.variable(VarLayout(), 4);
    bus.card->write32(0x100, 77);
    EXPECT_TRUE(contains(errorOf([&] { v->getUInt(); }), "timeout")) << "expected a timeout";
    EXPECT_TRUE(waitUntil([&] { return bus.kap->droppedResponses() == 1; }, milliseconds(5000)))
        << "dropped responses: " << bus.kap->droppedResponses();
    bus.card->setDelay(milliseconds(0));
    // The late answer must neither complete this new read nor leave the protocol stuck.
    EXPECT_EQ(v->getUInt(), 77u);
}

TEST(KapV3, RetryCountRepeatsAFailedTransaction) {
    RegisterBus bus;
    bus.card->failAt(0x100, 3);
    VarLayout s;
    s.retryCount = 2;
    auto v = bus.variable(s, 4);
    EXPECT_TRUE(contains(errorOf([&] { v->getUInt(); }), "status 3"));
    // One first attempt and two repeats. The fault is permanent, so the error still reaches the
    // caller after the last of them.
    EXPECT_EQ(bus.card->requestCount(), 3u);
}

// Several threads, each on its own register, with slow answers so that many
// transactions are outstanding at once: every one ends with its own data.
TEST(KapV3, ConcurrentTransactionsCompleteWithTheirOwnData) {
    RegisterBus bus;
    bus.card->setDelay(std::chrono::microseconds(200));
    const int threads = 8, rounds = 100;
    std::vector<memory::VariablePtr> vars;
    for (int t = 0; t < threads; ++t) {
        VarLayout s;
        s.name = "Top.Reg" + std::to_string(t);
        // Registers lie 8 bytes apart, 0x100 to 0x138, so no thread touches another's word.
        s.offset = 0x100 + 8 * t;
        vars.push_back(bus.variable(s));
    }
    // Sized before the threads start and never resized. Each worker writes only its own element,
    // and the test reads them after the joins, so no lock is needed.
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds && failures[t].empty(); ++r) {
                // The thread number sits above bit 24 and the round below it: thread 3 in round 5
                // writes 0x03000005. An answer given to the wrong thread or left from an earlier
                // round therefore differs from what was written.
                uint64_t value = (uint64_t(t) << 24) | r;
                try {
                    vars[t]->setUInt(value);
                    uint64_t back = vars[t]->getUInt();
                    if (back != value)
                        failures[t] = "round " + std::to_string(r) + ": wrote " +
                                      std::to_string(value) + ", read " + std::to_string(back);
                } catch (const std::exception& e) {
                    // Caught here because an exception that leaves a thread's function ends the
                    // whole process. The non-empty text also stops this worker's loop.
                    failures[t] = e.what();
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    // One write and one read per round, 8 * 100 * 2 = 1600. A repeated or skipped request would
    // change the count.
    EXPECT_EQ(bus.card->requestCount(), uint64_t(threads * rounds * 2));
}

namespace {

// Keeps every request a protocol sends, for tests that answer by hand.
struct RequestCapture : quarn::interfaces::stream::Slave {
    // Guards frames, since requests arrive on the thread that started the transaction while the
    // test waits on its own.
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<quarn::interfaces::stream::FramePtr> frames;
    void acceptFrame(quarn::interfaces::stream::FramePtr f) override {
        std::lock_guard<std::mutex> guard(mtx);
        frames.push_back(f);
        cv.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= count; });
    }
    // Null when no request came within 5 s, so callers must check before use. Letting go of the
    // lock between the wait and the access does no harm, as frames are only ever added.
    quarn::interfaces::stream::FramePtr first() {
        if (!waitFor(1)) return nullptr;
        std::lock_guard<std::mutex> guard(mtx);
        return frames[0];
    }
};

}  // namespace

// KapV3 on its own: requests captured, responses made by hand.
TEST(KapV3, ScreensResponsesAndMatchesByIdAndSize) {
    namespace stream = quarn::interfaces::stream;
    auto kap = quarn::protocols::kap::KapV3::create();
    auto capture = std::make_shared<RequestCapture>();
    kap->addSlave(capture);
    auto master = memory::Master::create();
    master->setSlave(kap);

    uint32_t word = 0;
    std::string result = "(running)";
    // The transaction blocks until it is answered, so it runs on its own thread while the test
    // plays the card. The answer has to come within the default timeout of one second. result and
    // word belong to that thread until the join.
    std::thread reader([&] { result = errorOf([&] { master->transaction(0x40, 4, &word, memory::Read); }); });
    stream::FramePtr request = capture->first();
    ASSERT_TRUE(request);
    uint8_t header[20];
    stream::FrameIterator it = request->begin();
    // The header is kept because the answers below are made from it: a response repeats the
    // request's header, and with it the id that finds the transaction.
    ASSERT_EQ(stream::fromFrame(it, 20, header), 20u);
    EXPECT_EQ(request->getPayload(), 20u) << "a read request carries no data";
    EXPECT_EQ(header[4], 3);   // version
    EXPECT_EQ(header[5], 1);   // read

    // Builds a response from raw bytes and hands it to the protocol on the calling thread, so the
    // drop counter can be checked as soon as this returns.
    auto respond = [&](std::vector<uint8_t> bytes) {
        stream::FramePtr f = stream::Pool::create()->acceptReq(static_cast<uint32_t>(bytes.size()), false);
        stream::FrameIterator w = f->beginWrite();
        stream::toFrame(w, static_cast<uint32_t>(bytes.size()), bytes.data());
        f->setPayload(static_cast<uint32_t>(bytes.size()));
        kap->acceptFrame(f);
    };
    // A full answer is 28 bytes: 20 of header, 4 of status and 4 of data, with the low byte first,
    // so 78 56 34 12 is read as 0x12345678.
    std::vector<uint8_t> good(header, header + 20);
    good.insert(good.end(), {0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12});   // status 0, data
    // 23 bytes, one short of header and status together.
    std::vector<uint8_t> shortOne(good.begin(), good.begin() + 23);
    std::vector<uint8_t> otherVersion = good;
    otherVersion[4] = 2;
    std::vector<uint8_t> unknownId = good;
    // Only one transaction is open, so a changed id byte matches none.
    unknownId[0] ^= 0xff;
    // 27 bytes: status is complete, but only 3 of the 4 bytes asked for are there.
    std::vector<uint8_t> missingData(good.begin(), good.end() - 1);
    // Each is dropped and counted without ending the open transaction; the good answer after them
    // still completes it.
    for (const auto& bad : {shortOne, otherVersion, unknownId, missingData}) respond(bad);
    EXPECT_EQ(kap->droppedResponses(), 4u);
    respond(good);
    reader.join();
    EXPECT_EQ(result, "(no GeneralError)");
    EXPECT_EQ(word, 0x12345678u);
    respond(good);   // a second answer to an ended transaction
    EXPECT_EQ(kap->droppedResponses(), 5u);

    std::string text = errorOf([&] { master->transaction(0x40, 4, &word, 9); });
    EXPECT_TRUE(contains(text, "unknown transaction type 9")) << text;
    kap->removeAllSlaves();
    // With no slave left the request has nowhere to go, and the error says so instead of reporting
    // a timeout.
    text = errorOf([&] { master->transaction(0x40, 4, &word, memory::Write); });
    EXPECT_TRUE(contains(text, "no stream attached")) << text;
}

// A write and its read-back in one exchange: what each fault of the card
// does to the pair. The write's failure is the set's; a failure after a
// write that went through is a ReadBackError, and the card holds the value.
TEST(Variable, SetWithReadBackFailsAsTheSetOrAsTheReadBack) {
    namespace kapwire = quarn::protocols::kap::wire;
    enum Fault { None, StuckBits, RefuseWrite, RefuseRead, DropWrite, DropRead };
    struct Case {
        const char* name;
        Fault fault;
        const char* error;      // "" for none; else a part of what()
        bool readBackError;     // thrown as ReadBackError
        // The register starts at 0xf, so this tells whether the write took effect: 0xf if it did
        // not, the new value if it did. With the low eight bits stuck, 0x12345678 keeps the old
        // 0x0f there and becomes 0x1234560f.
        uint32_t cardHolds;
        uint64_t readBack;      // when nothing is thrown
    } cases[] = {
        {"kept", None, "", false, 0x12345678, 0x12345678},
        {"bits stuck", StuckBits, "", false, 0x1234560f, 0x1234560f},
        {"write refused", RefuseWrite, "board error status 5", false, 0xf, 0},
        {"read-back refused", RefuseRead, "board error status 6", true, 0x12345678, 0},
        {"write unanswered", DropWrite, "timeout after 0.150 s", false, 0xf, 0},
        {"read-back unanswered", DropRead, "timeout after 0.150 s", true, 0x12345678, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterBus bus;
        bus.kap->setTimeout(milliseconds(150));
        bus.card->write32(0x100, 0xf);
        auto v = bus.variable(VarLayout(), 4);
        switch (c.fault) {
            case None: break;
            case StuckBits: bus.card->setStuckBits(0x100, 0xff); break;
            // Each of the four faults from here on is limited to one operation, so the other half
            // of the pair is free to succeed and the error can be traced to the write or to the
            // read-back.
            case RefuseWrite: bus.card->failAt(0x100, 5, kapwire::OpWrite); break;
            case RefuseRead: bus.card->failAt(0x100, 6, kapwire::OpRead); break;
            case DropWrite: bus.card->dropAt(0x100, true, kapwire::OpWrite); break;
            case DropRead: bus.card->dropAt(0x100, true, kapwire::OpRead); break;
        }
        uint64_t back = 0;
        std::string text = "(no error)";
        bool wasReadBackError = false;
        try {
            v->setValueReadBack(uint64_t(0x12345678), back);
        } catch (const memory::ReadBackError& e) {
            wasReadBackError = true;
            text = e.what();
        } catch (const GeneralError& e) {
            text = e.what();
        }
        // An empty error text marks the rows where nothing may be thrown; only there does the
        // value read back count.
        if (*c.error) {
            EXPECT_TRUE(contains(text, c.error)) << text;
            EXPECT_EQ(wasReadBackError, c.readBackError) << text;
        } else {
            EXPECT_EQ(text, "(no error)");
            EXPECT_EQ(back, c.readBack);
        }
        // Looks at the card's memory directly, which adds nothing to the request count checked
        // next.
        EXPECT_EQ(bus.card->read32(0x100), c.cardHolds);
        // The read-back follows the write without waiting for its answer
        // (a refusal may come back before the read-back is sent: then it
        // is not).
        if (c.fault != RefuseWrite) {
            EXPECT_EQ(bus.card->requestCount(), 2u);
        }
    }
}

// The read-back goes out before the write is answered, and answers that
// come back in the other order still complete their own transactions.
TEST(Variable, SetWithReadBackSendsBothRequestsBeforeAnyAnswer) {
    namespace stream = quarn::interfaces::stream;
    auto kap = quarn::protocols::kap::KapV3::create();
    auto capture = std::make_shared<RequestCapture>();
    kap->addSlave(capture);
    auto block = memory::Block::create(0x40, 4);
    block >> kap;
    // A disabled block makes no transactions, so without this no request would ever be captured.
    block->setEnable(true);
    VarLayout layout;
    layout.offset = 0x40;
    auto v = makeVariable(layout);
    block->addVariables({v});

    uint64_t back = 0;
    std::string result = "(running)";
    // The set blocks until both answers are in, hence its own thread. back and result are read
    // only after the join.
    std::thread writer([&] {
        result = errorOf([&] { v->setValueReadBack(uint64_t(0x0badcafe), back); });
    });
    // Nothing has answered yet, so a second request can only be here if the read-back did not wait
    // for the write.
    ASSERT_TRUE(capture->waitFor(2)) << "the read-back waited for the write's answer";
    std::vector<std::vector<uint8_t>> headers;
    for (const auto& request : capture->frames) {
        std::vector<uint8_t> header(20);
        stream::FrameIterator it = request->begin();
        ASSERT_EQ(stream::fromFrame(it, 20, header.data()), 20u);
        headers.push_back(header);
    }
    EXPECT_EQ(headers[0][5], 2) << "the write goes first";
    EXPECT_EQ(headers[1][5], 1) << "the read-back right behind it";

    // Answers one captured request: its own header, which carries the id, then status 0, then the
    // data. A write's answer has no data.
    auto respond = [&](const std::vector<uint8_t>& header, std::vector<uint8_t> data) {
        std::vector<uint8_t> bytes(header);
        bytes.insert(bytes.end(), {0, 0, 0, 0});   // status
        bytes.insert(bytes.end(), data.begin(), data.end());
        stream::FramePtr f = stream::Pool::create()->acceptReq(static_cast<uint32_t>(bytes.size()), false);
        stream::FrameIterator w = f->beginWrite();
        stream::toFrame(w, static_cast<uint32_t>(bytes.size()), bytes.data());
        f->setPayload(static_cast<uint32_t>(bytes.size()));
        kap->acceptFrame(f);
    };
    // The read-back is answered first, on purpose. Its bytes fe ca ad 0b, low byte first, give
    // 0x0badcafe; matching by arrival order would hand them to the write instead.
    respond(headers[1], {0xfe, 0xca, 0xad, 0x0b});
    respond(headers[0], {});
    writer.join();
    EXPECT_EQ(result, "(no GeneralError)");
    EXPECT_EQ(back, 0x0badcafeu);
    EXPECT_EQ(kap->droppedResponses(), 0u);
}

TEST(Transaction, OnlyTheFirstEndCounts) {
    uint8_t data[4] = {};
    // Never sent anywhere: the test ends it by hand, as an answer or a failure would.
    auto tran = memory::Transaction::create(0x10, 4, data, memory::Read, milliseconds(100));
    EXPECT_NE(tran->id(), 0u);
    // The first end returns true and fixes the outcome. The done() after it returns false and must
    // not turn the failure into a success, so wait() still gives the error text.
    EXPECT_TRUE(tran->error("board says %d", 3));
    EXPECT_FALSE(tran->done());
    EXPECT_TRUE(tran->isDone());
    EXPECT_EQ(tran->wait(), "board says 3");
    // tran is still alive here, so the two ids are in use at the same time and must differ, or an
    // answer could reach the wrong transaction.
    EXPECT_NE(memory::Transaction::create(0, 0, nullptr, memory::Read, milliseconds(1))->id(), tran->id());
}
