// EventAccount: what became of every event a board sent to this IOC. Each
// event that reaches the module ends exactly once, either published (records
// and the per-event PV) or dropped for one reason, so that
//   received = published + dropped by reason
// holds in every snapshot. The data thread counts; any thread takes
// snapshots.
#ifndef EVENT_ACCOUNT_H
#define EVENT_ACCOUNT_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "epicsTime.h"

#include "EventSink.h"

// Why an event was not published.
enum class EventDrop {
    None,
    ErrorCode,       // the event's header carried a frame error code
    BadHeader,       // header of the wrong size, or data without a header
    BadBatch,        // batch malformed or cut short, event incomplete
    UnknownChannel,  // a sub-frame on a channel the board does not send
};

struct EventCounts {
    uint64_t received = 0;
    uint64_t published = 0;
    uint64_t pulseIdGaps = 0;       // events missing between consecutive pulse ids
    uint64_t dropErrorCode = 0;
    uint64_t dropBadHeader = 0;
    uint64_t dropBadBatch = 0;
    uint64_t dropUnknownChannel = 0;
    uint64_t bytes = 0;             // payload bytes of the accepted sub-frames
    uint64_t sinkFaults = 0;        // exceptions thrown by event sinks (caught)
    // Sub-frames dropped alone for their error code, their events published
    // without them: 0x80 (the sender cut the frame short), any other code.
    uint64_t subFramesCutShort = 0;
    uint64_t subFramesErrorCode = 0;

    uint64_t subFramesDropped() const { return subFramesCutShort + subFramesErrorCode; }

    uint64_t dropped() const
    {
        return dropErrorCode + dropBadHeader + dropBadBatch + dropUnknownChannel;
    }
};

// State of the data seen over the last sampling period.
struct EventHealth {
    EventCounts counts;
    double eventRate = 0;      // Hz
    double dataRate = 0;       // MB/s (1e6 bytes)
    int severity = 0;          // NO_ALARM, MINOR_ALARM or MAJOR_ALARM (INVALID: no data)
    int status = 0;            // its alarm condition: STATE_ALARM for losses
    char reason[40] = "OK";    // short text, fits a stringin
};

class EventAccount {
public:
    // The data thread ends each event once with one of these.
    void published();
    void dropped(EventDrop reason);
    // A decoded pulse id (17 bits): a step of more than one counts the
    // events in between as gaps.
    void pulseId(uint32_t pulseId);
    void bytes(uint32_t count);
    // An event sink threw; the event went on to the other sinks.
    void sinkFault();
    // A sub-frame of a published event was dropped for its error code.
    void subFrameDropped(unsigned errorCode);

    // A consistent copy of the counters; `batchesDroppedUpstream` are
    // batches the splitter refused before any of their sub-frames reached
    // the module, counted as received and dropped (bad batch).
    EventCounts snapshot(uint64_t batchesDroppedUpstream) const;

    // Counts, rates and the alarm state since the previous call; the first
    // call measures from the account's creation. While the board's data has
    // stopped (`data` in alarm), its alarm and reason take precedence.
    EventHealth sample(uint64_t batchesDroppedUpstream,
                       const BoardDataStatus& data = BoardDataStatus());
    // The result of the latest sample().
    EventHealth lastHealth() const;

private:
    // Event ends under the lock, so that a snapshot's sum rule holds; the
    // per-sub-frame byte count and the pulse-id gaps are plain counters of
    // their own (no sum depends on them), kept off the lock.
    mutable std::mutex m_lock;
    EventCounts m_counts;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_pulseIdGaps{0};
    std::atomic<uint64_t> m_sinkFaults{0};
    std::atomic<uint64_t> m_subFramesCutShort{0};
    std::atomic<uint64_t> m_subFramesErrorCode{0};
    bool m_havePulseId = false;     // the data thread's alone
    uint32_t m_lastPulseId = 0;
    EventCounts m_previous;
    epicsTimeStamp m_previousTime = epicsTimeStamp();
    bool m_sampled = false;
    EventHealth m_last;
};

#endif
