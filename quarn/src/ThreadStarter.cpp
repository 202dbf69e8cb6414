/*
 * Runs a body on a thread from the given starter, or on a std::thread when the starter is empty.
 */
#include "quarn/ThreadStarter.h"

#include <thread>
#include <utility>

namespace quarn {

namespace {

class StandardThread : public RunningThread {
public:
    explicit StandardThread(std::function<void()> body) : thread_(std::move(body)) {}
    ~StandardThread() override {
        // Destroying a std::thread that is still joinable would terminate the process.
        if (thread_.joinable()) join();
    }
    void join() override {
        if (!thread_.joinable()) return;
        // A thread cannot join itself, so it is detached and its body may outlive this object.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace

RunningThreadPtr startThread(const ThreadStarter& starter, const char* name,
                             std::function<void()> body) {
    if (starter) return starter(name, std::move(body));
    return RunningThreadPtr(new StandardThread(std::move(body)));
}

}  // namespace quarn
