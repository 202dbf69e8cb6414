// The register protocol's response decoding: a few transactions are
// started, then arbitrary frames arrive as the board's answers. Frames may
// be made to carry the header of an outstanding request (with any status,
// size and data after it), so that matched answers are reached as well as
// strays. Answer data must land only in its own transaction's buffer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarn/interfaces/memory/Transaction.h"
#include "quarn/interfaces/stream/Pool.h"
#include "quarn/interfaces/stream/Slave.h"
#include "quarn/protocols/kap/KapV3.h"
#include "quarn/protocols/kap/KapV3Wire.h"

#include "FuzzInput.h"

namespace {

namespace memory = quarn::interfaces::memory;
namespace wire = quarn::protocols::kap::wire;
using quarn::protocols::kap::KapV3;
using quarn::protocols::kap::KapV3Ptr;

const unsigned kMaxTransactions = 4;
const uint32_t kMaxSize = 4096;
const uint16_t kMaxFrame = 8192;

// Frame flags of the input.
const uint8_t kMatchRequest = 0x01;   // header fields of one outstanding request
const uint8_t kStatusOk = 0x08;       // with status 0
const uint8_t kFrameError = 0x80;     // the frame arrives marked bad

KapV3Ptr gKap;
quarn::interfaces::stream::PoolPtr gPool;
std::unique_ptr<quarn_test::ReusableFrame> gFrame;   // the protocol is done with it on return

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gKap = KapV3::create();
    gKap->addSlave(quarn::interfaces::stream::Slave::create());   // requests go nowhere
    gPool = quarn::interfaces::stream::Pool::create();
    gFrame.reset(new quarn_test::ReusableFrame(*gPool, kMaxFrame));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quarn_test::FuzzInput in(data, size);
    const unsigned count = 1 + in.u8() % kMaxTransactions;
    std::vector<std::vector<uint8_t>> buffers(count);
    std::vector<memory::TransactionPtr> trans;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t type = memory::Read + in.u8() % 4;
        const uint64_t address = in.u32();
        const uint32_t bytes = in.u16() % (kMaxSize + 1);
        buffers[i].assign(bytes, 0xa5);
        trans.push_back(memory::Transaction::create(address, bytes, buffers[i].data(), type,
                                                    std::chrono::seconds(10)));
        gKap->doTransaction(trans.back());
    }
    while (!in.empty()) {
        const uint8_t flags = in.u8();
        std::vector<uint8_t> frame = in.bytes(in.u16() % (kMaxFrame + 1));
        if (flags & kMatchRequest) {
            const memory::TransactionPtr& t = trans[(flags >> 1) % count];
            if (frame.size() < wire::ResponseHeaderSize)
                frame.resize(wire::ResponseHeaderSize);
            wire::Header h;
            h.id = t->id();
            h.opcode = static_cast<uint8_t>(t->type());
            h.address = t->address();
            h.size = t->size();
            wire::encodeHeader(frame.data(), h);
            if (flags & kStatusOk)
                wire::put32(frame.data() + wire::RequestHeaderSize, wire::StatusOk);
        }
        gKap->acceptFrame(gFrame->fill(frame, 0, (flags & kFrameError) ? 1 : 0));
    }
    // Whatever got no answer ends here, so that the protocol forgets it.
    for (const memory::TransactionPtr& t : trans)
        t->error("no answer in this input");
    return 0;
}
