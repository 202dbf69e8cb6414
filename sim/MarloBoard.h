// One simulated marlo board: its register file with the behaviour of the
// registers the IOC uses, the register channel, the event generator (a
// schedule thread "marloSim<board>" and, with buildThreads above 1, build
// threads "marloSim<board>b<k>") and the injectable faults.
// One object and its lock (a second orders the batches sent); its concerns
// live in files of their own:
// MarloBoard.cpp (registers, register channel, faults, identity),
// BoardEvents.cpp (event generation), BoardReport.cpp (marloSimShow),
// PatternTester.* (the pattern test verdict) and TimingReceiver.* (the
// timing link and its frame counters).
#ifndef MARLO_SIM_MARLOBOARD_H
#define MARLO_SIM_MARLOBOARD_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/hardware/driver/CardBackend.h"
#include "quarn/interfaces/stream/Pool.h"

#include "AddressMap.h"
#include "quarn/hardware/driver/AxiVersion.h"
#include "EventBuilder.h"
#include "KapCodec.h"
#include "LaneWindows.h"
#include "PatternTester.h"
#include "RegisterFile.h"
#include "SimOptions.h"
#include "TimingReceiver.h"

namespace marlo {
namespace sim {

// Faults injected at run time; all clear by default.
struct BoardFaults {
    uint32_t regDelayMs = 0;    // every register response comes this late
    uint32_t regDrop = 0;       // every regDrop-th register response is lost (1: all)
    uint32_t regError = 0;      // register responses carry this status
    uint32_t regReadError = 0;  // read responses carry this status; writes act and answer
    DataFaults data;            // error-coded, truncated or odd-header batches
    bool linkDown = false;      // timing link down: no triggers
    bool silent = false;        // no register answers, no events
};

struct BoardCounters {
    uint64_t eventsGenerated = 0;    // triggers the board saw while events flowed
    uint64_t eventsSent = 0;         // batches the data channel took
    uint64_t eventsDropped = 0;      // batches the data channel could not take, and eventsBehind
    uint64_t eventsBehind = 0;       // triggers lost with the board over a second behind its schedule
    uint64_t eventsInFlight = 0;     // triggered, not yet sent or dropped (2 x buildThreads at most)
    uint64_t registerRequests = 0;
    uint64_t registerWrites = 0;     // write requests that reached the register memory
    uint64_t registerResponses = 0;
    uint64_t responsesLost = 0;      // dropped by the regDrop fault or a full channel
    uint64_t errorResponses = 0;     // answered with a non-zero status
    uint64_t ignoredRequests = 0;    // while silent, or too short to answer
};

class MarloBoard {
public:
    using Clock = std::chrono::steady_clock;

    // Throws SimError when a mask names a register the map lacks.
    MarloBoard(unsigned board, unsigned lane, const AddressMap& map, const SimOptions& options);
    ~MarloBoard();   // stop()
    MarloBoard(const MarloBoard&) = delete;
    MarloBoard& operator=(const MarloBoard&) = delete;

    void start();    // starts the board's threads
    // Stops and joins them; idempotent. Events already triggered are still
    // built and delivered (at most 2 x buildThreads of them).
    void stop();

    unsigned boardNumber() const { return board_; }
    unsigned lane() const { return lane_; }
    const SimOptions& options() const { return options_; }
    const LaneWindows& windows() const { return windows_; }
    const EventBuilder& builder() const { return builder_; }
    size_t registerCount() const { return regs_.size(); }

    // The card's DMA ports of this board (the latest opened of each).
    void attachRegisterPort(quarn::hardware::driver::QueuePortPtr port);
    void attachDataPort(quarn::hardware::driver::QueuePortPtr port);
    // A request frame from the host on the register channel.
    void onRegisterFrame(quarn::interfaces::stream::FramePtr frame);

    // Firmware-side access by path, whatever the register's mode; a poke
    // acts as a write (counter resets, trigger gating, test requests).
    // Throws SimError for a path the map lacks.
    uint64_t peek(const std::string& path);
    std::string peekText(const std::string& path);
    void poke(const std::string& path, uint64_t value);
    bool hasRegister(const std::string& path) const;

    // Faults by name: regDelay (ms), regDrop (every n-th), regError (status),
    // regReadError (status of reads only),
    // dataError (code), truncate (0/1), headerSize (bytes), link (1 up, 0
    // down), silent (0/1), clear (all). Throws SimError naming a bad name or value.
    void setFault(const std::string& name, int64_t value);
    BoardFaults faults() const;
    static const char* faultNames();

