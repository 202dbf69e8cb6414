// Names the calling thread as `top -H`, gdb and the IOC's thread lists show
// it (Linux keeps 15 characters).
#ifndef QUARN_THREADNAME_H
#define QUARN_THREADNAME_H

namespace quarn {

void setThreadName(const char* name);

}  // namespace quarn

#endif
