/*
 * Lays out a batch frame in one pass: an 8-byte batch header, then for each sub-frame an 8-byte
 * record header, the fill bytes and zero padding to a multiple of 8. The total is worked out
 * first, since the frame is requested from the pool at its full size.
 */
#include "EventBatch.h"

#include <cstring>

namespace quarn_test {

using quarn::interfaces::stream::FrameIterator;
using quarn::interfaces::stream::FramePtr;

const std::vector<uint32_t>& eventSubFrameSizes() {
    static const std::vector<uint32_t> sizes = {32, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 40};
    return sizes;
}

FramePtr makeBatch(const quarn::interfaces::stream::PoolPtr& pool, const std::vector<uint32_t>& sizes,
                   uint8_t fill) {
    uint32_t total = 8;
    // Ten sizes of 32, eight times 8192, and 40 give 8 + 40 + 8 * 8200 + 48 = 65696 bytes.
    for (uint32_t size : sizes) total += 8 + ((size + 7) & ~7u);
    FramePtr batch = pool->acceptReq(total, false);
    FrameIterator it = batch->beginWrite();
    const uint8_t header[8] = {1, 8, static_cast<uint8_t>(sizes.size()),
                               static_cast<uint8_t>(sizes.size() >> 8), 0, 0, 0, 0};
    toFrame(it, 8, header);
    uint8_t chunk[256];
    std::memset(chunk, fill, sizeof(chunk));
    for (size_t k = 0; k < sizes.size(); ++k) {
        const uint32_t size = sizes[k];
        // The size goes low byte first, so 8192 becomes 0, 32, 0, 0. The index has one byte, so it
        // wraps after 255.
        const uint8_t record[8] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                   static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24),
                                   static_cast<uint8_t>(k), 0, 0, 0};
        toFrame(it, 8, record);
        for (uint32_t left = size; left > 0;) {   // no allocation: steady-state tests use this
            uint32_t n = left < sizeof(chunk) ? left : sizeof(chunk);
            toFrame(it, n, chunk);
            left -= n;
        }
        static const uint8_t padding[8] = {};
        // A size of 5 gets 3 zero bytes, a multiple of 8 none.
        toFrame(it, ((size + 7) & ~7u) - size, padding);
    }
    batch->setPayload(total);
    return batch;
}

}  // namespace quarn_test
