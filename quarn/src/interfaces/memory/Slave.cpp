#include "quarn/interfaces/memory/Slave.h"

namespace quarn {
namespace interfaces {
namespace memory {

Slave::Slave(uint32_t minAccess, uint32_t maxAccess) : min_(minAccess), max_(maxAccess) {}
Slave::~Slave() = default;

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn
