// One ADC lane delay calibration of a marlo board, step by step.
#include "marloAdcCalibration.h"

#include <cstdio>
#include <exception>

#include "errlog.h"
#include "quarn/GeneralError.h"

#include "marloQuarnLib.h"

namespace {

const char* const kLabel = "marloQuarnLib::AdcCalibration";
const struct timespec kTenMs = {0, 10000000};
const struct timespec kOneSecond = {1, 0};

const char* const kTesterChannel = "Top.AdcPatternTester.Channel";
const char* const kTesterPattern = "Top.AdcPatternTester.Pattern";
const char* const kTesterRequest = "Top.AdcPatternTester.Request";
const char* const kTesterSamples = "Top.AdcPatternTester.Samples";
const char* const kTesterMask = "Top.AdcPatternTester.Mask";
const char* const kTesterDone = "Top.AdcPatternTester.Done";
const char* const kTesterFailed = "Top.AdcPatternTester.Failed";
const char* const kAdcCtrl1 = "Top.SystemRegs.AdcCtrl1";
const char* const kAdcCtrl2 = "Top.SystemRegs.AdcCtrl2";
const char* const kAdcReset = "Top.SystemRegs.AdcReset";

// Thrown between pattern tests when the observer asks the run to stop.
struct AbortRun {};

// A direct write of a handle; the records that show the register follow
// it, as they follow writes by path.
void writeHandle(marloQuarnLib& lib, const VariablePtr& pVar, uint64_t value) {
    // The write comes first, so records are told of a value only once setValue has returned. If it
    // throws, nothing is announced and the exception goes on to the caller, where run() or the
    // restore deals with it.
    pVar->setValue(value, -1);
    lib.announceWrite(pVar, value);
}

}  // namespace

// Slides a window of six delays over the results of one lane and collects the stretches where all
// passed, so a stretch needs at least six passing delays to count. With delays 10 to 17 passing, i
// = 15 opens the run with start 10, i = 16 and 17 bring length to 3, and the failure at i = 18
// closes it as length 8, start 10, stop 17.
std::vector<AdcDelayRun> findAdcDelayRuns(const bool (&d)[AdcLayout::Delays]) {
    const int delays = static_cast<int>(AdcLayout::Delays);
    std::vector<AdcDelayRun> runs;
    // Counts window positions, not delays: the first position already covers six delays, hence the
    // + 5 when a run is stored.
    uint32_t length = 0;
    int32_t start = -1;
    bool started = false;
    for (int i = 5; i < delays; ++i) {
        bool lastFivePassed = d[i - 5] && d[i - 4] && d[i - 3] && d[i - 2] && d[i - 1];
        if (lastFivePassed && d[i]) {
            started = true;
            // Only the first position of a run sets start; -1 means no run is open, and closing a
            // run puts it back so that the next one gets its own start.
            ++length;
            if (start < 0) start = i - 5;
        } else if (lastFivePassed && started) {
            // Five passing delays alone, with no run open, are not a run.
            runs.push_back({length + 5, start, i - 1});
            start = -1;
            started = false;
            length = 0;
            continue;
        }
        // A run that is still passing at the last delay meets no failing delay to close it, so it
        // is stored here.
        if (i == delays - 1 && started) runs.push_back({length + 5, start, 30});
    }
    return runs;
}

// Picks the middle of the longest run, which keeps the delay as far as possible from the failing
// ones on both sides. Returns false for an empty list and then leaves both outputs untouched.
bool chooseAdcBestDelay(const std::vector<AdcDelayRun>& runs, unsigned long& bestDelay,
                        uint32_t& runLength) {
    if (runs.empty()) return false;
    const AdcDelayRun* longest = &runs.front();
    // The strict comparison keeps the earlier run, the one at the lower delays, when two are
    // equally long.
    for (const AdcDelayRun& run : runs)
        if (run.length > longest->length) longest = &run;
    // The division rounds down, so a run from 10 to 17 gives 10 + 7 / 2 = 13.
    bestDelay = static_cast<unsigned long>(longest->start + (longest->stop - longest->start) / 2);
    runLength = longest->length;
    return true;
}

// Done wait of the pattern tester: at most ten reads 10 ms apart per test.
// Once a wait has run out, later waits of the run read once until Done is
// seen again, so a tester that never finishes cannot hold the run for long.
class marloAdcCalibration::DoneWaiter {
public:
    static const unsigned int MaxReads = 10;

