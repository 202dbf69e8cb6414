#include "MarloBoard.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "SimError.h"
#include "SplitMix64.h"

namespace marlo {
namespace sim {

using quarn::hardware::driver::QueuePortPtr;
using quarn::interfaces::stream::FramePtr;
using quarn::interfaces::stream::Pool;

namespace {

const int64_t kEpicsEpochUnix = 631152000;      // 1990-01-01 00:00:00 UTC
const uint64_t kTimingFrameRate = 928571;       // timing frames per second
const uint64_t kRxClocksPerFrame = 200;

// Power-up values of the board's identity and status registers.
const uint32_t kBoardTempDegC8 = 0x2680;        // 38.5 degC in 8.8 fixed point
const uint32_t kSysMonTemperature = 0x2A3;      // a warm FPGA, 10-bit SysMon code
const uint32_t kAdcChipId = 0x93;
const uint32_t kAdcChipGrade = 0x20;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

uint64_t fnv1a(const std::string& text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace

MarloBoard::MarloBoard(unsigned board, unsigned lane, const AddressMap& map, const SimOptions& options)
    : board_(board),
      lane_(lane),
      options_(options),
      windows_(options.seed),
      builder_(options.samples, options.baseline),
      bootTime_(Clock::now()),
      bootWallTime_(std::chrono::system_clock::now()),
      regs_(map),
      timingSince_(bootTime_)
{
    SplitMix64 ids(options.seed ^ (uint64_t(board) << 56) ^ (uint64_t(lane) << 48));
    deviceDna_ = ids.next() & 0x00FFFFFFFFFFFFFFull;
    fdSerial_ = 0x0000000100000000ull | (ids.next() & 0xFFFFFFFFull);
    SplitMix64 hash(fnv1a(options.build));
    for (unsigned i = 0; i < sizeof(gitHash_); ++i)
        gitHash_[i] = static_cast<uint8_t>(hash.next());

    findRegisters();
    powerUp();
    for (const StuckBits& m : options_.masks) {
        Handle h = reg(m.path);
        if (h == RegisterFile::None)
            throw SimError("option 'mask': no register '" + m.path + "' in the address map");
        regs_.setStuckBits(h, m.bits);
    }
    regPool_ = Pool::create(4096);
    // Big enough for a whole batch, even with the largest header fault, so
    // that every batch is one contiguous buffer.
    uint32_t batchBuffer = (builder_.batchSize(EventBuilder::MaxHeaderBytes) + 4095u) & ~4095u;
    dataPool_ = Pool::create(batchBuffer);
    dataPool_->setPoolSize(options_.depth + 8);
    hookScratch_.reserve(hooks_.size());
}

MarloBoard::~MarloBoard()
{
    stop();
}

MarloBoard::Handle MarloBoard::regf(const char* fmt, unsigned index) const
{
    char path[256];
    snprintf(path, sizeof(path), fmt, index);
    return reg(path);
}

MarloBoard::Handle MarloBoard::mustFind(const std::string& path) const
{
    Handle h = reg(path);
    if (h == RegisterFile::None)
        throw SimError("no register '" + path + "' in the address map");
    return h;
}

bool MarloBoard::hasRegister(const std::string& path) const
{
    return reg(path) != RegisterFile::None;
}

void MarloBoard::findRegisters()
{
    const char* roots[2] = {"Top.AxiVersion", "Top.AxiPcieCore.AxiVersion"};
    for (unsigned i = 0; i < 2; ++i) {
        std::string r = roots[i];
        k_.upTime[i] = reg(r + ".UpTimeCnt");
        k_.fpgaVersion[i] = reg(r + ".FpgaVersion");
        k_.buildStamp[i] = reg(r + ".BuildStamp");
        k_.gitHash[i] = reg(r + ".GitHash");
        k_.deviceDna[i] = reg(r + ".DeviceDna");
        k_.deviceId[i] = reg(r + ".DeviceId");
        k_.fdSerial[i] = reg(r + ".FdSerial");
    }
    k_.rxLinkUp = reg("Top.TimingFrameRx.RxLinkUp");
    k_.clearRx = reg("Top.TimingFrameRx.ClearRxCounters");
    k_.rxDown = reg("Top.TimingFrameRx.RxDown");
    k_.rxLinkDownCnt = reg("Top.TimingFrameRx.RxLinkDownCnt");
    k_.sofCount = reg("Top.TimingFrameRx.sofCount");
    k_.eofCount = reg("Top.TimingFrameRx.eofCount");
    k_.fidCount = reg("Top.TimingFrameRx.FidCount");
    k_.rxClkCount = reg("Top.TimingFrameRx.RxClkCount");
    for (unsigned n = 0; n < 4; ++n) {
        k_.vexCountReset[n] = regf("Top.VexMon[%u].Ctrl.CountReset", n);
        k_.vexRxFrames[n] = regf("Top.VexMon[%u].Status.RxFrameCnt", n);
        k_.vexTxFrames[n] = regf("Top.VexMon[%u].Status.TxFrameCnt", n);
        k_.vexRxErrors[n] = regf("Top.VexMon[%u].Status.RxErrCnt", n);
        k_.vexTxErrors[n] = regf("Top.VexMon[%u].Status.TxErrCnt", n);
        k_.vexLinkUp[n] = regf("Top.VexMon[%u].Status.LinkUp", n);
        k_.dataCnt[n] = regf("Top.BatcherEventBuilder.DataCnt[%u]", n);
        k_.nullCnt[n] = regf("Top.BatcherEventBuilder.NullCnt[%u]", n);
        k_.dropCnt[n] = regf("Top.BatcherEventBuilder.TimeoutDropCnt[%u]", n);
    }
    k_.cntRst = reg("Top.BatcherEventBuilder.CntRst");
    k_.softRst = reg("Top.BatcherEventBuilder.SoftRst");
    k_.blowoff = reg("Top.BatcherEventBuilder.Blowoff");
    k_.transactionCnt = reg("Top.BatcherEventBuilder.TransactionCnt");
    for (unsigned n = 0; n < 8; ++n) {
        const char* teb = "Top.TriggerEventManager.TriggerEventBuffer[%u]";
        k_.masterEnable[n] = regf((std::string(teb) + ".MasterEnable").c_str(), n);
        k_.tebResetCounters[n] = regf((std::string(teb) + ".ResetCounters").c_str(), n);
        k_.l0Count[n] = regf((std::string(teb) + ".L0Count").c_str(), n);
        k_.l1Accept[n] = regf((std::string(teb) + ".L1AcceptCount").c_str(), n);
        k_.validCount[n] = regf((std::string(teb) + ".ValidCount").c_str(), n);
        k_.triggerCount[n] = regf((std::string(teb) + ".TriggerCount").c_str(), n);
        k_.integral[n] = regf("Top.Integrators.AdcIntegral[%u]", n);
    }
    const char* power[5] = {"AvccEn0", "AvccEn1", "A0p3V3En", "A1p3V3En", "Ap1V8En"};
    for (unsigned i = 0; i < 5; ++i)
        k_.power[i] = reg(std::string("Top.SystemRegs.") + power[i]);
    k_.pwrGood = reg("Top.SystemRegs.PwrGood");
    k_.adcReset = reg("Top.SystemRegs.AdcReset");
    for (unsigned a = 0; a < 4; ++a) {
        std::string readout = format("Top.AdcReadout[%u]", a);
        std::string config = format("Top.AdcConfig[%u]", a);
        for (unsigned l = 0; l < 8; ++l) {
            k_.delayA[a][l] = reg(readout + format(".DelayAdcALane[%u]", l));
            k_.delayB[a][l] = reg(readout + format(".DelayAdcBLane[%u]", l));
        }
        k_.dMode[a] = reg(readout + ".DMode");
        k_.invert[a] = reg(readout + ".Invert");
        k_.convert[a] = reg(readout + ".Convert");
        k_.reg0F[a] = reg(config + ".AdcReg_0x000F");
        k_.reg10[a] = reg(config + ".AdcReg_0x0010");
        k_.reg11[a] = reg(config + ".AdcReg_0x0011");
        k_.reg15[a] = reg(config + ".AdcReg_0x0015");
    }
    k_.testChannel = reg("Top.AdcPatternTester.Channel");
    k_.testPattern = reg("Top.AdcPatternTester.Pattern");
    k_.testRequest = reg("Top.AdcPatternTester.Request");
    k_.testSamples = reg("Top.AdcPatternTester.Samples");
    k_.testDone = reg("Top.AdcPatternTester.Done");
    k_.testFailed = reg("Top.AdcPatternTester.Failed");
    k_.testErrors = reg("Top.AdcPatternTester.ErrorCount");

    for (unsigned n = 0; n < 4; ++n)
        addHook(k_.vexCountReset[n], Hook::VexCountReset, n);
    addHook(k_.cntRst, Hook::BatcherCntRst);
    addHook(k_.softRst, Hook::BatcherSoftRst);
    addHook(k_.blowoff, Hook::Blowoff);
    for (unsigned n = 0; n < 8; ++n) {
        addHook(k_.masterEnable[n], Hook::MasterEnable, n);
        addHook(k_.tebResetCounters[n], Hook::TriggerResetCounters, n);
    }
    addHook(k_.clearRx, Hook::ClearRxCounters);
    addHook(k_.rxLinkUp, Hook::RxLinkUp);
    for (unsigned i = 0; i < 5; ++i)
        addHook(k_.power[i], Hook::PowerEnable, i);
    addHook(k_.testRequest, Hook::PatternRequest);
}

void MarloBoard::addHook(Handle h, Hook kind, unsigned index)
{
    if (h != RegisterFile::None)
        hooks_.push_back({h, kind, index});
}

void MarloBoard::powerUp()
{
    for (unsigned i = 0; i < 2; ++i) {
        setValue(k_.fpgaVersion[i], options_.fwVersion);
        if (k_.buildStamp[i] != RegisterFile::None)
            regs_.setText(k_.buildStamp[i], options_.build);
        if (k_.gitHash[i] != RegisterFile::None)
            regs_.setBytes(k_.gitHash[i], std::vector<uint8_t>(gitHash_, gitHash_ + sizeof(gitHash_)));
        setValue(k_.deviceDna[i], deviceDna_);
        setValue(k_.deviceId[i], DeviceId);
        setValue(k_.fdSerial[i], fdSerial_);
    }
    setValue(k_.rxLinkUp, 1);
    for (unsigned n = 0; n < 4; ++n)
        setValue(k_.vexLinkUp[n], 1);
    setValue(reg("Top.BatcherEventBuilder.NUM_SLAVES_G"), 4);
    setValue(reg("Top.BatcherEventBuilder.Timeout"), 156250);
    setValue(k_.testDone, 1);   // the tester idles with its last (no) test done
    for (unsigned a = 0; a < 4; ++a) {
        // Operating mode, as the firmware comes out of reset.
        setValue(k_.dMode[a], 3);
        setValue(k_.invert[a], 1);
        setValue(k_.convert[a], 3);
        setValue(regf("Top.AdcConfig[%u].AdcReg_0x0001", a), kAdcChipId);
        setValue(regf("Top.AdcConfig[%u].AdcReg_0x0002", a), kAdcChipGrade);
        setValue(k_.reg15[a], 1);
    }
    setValue(reg("Top.SystemRegs.BoardTemp"), kBoardTempDegC8);
    setValue(reg("Top.SystemRegs.HardwareRev"), 2);
    setValue(reg("Top.SystemRegs.SerialNumber"), fdSerial_);
    setValue(reg("Top.AxiSysMonUltraScale.Temperature"), kSysMonTemperature);
    for (unsigned c = 0; c < 8; ++c) {
        setValue(regf("Top.Integrators.Baseline[%u]", c), options_.baseline);
        setValue(regf("Top.Integrators.Gain[%u]", c), 1u << 14);   // 1.0
        setValue(regf("Top.WaveformBuffer[%u].Enable", c), 1);
        setValue(regf("Top.WaveformBuffer[%u].Samples", c), options_.samples & 0xFFFF);
        Handle scale = regf("Top.Integrators.Scale[%u]", c);
        double one = 1.0;
        uint64_t bits;
        std::memcpy(&bits, &one, sizeof(bits));
        setValue(scale, bits);
    }
    setValue(reg("Top.Integrators.IntegralLength"), options_.samples & 0xFFFF);
    for (unsigned n = 0; n < 4; ++n) {
        float vin = 12.0f, iin = 1.5f, pin = vin * iin;
        uint32_t bits;
        std::memcpy(&bits, &vin, 4);
        setValue(regf("Top.PowerMonitor[%u].Vin", n), bits);
        std::memcpy(&bits, &iin, 4);
        setValue(regf("Top.PowerMonitor[%u].Iin", n), bits);
        std::memcpy(&bits, &pin, 4);
        setValue(regf("Top.PowerMonitor[%u].Pin", n), bits);
    }
}

void MarloBoard::start()
{
    std::lock_guard<std::mutex> guard(mtx_);
    if (thread_.joinable() || stopping_)
        return;
    thread_ = std::thread([this] { run(); });
}

void MarloBoard::stop()
{
    {
        std::lock_guard<std::mutex> guard(mtx_);
        stopping_ = true;
        delayed_.clear();
    }
    wake_.notify_all();
    eventsSent_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void MarloBoard::attachRegisterPort(QueuePortPtr port)
{
    std::lock_guard<std::mutex> guard(mtx_);
    regPort_ = std::move(port);
}

void MarloBoard::attachDataPort(QueuePortPtr port)
{
    std::lock_guard<std::mutex> guard(mtx_);
    dataPort_ = std::move(port);
}

// --- register behaviour -----------------------------------------------------

template <typename Change>
void MarloBoard::writeWithHooks(uint64_t address, uint32_t size, Change change)
{
    hookScratch_.clear();
    for (size_t i = 0; i < hooks_.size(); ++i)
        if (regs_.overlaps(hooks_[i].reg, address, size))
            hookScratch_.emplace_back(i, regs_.get(hooks_[i].reg));
    change();
    for (const auto& touched : hookScratch_) {
        const WriteHook& hook = hooks_[touched.first];
        uint64_t after = regs_.get(hook.reg);
        if (after != touched.second)
            onChange(hook, touched.second, after);
    }
}

void MarloBoard::onChange(const WriteHook& hook, uint64_t before, uint64_t after)
{
    const Clock::time_point now = Clock::now();
    switch (hook.kind) {
    case Hook::VexCountReset:
        // Counters read 0 from the rising edge on and stay there while held.
        if (after) {
            setValue(k_.vexRxFrames[hook.index], 0);
            setValue(k_.vexTxFrames[hook.index], 0);
            setValue(k_.vexRxErrors[hook.index], 0);
            setValue(k_.vexTxErrors[hook.index], 0);
        }
        break;
    case Hook::BatcherCntRst:
        if (after) {
            for (unsigned n = 0; n < 4; ++n) {
                setValue(k_.dataCnt[n], 0);
                setValue(k_.nullCnt[n], 0);
                setValue(k_.dropCnt[n], 0);
            }
            setValue(k_.transactionCnt, 0);
        }
        break;
    case Hook::BatcherSoftRst:
        if (after)
            for (unsigned n = 0; n < 4; ++n)
                setValue(k_.dataCnt[n], 0);
        wake_.notify_all();
        break;
    case Hook::Blowoff:
    case Hook::MasterEnable:
        wake_.notify_all();
        break;
    case Hook::TriggerResetCounters:
        if (after) {
            setValue(k_.l0Count[hook.index], 0);
            setValue(k_.l1Accept[hook.index], 0);
            setValue(k_.validCount[hook.index], 0);
            setValue(k_.triggerCount[hook.index], 0);
        }
        break;
    case Hook::ClearRxCounters:
        clearTimingCounters(now);   // on both edges: counting restarts from 0 on release
        break;
    case Hook::RxLinkUp:
        // Only a firmware-side poke can change this read-only bit.
        setLink(after != 0, now);
        break;
    case Hook::PowerEnable: {
        uint64_t good = 0;
        for (unsigned i = 0; i < 5; ++i)
            good |= (value(k_.power[i]) & 1u) << i;
        setValue(k_.pwrGood, good);
        break;
    }
    case Hook::PatternRequest:
        if (!before && after)
            startPatternTest(now);
        break;
    }
}

uint64_t MarloBoard::timingFrames(Clock::time_point now) const
{
    if (value(k_.clearRx))
        return 0;
    if (faults_.linkDown)
        return timingBase_;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - timingSince_).count();
    if (ns < 0)
        ns = 0;
    return timingBase_ +
           static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * kTimingFrameRate) / 1000000000u);
}

void MarloBoard::clearTimingCounters(Clock::time_point now)
{
    timingBase_ = 0;
    timingSince_ = now;
    setValue(k_.rxDown, 0);
    setValue(k_.rxLinkDownCnt, 0);
    refresh(now);
}

void MarloBoard::setLink(bool up, Clock::time_point now)
{
    if (up == !faults_.linkDown) {
        setValue(k_.rxLinkUp, up ? 1 : 0);
        return;
    }
    if (up) {
        timingSince_ = now;
    } else {
        timingBase_ = timingFrames(now);
        setValue(k_.rxDown, 1);
        if (!value(k_.clearRx))
            bump(k_.rxLinkDownCnt);
    }
    faults_.linkDown = !up;
    setValue(k_.rxLinkUp, up ? 1 : 0);
    wake_.notify_all();
}

void MarloBoard::refresh(Clock::time_point now)
{
    uint64_t upSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - bootTime_).count();
    setValue(k_.upTime[0], upSeconds);
    setValue(k_.upTime[1], upSeconds);
    uint64_t frames = timingFrames(now);
    setValue(k_.sofCount, frames);
    setValue(k_.eofCount, frames);
    setValue(k_.fidCount, frames);
    setValue(k_.rxClkCount, frames * kRxClocksPerFrame);
    if (testPending_ && now >= testDoneAt_) {
        testPending_ = false;
        setValue(k_.testFailed, testFailed_ ? 1 : 0);
        setValue(k_.testErrors, testFailed_ ? std::max<uint64_t>(1, value(k_.testSamples)) : 0);
        setValue(k_.testDone, 1);
    }
}

bool MarloBoard::patternPasses(const char*& reason) const
{
    const uint64_t channel = value(k_.testChannel);
    const uint64_t pattern = value(k_.testPattern) & 0xFFFF;
    if (k_.testChannel == RegisterFile::None || channel >= LaneWindows::Channels) {
        reason = "no such channel";
        return false;
    }
    if (pattern == 0 || (pattern & (pattern - 1)) != 0) {
        reason = "the pattern has not exactly one bit set";
        return false;
    }
    for (Handle h : k_.power)
        if (h == RegisterFile::None || value(h) != 1) {
            reason = "ADC power is off";
            return false;
        }
    if (k_.adcReset == RegisterFile::None || value(k_.adcReset) != 0) {
        reason = "the ADCs are held in reset";
        return false;
    }
    const unsigned adc = static_cast<unsigned>(channel / 2);
    const Handle mode[] = {k_.dMode[adc], k_.invert[adc], k_.convert[adc], k_.reg0F[adc], k_.reg15[adc],
                           k_.reg10[adc], k_.reg11[adc]};
    for (Handle h : mode)
        if (h == RegisterFile::None) {
            reason = "the ADC's mode registers are missing from the map";
            return false;
        }
    if (value(k_.dMode[adc]) != 3 || value(k_.invert[adc]) != 0 || value(k_.convert[adc]) != 0 ||
        value(k_.reg0F[adc]) != 0x66 || value(k_.reg15[adc]) != 1) {
        reason = "the ADC is not in test mode";
        return false;
    }
    const uint64_t word = ((value(k_.reg10[adc]) & 0xFF) << 8) | (value(k_.reg11[adc]) & 0xFF);
    if (word != pattern) {
        reason = "the ADC's test word differs from the pattern";
        return false;
    }
    unsigned bit = 0;
    while (!((pattern >> bit) & 1u))
        ++bit;
    const unsigned lane = bit / 2;
    const Handle delay = channel % 2 == 0 ? k_.delayA[adc][lane] : k_.delayB[adc][lane];
    if (delay == RegisterFile::None) {
        reason = "the lane's delay register is missing from the map";
        return false;
    }
    if (!windows_.passes(static_cast<unsigned>(channel), lane, static_cast<unsigned>(value(delay)))) {
        reason = "the delay lies outside the lane's window";
        return false;
    }
    reason = "passed";
    return true;
}

void MarloBoard::startPatternTest(Clock::time_point now)
{
    const char* reason = "";
    testFailed_ = !patternPasses(reason);
    testPending_ = true;
    testDoneAt_ = now + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(options_.doneDelayMs));
    setValue(k_.testDone, 0);
    setValue(k_.testFailed, 0);
    setValue(k_.testErrors, 0);
    const uint64_t channel = value(k_.testChannel), pattern = value(k_.testPattern) & 0xFFFF;
    lastTest_ = format("channel %" PRIu64 " pattern 0x%04" PRIX64 ": %s", channel, pattern,
                       testFailed_ ? reason : "passed");
    refresh(now);   // a test of no duration is done at once
}

