#include "quarn/interfaces/memory/Transaction.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "util/SpinWait.h"

namespace quarn {
namespace interfaces {
namespace memory {

namespace {
// How long wait() polls before it sleeps: about one round trip to a card
// that answers at once, and a small part of any timeout.
const std::chrono::microseconds PollBeforeSleeping(50);

uint32_t nextTransactionId() {
    static std::atomic<uint32_t> counter{0};
    uint32_t id;
    do {
        id = ++counter;
    } while (id == 0);   // 0 is never an id, also after wrap-around
    return id;
}
}  // namespace

TransactionPtr Transaction::create(uint64_t address, uint32_t size, uint8_t* data,
                                   uint32_t type, std::chrono::microseconds timeout) {
    return std::make_shared<Transaction>(address, size, data, type, timeout);
}

Transaction::Transaction(uint64_t address, uint32_t size, uint8_t* data, uint32_t type,
                         std::chrono::microseconds timeout)
    : id_(nextTransactionId()), address_(address), size_(size), data_(data), type_(type),
      timeout_(timeout), start_(std::chrono::steady_clock::now()) {}

void Transaction::setTimeout(std::chrono::microseconds timeout) {
    std::lock_guard<std::mutex> guard(stateMtx_);
    timeout_ = timeout;
    cond_.notify_all();   // a waiting master recomputes its deadline
}

void Transaction::setSource(const std::string& source) {
    std::lock_guard<std::mutex> guard(stateMtx_);
    source_ = source;
}

std::string Transaction::source() {
    std::lock_guard<std::mutex> guard(stateMtx_);
    return source_;
}

bool Transaction::finishLocked(const std::string& err) {
    if (done_) return false;
    done_ = true;
    error_ = err;
    ended_.store(true, std::memory_order_release);
    cond_.notify_all();
    return true;
}

bool Transaction::done() {
    std::lock_guard<std::mutex> guard(stateMtx_);
    return finishLocked(std::string());
}

bool Transaction::error(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(stateMtx_);
    return finishLocked(text[0] ? std::string(text) : std::string("unknown error"));
}

bool Transaction::isDone() {
    std::lock_guard<std::mutex> guard(stateMtx_);
    return done_;
}

std::string Transaction::wait() {
    util::spinUntil([this] { return ended_.load(std::memory_order_acquire); }, PollBeforeSleeping);
    {
        std::unique_lock<std::mutex> state(stateMtx_);
        while (!done_) {
            auto deadline = start_ + timeout_;
            if (cond_.wait_until(state, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= start_ + timeout_)
                break;
        }
        if (done_) return error_;
    }
    // Deadline passed: take the data lock first so that no slave is copying
    // into the data while the transaction ends.
    std::lock_guard<std::mutex> data(mtx_);
    std::lock_guard<std::mutex> state(stateMtx_);
    if (!done_) {
        char text[256];
        snprintf(text, sizeof(text),
                 "timeout after %.3f s waiting for transaction %u, address 0x%08llx, size %u",
                 static_cast<double>(timeout_.count()) / 1e6, id_,
                 static_cast<unsigned long long>(address_), size_);
        finishLocked(text);
    }
    return error_;
}

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn
