// DataStream: the stream slave at the end of a board's data channel. Every
// good sub-frame of an event is counted and handed to the device's frame
// decoder while the frame is locked.
#ifndef DATA_STREAM_H
#define DATA_STREAM_H

#include <cstdint>
#include <memory>
#include <string>

#include "epicsTime.h"

#include "ThrottledLog.h"

#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Slave.h"

// Framework handle as the module names it.
using FramePtr = quarn::interfaces::stream::FramePtr;

class vexQuarnDev;

// The record handed along with a data frame.
typedef struct _DataCbInfo {
    epicsTimeStamp m_tsData;   // time stamp belonging to the data
    FramePtr m_DataPtr;        // the frame it refers to
} DataCbInfo;

// Client callback: client context, then the frame's record.
typedef int (*DataCallback)(void* pClientContext, DataCbInfo* pDataInfo);

class DataStream;
typedef std::shared_ptr<DataStream> DataStreamPtr;

class DataStream : public quarn::interfaces::stream::Slave {
public:
    static DataStreamPtr create(vexQuarnDev* pQuarnDev, const char* name);

    DataStream(vexQuarnDev* pQuarnDev, const char* name);
    virtual ~DataStream();

    const std::string& getName() { return m_StreamName; }

    // Called by the batch splitter's delivering thread for each sub-frame.
    virtual void acceptFrame(FramePtr frame) override;

    // Diagnostics: accepted frames and their payload bytes, both wrap at 2^32.
    uint32_t frameCount() const;
    uint32_t byteCount() const;

private:
    vexQuarnDev* m_pQuarnDev;      // not owned: the device owns this receiver
    void* m_pCallbackClient;       // client context slot, unused by the module
    DataCbInfo m_DataInfo;         // passed to ProcessData with every frame
    std::string m_StreamName;
    uint32_t m_ByteCount;
    uint32_t m_FrameCount;
    // A board that marks every frame bad would flood the console.
    ThrottledLog m_frameErrorLog;
};

#endif