// --- register channel -------------------------------------------------------

void MarloBoard::onRegisterFrame(FramePtr frame)
{
    if (!frame)
        return;
    std::lock_guard<std::mutex> guard(mtx_);
    if (stopping_)
        return;
    if (faults_.silent) {
        ++counters_.ignoredRequests;
        return;
    }
    serveRequest(*frame, Clock::now());
}

void MarloBoard::serveRequest(quarn::interfaces::stream::Frame& frame, Clock::time_point now)
{
    KapRequest request;
    if (!KapCodec::decode(frame, request, dataScratch_)) {
        ++counters_.ignoredRequests;
        return;
    }
    ++counters_.registerRequests;
    if (!value(k_.vexCountReset[0]))
        bump(k_.vexRxFrames[0]);

    uint32_t status = kapwire::StatusOk;
    if (!request.wellFormed) {
        status = kapwire::StatusMalformed;
        if (!value(k_.vexCountReset[0]))
            bump(k_.vexRxErrors[0]);
    } else if (!regs_.mapped(request.header.address, request.header.size)) {
        status = kapwire::StatusDecodeError;
    } else if (faults_.regError) {
        status = faults_.regError;
    } else if (kapwire::answersData(request.header.opcode)) {
        refresh(now);
        dataScratch_.resize(request.header.size);
        regs_.busRead(request.header.address, request.header.size, dataScratch_.data());
    } else {
        writeWithHooks(request.header.address, request.header.size,
                       [&] { regs_.busWrite(request.header.address, request.header.size, dataScratch_.data()); });
    }
    if (request.wellFormed && request.header.opcode == kapwire::OpPost)
        return;   // posted writes get no answer
    if (status != kapwire::StatusOk)
        ++counters_.errorResponses;
    sendResponse(KapCodec::encode(*regPool_, request, status, dataScratch_.data()), now);
}

