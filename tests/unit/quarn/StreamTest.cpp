// Stream wiring: Master delivery, Fifo, AxiStreamDma on the in-test card.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "MemoryCard.h"
#include "quarn.h"
#include "WaitUntil.h"

using namespace quarn::interfaces::stream;
using quarn::GeneralError;
using quarn::hardware::axi::AxiStreamDma;
using quarn::hardware::driver::CardRegistry;
using std::chrono::milliseconds;

namespace {

// Records what it receives; waitFor() blocks until n frames came (or 5 s).
struct Recorder : Slave {
    // Guards the three vectors below, which grow together in acceptFrame(), so one index describes
    // the same frame in each of them.
    std::mutex mtx;
    std::condition_variable arrived;
    std::vector<FramePtr> frames;
    std::vector<std::thread::id> threads;
    std::vector<std::string> threadNames;
    // Runs on the delivering thread before mtx is taken, so a hook may block while the test still
    // calls count() or waitFor(). It is read without a lock, so set it before attaching the
    // recorder.
    std::function<void()> onFrame;   // runs before the frame is recorded

    void acceptFrame(FramePtr frame) override {
        if (onFrame) onFrame();
        // Linux limits a thread name to 16 bytes including the NUL, and pthread_getname_np refuses
        // a smaller buffer.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> guard(mtx);
        frames.push_back(frame);
        threads.push_back(std::this_thread::get_id());
        threadNames.push_back(name);
        arrived.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mtx);
        // The predicate is checked before sleeping, so frames that came earlier count too. On
        // timeout the result is false, which lets the caller fail an assertion instead of hanging.
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return frames.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mtx);
        return frames.size();
    }
};

struct Thrower : Slave {
    // Throws on the sender's thread for each frame, to show what a failing slave does to the
    // slaves attached after it.
    void acceptFrame(FramePtr) override { throw GeneralError("Thrower", "refused"); }
};

// A gate that a slave waits at until the test opens it.
struct Gate {
    std::mutex mtx;
    std::condition_variable cv;
    // Both flags latch: nothing sets them back to false. After release() later calls of pass() go
    // straight through, so only the frames that come before it are held.
    bool open = false, waiting = false;
    void pass() {
        std::unique_lock<std::mutex> lock(mtx);
        waiting = true;
        // One condition variable serves both directions, the slave waiting for open and the test
        // waiting for waiting, so both sides use notify_all and recheck their own flag.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool waitUntilSomeoneWaits() {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mtx);
        open = true;
        cv.notify_all();
    }
};

FramePtr frameOf(const PoolPtr& pool, const std::string& text, uint8_t channel = 0) {
    FramePtr frame = pool->acceptReq(static_cast<uint32_t>(text.size()), false);
    FrameIterator it = frame->beginWrite();
    toFrame(it, static_cast<uint32_t>(text.size()), text.data());
    // textOf() sizes its string by getPayload(), so the payload must be set to the text's length
    // after the bytes are written.
    frame->setPayload(static_cast<uint32_t>(text.size()));
    frame->setChannel(channel);
    return frame;
}

std::string textOf(const FramePtr& frame) {
    // The string is given its full length first, because fromFrame() writes straight into its
    // storage.
    std::string text(frame->getPayload(), '\0');
    FrameIterator it = frame->begin();
    fromFrame(it, frame->getPayload(), &text[0]);
    return text;
}

}  // namespace

TEST(StreamMaster, EveryFrameReachesEverySlaveInOrder) {
    MasterPtr master = Master::create();
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    master >> first;
    // The thrower sits between the two recorders on purpose: the first shows delivery before the
    // exception, the second shows that the master carried on after it. The exception must still
    // reach the caller of sendFrame().
    master->addSlave(std::make_shared<Thrower>());
    master->addSlave(second);
    FramePtr frame = Frame::create();
    EXPECT_THROW(master->sendFrame(frame), GeneralError);
    // The counts are read without waiting, so the test also requires that sendFrame() delivers
    // before it returns control to the caller.
    EXPECT_EQ(first->count(), 1u);
    EXPECT_EQ(second->count(), 1u) << "a throwing slave kept the frame from the next one";
    master->removeSlave(second);
    EXPECT_EQ(master->slaveCount(), 2u);
    EXPECT_EQ(master->reqFrame(10000, false)->getSize(), 10000u);
}

