// SplitterV1: batches into sub-frames; malformed batches never read past their end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "quarn.h"

using namespace quarn::interfaces::stream;
using quarn::protocols::batcher::SplitterV1;

namespace {

// Turns short sub-frame descriptions into batch bytes, wraps these in frames over exactly sized
// heap pieces and feeds them to a splitter whose slave records or hands on what comes out. The
// expected channels, sizes and fill bytes come from the same descriptions that built the batch.
// The tests check that sub-frames are views into the batch's memory, that a malformed batch sends
// nothing and counts as one drop, and that what a slave still holds is not reused, even when
// another thread releases it.
struct SubFrame {
    uint32_t size;
    uint8_t dest, error;
    uint16_t flags;
    uint8_t fill;   // every payload byte
};

// Batch bytes in the SplitterV1 layout.
std::vector<uint8_t> batchBytes(const std::vector<SubFrame>& subs, uint16_t count, uint8_t version = 1) {
    // The batch header is eight bytes: version, header size, then the count with its low byte
    // first, so 3 becomes 03 00. The count is a separate argument so that a test can announce a
    // number other than subs.size().
    std::vector<uint8_t> out = {version, 8, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                0x44, 0x33, 0x22, 0x11};
    for (const SubFrame& s : subs) {
        // Each record starts with eight bytes: size in four bytes, low byte first (8192 gives 00
        // 20 00 00), then dest, error and two bytes of flags. The payload follows directly.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(s.size >> (8 * k)));
        out.push_back(s.dest);
        out.push_back(s.error);
        out.push_back(static_cast<uint8_t>(s.flags));
        out.push_back(static_cast<uint8_t>(s.flags >> 8));
        out.insert(out.end(), s.size, s.fill);
        while (out.size() % 8) out.push_back(0);   // padding to the next record
    }
    return out;
}

// A frame over memory of exactly `bytes.size()` bytes in pieces of `piece`
// bytes, so that a read past the end is a read past an allocation.
FramePtr exactFrame(const std::vector<uint8_t>& bytes, size_t piece) {
    // Empty input skips the loop and gives a frame without buffers, which the tests use as the
    // empty batch.
    FramePtr frame = Frame::create();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece is shorter where the length does not divide: 13 bytes in pieces of 5 give
        // 5, 5 and 3.
        size_t n = std::min(piece, bytes.size() - at);
        // Memory from new[] needs the array deleter; the default one of shared_ptr<uint8_t> would
        // call plain delete. The pointer is handed to the buffer as well, so the memory outlives
        // this function.
        std::shared_ptr<uint8_t> memory(new uint8_t[n], std::default_delete<uint8_t[]>());
        std::memcpy(memory.get(), bytes.data() + at, n);
        auto buffer = std::make_shared<Buffer>(memory.get(), static_cast<uint32_t>(n), memory);
        buffer->setPayload(static_cast<uint32_t>(n));
        frame->appendBuffer(buffer);
    }
    return frame;
}

// Holding the frames keeps them readable after acceptFrame() has returned, and keeps them from
// being reused meanwhile.
struct Collector : Slave {
    std::vector<FramePtr> frames;
    void acceptFrame(FramePtr frame) override { frames.push_back(frame); }
};

// Made anew for each case, so the batch and drop counters start at zero and the collected frames
// belong to that case alone.
struct Splitting {
    std::shared_ptr<SplitterV1> splitter = SplitterV1::create();
    std::shared_ptr<Collector> out = std::make_shared<Collector>();
    Splitting() { splitter->addSlave(out); }
};

// Compares addresses, not contents, which is how a view is told from a copy with equal bytes. The
// range is half open: a pointer to a buffer's end is not inside it.
bool inside(const uint8_t* p, const FramePtr& batch) {
    for (uint32_t k = 0; k < batch->bufferCount(); ++k) {
        const BufferPtr& b = batch->buffer(k);
        if (p >= b->begin() && p < b->end()) return true;
    }
    return false;
}

}  // namespace

