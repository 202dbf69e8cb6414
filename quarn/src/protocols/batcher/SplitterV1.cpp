#include "quarn/protocols/batcher/SplitterV1.h"

#include <atomic>
#include <cstring>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace quarn {
namespace protocols {
namespace batcher {

using interfaces::stream::Buffer;
using interfaces::stream::BufferPtr;
using interfaces::stream::Frame;
using interfaces::stream::FrameIterator;
using interfaces::stream::FramePtr;

namespace {

struct Record {
    uint32_t start;   // payload position of the sub-frame's data in the batch
    uint32_t size;
    uint8_t dest;
    uint8_t error;
    uint16_t flags;
};

uint64_t align8(uint64_t position) { return (position + 7) & ~uint64_t(7); }

// Memory for one shared-pointer control block, inside the object it
// counts, so that handing the object out allocates nothing. `inUse` stays
// set until the control block is gone.
struct BlockSlot {
    alignas(std::max_align_t) unsigned char memory[160];
    std::atomic<bool> inUse{false};
};

class SliceSet;

// Every slice set of one splitter. It lives while the splitter or any
// sub-frame (or buffer) it handed out does: each control block holds it.
struct SliceStore {
    std::vector<std::unique_ptr<SliceSet>> sets;
    size_t next = 0;   // where the search for a free set starts
};
using SliceStorePtr = std::shared_ptr<SliceStore>;

template <class T>
struct SlotAllocator {
    using value_type = T;
    BlockSlot* slot;
    SliceStorePtr store;

    SlotAllocator(BlockSlot* s, SliceStorePtr st) : slot(s), store(std::move(st)) {}
    template <class U>
    SlotAllocator(const SlotAllocator<U>& other) : slot(other.slot), store(other.store) {}

    T* allocate(size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "control block alignment");
        if (n * sizeof(T) <= sizeof(slot->memory)) return reinterpret_cast<T*>(slot->memory);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    // The last touch of the control block: only now may the set be reused.
    void deallocate(T* p, size_t) {
        if (reinterpret_cast<unsigned char*>(p) == slot->memory)
            slot->inUse.store(false, std::memory_order_release);
        else
            ::operator delete(p);
    }
    template <class U>
    bool operator==(const SlotAllocator<U>& other) const { return slot == other.slot; }
    template <class U>
    bool operator!=(const SlotAllocator<U>& other) const { return slot != other.slot; }
};

// The sub-frames of one batch and the buffer views they are made of, kept
// from batch to batch. They are handed out in two parts with a reference
// count each, both counted here:
//   - the sub-frames (every FramePtr the slaves get shares one count); the
//     last one released clears the frames, which releases their views;
//   - the views (every BufferPtr inside the sub-frames, and any a slave
//     keeps) and with them the batch they look into; the last one released
//     lets the batch go.
// A set is free for the next batch when both parts are back. Sending a
// batch costs no lock and no allocation per sub-frame, only reference
// count steps on counts no other thread touches meanwhile.
class SliceSet {
public:
    bool isFree() const {
        return !framesSlot_.inUse.load(std::memory_order_acquire) &&
               !viewsSlot_.inUse.load(std::memory_order_acquire);
    }

    // Fills the set from `batch`; returns the owner of its sub-frames, whose
    // frame(k) the caller hands out as FramePtr aliases.
    std::shared_ptr<SliceSet> fill(const FramePtr& batch, const std::vector<Record>& records,
                                   const SliceStorePtr& store) {
        framesSlot_.inUse.store(true, std::memory_order_relaxed);
        std::shared_ptr<SliceSet> framesOwner(this, ClearFrames(),
                                              SlotAllocator<SliceSet>(&framesSlot_, store));
        viewsSlot_.inUse.store(true, std::memory_order_relaxed);
        std::shared_ptr<SliceSet> viewsOwner(this, ReleaseViews(),
                                             SlotAllocator<SliceSet>(&viewsSlot_, store));
        batch_ = batch;
        size_t buffer = 0;
        uint32_t bufferStart = 0;
        for (const Record& record : records) {
            Frame& sub = nextFrame();
            uint32_t position = record.start;
            uint32_t left = record.size;
            while (left > 0 && buffer < batch->bufferCount()) {
                const BufferPtr& source = batch->buffer(static_cast<uint32_t>(buffer));
                const uint32_t payload = source->getPayload();
                if (position >= bufferStart + payload) {   // records come in order: walk forward
                    bufferStart += payload;
                    ++buffer;
                    continue;
                }
                const uint32_t offset = position - bufferStart;
                const uint32_t take = payload - offset < left ? payload - offset : left;
                Buffer& view = nextView();
                view.reuse(source->begin() + offset, take, nullptr);   // the batch keeps the memory
                view.setPayload(take);
                sub.appendBuffer(BufferPtr(viewsOwner, &view));
                position += take;
                left -= take;
            }
            sub.setChannel(record.dest);
            sub.setError(record.error | batch->getError());
            sub.setFlags(record.flags);
        }
        return framesOwner;
    }

