// The sample formula as sim/EventBuilder.h documents it, written out again
// on the client side, so that tests catch a generator that departs from it.
#ifndef MARLO_SIM_TEST_DOCUMENTEDFORMULA_H
#define MARLO_SIM_TEST_DOCUMENTEDFORMULA_H

#include <cstdint>

inline uint16_t documentedSample(uint64_t n, unsigned c, uint32_t i, uint32_t samples, uint32_t baseline)
{
    int64_t d = int64_t(i) - samples / 8;
    uint64_t shape = d < 0 ? 0 : d < 8 ? 128 * d : 65536 / (56 + d);
    uint64_t a = 2000 + (n * 97 + c * 1031) % 4096;
    uint64_t v = baseline + ((shape * a) >> 10) + ((i + n + c) & 15);
    return static_cast<uint16_t>(v > 65535 ? 65535 : v);
}

#endif