TEST(SplitterV1, SendsEachSubFrameAsAViewWithItsChannel) {
    const std::vector<SubFrame> subs = {
        {32, 0, 0, 0x0102, 0xa1}, {5, 2, 0, 0, 0xb2}, {0, 9, 3, 7, 0}, {8192, 10, 0, 0, 0xc3}};
    // The batch is 8272 bytes, so the first size keeps it in one buffer. At 7 bytes even the
    // eight-byte headers cross a buffer boundary and have to be read in parts.
    for (size_t piece : {size_t(100000), size_t(64), size_t(7)}) {   // one buffer, many, odd sizes
        SCOPED_TRACE("buffers of " + std::to_string(piece) + " bytes");
        Splitting s;
        FramePtr batch = exactFrame(batchBytes(subs, 4), piece);
        // The batch's own error bits are merged into each sub-frame: the third one has error 3 and
        // must arrive with 0x43.
        batch->setError(0x40);
        s.splitter->acceptFrame(batch);
        ASSERT_EQ(s.out->frames.size(), subs.size());
        for (size_t k = 0; k < subs.size(); ++k) {
            const FramePtr& f = s.out->frames[k];
            EXPECT_EQ(f->getChannel(), subs[k].dest) << "sub-frame " << k;
            EXPECT_EQ(f->getError(), subs[k].error | 0x40) << "sub-frame " << k;
            EXPECT_EQ(f->getFlags(), subs[k].flags) << "sub-frame " << k;
            EXPECT_EQ(f->getSize(), subs[k].size) << "sub-frame " << k;
            EXPECT_EQ(f->getPayload(), subs[k].size) << "sub-frame " << k;
            uint32_t bad = 0;
            // Mismatches are summed and checked once, so a wrong 8192-byte sub-frame gives one
            // failure instead of thousands.
            for (FrameIterator it = f->begin(); it != f->end(); ++it) bad += *it != subs[k].fill;
            EXPECT_EQ(bad, 0u) << "wrong bytes in sub-frame " << k;
            for (uint32_t b = 0; b < f->bufferCount(); ++b)
                EXPECT_TRUE(inside(f->buffer(b)->begin(), batch)) << "sub-frame " << k << " is a copy";
        }
        EXPECT_EQ(s.splitter->batchCount(), 1u);
        EXPECT_EQ(s.splitter->droppedBatches(), 0u);
    }
}

// Batches announced ahead (Slave::frameAhead) of layouts other than the
// batch before them, a malformed one among them, are split exactly as
// without the announcement, and the splitter lets an announced batch go
// once the batch before it is split.
TEST(SplitterV1, BatchesAnnouncedAheadAreSplitAsAnyAndNotKeptLonger) {
    const std::vector<SubFrame> wide = {{32, 0, 0, 0, 0x11}, {8192, 2, 0, 0, 0x22}, {40, 10, 0, 0, 0x33}};
    const std::vector<SubFrame> narrow = {{3, 5, 0, 0, 0x44}};
    for (size_t piece : {size_t(100000), size_t(64), size_t(7)}) {
        SCOPED_TRACE("buffers of " + std::to_string(piece) + " bytes");
        std::vector<uint8_t> truncated = batchBytes(wide, 3);
        // The full batch has 8296 bytes. Cutting 100 removes the whole last record and the tail of
        // the 8192-byte payload, so the first record is still complete but must not be sent.
        truncated.resize(truncated.size() - 100);
        const std::vector<FramePtr> batches = {
            exactFrame(batchBytes(wide, 3), piece), exactFrame(batchBytes(narrow, 1), piece),
            exactFrame(truncated, piece), exactFrame(batchBytes(wide, 3), piece), Frame::create(),
            exactFrame(batchBytes(narrow, 1), piece)};
        Splitting s;
        for (size_t k = 0; k < batches.size(); ++k) {
            // The announcement comes before the current batch is split, so the splitter knows of
            // the next batch while it works on a different layout. The last batch has no successor
            // to announce.
            if (k + 1 < batches.size()) s.splitter->frameAhead(batches[k + 1]);
            s.splitter->acceptFrame(batches[k]);
            if (k + 1 < batches.size()) {
                // A count of 1 is the vector's own reference, so the splitter no longer holds the
                // batch it was told about.
                EXPECT_EQ(batches[k + 1].use_count(), 1) << "batch " << k + 1 << " still held after batch " << k;
            }
        }
        // Each entry is channel, payload size and first byte in hex. The batches at index 2 and 4,
        // truncated and empty, add nothing, which leaves wide, narrow, wide, narrow.
        const std::string expected = "0:32:11 2:8192:22 10:40:33 5:3:44 0:32:11 2:8192:22 10:40:33 5:3:44 ";
        std::string got;
        for (const FramePtr& f : s.out->frames) {
            uint32_t bad = 0;
            // An empty sub-frame has no first byte to read, so it is reported as 0.
            const uint8_t first = f->getPayload() ? *f->begin() : 0;
            for (FrameIterator it = f->begin(); it != f->end(); ++it) bad += *it != first;
            char text[32];
            std::snprintf(text, sizeof(text), "%u:%u:%x%s ", f->getChannel(), f->getPayload(), first,
                          bad ? "(mixed)" : "");
            got += text;
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(s.splitter->droppedBatches(), 2u) << "the truncated and the empty batch";
    }
}

TEST(SplitterV1, MalformedBatchesSendNothing) {
    const std::vector<SubFrame> two = {{12, 1, 0, 0, 0x11}, {4, 2, 0, 0, 0x22}};
    std::vector<uint8_t> good = batchBytes(two, 2);
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
    };
    // The count must match in both directions: 3 asks for a record that is not there, and 1 leaves
    // the second record as unexplained bytes behind the last one.
    std::vector<Case> cases = {
        {"empty", {}},
        {"short header", {1, 8, 0}},
        {"version 2", batchBytes(two, 2, 2)},
        {"count 3, two records", batchBytes(two, 3)},
        {"count 1, two records", batchBytes(two, 1)},
        {"count 65535", batchBytes(two, 0xffff)},
    };
    std::vector<uint8_t> hugeSize = good;
    // Bytes 8 to 11 are the first record's size, right behind the header. With 0xffffffff a 32-bit
    // sum of offset and size wraps, 16 + 0xffffffff giving 15, so this also catches a bounds check
    // that overflows.
    hugeSize[8] = hugeSize[9] = hugeSize[10] = hugeSize[11] = 0xff;   // first record 4 GiB
    cases.push_back({"record size beyond the end", hugeSize});
    std::vector<uint8_t> badHeader = good;
    // Just the header size changes; version, count and records stay valid, so nothing else can
    // cause the drop.
    badHeader[1] = 16;
    cases.push_back({"header size 16", badHeader});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Splitting s;
        s.splitter->acceptFrame(exactFrame(c.bytes, 5));
        EXPECT_EQ(s.out->frames.size(), 0u);
        EXPECT_EQ(s.splitter->droppedBatches(), 1u);
    }
}

