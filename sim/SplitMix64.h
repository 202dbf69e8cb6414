// splitmix64: the board's one pseudo-random source (lane windows, identity
// numbers). Small, portable and easy to repeat in other languages.
#ifndef MARLO_SIM_SPLITMIX64_H
#define MARLO_SIM_SPLITMIX64_H

#include <cstdint>

namespace marlo {
namespace sim {

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // next() mod n.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t state_;
};

}  // namespace sim
}  // namespace marlo

#endif
