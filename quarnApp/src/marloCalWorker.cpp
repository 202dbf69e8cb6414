// The calibration worker thread of one board.
#include "marloCalWorker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

marloCalWorker::marloCalWorker(const std::string& threadName) : threadName_(threadName) {}

marloCalWorker::~marloCalWorker() {
    stop();
}

bool marloCalWorker::start(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (busy_ || stopping_) return false;
    if (!thread_.joinable()) thread_ = std::thread(&marloCalWorker::loop, this);
    job_ = std::move(job);
    busy_ = true;
    wake_.notify_all();
    return true;
}

bool marloCalWorker::busy() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return busy_;
}

void marloCalWorker::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void marloCalWorker::loop() {
    pthread_setname_np(pthread_self(), threadName_.substr(0, 15).c_str());
    // The run paces itself with 10 ms pauses: the default timer slack of
    // 50 us, and the lateness of a thread the scheduler wakes among busy
    // ones, would add up over its four thousand pauses. The lowest real-time
    // priority where the process may have it (the thread sleeps nearly all
    // the time); the ordinary one otherwise.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return busy_ || stopping_; });
        if (busy_) {
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            job();
            lock.lock();
            busy_ = false;
            wake_.notify_all();
            continue;
        }
        if (stopping_) return;
    }
}
