// A memory slave serves transactions from masters (blocks).
#ifndef QUARN_INTERFACES_MEMORY_SLAVE_H
#define QUARN_INTERFACES_MEMORY_SLAVE_H

#include <cstdint>
#include <memory>

#include "quarn/interfaces/memory/Transaction.h"

namespace quarn {
namespace interfaces {
namespace memory {

class Slave;
using SlavePtr = std::shared_ptr<Slave>;

class Slave {
public:
    // min/max: smallest and largest transaction size in bytes.
    Slave(uint32_t minAccess = 4, uint32_t maxAccess = 0xFFFFFFFF);
    virtual ~Slave();

    // Serve one transaction: end it with tran->done() or tran->error(),
    // now or later from another thread. May be called from many threads.
    virtual void doTransaction(TransactionPtr tran) = 0;

    virtual uint32_t doMinAccess() const { return min_; }
    virtual uint32_t doMaxAccess() const { return max_; }

private:
    uint32_t min_;
    uint32_t max_;
};

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn

#endif
