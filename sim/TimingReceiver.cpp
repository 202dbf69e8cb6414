// The timing receiver's link state and its frame counters over time.
#include "TimingReceiver.h"

namespace marlo {
namespace sim {

// Derives the frame count from elapsed time instead of stepping a counter: base_ holds the frames
// banked when the link went down, since_ the moment counting last began.
uint64_t TimingReceiver::frames(Clock::time_point now, bool clearHeld) const
{
    if (clearHeld)
        return 0;
    if (!up_)
        return base_;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since_).count();
    if (ns < 0)
        ns = 0;
    // In 64 bits, ns * FrameRate would overflow after about 5.5 hours.
    return base_ + static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * FrameRate) / 1000000000u);
}

void TimingReceiver::clear(Clock::time_point now)
{
    base_ = 0;
    since_ = now;
}

bool TimingReceiver::setLink(bool up, Clock::time_point now, bool clearHeld)
{
    if (up == up_)
        return false;
    if (up)
        since_ = now;
    else
        base_ = frames(now, clearHeld);
    up_ = up;
    return true;
}

}  // namespace sim
}  // namespace marlo
