// DataStream: screens, counts and forwards the sub-frames of a board's data
// channel to the device's frame decoder.
#include <cstdio>

#include "DataStream.h"
#include "EventPublisher.h"
#include "vexQuarnDev.h"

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