TEST(Fifo, ForwardsCopiesFromItsOwnThread) {
    PoolPtr pool = Pool::create();
    // As the tests here use them, the arguments are the queue depth, the trim size in bytes and
    // the noCopy flag. With a trim size of 4 the eight bytes "abcdefgh" arrive as "abcd", while
    // the channel number is carried over whole.
    FifoPtr fifo = Fifo::create(0, 4, false);
    auto out = std::make_shared<Recorder>();
    fifo->addSlave(out);
    FramePtr original = frameOf(pool, "abcdefgh", 7);
    fifo->acceptFrame(original);
    ASSERT_TRUE(out->waitFor(1));
    EXPECT_NE(out->frames[0], original) << "not a copy";
    EXPECT_EQ(textOf(out->frames[0]), "abcd") << "trimSize 4";
    EXPECT_EQ(out->frames[0]->getChannel(), 7);
    EXPECT_NE(out->threads[0], std::this_thread::get_id());

    // The second FIFO feeds the same recorder, so its frame is the second one recorded and is
    // found at index 1.
    FifoPtr direct = Fifo::create(0, 0, true);
    direct->addSlave(out);
    direct->acceptFrame(original);
    ASSERT_TRUE(out->waitFor(2));
    EXPECT_EQ(out->frames[1], original) << "noCopy queues the frame itself";
}

// Nothing downstream: the sender's thread does no copy and nothing queues.
TEST(Fifo, WithoutASlaveNothingIsCopiedOrQueued) {
    PoolPtr pool = Pool::create();
    FifoPtr fifo = Fifo::create(0, 0, false);
    for (const char* text : {"1", "2", "3"}) fifo->acceptFrame(frameOf(pool, text));
    EXPECT_EQ(fifo->getAllocTotal(), 0u) << "a copy was made for nobody";
    EXPECT_EQ(fifo->size(), 0u);
    // Frames that arrive with no slave attached have a counter of their own and are not drops. The
    // count stays at 3 once a slave is there and the fourth frame is delivered.
    EXPECT_EQ(fifo->idleCount(), 3u);
    EXPECT_EQ(fifo->dropCount(), 0u);

    auto out = std::make_shared<Recorder>();
    fifo->addSlave(out);
    FramePtr original = frameOf(pool, "4");
    fifo->acceptFrame(original);
    ASSERT_TRUE(out->waitFor(1));
    EXPECT_NE(out->frames[0], original) << "with a slave the FIFO copies again";
    EXPECT_EQ(textOf(out->frames[0]), "4");
    EXPECT_EQ(out->threadNames[0], "quarnFifo");
    EXPECT_EQ(fifo->idleCount(), 3u);
}

TEST(Fifo, FullFifoDropsAndCounts) {
    PoolPtr pool = Pool::create();
    FifoPtr fifo = Fifo::create(2, 0, false);
    auto out = std::make_shared<Recorder>();
    Gate gate;
    // The hook holds the FIFO's own thread inside the slave, so the queue cannot drain while the
    // test fills it.
    out->onFrame = [&] { gate.pass(); };
    fifo->addSlave(out);
    fifo->acceptFrame(frameOf(pool, "1"));
    // Without this wait frame 1 might still occupy one of the two places. Then only "2" would fit,
    // and "3", "4" and "5" would make three drops instead of two.
    ASSERT_TRUE(gate.waitUntilSomeoneWaits());   // frame 1 is out of the queue, held in the slave
    for (const char* text : {"2", "3", "4", "5"}) fifo->acceptFrame(frameOf(pool, text));
    EXPECT_EQ(fifo->size(), 2u);
    // With "1" held in the slave, "2" and "3" fill the depth of 2, and "4" and "5" are dropped.
    // The newest frames are the ones lost, so the recorder ends with "1", "2", "3".
    EXPECT_EQ(fifo->dropCount(), 2u);
    gate.release();
    ASSERT_TRUE(out->waitFor(3));
    EXPECT_EQ(textOf(out->frames[1]) + textOf(out->frames[2]), "23");
    fifo->stop();
    fifo->stop();   // idempotent
    // A stopped FIFO takes the call without throwing, but the frame does not reach the slave.
    fifo->acceptFrame(frameOf(pool, "6"));
    EXPECT_EQ(out->count(), 3u);
}

