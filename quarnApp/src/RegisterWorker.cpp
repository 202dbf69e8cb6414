// The thread that runs one board's register transactions for its records,
// and the thread that probes the board while it is offline.
#include "RegisterWorker.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "errlog.h"
#include "epicsGuard.h"

namespace {

// How long the job thread watches its queue after a job: a loopback
// Channel Access round trip (the client's reply, then its next put) with
// room to spare. Spent only after jobs, so a worker without work sleeps.
const std::chrono::microseconds kPollAfterJob(150);

// Watching only pays while the thread that submits has a CPU of its own.
bool pollingPays()
{
    static const bool pays = [] {
        cpu_set_t cpus;
        return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
    }();
    return pays;
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The job thread processes the records it completes: a callback thread's
// stack, not a scan thread's.
std::unique_ptr<epicsThread> startThread(epicsThreadRunable& runable, const std::string& name,
                                         epicsThreadStackSizeClass stack)
{
    std::unique_ptr<epicsThread> thread(
        new epicsThread(runable, name.c_str(), epicsThreadGetStackSize(stack),
                        epicsThreadPriorityMedium));
    thread->start();
    return thread;
}

// Runs one job or probe so that no failure ends its thread.
template <typename Call> void guarded(const std::string& name, Call call)
{
    try {
        call();
    } catch (const std::exception& e) {
        errlogPrintf("%s: %s\n", name.c_str(), e.what());
    } catch (...) {
        errlogPrintf("%s: unknown error\n", name.c_str());
    }
}

}  // namespace

RegisterWorker::RegisterWorker(const std::string& name, const Probe& probe,
                               const NeedsProbe& needsProbe, double probePeriod)
    : m_name(name),
      m_probe(probe),
      m_needsProbe(needsProbe),
      m_probePeriod(probePeriod),
      m_queued(0),
      m_started(false),
      m_probeStarted(false),
      m_stopping(false),
      m_probeLoop(*this)
{
}

RegisterWorker::~RegisterWorker()
{
    stop();
}

void RegisterWorker::startLocked()
{
    if (m_started)
        return;
    m_thread = startThread(*this, m_name, epicsThreadStackBig);
    m_started = true;
}

bool RegisterWorker::stopping()
{
    epicsGuard<epicsMutex> guard(m_lock);
    return m_stopping;
}

bool RegisterWorker::submit(Job job)
{
    {
        epicsGuard<epicsMutex> guard(m_lock);
        if (m_stopping)
            return false;
        m_jobs.push_back(std::move(job));
        m_queued.store(m_jobs.size(), std::memory_order_release);
        startLocked();
    }
    m_wakeUp.signal();
    return true;
}

void RegisterWorker::wake()
{
    {
        epicsGuard<epicsMutex> guard(m_lock);
        if (m_stopping)
            return;
        if (!m_probeStarted) {
            m_probeThread = startThread(m_probeLoop, m_name + "P", epicsThreadStackMedium);
            m_probeStarted = true;
        }
    }
    m_probeWakeUp.signal();
}

void RegisterWorker::stop()
{
    {
        epicsGuard<epicsMutex> guard(m_lock);
        m_stopping = true;
        m_jobs.clear();
        m_queued.store(0, std::memory_order_release);
    }
    m_wakeUp.signal();
    m_probeWakeUp.signal();
    if (m_thread)
        m_thread->exitWait();
    if (m_probeThread)
        m_probeThread->exitWait();
}

RegisterWorker::Report RegisterWorker::report() const
{
    Report report;
    epicsGuard<epicsMutex> guard(m_lock);
    report.queued = m_jobs.size();
    report.completed = m_completed.load(std::memory_order_relaxed);
    report.started = m_started;
    report.probing = m_probeStarted;
    report.stopped = m_stopping;
    return report;
}

void RegisterWorker::run()
{
    for (;;) {
        Job job;
        {
            epicsGuard<epicsMutex> guard(m_lock);
            if (m_stopping)
                return;
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_queued.store(m_jobs.size(), std::memory_order_release);
            }
        }
        if (!job) {
            m_wakeUp.wait();
            continue;
        }
        guarded(m_name, job);
        m_completed.fetch_add(1, std::memory_order_relaxed);
        pollForNextJob();
    }
}

void RegisterWorker::pollForNextJob()
{
    if (!pollingPays())
        return;
    const auto end = std::chrono::steady_clock::now() + kPollAfterJob;
    for (int round = 0;; ++round) {
        for (int k = 0; k < 64; ++k) {
            if (m_queued.load(std::memory_order_acquire) || m_stopping.load(std::memory_order_acquire))
                return;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= end)
            return;
        // After the first microseconds, never keep a runnable thread from
        // this CPU on a busy machine.
        if (round >= 4)
            sched_yield();
    }
}

void RegisterWorker::probeWhileOffline()
{
    while (!stopping()) {
        if (!m_needsProbe || !m_needsProbe()) {
            m_probeWakeUp.wait();
            continue;
        }
        // A board that has just failed would fail a probe too: the first
        // comes one period after it went offline. A wake-up in between
        // (stop, or the board going offline again) ends the pause early.
        if (m_probeWakeUp.wait(m_probePeriod) || stopping())
            continue;
        if (m_needsProbe())
            guarded(m_name + "P", m_probe);
    }
}