    Frame& frame(size_t k) { return *frames_[k]; }

private:
    // What a set keeps for the next batch: a batch of thousands of records
    // (or of tiny buffers) does not leave every set that large for good.
    static constexpr size_t KeptFrames = 256;
    static constexpr size_t KeptViews = 1024;

    struct ClearFrames {
        void operator()(SliceSet* set) const {
            for (size_t k = 0; k < set->framesUsed_; ++k) set->frames_[k]->clear();
            set->framesUsed_ = 0;
            if (set->frames_.size() > KeptFrames) set->frames_.resize(KeptFrames);
        }
    };
    struct ReleaseViews {
        void operator()(SliceSet* set) const {
            for (size_t k = 0; k < set->viewsUsed_; ++k) set->views_[k]->reuse(nullptr, 0, nullptr);
            set->viewsUsed_ = 0;
            if (set->views_.size() > KeptViews) set->views_.resize(KeptViews);
            set->batch_.reset();
        }
    };

    Frame& nextFrame() {
        if (framesUsed_ == frames_.size()) frames_.emplace_back(new Frame());
        return *frames_[framesUsed_++];
    }
    Buffer& nextView() {
        if (viewsUsed_ == views_.size()) views_.emplace_back(new Buffer(nullptr, 0, nullptr));
        return *views_[viewsUsed_++];
    }

    std::vector<std::unique_ptr<Frame>> frames_;
    std::vector<std::unique_ptr<Buffer>> views_;
    size_t framesUsed_ = 0;
    size_t viewsUsed_ = 0;
    FramePtr batch_;
    BlockSlot framesSlot_;
    BlockSlot viewsSlot_;
};

// Reads the batch's payload at rising positions, across its buffers,
// walking forward from where the last read ended.
class BatchReader {
public:
    explicit BatchReader(Frame& batch) : batch_(batch) {}

    // False when the payload ends before `size` bytes.
    bool read(uint32_t position, uint32_t size, uint8_t* out) {
        while (size > 0) {
            if (buffer_ >= batch_.bufferCount()) return false;
            const BufferPtr& source = batch_.buffer(buffer_);
            const uint32_t payload = source->getPayload();
            if (position >= bufferStart_ + payload) {
                bufferStart_ += payload;
                ++buffer_;
                continue;
            }
            const uint32_t offset = position - bufferStart_;
            const uint32_t take = payload - offset < size ? payload - offset : size;
            std::memcpy(out, source->begin() + offset, take);
            out += take;
            position += take;
            size -= take;
        }
        return true;
    }

    // Asks the cache for the lines of [position, position + size) (rising
    // positions, like read), as far as the payload goes.
    void prefetch(uint32_t position, uint32_t size) {
        const uint32_t line = 64;
        const uint32_t end = position + size;
        for (uint32_t at = position & ~(line - 1); at < end; at += line) prefetch(at);
    }

    // Asks the cache for the line at `position` (rising positions, like
    // read); nothing when the payload ends before it.
    void prefetch(uint32_t position) {
        while (buffer_ < batch_.bufferCount()) {
            const BufferPtr& source = batch_.buffer(buffer_);
            const uint32_t payload = source->getPayload();
            if (position < bufferStart_ + payload) {
                __builtin_prefetch(source->begin() + (position - bufferStart_), 0, 3);
                return;
            }
            bufferStart_ += payload;
            ++buffer_;
        }
    }

private:
    Frame& batch_;
    uint32_t buffer_ = 0;
    uint32_t bufferStart_ = 0;
};

// Asks the cache for the lines of a sub-frame that is about to be read,
// while the slaves still work on the one before it.
void prefetch(Frame& frame) {
    const uint32_t line = 64;
    for (uint32_t k = 0; k < frame.bufferCount(); ++k) {
        const BufferPtr& buffer = frame.buffer(k);
        const uint8_t* p = buffer->begin();
        for (uint32_t at = 0; at < buffer->getPayload(); at += line) __builtin_prefetch(p + at, 0, 3);
    }
}

}  // namespace

struct SplitterV1::Impl {
    Impl() : store(std::make_shared<SliceStore>()) {}