TEST(CardRegistry, OnePathOneCard) {
    auto card = quarn_test::MemoryCard::create();
    quarn_test::CardRegistration reg("/dev/datadev_registry_test", card);
    EXPECT_EQ(CardRegistry::find("/dev/datadev_registry_test"), card);
    // Adding a path twice throws instead of replacing the card, even when it is the same card.
    // Looking up an unknown path gives null and does not throw.
    EXPECT_THROW(CardRegistry::add("/dev/datadev_registry_test", card), GeneralError);
    EXPECT_EQ(CardRegistry::find("/dev/datadev_other"), nullptr);
}

// Channel threads may still run while static objects are destroyed at exit:
// the registry must not tear its cards down then.
TEST(CardRegistry, CardsStillRegisteredAtExitAreNotTornDown) {
    struct ExitSensitiveCard : quarn_test::MemoryCard {
        ExitSensitiveCard() : MemoryCard(0x100, 0) {}
        // If the card is destroyed during exit, the child process ends at once with status 3
        // instead of the expected 0. _exit() skips the remaining exit handling, so nothing can
        // change that status afterwards.
        ~ExitSensitiveCard() override { _exit(3); }
    };
    // In this style the child runs the test binary afresh up to the EXPECT_EXIT statement, instead
    // of continuing from a bare fork, which would copy only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child. The card is added directly, with no CardRegistration to take it
    // out again, and the channel is static because exit() destroys static objects but does not
    // unwind locals.
    EXPECT_EXIT(
        {
            CardRegistry::add("/dev/datadev_exit_test", std::make_shared<ExitSensitiveCard>());
            static auto channel = AxiStreamDma::create("/dev/datadev_exit_test", 1, true);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AxiStreamDma, NoCardForThePathThrowsNamingIt) {
    // A try block is used instead of EXPECT_THROW because the message has to be examined: it must
    // name the path that has no card.
    try {
        AxiStreamDma::create("/dev/datadev_77", 0x101, true);
        ADD_FAILURE() << "no GeneralError";
    } catch (const GeneralError& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/datadev_77"), std::string::npos) << e.what();
    }
}

TEST(AxiStreamDma, DeliversCardFramesFromItsThreadAndSendsHostFrames) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_axi_test", card);
    auto channel = AxiStreamDma::create("/dev/datadev_axi_test", 0x101, true);
    EXPECT_EQ(channel->path(), "/dev/datadev_axi_test");
    EXPECT_EQ(channel->dest(), 0x101u);
    auto out = std::make_shared<Recorder>();
    channel->addSlave(out);
    PoolPtr pool = Pool::create();
    // The port is the card's end of the destination: push() plays the card sending to the host,
    // and takeWritten() collects what the host sent. The destination number must match the one the
    // channel was opened with.
    auto port = card->port(0x101);
    ASSERT_TRUE(port);
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(port->push(frameOf(pool, text)));
    ASSERT_TRUE(out->waitFor(3));
    EXPECT_EQ(textOf(out->frames[0]) + textOf(out->frames[1]) + textOf(out->frames[2]), "onetwothree");
    EXPECT_NE(out->threads[0], std::this_thread::get_id());
    EXPECT_EQ(channel->rxFrameCount(), 3u);

    channel->acceptFrame(frameOf(pool, "to card"));
    // There is no wait here, so acceptFrame() must have handed the frame to the card by the time
    // it returns.
    auto written = card->takeWritten(0x101);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(textOf(written[0]), "to card");
    EXPECT_EQ(channel->txFrameCount(), 1u);
}

// A card may send as soon as the channel is open; the slaves are attached
// only afterwards. Delivery starts with the first slave, so those frames
// wait in the card's queue instead of being delivered to nobody.
TEST(AxiStreamDma, FramesSentBeforeTheFirstSlaveReachIt) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_early_test", card);
    auto channel = AxiStreamDma::create("/dev/datadev_early_test", 0x201, true);
    PoolPtr pool = Pool::create();
    auto port = card->port(0x201);
    for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(port->push(frameOf(pool, text)));
    EXPECT_EQ(port->queued(), 3u) << "taken from the card with no slave to deliver to";
    // True although no slave is attached and nothing has been taken from the queue, so receiving()
    // is no sign that frames are being delivered.
    EXPECT_TRUE(channel->receiving());
    auto out = std::make_shared<Recorder>();
    channel->addSlave(out);
    ASSERT_TRUE(out->waitFor(3));
    EXPECT_EQ(textOf(out->frames[0]) + textOf(out->frames[1]) + textOf(out->frames[2]), "abc");
    // The destination 0x201 appears in hexadecimal without a prefix.
    EXPECT_EQ(out->threadNames[0], "dmaRx:201") << "the receive thread is named for its destination";
    EXPECT_EQ(channel->rxFrameCount(), 3u);
}

