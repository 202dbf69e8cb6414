/*
 * Answers a host's register requests from a byte array, behind the driver's card interface. On the
 * register destination a host frame goes to Impl::serve, which decodes it, applies injected
 * faults, reads or writes the memory and pushes the answer back on the same port. Frames for other
 * destinations are kept until takeWritten. Tests change and inspect the same state through the
 * setters, poke and peek, under one mutex. With a delay set, answers wait in a queue for a single
 * responder thread, which the destructor stops before it closes the ports.
 */
#include "MemoryCard.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "quarn/GeneralError.h"
#include "quarn/protocols/kap/KapV3Wire.h"

namespace quarn_test {

using quarn::GeneralError;
using quarn::hardware::driver::QueuePort;
using quarn::interfaces::stream::FrameIterator;
using quarn::interfaces::stream::FramePtr;
using QueuePortPtr = std::shared_ptr<QueuePort>;
namespace wire = quarn::protocols::kap::wire;

struct MemoryCard::Impl {
    uint32_t registerDest;
    mutable std::mutex mtx;
    std::vector<uint8_t> memory;
    std::map<uint64_t, uint32_t> stuck;
    struct Fault {
        uint32_t status;   // 0: no answer at all
        uint8_t opcode;    // 0: every request
    };
    std::map<uint64_t, Fault> faults;
    bool silent = false;
    std::chrono::microseconds delay{0};
    uint64_t requests = 0, malformed = 0;
    std::map<uint32_t, QueuePortPtr> ports;
    quarn::hardware::driver::VersionStatus versionStatus = quarn::hardware::driver::VersionStatus::NoNode;
    quarn::hardware::driver::AxiVersion version = {};
    uint64_t versionRequests = 0;
    std::map<uint32_t, std::vector<FramePtr>> written;
    quarn::interfaces::stream::PoolPtr pool = quarn::interfaces::stream::Pool::create();

    // answers that wait for their time
    struct Late {
        std::chrono::steady_clock::time_point due;
        std::weak_ptr<QueuePort> port;
        FramePtr frame;
    };
    std::condition_variable lateReady;
    std::deque<Late> late;
    bool stopping = false;
    std::thread responder;

    // The fault of the first faulty address that a request covers, if it
    // applies to the request's opcode.
    const Fault* faultFor(uint64_t address, uint32_t size, uint8_t opcode) const {
        // The search starts at the first fault at or above the request's address: 8 bytes at 0x200
        // meet faults at 0x200 to 0x207, not at 0x208. A fault for another opcode is stepped over,
        // so a later one in the range can still apply.
        for (auto it = faults.lower_bound(address); it != faults.end() && it->first < address + size; ++it)
            if (it->second.opcode == 0 || it->second.opcode == opcode) return &it->second;
        return nullptr;
    }

    void store(uint64_t address, const uint8_t* data, uint32_t size) {
        std::vector<uint8_t> old(memory.begin() + address, memory.begin() + address + size);
        std::memcpy(memory.data() + address, data, size);
        // Stuck bits are put back after the copy, byte k of the word using bits 8k to 8k+7 of the
        // mask. With mask 0x1, an old value of 0 and a written 7, the word ends as (7 & ~1) | 0 =
        // 6.
        for (const auto& [word, mask] : stuck) {
            for (uint64_t k = 0; k < 4; ++k) {
                uint64_t byte = word + k;
                if (byte < address || byte >= address + size) continue;
                uint8_t keep = static_cast<uint8_t>(mask >> (8 * k));
                uint8_t& now = memory[byte];
                now = static_cast<uint8_t>((now & ~keep) | (old[byte - address] & keep));
            }
        }
    }

