// Steady-state traffic allocates nothing per frame: every operator new of
// this process is counted while batches flow card -> AxiStreamDma ->
// SplitterV1 -> a slave that locks each sub-frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "EventBatch.h"
#include "MemoryCard.h"
#include "quarn.h"
#include "WaitUntil.h"

namespace {
// Replaces the global allocation operators so that each call adds to one atomic counter, then
// zeroes the counter after a warm-up and expects it to stay at zero through a measured run. One
// test drives batches from a card in memory through the DMA channel and the splitter to a locking
// slave; the other takes frames and locks straight from a pool. The counter covers the whole
// process, other threads included, so the measured stretch must not allocate for its own purposes.
std::atomic<uint64_t> allocations{0};

void* counted(size_t size) {
    ++allocations;
    // malloc(0) may return null, which would look like exhausted memory here, so a zero request
    // asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return counted(size); }
void* operator new[](size_t size) { return counted(size); }
// The nothrow forms cannot share counted(): its bad_alloc would leave a noexcept function and end
// the process.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace quarn::interfaces::stream;

namespace {

// Counts sub-frames and bytes, holding each frame's lock like a consumer.
struct LockingCounter : Slave {
    std::atomic<uint64_t> frames{0}, bytes{0};
    void acceptFrame(FramePtr frame) override {
        FrameLockPtr lock = frame->lock();
        // Added before the frame count goes up, because the test waits on frames and then reads
        // bytes.
        bytes += frame->getPayload();
        ++frames;
    }
};

}  // namespace

TEST(SteadyState, BatchesThroughAxiStreamDmaAndSplitterAllocateNothing) {
    auto card = quarn_test::MemoryCard::create(0x100, 0);
    quarn_test::CardRegistration reg("/dev/datadev_alloc_test", card);
    auto channel = quarn::hardware::axi::AxiStreamDma::create("/dev/datadev_alloc_test", 1, true);
    auto splitter = quarn::protocols::batcher::SplitterV1::create();
    auto counter = std::make_shared<LockingCounter>();
    channel->addSlave(splitter);
    splitter->addSlave(counter);
    auto port = card->port(1);
    PoolPtr cardPool = Pool::create();

    uint64_t sent = 0;
    // Each batch gives ten sub-frames, so a burst of 4 raises the awaited count by 40. Waiting for
    // the card pool to reach zero lets the next burst reuse its buffers.
    auto sendAndWait = [&](int burst) {
        for (int k = 0; k < burst; ++k)
            ASSERT_TRUE(port->push(quarn_test::makeBatch(cardPool, quarn_test::eventSubFrameSizes())));
        sent += burst;
        // A zero interval only yields: no sleep call enters the allocation count.
        ASSERT_TRUE(quarn_test::waitUntil(
            [&] { return counter->frames == sent * 10 && cardPool->getAllocCount() == 0; },
            std::chrono::seconds(10), std::chrono::milliseconds(0)))
            << "sub-frames " << counter->frames << " of " << sent * 10;
    };
    for (int round = 0; round < 20; ++round) sendAndWait(4);   // warm the caches, a few in flight

    allocations = 0;
    for (int round = 0; round < 200; ++round) sendAndWait(1);
    // Copied before the checks below, which may allocate themselves.
    uint64_t during = allocations;

    EXPECT_EQ(during, 0u) << "operator new calls during 200 batches";
    EXPECT_EQ(splitter->droppedBatches(), 0u);
    // One batch carries 1 + 8 + 1 = 10 sub-frames and 65608 bytes. The sum includes the warm-up:
    // 20 * 4 + 200 = 280 batches.
    EXPECT_EQ(counter->bytes.load(), sent * (32 + 8 * 8192 + 40));
    channel->stop();
}

TEST(SteadyState, PoolFramesAndLocksAllocateNothing) {
    PoolPtr pool = Pool::create(4096);
    // 70000 bytes take 18 buffers of 4096. Frame and lock are temporaries, so they are back for
    // reuse before the next round.
    for (int k = 0; k < 4; ++k) pool->acceptReq(70000, false)->lock();
    allocations = 0;
    for (int k = 0; k < 1000; ++k) {
        FramePtr frame = pool->acceptReq(70000, false);
        FrameLockPtr lock = frame->lock();
        frame->setPayload(70000);
    }
    EXPECT_EQ(allocations.load(), 0u);
}
