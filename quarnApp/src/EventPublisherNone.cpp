// EventPublisher for builds without the pvxs PV server library: no per-event
// PV; the records still carry every event.
#include <cstdio>

#include "EventPublisher.h"

#include "errlog.h"
#include "epicsExport.h"

int marloEventPoolMax = 1024;
int marloEventQueueMax = 256;
int marloEventSubscriptionsMax = 64;

EventPublisher* createEventPublisher(const char* pvName)
{
    errlogPrintf("createEventPublisher: %s not served: this build has no pvxs server\n",
                 pvName ? pvName : "(null)");
    return nullptr;
}

bool eventPublisherBuilt() { return false; }

extern "C" {
epicsExportAddress(int, marloEventPoolMax);
epicsExportAddress(int, marloEventQueueMax);
epicsExportAddress(int, marloEventSubscriptionsMax);
}
