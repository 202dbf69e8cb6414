// KapV3: the register protocol. Memory transactions become request frames on
// a stream; response frames complete them.
#ifndef QUARN_PROTOCOLS_KAP_KAPV3_H
#define QUARN_PROTOCOLS_KAP_KAPV3_H

#include <chrono>
#include <cstdint>
#include <memory>

#include "quarn/interfaces/memory/Slave.h"
#include "quarn/interfaces/stream/Master.h"
#include "quarn/interfaces/stream/Slave.h"
#include "quarn/protocols/kap/KapV3Wire.h"

namespace quarn {
namespace protocols {
namespace kap {

class KapV3;
using KapV3Ptr = std::shared_ptr<KapV3>;

// Frame layout: KapV3Wire.h.
//
// A response that is too short, of another version, for an unknown or
// already ended id, or whose data size does not match is dropped and
// counted; a matched response with a non-zero status ends its transaction
// with an error naming the status and address. A transaction without an
// answer ends after the timeout (default 1 s) with an error naming its
// address and the timeout.
class KapV3 : public interfaces::memory::Slave,
              public interfaces::stream::Master,
              public interfaces::stream::Slave {
public:
    static const uint32_t HeaderSize = wire::RequestHeaderSize;
    static const uint32_t ResponseHeaderSize = wire::ResponseHeaderSize;
    static const uint8_t Version = wire::Version;

    static KapV3Ptr create();
    KapV3();
    ~KapV3() override;

    void setTimeout(std::chrono::microseconds timeout);
    std::chrono::microseconds getTimeout() const;

    // memory slave: send the request frame; the answer completes it
    void doTransaction(interfaces::memory::TransactionPtr tran) override;
    // stream slave: a response frame from the board
    void acceptFrame(interfaces::stream::FramePtr frame) override;

    uint64_t droppedResponses() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kap
}  // namespace protocols
}  // namespace quarn

#endif
