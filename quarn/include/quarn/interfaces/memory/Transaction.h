// One memory transaction: a read or write of a byte range on a memory slave.
#ifndef QUARN_INTERFACES_MEMORY_TRANSACTION_H
#define QUARN_INTERFACES_MEMORY_TRANSACTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quarn {
namespace interfaces {
namespace memory {

// Transaction types.
enum : uint32_t {
    Read   = 0x1,  // read size bytes into the data
    Write  = 0x2,  // write the data, the slave answers when done
    Post   = 0x3,  // write the data, no answer expected
    Verify = 0x4,  // read back for verification
};

class Transaction;
using TransactionPtr = std::shared_ptr<Transaction>;

// Made by a Master for every request and handed to its slave. The slave ends
// it exactly once with done() or error(); the master waits for that or for
// the transaction's deadline, whichever comes first. A transaction whose
// deadline passes is ended with a timeout error naming its address.
// The data pointer refers to the issuing block's shadow memory, which stays
// valid and locked by the block until the transaction has ended.
class Transaction {
public:
    static TransactionPtr create(uint64_t address, uint32_t size, uint8_t* data,
                                 uint32_t type, std::chrono::microseconds timeout);
    Transaction(uint64_t address, uint32_t size, uint8_t* data, uint32_t type,
                std::chrono::microseconds timeout);

    uint32_t id() const { return id_; }          // unique, never 0
    uint64_t address() const { return address_; }
    uint32_t size() const { return size_; }
    uint32_t type() const { return type_; }
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + size_; }
    std::chrono::microseconds timeout() const { return timeout_; }

    // Slave side: replace the deadline (for example the protocol's own timeout).
    void setTimeout(std::chrono::microseconds timeout);

    // Slave side: the component named as the source of this transaction's
    // error (GeneralError::source() of what the master throws), for example
    // "KapV3". The default is "Transaction".
    void setSource(const std::string& source);
    std::string source();

    // Slave side: end the transaction. Only the first end counts; later ones
    // (a late answer after a timeout) return false and change nothing.
    // They may be called while holding lock().
    bool done();
    bool error(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // True once ended by done(), error() or the deadline.
    bool isDone();

    // Master side: block until ended or the deadline passes (then end it with
    // the error "timeout after 1.000 s waiting for transaction 17, address
    // 0x00000104, size 4"). Returns the error text, empty on success.
    // An answer that comes within the first few tens of microseconds is
    // caught by polling, without a kernel wake-up of the waiting thread.
    std::string wait();

    // Serialises the slave's access to the data with the end of the
    // transaction: hold it while copying answer data in, and check isDone()
    // under it first (a timed-out transaction's data belongs to the master
    // again).
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mtx_); }

private:
    bool finishLocked(const std::string& err);

    uint32_t id_;
    uint64_t address_;
    uint32_t size_;
    uint8_t* data_;
    uint32_t type_;
    std::chrono::microseconds timeout_;
    std::chrono::steady_clock::time_point start_;

    std::mutex mtx_;        // the data lock handed out by lock()
    std::mutex stateMtx_;   // guards the fields below; taken after mtx_
    std::condition_variable cond_;
    bool done_ = false;
    std::atomic<bool> ended_{false};   // done_, readable without the lock
    std::string error_;
    std::string source_ = "Transaction";
};

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn

#endif