// Every cut of a valid batch: either dropped whole, or (when only padding
// is missing) split completely; never a partial batch, never a read past the end.
TEST(SplitterV1, TruncatedBatchIsDroppedWhole) {
    const std::vector<SubFrame> subs = {{13, 1, 0, 0, 0x11}, {20, 2, 0, 0, 0x22}, {3, 3, 0, 0, 0x33}};
    std::vector<uint8_t> full = batchBytes(subs, 3);
    // The last eight bytes hold 3 payload bytes and 5 of padding. With 80 bytes in full this gives
    // 75: cuts from 75 to 79 lack padding alone and must give three sub-frames, while cuts from 0
    // to 74 lose data and must give none.
    const size_t lastEnd = full.size() - 8 + 3;   // the last record's payload ends here
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(full.size()));
        Splitting s;
        std::vector<uint8_t> bytes(full.begin(), full.begin() + cut);
        s.splitter->acceptFrame(exactFrame(bytes, 6));
        if (cut >= lastEnd) {
            EXPECT_EQ(s.out->frames.size(), 3u);
        } else {
            EXPECT_EQ(s.out->frames.size(), 0u);
            EXPECT_EQ(s.splitter->droppedBatches(), 1u);
        }
    }
}

namespace {

// Whether every payload byte of `frame` is `fill`.
bool allBytesAre(const FramePtr& frame, uint8_t fill) {
    // A frame without bytes gives true, so a caller that cares about the length has to check the
    // payload size as well.
    for (uint32_t k = 0; k < frame->bufferCount(); ++k) {
        const BufferPtr& b = frame->buffer(k);
        for (const uint8_t* p = b->begin(); p != b->end(); ++p)
            if (*p != fill) return false;
    }
    return true;
}

// While keep is set, frames stay referenced in kept. Once it is cleared, later frames are let go
// on return, so the splitter can reuse those while the first ones are still held.
struct KeepingOrNot : Slave {
    bool keep = true;
    std::vector<FramePtr> kept;
    void acceptFrame(FramePtr frame) override {
        if (keep) kept.push_back(frame);
    }
};

}  // namespace