void MarloBoard::sendResponse(FramePtr frame, Clock::time_point now)
{
    if (faults_.regDrop && ++dropCounter_ % faults_.regDrop == 0) {
        ++counters_.responsesLost;
        return;
    }
    if (faults_.regDelayMs) {
        delayed_.emplace(now + std::chrono::milliseconds(faults_.regDelayMs),
                         PendingResponse{std::move(frame), regPort_});
        wake_.notify_all();
        return;
    }
    if (regPort_ && regPort_->push(std::move(frame))) {
        ++counters_.registerResponses;
        if (!value(k_.vexCountReset[0]))
            bump(k_.vexTxFrames[0]);
    } else {
        ++counters_.responsesLost;
    }
}

// --- firmware-side access -----------------------------------------------------

uint64_t MarloBoard::peek(const std::string& path)
{
    std::lock_guard<std::mutex> guard(mtx_);
    Handle h = mustFind(path);
    refresh(Clock::now());
    return regs_.get(h);
}

std::string MarloBoard::peekText(const std::string& path)
{
    std::lock_guard<std::mutex> guard(mtx_);
    Handle h = mustFind(path);
    refresh(Clock::now());
    std::vector<uint8_t> bytes = regs_.getBytes(h);
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\0'));
}

void MarloBoard::poke(const std::string& path, uint64_t v)
{
    std::lock_guard<std::mutex> guard(mtx_);
    Handle h = mustFind(path);
    const MapRecord& r = regs_.record(h);
    writeWithHooks(r.address, r.byteSpan(), [&] { regs_.set(h, v); });
}