    explicit DoneWaiter(marloQuarnLib& lib) : lib_(lib) {}

    // False when Done was not seen (read failure or time out).
    bool wait() {
        // A full wait sleeps 10 times 10 ms, about 100 ms plus the reads; after a time out each
        // wait costs one sleep and one read.
        unsigned int reads = timedOut_ ? 1 : MaxReads;
        for (unsigned int n = 0; n < reads; ++n) {
            // Sleeps before reading, so the tester has 10 ms to act on the request even when only
            // one read is allowed.
            lib_.Sleep(kTenMs);
            bool done = false;
            // A failed read ends the wait at once and leaves timedOut_ as it was, since it tells
            // nothing about how long the tester takes.
            if (lib_.readVarPath(kTesterDone, done) != 0) return false;
            if (done) {
                timedOut_ = false;
                return true;
            }
        }
        // Reported only on the change to timed out, so a dead tester does not log once per pattern
        // test.
        if (!timedOut_) errlogPrintf("%s: Timeout waiting for %s\n", kLabel, kTesterDone);
        timedOut_ = true;
        return false;
    }

private:
    marloQuarnLib& lib_;
    bool timedOut_ = false;
};

marloAdcCalibration::marloAdcCalibration(marloQuarnLib& lib, AdcCalibrationObserver& observer)
    : lib_(lib), observer_(observer) {
    // -1 marks a delay that was not read; the restore skips such lanes.
    for (auto& row : previousDelay_)
        for (int64_t& delay : row) delay = -1;
}

// Looks up the registers, saves the lanes' delays, resets the ADCs, sweeps lane after lane and
// puts the operating mode back. Exceptions thrown by these steps end up in the handlers below,
// which turn them into a status. A completed run keeps the chosen delays, while one that ends
// early after its first write tries to return every lane to its saved delay, including lanes
// already calibrated.
int marloAdcCalibration::run() {
    std::printf("AdcCalibration() in progress ...\n");
    bool wrote = false;
    try {
        // A missing ADC register would leave an ADC half configured: refuse
        // before the first write.
        if (!findHandles()) return FrameworkError;
        rememberDelays();
        // Set after the delays are saved and before the first write: a failure while saving them
        // has changed nothing and needs no restore.
        wrote = true;
        powerAndResetAdcs();
        enterTestMode();
        lib_.setVariable(kTesterSamples, 0xFFFF);
        lib_.setVariable(kTesterMask, 0xFFFF);
        // One waiter serves the whole sweep, because its memory of a time out must carry over from
        // test to test and lane to lane.
        DoneWaiter doneWaiter(lib_);
        for (unsigned int channel = 0; channel < AdcLayout::Channels; ++channel)
            for (unsigned int lane = 0; lane < AdcLayout::LanesPerChannel; ++lane)
                sweepLane(channel, lane, doneWaiter);
        restoreOperatingMode();
        std::printf("%s: Test done.\n", kLabel);
        return Completed;
    } catch (const AbortRun&) {
        // No check of wrote is needed here: AbortRun is thrown only from within the sweep, after
        // the flag was set.
        errlogPrintf("%s: Stopped on request\n", kLabel);
        restoreAfterEarlyEnd();
        return Aborted;
    } catch (...) {
        int status = UnknownError;
        // Rethrows the current exception to sort it by type in one place, so the restore below is
        // shared by all the failure kinds.
        try {
            throw;
        } catch (const quarn::GeneralError& e) {
            errlogPrintf("%s error: %s!\n", kLabel, e.what());
            status = FrameworkError;
        } catch (const std::exception& e) {
            errlogPrintf("%s error: %s!\n", kLabel, e.what());
            status = OtherError;
        } catch (...) {
            errlogPrintf("%s unknown error!\n", kLabel);
        }
        // Also reached when restoreOperatingMode() throws after a full sweep; the saved delays
        // then replace the newly chosen ones.
        if (wrote) restoreAfterEarlyEnd();
        return status;
    }
}