// Sub-frames and their buffers are reused from batch to batch: whatever a
// slave still holds must never be handed out again, and stays valid after
// the splitter and the batch are gone.
TEST(SplitterV1, WhatASlaveKeepsStaysIntactWhileLaterBatchesAreSplit) {
    enum class Kept { SubFrames, BuffersOnly };
    for (Kept kept : {Kept::SubFrames, Kept::BuffersOnly}) {
        SCOPED_TRACE(kept == Kept::SubFrames ? "sub-frames kept" : "only their buffers kept");
        auto splitter = SplitterV1::create();
        auto slave = std::make_shared<KeepingOrNot>();
        splitter->addSlave(slave);
        const std::vector<SubFrame> first = {{32, 0, 0, 0, 0x11}, {8192, 2, 0, 0, 0x22}, {40, 10, 0, 0, 0x33}};
        // In pieces of 4096 the 8192-byte sub-frame spans three buffers of 4040, 4096 and 56
        // bytes, so the test also covers sub-frames with several buffers.
        splitter->acceptFrame(exactFrame(batchBytes(first, 3), 4096));
        ASSERT_EQ(slave->kept.size(), first.size());
        std::vector<BufferPtr> buffers;
        if (kept == Kept::BuffersOnly) {
            for (const FramePtr& f : slave->kept)
                for (uint32_t b = 0; b < f->bufferCount(); ++b) buffers.push_back(f->buffer(b));
            // Lets the sub-frames go while their buffers are still referenced, so a frame may be
            // reused but its old buffers must not be.
            slave->kept.clear();
        }
        slave->keep = false;
        for (uint8_t n = 0; n < 20; ++n) {   // later batches with other bytes and channels
            // Same sizes as the first batch, which invites reuse, but other channels and fill
            // bytes, so a reused frame or buffer shows up as a changed value.
            const std::vector<SubFrame> later = {{32, 1, 0, 0, n}, {8192, 3, 0, 0, n}, {40, 11, 0, 0, n}};
            splitter->acceptFrame(exactFrame(batchBytes(later, 3), 4096));
        }
        splitter.reset();   // the batch went with the last call; the splitter goes now
        if (kept == Kept::SubFrames) {
            for (size_t k = 0; k < first.size(); ++k) {
                const FramePtr& f = slave->kept[k];
                EXPECT_EQ(f->getChannel(), first[k].dest) << "sub-frame " << k;
                EXPECT_EQ(f->getPayload(), first[k].size) << "sub-frame " << k;
                EXPECT_TRUE(allBytesAre(f, first[k].fill)) << "sub-frame " << k << " was overwritten";
            }
        } else {
            uint32_t bytes = 0;
            for (const BufferPtr& b : buffers) {
                // A buffer no longer knows its sub-frame, so the size identifies it: 32 and 40 are
                // the two small sub-frames, and the three parts of the large one have neither
                // size.
                const uint8_t fill = b->getPayload() == 32 ? 0x11 : b->getPayload() == 40 ? 0x33 : 0x22;
                for (const uint8_t* p = b->begin(); p != b->end(); ++p) EXPECT_EQ(*p, fill);
                bytes += b->getPayload();
            }
            EXPECT_EQ(bytes, 32u + 8192 + 40) << "a kept buffer changed its size";
        }
    }
}

// Sub-frames released by another thread while later batches are split:
// each one still holds its own batch's bytes when that thread reads it.
TEST(SplitterV1, SubFramesReleasedOnAnotherThreadAreNeverReusedEarly) {
    // Passes sub-frames from the splitting thread to the reader. The mutex guards the queue, and
    // acceptFrame() leaves the guarded block before notifying, so the woken reader does not run
    // straight into a held mutex.
    struct HandOff : Slave {
        std::mutex mtx;
        std::condition_variable ready;
        std::deque<FramePtr> queue;
        void acceptFrame(FramePtr frame) override {
            {
                std::lock_guard<std::mutex> guard(mtx);
                queue.push_back(frame);
            }
            ready.notify_one();
        }
        FramePtr pop() {
            std::unique_lock<std::mutex> lock(mtx);
            // The predicate covers spurious wakeups and frames queued before the reader began to
            // wait.
            ready.wait(lock, [&] { return !queue.empty(); });
            FramePtr frame = queue.front();
            queue.pop_front();
            return frame;
        }
    };
    auto splitter = SplitterV1::create();
    auto handOff = std::make_shared<HandOff>();
    splitter->addSlave(handOff);
    const uint16_t batches = 3000;
    std::atomic<uint32_t> wrong{0};
    std::atomic<uint32_t> seen{0};
    // Expects two sub-frames per batch, 6000 in total. Each frame goes out of scope at the end of
    // its round, so the reference is dropped on this thread while the main thread keeps splitting.
    std::thread reader([&] {
        for (uint32_t n = 0; n < batches * 2u; ++n) {
            FramePtr f = handOff->pop();
            const uint16_t batch = f->getFlags();
            // The flags carry the batch number, from which channel and fill follow: batch 200 must
            // have channel 200 & 0x7f = 72 and bytes of 200. A frame reused too early would mix
            // values of two batches.
            if (f->getChannel() != (batch & 0x7f) || !allBytesAre(f, static_cast<uint8_t>(batch)))
                ++wrong;
            ++seen;
        }
    });
    for (uint16_t n = 0; n < batches; ++n) {
        const uint8_t fill = static_cast<uint8_t>(n);
        const uint8_t dest = n & 0x7f;
        // The batch is a temporary, so the test drops its own reference after each call and the
        // bytes live on through the queued sub-frames. Its 4376 bytes lie in five pieces, which
        // splits the 4096-byte payload over several buffers.
        splitter->acceptFrame(exactFrame(batchBytes({{256, dest, 0, n, fill}, {4096, dest, 0, n, fill}}, 2), 1000));
    }
    // Both counters are final once the reader has ended, so they are checked after the join.
    reader.join();
    EXPECT_EQ(seen.load(), batches * 2u);
    EXPECT_EQ(wrong.load(), 0u) << "sub-frames that did not hold their own batch's bytes";
}
