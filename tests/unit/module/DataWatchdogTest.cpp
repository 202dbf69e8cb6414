// DataWatchdog against a board made of plain variables: what it decides when
// events stop, why, and when it decides nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alarm.h"

#include "DataWatchdog.h"

namespace {

using Acquisition = DataWatchdog::Acquisition;
using namespace std::chrono;

// Runs a real DataWatchdog, on its own timing, against a board whose answers are atomics that the
// test flips. The watchdog asks its questions through the callbacks made here, decides on a status
// and hands it to a listener, which keeps the reasons in order under a mutex. A test sets the
// board's state, lets events flow or stop, then waits for a reason text or checks that none came.
// Board and record are shared between threads, so they are reached through atomics or the lock,
// and the pauses are part of what is tested.
struct FakeBoard {
    std::atomic<uint64_t> events{0};
    std::atomic<bool> answering{true};
    std::atomic<int> acquisition{int(Acquisition::On)};
    std::atomic<bool> live{true};
    std::atomic<unsigned> asked{0};

    // The callbacks capture this, so the board must stay at its address and outlive the watchdog
    // that holds them.
    DataWatchdog::Board questions()
    {
        DataWatchdog::Board q;
        q.eventsArrived = [this] { return events.load(); };
        q.answering = [this] { return answering.load(); };
        q.acquisition = [this] {
            // Counts this question alone, which lets a test show that the watchdog decided without
            // asking for the acquisition state.
            ++asked;
            return Acquisition(acquisition.load());
        };
        q.recordsLive = [this] { return live.load(); };
        return q;
    }
};

// What the listener heard, in order.
class Heard {
public:
    void add(const BoardDataStatus& status)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Stored as a std::string, so the record keeps its text whatever later happens to the
        // status it came from.
        m_reasons.push_back(status.reason);
        m_last = status;
        m_changed.notify_all();
    }
    // Waits until the latest status has this reason; false after 10 s.
    bool waitFor(const std::string& reason)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Looks at the latest reason only. After "no triggers" and then "OK", a wait for "no
        // triggers" runs its full 10 s and fails, while a reason that is already the latest
        // returns at once.
        return m_changed.wait_for(guard, seconds(10), [&] { return !m_reasons.empty() && m_reasons.back() == reason; });
    }
    std::vector<std::string> reasons()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reasons;
    }
    BoardDataStatus last()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_last;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_reasons;
    BoardDataStatus m_last;
};

