// EventPublisher: one board's per-event PV. Every event is posted as one
// immutable value (pulse id, event counter, time stamp with the pulse id as
// user tag, eight waveforms, eight integrals) whose arrays come from a pool
// and return to it when the last client copy is released, so a client can
// never see samples of one event beside the stamp of another.
//
// The PV server library is built with another C++ string ABI than the rest
// of the module: its implementation lives in a source of its own and this
// interface passes only plain types.
#ifndef EVENT_PUBLISHER_H
#define EVENT_PUBLISHER_H

#include <cstddef>
#include <cstdint>

#include "epicsTime.h"

#include "quarn/interfaces/stream/Frame.h"

#include "EventSink.h"

using quarn::interfaces::stream::FramePtr;

class EventPublisher : public EventSink {
public:
    // The event calls of EventSink: begin() abandons an unfinished event;
    // samples() holds the sub-frame until the event is posted (channels
    // without one are posted empty); post() is false when no event was open
    // or it was skipped because the pool was exhausted.
    const char* sinkName() const override { return pvName(); }

    // Events not posted because every pooled buffer was still held by
    // clients; buffers in the pool and in clients' hands now.
    virtual uint64_t skipped() const = 0;
    // Events not given to a subscription because marloEventQueueMax of its
    // events were still waiting to be sent, summed over all subscriptions;
    // the subscriptions now, and one line per subscription on the console.
    virtual uint64_t withheld() const = 0;
    virtual size_t subscriptions() const = 0;
    virtual void reportSubscriptions(const char* prefix) const = 0;
    virtual size_t buffersAllocated() const = 0;
    virtual const char* pvName() const = 0;
};

extern "C" {
// Pooled event buffers at most (each eight waveforms and the integrals);
// settable from the IOC shell before the PV is made.
extern int marloEventPoolMax;
// Events waiting to be sent that one subscription may hold at most, whatever
// queue its client asks for; past it the subscription's events are withheld
// (counted) so that a client that stops reading cannot hold the pool.
extern int marloEventQueueMax;
}

// Makes the publisher of `pvName` and adds it to the IOC's PV Access server;
// null, with a console line saying why, when this build or this IOC has no
// server for module PVs.
EventPublisher* createEventPublisher(const char* pvName);

// True when the module was built with the PV server library.
bool eventPublisherBuilt();

#endif
