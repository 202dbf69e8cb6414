// Steady-state traffic allocates nothing per frame: every operator new of
// this process is counted while batches flow card -> AxiStreamDma ->
// SplitterV1 -> a slave that locks each sub-frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "MemoryCard.h"
#include "quarn.h"

namespace {
std::atomic<uint64_t> allocations{0};

void* counted(size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return counted(size); }
void* operator new[](size_t size) { return counted(size); }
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
        bytes += frame->getPayload();
        ++frames;
    }
};

// One event as the board sends it: header 32 B, 8 waveforms of 4096
// 16-bit samples, integrals 40 B.
FramePtr eventBatch(const PoolPtr& pool) {
    const uint32_t sizes[10] = {32, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 40};
    uint32_t total = 8;
    for (uint32_t s : sizes) total += 8 + ((s + 7) & ~7u);
    FramePtr batch = pool->acceptReq(total, false);
    FrameIterator it = batch->beginWrite();
    uint8_t header[8] = {1, 8, 10, 0, 0, 0, 0, 0};
    toFrame(it, 8, header);
    for (uint32_t k = 0; k < 10; ++k) {
        uint8_t record[8] = {static_cast<uint8_t>(sizes[k]), static_cast<uint8_t>(sizes[k] >> 8), 0, 0,
                             static_cast<uint8_t>(k + 1), 0, 0, 0};
        toFrame(it, 8, record);
        it += static_cast<int32_t>((sizes[k] + 7) & ~7u);   // payload content does not matter here
    }
    batch->setPayload(total);
    return batch;
}

template <class Pred>
bool eventually(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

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
    auto sendAndWait = [&](int burst) {
        for (int k = 0; k < burst; ++k) ASSERT_TRUE(port->push(eventBatch(cardPool)));
        sent += burst;
        ASSERT_TRUE(eventually([&] { return counter->frames == sent * 10 && cardPool->getAllocCount() == 0; }))
            << "sub-frames " << counter->frames << " of " << sent * 10;
    };
    for (int round = 0; round < 20; ++round) sendAndWait(4);   // warm the caches, a few in flight

    allocations = 0;
    for (int round = 0; round < 200; ++round) sendAndWait(1);
    uint64_t during = allocations;

    EXPECT_EQ(during, 0u) << "operator new calls during 200 batches";
    EXPECT_EQ(splitter->droppedBatches(), 0u);
    EXPECT_EQ(counter->bytes.load(), sent * (32 + 8 * 8192 + 40));
    channel->stop();
}

TEST(SteadyState, PoolFramesAndLocksAllocateNothing) {
    PoolPtr pool = Pool::create(4096);
    for (int k = 0; k < 4; ++k) pool->acceptReq(70000, false)->lock();
    allocations = 0;
    for (int k = 0; k < 1000; ++k) {
        FramePtr frame = pool->acceptReq(70000, false);
        FrameLockPtr lock = frame->lock();
        frame->setPayload(70000);
    }
    EXPECT_EQ(allocations.load(), 0u);
}
