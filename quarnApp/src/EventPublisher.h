// EventPublisher: one board's per-event PV. Every event is posted as one
// immutable value (pulse id, event counter, time stamp with the pulse id as
// user tag, eight waveforms, eight integrals, and the counts of events lost
// before it: by the board, by this IOC for each reason, and withheld from
// the subscription that receives it) whose arrays come from a pool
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
#include <functional>

#include "epicsTime.h"

#include "quarn/interfaces/stream/Frame.h"

#include "EventAccount.h"
#include "EventSink.h"

using quarn::interfaces::stream::FramePtr;

class EventPublisher : public EventSink {
public:
    // The event calls of EventSink: begin() abandons an unfinished event;
    // samples() holds the sub-frame until the event is posted (channels
    // without one are posted empty); post() is false when no event was open
    // or it was skipped because the pool was exhausted.
    const char* sinkName() const override { return pvName(); }

    // The IOC's account of the board's events, read as each event is
    // posted: its drops by reason and the pulse-id gaps go out with the
    // event. Set before events flow.
    virtual void countsFrom(std::function<EventCounts()> account) = 0;
    // A second PV of the same events for displays: at most `rate` updates a
    // second on average, each the whole value of one recent event. False,
    // with a console line saying why, when it is not served.
    virtual bool serveView(const char* pvName, double rate) = 0;
    // A PV of every event without its samples: pulse id, event counter,
    // time stamp, integrals and the drops. False, with a line, when not served.
    virtual bool serveIntegrals(const char* pvName) = 0;
    // The board's count of events it could not hand over, as last read;
    // any thread. Goes out with every event posted after it.
    virtual void boardDropped(uint64_t count) = 0;

    // Events not posted because every pooled buffer was still held by
    // clients; buffers in the pool and in clients' hands now.
    virtual uint64_t skipped() const = 0;
    // Events not given to a subscription because marloEventQueueMax of its
    // events were still waiting to be sent, summed over all subscriptions;
    // the subscriptions now, and one line per subscription on the console.
    virtual uint64_t withheld() const = 0;
    // Subscriptions refused because their client held
    // marloEventSubscriptionsMax of the PV's (event, view or integrals) already.
    virtual uint64_t refused() const = 0;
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
// Subscriptions one client (one connection) may hold on each of a board's
// event PVs; one more is refused with the reason and counted.
extern int marloEventSubscriptionsMax;
}

// Makes the publisher of `pvName` and adds it to the IOC's PV Access server;
// null, with a console line saying why, when this build or this IOC has no
// server for module PVs.
EventPublisher* createEventPublisher(const char* pvName);

// True when the module was built with the PV server library.
bool eventPublisherBuilt();

#endif