// --- faults -------------------------------------------------------------------

const char* MarloBoard::faultNames()
{
    return "regDelay <ms>, regDrop <every n-th, 1 all>, regError <status>, dataError <code>, "
           "truncate <0/1>, headerSize <bytes, 0 normal>, link <1 up/0 down>, silent <0/1>, clear";
}

void MarloBoard::setFault(const std::string& name, int64_t v)
{
    auto range = [&](int64_t lo, int64_t hi, const char* what) {
        if (v < lo || v > hi)
            throw SimError("fault '" + name + "': bad value " + std::to_string(v) + " (" + what + ")");
    };
    std::lock_guard<std::mutex> guard(mtx_);
    const Clock::time_point now = Clock::now();
    if (name == "regDelay") {
        range(0, 60000, "milliseconds, 0 to 60000; 0 clears");
        faults_.regDelayMs = static_cast<uint32_t>(v);
    } else if (name == "regDrop") {
        range(0, 1000000000, "lose every n-th response, 1 all, 0 clears");
        faults_.regDrop = static_cast<uint32_t>(v);
        dropCounter_ = 0;
    } else if (name == "regError") {
        range(0, 0xFFFFFFFFll, "status code, 0 clears");
        faults_.regError = static_cast<uint32_t>(v);
    } else if (name == "dataError") {
        range(0, 255, "error code 1 to 255 on every sub-frame, 0 clears");
        faults_.data.error = static_cast<uint8_t>(v);
    } else if (name == "truncate") {
        range(0, 1, "1 truncates every batch, 0 clears");
        faults_.data.truncate = v != 0;
    } else if (name == "headerSize") {
        range(0, EventBuilder::MaxHeaderBytes, "bytes of the header sub-frame, 0 restores 32");
        faults_.data.headerSize = v == 0 ? EventBuilder::HeaderBytes : static_cast<uint32_t>(v);
    } else if (name == "link") {
        range(0, 1, "1 link up, 0 link down");
        setLink(v != 0, now);
    } else if (name == "silent") {
        range(0, 1, "1 silences the board, 0 clears");
        faults_.silent = v != 0;
        if (faults_.silent)
            delayed_.clear();
    } else if (name == "clear") {
        faults_.regDelayMs = faults_.regDrop = faults_.regError = 0;
        faults_.data = DataFaults();
        faults_.silent = false;
        setLink(true, now);
    } else {
        throw SimError("unknown fault '" + name + "' (known: " + faultNames() + ")");
    }
    wake_.notify_all();
}

