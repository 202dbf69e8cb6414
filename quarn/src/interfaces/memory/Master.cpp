/*
 * Hands memory transactions to the attached slave and turns failed ones into exceptions. start()
 * creates a transaction and passes it on, finish() waits for its end, and transaction() does both
 * in a row. A caller that wants two exchanges under way at once calls start() twice before
 * finishing either. The mutex guards the slave pointer and the timeout, not a running transaction.
 */
#include "quarn/interfaces/memory/Master.h"

#include "quarn/GeneralError.h"

namespace quarn {
namespace interfaces {
namespace memory {

MasterPtr Master::create() { return std::make_shared<Master>(); }

Master::Master() : timeout_(std::chrono::seconds(1)) {}
Master::~Master() = default;

void Master::setSlave(SlavePtr slave) {
    std::lock_guard<std::mutex> guard(mtx_);
    slave_ = std::move(slave);
}

SlavePtr Master::getSlave() const {
    std::lock_guard<std::mutex> guard(mtx_);
    return slave_;
}

void Master::setTimeout(std::chrono::microseconds timeout) {
    std::lock_guard<std::mutex> guard(mtx_);
    timeout_ = timeout;
}

std::chrono::microseconds Master::getTimeout() const {
    std::lock_guard<std::mutex> guard(mtx_);
    return timeout_;
}

void Master::transaction(uint64_t address, uint32_t size, void* data, uint32_t type) {
    finish(start(address, size, data, type));
}

TransactionPtr Master::start(uint64_t address, uint32_t size, void* data, uint32_t type) {
    // The local copy keeps the slave alive through doTransaction(), even if setSlave() replaces it
    // meanwhile, and the mutex is free again during that call.
    SlavePtr slave = getSlave();
    if (!slave)
        throw GeneralError::create("Master::transaction",
                                   "no memory slave for transaction at address 0x%08llx, size %u",
                                   static_cast<unsigned long long>(address), size);
    TransactionPtr tran =
        Transaction::create(address, size, static_cast<uint8_t*>(data), type, getTimeout());
    try {
        slave->doTransaction(tran);
    } catch (...) {
        tran->error("abandoned: the slave failed to take the transaction");
        throw;   // a late answer finds the transaction ended
    }
    return tran;
}

void Master::finish(const TransactionPtr& tran) {
    std::string err = tran->wait();
    // wait() gives an empty text for success.
    if (!err.empty()) throw GeneralError(tran->source(), err);
}

SlavePtr operator>>(MasterPtr master, SlavePtr slave) {
    master->setSlave(slave);
    return slave;
}

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn
