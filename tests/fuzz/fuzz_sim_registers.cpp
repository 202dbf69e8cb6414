// The simulated board's register request handling: arbitrary frames arrive
// on its register channel, some made into well-formed requests for one of
// the map's registers (any opcode, any size and data after the header), so
// that reads and writes with the board's behaviour are reached as well as
// malformed and unmapped requests. The board answers or counts every frame
// and never touches memory outside its register file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quarn/interfaces/stream/Pool.h"
#include "quarn/protocols/kap/KapV3Wire.h"

#include "AddressMap.h"
#include "MarloBoard.h"
#include "SimOptions.h"

#include "FuzzInput.h"

namespace {

namespace wire = quarn::protocols::kap::wire;
using marlo::sim::AddressMap;
using marlo::sim::MarloBoard;

const uint16_t kMaxFrame = 4096;
const uint8_t kRequestForRegister = 0x01;   // header of a request for one register

std::unique_ptr<AddressMap> gMap;
std::unique_ptr<MarloBoard> gBoard;   // not started: no event thread, answers nowhere
quarn::interfaces::stream::PoolPtr gPool;
std::unique_ptr<quarn_test::ReusableFrame> gFrame;   // the board is done with it on return

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gMap.reset(new AddressMap(AddressMap::load(MARLO_ADDR_MAP, "Unnamed_5")));
    gBoard.reset(new MarloBoard(0, 0, *gMap, marlo::sim::SimOptions::parse("")));
    gPool = quarn::interfaces::stream::Pool::create();
    gFrame.reset(new quarn_test::ReusableFrame(*gPool, kMaxFrame));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quarn_test::FuzzInput in(data, size);
    const auto& regs = gMap->records();
    while (!in.empty()) {
        const uint8_t flags = in.u8();
        const uint16_t which = in.u16();
        std::vector<uint8_t> frame = in.bytes(in.u16() % (kMaxFrame + 1));
        if ((flags & kRequestForRegister) && !regs.empty()) {
            const auto& reg = regs[which % regs.size()];
            if (frame.size() < wire::RequestHeaderSize)
                frame.resize(wire::RequestHeaderSize);
            wire::Header h;
            h.id = 1 + which;
            h.opcode = static_cast<uint8_t>(wire::OpRead + (flags >> 1) % 4);
            h.address = reg.address + (flags >> 3) % 8;
            h.size = wire::carriesData(h.opcode)
                         ? static_cast<uint32_t>(frame.size() - wire::RequestHeaderSize)
                         : 1 + (flags >> 6) * 4;
            wire::encodeHeader(frame.data(), h);
        }
        gBoard->onRegisterFrame(gFrame->fill(frame));
    }
    return 0;
}
