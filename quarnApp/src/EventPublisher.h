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

#include "epicsTime.h"

#include "EventAccount.h"

#include "quarn/interfaces/stream/Frame.h"

using quarn::interfaces::stream::FramePtr;

class EventPublisher {
public:
    static const unsigned kChannels = 8;

    virtual ~EventPublisher() {}

    // Starts the next event; an unfinished one is abandoned. Data thread.
    virtual void begin(const epicsTimeStamp& stamp, uint32_t pulseId) = 0;
    // The samples of `channel` in the current event: the sub-frame itself,
    // held until the event is posted (its size / 2 samples, as for the
    // records). Channels without one are posted empty.
    virtual void samples(unsigned channel, const FramePtr& frame) = 0;
    virtual void integrals(const int32_t (&values)[kChannels]) = 0;
    // The IOC's account as the current event is posted: its drops by
    // reason and the pulse-id gaps go out with the event.
    virtual void account(const EventCounts& counts) = 0;
    // The board's count of events it could not hand over, as last read;
    // any thread. Goes out with every event posted after it.
    virtual void boardDropped(uint64_t count) = 0;
    // Posts the current event; false when none was open or it was skipped
    // because the pool was exhausted.
    virtual bool post(uint64_t eventCounter) = 0;
    virtual void abandon() = 0;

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