BoardFaults MarloBoard::faults() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    return faults_;
}

BoardCounters MarloBoard::counters() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    return counters_;
}

bool MarloBoard::flowingLocked() const
{
    return k_.masterEnable[0] != RegisterFile::None && value(k_.masterEnable[0]) == 1 &&
           value(k_.blowoff) == 0 && value(k_.softRst) == 0 && !faults_.linkDown && !faults_.silent;
}

bool MarloBoard::eventsFlowing() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    return flowingLocked();
}

bool MarloBoard::waitEventsSent(uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mtx_);
    return eventsSent_.wait_for(lock, timeout, [&] { return counters_.eventsSent >= count || stopping_; }) &&
           counters_.eventsSent >= count;
}

// --- events ---------------------------------------------------------------------

MarloBoard::Clock::duration MarloBoard::schedule(uint64_t index) const
{
    // From the run's start, never accumulated: no drift over any run length.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(std::llround(double(index) * 1e9 / options_.rate))));
}

void MarloBoard::run()
{
    std::unique_lock<std::mutex> lock(mtx_);
    while (!stopping_) {
        Clock::time_point now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            PendingResponse pending = std::move(delayed_.begin()->second);
            delayed_.erase(delayed_.begin());
            if (pending.port && pending.port->push(std::move(pending.frame)))
                ++counters_.registerResponses;
            else
                ++counters_.responsesLost;
        }
        const bool flowing = flowingLocked();
        if (flowing && !running_) {
            running_ = true;
            runStart_ = now;
            runIndex_ = 0;
        } else if (!flowing) {
            running_ = false;
        }
        Clock::time_point wakeAt = now + std::chrono::seconds(1);
        if (running_) {
            Clock::time_point due = runStart_ + schedule(runIndex_ + 1);
            if (now - due > std::chrono::seconds(1)) {
                skipMissedTriggers(now);
                continue;
            }
            if (due <= now) {
                ++runIndex_;
                emitEvent(lock, due);
                continue;
            }
            wakeAt = std::min(wakeAt, due);
        }
        if (!delayed_.empty())
            wakeAt = std::min(wakeAt, delayed_.begin()->first);
        wake_.wait_until(lock, wakeAt);
    }
}

