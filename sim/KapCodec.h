// The board's side of the register protocol: decodes request frames and
// encodes response frames in the KapV3 layout (see quarn/protocols/kap/KapV3.h).
#ifndef MARLO_SIM_KAPCODEC_H
#define MARLO_SIM_KAPCODEC_H

#include <cstdint>
#include <vector>

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Pool.h"

namespace marlo {
namespace sim {

// Status codes the board answers with.
enum KapStatus : uint32_t {
    KapOk = 0,
    KapMalformed = 0x1,      // bad version, opcode or sizes
    KapDecodeError = 0x2,    // a byte of the range lies outside the register map
};

enum KapOpcode : uint8_t { KapRead = 1, KapWrite = 2, KapPost = 3, KapVerify = 4 };

struct KapRequest {
    uint32_t id = 0;
    uint8_t version = 0;
    uint8_t opcode = 0;
    uint64_t address = 0;
    uint32_t size = 0;
    bool wellFormed = false;     // version 3, known opcode, data size matches
};

class KapCodec {
public:
    static constexpr uint32_t HeaderSize = 20;
    static constexpr uint32_t ResponseHeaderSize = 24;
    static constexpr uint8_t Version = 3;
    static constexpr uint32_t MaxSize = 1u << 20;   // largest transaction the board serves

    // False when the frame is too short to carry an id (nothing can answer
    // it). Write data is copied into `data`.
    static bool decode(quarn::interfaces::stream::Frame& frame, KapRequest& request,
                       std::vector<uint8_t>& data);
    // A response; `data` (request.size bytes) only for reads with status 0.
    static quarn::interfaces::stream::FramePtr encode(quarn::interfaces::stream::Pool& pool,
                                                      const KapRequest& request, uint32_t status,
                                                      const uint8_t* data);
};

}  // namespace sim
}  // namespace marlo

#endif
