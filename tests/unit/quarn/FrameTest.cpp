// Frames over several buffers: iterator, copies that stop at the end, pool sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "quarn.h"

using namespace quarn::interfaces::stream;

namespace {

// A frame of `payload` bytes 0, 1, 2, ... over buffers of `bufferSize`.
FramePtr countingFrame(const PoolPtr& pool, uint32_t payload) {
    // The new frame has memory but a payload of zero, so the bytes go in through beginWrite(), and
    // setPayload() then makes them visible between begin() and end(). Values wrap after 255, which
    // the 40-byte frames used below do not reach.
    FramePtr frame = pool->acceptReq(payload, false);
    std::vector<uint8_t> data(payload);
    std::iota(data.begin(), data.end(), 0);
    FrameIterator it = frame->beginWrite();
    EXPECT_EQ(toFrame(it, payload, data.data()), payload);
    frame->setPayload(payload);
    return frame;
}

}  // namespace

TEST(Pool, FrameSizeIsExactlyTheSizeAskedFor) {
    PoolPtr pool = Pool::create(16);
    for (uint32_t size : {0u, 1u, 15u, 16u, 17u, 100u}) {
        FramePtr frame = pool->acceptReq(size, false);
        EXPECT_EQ(frame->getSize(), size);
        EXPECT_EQ(frame->getPayload(), 0u);
        // The count rounds up: 16 bytes need one buffer and 17 need two, while getSize() still
        // reports 17. A size of 0 gives a frame with no buffers.
        EXPECT_EQ(frame->bufferCount(), (size + 15) / 16) << "size " << size;
    }
}

TEST(Pool, ReturnedBuffersAreReused) {
    PoolPtr pool = Pool::create(64);
    // 200 bytes need four buffers of 64, as three hold just 192. The frame dies at the end of each
    // round and gives its four back, so after ten rounds the total is still 4 and not 40.
    for (int round = 0; round < 10; ++round) {
        FramePtr frame = pool->acceptReq(200, false);
        EXPECT_EQ(pool->getAllocCount(), 4u);
    }
    EXPECT_EQ(pool->getAllocCount(), 0u);
    EXPECT_EQ(pool->getAllocTotal(), 4u) << "buffers were not reused";
    FramePtr frame = pool->acceptReq(200, false);
    EXPECT_EQ(frame->getPayload(), 0u) << "a reused buffer kept its payload";
    EXPECT_EQ(frame->getSize(), 200u);
}

// The 40 bytes lie in buffers of 16, 16 and 8. A payload of 20 fills the first, puts 4 into the
// second and leaves the third at 0. The refused 41 must leave the earlier 20 unchanged.
TEST(Frame, SetPayloadFillsBuffersInOrderAndRefusesMoreThanTheSize) {
    PoolPtr pool = Pool::create(16);
    FramePtr frame = pool->acceptReq(40, false);
    frame->setPayload(20);
    EXPECT_EQ(frame->buffer(0)->getPayload(), 16u);
    EXPECT_EQ(frame->buffer(1)->getPayload(), 4u);
    EXPECT_EQ(frame->buffer(2)->getPayload(), 0u);
    EXPECT_THROW(frame->setPayload(41), quarn::GeneralError);
    EXPECT_EQ(frame->getPayload(), 20u);
}

TEST(FrameIterator, WalksEveryByteAcrossBuffers) {
    PoolPtr pool = Pool::create(16);
    FramePtr frame = countingFrame(pool, 40);
    uint32_t count = 0;
    for (FrameIterator it = frame->begin(); it != frame->end(); ++it, ++count)
        ASSERT_EQ(*it, count) << "at position " << count;
    EXPECT_EQ(count, 40u);

    FrameIterator it = frame->begin();
    EXPECT_EQ(it.remBuffer(), 16u);
    // Position 15 is the last byte of the first buffer, so one byte remains there. The next step
    // must land on the start of the second buffer with 16 remaining, not on the end of the first
    // with 0.
    it += 15;
    EXPECT_EQ(*it.ptr(), 15);
    EXPECT_EQ(it.remBuffer(), 1u);
    FrameIterator copy = it++;   // post-increment returns the old place
    EXPECT_EQ(*copy, 15);
    EXPECT_EQ(*it, 16);
    EXPECT_EQ(it.remBuffer(), 16u) << "did not move to the next buffer";
    // From 16 back to 6, which crosses the buffer boundary in the other direction.
    it += -10;
    EXPECT_EQ(it.position(), 6u);
    it += 1000;   // clipped at the end
    EXPECT_TRUE(it == frame->end());
    EXPECT_EQ(it.remBuffer(), 0u);
    copy = frame->begin();
    EXPECT_TRUE(copy != it);
}