// A slave that writes down, in order, each frame announced ahead and each
// frame delivered ("+a" announced, "a" delivered).
struct AheadLog : Slave {
    std::mutex mtx;
    std::condition_variable arrived;
    std::string log;
    size_t delivered = 0;
    // Called in addition to acceptFrame(), not instead of it, so only acceptFrame() counts a
    // delivery and wakes the waiter.
    void frameAhead(const FramePtr& frame) override {
        std::lock_guard<std::mutex> guard(mtx);
        log += "+" + textOf(frame) + " ";
    }
    void acceptFrame(FramePtr frame) override {
        std::lock_guard<std::mutex> guard(mtx);
        log += textOf(frame) + " ";
        ++delivered;
        arrived.notify_all();
    }
    std::string waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mtx);
        // The result of the wait is ignored: after a timeout the log is returned as it stands, and
        // the caller's comparison shows which entry is missing.
        arrived.wait_for(lock, std::chrono::seconds(5), [&] { return delivered >= n; });
        return log;
    }
};

// Frames that wait in the card's queue are announced one ahead of their
// delivery, and each is still delivered once, in order; the last one,
// with nothing behind it, goes out without waiting for a successor.
TEST(AxiStreamDma, AFrameWaitingBehindTheOneSentIsAnnouncedBeforeItIsDelivered) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_ahead_test", card);
    auto channel = AxiStreamDma::create("/dev/datadev_ahead_test", 0x101, true);
    PoolPtr pool = Pool::create();
    auto port = card->port(0x101);
    // All four frames are queued before the slave is attached, so the order in the log does not
    // depend on timing. When "a" is due, "b" waits behind it, giving "+b a "; when "d" is due
    // nothing waits, so it has no successor's mark before it.
    for (const char* text : {"a", "b", "c", "d"}) ASSERT_TRUE(port->push(frameOf(pool, text)));
    auto out = std::make_shared<AheadLog>();
    channel->addSlave(out);
    EXPECT_EQ(out->waitFor(4), "+b a +c b +d c d ");
    // The queue is empty by now, so "e" was never behind another frame and is logged without a
    // "+e".
    ASSERT_TRUE(port->push(frameOf(pool, "e")));
    EXPECT_EQ(out->waitFor(5), "+b a +c b +d c d e ");
    EXPECT_EQ(channel->rxFrameCount(), 5u);
}

// The CPUs the calling thread may run on, as "3" or "2,3,4".
std::string cpusOfThisThread() {
    cpu_set_t cpus;
    // The "?" matches no CPU number, so a failed query makes the comparison in the test fail
    // visibly.
    if (pthread_getaffinity_np(pthread_self(), sizeof(cpus), &cpus) != 0) return "?";
    std::string list;
    for (int k = 0; k < CPU_SETSIZE; ++k)
        if (CPU_ISSET(k, &cpus)) list += (list.empty() ? "" : ",") + std::to_string(k);
    return list;
}

