// The thread that runs one board's register transactions for its records.
#include "RegisterWorker.h"

#include <cstdio>
#include <exception>

#include "epicsGuard.h"
#include "epicsTime.h"

RegisterWorker::RegisterWorker(const std::string& name, const Probe& probe,
                               const NeedsProbe& needsProbe, double probePeriod)
    : m_name(name),
      m_probe(probe),
      m_needsProbe(needsProbe),
      m_probePeriod(probePeriod),
      m_started(false),
      m_stopping(false)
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
    m_thread.reset(new epicsThread(*this, m_name.c_str(),
                                   epicsThreadGetStackSize(epicsThreadStackMedium),
                                   epicsThreadPriorityMedium));
    m_thread->start();
    m_started = true;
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
        startLocked();
    }
    m_wakeUp.signal();
}

void RegisterWorker::stop()
{
    {
        epicsGuard<epicsMutex> guard(m_lock);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wakeUp.signal();
    if (m_thread)
        m_thread->exitWait();
}

void RegisterWorker::run()
{
    epicsTimeStamp lastProbe = {0, 0};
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
        const bool probing = !job && m_needsProbe && m_needsProbe();
        if (!job && !probing) {
            m_wakeUp.wait();
            continue;
        }
        // Jobs and probes must not end the thread: each failure is its own.
        try {
            if (job) {
                job();
                continue;
            }
            // Probes only when no record waits: while the board is away
            // every job fails at once, so the queue drains between them.
            epicsTimeStamp now;
            epicsTimeGetMonotonic(&now);
            const double sinceProbe = epicsTimeDiffInSeconds(&now, &lastProbe);
            if (sinceProbe < m_probePeriod) {
                m_wakeUp.wait(m_probePeriod - sinceProbe);
                continue;
            }
            m_probe();
            epicsTimeGetMonotonic(&lastProbe);
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", m_name.c_str(), e.what());
        } catch (...) {
            std::printf("%s: unknown error\n", m_name.c_str());
        }
    }
}