// Fills h_ and lists the absent registers, going through all ADCs before answering so that one
// attempt reports every gap. The later steps use these handles without a null check and rely on a
// true result; only the delay lanes may be null.
bool marloAdcCalibration::findHandles() {
    std::vector<std::string> missing;
    auto find = [&](VariablePtr& handle, const std::string& root, const char* suffix) {
        handle = lib_.FindVar(root, "%s", suffix);
        if (!handle) missing.push_back(root + suffix);
    };
    for (unsigned int adc = 0; adc < AdcLayout::Adcs; ++adc) {
        char varPath[256];
        std::snprintf(varPath, sizeof(varPath), "Top.AdcReadout[%u]", adc);
        const std::string readoutRoot = varPath;
        std::snprintf(varPath, sizeof(varPath), "Top.AdcConfig[%u]", adc);
        const std::string configRoot = varPath;
        for (unsigned int lane = 0; lane < AdcLayout::LanesPerChannel; ++lane) {
            // Each ADC serves two channels, A on the even number and B on the odd: adc 1 fills
            // channels 2 and 3, which the sweep maps back with channel / 2. A missing lane is not
            // added to the list, so it does not refuse the run; sweepLane() reports it and goes
            // on.
            h_.delayLane[2 * adc][lane] = lib_.FindVar(readoutRoot, ".DelayAdcALane[%u]", lane);
            h_.delayLane[2 * adc + 1][lane] = lib_.FindVar(readoutRoot, ".DelayAdcBLane[%u]", lane);
        }
        find(h_.dMode[adc], readoutRoot, ".DMode");
        find(h_.invert[adc], readoutRoot, ".Invert");
        find(h_.convert[adc], readoutRoot, ".Convert");
        find(h_.reg8[adc], configRoot, ".AdcReg_0x0008");
        find(h_.regF[adc], configRoot, ".AdcReg_0x000F");
        find(h_.reg10[adc], configRoot, ".AdcReg_0x0010");
        find(h_.reg11[adc], configRoot, ".AdcReg_0x0011");
        find(h_.reg15[adc], configRoot, ".AdcReg_0x0015");
    }
    for (const std::string& path : missing)
        errlogPrintf("%s: Error missing register %s, nothing written!\n", kLabel, path.c_str());
    return missing.empty();
}

// Must run before the sweep, which overwrites the delay of each lane it tests. Lanes without a
// handle keep their -1.
void marloAdcCalibration::rememberDelays() {
    for (unsigned int channel = 0; channel < AdcLayout::Channels; ++channel)
        for (unsigned int lane = 0; lane < AdcLayout::LanesPerChannel; ++lane)
            if (const VariablePtr& pDelay = h_.delayLane[channel][lane])
                previousDelay_[channel][lane] = static_cast<int64_t>(pDelay->getUInt(-1));
}

// Switches the enables on and clears both control registers before the reset, then holds the reset
// for one second and waits another second after its release before any ADC register is written.
void marloAdcCalibration::powerAndResetAdcs() {
    lib_.setVariable("Top.SystemRegs.AvccEn0", 1);
    lib_.setVariable("Top.SystemRegs.AvccEn1", 1);
    lib_.setVariable("Top.SystemRegs.A0p3V3En", 1);
    lib_.setVariable("Top.SystemRegs.A1p3V3En", 1);
    lib_.setVariable("Top.SystemRegs.Ap1V8En", 1);
    lib_.setVariable(kAdcCtrl1, 0);
    lib_.setVariable(kAdcCtrl2, 0);
    lib_.setVariable(kAdcReset, 1);
    lib_.Sleep(kOneSecond);
    lib_.setVariable(kAdcReset, 0);
    lib_.Sleep(kOneSecond);
}

// Needs the ADCs out of reset. Of the values set here, invert, convert and regF differ from those
// of restoreOperatingMode(); dMode and reg15 are the same in both.
void marloAdcCalibration::enterTestMode() {
    for (unsigned int adc = 0; adc < AdcLayout::Adcs; ++adc) {
        writeHandle(lib_, h_.dMode[adc], 3);
        writeHandle(lib_, h_.invert[adc], 0);
        writeHandle(lib_, h_.convert[adc], 0);
        writeHandle(lib_, h_.regF[adc], 0x66);
        writeHandle(lib_, h_.reg15[adc], 1);
    }
}

// Ends the run by exception, so the lane being swept gets no laneDone() call and run() takes over
// with the restore.
void marloAdcCalibration::checkAbort() {
    if (observer_.abortRequested()) throw AbortRun();
}

