// The calibration worker thread of one board: runs one job at a time, so a
// long calibration never holds a record lock, a scan thread or a server
// thread of the IOC.
#ifndef MARLO_CAL_WORKER_H
#define MARLO_CAL_WORKER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class marloCalWorker {
public:
    explicit marloCalWorker(const std::string& threadName);
    // Waits for a running job, then ends the thread.
    ~marloCalWorker();
    marloCalWorker(const marloCalWorker&) = delete;
    marloCalWorker& operator=(const marloCalWorker&) = delete;

    // Hands the job to the thread (started on first use); false, and the
    // job is dropped, while an earlier job still runs or after stop().
    bool start(std::function<void()> job);
    bool busy() const;
    // Waits for a running job to end, then ends the thread; later start()s
    // are refused.
    void stop();

private:
    void loop();

    const std::string threadName_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

#endif
