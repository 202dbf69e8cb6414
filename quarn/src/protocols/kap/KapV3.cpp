#include "quarn/protocols/kap/KapV3.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "quarn/GeneralError.h"

namespace quarn {
namespace protocols {
namespace kap {

using interfaces::memory::TransactionPtr;
using interfaces::stream::FrameIterator;
using interfaces::stream::FramePtr;
namespace memory = interfaces::memory;
namespace stream = interfaces::stream;

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
void put64(uint8_t* p, uint64_t v) {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

bool carriesData(uint32_t type) { return type == memory::Write || type == memory::Post; }
bool answersData(uint32_t type) { return type == memory::Read || type == memory::Verify; }

}  // namespace

struct KapV3::Impl {
    std::mutex mtx;
    std::chrono::microseconds timeout{std::chrono::seconds(1)};
    std::unordered_map<uint32_t, TransactionPtr> pending;   // waiting for an answer
    std::atomic<uint64_t> dropped{0};

    // Forget transactions that ended without an answer (timed out).
    void purgeEndedLocked() {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second->isDone()) it = pending.erase(it);
            else ++it;
        }
    }
};

KapV3Ptr KapV3::create() { return std::make_shared<KapV3>(); }

KapV3::KapV3() : memory::Slave(1, 0xFFFFFFFF), impl_(new Impl) {}
KapV3::~KapV3() = default;

void KapV3::setTimeout(std::chrono::microseconds timeout) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    impl_->timeout = timeout;
}

std::chrono::microseconds KapV3::getTimeout() const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    return impl_->timeout;
}

uint64_t KapV3::droppedResponses() const { return impl_->dropped; }

void KapV3::doTransaction(TransactionPtr tran) {
    tran->setSource("KapV3");
    tran->setTimeout(getTimeout());
    uint32_t type = tran->type();
    if (type < memory::Read || type > memory::Verify) {
        tran->error("unknown transaction type %u for address 0x%08llx", type,
                    static_cast<unsigned long long>(tran->address()));
        return;
    }
    if (slaveCount() == 0) {
        tran->error("no stream attached to send transaction %u, address 0x%08llx", tran->id(),
                    static_cast<unsigned long long>(tran->address()));
        return;
    }
    uint32_t dataSize = carriesData(type) ? tran->size() : 0;
    FramePtr frame = reqFrame(HeaderSize + dataSize, false);
    uint8_t header[HeaderSize] = {};
    put32(header + 0, tran->id());
    header[4] = Version;
    header[5] = static_cast<uint8_t>(type);
    put64(header + 8, tran->address());
    put32(header + 16, tran->size());
    FrameIterator it = frame->beginWrite();
    toFrame(it, HeaderSize, header);
    if (dataSize) toFrame(it, dataSize, tran->begin());
    frame->setPayload(HeaderSize + dataSize);

    if (type != memory::Post) {
        std::lock_guard<std::mutex> guard(impl_->mtx);
        impl_->purgeEndedLocked();
        impl_->pending[tran->id()] = tran;   // before sending: the answer may come at once
    }
    try {
        sendFrame(frame);
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> guard(impl_->mtx);
            impl_->pending.erase(tran->id());
        }
        tran->error("sending transaction %u, address 0x%08llx failed: %s", tran->id(),
                    static_cast<unsigned long long>(tran->address()), e.what());
        return;
    }
    if (type == memory::Post) tran->done();
}

void KapV3::acceptFrame(FramePtr frame) {
    if (!frame) return;
    auto frameLock = frame->lock();
    uint8_t header[ResponseHeaderSize];
    FrameIterator it = frame->begin();
    if (frame->getPayload() < ResponseHeaderSize || frame->getError() != 0 ||
        fromFrame(it, ResponseHeaderSize, header) != ResponseHeaderSize || header[4] != Version) {
        ++impl_->dropped;
        return;
    }
    uint32_t id = get32(header);
    uint32_t type = header[5];
    uint64_t address = get64(header + 8);
    uint32_t size = get32(header + 16);
    uint32_t status = get32(header + 20);
    uint32_t dataBytes = frame->getPayload() - ResponseHeaderSize;

    TransactionPtr tran;
    {
        std::lock_guard<std::mutex> guard(impl_->mtx);
        auto found = impl_->pending.find(id);
        if (found == impl_->pending.end()) {
            ++impl_->dropped;
            return;
        }
        const TransactionPtr& t = found->second;
        bool wantsData = status == 0 && answersData(t->type());
        if (t->type() != type || t->address() != address || t->size() != size ||
            (wantsData && dataBytes != size)) {
            ++impl_->dropped;   // not the answer to this request; it may still come
            return;
        }
        tran = t;
        impl_->pending.erase(found);
    }
    if (status != 0) {
        if (!tran->error("board error status %u (0x%x) for transaction %u, address 0x%08llx, size %u",
                         status, status, id, static_cast<unsigned long long>(address), size))
            ++impl_->dropped;
        return;
    }
    if (!answersData(type)) {
        if (!tran->done()) ++impl_->dropped;
        return;
    }
    auto dataLock = tran->lock();
    if (tran->isDone()) {   // timed out meanwhile: the data belongs to the master again
        ++impl_->dropped;
        return;
    }
    fromFrame(it, size, tran->begin());
    tran->done();
}

}  // namespace kap
}  // namespace protocols
}  // namespace quarn