TEST(AxiStreamDma, ReceiveCpuSetBeforeTheThreadStartsHoldsFromTheFirstFrame) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_cpu_test", card);
    auto channel = AxiStreamDma::create("/dev/datadev_cpu_test", 1, true);
    // The process may be confined to some of the machine's CPUs, so the test picks one from its
    // own mask instead of assuming that a given number is usable.
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    int cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &mine)) --cpu;   // the last CPU this process has

    try {
        // A cpu_set_t holds the numbers 0 to CPU_SETSIZE - 1, so this is the first one out of
        // range. The refusal must name the CPU and leave the setting at -1, its value before any
        // CPU is set.
        channel->setReceiveCpu(CPU_SETSIZE);
        ADD_FAILURE() << "a CPU beyond any set was taken";
    } catch (const GeneralError& e) {
        EXPECT_NE(std::string(e.what()).find("CPU " + std::to_string(CPU_SETSIZE)), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(channel->receiveCpu(), -1) << "a refused CPU was kept";
    channel->setReceiveCpu(cpu);
    EXPECT_EQ(channel->receiveCpu(), cpu);

    std::vector<std::string> cpusSeen;
    auto out = std::make_shared<Recorder>();
    // The vector needs no lock: the recorder runs the hook before it records the frame under its
    // mutex, so once waitFor(1) has succeeded the entry is there to read.
    out->onFrame = [&] { cpusSeen.push_back(cpusOfThisThread()); };
    PoolPtr pool = Pool::create();
    // Queued before the slave is attached, so the frame is already waiting when the receive thread
    // starts, and a CPU applied late would show.
    ASSERT_TRUE(card->port(1)->push(frameOf(pool, "first")));
    channel->addSlave(out);
    ASSERT_TRUE(out->waitFor(1));
    EXPECT_EQ(cpusSeen.at(0), std::to_string(cpu)) << "the receive thread's CPUs at its first frame";
    // Locals go in reverse order, so cpusSeen would be destroyed before the channel. Stopping here
    // ends the receive thread while what the hook refers to still exists.
    channel->stop();
}

// A starter that runs each thread as a std::thread and notes its name: the
// host's way of scheduling the framework's threads.
struct NotingStarter {
    // Shared with the starter, which keeps its own reference and so may outlive this object.
    std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
    quarn::ThreadStarter starter() {
        auto noted = names;
        return [noted](const char* name, std::function<void()> body) -> quarn::RunningThreadPtr {
            noted->push_back(name);
            struct Joined : quarn::RunningThread {
                std::thread thread;
                void join() override {
                    // A thread cannot join itself, so when the last owner lets go on the running
                    // thread it is detached instead. Once joined or detached it is no longer
                    // joinable, and a further call does nothing.
                    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
                    else if (thread.joinable()) thread.detach();
                }
                // Destroying a std::thread that is still joinable ends the program, so the
                // destructor joins if nobody did before.
                ~Joined() override { join(); }
            };
            auto running = std::unique_ptr<Joined>(new Joined);
            running->thread = std::thread(std::move(body));
            return running;
        };
    }
};

TEST(ThreadStarter, ChannelAndFifoThreadsAreStartedByTheHostsStarter) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_starter_test", card);
    NotingStarter host;
    auto channel = AxiStreamDma::create("/dev/datadev_starter_test", 1, true);
    // Must come before addSlave(), since attaching the first slave is what starts the receive
    // thread.
    channel->setThreadStarter(host.starter());
    auto fifo = Fifo::create(0, 0, false, host.starter());
    auto out = std::make_shared<Recorder>();
    // The chain is wired from its end: with the recorder attached first, the FIFO does not count
    // the frame as idle when the channel passes it on.
    fifo->addSlave(out);
    channel->addSlave(fifo);
    PoolPtr pool = Pool::create();
    ASSERT_TRUE(card->port(1)->push(frameOf(pool, "through both")));
    ASSERT_TRUE(out->waitFor(1));
    EXPECT_NE(channel->receiveThreadId(), 0);
    ASSERT_EQ(host.names->size(), 2u);
    EXPECT_EQ(host.names->at(0), "quarnFifo");
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix "dmaRx" and leaves the destination part open.
    EXPECT_EQ(host.names->at(1).rfind("dmaRx", 0), 0u) << host.names->at(1);
    channel->stop();
    fifo->stop();
    EXPECT_EQ(channel->receiveThreadId(), 0) << "the thread id outlived the thread";
}

