// DataStream: screens, counts and forwards the sub-frames of a board's data
// channel to the device's frame decoder.
#include <cstdio>

#include "iocsh.h"

#include "DataStream.h"
#include "EventPublisher.h"
#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

// The counters are written only by the delivering thread; readers in other
// threads (diagnostics, tests) load them whole.
inline void addRelaxed(uint32_t& counter, uint32_t amount)
{
    __atomic_store_n(&counter, __atomic_load_n(&counter, __ATOMIC_RELAXED) + amount,
                     __ATOMIC_RELAXED);
}

}  // namespace

DataStreamPtr DataStream::create(vexQuarnDev* pQuarnDev, const char* name)
{
    return std::make_shared<DataStream>(pQuarnDev, name);
}

DataStream::DataStream(vexQuarnDev* pQuarnDev, const char* name)
    : quarn::interfaces::stream::Slave(),
      m_pQuarnDev(pQuarnDev),
      m_pCallbackClient(nullptr),
      m_DataInfo(),
      m_StreamName(name ? name : ""),
      m_ByteCount(0),
      m_FrameCount(0)
{
    m_DataInfo.m_tsData.secPastEpoch = 0;
    m_DataInfo.m_tsData.nsec = 0;
}

DataStream::~DataStream() {}

uint32_t DataStream::frameCount() const
{
    return __atomic_load_n(&m_FrameCount, __ATOMIC_RELAXED);
}

uint32_t DataStream::byteCount() const
{
    return __atomic_load_n(&m_ByteCount, __ATOMIC_RELAXED);
}

void DataStream::acceptFrame(FramePtr frame)
{
    static const char* const functionName = "acceptFrame";
    if (!frame) {
        if (DEBUG_VEX_QUARN_DEV > 1)
            printf("%s%s: No frame!\n", m_StreamName.c_str(), functionName);
        return;
    }

    const uint8_t channel = frame->getChannel();
    const uint8_t error = frame->getError();
    if (error != 0) {
        // 0x80 marks a frame the sender cut short; it is routine and only
        // shown when debugging.
        if (error != 0x80 || DEBUG_VEX_QUARN_DEV > 1)
            m_frameErrorLog.print("%s%s: Ch%d frame error 0x%X!\n", m_StreamName.c_str(),
                                  functionName, channel, error);
        // Not decoded, but its event is accounted for as spoiled.
        if (m_pQuarnDev)
            m_pQuarnDev->ProcessFrameError(channel, error);
        return;
    }

    quarn::interfaces::stream::FrameLockPtr frameLock = frame->lock();
    addRelaxed(m_FrameCount, 1);
    const uint32_t payload = frame->getPayload();
    addRelaxed(m_ByteCount, payload);
    if (DEBUG_VEX_QUARN_DEV > 4)
        printf("%s::%s: Rcvd frame w/ %u payload\n", m_StreamName.c_str(), functionName, payload);

    if (m_pQuarnDev)
        m_pQuarnDev->ProcessData(&m_DataInfo, frame);

    // The lock refers to the frame: let go of the lock while this call still
    // holds the frame, so the frame cannot be destroyed under its own lock.
    frameLock.reset();
    frame.reset();
}

// "ShowDataStream" board: the receiver's counters, for comparing what a
// board sent with what reached the module.
extern "C" int ShowDataStream(int board)
{
    vexQuarnDevPtr pDev = board < 0 ? vexQuarnDevPtr()
                                    : vexQuarnDev::QuarnFindByBoard(static_cast<unsigned>(board));
    DataStreamPtr pStream = pDev ? pDev->GetDataStream() : DataStreamPtr();
    if (!pStream) {
        printf("ShowDataStream: board %d has no data stream\n", board);
        return -1;
    }
    printf("ShowDataStream: board %d %s frames %u bytes %u\n", board, pStream->getName().c_str(),
           pStream->frameCount(), pStream->byteCount());
    const EventCounts c = pDev->GetEventCounts();
    printf("ShowDataStream: board %d events received %llu published %llu pulse-id gaps %llu\n",
           board, static_cast<unsigned long long>(c.received),
           static_cast<unsigned long long>(c.published),
           static_cast<unsigned long long>(c.pulseIdGaps));
    printf("ShowDataStream: board %d dropped error code %llu bad header %llu bad batch %llu "
           "unknown channel %llu\n",
           board, static_cast<unsigned long long>(c.dropErrorCode),
           static_cast<unsigned long long>(c.dropBadHeader),
           static_cast<unsigned long long>(c.dropBadBatch),
           static_cast<unsigned long long>(c.dropUnknownChannel));
    const EventHealth h = pDev->GetEventHealth();
    printf("ShowDataStream: board %d rate %.1f Hz %.3f MB/s, %s\n", board, h.eventRate,
           h.dataRate, h.reason);
    if (const EventPublisher* publisher = pDev->GetEventPublisher())
        printf("ShowDataStream: board %d PV %s pooled events %zu skipped %llu\n", board,
               publisher->pvName(), publisher->buffersAllocated(),
               static_cast<unsigned long long>(publisher->skipped()));
    return 0;
}

namespace {

const iocshArg ShowDataStreamArg0 = {"board", iocshArgInt};
const iocshArg* const ShowDataStreamArgs[] = {&ShowDataStreamArg0};
const iocshFuncDef ShowDataStreamFuncDef = {"ShowDataStream", 1, ShowDataStreamArgs
#ifdef IOCSHFUNCDEF_HAS_USAGE
    , "Shows the frames and payload bytes the board's data stream has accepted.\n"
      "Example: ShowDataStream 0\n"
#endif
};

void ShowDataStreamCallFunc(const iocshArgBuf* args)
{
    ShowDataStream(args[0].ival);
}

void ShowDataStreamRegister()
{
    iocshRegister(&ShowDataStreamFuncDef, ShowDataStreamCallFunc);
}

}  // namespace

extern "C" {
epicsExportRegistrar(ShowDataStreamRegister);
}
