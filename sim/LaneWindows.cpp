// Drawing the 64 lanes' passing windows from the board's seed.
#include "LaneWindows.h"

#include <utility>

#include "SplitMix64.h"

namespace marlo {
namespace sim {

namespace {

uint32_t window(uint32_t start, uint32_t width)
{
    uint64_t bits = ((uint64_t(1) << width) - 1) << start;
    return static_cast<uint32_t>(bits);
}

}  // namespace

LaneWindows::LaneWindows(uint64_t seed)
{
    const unsigned n = Channels * LanesPerChannel;
    SplitMix64 rng(seed);
    // Which lanes get the special shapes: a shuffle of all lanes.
    unsigned order[n];
    for (unsigned i = 0; i < n; ++i)
        order[i] = i;
    for (unsigned i = n - 1; i > 0; --i)
        std::swap(order[i], order[rng.below(i + 1)]);
    // Ordinary eyes: 8 to 20 wide, anywhere.
    for (unsigned l = 0; l < n; ++l) {
        uint32_t width = 8 + rng.below(13);
        uint32_t start = rng.below(Delays - width + 1);
        masks_[l] = window(start, width);
    }
    masks_[order[0]] = 0;                                   // dead lane
    masks_[order[1]] = window(1 + rng.below(25), 6);        // narrowest that calibrates
    masks_[order[2]] = window(1 + rng.below(26), 5);        // one too narrow
    for (unsigned k = 3; k <= 4; ++k)                       // eye open from delay 0
        masks_[order[k]] = window(0, 8 + rng.below(13));
    for (unsigned k = 5; k <= 6; ++k) {                     // eye open up to delay 31
        uint32_t width = 8 + rng.below(13);
        masks_[order[k]] = window(Delays - width, width);
    }
    {   // two equally wide eyes: the lower one wins
        uint32_t width = 6 + rng.below(3);
        uint32_t gap = 2 + rng.below(4);
        uint32_t start = rng.below(Delays - 2 * width - gap + 1);
        masks_[order[7]] = window(start, width) | window(start + width + gap, width);
    }
    {   // a narrow and a wide eye, in either order: the wide one wins
        uint32_t narrow = 6 + rng.below(3);
        uint32_t wide = narrow + 2 + rng.below(3);
        uint32_t gap = 2 + rng.below(4);
        uint32_t start = rng.below(Delays - narrow - wide - gap + 1);
        bool wideFirst = rng.below(2) == 1;
        uint32_t first = wideFirst ? wide : narrow, second = wideFirst ? narrow : wide;
        masks_[order[8]] = window(start, first) | window(start + first + gap, second);
    }
}

void LaneWindows::longestRun(uint32_t passMask, int& bestStart, int& bestLength)
{
    bestStart = -1;
    bestLength = 0;
    int d = 0;
    while (d < int(Delays)) {
        if (!((passMask >> d) & 1u)) {
            ++d;
            continue;
        }
        int start = d;
        while (d < int(Delays) && ((passMask >> d) & 1u))
            ++d;
        int length = d - start;
        if (length >= 6 && length > bestLength) {
            bestStart = start;
            bestLength = length;
        }
    }
}

int LaneWindows::expectedDelayFor(uint32_t passMask)
{
    int start, length;
    longestRun(passMask, start, length);
    if (length == 0)
        return Failed;
    int stop = start + length - 1;
    if (stop == int(Delays) - 1)
        stop = Delays - 2;
    return start + (stop - start) / 2;
}

std::string LaneWindows::picture(uint32_t passMask)
{
    std::string s(Delays, '.');
    for (unsigned d = 0; d < Delays; ++d)
        if ((passMask >> d) & 1u)
            s[d] = '#';
    return s;
}

}  // namespace sim
}  // namespace marlo
