// Waveform record device support: one ADC channel of one board, filled from
// the data thread and processed through the record's I/O interrupt list.
#ifndef WF_QUARN_RECORD_H
#define WF_QUARN_RECORD_H

#include "dbScan.h"
#include "epicsTime.h"

#include "DataStream.h"
#include "ChannelRecords.h"
#include "EventSink.h"

struct waveformRecord;
struct dbCommon;
struct _quarn_info;

// A board's waveform records as one event sink, registered with the board
// when its first waveform record is initialised: each sample sub-frame goes
// to the record bound to its channel, stamped with its event's time.
class WaveformSink : public EventSink, public ChannelRecords {
public:
    const char* sinkName() const override { return "waveform records"; }
    void begin(const epicsTimeStamp& stamp, uint32_t pulseId) override;
    void samples(unsigned channel, const FramePtr& frame) override;
    void integrals(const int32_t (&)[kChannels]) override {}
    bool post(uint64_t) override { return true; }
    void abandon() override {}
    // Processes every record, which then shows the board's data state.
    void dataState(const BoardDataStatus& status) override;


private:
    epicsTimeStamp m_stamp = epicsTimeStamp();   // the current event's (data thread)
};

extern "C" {

long init_waveform(struct dbCommon* pCommon);
long ioinfo_waveform(int detach, struct dbCommon* pCommon, IOSCANPVT* pioScanRet);
long read_waveform(struct waveformRecord* pwf);

// Called by the board's waveform sink with the channel's sub-frame. Returns 0.
long update_waveform(struct waveformRecord* pRecord, epicsTimeStamp tcUpdate,
                     FramePtr pDataFrame);

}

#endif
