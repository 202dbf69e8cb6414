// Longin device support: register read-back records and the integral
// records of the board's ADC channels, which the data thread updates.
#ifndef LI_QUARN_RECORD_H
#define LI_QUARN_RECORD_H

#include "dbScan.h"
#include "epicsTime.h"
#include "epicsTypes.h"

#include "ChannelRecords.h"
#include "EventSink.h"

struct longinRecord;
struct dbCommon;
struct _quarn_info;

// A board's integral records as one event sink, registered with the board
// when its first integral record is initialised: each event's integrals go
// to the records bound to their channels, stamped with its event's time.
class IntegralSink : public EventSink, public ChannelRecords {
public:
    const char* sinkName() const override { return "integral records"; }
    void begin(const epicsTimeStamp& stamp, uint32_t pulseId) override;
    void samples(unsigned, const quarn::interfaces::stream::FramePtr&) override {}
    void integrals(const int32_t (&values)[kChannels]) override;
    bool post(uint64_t) override { return true; }
    void abandon() override {}
    // Processes every record (keeping VAL), which then shows the board's
    // data state.
    void dataState(const BoardDataStatus& status) override;


private:
    epicsTimeStamp m_stamp = epicsTimeStamp();   // the current event's (data thread)
};

extern "C" {

long init_li(struct dbCommon* pCommon);
long read_li(struct longinRecord* pli);
long quarn_ioinfo(int detach, struct dbCommon* pCommon, IOSCANPVT* pScanPvt);

// Called by the board's integral sink with a channel's integral. Returns 0, or -1
// when no record is given.
long update_longin(struct longinRecord* pRecord, epicsTimeStamp tcUpdate,
                   epicsInt32 newValue);

}

#endif
