// vexQuarnDev: construction of a board's library and data path, the board
// registry, the device's report and command members, and the decoding of
// the board's data sub-frames.
#include "vexQuarnDev.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <vector>

#include "epicsExit.h"
#include "errlog.h"
#include "initHooks.h"
#include "dbAccessDefs.h"

#include "quarn/GeneralError.h"
#include "quarn/Logging.h"

#include "CardIdentity.h"
#include "DataPathThreads.h"
#include "EventPublisher.h"

#include "epicsExport.h"

int DEBUG_VEX_QUARN_DEV = 3;

using quarn::interfaces::stream::fromFrame;

namespace {

// The board registry: one shared reference per configured board, and the
// pause hook each board's next library is made with. The configuration
// command writes its slots while record initialisation, the shell commands
// and the calibration read them on other threads: every access takes the
// one lock. It is never destroyed: its slots are released
// by the exit handler, which libCom may run after this library's static
// objects are gone (when the process ends without epicsExit).
class BoardRegistry {
public:
    static BoardRegistry& instance()
    {
        static BoardRegistry& registry = *new BoardRegistry;
        return registry;
    }
    vexQuarnDevPtr find(unsigned int board)
    {
        std::lock_guard<std::mutex> guard(mtx_);
        return board < VEX_QUARN_MAX_BOARDS ? slots_[board] : vexQuarnDevPtr();
    }
    // The device that was in the slot.
    vexQuarnDevPtr exchange(unsigned int board, vexQuarnDevPtr device)
    {
        std::lock_guard<std::mutex> guard(mtx_);
        slots_[board].swap(device);
        return device;
    }
    void setPauseHook(unsigned int board, vexQuarnLib::SleepFunction sleep)
    {
        std::lock_guard<std::mutex> guard(mtx_);
        if (board < VEX_QUARN_MAX_BOARDS)
            pauseHooks_[board] = std::move(sleep);
    }
    vexQuarnLib::SleepFunction pauseHook(unsigned int board)
    {
        std::lock_guard<std::mutex> guard(mtx_);
        return board < VEX_QUARN_MAX_BOARDS ? pauseHooks_[board] : vexQuarnLib::SleepFunction();
    }
    // Empties the slots and forgets their pause hooks; the devices in slot
    // order.
    std::vector<vexQuarnDevPtr> takeAll()
    {
        std::lock_guard<std::mutex> guard(mtx_);
        std::vector<vexQuarnDevPtr> taken(slots_, slots_ + VEX_QUARN_MAX_BOARDS);
        for (unsigned int board = VEX_QUARN_MAX_BOARDS; board-- > 0;) {
            slots_[board].reset();
            pauseHooks_[board] = vexQuarnLib::SleepFunction();
        }
        return taken;
    }

private:
    std::mutex mtx_;
    vexQuarnDevPtr slots_[VEX_QUARN_MAX_BOARDS];
    vexQuarnLib::SleepFunction pauseHooks_[VEX_QUARN_MAX_BOARDS];
};

// Set from iocInit until the IOC's shutdown: records are bound then.
std::atomic<bool> iocRunning{false};

// The boards belong to the IOC that configured them. At its shutdown their
// data paths stop before the records go (no event reaches a freed record),
// and once it has shut down the registry is emptied, so that an IOC built
// again in the same process configures the same board numbers afresh.
void followIocState(initHookState state)
{
    if (state == initHookAtIocBuild) {
        iocRunning = true;
    } else if (state == initHookAtShutdown) {
        for (unsigned int board = 0; board < VEX_QUARN_MAX_BOARDS; ++board)
            if (const vexQuarnDevPtr device = vexQuarnDev::QuarnFindByBoard(board))
                device->stopDataPath();
    } else if (state == initHookAfterShutdown) {
        vexQuarnDev::ReleaseAll();
        iocRunning = false;
    }
}

const char* const kCtorLabel = "vexQuarnDev::vexQuarnDev";
const char* const kDecodeLabel = "vexQuarnDev::ProcessData";

// Sub-frame channels of an event batch.
const unsigned int kHeaderChannelLast = 1;
const unsigned int kFirstWaveformChannel = 2;
const unsigned int kIntegralChannel = 10;
const uint32_t kHeaderSize = 32;
const uint32_t kIntegralOffset = 8;


}  // namespace

