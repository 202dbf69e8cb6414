// Decoding register request frames and encoding their responses, on the
// board's side of the register protocol.
#include "KapCodec.h"

namespace marlo {
namespace sim {

using quarn::interfaces::stream::FramePtr;

// Returns false only for a frame that nothing can answer. Every other frame gives a request, and
// wellFormed, not the result, tells whether it may be carried out. data is filled only for
// well-formed requests that carry data, so otherwise it keeps its old contents.
bool KapCodec::decode(quarn::interfaces::stream::Frame& frame, KapRequest& request, std::vector<uint8_t>& data)
{
    const uint32_t payload = frame.getPayload();
    if (payload < 4)
        return false;
    uint8_t header[kapwire::RequestHeaderSize] = {};
    auto it = frame.begin();
    uint32_t got = quarn::interfaces::stream::fromFrame(it, kapwire::RequestHeaderSize, header);
    request = KapRequest();
    // A short header can still be read for its id because the buffer was zeroed first. Version 0
    // and the default wellFormed of false keep the request from being carried out.
    if (got < kapwire::RequestHeaderSize) {
        request.header.id = kapwire::get32(header);
        request.header.version = 0;
        return true;   // has an id: answered as malformed
    }
    request.header = kapwire::decodeHeader(header);
    const kapwire::Header& h = request.header;
    const uint32_t expected = kapwire::RequestHeaderSize + (kapwire::carriesData(h.opcode) ? h.size : 0);
    // The MaxSize test bounds the resize below, and it also rejects sizes so large that the 32-bit
    // sum in expected wraps.
    request.wellFormed = h.version == kapwire::Version && kapwire::knownOpcode(h.opcode) && h.size > 0 &&
                         h.size <= MaxSize && payload == expected;
    if (request.wellFormed && kapwire::carriesData(h.opcode)) {
        data.resize(h.size);
        quarn::interfaces::stream::fromFrame(it, h.size, data.data());
    }
    return true;
}

FramePtr KapCodec::encode(quarn::interfaces::stream::Pool& pool, const KapRequest& request, uint32_t status,
                          const uint8_t* data)
{
    // The response carries the protocol's own version, since a malformed request may hold another
    // one, or 0 from decode.
    kapwire::Header h = request.header;
    h.version = kapwire::Version;
    const bool withData = status == kapwire::StatusOk && data && kapwire::answersData(h.opcode);
    const uint32_t size = kapwire::ResponseHeaderSize + (withData ? h.size : 0);
    FramePtr frame = pool.acceptReq(size, false);
    uint8_t header[kapwire::ResponseHeaderSize];
    kapwire::encodeResponseHeader(header, h, status);
    auto it = frame->beginWrite();
    quarn::interfaces::stream::toFrame(it, kapwire::ResponseHeaderSize, header);
    if (withData)
        quarn::interfaces::stream::toFrame(it, h.size, data);
    frame->setPayload(size);
    return frame;
}

}  // namespace sim
}  // namespace marlo
