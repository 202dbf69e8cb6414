// The simulated board's registers: finding the ones with behaviour, their
// power-up values, what a write to them does, the register channel that
// serves requests, the injectable faults and the card's version block.
#include "MarloBoard.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "FormatText.h"
#include "SimError.h"
#include "SplitMix64.h"

namespace marlo {
namespace sim {

using quarn::hardware::driver::QueuePortPtr;
using quarn::interfaces::stream::FramePtr;
using quarn::interfaces::stream::Pool;

namespace {

// Power-up values of the board's identity and status registers.
const uint32_t kBoardTempDegC8 = 0x2680;        // 38.5 degC in 8.8 fixed point
const uint32_t kSysMonTemperature = 0x2A3;      // a warm FPGA, 10-bit SysMon code
const uint32_t kAdcChipId = 0x93;
const uint32_t kAdcChipGrade = 0x20;

// 64-bit FNV-1a: each byte is XORed in first and the product taken after, modulo 2^64. The loop
// variable is unsigned char so that bytes above 127 are not sign-extended into the upper bits of
// h.
uint64_t fnv1a(const std::string& text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace

// The order of the body matters: the ids and the git hash are drawn first because powerUp writes
// them into registers, and findRegisters must run before powerUp because it fills the handles that
// powerUp uses. Throws SimError when a mask option names a register that the map lacks.
MarloBoard::MarloBoard(unsigned board, unsigned lane, const AddressMap& map, const SimOptions& options)
    : board_(board),
      lane_(lane),
      options_(options),
      windows_(options.seed),
      builder_(options.samples, options.baseline),
      bootTime_(Clock::now()),
      bootWallTime_(std::chrono::system_clock::now()),
      regs_(map),
      timing_(bootTime_)
{
    // Board and lane are mixed into the top of the seed, so two boards or lanes with one seed
    // still draw different ids, while the same three values give the same ids again. Board 1, lane
    // 2 flips bits 56 and 49. The order of the two draws below is part of that result.
    SplitMix64 ids(options.seed ^ (uint64_t(board) << 56) ^ (uint64_t(lane) << 48));
    deviceDna_ = ids.next() & 0x00FFFFFFFFFFFFFFull;
    // Bit 32 is set whatever is drawn, so the serial number is never 0.
    fdSerial_ = 0x0000000100000000ull | (ids.next() & 0xFFFFFFFFull);
    // Seeded from the build text alone, so boards with the same build string show the same git
    // hash whatever their seed, board or lane.
    SplitMix64 hash(fnv1a(options.build));
    for (unsigned i = 0; i < sizeof(gitHash_); ++i)
        gitHash_[i] = static_cast<uint8_t>(hash.next());

    findRegisters();
    powerUp();
    // Unlike the registers looked up in findRegisters, which may be absent, a path given by the
    // user must exist: a misspelt one stops the construction instead of being ignored.
    for (const StuckBits& m : options_.masks) {
        Handle h = reg(m.path);
        if (h == RegisterFile::None)
            throw SimError("option 'mask': no register '" + m.path + "' in the address map");
        regs_.setStuckBits(h, m.bits);
    }
    regPool_ = Pool::create(4096);
    // Big enough for a whole batch, even with the largest header fault, so
    // that every batch is one contiguous buffer. One pool per building
    // thread: its buffers come back to the thread that wrote them last,
    // whose cache may still hold them.
    const uint32_t batchBuffer = (builder_.batchSize(EventBuilder::MaxHeaderBytes) + 4095u) & ~4095u;
    // One per build thread, and the schedule thread's own last.
    buildContexts_.resize(options_.buildThreads == 1 ? 1 : options_.buildThreads + 1);
    for (BuildContext& context : buildContexts_) {
        context.pool = Pool::create(batchBuffer);
        // The host's ring, the batches in flight and a few the host holds.
        context.pool->setPoolSize(options_.depth + inFlightLimit() + 8);
    }
    // writeWithHooks puts at most one entry per hook into this list, so with this capacity it does
    // not allocate while serving a write.
    hookScratch_.reserve(hooks_.size());
    finished_.resize(inFlightLimit());
}

// The threads run on this object's members, so they have to be joined before the members are
// destroyed.
MarloBoard::~MarloBoard()
{
    stop();
}

// Looks up a path with one "%u" in it. The result is None when the map has no such register, and
// it is for the caller to cope with that; a path longer than 255 characters is cut before the
// lookup.
MarloBoard::Handle MarloBoard::regf(const char* fmt, unsigned index) const
{
    char path[256];
    snprintf(path, sizeof(path), fmt, index);
    return reg(path);
}

// For paths that come from a caller, where a missing register is an error to report; board
// behaviour uses reg and regf instead, which return None.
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
    // The registers with board behaviour, block by block: a block's
    // instances (the path prefix of each copy of it) and its fields. A
    // field's handles hold one per instance, or `count` per instance for a
    // field indexed itself ("%u" in its name). A register the map lacks
    // keeps the handle None.
    struct Field {
        // Used as a printf format with the index k as its argument. A name without "%u" ignores
        // the argument, so plain and indexed fields share one loop.
        const char* name;
        // Points at the first of instances * count consecutive handles; the loop below writes that
        // many without checking, so a new row needs an array at least that large.
        Handle* handles;
        unsigned count = 1;
    };
    struct Block {
        std::vector<std::string> instances;
        std::vector<Field> fields;
    };
    // Expands a numbered path into its prefixes: "Top.VexMon[%u]." with 4 gives "Top.VexMon[0]."
    // to "Top.VexMon[3].".
    const auto indexed = [](const char* format, unsigned count) {
        std::vector<std::string> prefixes;
        for (unsigned i = 0; i < count; ++i)
            prefixes.push_back(formatText(format, i));
        return prefixes;
    };
    RegisterHandles& h = handles_;
    const Block blocks[] = {
        // The board's identity and the card's, the same registers.
        {{"Top.AxiVersion.", "Top.AxiPcieCore.AxiVersion."},
         {{"UpTimeCnt", h.upTime}, {"FpgaVersion", h.fpgaVersion}, {"BuildStamp", h.buildStamp},
          {"GitHash", h.gitHash}, {"DeviceDna", h.deviceDna}, {"DeviceId", h.deviceId},
          {"FdSerial", h.fdSerial}}},
        {{"Top.TimingFrameRx."},
         {{"RxLinkUp", &h.rxLinkUp}, {"ClearRxCounters", &h.clearRx}, {"RxDown", &h.rxDown},
          {"RxLinkDownCnt", &h.rxLinkDownCnt}, {"sofCount", &h.sofCount}, {"eofCount", &h.eofCount},
          {"FidCount", &h.fidCount}, {"RxClkCount", &h.rxClkCount}}},
        {indexed("Top.VexMon[%u].", 4),
         {{"Ctrl.CountReset", h.vexCountReset}, {"Status.RxFrameCnt", h.vexRxFrames},
          {"Status.TxFrameCnt", h.vexTxFrames}, {"Status.RxErrCnt", h.vexRxErrors},
          {"Status.TxErrCnt", h.vexTxErrors}, {"Status.LinkUp", h.vexLinkUp}}},
        {{"Top.BatcherEventBuilder."},
         {{"DataCnt[%u]", h.dataCnt, 4}, {"NullCnt[%u]", h.nullCnt, 4},
          {"TimeoutDropCnt[%u]", h.dropCnt, 4}, {"CntRst", &h.cntRst}, {"SoftRst", &h.softRst},
          {"Blowoff", &h.blowoff}, {"TransactionCnt", &h.transactionCnt}}},
        {indexed("Top.TriggerEventManager.TriggerEventBuffer[%u].", 8),
         {{"MasterEnable", h.masterEnable}, {"ResetCounters", h.tebResetCounters},
          {"L0Count", h.l0Count}, {"L1AcceptCount", h.l1Accept}, {"ValidCount", h.validCount},
          {"TriggerCount", h.triggerCount}}},
        {{"Top.Integrators."}, {{"AdcIntegral[%u]", h.integral, 8}}},
        {{"Top.SystemRegs."},
         {{"AvccEn0", &h.power[0]}, {"AvccEn1", &h.power[1]}, {"A0p3V3En", &h.power[2]},
          {"A1p3V3En", &h.power[3]}, {"Ap1V8En", &h.power[4]}, {"PwrGood", &h.pwrGood},
          {"AdcReset", &h.adcReset}}},
        {indexed("Top.AdcReadout[%u].", 4),
         {{"DelayAdcALane[%u]", &h.delayA[0][0], 8}, {"DelayAdcBLane[%u]", &h.delayB[0][0], 8},
          {"DMode", h.dMode}, {"Invert", h.invert}, {"Convert", h.convert}}},
        {indexed("Top.AdcConfig[%u].", 4),
         {{"AdcReg_0x000F", h.reg0F}, {"AdcReg_0x0010", h.reg10}, {"AdcReg_0x0011", h.reg11},
          {"AdcReg_0x0015", h.reg15}}},
        {{"Top.AdcPatternTester."},
         {{"Channel", &h.testChannel}, {"Pattern", &h.testPattern}, {"Request", &h.testRequest},
          {"Samples", &h.testSamples}, {"Done", &h.testDone}, {"Failed", &h.testFailed},
          {"ErrorCount", &h.testErrors}}},
    };
    // Handles are stored instance by instance: entry i * count + k is index k of instance i. For
    // DelayAdcALane, instance 2 and lane 3 give 2 * 8 + 3 = 19, which is delayA[2][3] in rows of
    // eight, as patternInputs reads it.
    for (const Block& block : blocks)
        for (size_t i = 0; i < block.instances.size(); ++i)
            for (const Field& field : block.fields)
                for (unsigned k = 0; k < field.count; ++k)
                    field.handles[i * field.count + k] =
                        reg(block.instances[i] + formatText(field.name, k));

    // Only registers hooked here trigger onChange when written. The order also counts: when one
    // write touches several of them, writeWithHooks runs their behaviour in the order of this
    // list.
    for (unsigned n = 0; n < 4; ++n)
        addHook(handles_.vexCountReset[n], Hook::VexCountReset, n);
    addHook(handles_.cntRst, Hook::BatcherCntRst);
    addHook(handles_.softRst, Hook::BatcherSoftRst);
    addHook(handles_.blowoff, Hook::Blowoff);
    for (unsigned n = 0; n < 8; ++n) {
        addHook(handles_.masterEnable[n], Hook::MasterEnable, n);
        addHook(handles_.tebResetCounters[n], Hook::TriggerResetCounters, n);
    }
    addHook(handles_.clearRx, Hook::ClearRxCounters);
    addHook(handles_.rxLinkUp, Hook::RxLinkUp);
    for (unsigned i = 0; i < 5; ++i)
        addHook(handles_.power[i], Hook::PowerEnable, i);
    addHook(handles_.testRequest, Hook::PatternRequest);
}

// A register absent from the map gets no hook, so the board runs without that behaviour. The index
// tells onChange which instance was written.
void MarloBoard::addHook(Handle h, Hook kind, unsigned index)
{
    if (h != RegisterFile::None)
        hooks_.push_back({h, kind, index});
}

void MarloBoard::powerUp()
{
    for (unsigned i = 0; i < 2; ++i) {
        setValue(handles_.fpgaVersion[i], options_.fwVersion);
        if (handles_.buildStamp[i] != RegisterFile::None)
            regs_.setText(handles_.buildStamp[i], options_.build);
        if (handles_.gitHash[i] != RegisterFile::None)
            regs_.setBytes(handles_.gitHash[i], std::vector<uint8_t>(gitHash_, gitHash_ + sizeof(gitHash_)));
        setValue(handles_.deviceDna[i], deviceDna_);
        setValue(handles_.deviceId[i], DeviceId);
        setValue(handles_.fdSerial[i], fdSerial_);
    }
    setValue(handles_.rxLinkUp, 1);
    for (unsigned n = 0; n < 4; ++n)
        setValue(handles_.vexLinkUp[n], 1);
    setValue(reg("Top.BatcherEventBuilder.NUM_SLAVES_G"), 4);
    setValue(reg("Top.BatcherEventBuilder.Timeout"), 156250);
    setValue(handles_.testDone, 1);   // the tester idles with its last (no) test done
    for (unsigned a = 0; a < 4; ++a) {
        // Operating mode, as the firmware comes out of reset.
        setValue(handles_.dMode[a], 3);
        setValue(handles_.invert[a], 1);
        setValue(handles_.convert[a], 3);
        setValue(regf("Top.AdcConfig[%u].AdcReg_0x0001", a), kAdcChipId);
        setValue(regf("Top.AdcConfig[%u].AdcReg_0x0002", a), kAdcChipGrade);
        setValue(handles_.reg15[a], 1);
    }
    setValue(reg("Top.SystemRegs.BoardTemp"), kBoardTempDegC8);
    setValue(reg("Top.SystemRegs.HardwareRev"), 2);
    setValue(reg("Top.SystemRegs.SerialNumber"), fdSerial_);
    setValue(reg("Top.AxiSysMonUltraScale.Temperature"), kSysMonTemperature);
    for (unsigned c = 0; c < 8; ++c) {
        setValue(regf("Top.Integrators.Baseline[%u]", c), options_.baseline);
        setValue(regf("Top.Integrators.Gain[%u]", c), 1u << 14);   // 1.0
        setValue(regf("Top.WaveformBuffer[%u].Enable", c), 1);
        // Just the low 16 bits are shown: 70000 samples read back as 4464, though the waveforms
        // are still built with the full number.
        setValue(regf("Top.WaveformBuffer[%u].Samples", c), options_.samples & 0xFFFF);
        Handle scale = regf("Top.Integrators.Scale[%u]", c);
        double one = 1.0;
        uint64_t bits;
        // The register holds the bit pattern of the double, 0x3FF0000000000000 for 1.0; assigning
        // the number itself would store the integer 1.
        std::memcpy(&bits, &one, sizeof(bits));
        setValue(scale, bits);
    }
    setValue(reg("Top.Integrators.IntegralLength"), options_.samples & 0xFFFF);
    for (unsigned n = 0; n < 4; ++n) {
        // The monitors report IEEE single-precision bit patterns, hence the copies through bits:
        // 12.0 becomes 0x41400000, and the power, 12.0 * 1.5 = 18.0, becomes 0x41900000.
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

// Does nothing when the board already runs or once stop has been called, so a stopped board cannot
// be started again. With buildThreads at 1 no build threads are made and the board thread is
// alone; with 4 there are four, numbered 1 to 4, besides the board thread.
void MarloBoard::start()
{
    std::lock_guard<std::mutex> guard(mtx_);
    if (thread_.joinable() || stopping_)
        return;
    if (options_.buildThreads > 1)
        for (unsigned k = 1; k <= options_.buildThreads; ++k)
            builders_.emplace_back([this, k] { buildLoop(k); });
    thread_ = std::thread([this] { run(); });
}

// May be called more than once, and from one of the board's own threads: the id checks keep a
// thread from joining itself. Responses still waiting for their delay are discarded.
void MarloBoard::stop()
{
    {
        // The flag is set under the lock so that a waiter cannot miss it between its check and its
        // wait. The lock is released before the joins, because a thread that needs it to finish
        // could otherwise never end.
        std::lock_guard<std::mutex> guard(mtx_);
        stopping_ = true;
        delayed_.clear();
    }
    wake_.notify_all();
    buildWork_.notify_all();
    eventsSent_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    // The board thread has gone, so no job is queued any more: the build
    // threads finish and deliver the ones they hold, then end.
    for (std::thread& builder : builders_)
        if (builder.joinable() && builder.get_id() != std::this_thread::get_id())
            builder.join();
}

// Replaces the port for later responses. Ones already delayed keep the port they were queued with,
// and while the port is null responses count as lost.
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
    // Values are taken before the change, for the hooked registers the write overlaps, and
    // compared afterwards. Behaviour thus follows a change of value, not the write itself: writing
    // 1 over 1 does nothing. The hooks run only after the whole write is in place, so one spanning
    // several registers is seen complete.
    hookScratch_.clear();
    for (size_t i = 0; i < hooks_.size(); ++i)
        if (regs_.overlaps(hooks_[i].reg, address, size))
            hookScratch_.emplace_back(i, regs_.get(hooks_[i].reg));
    change();
    // onChange must not lead back into writeWithHooks, which would clear this list while it is
    // being walked; it sets registers through setValue instead.
    for (const auto& touched : hookScratch_) {
        const WriteHook& hook = hooks_[touched.first];
        uint64_t after = regs_.get(hook.reg);
        if (after != touched.second)
            onChange(hook, touched.second, after);
    }
}

// Runs with mtx_ held, from a bus write or a poke, and only when the value differs. Most cases
// look at the new value alone; the pattern request also needs the old one to find a rising edge.
void MarloBoard::onChange(const WriteHook& hook, uint64_t before, uint64_t after)
{
    const Clock::time_point now = Clock::now();
    switch (hook.kind) {
    case Hook::VexCountReset:
        // Counters read 0 from the rising edge on and stay there while held.
        if (after)
            clearCounters({handles_.vexRxFrames[hook.index], handles_.vexTxFrames[hook.index],
                           handles_.vexRxErrors[hook.index], handles_.vexTxErrors[hook.index]});
        break;
    case Hook::BatcherCntRst:
        if (after) {
            for (unsigned n = 0; n < 4; ++n)
                clearCounters({handles_.dataCnt[n], handles_.nullCnt[n], handles_.dropCnt[n]});
            clearCounters({handles_.transactionCnt});
        }
        break;
    // Zeroes the data counters only, where CntRst also clears the null, drop and transaction
    // counters. The wake comes on release as well as on assertion.
    case Hook::BatcherSoftRst:
        if (after)
            for (unsigned n = 0; n < 4; ++n)
                setValue(handles_.dataCnt[n], 0);
        wake_.notify_all();
        break;
    case Hook::Blowoff:
    case Hook::MasterEnable:
        wake_.notify_all();
        break;
    case Hook::TriggerResetCounters:
        if (after)
            clearCounters({handles_.l0Count[hook.index], handles_.l1Accept[hook.index],
                           handles_.validCount[hook.index], handles_.triggerCount[hook.index]});
        break;
    case Hook::ClearRxCounters:
        clearTimingCounters(now);   // on both edges: counting restarts from 0 on release
        break;
    case Hook::RxLinkUp:
        // Only a firmware-side poke can change this read-only bit.
        setLink(after != 0, now);
        break;
    // PwrGood is rebuilt from all five enables instead of patching one bit: bit i follows bit 0 of
    // enable i. With enables 0 and 3 on, it reads 1 + 8 = 9.
    case Hook::PowerEnable: {
        uint64_t good = 0;
        for (unsigned i = 0; i < 5; ++i)
            good |= (value(handles_.power[i]) & 1u) << i;
        setValue(handles_.pwrGood, good);
        break;
    }
    // A test starts only on going from zero to nonzero. Clearing the request, or changing it from
    // 1 to 2, starts nothing, so software has to write 0 before asking again.
    case Hook::PatternRequest:
        if (!before && after)
            startPatternTest(now);
        break;
    }
}

void MarloBoard::clearCounters(std::initializer_list<Handle> counters)
{
    for (Handle counter : counters)
        setValue(counter, 0);
}

// The frame counters are derived from timing_, so it is cleared first and refresh then publishes
// the new counts; the other way round the old ones would stay in the registers. The two link-loss
// registers are stored values and are zeroed directly.
void MarloBoard::clearTimingCounters(Clock::time_point now)
{
    timing_.clear(now);
    setValue(handles_.rxDown, 0);
    setValue(handles_.rxLinkDownCnt, 0);
    refresh(now);
}

// Shared by the link fault and by a poke of RxLinkUp. A loss sets RxDown, which stays set when the
// link returns, until clearTimingCounters zeroes it. While ClearRxCounters is held, a loss still
// sets RxDown but is not counted.
void MarloBoard::setLink(bool up, Clock::time_point now)
{
    const bool clearHeld = value(handles_.clearRx) != 0;
    if (timing_.setLink(up, now, clearHeld)) {
        if (!up) {
            setValue(handles_.rxDown, 1);
            if (!clearHeld)
                bump(handles_.rxLinkDownCnt);
        }
        wake_.notify_all();
    }
    // Written in either case, since a call from setFault comes without any write to the register.
    setValue(handles_.rxLinkUp, up ? 1 : 0);
}

// Registers that depend on time are not ticked in the background but computed here, so it has to
// run before they are read. It also completes a pending pattern test: Done rises at the first
// refresh at or after the due time.
void MarloBoard::refresh(Clock::time_point now)
{
    uint64_t upSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - bootTime_).count();
    setValue(handles_.upTime[0], upSeconds);
    setValue(handles_.upTime[1], upSeconds);
    const uint64_t frames = timing_.frames(now, value(handles_.clearRx) != 0);
    setValue(handles_.sofCount, frames);
    setValue(handles_.eofCount, frames);
    setValue(handles_.fidCount, frames);
    setValue(handles_.rxClkCount, frames * TimingReceiver::RxClocksPerFrame);
    if (testPending_ && now >= testDoneAt_) {
        testPending_ = false;
        setValue(handles_.testFailed, testFailed_ ? 1 : 0);
        // A failed test reports as many errors as Samples asked for, but at least one: Samples 500
        // gives 500 and Samples 0 gives 1, so a failure never shows a count of zero.
        setValue(handles_.testErrors, testFailed_ ? std::max<uint64_t>(1, value(handles_.testSamples)) : 0);
        setValue(handles_.testDone, 1);
    }
}

// Gathers all that the verdict depends on at one moment, under the caller's lock. A register
// missing from the map is passed as nullopt, which keeps it apart from one that reads 0.
PatternTesterInputs MarloBoard::patternInputs() const
{
    auto read = [this](Handle h) -> PatternTesterInputs::Value {
        if (h == RegisterFile::None)
            return std::nullopt;
        return regs_.get(h);
    };
    PatternTesterInputs in;
    in.channel = read(handles_.testChannel);
    in.pattern = read(handles_.testPattern);
    for (unsigned i = 0; i < PatternTesterInputs::PowerRails; ++i)
        in.power[i] = read(handles_.power[i]);
    in.adcReset = read(handles_.adcReset);
    for (unsigned a = 0; a < PatternTesterInputs::Adcs; ++a) {
        PatternTesterInputs::Adc& adc = in.adc[a];
        adc.dMode = read(handles_.dMode[a]);
        adc.invert = read(handles_.invert[a]);
        adc.convert = read(handles_.convert[a]);
        adc.reg0F = read(handles_.reg0F[a]);
        adc.reg10 = read(handles_.reg10[a]);
        adc.reg11 = read(handles_.reg11[a]);
        adc.reg15 = read(handles_.reg15[a]);
        for (unsigned l = 0; l < PatternTesterInputs::LanesPerAdc; ++l) {
            adc.delayA[l] = read(handles_.delayA[a][l]);
            adc.delayB[l] = read(handles_.delayB[a][l]);
        }
    }
    return in;
}

// The verdict is reached at the request and only its publication is delayed, so changing delays or
// power while the test is pending does not alter the result. Until then Done, Failed and
// ErrorCount read 0. A new request during that time replaces the verdict and restarts the delay.
void MarloBoard::startPatternTest(Clock::time_point now)
{
    const PatternVerdict verdict = judgePatternTest(patternInputs(), windows_);
    const char* reason = verdict.reason;
    testFailed_ = !verdict.passed;
    testPending_ = true;
    // The delay is a floating-point number of milliseconds, so fractions work: 0.5 becomes 500
    // microseconds. The cast is needed because a duration in double does not convert implicitly to
    // the clock's integer ticks.
    testDoneAt_ = now + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(options_.doneDelayMs));
    setValue(handles_.testDone, 0);
    setValue(handles_.testFailed, 0);
    setValue(handles_.testErrors, 0);
    const uint64_t channel = value(handles_.testChannel), pattern = value(handles_.testPattern) & 0xFFFF;
    lastTest_ = formatText("channel %" PRIu64 " pattern 0x%04" PRIX64 ": %s", channel, pattern,
                       testFailed_ ? reason : "passed");
    refresh(now);   // a test of no duration is done at once
}

// --- register channel -------------------------------------------------------

void MarloBoard::onRegisterFrame(FramePtr frame)
{
    if (!frame)
        return;
    // Held for the whole request, which protects the registers, the faults and the shared scratch
    // buffers and makes requests run one at a time.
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
    // Without an id there is nothing to address an answer to, so such a frame is only counted. For
    // writes, decode leaves the data in dataScratch_, which a read below reuses for its answer.
    if (!KapCodec::decode(frame, request, dataScratch_)) {
        ++counters_.ignoredRequests;
        return;
    }
    ++counters_.registerRequests;
    // Checked before the request takes effect. The write that releases CountReset is therefore not
    // counted as received, but its immediate answer is counted as sent: RxFrameCnt reads 0 and
    // TxFrameCnt 1 afterwards.
    if (!value(handles_.vexCountReset[0]))
        bump(handles_.vexRxFrames[0]);

    // The first matching case decides: malformed, then unmapped, then the injected errors, with
    // regError ahead of regReadError. Registers are touched only when none applies, so a write
    // answered with an error changes nothing.
    uint32_t status = kapwire::StatusOk;
    if (!request.wellFormed) {
        status = kapwire::StatusMalformed;
        if (!value(handles_.vexCountReset[0]))
            bump(handles_.vexRxErrors[0]);
    } else if (!regs_.mapped(request.header.address, request.header.size)) {
        status = kapwire::StatusDecodeError;
    } else if (faults_.regError) {
        status = faults_.regError;
    } else if (faults_.regReadError && kapwire::answersData(request.header.opcode)) {
        status = faults_.regReadError;
    } else if (kapwire::answersData(request.header.opcode)) {
        refresh(now);
        dataScratch_.resize(request.header.size);
        regs_.busRead(request.header.address, request.header.size, dataScratch_.data());
    } else {
        writeWithHooks(request.header.address, request.header.size,
                       [&] { regs_.busWrite(request.header.address, request.header.size, dataScratch_.data()); });
        ++counters_.registerWrites;
        auto& writes = writesByAddress_[request.header.address];
        // One entry per start address holds the widest size seen and the number of writes. A
        // 4-byte and then an 8-byte write at the same address leave size 8 and count 2, and
        // registerWrites applies that width to both.
        writes.first = std::max(writes.first, request.header.size);
        ++writes.second;
    }
    // This holds for failed posted writes too, which therefore do not add to errorResponses. A
    // malformed request is answered whatever its opcode.
    if (request.wellFormed && request.header.opcode == kapwire::OpPost)
        return;   // posted writes get no answer
    if (status != kapwire::StatusOk)
        ++counters_.errorResponses;
    sendResponse(KapCodec::encode(*regPool_, request, status, dataScratch_.data()), now);
}

void MarloBoard::sendResponse(FramePtr frame, Clock::time_point now)
{
    // With regDrop 3 the third, sixth and ninth responses are lost; with 1 each is, as any count
    // modulo 1 is 0. The counter advances only while the fault is set.
    if (faults_.regDrop && ++dropCounter_ % faults_.regDrop == 0) {
        ++counters_.responsesLost;
        return;
    }
    // Queued under its due time together with the current port. The wake lets a sleeping thread
    // take the new due time into account.
    if (faults_.regDelayMs) {
        delayed_.emplace(now + std::chrono::milliseconds(faults_.regDelayMs),
                         PendingResponse{std::move(frame), regPort_});
        wake_.notify_all();
        return;
    }
    // A response is counted as sent only if the port accepts it; a missing port and a refused push
    // both count as lost.
    if (regPort_ && regPort_->push(std::move(frame))) {
        ++counters_.registerResponses;
        if (!value(handles_.vexCountReset[0]))
            bump(handles_.vexTxFrames[0]);
    } else {
        ++counters_.responsesLost;
    }
}

// --- firmware-side access -----------------------------------------------------

uint64_t MarloBoard::peek(const std::string& path)
{
    std::lock_guard<std::mutex> guard(mtx_);
    Handle h = mustFind(path);
    // Without this the uptime, the frame counts and a test that has just come due would show the
    // values of the last refresh.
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
    // The text ends at the first NUL. When there is none, find returns npos and substr keeps the
    // whole register.
    return text.substr(0, text.find('\0'));
}

void MarloBoard::poke(const std::string& path, uint64_t v)
{
    std::lock_guard<std::mutex> guard(mtx_);
    Handle h = mustFind(path);
    const MapRecord& r = regs_.record(h);
    // Goes through the hooks over the register's full span, so a poke has the same side effects as
    // a bus write, but it adds nothing to the write counts.
    writeWithHooks(r.address, r.byteSpan(), [&] { regs_.set(h, v); });
}

// --- faults -------------------------------------------------------------------

const char* MarloBoard::faultNames()
{
    return "regDelay <ms>, regDrop <every n-th, 1 all>, regError <status>, regReadError <status>, "
           "dataError <code>, dataErrorDest <destination 0-10, -1 all>, "
           "truncate <0/1>, headerSize <bytes, 0 normal>, link <1 up/0 down>, silent <0/1>, clear";
}

void MarloBoard::setFault(const std::string& name, int64_t v)
{
    // Called before anything is stored in each branch, so a value out of range throws and leaves
    // the faults as they were. The limits also make the narrowing casts below lossless.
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
        // Counting starts afresh, so regDrop 3 loses the third response from now on, whatever was
        // sent earlier.
        dropCounter_ = 0;
    } else if (name == "regError") {
        range(0, 0xFFFFFFFFll, "status code, 0 clears");
        faults_.regError = static_cast<uint32_t>(v);
    } else if (name == "regReadError") {
        range(0, 0xFFFFFFFFll, "status code of reads, 0 clears");
        faults_.regReadError = static_cast<uint32_t>(v);
    } else if (name == "dataError") {
        range(0, 255, "error code 1 to 255 on every sub-frame, 0 clears");
        faults_.data.error = static_cast<uint8_t>(v);
    } else if (name == "dataErrorDest") {
        range(-1, 10, "the one sub-frame destination dataError marks, 0 to 10; -1 every one");
        faults_.data.errorDest = static_cast<int>(v);
    } else if (name == "truncate") {
        range(0, 1, "1 truncates every batch, 0 clears");
        faults_.data.truncate = v != 0;
    } else if (name == "headerSize") {
        range(0, EventBuilder::MaxHeaderBytes, "bytes of the header sub-frame, 0 restores 32");
        // Zero restores the normal size, so an empty header cannot be requested. The upper limit
        // is the size the constructor used for the batch buffers; a larger header could overrun
        // them.
        faults_.data.headerSize = v == 0 ? EventBuilder::HeaderBytes : static_cast<uint32_t>(v);
    } else if (name == "link") {
        range(0, 1, "1 link up, 0 link down");
        setLink(v != 0, now);
    } else if (name == "silent") {
        range(0, 1, "1 silences the board, 0 clears");
        faults_.silent = v != 0;
        // Answers already waiting for their delay go as well, so that none appears after the board
        // falls silent. They are not added to responsesLost.
        if (faults_.silent)
            delayed_.clear();
    } else if (name == "clear") {
        // Also brings the link back up and returns the data faults to their defaults, a 32-byte
        // header and error destination -1. Responses already delayed stay queued with their old
        // due times.
        faults_.regDelayMs = faults_.regDrop = faults_.regError = faults_.regReadError = 0;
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
    BoardFaults f = faults_;
    // The link state lives in timing_, not in faults_, because a poke of RxLinkUp can change it
    // too.
    f.linkDown = !timing_.up();
    return f;
}

BoardCounters MarloBoard::counters() const
{
    std::lock_guard<std::mutex> guard(mtx_);
    return counters_;
}

// Counts the writes carried out over the register channel whose range overlaps this register, so
// one write spanning several registers counts for each of them. Pokes and writes answered with an
// error are not included.
uint64_t MarloBoard::registerWrites(const std::string& path) const
{
    std::lock_guard<std::mutex> guard(mtx_);
    const Handle h = mustFind(path);
    uint64_t count = 0;
    for (const auto& entry : writesByAddress_)
        if (regs_.overlaps(h, entry.first, entry.second.first))
            count += entry.second.second;
    return count;
}

// --- identity -----------------------------------------------------------------------

void MarloBoard::fillVersionBlock(quarn::hardware::driver::AxiVersion& block) const
{
    // Clearing first leaves the fields not set below at zero and provides the terminator that
    // strncpy omits when the build text fills its space. No lock is taken, as only values set at
    // construction are read.
    std::memset(&block, 0, sizeof(block));
    block.firmwareVersion = options_.fwVersion;
    block.upTimeCount = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - bootTime_).count());
    std::memcpy(block.fdValue, &fdSerial_, sizeof(block.fdValue));
    block.deviceId = DeviceId;
    // The bytes are printed last first, so stored bytes 12 34 ab would read "ab3412". Each
    // snprintf writes two digits and a NUL, which the next one overwrites; the text therefore
    // needs one character more than twice the hash size.
    for (unsigned i = 0; i < sizeof(gitHash_); ++i)
        snprintf(block.gitHash + 2 * i, 3, "%02x", gitHash_[sizeof(gitHash_) - 1 - i]);
    std::memcpy(block.dnaValue, &deviceDna_, sizeof(deviceDna_));
    std::strncpy(block.buildString, options_.build.c_str(), sizeof(block.buildString) - 1);
}

}  // namespace sim
}  // namespace marlo