    // A KapV3 request from the host; answers it on `port` unless told not to.
    void serve(const FramePtr& request, const std::weak_ptr<QueuePort>& port) {
        uint8_t header[wire::RequestHeaderSize];
        FrameIterator it = request->begin();
        std::unique_lock<std::mutex> lock(mtx);
        ++requests;
        if (fromFrame(it, wire::RequestHeaderSize, header) != wire::RequestHeaderSize ||
            wire::decodeHeader(header).version != wire::Version) {
            ++malformed;
            return;
        }
        const wire::Header h = wire::decodeHeader(header);
        const uint8_t op = h.opcode;
        const uint64_t address = h.address;
        const uint32_t size = h.size;
        bool writes = wire::carriesData(op);
        if (writes && request->getPayload() < wire::RequestHeaderSize + size) {
            ++malformed;
            return;
        }
        uint32_t status = wire::StatusOk;
        const Fault* fault = faultFor(address, size, op);
        // Returns before the store, so an unanswered write leaves memory as it was. The request
        // has still been counted.
        if (silent || (fault && fault->status == 0)) return;
        if (fault) {
            status = fault->status;   // answered with the injected status
        } else if (address + size > memory.size() || address + size < address) {
            // With 0x10000 bytes, 4 bytes at 0xFFFC end exactly at the limit and pass, 8 do not.
            // The second test catches a sum that wraps: 0xFFFFFFFFFFFFFFFC + 8 gives 4.
            status = wire::StatusDecodeError;
        } else if (writes) {
            std::vector<uint8_t> data(size);
            fromFrame(it, size, data.data());
            store(address, data.data(), size);
        }
        // A posted write gets no answer, not even an error status.
        if (op == wire::OpPost) return;
        bool withData = status == wire::StatusOk && wire::answersData(op);
        FramePtr answer = pool->acceptReq(wire::ResponseHeaderSize + (withData ? size : 0), false);
        uint8_t reply[wire::ResponseHeaderSize];
        wire::encodeResponseHeader(reply, h, status);
        FrameIterator out = answer->beginWrite();
        toFrame(out, wire::ResponseHeaderSize, reply);
        if (withData) toFrame(out, size, memory.data() + address);
        answer->setPayload(wire::ResponseHeaderSize + (withData ? size : 0));
        // The answer already holds its data, so writes made during the delay do not alter it.
        if (delay.count() > 0) {
            startResponderLocked();
            late.push_back({std::chrono::steady_clock::now() + delay, port, std::move(answer)});
            lateReady.notify_all();
            return;
        }
        // Pushed without mtx, which is not recursive: a push that led back into serve on this
        // thread would deadlock.
        lock.unlock();
        if (QueuePortPtr p = port.lock()) p->push(std::move(answer));
    }

    // The caller holds mtx. The thread starts once, with the first delayed answer, and uses a raw
    // this, so it must be joined before Impl goes. Only the front entry is timed, so queued
    // answers leave in request order even if the delay is shortened.
    void startResponderLocked() {
        if (responder.joinable()) return;
        responder = std::thread([this] {
            std::unique_lock<std::mutex> lock(mtx);
            while (!stopping) {
                if (late.empty()) {
                    lateReady.wait(lock);
                    continue;
                }
                if (lateReady.wait_until(lock, late.front().due) == std::cv_status::no_timeout)
                    continue;   // woken early: look again
                if (std::chrono::steady_clock::now() < late.front().due) continue;
                Late next = std::move(late.front());
                late.pop_front();
                lock.unlock();
                if (QueuePortPtr p = next.port.lock()) p->push(std::move(next.frame));
                lock.lock();
            }
        });
    }
};

std::shared_ptr<MemoryCard> MemoryCard::create(uint32_t memorySize, uint32_t registerDest) {
    return std::make_shared<MemoryCard>(memorySize, registerDest);
}

MemoryCard::MemoryCard(uint32_t memorySize, uint32_t registerDest)
    : impl_(std::make_shared<Impl>()) {
    impl_->registerDest = registerDest;
    impl_->memory.assign(memorySize, 0);
}

MemoryCard::~MemoryCard() {
    {
        // Set under mtx so that the responder cannot find the flag clear, miss the notification
        // and then wait for good.
        std::lock_guard<std::mutex> guard(impl_->mtx);
        impl_->stopping = true;
        impl_->lateReady.notify_all();
    }
    // Joined with mtx free, because the responder must retake it to leave its loop. Answers still
    // queued are not sent.
    if (impl_->responder.joinable()) impl_->responder.join();
    for (auto& [dest, port] : impl_->ports) port->close();
}

quarn::hardware::driver::DmaPortPtr MemoryCard::openPort(uint32_t dest) {
    // The handlers hold Impl weakly because Impl owns the ports; a strong reference would form a
    // cycle. A frame that arrives after Impl has gone is ignored.
    auto self = std::weak_ptr<Impl>(impl_);
    // The register handler answers on its own port, which does not exist yet when the handler is
    // built. The slot is filled afterwards, before the port is handed out.
    auto portSlot = std::make_shared<std::weak_ptr<QueuePort>>();
    QueuePortPtr port;
    if (dest == impl_->registerDest) {
        port = std::make_shared<QueuePort>([self, portSlot](FramePtr frame) {
            if (auto impl = self.lock()) impl->serve(frame, *portSlot);
        });
    } else {
        port = std::make_shared<QueuePort>([self, dest](FramePtr frame) {
            if (auto impl = self.lock()) {
                std::lock_guard<std::mutex> guard(impl->mtx);
                impl->written[dest].push_back(std::move(frame));
            }
        });
    }
    *portSlot = port;
    QueuePortPtr previous;
    {
        std::lock_guard<std::mutex> guard(impl_->mtx);
        previous = impl_->ports[dest];
        impl_->ports[dest] = port;
    }
    if (previous) previous->close();   // a later open takes the destination over
    return port;
}

quarn::hardware::driver::VersionStatus MemoryCard::readVersion(
    quarn::hardware::driver::AxiVersion& block) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    ++impl_->versionRequests;
    // Any other status leaves the caller's block untouched.
    if (impl_->versionStatus == quarn::hardware::driver::VersionStatus::Read) block = impl_->version;
    return impl_->versionStatus;
}