void MarloBoard::skipMissedTriggers(Clock::time_point now)
{
    // More than a second behind (a rate beyond what the generator makes, or
    // a stalled host): the triggers of that time are lost, as a trigger
    // FIFO overflows, and the schedule goes on from now. They keep their
    // event numbers, so pulse ids stay in step with time.
    const double elapsed = std::chrono::duration<double>(now - runStart_).count();
    const uint64_t current = static_cast<uint64_t>(elapsed * options_.rate);
    if (current <= runIndex_)
        return;
    const uint64_t missed = current - runIndex_;
    runIndex_ = current;
    eventNumber_ += missed;
    counters_.eventsGenerated += missed;
    counters_.eventsDropped += missed;
    if (!value(k_.cntRst))
        bump(k_.dropCnt[0], missed);
    if (!value(k_.tebResetCounters[0])) {
        bump(k_.l0Count[0], missed);
        bump(k_.triggerCount[0], missed);
    }
}

void MarloBoard::emitEvent(std::unique_lock<std::mutex>& lock, Clock::time_point due)
{
    EventInfo event;
    event.number = eventNumber_++;
    event.sequence = sequence_++;
    const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               bootWallTime_.time_since_epoch() + (due - bootTime_))
                               .count();
    event.seconds = static_cast<uint32_t>(wallNs / 1000000000 - kEpicsEpochUnix);
    event.nanoseconds = EventBuilder::stampPulseId(static_cast<uint32_t>(wallNs % 1000000000), event.number);
    if (!value(k_.tebResetCounters[0])) {
        bump(k_.l0Count[0]);
        bump(k_.l1Accept[0]);
        bump(k_.validCount[0]);
        bump(k_.triggerCount[0]);
    }
    const DataFaults faults = faults_.data;
    QueuePortPtr port = dataPort_;

    // The waveforms are computed without the lock: register traffic goes on.
    lock.unlock();
    int32_t integrals[EventBuilder::Channels];
    FramePtr frame = dataPool_->acceptReq(builder_.batchSize(faults.headerSize), false);
    uint32_t bytes;
    if (frame->bufferCount() == 1) {
        bytes = builder_.build(frame->buffer(0)->begin(), event, faults, integrals);
    } else {
        eventScratch_.resize(frame->getSize());
        bytes = builder_.build(eventScratch_.data(), event, faults, integrals);
        auto it = frame->beginWrite();
        quarn::interfaces::stream::toFrame(it, bytes, eventScratch_.data());
    }
    frame->setPayload(bytes);
    const bool sent = port && port->push(std::move(frame));
    lock.lock();

    ++counters_.eventsGenerated;   // with its fate, so that generated = sent + dropped at any time
    const bool countersHeld = value(k_.cntRst) != 0;
    if (sent) {
        ++counters_.eventsSent;
        if (!countersHeld) {
            if (!value(k_.softRst))
                bump(k_.dataCnt[0]);
            bump(k_.transactionCnt);
        }
        if (!value(k_.vexCountReset[1]))
            bump(k_.vexTxFrames[1]);
    } else {
        ++counters_.eventsDropped;
        if (!countersHeld)
            bump(k_.dropCnt[0]);
        if (!value(k_.vexCountReset[1]))
            bump(k_.vexTxErrors[1]);
    }
    for (unsigned c = 0; c < EventBuilder::Channels; ++c)
        setValue(k_.integral[c], static_cast<uint32_t>(integrals[c]));
    eventsSent_.notify_all();
}

