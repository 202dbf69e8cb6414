// Longin device support: register read-back records and the integral
// records of the board's ADC channels, which the data thread updates.
#ifndef LI_QUARN_RECORD_H
#define LI_QUARN_RECORD_H

#include "dbScan.h"
#include "epicsTime.h"
#include "epicsTypes.h"

struct longinRecord;
struct dbCommon;

extern "C" {

long init_li(void* pCommon);
long read_li(void* record);
long quarn_ioinfo(int detach, struct dbCommon* pCommon, IOSCANPVT* pScanPvt);

// Called by the frame decoder with a channel's integral. Returns 0, or -1
// when no record is given.
long update_longin(struct longinRecord* pRecord, epicsTimeStamp tcUpdate,
                   epicsInt32 newValue);

}

#endif
