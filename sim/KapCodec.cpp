#include "KapCodec.h"

#include <cstring>

namespace marlo {
namespace sim {

using quarn::interfaces::stream::FramePtr;

namespace {

template <typename T>
T get(const uint8_t* at)
{
    T v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

template <typename T>
void put(uint8_t* at, T v)
{
    std::memcpy(at, &v, sizeof(v));
}

}  // namespace

bool KapCodec::decode(quarn::interfaces::stream::Frame& frame, KapRequest& request, std::vector<uint8_t>& data)
{
    const uint32_t payload = frame.getPayload();
    if (payload < 4)
        return false;
    uint8_t header[HeaderSize] = {};
    auto it = frame.begin();
    uint32_t got = quarn::interfaces::stream::fromFrame(it, HeaderSize, header);
    request = KapRequest();
    request.id = get<uint32_t>(header);
    if (got < HeaderSize)
        return true;   // has an id: answered as malformed
    request.version = header[4];
    request.opcode = header[5];
    request.address = get<uint64_t>(header + 8);
    request.size = get<uint32_t>(header + 16);
    const bool carriesData = request.opcode == KapWrite || request.opcode == KapPost;
    const bool knownOpcode = request.opcode >= KapRead && request.opcode <= KapVerify;
    const uint32_t expected = HeaderSize + (carriesData ? request.size : 0);
    request.wellFormed = request.version == Version && knownOpcode && request.size > 0 &&
                         request.size <= MaxSize && payload == expected;
    if (request.wellFormed && carriesData) {
        data.resize(request.size);
        quarn::interfaces::stream::fromFrame(it, request.size, data.data());
    }
    return true;
}

FramePtr KapCodec::encode(quarn::interfaces::stream::Pool& pool, const KapRequest& request, uint32_t status,
                          const uint8_t* data)
{
    const bool withData = status == KapOk && data &&
                          (request.opcode == KapRead || request.opcode == KapVerify);
    const uint32_t size = ResponseHeaderSize + (withData ? request.size : 0);
    FramePtr frame = pool.acceptReq(size, false);
    uint8_t header[ResponseHeaderSize] = {};
    put<uint32_t>(header, request.id);
    header[4] = Version;
    header[5] = request.opcode;
    put<uint64_t>(header + 8, request.address);
    put<uint32_t>(header + 16, request.size);
    put<uint32_t>(header + 20, status);
    auto it = frame->beginWrite();
    quarn::interfaces::stream::toFrame(it, ResponseHeaderSize, header);
    if (withData)
        quarn::interfaces::stream::toFrame(it, request.size, data);
    frame->setPayload(size);
    return frame;
}

}  // namespace sim
}  // namespace marlo
