// The board's timing receiver: the link state and the count of timing
// frames received, which grows with time while the link is up.
#ifndef MARLO_SIM_TIMINGRECEIVER_H
#define MARLO_SIM_TIMINGRECEIVER_H

#include <chrono>
#include <cstdint>

namespace marlo {
namespace sim {

class TimingReceiver {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint64_t FrameRate = 928571;       // timing frames per second
    static constexpr uint64_t RxClocksPerFrame = 200;

    explicit TimingReceiver(Clock::time_point start) : since_(start) {}

    bool up() const { return up_; }
    // Frames since the last clear; 0 while the clear is held, frozen while
    // the link is down.
    uint64_t frames(Clock::time_point now, bool clearHeld) const;
    // Counting restarts from 0 at `now`.
    void clear(Clock::time_point now);
    // False (nothing changes) when the link already is in that state.
    bool setLink(bool up, Clock::time_point now, bool clearHeld);

private:
    bool up_ = true;
    uint64_t base_ = 0;      // frames counted before `since_`
    Clock::time_point since_;
};

}  // namespace sim
}  // namespace marlo

#endif
