/*
 * Lets the framework run its threads as EPICS threads: the starter wraps a body in an EPICS thread
 * and returns a handle that joins it.
 */
#include "DataPathThreads.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace dataPathThreads {

namespace {

class EpicsRunningThread : public quarn::RunningThread {
public:
    explicit EpicsRunningThread(epicsThreadId id) : m_id(id) {}
    ~EpicsRunningThread() override { join(); }

    // EPICS detaches a thread that joins itself.
    void join() override
    {
        // The id is cleared before joining, so the destructor's join after an explicit one does
        // nothing; an EPICS thread may be joined only once.
        epicsThreadId id = m_id;
        m_id = nullptr;
        if (id)
            epicsThreadMustJoin(id);
    }

private:
    epicsThreadId m_id;
};

extern "C" void runBody(void* arg)
{
    // Takes over the heap copy made by the starter and frees it when the body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
}

}  // namespace

quarn::ThreadStarter epicsThreads(unsigned int priority)
{
    return [priority](const char* name, std::function<void()> body) -> quarn::RunningThreadPtr {
        epicsThreadOpts opts = EPICS_THREAD_OPTS_INIT;
        opts.priority = priority;
        opts.stackSize = epicsThreadStackBig;
        opts.joinable = 1;
        auto* arg = new std::function<void()>(std::move(body));
        epicsThreadId id = epicsThreadCreateOpt(name, runBody, arg, &opts);
        if (!id) {
            // No thread will run runBody, so the copy is freed here.
            delete arg;
            throw std::runtime_error(std::string("EPICS could not start thread ") + name);
        }
        return quarn::RunningThreadPtr(new EpicsRunningThread(id));
    };
}

}  // namespace dataPathThreads
