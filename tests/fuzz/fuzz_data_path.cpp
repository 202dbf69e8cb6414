// The acquisition data path on arbitrary frames: batches through the batch
// splitter, or single sub-frames of any channel, size and error code
// straight to the receiver, then the frame decoder of the device. Built
// twice: without records (the device alone), and with FUZZ_WITH_RECORDS in
// an IOC whose waveform and integral records are bound to every signal, so
// that the decoded data fills and processes them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarn/interfaces/stream/Pool.h"
#include "quarn/protocols/batcher/SplitterV1.h"

#include "DataStream.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#ifdef FUZZ_WITH_RECORDS
#include "dbAccess.h"
#include "dbUnitTest.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"
#endif

#include "FuzzInput.h"

namespace {

const uint16_t kMaxFrame = 0xFFFF;
const unsigned kMaxDebugLevel = 6;

// Frame flags of the input.
const uint8_t kSubFrame = 0x01;     // straight to the receiver, channel from the input
const uint8_t kErrorBits = 0x70;    // the frame's error code (bits 4 to 6) ...
const uint8_t kErrorDrop = 0x80;    // ... or 0x80, the code dropped silently

vexQuarnDevPtr gDevice;
DataStreamPtr gReceiver;
quarn::protocols::batcher::SplitterV1Ptr gSplitter;
quarn::interfaces::stream::PoolPtr gPool;

#ifdef FUZZ_WITH_RECORDS
void shell(const std::string& line)
{
    if (iocshCmd(line.c_str()) != 0) {
        std::fprintf(stderr, "fuzz setup failed: %s\n", line.c_str());
        std::exit(1);
    }
}

// An IOC with a simulated board 0, its device and one waveform per signal
// (short and long ones) plus one integral longin per integral.
void bootIoc()
{
    testdbPrepare();
    testdbReadDatabase("base.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloQuarn.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloSim.dbd", MARLO_DBD_DIR, nullptr);
    if (registerAllRecordDeviceDrivers(pdbbase) != 0)
        std::exit(1);
    shell(std::string("marloSimConfig(0, 0, \"") + MARLO_ADDR_MAP + "\", \"\")");
    shell(std::string("vexQuarnDevConfig(0, 0, \"") + MARLO_ADDR_MAP + "\", \"marlo\")");
    const std::string wf = std::string(MARLO_TEST_DB_DIR) + "/acqWaveform.db";
    const std::string li = std::string(MARLO_TEST_DB_DIR) + "/acqLongin.db";
    for (unsigned s = 0; s < 8; ++s) {
        const std::string n = std::to_string(s);
        const std::string nelm = (s % 2) ? "4096" : "16";
        testdbReadDatabase(wf.c_str(), nullptr, ("P=FUZZ:,R=WF" + n + ",INP=B0 L0 S" + n +
                                                 ",NELM=" + nelm).c_str());
        testdbReadDatabase(li.c_str(), nullptr, ("P=FUZZ:,R=INT" + n +
                                                 ",INP=B0 L0 Top.Integrators.AdcIntegral[" + n +
                                                 "]").c_str());
    }
    testIocInitOk();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
#ifdef FUZZ_WITH_RECORDS
    bootIoc();
    gDevice = vexQuarnDev::QuarnFindByBoard(0);
    gReceiver = gDevice ? gDevice->GetDataStream() : DataStreamPtr();
#else
    // No card behind board 3: the device has no library and no data path
    // of its own; the receiver here is the one it would have.
    gDevice = vexQuarnDev::create(3, 0, "", "");
    gReceiver = DataStream::create(gDevice.get(), "DataStream");
#endif
    if (!gReceiver) {
        std::fprintf(stderr, "fuzz setup failed: no data receiver\n");
        std::exit(1);
    }
    gSplitter = quarn::protocols::batcher::SplitterV1::create();
    gSplitter->addSlave(gReceiver);
    gPool = quarn::interfaces::stream::Pool::create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quarn_test::FuzzInput in(data, size);
    // The debug levels decide which trace lines are formatted.
    const int level = static_cast<int>(in.u8() % (kMaxDebugLevel + 1));
    DEBUG_VEX_QUARN_DEV = level;
    DEBUG_QUARN_RECORDS = level;
    while (!in.empty()) {
        const uint8_t flags = in.u8();
        const uint8_t channel = (flags & kSubFrame) ? in.u8() : 0;
        const uint8_t error = (flags & kErrorDrop) ? 0x80 : (flags & kErrorBits) >> 4;
        std::vector<uint8_t> bytes = in.bytes(in.u16() % (kMaxFrame + 1));
        auto frame = quarn_test::makeFrame(*gPool, bytes, channel, error);
        if (flags & kSubFrame)
            gReceiver->acceptFrame(frame);
        else
            gSplitter->acceptFrame(frame);
    }
    return 0;
}
