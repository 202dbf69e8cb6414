// DataWatchdog: tells a board whose data stopped from one that is simply not
// acquiring, so that stale waveforms never look live.
//
// One thread per board looks ten times a second whether events arrived.
// While they do, nothing else happens. Once none has come for a while (half
// a second, or four event intervals at a slow trigger rate), it asks the
// board why: not answering its registers ("board silent", COMM_ALARM), its
// trigger enabled and the event builder passing but the timing link down
// ("timing link down", COMM_ALARM) or up ("no triggers", TIMEOUT_ALARM).
// A board whose trigger is off, or whose event builder discards, is not
// acquiring: no alarm. The question is asked again every second while no
// event comes, and the first event that arrives clears the state. Every
// change goes to the listener on this thread.
#ifndef DATA_WATCHDOG_H
#define DATA_WATCHDOG_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "epicsEvent.h"
#include "epicsThread.h"

#include "EventSink.h"

class DataWatchdog : public epicsThreadRunable {
public:
    // What the board says when asked why no event comes.
    enum class Acquisition { Off, On, LinkDown, NotAnswering, Unknown };

    struct Board {
        std::function<uint64_t()> eventsArrived;   // any count that grows with each event
        std::function<bool()> answering;           // its registers answer (no question asked)
        std::function<Acquisition()> acquisition;  // reads its registers
        std::function<bool()> recordsLive;         // records may be processed now
    };
    typedef std::function<void(const BoardDataStatus&)> Listener;

    // The thread is named "marloData<board>W"; started by start().
    DataWatchdog(unsigned int board, Board questions, Listener listener);
    ~DataWatchdog() override;
    DataWatchdog(const DataWatchdog&) = delete;
    DataWatchdog& operator=(const DataWatchdog&) = delete;

    void start();
    // Ends the thread after the look under way. Idempotent.
    void stop();
    // Look again now (the board was just marked offline).
    void wake();

    BoardDataStatus status() const;

    void run() override;

private:
    enum class State { Flowing, Idle, BoardSilent, LinkDown, NoTriggers };
    static BoardDataStatus statusOf(State state);
    void look();
    void enter(State state);

    const unsigned int m_board;
    const Board m_questions;
    const Listener m_listener;
    std::atomic<int> m_state;
    std::atomic<bool> m_stopping{false};
    epicsEvent m_wakeUp;
    std::unique_ptr<epicsThread> m_thread;

    // The thread's own.
    uint64_t m_lastCount = 0;
    double m_lastArrival = 0;    // monotonic seconds
    double m_interval = 0;       // smoothed time between events while they flow
    double m_lastAsked = -1e9;
};

#endif
