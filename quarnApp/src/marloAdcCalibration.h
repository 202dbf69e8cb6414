// One ADC lane delay calibration of a marlo board, in named steps: find the
// register handles, remember the lanes' delays, power and reset the ADCs,
// enter test mode, sweep every lane over its delays, restore operating mode.
#ifndef MARLO_ADC_CALIBRATION_H
#define MARLO_ADC_CALIBRATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "LibraryBase.h"

class marloQuarnLib;

// The board's ADC data path: four dual-channel ADCs, eight serial data lanes
// per channel, a programmable input delay of 0 to 31 steps per lane.
struct AdcLayout {
    static const unsigned int Adcs = 4;
    static const unsigned int Channels = 8;  // channel c belongs to ADC c / 2
    static const unsigned int LanesPerChannel = 8;
    static const unsigned int Lanes = Channels * LanesPerChannel;
    static const unsigned int Delays = 32;
    // Index of a lane in the results: channel * 8 + lane.
    static unsigned int laneIndex(unsigned int channel, unsigned int lane) {
        return channel * LanesPerChannel + lane;
    }
};

// One window of consecutive passing delays of an ADC lane: length counts
// the passing delays; stop is the last delay, except that a window still
// open at the end of the sweep records 30 as its stop.
struct AdcDelayRun {
    uint32_t length;
    int32_t start;
    int32_t stop;
};

// What the sweep found for one lane.
struct AdcLaneResult {
    unsigned int channel = 0;
    unsigned int lane = 0;
    bool tested = false;   // false: the lane has no delay register
    bool failed = false;   // tested, but no window of six passing delays
    bool passed[AdcLayout::Delays] = {};
    unsigned int chosenDelay = 0;   // the delay the lane was left at
    unsigned int windowWidth = 0;   // passing delays of the chosen window
};

// Told what a run does while it runs; asked whether to stop.
class AdcCalibrationObserver {
public:
    virtual ~AdcCalibrationObserver() {}
    // Asked before every pattern test: true stops the run there.
    virtual bool abortRequested() { return false; }
    // Each lane in sweep order, skipped lanes included.
    virtual void laneDone(const AdcLaneResult&) {}
    // After a run that ended early, once every lane is back at the delay it
    // had before the run (index laneIndex(); -1 where a lane has no register).
    virtual void delaysRestored(const std::vector<int>&) {}
};

// The run search: windows of six or more passing delays, in delay order.
std::vector<AdcDelayRun> findAdcDelayRuns(const bool (&delayTestResults)[AdcLayout::Delays]);
// Centre of the first longest run; false when there is no run.
bool chooseAdcBestDelay(const std::vector<AdcDelayRun>& runs, unsigned long& bestDelay,
                        uint32_t& runLength);

class marloAdcCalibration {
public:
    // Statuses of run(): completed (lanes may have failed), a framework
    // error, another exception, anything else, stopped on request.
    enum Status { Completed = 0, FrameworkError = 1, OtherError = 2, UnknownError = 3, Aborted = 4 };

    marloAdcCalibration(marloQuarnLib& lib, AdcCalibrationObserver& observer);
    int run();

private:
    struct Handles {
        VariablePtr delayLane[AdcLayout::Channels][AdcLayout::LanesPerChannel];
        VariablePtr dMode[AdcLayout::Adcs], invert[AdcLayout::Adcs], convert[AdcLayout::Adcs];
        VariablePtr reg8[AdcLayout::Adcs], regF[AdcLayout::Adcs], reg10[AdcLayout::Adcs];
        VariablePtr reg11[AdcLayout::Adcs], reg15[AdcLayout::Adcs];
    };
    class DoneWaiter;

    bool findHandles();
    void rememberDelays();
    void powerAndResetAdcs();
    void enterTestMode();
    void sweepLane(unsigned int channel, unsigned int lane, DoneWaiter& doneWaiter);
    bool patternTestPasses(unsigned int channel, unsigned int lane, unsigned int delay,
                           DoneWaiter& doneWaiter);
    void restoreOperatingMode();
    // After a run that did not complete: tester off, operating mode and the
    // delays of before the run, stopping at the first write the board does
    // not take. False when the board did not take one.
    bool restoreAfterEarlyEnd();
    void checkAbort();

    marloQuarnLib& lib_;
    AdcCalibrationObserver& observer_;
    Handles h_;
    // Delays of the lanes before the run; -1 where the lane has no register.
    int64_t previousDelay_[AdcLayout::Channels][AdcLayout::LanesPerChannel];
};

#endif