// Tests one lane at every delay, then writes the middle of its longest passing run. Each return is
// preceded by one laneDone() call, so the observer also hears of lanes that could not be tested or
// found no delay. A failed lane does not stop the run.
void marloAdcCalibration::sweepLane(unsigned int channel, unsigned int lane,
                                    DoneWaiter& doneWaiter) {
    const unsigned int adc = channel / 2;
    AdcLaneResult result;
    result.channel = channel;
    result.lane = lane;
    if (DEBUG_VEX_QUARN_LIB > 2)
        std::printf("%s: Testing ADC %u, Ch %u, Lane %u ...\n", kLabel, adc, channel, lane);
    const VariablePtr& pDelay = h_.delayLane[channel][lane];
    if (!pDelay) {
        errlogPrintf("%s: Error Invalid DelayLane ptr for ADC %u, Ch %u, Lane %u!\n", kLabel, adc,
                     channel, lane);
        observer_.laneDone(result);
        return;
    }
    result.tested = true;
    // Sweeps all delays even after a good run was found, since a longer one may follow.
    for (unsigned int delay = 0; delay < AdcLayout::Delays; ++delay)
        result.passed[delay] = patternTestPasses(channel, lane, delay, doneWaiter);

    if (DEBUG_VEX_QUARN_LIB > 2)
        std::printf("%s: Evaluating test results Lane %u ...\n", kLabel, lane);
    std::vector<AdcDelayRun> runs = findAdcDelayRuns(result.passed);
    unsigned long bestDelay = 0;
    uint32_t runLength = 0;
    if (!chooseAdcBestDelay(runs, bestDelay, runLength)) {
        errlogPrintf("ADC %u, Ch %u, Lane %u FAILED!\n", adc, channel, lane);
        result.failed = true;
        // Nothing is written for a failed lane: the last pattern test left its register at this
        // delay.
        result.chosenDelay = AdcLayout::Delays - 1;  // the last delay swept
        observer_.laneDone(result);
        return;
    }
    if (DEBUG_VEX_QUARN_LIB > 2) {
        std::printf("%s: Finding longest of %zu vectors of ones for Lane %u ...\n", kLabel,
                    runs.size(), lane);
        std::printf("ADC %u, Ch %u, Lane %u BestDelay = %lu, longest run = %u\n", adc, channel,
                    lane, bestDelay, runLength);
    }
    // Needed because the sweep leaves the register at the last delay tested, not at the chosen
    // one.
    writeHandle(lib_, pDelay, bestDelay);
    result.chosenDelay = static_cast<unsigned int>(bestDelay);
    result.windowWidth = runLength;
    observer_.laneDone(result);
}

// Both bit tests of one lane at one delay; true when neither failed.
bool marloAdcCalibration::patternTestPasses(unsigned int channel, unsigned int lane,
                                            unsigned int delay, DoneWaiter& doneWaiter) {
    const unsigned int adc = channel / 2;
    lib_.setVariable(kTesterChannel, channel);
    writeHandle(lib_, h_.delayLane[channel][lane], delay);

    bool failed[2] = {false, false};
    // Each lane carries two neighbouring pattern bits. Lane 4 starts at 1 << 8 = 0x100, so reg10
    // gets 0x01 and reg11 gets 0; the second pass doubles it to 0x200, so reg10 gets 0x02.
    uint32_t pattern = 1u << (2 * lane);
    for (unsigned int bit = 0; bit < 2; ++bit, pattern *= 2) {
        // Asked before each bit test, so a stop waits for one pattern test at most and not for the
        // whole lane.
        checkAbort();
        writeHandle(lib_, h_.reg10[adc], (pattern >> 8) & 0xFF);
        writeHandle(lib_, h_.reg11[adc], pattern & 0xFF);
        // The tester gets the same pattern the ADC was just told to send, and both must be in
        // place before the request.
        lib_.setVariable(kTesterPattern, pattern);
        // The previous test left the request at 1; writing 0 first makes each request a change
        // from 0 to 1.
        lib_.setVariable(kTesterRequest, 0);
        lib_.setVariable(kTesterRequest, 1);

        // Only the bit 0 wait reports a Done it did not see.
        if (!doneWaiter.wait() && bit == 0)
            errlogPrintf("%s: Error testing Ch %u, Lane %u\n", kLabel, channel, lane);

        failed[bit] = false;
        lib_.readVarPath(kTesterFailed, failed[bit]);
        if (DEBUG_VEX_QUARN_LIB > 4)
            std::printf("PatternTest: ADC %u, Ch %u, Lane %u, Delay %u Bit %u: %s\n", adc, channel,
                        lane, delay, bit, failed[bit] ? "FAILED" : "Passed");
    }
    return !failed[0] && !failed[1];
}