    BoardCounters counters() const;
    // Write requests from the host that reached the bytes of the register
    // at path (a write of the word that holds it counts). Throws SimError
    // for a path the map lacks.
    uint64_t registerWrites(const std::string& path) const;
    bool eventsFlowing() const;
    // Waits until `count` events have been sent or the timeout passes.
    bool waitEventsSent(uint64_t count, std::chrono::milliseconds timeout) const;
    int expectedDelay(unsigned channel, unsigned lane) const { return windows_.expectedDelay(channel, lane); }

    // The driver's version block of the card that carries this board.
    void fillVersionBlock(quarn::hardware::driver::AxiVersion& block) const;

    // The report of marloSimShow.
    std::string report(int level);

private:
    using Handle = RegisterFile::Handle;

    enum class Hook {
        VexCountReset, BatcherCntRst, BatcherSoftRst, Blowoff, MasterEnable, TriggerResetCounters,
        ClearRxCounters, RxLinkUp, PowerEnable, PatternRequest,
    };
    struct WriteHook {
        Handle reg;
        Hook kind;
        unsigned index;
    };
    struct PendingResponse {
        quarn::interfaces::stream::FramePtr frame;
        quarn::hardware::driver::QueuePortPtr port;
    };

    Handle reg(const std::string& path) const { return regs_.find(path); }
    Handle regf(const char* format, unsigned index) const;
    Handle mustFind(const std::string& path) const;
    uint64_t value(Handle h) const { return h == RegisterFile::None ? 0 : regs_.get(h); }
    void setValue(Handle h, uint64_t v) { if (h != RegisterFile::None) regs_.set(h, v); }
    void bump(Handle h, uint64_t by = 1) { if (h != RegisterFile::None) regs_.set(h, regs_.get(h) + by); }

    void findRegisters();
    void powerUp();
    void addHook(Handle h, Hook kind, unsigned index = 0);
    // Runs `change` on the register memory and then the behaviour of every
    // hooked register in [address, address + size) whose value changed.
    template <typename Change>
    void writeWithHooks(uint64_t address, uint32_t size, Change change);
    void onChange(const WriteHook& hook, uint64_t before, uint64_t after);
    // Brings the computed registers of the range up to date (up time,
    // timing counters, pattern tester result).
    void refresh(Clock::time_point now);

    void startPatternTest(Clock::time_point now);
    PatternTesterInputs patternInputs() const;
    // Counters read 0 from a reset's rising edge on.
    void clearCounters(std::initializer_list<Handle> counters);
    void clearTimingCounters(Clock::time_point now);
    void setLink(bool up, Clock::time_point now);

    void serveRequest(quarn::interfaces::stream::Frame& frame, Clock::time_point now);
    void sendResponse(quarn::interfaces::stream::FramePtr frame, Clock::time_point now);

    // A triggered event on its way to the data channel: numbered, stamped
    // and given the data faults of its trigger moment; delivered when its
    // ticket comes up, so batches leave in event-number order.
    struct BuildJob {
        EventInfo event;
        DataFaults faults;
        quarn::hardware::driver::QueuePortPtr port;
        uint64_t ticket = 0;
    };

    void run();
    // The trigger of the event due at `due`: numbered, stamped, counted.
    BuildJob takeTrigger(Clock::time_point due);
    // Hands it to a build thread (builds it at once with one build thread).
    void triggerEvent(std::unique_lock<std::mutex>& lock, Clock::time_point due);
    // For a build thread: the next trigger, when it is due already.
    bool takeDueTrigger(BuildJob& job);
    void wakeBuildersForDueTriggers(Clock::time_point now);
    void buildLoop(unsigned index);
    // A built batch waiting for its turn to leave.
    struct Built {
        quarn::interfaces::stream::FramePtr frame;
        quarn::hardware::driver::QueuePortPtr port;
        int32_t integrals[EventBuilder::Channels];
    };
    // What one building thread owns: its batch buffers and a scratch batch.
    struct BuildContext {
        quarn::interfaces::stream::PoolPtr pool;
        std::vector<uint8_t> scratch;
    };
    // Builds the job's batch without the lock, then pushes it, and the
    // built ones after it, in ticket order and counts their fate (or leaves
    // it for the delivery of an earlier one). Called and returns with the
    // lock held.
    void buildAndDeliver(std::unique_lock<std::mutex>& lock, BuildJob& job, BuildContext& context);
    void placeThisThread() const;   // the realtime option, in the calling board thread
    void countDelivered(uint64_t sent, uint64_t dropped, const int32_t lastIntegrals[]);
    unsigned inFlightLimit() const;
    bool buildsOnScheduleThread() const;
    void skipMissedTriggers(Clock::time_point now);
    Clock::duration schedule(uint64_t index) const;
    bool flowingLocked() const;

