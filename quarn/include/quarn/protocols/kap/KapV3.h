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

namespace quarn {
namespace protocols {
namespace kap {

class KapV3;
using KapV3Ptr = std::shared_ptr<KapV3>;

// Frame layout, all fields little-endian.
//
// Request (host to board), one frame per transaction:
//   offset size field
//   0      4    id        transaction id, never 0
//   4      1    version   3
//   5      1    opcode    1 read, 2 write, 3 post, 4 verify (memory types)
//   6      2    reserved  0
//   8      8    address   byte address on the board
//   16     4    size      bytes to read or write
//   20     size data      write and post only
//
// Response (board to host), one per request except post:
//   0      4    id        as in the request
//   4      1    version   3
//   5      1    opcode    as in the request
//   6      2    reserved  0
//   8      8    address   as in the request
//   16     4    size      as in the request
//   20     4    status    0 ok; otherwise the board's error code
//   24     size data      read and verify with status 0 only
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
    static const uint32_t HeaderSize = 20;
    static const uint32_t ResponseHeaderSize = 24;
    static const uint8_t Version = 3;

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
