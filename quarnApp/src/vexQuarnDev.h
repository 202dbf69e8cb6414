// vexQuarnDev: one marlo board behind one link card. It owns the board
// library through which all register access goes and the board's data path
// (data channel -> batch splitter -> DataStream -> ProcessData, plus a FIFO
// on the data channel). Devices live in a four-slot registry indexed by
// board number; records and shell commands find them with QuarnFindByBoard.
#ifndef VEX_QUARN_DEV_H
#define VEX_QUARN_DEV_H

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "epicsTime.h"

#include "quarn/interfaces/stream/Fifo.h"
#include "quarn/protocols/batcher/SplitterV1.h"

#include "DataStream.h"
#include "DataWatchdog.h"
#include "EventAccount.h"
#include "EventSink.h"
#include "ThrottledLog.h"
#include "marloQuarnLib.h"

// Framework handles as the module names them.
using FifoPtr = quarn::interfaces::stream::FifoPtr;
using SplitterV1Ptr = quarn::protocols::batcher::SplitterV1Ptr;

// Debug level of the device and the data path, settable from the IOC shell.
extern "C" {
extern int DEBUG_VEX_QUARN_DEV;
}

class EventPublisher;
class vexQuarnDev;
typedef std::shared_ptr<vexQuarnDev> vexQuarnDevPtr;

// Number of board registry slots, and of data signals per board.
const unsigned int VEX_QUARN_MAX_BOARDS = 4;
const unsigned int VEX_QUARN_NUM_SIGNALS = 8;

class vexQuarnDev {
public:
    // sleep: the board library's pause hook (empty: nanosleep).
    static vexQuarnDevPtr create(unsigned int board, unsigned int lane,
                                 const char* szAddrMapPath, const char* szVexReg,
                                 vexQuarnLib::SleepFunction sleep = vexQuarnLib::SleepFunction());
    vexQuarnDev(unsigned int board, unsigned int lane, const char* szAddrMapPath,
                const char* szVexReg,
                vexQuarnLib::SleepFunction sleep = vexQuarnLib::SleepFunction());
    virtual ~vexQuarnDev();

    // Copy of the registry slot; empty for an empty slot and every board above 3.
    static vexQuarnDevPtr QuarnFindByBoard(unsigned int board);

    int ShowReport(int level);
    int setTriggerEnable(unsigned int triggerNum, bool fEnable);
    void connect() {}
    void disconnect() {}

    vexQuarnLibPtr GetQuarnLib() const { return m_pQuarnLib; }
    marloQuarnLibPtr GetMarloQuarnLib() const { return m_pQuarnLib; }

    // Adds a sink that gets every later event of this board (EventSink);
    // sinks stay as long as the device and are never removed. False, with a
    // console line, when the board has no room for another one.
    bool AddEventSink(const std::shared_ptr<EventSink>& sink);
    // The board's sink of type S (default-constructible), made and added on
    // first use: device support keeps one sink per board and record family.
    // Null when the board has no room for another sink.
    template <typename S> S* EventSinkOf()
    {
        std::lock_guard<std::mutex> guard(m_sinkLock);
        for (const std::shared_ptr<EventSink>& sink : m_ownedSinks)
            if (S* found = dynamic_cast<S*>(sink.get()))
                return found;
        std::shared_ptr<S> made = std::make_shared<S>();
        return addSinkLocked(made) ? made.get() : nullptr;
    }
    // Sinks a board holds at most.
    static const unsigned kMaxEventSinks = 8;

    // Members behind the diagnostic shell commands: the board library
    // operation's status (0 when it succeeded), or -1 without library.
    int DumpVexVars(const char* pszFilePath, bool fWriteOnly, bool fForceRead);
    int SetVexVariable(const char* pszVarPath, double value);
    int ShowVexVariable(const char* pszVarPath, int level);
    int vexLoadConfig(const char* pszFilename, double stepDelay);

    // Frame decoding, on the data channel's delivering thread: each event's
    // header, sample sub-frames and integrals go to the board's sinks.
    void ProcessData(DataCbInfo* pDataInfo, FramePtr pDataFrame);
    // Decodes an integral sub-frame and hands the eight values to the sinks.
    long update_integrals(epicsTimeStamp tcUpdate, FramePtr pDataFrame);
    // A sub-frame the receiver dropped for its error code: a header takes
    // its whole event along, any other sub-frame only itself (counted).
    void ProcessFrameError(unsigned int channel, unsigned int error);

    // What became of the board's events (see EventAccount).
    EventCounts GetEventCounts() const;
    // Counts, rates and loss state since the previous call (once a period).
    // (While its data stopped, DataWatchdog's state takes the alarm.)
    EventHealth SampleEventHealth();
    EventHealth GetEventHealth() const;
    // Whether the board's data flows, as its watchdog sees it: what its
    // waveform and integral records and the per-event PV show as an alarm.
    BoardDataStatus GetDataStatus() const;

    // Serves the per-event PV under this name; the first name given wins
    // (a second returns false). Record initialisation.
    bool SetEventPvName(const char* pvName);
    EventPublisher* GetEventPublisher() const;

    void requestDataCallbacks(void* pClientContext, DataCallback callbackFunction);
    void cancelDataCallbacks();

