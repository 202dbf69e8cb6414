// PV Access clients (pvxs) inside an in-process IOC test, subscribed to a
// PV of the IOC's own pvxs server, each on a connection of its own as
// separate client programs would be. Their implementation is compiled with
// the PV library's string ABI; this interface passes only plain types.
#ifndef QUARN_TEST_PVA_TEST_CLIENT_H
#define QUARN_TEST_PVA_TEST_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn_test {

// The fields of drops, in the order SeenEvent keeps them.
enum DropField {
    Board, PulseIdGaps, ErrorCode, BadHeader, BadBatch, UnknownChannel, Skipped, Withheld,
    kDropFields
};

// What a subscriber keeps of one update of a per-event PV.
struct SeenEvent {
    uint64_t eventCounter = 0;
    uint32_t pulseId = 0;
    int32_t userTag = 0;
    int32_t severity = 0;
    uint32_t samples[8] = {};   // elements of wf0..wf7
    uint16_t first[8] = {};     // their first and last samples
    uint16_t last[8] = {};
    uint32_t integralCount = 0;
    int32_t integrals[8] = {};
    // drops.*, in DropField order
    uint64_t drops[kDropFields] = {};
};

struct SubscriberOptions {
    unsigned queueSize = 0;    // 0: the client library's default
    bool pipeline = false;     // the server sends only what the client has taken
    bool reads = true;         // false: updates wait until drain()
    const char* request = nullptr;   // a pvRequest, e.g. "field(pulseId,wf3)"
};

class PvaTestSubscriber {
public:
    PvaTestSubscriber(const char* pvName, const SubscriberOptions& options);
    ~PvaTestSubscriber();
    PvaTestSubscriber(const PvaTestSubscriber&) = delete;
    PvaTestSubscriber& operator=(const PvaTestSubscriber&) = delete;

    // Until the first update (the PV's current value) has arrived.
    bool waitFirst(double seconds);
    // Until an update with this event counter or a later one has been seen.
    bool waitFor(uint64_t eventCounter, double seconds);
    // Takes every update queued now (a subscriber that does not read by
    // itself); returns how many.
    size_t drain();
    // Every update seen so far that carried an event (eventCounter > 0).
    std::vector<SeenEvent> events() const;
    uint64_t lastCounter() const;
    // Bytes this subscriber's connection has received so far.
    uint64_t bytesReceived() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quarn_test

#endif
