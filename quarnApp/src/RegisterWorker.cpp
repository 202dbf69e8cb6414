// The thread that runs one board's register transactions for its records,
// and the thread that probes the board while it is offline.
#include "RegisterWorker.h"

#include <cstdio>
#include <exception>

#include "epicsGuard.h"

namespace {

std::unique_ptr<epicsThread> startThread(epicsThreadRunable& runable, const std::string& name)
{
    std::unique_ptr<epicsThread> thread(
        new epicsThread(runable, name.c_str(), epicsThreadGetStackSize(epicsThreadStackMedium),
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
        std::printf("%s: %s\n", name.c_str(), e.what());
    } catch (...) {
        std::printf("%s: unknown error\n", name.c_str());
    }
}

}  // namespace

RegisterWorker::RegisterWorker(const std::string& name, const Probe& probe,
                               const NeedsProbe& needsProbe, double probePeriod)
    : m_name(name),
      m_probe(probe),
      m_needsProbe(needsProbe),
      m_probePeriod(probePeriod),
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
    m_thread = startThread(*this, m_name);
    m_started = true;
}

bool RegisterWorker::stopping()
{
    epicsGuard<epicsMutex> guard(m_lock);
    return m_stopping;
}

bool RegisterWorker::submit(const Job& job)
{
    {
        epicsGuard<epicsMutex> guard(m_lock);
        if (m_stopping)
            return false;
        m_jobs.push_back(job);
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
            m_probeThread = startThread(m_probeLoop, m_name + "P");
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
    }
    m_wakeUp.signal();
    m_probeWakeUp.signal();
    if (m_thread)
        m_thread->exitWait();
    if (m_probeThread)
        m_probeThread->exitWait();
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
                job = m_jobs.front();
                m_jobs.pop_front();
            }
        }
        if (!job) {
            m_wakeUp.wait();
            continue;
        }
        guarded(m_name, job);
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