TEST(ThreadStarter, AStarterThatFailsLeavesTheChannelToTryAgain) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_nostart_test", card);
    auto channel = AxiStreamDma::create("/dev/datadev_nostart_test", 1, true);
    channel->setThreadStarter([](const char*, std::function<void()>) -> quarn::RunningThreadPtr {
        throw GeneralError("starter", "no thread today");
    });
    auto out = std::make_shared<Recorder>();
    // The starter's exception passes through addSlave() to the caller.
    EXPECT_THROW(channel->addSlave(out), GeneralError);
    // An empty starter replaces the failing one, and the channel then starts its thread without
    // the host's help.
    channel->setThreadStarter(quarn::ThreadStarter());
    // A fresh recorder is used so that the result does not depend on whether the first one stayed
    // attached after the failure.
    auto again = std::make_shared<Recorder>();
    channel->addSlave(again);
    PoolPtr pool = Pool::create();
    ASSERT_TRUE(card->port(1)->push(frameOf(pool, "late")));
    EXPECT_TRUE(again->waitFor(1));
    channel->stop();
}

TEST(AxiStreamDma, StopJoinsPromptlyAndNothingIsDeliveredAfterwards) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_stop_test", card);
    auto channel = AxiStreamDma::create("/dev/datadev_stop_test", 1, true);
    auto out = std::make_shared<Recorder>();
    channel->addSlave(out);
    PoolPtr pool = Pool::create();
    auto port = card->port(1);
    auto start = std::chrono::steady_clock::now();
    channel->stop();
    // No frame was sent, so the receive thread has nothing to do when stop() is called. The bound
    // shows that it is not left to sit out a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    channel->stop();
    EXPECT_TRUE(port->isClosed());
    EXPECT_FALSE(port->push(frameOf(pool, "late")));
    // After stop() the host's side is quiet rather than an error: the call does not throw, and the
    // card finds nothing written.
    channel->acceptFrame(frameOf(pool, "late"));
    EXPECT_TRUE(card->takeWritten(1).empty());
    EXPECT_EQ(out->count(), 0u);
}

