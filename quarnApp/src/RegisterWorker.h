// The thread that runs one board's register transactions for its records.
//
// Record processing never waits on the board: a record's read or write is
// queued here, the record stays active (PACT) and is processed again by a
// callback once the transaction has ended, so the periodic scan threads,
// shared by every board, keep their rate whatever one board does. One
// thread per board keeps that board's accesses in the order they were
// asked for, and a board that does not answer delays only its own records.
//
// Jobs often come one after another a client's round trip apart (a Channel
// Access put with completion, then the next): after each job the thread
// watches the queue for a moment before it sleeps, which saves a kernel
// wake-up per job, the costliest step of a register access on a virtual
// machine. The worker also completes each record itself (see
// quarnRecords.cpp), so an access costs no hand-off to a callback thread.
//
// While the board is offline a second thread probes it, every probePeriod
// seconds, until it answers again. A probe of a silent board waits for the
// transaction's timeout: on its own thread it never holds up the records'
// accesses, which fail at once meanwhile.
#ifndef REGISTER_WORKER_H
#define REGISTER_WORKER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "epicsEvent.h"
#include "epicsMutex.h"
#include "epicsThread.h"

class RegisterWorker : public epicsThreadRunable {
public:
    typedef std::function<void()> Job;
    // One probe of the board; true when it answered.
    typedef std::function<bool()> Probe;
    typedef std::function<bool()> NeedsProbe;

    // name: the job thread's name (e.g. "marloReg0"); the probe thread's
    // name adds "P" ("marloReg0P").
    RegisterWorker(const std::string& name, const Probe& probe, const NeedsProbe& needsProbe,
                   double probePeriod = 0.5);
    ~RegisterWorker() override;
    RegisterWorker(const RegisterWorker&) = delete;
    RegisterWorker& operator=(const RegisterWorker&) = delete;

    // Queues a job, starting the thread on first use; false once stopped.
    bool submit(Job job);
    // The board was just marked offline: probing starts, its first probe
    // one period from now.
    void wake();
    // Ends both threads after the job and the probe under way; queued jobs
    // are dropped. Idempotent.
    void stop();

    // What the worker is doing, for reports; never waits on the board.
    struct Report {
        size_t queued = 0;        // jobs waiting
        uint64_t completed = 0;   // jobs run since the worker was made
        bool started = false;     // the job thread runs
        bool probing = false;     // the probe thread was started (the board went offline)
        bool stopped = false;
    };
    Report report() const;

    void run() override;

private:
    // The probe thread's loop.
    class ProbeLoop : public epicsThreadRunable {
    public:
        explicit ProbeLoop(RegisterWorker& owner) : m_owner(owner) {}
        void run() override { m_owner.probeWhileOffline(); }

    private:
        RegisterWorker& m_owner;
    };

    void startLocked();
    // Watches the queue for a job or a stop for a while, without sleeping.
    void pollForNextJob();
    void probeWhileOffline();
    bool stopping();

    const std::string m_name;
    const Probe m_probe;
    const NeedsProbe m_needsProbe;
    const double m_probePeriod;
    mutable epicsMutex m_lock;
    epicsEvent m_wakeUp;
    epicsEvent m_probeWakeUp;
    std::deque<Job> m_jobs;
    std::atomic<size_t> m_queued;   // m_jobs.size(), readable without the lock
    std::atomic<uint64_t> m_completed{0};
    bool m_started;
    bool m_probeStarted;
    std::atomic<bool> m_stopping;   // written under m_lock
    ProbeLoop m_probeLoop;
    std::unique_ptr<epicsThread> m_thread;
    std::unique_ptr<epicsThread> m_probeThread;
};

#endif