TEST(FrameIterator, PayloadIteratorSkipsUnfilledMemory) {
    PoolPtr pool = Pool::create(16);
    FramePtr frame = Frame::create();
    for (uint8_t fill : {1, 2}) {   // two buffers with 3 payload bytes each
        FramePtr part = pool->acceptReq(16, false);
        BufferPtr buffer = part->buffer(0);
        // The whole buffer is filled, not just its payload, so a read that ran on into unfilled
        // memory would put more than three 1s ahead of the 2s.
        std::fill(buffer->begin(), buffer->endBuffer(), fill);
        buffer->setPayload(3);
        frame->appendBuffer(buffer);
    }
    std::vector<uint8_t> out(10, 0);
    FrameIterator it = frame->begin();
    EXPECT_EQ(fromFrame(it, 10, out.data()), 6u);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 1, 2, 2, 2, 0, 0, 0, 0}));
    // The write range counts memory rather than payload: two buffers of 16 give 32, although
    // reading yields 6 bytes.
    EXPECT_EQ(frame->endWrite().position(), 32u);
}

TEST(FrameCopy, StopsAtTheFramesEnd) {
    PoolPtr pool = Pool::create(16);
    FramePtr frame = countingFrame(pool, 40);
    std::vector<uint8_t> out(64, 0xee);
    FrameIterator it = frame->begin();
    // Starting at 30 of 40 leaves ten bytes, 30 to 39. The 0xee behind them shows whether the copy
    // went further.
    it += 30;
    EXPECT_EQ(fromFrame(it, 64, out.data()), 10u);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[9], 39);
    EXPECT_EQ(out[10], 0xee) << "copied past the frame's end";
    EXPECT_TRUE(it == frame->end());
    EXPECT_EQ(fromFrame(it, 4, out.data()), 0u);

    FramePtr target = pool->acceptReq(20, false);
    FrameIterator w = target->beginWrite();
    // A fresh frame has no payload yet, so the limit for writing is its size of 20.
    EXPECT_EQ(toFrame(w, 64, out.data()), 20u) << "wrote past the frame's memory";
}

TEST(Frame, LockIsHeldWhileTheCallerKeepsIt) {
    FramePtr frame = Frame::create();
    FrameLockPtr first = frame->lock();
    FrameLockPtr again = frame->lock();   // the same thread may lock again
    again.reset();
    // A lock object can be released and taken again without being replaced; after these two calls
    // it holds the frame once more.
    first->unlock();
    first->lock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        FrameLockPtr lock = frame->lock();
        taken = true;
    });
    EXPECT_FALSE(taken.load());   // cannot be taken while `first` holds it
    // Must come before join(): the other thread waits for this lock, so joining first would block
    // both.
    first.reset();
    other.join();
    EXPECT_TRUE(taken.load());
}

TEST(Buffer, ViewOutsideItsParentIsRefused) {
    PoolPtr pool = Pool::create(16);
    BufferPtr parent = pool->acceptReq(16, false)->buffer(0);
    // 4 + 12 ends exactly at the parent's 16 bytes and is accepted; 4 + 13 = 17 goes one past and
    // throws. A view starts with its full length as payload.
    BufferPtr view = Buffer::view(parent, 4, 12);
    EXPECT_EQ(view->begin(), parent->begin() + 4);
    EXPECT_EQ(view->getPayload(), 12u);
    EXPECT_THROW(Buffer::view(parent, 4, 13), quarn::GeneralError);
}