// Clears the tester and sets the ADCs for operation after a full sweep. The delay lanes are left
// alone, as they now hold the calibrated values.
void marloAdcCalibration::restoreOperatingMode() {
    lib_.setVariable(kTesterChannel, 0);
    lib_.setVariable(kTesterMask, 0);
    lib_.setVariable(kTesterPattern, 0);
    lib_.setVariable(kTesterRequest, 0);
    lib_.setVariable(kTesterSamples, 0);
    for (unsigned int adc = 0; adc < AdcLayout::Adcs; ++adc) {
        writeHandle(lib_, h_.dMode[adc], 3);
        writeHandle(lib_, h_.invert[adc], 1);
        writeHandle(lib_, h_.convert[adc], 3);
        writeHandle(lib_, h_.reg8[adc], 0);
        writeHandle(lib_, h_.regF[adc], 0);
        writeHandle(lib_, h_.reg10[adc], 0);
        writeHandle(lib_, h_.reg11[adc], 0);
        writeHandle(lib_, h_.reg15[adc], 1);
    }
    lib_.setVariable(kAdcCtrl1, 0);
    lib_.setVariable(kAdcCtrl2, 0);
}

// Runs inside the handlers of run(), with the ADCs in whatever state the failure left them. Unlike
// restoreOperatingMode() it checks each write, and it also puts back the saved delays. The result
// is true only when every write was taken.
bool marloAdcCalibration::restoreAfterEarlyEnd() {
    // A board that does not answer would cost a register timeout per write:
    // the first write it does not take ends the restore.
    auto byPath = [&](const char* path, unsigned long value) {
        return lib_.writeVarPath(path, value) != -1;
    };
    auto byHandle = [&](const VariablePtr& pVar, uint64_t value) {
        // A missing register counts as taken, so it does not end the restore for the others.
        if (!pVar) return true;
        try {
            writeHandle(lib_, pVar, value);
            return true;
        } catch (...) {
            // A throwing write becomes a plain false here; otherwise it would leave run() in place
            // of the status being returned.
            printCaughtError(kLabel);
            return false;
        }
    };
    // The && chain stops at the first refused write, and taken then keeps the loops below from
    // starting or going on.
    bool taken = byPath(kTesterChannel, 0) && byPath(kTesterMask, 0) &&
                 byPath(kTesterPattern, 0) && byPath(kTesterRequest, 0) &&
                 byPath(kTesterSamples, 0);
    for (unsigned int adc = 0; taken && adc < AdcLayout::Adcs; ++adc)
        taken = byHandle(h_.dMode[adc], 3) && byHandle(h_.invert[adc], 1) &&
                byHandle(h_.convert[adc], 3) && byHandle(h_.reg8[adc], 0) &&
                byHandle(h_.regF[adc], 0) && byHandle(h_.reg10[adc], 0) &&
                byHandle(h_.reg11[adc], 0) && byHandle(h_.reg15[adc], 1);
    for (unsigned int channel = 0; taken && channel < AdcLayout::Channels; ++channel)
        for (unsigned int lane = 0; taken && lane < AdcLayout::LanesPerChannel; ++lane)
            if (previousDelay_[channel][lane] >= 0)
                taken = byHandle(h_.delayLane[channel][lane],
                                 static_cast<uint64_t>(previousDelay_[channel][lane]));
    // The reset is released too, because a failure during powerAndResetAdcs() may have left it at
    // 1.
    taken = taken && byPath(kAdcCtrl1, 0) && byPath(kAdcCtrl2, 0) && byPath(kAdcReset, 0);
    if (taken) {
        std::printf("%s: Operating mode and the lanes' previous delays restored\n", kLabel);
        // Flattens the table by laneIndex() for the observer; lanes whose delay was not read are
        // passed on as -1.
        std::vector<int> delays(AdcLayout::Lanes, -1);
        for (unsigned int channel = 0; channel < AdcLayout::Channels; ++channel)
            for (unsigned int lane = 0; lane < AdcLayout::LanesPerChannel; ++lane)
                delays[AdcLayout::laneIndex(channel, lane)] =
                    static_cast<int>(previousDelay_[channel][lane]);
        observer_.delaysRestored(delays);
    } else
        errlogPrintf("%s: Error the board did not take the restore, operating mode not restored!\n",
                     kLabel);
    return taken;
}
