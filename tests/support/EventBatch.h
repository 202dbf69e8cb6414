// Builds batch frames in the SplitterV1 layout, as the board sends events.
#ifndef QUARN_TEST_EVENT_BATCH_H
#define QUARN_TEST_EVENT_BATCH_H

#include <cstdint>
#include <vector>

#include "quarn/interfaces/stream/Pool.h"

namespace quarn_test {

// Payload sizes of one board event: header 32 B, 8 waveforms of 4096
// 16-bit samples, integrals 40 B; sub-frame k goes to destination k.
const std::vector<uint32_t>& eventSubFrameSizes();

// A batch from `pool` with one record per size, destination = index, each
// payload byte `fill`.
quarn::interfaces::stream::FramePtr makeBatch(const quarn::interfaces::stream::PoolPtr& pool,
                                              const std::vector<uint32_t>& sizes, uint8_t fill = 0x5a);

}  // namespace quarn_test

#endif
