// The KapV3 register protocol on the wire: the one description of its frames
// for the host side (KapV3) and for whatever answers it (a card, a board).
//
// All fields little-endian.
//
// Request (host to board), one frame per transaction:
//   offset size field
//   0      4    id        transaction id, never 0
//   4      1    version   3
//   5      1    opcode    1 read, 2 write, 3 post, 4 verify
//   6      2    reserved  0
//   8      8    address   byte address on the board
//   16     4    size      bytes to read or write
//   20     size data      write and post only
//
// Response (board to host), one per request except post:
//   0      20   the request's header, as sent
//   20     4    status    0 ok; otherwise the board's error code
//   24     size data      read and verify with status 0 only
#ifndef QUARN_PROTOCOLS_KAP_KAPV3WIRE_H
#define QUARN_PROTOCOLS_KAP_KAPV3WIRE_H

#include <cstdint>

namespace quarn {
namespace protocols {
namespace kap {
namespace wire {

const uint8_t Version = 3;
const uint32_t RequestHeaderSize = 20;
const uint32_t ResponseHeaderSize = 24;

// Opcodes; the same numbers as the memory transaction types.
enum Opcode : uint8_t { OpRead = 1, OpWrite = 2, OpPost = 3, OpVerify = 4 };

// Status codes a board answers with (any other non-zero value is the
// board's own error code).
enum Status : uint32_t {
    StatusOk = 0,
    StatusMalformed = 0x1,     // bad version, opcode or sizes
    StatusDecodeError = 0x2,   // a byte of the range lies outside the board's map
};

inline bool knownOpcode(uint8_t op) { return op >= OpRead && op <= OpVerify; }
// Requests that carry data after the header.
inline bool carriesData(uint8_t op) { return op == OpWrite || op == OpPost; }
// Responses that carry data after the status (when it is 0).
inline bool answersData(uint8_t op) { return op == OpRead || op == OpVerify; }

inline void put32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
inline void put64(uint8_t* p, uint64_t v) {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}
inline uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}
inline uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

// The common header of requests and responses.
struct Header {
    uint32_t id = 0;
    uint8_t version = Version;
    uint8_t opcode = 0;
    uint64_t address = 0;
    uint32_t size = 0;
};

inline void encodeHeader(uint8_t out[RequestHeaderSize], const Header& h) {
    put32(out + 0, h.id);
    out[4] = h.version;
    out[5] = h.opcode;
    out[6] = out[7] = 0;
    put64(out + 8, h.address);
    put32(out + 16, h.size);
}

inline Header decodeHeader(const uint8_t in[RequestHeaderSize]) {
    Header h;
    h.id = get32(in + 0);
    h.version = in[4];
    h.opcode = in[5];
    h.address = get64(in + 8);
    h.size = get32(in + 16);
    return h;
}

inline void encodeResponseHeader(uint8_t out[ResponseHeaderSize], const Header& h, uint32_t status) {
    encodeHeader(out, h);
    put32(out + RequestHeaderSize, status);
}

inline uint32_t decodeStatus(const uint8_t in[ResponseHeaderSize]) { return get32(in + RequestHeaderSize); }

}  // namespace wire
}  // namespace kap
}  // namespace protocols
}  // namespace quarn

#endif