// Events at a steady interval while it lives.
class Triggers {
public:
    Triggers(FakeBoard& board, milliseconds interval) : m_board(board)
    {
        // Started in the constructor body, when m_stop is already initialised; the first event is
        // counted before the first pause.
        m_thread = std::thread([this, interval] {
            while (!m_stop) {
                ++m_board.events;
                std::this_thread::sleep_for(interval);
            }
        });
    }
    ~Triggers()
    {
        // The flag is seen after the current pause, so the join can take up to one interval. No
        // event is added once the destructor has returned.
        m_stop = true;
        m_thread.join();
    }

private:
    FakeBoard& m_board;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Member order matters: the watchdog's callbacks use board and heard, so both are built before it
// and destroyed after it. It is started only when all three exist.
struct Watched {
    FakeBoard board;
    Heard heard;
    DataWatchdog watchdog{7, board.questions(), [this](const BoardDataStatus& s) { heard.add(s); }};
    Watched() { watchdog.start(); }
};

TEST(DataWatchdog, EventsStoppingWhileAcquiringSayWhy)
{
    struct Case {
        const char* what;
        Acquisition acquisition;
        bool answering;
        const char* reason;
        int severity, status;
    };
    const Case cases[] = {
        {"trigger on, link up", Acquisition::On, true, "no triggers", MAJOR_ALARM, TIMEOUT_ALARM},
        {"timing link down", Acquisition::LinkDown, true, "timing link down", INVALID_ALARM, COMM_ALARM},
        {"registers time out", Acquisition::NotAnswering, true, "board silent", INVALID_ALARM, COMM_ALARM},
        {"known offline", Acquisition::On, false, "board silent", INVALID_ALARM, COMM_ALARM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watched w;
        w.board.acquisition = int(c.acquisition);
        {
            Triggers flowing(w.board, milliseconds(5));
            std::this_thread::sleep_for(milliseconds(300));
        }
        // Changed only after the events have ended, so the "known offline" case goes silent first.
        // That case keeps acquisition On and still expects "board silent": not answering outranks
        // the acquisition state.
        w.board.answering = c.answering;
        ASSERT_TRUE(w.heard.waitFor(c.reason)) << "heard so far: " << w.heard.reasons().size();
        EXPECT_EQ(c.severity, w.heard.last().severity);
        EXPECT_EQ(c.status, w.heard.last().status);
        EXPECT_STREQ(c.reason, w.watchdog.status().reason);
        // Events again: the alarm clears by itself.
        w.board.answering = true;
        // A single event is enough to return to "OK"; no steady flow is needed.
        ++w.board.events;
        ASSERT_TRUE(w.heard.waitFor("OK"));
        EXPECT_EQ(NO_ALARM, w.watchdog.status().severity);
    }
}

TEST(DataWatchdog, TriggerOffIsNoAlarmAndSaysNothing)
{
    Watched w;
    w.board.acquisition = int(Acquisition::Off);
    {
        Triggers flowing(w.board, milliseconds(5));
        std::this_thread::sleep_for(milliseconds(200));
    }
    // Asked twice (once when the events stopped, again a second later).
    const auto deadline = steady_clock::now() + seconds(10);
    while (w.board.asked < 2 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GE(w.board.asked.load(), 2u);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(w.heard.reasons().empty()) << w.heard.reasons().front();
    EXPECT_EQ(NO_ALARM, w.watchdog.status().severity);
    // Acquisition on with the link down, and still no event: now it is one.
    w.board.acquisition = int(Acquisition::LinkDown);
    EXPECT_TRUE(w.heard.waitFor("timing link down"));
}

TEST(DataWatchdog, ABoardThatStopsAnsweringIsSeenAtOnce)
{
    Watched w;
    w.board.acquisition = int(Acquisition::On);
    ASSERT_TRUE(w.heard.waitFor("no triggers"));
    // Taken before the board goes offline, so that equality afterwards shows "board silent" was
    // reached without one more acquisition question.
    const unsigned asked = w.board.asked;
    w.board.answering = false;
    w.watchdog.wake();
    ASSERT_TRUE(w.heard.waitFor("board silent"));
    EXPECT_EQ(asked, w.board.asked.load()) << "a board known offline was asked";
}

TEST(DataWatchdog, SlowTriggersAreNoSilence)
{
    // Events every 0.3 s: quiet is four intervals, not half a second.
    Watched w;
    w.board.acquisition = int(Acquisition::On);
    {
        // Three seconds hold about ten events. The check for silence runs inside this scope, while
        // events still flow, and the wait after it shows that a slow source is still missed once
        // it ends.
        Triggers slow(w.board, milliseconds(300));
        std::this_thread::sleep_for(seconds(3));
        EXPECT_TRUE(w.heard.reasons().empty()) << w.heard.reasons().front();
    }
    EXPECT_TRUE(w.heard.waitFor("no triggers"));
}

TEST(DataWatchdog, NothingIsAskedWhileRecordsAreNotLive)
{
    Watched w;
    w.board.live = false;
    w.board.acquisition = int(Acquisition::On);
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(0u, w.board.asked.load());
    EXPECT_TRUE(w.heard.reasons().empty());
    w.board.live = true;
    EXPECT_TRUE(w.heard.waitFor("no triggers"));
    w.watchdog.stop();
    w.watchdog.stop();   // idempotent
}

}  // namespace
