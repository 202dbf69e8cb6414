// How the framework starts the threads it runs its loops on (a channel's
// receive thread, a FIFO's forwarding thread). By default a std::thread;
// a host that schedules its own threads gives a starter of its own, so
// that these threads run as its other threads do: an EPICS IOC makes
// them EPICS threads at a priority it chooses (SCHED_FIFO where the
// process has real-time rights, listed by epicsThreadShowAll).
#ifndef QUARN_THREADSTARTER_H
#define QUARN_THREADSTARTER_H

#include <functional>
#include <memory>

namespace quarn {

class RunningThread {
public:
    virtual ~RunningThread() = default;
    // Waits until the thread has ended; called from the thread itself it
    // returns at once and the thread ends on its own.
    virtual void join() = 0;
};
using RunningThreadPtr = std::unique_ptr<RunningThread>;

// Starts `body` on a new thread called `name`; throws when none starts.
using ThreadStarter =
    std::function<RunningThreadPtr(const char* name, std::function<void()> body)>;

// `starter`, or a std::thread when it is empty.
RunningThreadPtr startThread(const ThreadStarter& starter, const char* name,
                             std::function<void()> body);

}  // namespace quarn

#endif
