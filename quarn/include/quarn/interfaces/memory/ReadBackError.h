// The failure of a read-back that followed a write which went through: the
// register holds the new value, only its verification failed.
#ifndef QUARN_INTERFACES_MEMORY_READBACKERROR_H
#define QUARN_INTERFACES_MEMORY_READBACKERROR_H

#include "quarn/GeneralError.h"

namespace quarn {
namespace interfaces {
namespace memory {

class ReadBackError : public GeneralError {
public:
    explicit ReadBackError(const GeneralError& cause) : GeneralError(cause) {}
};

}  // namespace memory
}  // namespace interfaces
}  // namespace quarn

#endif
