// Waveform record device support: one ADC channel of one board, filled from
// the data thread and processed through the record's I/O interrupt list.
#ifndef WF_QUARN_RECORD_H
#define WF_QUARN_RECORD_H

#include "dbScan.h"
#include "epicsTime.h"

#include "DataStream.h"

struct waveformRecord;
struct dbCommon;

extern "C" {

long init_waveform(void* pCommon);
long ioinfo_waveform(int detach, struct dbCommon* pCommon, IOSCANPVT* pioScanRet);
long read_waveform(void* record);

// Called by the frame decoder with the channel's sub-frame. Returns 0.
long update_waveform(struct waveformRecord* pRecord, epicsTimeStamp tcUpdate,
                     FramePtr pDataFrame);

}

#endif
