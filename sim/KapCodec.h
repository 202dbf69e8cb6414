// The board's side of the register protocol: decodes request frames and
// encodes response frames (layout and codes: quarn/protocols/kap/KapV3Wire.h).
#ifndef MARLO_SIM_KAPCODEC_H
#define MARLO_SIM_KAPCODEC_H

#include <cstdint>
#include <vector>

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Pool.h"
#include "quarn/protocols/kap/KapV3Wire.h"

namespace marlo {
namespace sim {

namespace kapwire = quarn::protocols::kap::wire;

struct KapRequest {
    kapwire::Header header;
    bool wellFormed = false;     // version 3, known opcode, data size matches
};

class KapCodec {
public:
    static constexpr uint32_t MaxSize = 1u << 20;   // largest transaction the board serves

    // False when the frame is too short to carry an id (nothing can answer
    // it). Write data is copied into `data`.
    static bool decode(quarn::interfaces::stream::Frame& frame, KapRequest& request,
                       std::vector<uint8_t>& data);
    // A response; `data` (request size bytes) only for reads with status 0.
    static quarn::interfaces::stream::FramePtr encode(quarn::interfaces::stream::Pool& pool,
                                                      const KapRequest& request, uint32_t status,
                                                      const uint8_t* data);
};

}  // namespace sim
}  // namespace marlo

#endif