    std::mutex mtx;                 // one batch at a time
    FramePtr ahead;                 // announced: follows the next batch split
    const Frame* warmed = nullptr;  // the batch whose lines were asked for during the last split
    std::vector<Record> records;    // kept between batches: no allocation per batch
    SliceStorePtr store;
    std::atomic<uint64_t> batches{0};
    std::atomic<uint64_t> dropped{0};

    // Each record header gives the place of the next one, so reading them
    // from a batch that another core has just written is a chain of cache
    // misses, one per record. A sender's batches mostly have one layout:
    // the lines where the previous batch had its headers and the first
    // lines of its sub-frames are asked for at once, before the chain is
    // walked; a batch of another layout only wastes these requests.
    void prefetchLayoutOf(Frame& batch) const {
        BatchReader cursor(batch);
        for (const Record& record : records) {
            cursor.prefetch(record.start - RecordHeaderSize);
            cursor.prefetch(record.start + 64);
        }
    }

    // Reads every record header; false when the batch is malformed.
    bool parse(Frame& batch) {
        prefetchLayoutOf(batch);
        records.clear();
        const uint64_t payload = batch.getPayload();
        BatchReader reader(batch);
        uint8_t header[HeaderSize];
        if (payload < HeaderSize || !reader.read(0, HeaderSize, header)) return false;
        if (header[0] != Version || header[1] != HeaderSize) return false;
        const uint32_t count = header[2] | (header[3] << 8);
        uint64_t position = HeaderSize;
        uint64_t end = position;
        for (uint32_t k = 0; k < count; ++k) {
            if (position + RecordHeaderSize > payload) return false;
            uint8_t rec[RecordHeaderSize];
            if (!reader.read(static_cast<uint32_t>(position), RecordHeaderSize, rec)) return false;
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

    // A set no sub-frame or view of an earlier batch still uses; a new one
    // when slaves keep them all.
    SliceSet& freeSet() {
        std::vector<std::unique_ptr<SliceSet>>& sets = store->sets;
        for (size_t k = 0; k < sets.size(); ++k) {
            size_t at = (store->next + k) % sets.size();
            if (sets[at]->isFree()) {
                store->next = (at + 1) % sets.size();
                return *sets[at];
            }
        }
        sets.emplace_back(new SliceSet());
        store->next = 0;
        return *sets.back();
    }
};

SplitterV1Ptr SplitterV1::create() { return std::make_shared<SplitterV1>(); }

SplitterV1::SplitterV1() : impl_(new Impl) {}
SplitterV1::~SplitterV1() = default;

void SplitterV1::frameAhead(const FramePtr& frame) {
    std::unique_lock<std::mutex> guard(impl_->mtx, std::try_to_lock);
    if (!frame || !guard.owns_lock()) return;   // busy: only a hint
    impl_->prefetchLayoutOf(*frame);
    impl_->ahead = frame;
}

uint64_t SplitterV1::batchCount() const { return impl_->batches; }
uint64_t SplitterV1::droppedBatches() const { return impl_->dropped; }

void SplitterV1::acceptFrame(FramePtr frame) {
    if (!frame) return;
    ++impl_->batches;
    std::lock_guard<std::mutex> guard(impl_->mtx);
    FramePtr next = std::move(impl_->ahead);   // announced for after this one, if any
    SliceSet* set = nullptr;
    std::shared_ptr<SliceSet> subFrames;
    {
        auto batchLock = frame->lock();
        if (!impl_->parse(*frame)) {
            ++impl_->dropped;
            return;
        }
        set = &impl_->freeSet();
        subFrames = set->fill(frame, impl_->records, impl_->store);
    }
    // While each sub-frame is delivered, the cache is asked for the next
    // one: of the batch announced to follow, laid out like this one, when
    // there is one, so that its lines arrive while this batch's records are
    // worked on; and of this batch, unless it was itself announced and its
    // lines were asked for during the split before.
    const bool warm = impl_->warmed == frame.get();
    impl_->warmed = next.get();
    BatchReader nextCursor(next ? *next : *frame);
    const SlaveList slaves = slaveSnapshot();
    const size_t count = impl_->records.size();
    std::exception_ptr failure;   // a failing slave does not cost the later sub-frames
    for (size_t k = 0; k < count; ++k) {
        if (k + 1 < count) {
            if (!warm) prefetch(set->frame(k + 1));
            if (next) nextCursor.prefetch(impl_->records[k + 1].start, impl_->records[k + 1].size);
        }
        try {
            deliver(*slaves, FramePtr(subFrames, &set->frame(k)));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    subFrames.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace batcher
}  // namespace protocols
}  // namespace quarn