void MemoryCard::setVersion(const quarn::hardware::driver::AxiVersion& block) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    impl_->version = block;
    impl_->versionStatus = quarn::hardware::driver::VersionStatus::Read;
}

// The stored block is kept, so going back to Read returns the last one set, or a zeroed one if
// there was none.
void MemoryCard::setVersionStatus(quarn::hardware::driver::VersionStatus status) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    impl_->versionStatus = status;
}

uint64_t MemoryCard::versionRequests() const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    return impl_->versionRequests;
}

// Writes straight to memory, past stuck bits and faults, so a test can change bits that the host
// cannot.
void MemoryCard::poke(uint64_t address, const void* data, uint32_t size) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    if (address + size > impl_->memory.size())
        throw GeneralError::create("MemoryCard::poke", "0x%llx + %u beyond %zu bytes",
                                   static_cast<unsigned long long>(address), size,
                                   impl_->memory.size());
    std::memcpy(impl_->memory.data() + address, data, size);
}

void MemoryCard::peek(uint64_t address, void* data, uint32_t size) const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    if (address + size > impl_->memory.size())
        throw GeneralError::create("MemoryCard::peek", "0x%llx + %u beyond %zu bytes",
                                   static_cast<unsigned long long>(address), size,
                                   impl_->memory.size());
    std::memcpy(data, impl_->memory.data() + address, size);
}

void MemoryCard::setStuckBits(uint64_t address, uint32_t mask) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    if (mask) impl_->stuck[address] = mask;
    else impl_->stuck.erase(address);
}

// Status 0 cannot be stored as a fault, since serve takes it as no answer. It erases the entry
// instead, whatever its opcode and even if dropAt made it.
void MemoryCard::failAt(uint64_t address, uint32_t status, uint8_t opcode) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    if (status) impl_->faults[address] = {status, opcode};
    else impl_->faults.erase(address);
}

void MemoryCard::dropAt(uint64_t address, bool drop, uint8_t opcode) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    if (drop) impl_->faults[address] = {0, opcode};
    else impl_->faults.erase(address);
}

void MemoryCard::setSilent(bool silent) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    impl_->silent = silent;
}

// Affects requests served from now on. Queued answers keep their due time, so after a return to
// zero a new answer can overtake them.
void MemoryCard::setDelay(std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    impl_->delay = delay;
}

uint64_t MemoryCard::requestCount() const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    return impl_->requests;
}

uint64_t MemoryCard::malformedCount() const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    return impl_->malformed;
}

std::shared_ptr<QueuePort> MemoryCard::port(uint32_t dest) const {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    auto found = impl_->ports.find(dest);
    return found == impl_->ports.end() ? nullptr : found->second;
}

// The swap empties the list, so each frame is handed out once. Lists belong to the destination,
// not the port, so frames survive a reopening.
std::vector<FramePtr> MemoryCard::takeWritten(uint32_t dest) {
    std::lock_guard<std::mutex> guard(impl_->mtx);
    std::vector<FramePtr> frames;
    frames.swap(impl_->written[dest]);
    return frames;
}

CardRegistration::CardRegistration(std::string path, quarn::hardware::driver::CardBackendPtr card)
    : path_(std::move(path)) {
    // Uses path_, as path has been moved from; the destructor removes the entry under the same
    // key.
    quarn::hardware::driver::CardRegistry::add(path_, std::move(card));
}

CardRegistration::~CardRegistration() { quarn::hardware::driver::CardRegistry::remove(path_); }

}  // namespace quarn_test
