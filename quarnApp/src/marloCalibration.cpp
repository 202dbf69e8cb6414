// The ADC lane calibration of one board as the IOC sees it.
#include "marloCalibration.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "errlog.h"
#include "epicsTime.h"

namespace {

// Runs the ADC lane calibration of a board on that board's worker thread and shows its progress to
// the records. start() claims the run, resets the view and hands the worker a job; the job calls
// the board library, which reports back through the observer methods, and finish() writes the
// outcome. The view is shared between worker and record threads, so it is changed and copied under
// mutex_, and a change is followed by post() to have the records read it. The flags for running,
// abort and retirement are atomics and need no lock.
const char* const kLabel = "AdcCalibration";

// The designed length of a run: 2 s of reset pauses, then 32 delays x 2
// tests x 10 ms for each lane.
double designedSeconds(unsigned int lanesDone) {
    // With all 64 lanes done this gives 2 + 64 x 32 x 2 x 0.010 = 42.96 s; with none, the 2 s of
    // pauses.
    return 2.0 + lanesDone * AdcLayout::Delays * 2 * 0.010;
}

struct Registry {
    std::mutex mutex;
    std::map<unsigned int, marloCalibrationPtr> boards;
};

// The records of one IOC bind to its calibrations at initialisation; the
// IOC's shutdown empties it, so that the next IOC of the process starts
// from new calibrations. It is never destroyed, so that no static
// destructor races a record.
Registry& registry() {
    static Registry* theRegistry = new Registry;
    return *theRegistry;
}

std::string timeNow() {
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    char text[40];
    epicsTimeToStrftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &now);
    return text;
}

}  // namespace

marloCalibrationPtr marloCalibration::forBoard(unsigned int board) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    // A board seen for the first time gets an empty slot here, which the next line fills through
    // the reference. The lock is held over both steps, so two callers cannot make two calibrations
    // for one board.
    marloCalibrationPtr& cal = reg.boards[board];
    if (!cal) cal = std::make_shared<marloCalibration>(board);
    return cal;
}

void marloCalibration::stopAll() {
    std::vector<marloCalibrationPtr> all;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        for (auto& entry : reg.boards) all.push_back(entry.second);
        // The copies in all keep the calibrations alive. The registry lock ends with this block,
        // so forBoard() is not held up while the workers are joined below.
        reg.boards.clear();
    }
    for (const marloCalibrationPtr& cal : all) {
        // Set before the abort, so that a start() entered from here on is refused.
        cal->retired_ = true;
        if (cal->abort())
            errlogPrintf("%s: board %u stopped at IOC exit\n", kLabel, cal->board());
        // Returns once the running job, its completion callback included, has ended.
        cal->worker_.stop();
    }
}

marloCalibration::marloCalibration(unsigned int board)
    : board_(board), scan_(nullptr), worker_("cal B" + std::to_string(board)) {
    scanIoInit(&scan_);
}

marloCalibration::~marloCalibration() {
    // Makes a running job end at its next abort check; stop() then joins the thread while the
    // members the job uses still exist.
    abortRequested_ = true;
    worker_.stop();
}

marloCalView marloCalibration::view() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return view_;
}

bool marloCalibration::running() const {
    return running_;
}

bool marloCalibration::start(const marloQuarnLibPtr& lib, Completion done,
                             std::function<void()> eachLane) {
    if (retired_) return false;
    bool expected = false;
    // The exchange lets just one of several simultaneous callers go from idle to running. A null
    // library is refused first, so it cannot leave running_ set.
    if (!lib || !running_.compare_exchange_strong(expected, true)) return false;
    abortRequested_ = false;
    eachLane_ = std::move(eachLane);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        started_ = std::chrono::steady_clock::now();
        view_.state = marloCalView::Running;
        view_.statusText = "Calibrating ...";
        view_.lanesDone = 0;
        view_.failedLanes = 0;
        view_.progress = 0;
        view_.elapsed = 0;
        view_.remaining = designedSeconds(AdcLayout::Lanes);
        // The delays are not cleared: they keep the last reported settings until laneDone() or
        // delaysRestored() overwrites them.
        std::fill(view_.widths.begin(), view_.widths.end(), 0);
        std::fill(view_.passMap.begin(), view_.passMap.end(), 0);
    }
    post();
    // The job holds its own shared pointer, so the library outlives the run even if the caller
    // lets go of it.
    marloQuarnLibPtr runLib = lib;
    if (!worker_.start([this, runLib, done] { runOnWorker(runLib, done); })) {
        running_ = false;
        return false;
    }
    return true;
}

