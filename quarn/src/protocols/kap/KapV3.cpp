/*
 * Turns memory transactions into request frames and matches response frames back to them by
 * transaction id. doTransaction encodes a header, plus data for opcodes that carry it, and enters
 * every type but Post in the pending map before sending. acceptFrame looks the id up there, checks
 * the echoed fields and ends the transaction with an error, a plain completion or copied data. The
 * mutex guards the map and the timeout, and is released before a frame is sent or a transaction is
 * ended.
 */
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

// Two enumerations of one set of numbers: compared as numbers.
constexpr bool sameNumber(uint32_t opcode, uint32_t type) { return opcode == type; }
// doTransaction casts the type straight to the opcode byte and acceptFrame compares the two
// directly, so differing numbers must stop the build.
static_assert(sameNumber(wire::OpRead, memory::Read) && sameNumber(wire::OpWrite, memory::Write) &&
                  sameNumber(wire::OpPost, memory::Post) &&
                  sameNumber(wire::OpVerify, memory::Verify),
              "opcodes are the transaction types");

}  // namespace

struct KapV3::Impl {
    std::mutex mtx;
    std::chrono::microseconds timeout{std::chrono::seconds(1)};
    // Keyed by transaction id; an entry leaves through a matching answer, a failed send or the
    // purge before a later request.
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
    // The header names the full size even when no data follows: a 64-byte request whose opcode
    // carries none has a payload of just HeaderSize.
    uint32_t dataSize = wire::carriesData(static_cast<uint8_t>(type)) ? tran->size() : 0;
    FramePtr frame = reqFrame(HeaderSize + dataSize, false);
    wire::Header request;
    request.id = tran->id();
    request.opcode = static_cast<uint8_t>(type);
    request.address = tran->address();
    request.size = tran->size();
    uint8_t header[HeaderSize];
    wire::encodeHeader(header, request);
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
            // The inner scope frees the mutex before error() is called; for a Post, which has no
            // entry of its own, the erase normally finds nothing.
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
    // The order matters: the length is tested before the read, and the header is decoded only once
    // it has been read whole.
    if (frame->getPayload() < ResponseHeaderSize || frame->getError() != 0 ||
        fromFrame(it, ResponseHeaderSize, header) != ResponseHeaderSize ||
        wire::decodeHeader(header).version != wire::Version) {
        ++impl_->dropped;
        return;
    }
    const wire::Header response = wire::decodeHeader(header);
    uint32_t id = response.id;
    uint32_t type = response.opcode;
    uint64_t address = response.address;
    uint32_t size = response.size;
    uint32_t status = wire::decodeStatus(header);
    // Cannot wrap below zero, because shorter payloads were turned away above.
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
        // The data length counts only for a successful answer: with size 64, an OK answer holding
        // 60 bytes is dropped, while an error answer may come without data.
        bool wantsData = status == wire::StatusOk && wire::answersData(static_cast<uint8_t>(t->type()));
        if (t->type() != type || t->address() != address || t->size() != size ||
            (wantsData && dataBytes != size)) {
            ++impl_->dropped;   // not the answer to this request; it may still come
            return;
        }
        // Copied before the erase, since t refers to the pointer inside the map entry.
        tran = t;
        impl_->pending.erase(found);
    }
    if (status != 0) {
        if (!tran->error("board error status %u (0x%x) for transaction %u, address 0x%08llx, size %u",
                         status, status, id, static_cast<unsigned long long>(address), size))
            ++impl_->dropped;
        return;
    }
    if (!wire::answersData(static_cast<uint8_t>(type))) {
        if (!tran->done()) ++impl_->dropped;
        return;
    }
    // Held from the isDone test through the copy, as a test made before locking could be stale by
    // the time data is written.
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