    // Stops the data watchdog, the data channel and the FIFO (joining their
    // threads), so that nothing is delivered to this device afterwards and
    // nothing touches its records. Idempotent.
    void stopDataPath();
    // Also stops the board library's register channel: the device no longer
    // reaches the board. For a replaced device and at exit.
    void stopAll();

    // Stops every registered device, then empties the slots 3, 2, 1, 0.
    // Runs once the IOC has shut down, and at process exit for boards
    // configured by an IOC that never ran. Never throws.
    static void ReleaseAll() noexcept;

    // Ties the registry to the IOC's life (iocInit to its shutdown) through
    // init hooks; from the module's registrar, as each database forgets
    // the hooks of the one before.
    static void FollowIocLife();

    // The configuration command: 0 when the board was configured as asked,
    // -1 (with a message) when it was refused or came up incomplete.
    // Missing arguments print the usage and change nothing; a configured
    // board is not replaced while the IOC runs (from iocInit to its
    // shutdown), since records are bound to it.
    static int Configure(int board, int lane, const char* szAddrMapPath, const char* szVexReg);

    // The pause hook that the board library of every later configuration
    // of `board` is made with, from its construction on (an empty one, the
    // default: nanosleep). Held by the registry beside the board's slot, so
    // that a test can see and shorten the pauses of a board it configures
    // through the shell; forgotten when the IOC releases its boards. Boards
    // outside the registry are ignored.
    static void SetPauseHook(unsigned int board, vexQuarnLib::SleepFunction sleep);

    const std::string& GetDevName() const { return m_devName; }
    unsigned int GetBoard() const { return m_board; }
    unsigned int GetLane() const { return m_lane; }
    // The data path objects, for diagnostics and tests; empty when not made.
    DataStreamPtr GetDataStream() const { return m_pDataStream; }
    AxiStreamDmaPtr GetDataChan() const { return m_pDataChan; }

    marloQuarnLibPtr m_pQuarnLib;
    int m_fd;
    uint32_t m_board;
    uint32_t m_lane;
    std::string m_devName;
    epicsTimeStamp m_tsFrame;
    AxiStreamDmaPtr m_pDataChan;
    DataStreamPtr m_pDataStream;
    FifoPtr m_pDataFifo;
    SplitterV1Ptr m_pUnbatcher;
    void* m_pCallbackClient;
    DataCallback m_CallbackClientFunc;

private:
    // True with a board library; otherwise prints "<label> error: <device>
    // VEX Dev not configured!" and is false.
    bool isConfigured(const char* label) const;
    void BuildDataPath();
    void StartDataWatchdog();
    // Reads trigger 0, the event builder and the timing link.
    DataWatchdog::Acquisition AskAcquisition();
    // The event state machine of the data thread: an event opens with its
    // header sub-frame and ends with its integrals; anything that spoils it
    // on the way decides the reason it is dropped for.
    void OpenEvent(EventDrop spoiled);
    void SpoilEvent(EventDrop reason);
    void CloseEvent(bool complete);
    bool EventUsable() const { return m_eventOpen && m_eventDrop == EventDrop::None; }
    // Calls call(sink) for every sink in order; a sink that throws is
    // counted and reported, and the others still get the call.
    template <typename Call> void toSinks(const char* what, Call call);
    void sinkFault(const EventSink& sink, const char* what, const char* error);
    bool addSinkLocked(const std::shared_ptr<EventSink>& sink);

    EventAccount m_account;
    bool m_eventOpen = false;
    EventDrop m_eventDrop = EventDrop::None;
    uint64_t m_eventsPublished = 0;
    EventPublisher* m_pEventPublisher = nullptr;   // one of the sinks; set once

    // The sinks in the order they were added: the data thread reads the
    // first m_sinkCount entries without a lock (entries are written before
    // the count that covers them, and never again).
    EventSink* m_sinks[kMaxEventSinks] = {};
    std::atomic<unsigned> m_sinkCount{0};
    std::mutex m_sinkLock;   // adding sinks
    std::vector<std::shared_ptr<EventSink>> m_ownedSinks;
    ThrottledLog m_sinkFaultLog;
    std::shared_ptr<DataWatchdog> m_pWatchdog;   // with a board library and a data path
};

extern "C" {
// The configuration command's routine (vexQuarnDev::Configure); returns 0
// whatever the outcome, which the shell command reports as its status.
int vexQuarnDevConfig(int board, int lane, const char* szAddrMapPath, const char* szVexReg);

// The C-linkage routines of the diagnostic shell commands: 0 or the
// member's result, -1 on a usage or lookup failure.
int DumpVexVars(uint32_t iBoard, const char* pszFilePath, int fWriteOnly, int fForceRead);
int SetVexVariable(uint32_t iBoard, const char* pszVarPath, double value);
int ShowVexVariable(uint32_t iBoard, const char* pszVarPath, int level);
int vexLoadConfig(uint32_t iBoard, const char* pszFilename, double stepDelay);
int ShowAllQuarnDev(int level);
// The data stream's frame and byte counts of a board; -1 without one.
int ShowDataStream(int board);
// Keeps the board's data thread on one CPU (-1: any CPU of the process);
// 0, or -1 when the board has no data channel or the CPU is refused.
int vexQuarnDataCpu(int board, int cpu);
}

#endif