bool marloCalibration::abort() {
    if (!running_) return false;
    // Only a request: the run goes on until it next asks abortRequested(), so true does not mean
    // that it has stopped.
    abortRequested_ = true;
    return true;
}

void marloCalibration::refuse(const char* statusText) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        view_.state = marloCalView::Failed;
        view_.statusText = statusText;
    }
    post();
}

bool marloCalibration::abortRequested() {
    return abortRequested_;
}

void marloCalibration::laneDone(const AdcLaneResult& result) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Channel 2, lane 3 gives index 19, and its pass map elements are 608 to 639.
        const unsigned int index = AdcLayout::laneIndex(result.channel, result.lane);
        if (result.tested) {
            view_.delays[index] = static_cast<epicsInt32>(result.chosenDelay);
            view_.widths[index] = static_cast<epicsInt32>(result.windowWidth);
            for (unsigned int delay = 0; delay < AdcLayout::Delays; ++delay)
                view_.passMap[index * AdcLayout::Delays + delay] = result.passed[delay] ? 1 : 0;
        }
        // A lane without delay register cannot be set: it counts as failed.
        if (!result.tested || result.failed) ++view_.failedLanes;
        ++view_.lanesDone;
        view_.progress = 100.0 * view_.lanesDone / AdcLayout::Lanes;
        updateTimes();
    }
    post();
    // Called after mutex_ is released, so the callback may call view() without a deadlock.
    if (eachLane_) eachLane_();
}

void marloCalibration::delaysRestored(const std::vector<int>& delays) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // An entry of -1 has no delay to show and leaves the view as it is. The widths are cleared
        // because they belong to delays the lanes no longer have.
        for (size_t i = 0; i < delays.size() && i < view_.delays.size(); ++i)
            if (delays[i] >= 0) view_.delays[i] = delays[i];
        std::fill(view_.widths.begin(), view_.widths.end(), 0);
    }
    post();
}

void marloCalibration::runOnWorker(const marloQuarnLibPtr& lib, const Completion& done) {
    // Stays in force when the call below throws, so finish() then reports a failure.
    int status = marloAdcCalibration::UnknownError;
    try {
        status = lib->AdcCalibration(*this);
    } catch (...) {
        printCaughtError(kLabel);
    }
    // The order matters to done(): by then the view shows the result and running() is false.
    finish(status);
    running_ = false;
    if (done) done(status);
}

void marloCalibration::finish(int status) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        updateTimes();
        // Overrides the estimate updateTimes() has just made, which is above zero when a run ends
        // before its last lane.
        view_.remaining = 0;
        if (status == marloAdcCalibration::Completed) {
            view_.state = view_.failedLanes ? marloCalView::CalibratedWithFailedLanes
                                            : marloCalView::Calibrated;
            char text[40];
            if (view_.failedLanes)
                std::snprintf(text, sizeof(text), "Calibrated, %u lane%s FAILED",
                              view_.failedLanes, view_.failedLanes == 1 ? "" : "s");
            else
                std::snprintf(text, sizeof(text), "Calibrated");
            view_.statusText = text;
            view_.lastRun = timeNow();
        } else if (status == marloAdcCalibration::Aborted) {
            view_.state = marloCalView::Aborted;
            view_.statusText = "Calibration Aborted";
        } else {
            view_.state = marloCalView::Failed;
            view_.statusText = "Calibration Failed!";
        }
    }
    post();
}

// Under mutex_.
void marloCalibration::updateTimes() {
    view_.elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The designed schedule, stretched by the pace of the lanes done so far.
    const double designedDone = designedSeconds(view_.lanesDone);
    // After 16 lanes the design gives 12.24 s; if 15.3 s have passed, the pace is 1.25 and the
    // remaining 30.72 s become 38.4 s. Before the first lane is done there is nothing to measure,
    // so the pace is 1.
    const double pace = view_.lanesDone ? view_.elapsed / designedDone : 1.0;
    const double left = (designedSeconds(AdcLayout::Lanes) - designedDone) * pace;
    view_.remaining = left > 0 ? left : 0;
}

void marloCalibration::post() {
    // Asks EPICS to process the I/O Intr records on this list. Callers release mutex_ first, since
    // those records need it to read the view.
    scanIoRequest(scan_);
}
