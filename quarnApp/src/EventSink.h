// EventSink: what consumes a board's decoded events. The frame decoder knows
// its sinks only through this interface: the per-event PV's publisher and
// the record bindings of the waveform and integral device support, which
// register their sinks with the board when their records are initialised.
//
// On the board's data thread, per event, in this order: begin() once with
// the event's stamp (an event without a usable header reaches no sink),
// samples() once per sample sub-frame it carries, integrals() once if it
// carries them, then post() when the event ended complete or abandon() when
// it was cut short or spoiled. A sub-frame the decoder dropped is simply not
// handed on: its channel keeps what it showed before. When the board's data
// stops while acquisition is on, and when it flows again, dataState() says
// so (on another thread).
//
// Calls are per event or per sub-frame, never per sample: a sink reads the
// sub-frame itself (a reference, no copy) and must not keep the data thread
// waiting. An exception thrown by a sink is caught by the decoder, counted
// and reported; the other sinks still get the event.
#ifndef EVENT_SINK_H
#define EVENT_SINK_H

#include <cstdint>

#include "epicsTime.h"

#include "quarn/interfaces/stream/Frame.h"

// Trace lines print event time stamps in this format; the low 17 bits of an
// event's nanoseconds carry its pulse identifier.
const char* const kEventTimeFormat = "%F %H:%M:%S.%04f";
const uint32_t kEventPulseIdMask = 0x1FFFF;

// Whether a board's data flows, as its watchdog sees it (DataWatchdog):
// what its records and the per-event PV show while it does not.
struct BoardDataStatus {
    int severity = 0;           // NO_ALARM while data flows or acquisition is off
    int status = 0;             // COMM_ALARM or TIMEOUT_ALARM with a severity
    const char* reason = "OK";  // "board silent", "timing link down", "no triggers"
};

class EventSink {
public:
    // Signals (ADC channels) of a board.
    static const unsigned kChannels = 8;

    virtual ~EventSink() {}

    // A short name for the console lines about this sink.
    virtual const char* sinkName() const = 0;

    // Starts the next event; an unfinished one is abandoned.
    virtual void begin(const epicsTimeStamp& stamp, uint32_t pulseId) = 0;
    // The samples of `channel` (0-7) in the current event: 16-bit samples
    // from the frame's start, getSize() / 2 of them.
    virtual void samples(unsigned channel, const quarn::interfaces::stream::FramePtr& frame) = 0;
    // The event's eight integrals, channel 0 first.
    virtual void integrals(const int32_t (&values)[kChannels]) = 0;
    // The current event ended: published as event `eventCounter` (from 1,
    // counting the events this IOC published). False where the sink could
    // not take it (its own accounting says why).
    virtual bool post(uint64_t eventCounter) = 0;
    // The current event ended without being published.
    virtual void abandon() = 0;

    // The board's data stopped while acquisition is on, or flows again (or
    // acquisition went off): on the board's watchdog thread, not the data
    // thread. Sinks that show data show this as an alarm.
    virtual void dataState(const BoardDataStatus& /*status*/) {}
};

#endif