TEST(AxiStreamDma, ALaterOpenTakesTheDestinationOver) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_takeover_test", card);
    auto first = AxiStreamDma::create("/dev/datadev_takeover_test", 5, true);
    // Kept from before the second open, because afterwards card->port(5) gives the new channel's
    // port and the closed one could not be reached by number.
    auto oldPort = card->port(5);
    auto second = AxiStreamDma::create("/dev/datadev_takeover_test", 5, true);
    EXPECT_TRUE(oldPort->isClosed());
    EXPECT_FALSE(card->port(5)->isClosed());
    // The first channel's thread ends instead of spinning on its dead port.
    EXPECT_TRUE(quarn_test::waitUntil([&] { return !first->receiving(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(second->receiving());
}

// The card's ring with several card threads writing and the host's receive
// thread reading: a burst phase that keeps the ring full (writers retry what
// it refuses), then a hand-over phase where every frame goes to a reader
// that has just found the ring empty and sleeps or is about to. Each frame
// arrives once, in its writer's order; a wake-up lost between the reader's
// last look and its sleep shows as a read that waits out its whole timeout.
TEST(QueuePort, FramesOfSeveralCardThreadsReachTheReaderOnceEachInOrder) {
    using quarn::hardware::driver::QueuePort;
    const unsigned writers = 3;
    const uint16_t burst = 20000;
    const uint16_t handOvers = 1500;
    auto port = std::make_shared<QueuePort>(QueuePort::WriteHandler(), 64);
    std::atomic<unsigned> burstsDone{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            auto send = [&](uint16_t n) {
                FramePtr frame = Frame::create();
                frame->setChannel(static_cast<uint8_t>(w));
                // The channel carries the writer and the flags its running number. The highest is
                // 20000 + 1500 - 1 = 21499, which fits the 16 bits.
                frame->setFlags(n);
                while (!port->push(frame)) std::this_thread::yield();   // full: the reader makes room
            };
            for (uint16_t n = 0; n < burst; ++n) send(n);
            ++burstsDone;
            // Only writer 0 does the hand-overs, and its numbers go on from the burst, so the
            // reader checks one unbroken sequence for each writer.
            if (w != 0) return;
            for (uint16_t n = 0; n < handOvers; ++n) {
                while (port->queued() != 0) std::this_thread::yield();
                send(static_cast<uint16_t>(burst + n));
            }
        });
    // The next number expected from each writer. Frames of different writers may mix freely; only
    // the order within one writer is checked.
    std::vector<uint32_t> next(writers, 0);
    const uint32_t total = writers * burst + handOvers;
    for (uint32_t got = 0; got < total; ++got) {
        const auto timeout = std::chrono::seconds(5);
        const auto start = std::chrono::steady_clock::now();
        FramePtr frame = port->read(timeout);
        // The time is checked as well as the frame, because a read that slept through a lost
        // wake-up could still find the frame when its timeout ends.
        ASSERT_LT(std::chrono::steady_clock::now() - start, timeout)
            << "the read waited out its timeout: a wake-up was lost after " << got << " of "
            << total << " frames (writers' bursts done: " << burstsDone << ")";
        ASSERT_TRUE(frame);
        const unsigned w = frame->getChannel();
        // Checked before the number is used as an index into next.
        ASSERT_LT(w, writers);
        ASSERT_EQ(frame->getFlags(), next[w]) << "writer " << w << "'s frames out of order or twice";
        ++next[w];
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(port->tryRead()) << "a frame more than were sent";
    EXPECT_EQ(port->queued(), 0u);
}

// Closing while card threads still write: pushes after the close are
// refused, and no frame stays held by the closed ring (a frame pinned there
// would keep its pool's memory until the port itself is gone).
TEST(QueuePort, CloseWhileCardThreadsWriteLeavesNoFrameBehind) {
    using quarn::hardware::driver::QueuePort;
    PoolPtr pool = Pool::create(64);
    auto port = std::make_shared<QueuePort>(QueuePort::WriteHandler(), 16);
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> refusedAfterClose{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < 3; ++w)
        threads.emplace_back([&] {
            for (int n = 0; !closed; ++n) {
                port->push(pool->acceptReq(64, false));
                // One read for every four pushes lets the ring fill while still moving, so the
                // close meets both stored frames and pushes under way.
                if (n % 4 == 0) port->tryRead();   // the reader keeps some room
            }
            for (int n = 0; n < 100; ++n)
                if (!port->push(pool->acceptReq(64, false))) ++refusedAfterClose;
        });
    while (port->queued() < 8) std::this_thread::yield();
    port->close();
    // Set only after close() has returned, so each push in the writers' second loop comes after
    // the close. All of them must be refused: 3 threads times 100 pushes gives 300.
    closed = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(port->isClosed());
    EXPECT_FALSE(port->read(milliseconds(1)));
    EXPECT_EQ(refusedAfterClose.load(), 300u);
    // The pushed frames were temporaries and the writers have ended, so a frame still allocated
    // here could only be one that the ring holds.
    EXPECT_EQ(pool->getAllocCount(), 0u) << "frames still held by the closed port";
}

// A ring holds exactly its depth, one cell included: a frame more is
// refused until one is read, and frames come out in the order they went in.
TEST(QueuePort, HoldsExactlyItsDepthAndKeepsTheOrder) {
    using quarn::hardware::driver::QueuePort;
    PoolPtr pool = Pool::create();
    // Depth 3 is not a power of two: a ring that rounded its size up to 4 would take the extra
    // frame below.
    for (size_t depth : {size_t(1), size_t(2), size_t(3), size_t(64)}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        QueuePort port(QueuePort::WriteHandler(), depth);
        std::string in, out;
        for (int round = 0; round < 3; ++round) {   // the cells are reused round after round
            for (size_t k = 0; k < depth; ++k) {
                // The letters run on across the rounds, so depth 3 sends "abc", "def" and "ghi",
                // and a stale cell from an earlier round shows as a wrong letter.
                const std::string text(1, static_cast<char>('a' + (in.size() % 26)));
                ASSERT_TRUE(port.push(frameOf(pool, text))) << "refused below its depth";
                in += text;
            }
            EXPECT_EQ(port.queued(), depth);
            EXPECT_FALSE(port.push(frameOf(pool, "x"))) << "took a frame beyond its depth";
            while (FramePtr frame = port.tryRead()) out += textOf(frame);
        }
        EXPECT_EQ(out, in);
    }
}
