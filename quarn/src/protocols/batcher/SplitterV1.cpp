#include "quarn/protocols/batcher/SplitterV1.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "interfaces/stream/Recycler.h"

namespace quarn {
namespace protocols {
namespace batcher {

using interfaces::stream::Buffer;
using interfaces::stream::BufferPtr;
using interfaces::stream::Frame;
using interfaces::stream::FrameIterator;
using interfaces::stream::FramePtr;
using interfaces::stream::Recycler;

namespace {

struct Record {
    uint32_t start;   // payload position of the sub-frame's data in the batch
    uint32_t size;
    uint8_t dest;
    uint8_t error;
    uint16_t flags;
};

void resetFrame(Frame& frame) { frame.clear(); }
void resetView(Buffer& view) { view.reuse(nullptr, 0, nullptr); }   // lets the batch go

uint64_t align8(uint64_t position) { return (position + 7) & ~uint64_t(7); }

}  // namespace

struct SplitterV1::Impl {
    Impl() : frames(1024, resetFrame), views(4096, resetView) {}

    std::mutex mtx;                 // one batch at a time
    std::vector<Record> records;    // kept between batches: no allocation per batch
    Recycler<Frame> frames;
    Recycler<Buffer> views;
    std::atomic<uint64_t> batches{0};
    std::atomic<uint64_t> dropped{0};

    // Reads every record header; false when the batch is malformed.
    bool parse(Frame& batch) {
        records.clear();
        const uint64_t payload = batch.getPayload();
        uint8_t header[HeaderSize];
        FrameIterator it = batch.begin();
        if (payload < HeaderSize || fromFrame(it, HeaderSize, header) != HeaderSize) return false;
        if (header[0] != Version || header[1] != HeaderSize) return false;
        const uint32_t count = header[2] | (header[3] << 8);
        uint64_t position = HeaderSize;
        uint64_t end = position;
        for (uint32_t k = 0; k < count; ++k) {
            if (position + RecordHeaderSize > payload) return false;
            it += static_cast<int32_t>(position - it.position());
            uint8_t rec[RecordHeaderSize];
            fromFrame(it, RecordHeaderSize, rec);
            uint64_t size = rec[0] | (rec[1] << 8) | (rec[2] << 16) | (uint64_t(rec[3]) << 24);
            uint64_t start = position + RecordHeaderSize;
            if (start + size > payload) return false;
            records.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(size), rec[4],
                               rec[5], static_cast<uint16_t>(rec[6] | (rec[7] << 8))});
            end = start + size;
            position = align8(end);
        }
        // Only the last record's padding may follow: more bytes mean records
        // that the count does not announce.
        return payload - end < 8 && payload <= align8(end);
    }

    // A frame of views on [start, start + size) of the batch payload.
    FramePtr subFrame(Frame& batch, const Record& record, size_t& buffer, uint32_t& bufferStart) {
        FramePtr sub = frames.take();
        if (!sub) sub = frames.adopt(new Frame());
        uint32_t position = record.start;
        uint32_t left = record.size;
        while (left > 0 && buffer < batch.bufferCount()) {
            const BufferPtr& source = batch.buffer(static_cast<uint32_t>(buffer));
            uint32_t payload = source->getPayload();
            if (position >= bufferStart + payload) {   // records come in order: walk forward
                bufferStart += payload;
                ++buffer;
                continue;
            }
            uint32_t offset = position - bufferStart;
            uint32_t take = payload - offset < left ? payload - offset : left;
            BufferPtr view = views.take();
            if (!view) view = views.adopt(new Buffer(nullptr, 0, nullptr));
            view->reuse(source->begin() + offset, take, source);
            view->setPayload(take);
            sub->appendBuffer(std::move(view));
            position += take;
            left -= take;
        }
        sub->setChannel(record.dest);
        sub->setError(record.error | batch.getError());
        sub->setFlags(record.flags);
        return sub;
    }
};

SplitterV1Ptr SplitterV1::create() { return std::make_shared<SplitterV1>(); }

SplitterV1::SplitterV1() : impl_(new Impl) {}
SplitterV1::~SplitterV1() = default;

uint64_t SplitterV1::batchCount() const { return impl_->batches; }
uint64_t SplitterV1::droppedBatches() const { return impl_->dropped; }

void SplitterV1::acceptFrame(FramePtr frame) {
    if (!frame) return;
    ++impl_->batches;
    std::lock_guard<std::mutex> guard(impl_->mtx);
    {
        auto batchLock = frame->lock();
        if (!impl_->parse(*frame)) {
            ++impl_->dropped;
            return;
        }
    }
    size_t buffer = 0;
    uint32_t bufferStart = 0;
    std::exception_ptr failure;   // a failing slave does not cost the later sub-frames
    for (const Record& record : impl_->records) {
        try {
            sendFrame(impl_->subFrame(*frame, record, buffer, bufferStart));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace batcher
}  // namespace protocols
}  // namespace quarn