vexQuarnDevPtr vexQuarnDev::create(unsigned int board, unsigned int lane,
                                   const char* szAddrMapPath, const char* szVexReg,
                                   vexQuarnLib::SleepFunction sleep)
{
    return std::make_shared<vexQuarnDev>(board, lane, szAddrMapPath, szVexReg, std::move(sleep));
}

vexQuarnDev::vexQuarnDev(unsigned int board, unsigned int lane, const char* szAddrMapPath,
                         const char* szVexReg, vexQuarnLib::SleepFunction sleep)
    : m_fd(-1), m_board(board), m_lane(lane), m_tsFrame{0, 0}, m_pCallbackClient(nullptr),
      m_CallbackClientFunc(nullptr)
{
    m_devName = vexQuarnLib::devicePath(board);

    quarn::Logging::setLevel(40);
    // Read once here; the board library prints and keeps the same block.
    const CardIdentity identity = CardIdentity::read(m_devName);
    identity.print("vexQuarnDev");

    if (lane > 7) {
        errlogPrintf("%s: ERROR Invalid VEX lane number %u\n", kCtorLabel, lane);
        return;
    }

    if (szVexReg && szVexReg[0] != '\0') {
        std::printf("%s: Creating marloQuarnLib for board %u, lane %u\n", kCtorLabel, board,
                    lane);
        std::fflush(stdout);
        std::string failure;
        try {
            m_pQuarnLib = marloQuarnLib::create(board, lane, szAddrMapPath, identity,
                                               std::move(sleep));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (m_pQuarnLib)
            std::printf("%s: Created vexQuarnLib for board %u\n", kCtorLabel, board);
        else
            errlogPrintf("%s: ERROR creating vexQuarnLib for board %u%s%s\n", kCtorLabel, board,
                         failure.empty() ? "" : ": ", failure.c_str());
        std::fflush(stdout);
        // A library that could not be made costs the registers, not the
        // data: with its map missing, empty or refused, the data path comes
        // up as with an empty register prefix. Without a card node the data
        // channel would fail the same way, and is not tried.
        if (!m_pQuarnLib && identity.status() == CardIdentity::Status::NoNode)
            return;
    }
    BuildDataPath();
    if (m_pQuarnLib && m_pDataChan)
        StartDataWatchdog();
}

// The board library answers the watchdog's questions; without one the
// board's acquisition cannot be known and nothing is watched.
void vexQuarnDev::StartDataWatchdog()
{
    DataWatchdog::Board questions;
    questions.eventsArrived = [this] { return GetEventCounts().received; };
    questions.answering = [this] { return m_pQuarnLib->availability().online(); };
    questions.acquisition = [this] { return AskAcquisition(); };
    questions.recordsLive = [] { return __atomic_load_n(&interruptAccept, __ATOMIC_ACQUIRE) != 0; };
    m_pWatchdog = std::make_shared<DataWatchdog>(
        m_board, questions, [this](const BoardDataStatus& status) {
            toSinks("dataState", [&status](EventSink& sink) { sink.dataState(status); });
        });
    // A board that stops answering is looked at at once, not at the next look.
    const std::weak_ptr<DataWatchdog> watchdog = m_pWatchdog;
    m_pQuarnLib->availability().addListener([watchdog](bool) {
        if (const std::shared_ptr<DataWatchdog> w = watchdog.lock())
            w->wake();
    });
    m_pWatchdog->start();
}

DataWatchdog::Acquisition vexQuarnDev::AskAcquisition()
{
    using Acquisition = DataWatchdog::Acquisition;
    std::string masterEnable, blowoff;
    m_pQuarnLib->GetTriggerMasterEnablePath(0, masterEnable);
    m_pQuarnLib->GetEventBuilderBlowoffPath(0, blowoff);
    const char* const linkUp = "Top.TimingFrameRx.RxLinkUp";
    // A read that failed: a board that stopped answering, or a map without
    // the register (then nothing can be said).
    long value = 0;
    auto read = [&](const char* path) {
        value = 0;
        return m_pQuarnLib->readVarPath<long>(path, value) == 0;
    };
    const auto failed = [this] {
        return m_pQuarnLib->availability().online() ? Acquisition::Unknown
                                                    : Acquisition::NotAnswering;
    };
    if (!read(masterEnable.c_str()))
        return failed();
    if (value == 0)
        return Acquisition::Off;
    if (!read(blowoff.c_str()))
        return failed();
    if (value != 0)
        return Acquisition::Off;
    if (!read(linkUp))
        return failed();
    return value != 0 ? Acquisition::On : Acquisition::LinkDown;
}

BoardDataStatus vexQuarnDev::GetDataStatus() const
{
    return m_pWatchdog ? m_pWatchdog->status() : BoardDataStatus();
}

// Data channel -> unbatcher -> DataStream, and the FIFO as the channel's
// second slave. The members are set only once every piece exists, so a
// failure leaves the device without any data path.
void vexQuarnDev::BuildDataPath()
{
    const uint32_t dest = quarn::hardware::driver::destination(m_lane, 1);
    if (DEBUG_VEX_QUARN_DEV > 0) {
        std::printf("%s: Creating DataChan for %s, dest %u ...\n", kCtorLabel, m_devName.c_str(),
                    dest);
        std::fflush(stdout);
    }
    AxiStreamDmaPtr dataChan;
    try {
        dataChan = quarn::hardware::axi::AxiStreamDma::create(m_devName, dest, true);
        dataChan->setThreadStarter(dataPathThreads::epicsThreads(dataPathThreads::kDataReceivePriority));
        SplitterV1Ptr unbatcher = quarn::protocols::batcher::SplitterV1::create();
        dataChan->addSlave(unbatcher);

        if (DEBUG_VEX_QUARN_DEV > 0)
            std::printf("%s: Connecting DataChan to DataStream ...\n", kCtorLabel);
        DataStreamPtr dataStream = DataStream::create(this, "DataStream");
        unbatcher->addSlave(dataStream);

        FifoPtr dataFifo = quarn::interfaces::stream::Fifo::create(
            0, 0, false, dataPathThreads::epicsThreads(dataPathThreads::kFifoPriority));
        if (DEBUG_VEX_QUARN_DEV > 0)
            std::printf("%s: Connecting DataChan to Fifo ...\n", kCtorLabel);
        dataChan->addSlave(dataFifo);

        m_pDataChan = dataChan;
        m_pUnbatcher = unbatcher;
        m_pDataStream = dataStream;
        m_pDataFifo = dataFifo;
    } catch (const std::exception& e) {
        if (dataChan)
            dataChan->stop();
        errlogPrintf("%s: ERROR creating DataChan for %s, dest %u: %s\n", kCtorLabel,
                     m_devName.c_str(), dest, e.what());
    } catch (...) {
        if (dataChan)
            dataChan->stop();
        errlogPrintf("%s: ERROR creating DataChan for %s, dest %u: unknown error\n", kCtorLabel,
                     m_devName.c_str(), dest);
    }
    std::fflush(stdout);
}

vexQuarnDev::~vexQuarnDev()
{
    // The receiver points back at this device: no frame may arrive once
    // the members below start to go.
    stopDataPath();
    m_pDataFifo.reset();
    m_pDataStream.reset();
    m_pUnbatcher.reset();
    m_pDataChan.reset();
    m_pQuarnLib.reset();
}

void vexQuarnDev::stopDataPath()
{
    // The watchdog processes records and reads registers: it goes first.
    if (m_pWatchdog)
        m_pWatchdog->stop();
    if (m_pDataChan)
        m_pDataChan->stop();
    if (m_pDataFifo)
        m_pDataFifo->stop();
}

void vexQuarnDev::stopAll()
{
    stopDataPath();
    if (m_pQuarnLib && m_pQuarnLib->m_pMarloRegChan)
        m_pQuarnLib->m_pMarloRegChan->stop();
}

bool vexQuarnDev::isConfigured(const char* label) const
{
    if (m_pQuarnLib)
        return true;
    errlogPrintf("%s error: %s VEX Dev not configured!\n", label, m_devName.c_str());
    return false;
}

vexQuarnDevPtr vexQuarnDev::QuarnFindByBoard(unsigned int board)
{
    return BoardRegistry::instance().find(board);
}

void vexQuarnDev::SetPauseHook(unsigned int board, vexQuarnLib::SleepFunction sleep)
{
    BoardRegistry::instance().setPauseHook(board, std::move(sleep));
}

void vexQuarnDev::ReleaseAll() noexcept
{
    try {
        std::vector<vexQuarnDevPtr> devices = BoardRegistry::instance().takeAll();
        for (const vexQuarnDevPtr& device : devices)
            if (device)
                device->stopAll();
        for (size_t board = devices.size(); board-- > 0;)
            devices[board].reset();
    } catch (const std::exception& e) {
        errlogPrintf("vexQuarnDev::ReleaseAll error: %s\n", e.what());
    } catch (...) {
        errlogPrintf("vexQuarnDev::ReleaseAll unknown error!\n");
    }
}

int vexQuarnDev::ShowReport(int level)
{
    if (level < 0)
        return 0;
    std::cout << "\tQuarn " << m_devName << " is installed on board " << m_board << " Lane "
              << m_lane << std::endl;
    if (level > 2 && m_pQuarnLib)
        m_pQuarnLib->showVariableList(level > 3);
    return 0;
}

int vexQuarnDev::setTriggerEnable(unsigned int triggerNum, bool fEnable)
{
    if (m_pQuarnLib)
        m_pQuarnLib->setTriggerEnable(triggerNum, fEnable);
    return 0;
}

bool vexQuarnDev::AddEventSink(const std::shared_ptr<EventSink>& sink)
{
    if (!sink)
        return false;
    std::lock_guard<std::mutex> guard(m_sinkLock);
    return addSinkLocked(sink);
}

bool vexQuarnDev::addSinkLocked(const std::shared_ptr<EventSink>& sink)
{
    const unsigned count = m_sinkCount.load(std::memory_order_relaxed);
    if (count >= kMaxEventSinks) {
        errlogPrintf("vexQuarnDev::AddEventSink error: board %u already has %u event sinks; "
                     "%s not added\n",
                     m_board, kMaxEventSinks, sink->sinkName());
        return false;
    }
    m_ownedSinks.push_back(sink);
    m_sinks[count] = sink.get();
    // The data thread may already be decoding: it sees the entry complete
    // once it sees the count that covers it.
    m_sinkCount.store(count + 1, std::memory_order_release);
    return true;
}

template <typename Call> void vexQuarnDev::toSinks(const char* what, Call call)
{
    const unsigned count = m_sinkCount.load(std::memory_order_acquire);
    for (unsigned i = 0; i < count; ++i) {
        EventSink& sink = *m_sinks[i];
        try {
            call(sink);
        } catch (const std::exception& e) {
            sinkFault(sink, what, e.what());
        } catch (...) {
            sinkFault(sink, what, "unknown exception");
        }
    }
}

void vexQuarnDev::sinkFault(const EventSink& sink, const char* what, const char* error)
{
    m_account.sinkFault();
    m_sinkFaultLog.print("vexQuarnDev::ProcessData error: board %u: event sink %s failed in %s: %s\n",
                         m_board, sink.sinkName(), what, error);
}

int vexQuarnDev::DumpVexVars(const char* pszFilePath, bool fWriteOnly, bool fForceRead)
{
    if (!isConfigured("vexQuarnDev::DumpVexVars"))
        return -1;
    return m_pQuarnLib->dumpVariables(pszFilePath, fWriteOnly, fForceRead, false);
}

int vexQuarnDev::SetVexVariable(const char* pszVarPath, double value)
{
    if (!isConfigured("vexQuarnDev::SetVexVariable"))
        return -1;
    return m_pQuarnLib->setVariable(pszVarPath, value) == 0 ? 0 : -1;
}

int vexQuarnDev::ShowVexVariable(const char* pszVarPath, int level)
{
    if (!isConfigured("vexQuarnDev::ShowVexVariable"))
        return -1;
    return m_pQuarnLib->showVariable(pszVarPath, level != 0);
}

int vexQuarnDev::vexLoadConfig(const char* pszFilename, double stepDelay)
{
    if (!isConfigured("vexQuarnDev::vexLoadConfig"))
        return -1;
    return m_pQuarnLib->LoadConfigFile(pszFilename, stepDelay);
}

void vexQuarnDev::requestDataCallbacks(void* pClientContext, DataCallback callbackFunction)
{
    m_pCallbackClient = pClientContext;
    m_CallbackClientFunc = callbackFunction;
}

void vexQuarnDev::cancelDataCallbacks()
{
    m_pCallbackClient = nullptr;
    m_CallbackClientFunc = nullptr;
}

void vexQuarnDev::ProcessData(DataCbInfo* /*pDataInfo*/, FramePtr pDataFrame)
{
    if (!pDataFrame) {
        if (DEBUG_VEX_QUARN_DEV > 2)
            std::printf("%s: NULL Dataframe!\n", kDecodeLabel);
        return;
    }
    const unsigned int channel = pDataFrame->getChannel();
    if (DEBUG_VEX_QUARN_DEV > 5)
        std::printf("%s: Dataframe chan %u\n", kDecodeLabel, channel);
    if (DEBUG_VEX_QUARN_DEV > 3) {
        size_t nBytes = 0;
        for (auto iter = pDataFrame->begin(), last = pDataFrame->end(); iter != last; ++iter)
            ++nBytes;
        std::printf("%s: Frame channel=%u, getPayload=%u, getSize()=%u, nBytes=%zu\n",
                    kDecodeLabel, channel, pDataFrame->getPayload(), pDataFrame->getSize(),
                    nBytes);
    }
    m_account.bytes(pDataFrame->getPayload());

    if (channel <= kHeaderChannelLast) {
        // A header always begins a new event; a header of the wrong size
        // leaves the event without a time of its own, so its data is dropped
        // rather than shown under the previous event's stamp.
        if (pDataFrame->getPayload() != kHeaderSize) {
            OpenEvent(EventDrop::BadHeader);
        } else {
            epicsTimeStamp tsCur;
            epicsTimeGetCurrent(&tsCur);
            int32_t i1 = 0;
            int32_t i2 = 0;
            auto iter = pDataFrame->begin();
            fromFrame(iter, 4, &i1);
            fromFrame(iter, 4, &i2);
            fromFrame(iter, 4, &m_tsFrame.nsec);
            fromFrame(iter, 4, &m_tsFrame.secPastEpoch);
            if (DEBUG_VEX_QUARN_DEV > 4) {
                char text[40];
                epicsTimeToStrftime(text, sizeof(text), kEventTimeFormat, &m_tsFrame);
                std::printf("%s: Channel %u, tsFrame %s, pulseId 0x%X, i1 %d, i2 %d\n",
                            kDecodeLabel, channel, text, m_tsFrame.nsec & kEventPulseIdMask, i1, i2);
                epicsTimeToStrftime(text, sizeof(text), kEventTimeFormat, &tsCur);
                std::printf("%s: Channel %u, tsCur %s, pulseId 0x%X\n", kDecodeLabel, channel,
                            text, tsCur.nsec & kEventPulseIdMask);
            }
            OpenEvent(EventDrop::None);
        }
    } else if (channel < kIntegralChannel) {
        if (!m_eventOpen)
            OpenEvent(EventDrop::BadHeader);   // data without its header
        if (EventUsable()) {
            const unsigned int signal = channel - kFirstWaveformChannel;
            toSinks("samples", [&](EventSink& sink) { sink.samples(signal, pDataFrame); });
        }
    } else if (channel == kIntegralChannel) {
        if (!m_eventOpen)
            OpenEvent(EventDrop::BadHeader);
        if (EventUsable())
            update_integrals(m_tsFrame, pDataFrame);
        CloseEvent(true);
    } else {
        // No channel of this board: foreign data spoils the event it came in.
        if (m_eventOpen)
            SpoilEvent(EventDrop::UnknownChannel);
        else
            m_account.dropped(EventDrop::UnknownChannel);
    }
    pDataFrame.reset();
}

void vexQuarnDev::ProcessFrameError(unsigned int channel, unsigned int error)
{
    // A header with an error code leaves its event without a time stamp:
    // the whole event goes. Any other sub-frame costs only itself: its
    // channel keeps what it showed, the rest of the event is decoded.
    if (channel <= kHeaderChannelLast || !m_eventOpen) {
        OpenEvent(EventDrop::ErrorCode);
    } else if (EventUsable()) {
        m_account.subFrameDropped(error);
    }
    if (channel == kIntegralChannel)
        CloseEvent(true);
}

void vexQuarnDev::OpenEvent(EventDrop spoiled)
{
    if (m_eventOpen)
        CloseEvent(false);
    m_eventOpen = true;
    m_eventDrop = spoiled;
    if (spoiled != EventDrop::None)
        return;
    const uint32_t pulseId = m_tsFrame.nsec & kEventPulseIdMask;
    m_account.pulseId(pulseId);
    toSinks("begin", [&](EventSink& sink) { sink.begin(m_tsFrame, pulseId); });
}

void vexQuarnDev::SpoilEvent(EventDrop reason)
{
    if (m_eventDrop == EventDrop::None)
        m_eventDrop = reason;
}

void vexQuarnDev::CloseEvent(bool complete)
{
    if (!m_eventOpen)
        return;
    if (complete && m_eventDrop == EventDrop::None) {
        const uint64_t counter = ++m_eventsPublished;
        toSinks("post", [counter](EventSink& sink) { sink.post(counter); });
        m_account.published();
    } else {
        toSinks("abandon", [](EventSink& sink) { sink.abandon(); });
        m_account.dropped(m_eventDrop == EventDrop::None ? EventDrop::BadBatch : m_eventDrop);
    }
    m_eventOpen = false;
    m_eventDrop = EventDrop::None;
}

long vexQuarnDev::update_integrals(epicsTimeStamp /*tcUpdate*/, FramePtr pDataFrame)
{
    if (!pDataFrame)
        return 0;
    if (DEBUG_VEX_QUARN_DEV > 3)
        std::printf("%s: Updating integrals\n", "update_integrals");
    auto iter = pDataFrame->begin();
    iter += kIntegralOffset;
    // One copy of all eight; bytes missing at the frame's end stay zero.
    int32_t values[VEX_QUARN_NUM_SIGNALS] = {};
    fromFrame(iter, sizeof(values), values);
    toSinks("integrals", [&values](EventSink& sink) { sink.integrals(values); });
    pDataFrame.reset();
    return 0;
}

EventCounts vexQuarnDev::GetEventCounts() const
{
    return m_account.snapshot(m_pUnbatcher ? m_pUnbatcher->droppedBatches() : 0);
}

EventHealth vexQuarnDev::SampleEventHealth()
{
    return m_account.sample(m_pUnbatcher ? m_pUnbatcher->droppedBatches() : 0, GetDataStatus());
}

EventHealth vexQuarnDev::GetEventHealth() const { return m_account.lastHealth(); }

bool vexQuarnDev::SetEventPvName(const char* pvName)
{
    if (GetEventPublisher())
        return false;
    EventPublisher* publisher = createEventPublisher(pvName);
    if (!publisher)
        return false;
    publisher->countsFrom([this] { return GetEventCounts(); });
    const std::shared_ptr<EventSink> sink(publisher);
    if (!AddEventSink(sink))
        return false;
    __atomic_store_n(&m_pEventPublisher, publisher, __ATOMIC_RELEASE);
    return true;
}

EventPublisher* vexQuarnDev::GetEventPublisher() const
{
    return __atomic_load_n(&m_pEventPublisher, __ATOMIC_ACQUIRE);
}

namespace {

// Registered once, at the first configuration. dbCore's own exit handler,
// registered later by iocInit, runs before it.
void vexQuarnDevAtExit(void*)
{
    vexQuarnDev::ReleaseAll();
}

const char* const kConfigName = "vexQuarnDevConfig";

}  // namespace

void vexQuarnDev::FollowIocLife()
{
    initHookRegister(followIocState);
}

int vexQuarnDev::Configure(int board, int lane, const char* szAddrMapPath, const char* szVexReg)
{
    if (!szAddrMapPath) {
        std::printf("Usage: %s board lane addrMapPath regPrefix\n", kConfigName);
        std::printf("Example: %s 0 0 marloAddrMap.txt Top\n", kConfigName);
        return -1;
    }
    if (board < 0 || board >= static_cast<int>(VEX_QUARN_MAX_BOARDS)) {
        errlogPrintf("%s error: board %d is outside 0 to %u, not configured\n", kConfigName, board,
                     VEX_QUARN_MAX_BOARDS - 1);
        std::fflush(stdout);
        return -1;
    }
    static std::once_flag registered;
    std::call_once(registered, [] { epicsAtExit(vexQuarnDevAtExit, nullptr); });
    const unsigned int slot = static_cast<unsigned int>(board);
    if (iocRunning && QuarnFindByBoard(slot)) {
        errlogPrintf("%s error: board %d is in use by the running IOC, not replaced\n", kConfigName,
                     board);
        std::fflush(stdout);
        return -1;
    }
    int status = 0;
    try {
        vexQuarnDevPtr earlier = BoardRegistry::instance().exchange(slot, vexQuarnDevPtr());
        if (earlier) {
            earlier->disconnect();
            // Records may keep the replaced device alive; its channels would
            // only compete with the new device's for the same destinations.
            earlier->stopAll();
            earlier.reset();
        }
        vexQuarnDevPtr device =
            vexQuarnDev::create(slot, static_cast<unsigned int>(lane), szAddrMapPath, szVexReg,
                                BoardRegistry::instance().pauseHook(slot));
        // A device that came up without what was asked of it stays in its
        // slot (as records expect), but the command reports the failure.
        const bool wantsLibrary = szVexReg && szVexReg[0] != '\0';
        if (lane < 0 || lane > 7 || (wantsLibrary && !device->GetQuarnLib()) ||
            !device->GetDataChan())
            status = -1;
        BoardRegistry::instance().exchange(slot, device);
    } catch (const std::exception& e) {
        errlogPrintf("%s error: board %d: %s\n", kConfigName, board, e.what());
        status = -1;
    } catch (...) {
        errlogPrintf("%s error: board %d: unknown error\n", kConfigName, board);
        status = -1;
    }
    std::fflush(stdout);
    return status;
}

int vexQuarnDevConfig(int board, int lane, const char* szAddrMapPath, const char* szVexReg)
{
    vexQuarnDev::Configure(board, lane, szAddrMapPath, szVexReg);
    return 0;
}

extern "C" {
epicsExportAddress(int, DEBUG_VEX_QUARN_DEV);
}
