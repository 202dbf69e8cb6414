// The pauses of one board's library, seen by a test instead of waited for:
// given to vexQuarnDev::SetPauseHook before the board is configured, it
// records every pause (its length, in order) and sleeps the first
// `realPauses` of them for real; the pause numbered `holdAt` (counted from
// 1, 0: none) waits until the test lets the run go on. A calibration whose
// pauses are not slept runs in about a second instead of more than 40.
#ifndef QUARN_TEST_BOARD_PAUSES_H
#define QUARN_TEST_BOARD_PAUSES_H

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "vexQuarnLib.h"

namespace quarn_test {

class BoardPauses {
public:
    static const size_t AllReal = std::numeric_limits<size_t>::max();

    // Every pause slept for real, none held: the library's own behaviour.
    BoardPauses() = default;
    BoardPauses(const BoardPauses&) = delete;
    BoardPauses& operator=(const BoardPauses&) = delete;

    // Forgets the pauses recorded so far and sets how the next ones go.
    void plan(size_t realPauses, size_t holdAt = 0)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pauses_.clear();
        realPauses_ = realPauses;
        holdAt_ = holdAt;
        held_ = released_ = false;
    }

    // The hook for vexQuarnDev::SetPauseHook; it refers to this object,
    // which must outlive the libraries made with it.
    vexQuarnLib::SleepFunction hook()
    {
        return [this](const struct timespec& pause) { take(pause); };
    }

    std::vector<struct timespec> pauses() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return pauses_;
    }

    // Waits until the run is held at pause `holdAt`; false after `timeout`,
    // and the hold is given up then, so that a run that gets there later
    // passes it (and the IOC's exit can end it).
    bool waitHeld(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, timeout, [this] { return held_; }))
            return true;
        released_ = true;
        changed_.notify_all();
        return false;
    }

    size_t count() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return pauses_.size();
    }

    // Lets a held run go on (and one that reaches its hold later pass it).
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void take(const struct timespec& pause)
    {
        bool real = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            pauses_.push_back(pause);
            const size_t number = pauses_.size();
            real = number <= realPauses_;
            if (number == holdAt_) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            }
        }
        if (real)
            sleepFor(pause);
    }

    static void sleepFor(struct timespec pause)
    {
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<struct timespec> pauses_;
    size_t realPauses_ = AllReal;
    size_t holdAt_ = 0;
    bool held_ = false;
    bool released_ = false;
};

// Passes when `pause` is `seconds` s and `nanoseconds` ns long.
inline bool pauseIs(const struct timespec& pause, time_t seconds, long nanoseconds)
{
    return pause.tv_sec == seconds && pause.tv_nsec == nanoseconds;
}

}  // namespace quarn_test

#endif