    const unsigned board_;
    const unsigned lane_;
    const SimOptions options_;
    const LaneWindows windows_;
    const EventBuilder builder_;
    const Clock::time_point bootTime_;
    const std::chrono::system_clock::time_point bootWallTime_;

    // Identity, from the seed and the board number.
    uint8_t gitHash_[20];
    uint64_t deviceDna_;
    uint64_t fdSerial_;
    static constexpr uint32_t DeviceId = 0x4D524C4F;   // "MRLO"
    // Up to this rate the schedule thread builds every batch itself.
    static constexpr double ScheduleThreadBuildsUpTo = 10000.0;   // events per second

    mutable std::mutex mtx_;
    mutable std::condition_variable wake_;         // the board thread
    mutable std::condition_variable eventsSent_;   // waitEventsSent
    RegisterFile regs_;
    std::vector<WriteHook> hooks_;
    std::vector<std::pair<size_t, uint64_t>> hookScratch_;
    std::vector<uint8_t> dataScratch_;     // register request data, under mtx_
    std::multimap<Clock::time_point, PendingResponse> delayed_;
    BoardFaults faults_;
    BoardCounters counters_;
    // Host write requests by start address: (bytes, requests).
    std::map<uint64_t, std::pair<uint32_t, uint64_t>> writesByAddress_;
    uint64_t dropCounter_ = 0;
    quarn::hardware::driver::QueuePortPtr regPort_;
    quarn::hardware::driver::QueuePortPtr dataPort_;
    quarn::interfaces::stream::PoolPtr regPool_;

    // Event schedule: event k of a run is due at runStart_ + schedule(k).
    bool running_ = false;
    Clock::time_point runStart_;
    uint64_t runIndex_ = 0;
    uint64_t eventNumber_ = 0;
    uint32_t sequence_ = 0;

    // Batch building. With one build thread the board thread builds each
    // batch itself; with more, it hands them out (or a build thread takes
    // a due trigger itself) and the batches leave in ticket order.
    std::deque<BuildJob> buildQueue_;
    std::condition_variable buildWork_;      // a job queued, or stopping
    uint64_t nextTicket_ = 0;
    bool waitingForBuilder_ = false;         // the board thread waits for a free build thread
    unsigned idleBuilders_ = 0;              // build threads asleep on buildWork_
    // Delivery order; taken before mtx_ when both are held.
    std::mutex deliveryMtx_;
    uint64_t nextDelivery_ = 0;              // ticket of the next batch to leave
    std::vector<Built> finished_;            // by ticket modulo inFlightLimit(): built, waiting
    std::vector<BuildContext> buildContexts_;   // one per build thread, then the schedule thread's
    std::vector<std::thread> builders_;

    TimingReceiver timing_;

    // Pattern tester.
    bool testPending_ = false;
    bool testFailed_ = false;
    Clock::time_point testDoneAt_;
    std::string lastTest_ = "none";

    bool stopping_ = false;
    std::thread thread_;

    // Handles of the registers with behaviour (None where the map lacks
    // them), found by path from the table in findRegisters().
    struct RegisterHandles {
        Handle upTime[2], fpgaVersion[2], buildStamp[2], gitHash[2], deviceDna[2], deviceId[2], fdSerial[2];
        Handle rxLinkUp, clearRx, rxDown, rxLinkDownCnt, sofCount, eofCount, fidCount, rxClkCount;
        Handle vexCountReset[4], vexRxFrames[4], vexTxFrames[4], vexRxErrors[4], vexTxErrors[4], vexLinkUp[4];
        Handle cntRst, softRst, blowoff, dataCnt[4], nullCnt[4], dropCnt[4], transactionCnt;
        Handle masterEnable[8], tebResetCounters[8], l0Count[8], l1Accept[8], validCount[8], triggerCount[8];
        Handle power[5], pwrGood, adcReset;
        Handle delayA[4][8], delayB[4][8], dMode[4], invert[4], convert[4];
        Handle reg0F[4], reg10[4], reg11[4], reg15[4];
        Handle testChannel, testPattern, testRequest, testSamples, testDone, testFailed, testErrors;
        Handle integral[8];
    } handles_;
};

using MarloBoardPtr = std::shared_ptr<MarloBoard>;

}  // namespace sim
}  // namespace marlo

#endif
