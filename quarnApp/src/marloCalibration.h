// The ADC lane calibration of one board as the IOC sees it: at most one run
// at a time on the board's worker thread, its state, progress and per-lane
// result for the calibration records, and abort.
#ifndef MARLO_CALIBRATION_H
#define MARLO_CALIBRATION_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbScan.h"
#include "epicsTypes.h"

#include "marloAdcCalibration.h"
#include "marloCalWorker.h"
#include "marloQuarnLib.h"

class marloCalibration;
typedef std::shared_ptr<marloCalibration> marloCalibrationPtr;

// What the calibration records show; the state numbers are the state
// record's.
struct marloCalView {
    enum State {
        Idle = 0,
        Running = 1,
        Calibrated = 2,
        CalibratedWithFailedLanes = 3,
        Failed = 4,
        Aborted = 5,
    };
    State state = Idle;
    std::string statusText = "Idle";
    unsigned int lanesDone = 0;
    unsigned int failedLanes = 0;
    double progress = 0;   // percent of the lanes done
    double elapsed = 0;    // seconds since the run started
    double remaining = 0;  // seconds, estimated
    std::string lastRun = "never";  // end of the last run that set the delays
    std::vector<epicsInt32> delays = std::vector<epicsInt32>(AdcLayout::Lanes, 0);
    std::vector<epicsInt32> widths = std::vector<epicsInt32>(AdcLayout::Lanes, 0);
    // Element laneIndex * 32 + delay: 1 where both bit tests passed.
    std::vector<epicsUInt8> passMap =
        std::vector<epicsUInt8>(AdcLayout::Lanes * AdcLayout::Delays, 0);
};

class marloCalibration : public AdcCalibrationObserver {
public:
    // Called on the worker thread with the run's status once the view shows
    // the run's end.
    typedef std::function<void(int status)> Completion;

    // The calibration of a board number, made on first use.
    static marloCalibrationPtr forBoard(unsigned int board);
    // Stops every running calibration (operating mode and delays restored)
    // and ends the worker threads; later starts of these calibrations are
    // refused. At IOC shutdown: a later IOC's records get new ones.
    static void stopAll();

    explicit marloCalibration(unsigned int board);
    ~marloCalibration();

    unsigned int board() const { return board_; }
    IOSCANPVT scanList() const { return scan_; }
    marloCalView view() const;

    // Starts a run on the worker thread; false while one runs (or after
    // stopAll()). done is called when the run has ended, eachLane (when
    // given) on the worker after each lane.
    bool start(const marloQuarnLibPtr& lib, Completion done,
               std::function<void()> eachLane = std::function<void()>());
    bool running() const;
    // Asks a running calibration to stop; false when none runs.
    bool abort();
    // A request that could not start: the state is Failed with this text.
    void refuse(const char* statusText);

    // AdcCalibrationObserver, on the worker thread.
    bool abortRequested() override;
    void laneDone(const AdcLaneResult& result) override;
    void delaysRestored(const std::vector<int>& delays) override;

private:
    void runOnWorker(const marloQuarnLibPtr& lib, const Completion& done);
    std::function<void()> eachLane_;  // set while a run is active
    void finish(int status);
    void updateTimes();
    void post();

    const unsigned int board_;
    IOSCANPVT scan_;
    mutable std::mutex mutex_;
    marloCalView view_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<bool> abortRequested_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> retired_{false};   // stopAll() has stopped it for good
    marloCalWorker worker_;
};

#endif
