// A memory master issues transactions to its slave.
#ifndef QUARN_INTERFACES_MEMORY_MASTER_H
#define QUARN_INTERFACES_MEMORY_MASTER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quarn/interfaces/memory/Slave.h"
#include "quarn/interfaces/memory/Transaction.h"

namespace quarn {
namespace interfaces {
namespace memory {

class Master;
using MasterPtr = std::shared_ptr<Master>;

class Master {
public:
    static MasterPtr create();
    Master();
    virtual ~Master();

    void setSlave(SlavePtr slave);
    SlavePtr getSlave() const;

    // Deadline given to this master's transactions (the slave may replace it).
    void setTimeout(std::chrono::microseconds timeout);
    std::chrono::microseconds getTimeout() const;

    // Issue one transaction and wait for its end. Throws GeneralError naming
    // the address when there is no slave, the slave reports an error, or the
    // deadline passes. `data` must stay valid for the call.
    void transaction(uint64_t address, uint32_t size, void* data, uint32_t type);

    // The two halves of transaction(), for requests that travel together:
    // start() hands the transaction to the slave and returns without
    // waiting (it may already have ended, for example when it could not be
    // sent); finish() waits for its end and throws as transaction() does.
    // Transactions started one after another on one slave reach the board
    // in that order. Every started transaction must be finished (or be left
    // to its deadline) before `data` goes away.
    TransactionPtr start(uint64_t address, uint32_t size, void* data, uint32_t type);
    static void finish(const TransactionPtr& tran);

private:
    mutable std::mutex mtx_;
    SlavePtr slave_;
    std::chrono::microseconds timeout_;
};

// Connection operator: master >> slave attaches the slave to the master.
SlavePtr operator>>(MasterPtr master, SlavePtr slave);

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn

#endif
