// SplitterV1: batches into sub-frames; malformed batches never read past their end.
#include <gtest/gtest.h>

#include <cstring>

#include "quarn.h"

using namespace quarn::interfaces::stream;
using quarn::protocols::batcher::SplitterV1;

namespace {

struct SubFrame {
    uint32_t size;
    uint8_t dest, error;
    uint16_t flags;
    uint8_t fill;   // every payload byte
};

// Batch bytes in the SplitterV1 layout.
std::vector<uint8_t> batchBytes(const std::vector<SubFrame>& subs, uint16_t count, uint8_t version = 1) {
    std::vector<uint8_t> out = {version, 8, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                0x44, 0x33, 0x22, 0x11};
    for (const SubFrame& s : subs) {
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
    FramePtr frame = Frame::create();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        std::shared_ptr<uint8_t> memory(new uint8_t[n], std::default_delete<uint8_t[]>());
        std::memcpy(memory.get(), bytes.data() + at, n);
        auto buffer = std::make_shared<Buffer>(memory.get(), static_cast<uint32_t>(n), memory);
        buffer->setPayload(static_cast<uint32_t>(n));
        frame->appendBuffer(buffer);
    }
    return frame;
}

struct Collector : Slave {
    std::vector<FramePtr> frames;
    void acceptFrame(FramePtr frame) override { frames.push_back(frame); }
};

struct Splitting {
    std::shared_ptr<SplitterV1> splitter = SplitterV1::create();
    std::shared_ptr<Collector> out = std::make_shared<Collector>();
    Splitting() { splitter->addSlave(out); }
};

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
    for (size_t piece : {size_t(100000), size_t(64), size_t(7)}) {   // one buffer, many, odd sizes
        SCOPED_TRACE("buffers of " + std::to_string(piece) + " bytes");
        Splitting s;
        FramePtr batch = exactFrame(batchBytes(subs, 4), piece);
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
            for (FrameIterator it = f->begin(); it != f->end(); ++it) bad += *it != subs[k].fill;
            EXPECT_EQ(bad, 0u) << "wrong bytes in sub-frame " << k;
            for (uint32_t b = 0; b < f->bufferCount(); ++b)
                EXPECT_TRUE(inside(f->buffer(b)->begin(), batch)) << "sub-frame " << k << " is a copy";
        }
        EXPECT_EQ(s.splitter->batchCount(), 1u);
        EXPECT_EQ(s.splitter->droppedBatches(), 0u);
    }
}

TEST(SplitterV1, MalformedBatchesSendNothing) {
    const std::vector<SubFrame> two = {{12, 1, 0, 0, 0x11}, {4, 2, 0, 0, 0x22}};
    std::vector<uint8_t> good = batchBytes(two, 2);
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"short header", {1, 8, 0}},
        {"version 2", batchBytes(two, 2, 2)},
        {"count 3, two records", batchBytes(two, 3)},
        {"count 1, two records", batchBytes(two, 1)},
        {"count 65535", batchBytes(two, 0xffff)},
    };
    std::vector<uint8_t> hugeSize = good;
    hugeSize[8] = hugeSize[9] = hugeSize[10] = hugeSize[11] = 0xff;   // first record 4 GiB
    cases.push_back({"record size beyond the end", hugeSize});
    std::vector<uint8_t> badHeader = good;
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