// --- identity and report --------------------------------------------------------------

void MarloBoard::fillVersionBlock(AxiVersionBlock& block) const
{
    std::memset(&block, 0, sizeof(block));
    block.firmwareVersion = options_.fwVersion;
    block.upTimeCount = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - bootTime_).count());
    std::memcpy(block.fdValue, &fdSerial_, sizeof(block.fdValue));
    block.deviceId = DeviceId;
    for (unsigned i = 0; i < sizeof(gitHash_); ++i)
        snprintf(block.gitHash + 2 * i, 3, "%02x", gitHash_[sizeof(gitHash_) - 1 - i]);
    std::memcpy(block.dnaValue, &deviceDna_, sizeof(deviceDna_));
    std::strncpy(block.buildString, options_.build.c_str(), sizeof(block.buildString) - 1);
}

std::string MarloBoard::report(int level)
{
    std::lock_guard<std::mutex> guard(mtx_);
    refresh(Clock::now());
    std::ostringstream s;
    const bool flowing = flowingLocked();
    s << "  registers: " << regs_.size() << " on " << options_.memBase << "; requests "
      << counters_.registerRequests << ", responses " << counters_.registerResponses << ", error responses "
      << counters_.errorResponses << ", lost " << counters_.responsesLost << ", ignored "
      << counters_.ignoredRequests << "\n";
    s << "  events: " << options_.rate << " Hz, " << options_.samples << " samples, baseline "
      << options_.baseline << "; " << (flowing ? "flowing" : "stopped") << "; generated "
      << counters_.eventsGenerated << ", sent " << counters_.eventsSent << ", dropped " << counters_.eventsDropped
      << "\n";
    s << "  trigger 0: " << (value(k_.masterEnable[0]) ? "enabled" : "disabled") << "; event builder: "
      << (value(k_.blowoff) ? "blown off" : "passing") << (value(k_.softRst) ? ", held in reset" : "")
      << "; DataCnt[0] " << value(k_.dataCnt[0]) << "\n";
    s << "  timing link: " << (faults_.linkDown ? "down" : "up") << "\n";
    std::vector<std::string> active;
    if (faults_.regDelayMs)
        active.push_back("regDelay " + std::to_string(faults_.regDelayMs) + " ms");
    if (faults_.regDrop)
        active.push_back("regDrop every " + std::to_string(faults_.regDrop));
    if (faults_.regError)
        active.push_back(format("regError 0x%X", faults_.regError));
    if (faults_.data.error)
        active.push_back(format("dataError 0x%02X", faults_.data.error));
    if (faults_.data.truncate)
        active.push_back("truncate");
    if (faults_.data.headerSize != EventBuilder::HeaderBytes)
        active.push_back("headerSize " + std::to_string(faults_.data.headerSize));
    if (faults_.linkDown)
        active.push_back("link down");
    if (faults_.silent)
        active.push_back("silent");
    s << "  faults: ";
    if (active.empty())
        s << "none";
    for (size_t i = 0; i < active.size(); ++i)
        s << (i ? ", " : "") << active[i];
    s << "\n";
    s << "  pattern tester: " << (testPending_ ? "testing" : "idle") << "; last test " << lastTest_ << "\n";
    if (level >= 1) {
        s << "  lane windows (seed " << options_.seed << "), delay 0 to 31, '#' passes:\n";
        for (unsigned ch = 0; ch < LaneWindows::Channels; ++ch) {
            for (unsigned lane = 0; lane < LaneWindows::LanesPerChannel; ++lane) {
                const uint32_t mask = windows_.passMask(ch, lane);
                const int expected = windows_.expectedDelay(ch, lane);
                const Handle delayReg = ch % 2 == 0 ? k_.delayA[ch / 2][lane] : k_.delayB[ch / 2][lane];
                s << format("    ch %u lane %u  %s  ", ch, lane, LaneWindows::picture(mask).c_str());
                if (expected == LaneWindows::Failed)
                    s << "expected FAILED  ";
                else
                    s << format("expected %2d      ", expected);
                if (delayReg != RegisterFile::None)
                    s << format("delay now %2" PRIu64, value(delayReg));
                s << "\n";
            }
        }
    }
    return s.str();
}

}  // namespace sim
}  // namespace marlo
