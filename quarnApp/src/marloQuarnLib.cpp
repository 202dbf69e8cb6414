// Board library of the marlo digitizer: bring-up, trigger and counter
// control, the timing link wait; the ADC lane delay calibration runs in
// marloAdcCalibration.
#include "marloQuarnLib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "errlog.h"
#include "quarn/GeneralError.h"

#include "CardIdentity.h"
#include "DataPathThreads.h"

namespace {

// Brings up one digitizer board over its register channel and offers trigger, counter, link wait
// and calibration calls on top of vexQuarnLib. The constructor wires the DMA channel and the
// protocol to each other, then bringUp() registers the protocol as a memory interface, parses the
// address map into variables, reads them and turns trigger 0 off. The control methods reach the
// hardware through variable paths, so they depend on the map having been parsed. disconnect() and
// the destructor both cut the wiring before dropping the handles.
const char* const kMemoryName = "Unnamed_5";
// Seconds and nanoseconds: 10,000,000 ns are 10 ms, the pause between two link polls.
const struct timespec kTenMs = {0, 10000000};

// The register channel and the protocol hold each other as stream slaves:
// stop the channel's receive thread and unwire them, so that neither
// outlives the library that made them.
void unwireRegisterChannel(const AxiStreamDmaPtr& regChan, const KapV3Ptr& kap) {
    // After disconnect() the handles are null, so the destructor's second call ends here.
    if (!regChan) return;
    // The receive thread is stopped before the links are removed, so it does not deliver into
    // wiring that is being taken apart.
    regChan->stop();
    if (kap) {
        regChan->removeSlave(kap);
        kap->removeSlave(regChan);
    }
}

}  // namespace

marloQuarnLibPtr marloQuarnLib::create(unsigned int board, unsigned int lane,
                                       const char* pszAddrMapFileName) {
    return std::make_shared<marloQuarnLib>(board, lane, pszAddrMapFileName);
}

marloQuarnLibPtr marloQuarnLib::create(unsigned int board, unsigned int lane,
                                       const char* pszAddrMapFileName, SleepFunction sleep) {
    return std::make_shared<marloQuarnLib>(board, lane, pszAddrMapFileName, std::move(sleep));
}

marloQuarnLibPtr marloQuarnLib::create(unsigned int board, unsigned int lane,
                                       const char* pszAddrMapFileName,
                                       const CardIdentity& identity, SleepFunction sleep) {
    return std::make_shared<marloQuarnLib>(board, lane, pszAddrMapFileName, identity,
                                           std::move(sleep));
}

// Reads the card identity before the base class is built, then delegates, so the wiring and its
// cleanup exist in one constructor only.
marloQuarnLib::marloQuarnLib(unsigned int board, unsigned int lane,
                             const char* pszAddrMapFileName, SleepFunction sleep)
    : marloQuarnLib(board, lane, pszAddrMapFileName, CardIdentity::read(devicePath(board)),
                    std::move(sleep)) {}

// When this returns, the map is parsed, the registers have been read and trigger 0 is off; a
// failure in any of the bring-up steps leaves as an exception instead.
marloQuarnLib::marloQuarnLib(unsigned int board, unsigned int lane,
                             const char* pszAddrMapFileName, const CardIdentity& identity,
                             SleepFunction sleep)
    : vexQuarnLib(board, identity, std::move(sleep)), m_lane(lane) {
    static const char* const fn = "marloQuarnLib::marloQuarnLib";
    // Neither the printf %s nor std::ifstream may be given a null pointer.
    const char* mapFile = pszAddrMapFileName ? pszAddrMapFileName : "";

    if (DEBUG_VEX_QUARN_LIB > 0) {
        std::printf("%s: Creating DataChan for %s with dest %u ...\n", fn, GetDevName().c_str(),
                    quarn::hardware::driver::destination(lane, 0));
        std::fflush(stdout);
        Sleep({5, 0});
    }

    m_pMarloRegChan = quarn::hardware::axi::AxiStreamDma::create(GetDevName(), quarn::hardware::driver::destination(lane, 0), true);
    m_pMarloRegChan->setThreadStarter(
        dataPathThreads::epicsThreads(dataPathThreads::kRegisterReceivePriority));
    m_pKapMarlo = quarn::protocols::kap::KapV3::create();
    // Two one-way links make the connection work both ways: requests leave the protocol through
    // the channel, and received frames go from the channel to the protocol.
    m_pMarloRegChan->addSlave(m_pKapMarlo);
    m_pKapMarlo->addSlave(m_pMarloRegChan);
    try {
        bringUp(mapFile);
    } catch (...) {
        // No destructor runs for a constructor that throws.
        unwireRegisterChannel(m_pMarloRegChan, m_pKapMarlo);
        // Passes on the original error, so create() fails with it and returns no half-built board.
        throw;
    }
}

void marloQuarnLib::bringUp(const char* mapFile) {
    static const char* const fn = "marloQuarnLib::marloQuarnLib";
    // Has to come before the map is parsed: registers are made for the records that name this
    // memory interface, and records on other interfaces are only counted as skipped.
    addMemory(kMemoryName, m_pKapMarlo);
    std::printf("marloQuarnLib: addMemory kapMarlo interface %s\n", kMemoryName);

    m_pMarloMemMaster = quarn::interfaces::memory::Master::create();
    m_pMarloMemMaster->setSlave(m_pKapMarlo);

    std::printf("%s: %zu variables\n", fn, variableCount());

    std::printf("Parsing %s QUARN_ADDR_MAP\n", mapFile);
    // Throws when the map cannot be opened, read or parsed, or defines no register, so the steps
    // below run only with variables to work on.
    parseAddrMapFile(mapFile);
    std::printf("Marlo QUARN_ADDR_MAP parsed successfully\n");
    std::fflush(stdout);

    std::printf("%s: Reading %zu variables\n", fn, variableCount());
    readAllRegisters(fn);
    std::printf("%s: Read %zu variables\n", fn, variableCount());

    // Writes variables by path and so has to follow the parsing. The event builder is left
    // discarding data until a caller enables the trigger.
    setTriggerEnable(0, false);

    showVariable("Top.AxiVersion.BuildStamp", true);
    showVariable("Top.BatcherEventBuilder.DataCnt[0]", true);
    showVariable("Top.AxiVersion.FpgaVersion", true);
    showVariable("Top.AxiVersion.UpTimeCnt", true);
}

marloQuarnLib::~marloQuarnLib() {
    unwireRegisterChannel(m_pMarloRegChan, m_pKapMarlo);
    m_pKapMarlo.reset();
    m_pMarloMemMaster.reset();
    m_pMarloRegChan.reset();
}

// Builds no channel or protocol: those are made in the constructor, and disconnect() drops them.
void marloQuarnLib::connect() {
    vexQuarnLib::connect();
}

void marloQuarnLib::disconnect() {
    std::printf("marloQuarnLib::disconnect\n");
    // Dropping the handles alone would leave the channel alive through the
    // protocol's slave list, its receive thread running for good.
    unwireRegisterChannel(m_pMarloRegChan, m_pKapMarlo);
    m_pMarloRegChan.reset();
    m_pMarloMemMaster.reset();
    m_pKapMarlo.reset();
    vexQuarnLib::disconnect();
}

void marloQuarnLib::parseAddrMapFile(const char* pszAddrMapFileName) {
    const char* name = pszAddrMapFileName ? pszAddrMapFileName : "";
    std::ifstream file(name, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        // Saved at once, because the logging call below may change errno before the exception text
        // is built.
        const int error = errno;
        errlogPrintf("parseAddrMapFile error: Unable to open %s\n", name);
        // A board without its map is not brought up.
        throw quarn::GeneralError::create("marloQuarnLib::parseAddrMapFile",
                                          "Unable to open %s: %s", name, std::strerror(error));
    }
    std::string text;
    std::string line;
    // Where a joined line begins in the text, so that messages name the
    // file's own lines.
    std::vector<size_t> joins;
    // A last line without a line end sets eof while it is read. It is then added as it stands: a
    // closing backslash is kept and no newline is appended.
    while (std::getline(file, line)) {
        // A backslash before the line end joins the line to the next one.
        bool lineEnd = !file.eof();
        if (lineEnd && !line.empty() && line.back() == '\\') {
            line.pop_back();
            // Taken after the backslash is gone, this is the offset at which the next line's first
            // character will land. If the file starts with AB and a backslash, followed by a line
            // CD, the text becomes ABCD and the recorded offset is 2.
            joins.push_back(text.size() + line.size());
        } else if (lineEnd) {
            line += '\n';
        }
        text += line;
    }
    // The loop ends on a read error just as it does at the end of the file; this tells them apart,
    // so a map cut short is not parsed.
    if (file.bad())
        throw quarn::GeneralError::create("marloQuarnLib::parseAddrMapFile",
                                          "Unable to read %s", name);
    try {
        parseMemMapText(text, name, &joins);
    } catch (...) {
        // Reported on the failing path too, so that the warnings collected up to the error are
        // printed before the exception goes on.
        reportMapLoad(name);
        throw;
    }
    reportMapLoad(name);
    // A map whose records all name other memory interfaces can parse without an error, yet it
    // would leave nothing to read or control.
    if (variableCount() == 0)
        throw quarn::GeneralError::create("marloQuarnLib::parseAddrMapFile",
                                          "%s defines no register on memory interface %s", name,
                                          kMemoryName);
}

void marloQuarnLib::reportMapLoad(const char* name) {
    static const char* const fn = "marloQuarnLib::parseAddrMapFile";
    // The warnings are bounded: a damaged map of a million lines gets a
    // screenful and a count, not a million lines.
    const size_t kShownWarnings = 20;
    quarn::MapLoadReport report = loadReport();
    // Standard output, with the bring-up's other lines: a warning names
    // its values whole, longer than errlog's messages may be.
    for (size_t i = 0; i < report.warningTexts.size() && i < kShownWarnings; ++i)
        std::printf("%s: warning: %s\n", fn, report.warningTexts[i].c_str());
    // With 25 warnings, 20 are printed and this line reports 5 more.
    if (report.warnings > kShownWarnings)
        std::printf("%s: %zu more warnings for %s not shown\n", fn,
                    report.warnings - kShownWarnings, name);
    std::printf("%s: %s: %zu records read, %zu registers made (%zu records on other memory "
                "interfaces), %zu warnings\n",
                fn, name, report.records, report.registers, report.skipped, report.warnings);
}

void marloQuarnLib::WaitForRxLinkUp(const char* pszDiagLabel) {
    unsigned long linkUp = 0;
    for (unsigned int failedReads = 1;; ++failedReads) {
        readVarPath("Top.TimingFrameRx.RxLinkUp", linkUp);
        if (linkUp) return;
        // Read 202 is the last one. The 201 pauses before it make the wait about 2 s, plus the
        // time of the reads. The caller gets no result: a timeout is only logged, and the method
        // returns as it does when the link is up.
        if (failedReads >= 202) {
            errlogPrintf("%s: Timeout waiting for RxLinkUp\n", pszDiagLabel ? pszDiagLabel : "");
            return;
        }
        Sleep(kTenMs);
    }
}

void marloQuarnLib::ResetCounters() {
    vexQuarnLib::ResetCounters();
    static const char* const counterResets[] = {
        "Top.VexMon[0].Ctrl.CountReset",
        "Top.BatcherEventBuilder.CntRst",
        "Top.TimingFrameRx.ClearRxCounters",
    };
    for (const char* path : counterResets) {
        // Each reset is a pulse. Going back to 0 gives the next call a fresh change from 0 to 1.
        setVariable(path, 1);
        setVariable(path, 0);
    }
}

// The trigger number is not used: every trigger gets the same path, so setTriggerEnable() for one
// trigger switches the event builder that the others use as well.
void marloQuarnLib::GetEventBuilderBlowoffPath(unsigned int triggerNum, std::string& retPath) {
    retPath = "Top.BatcherEventBuilder.Blowoff";
}

// One path for every trigger number here too, so enabling any trigger resets the shared event
// builder.
void marloQuarnLib::GetEventBuilderSoftRstPath(unsigned int triggerNum, std::string& retPath) {
    retPath = "Top.BatcherEventBuilder.SoftRst";
}

// The one path of the three that depends on the trigger: number 1 gives
// Top.TriggerEventManager.TriggerEventBuffer[1].MasterEnable.
void marloQuarnLib::GetTriggerMasterEnablePath(unsigned int triggerNum, std::string& retPath) {
    char path[256];
    std::snprintf(path, sizeof(path), "Top.TriggerEventManager.TriggerEventBuffer[%u].MasterEnable",
                  triggerNum);
    retPath = path;
}

int marloQuarnLib::setTriggerEnable(unsigned int triggerNum, bool fEnable) {
    std::string blowoff, softRst, masterEnable;
    GetEventBuilderBlowoffPath(triggerNum, blowoff);
    GetEventBuilderSoftRstPath(triggerNum, softRst);
    GetTriggerMasterEnablePath(triggerNum, masterEnable);
    if (fEnable) {
        // The event builder passes data and is reset before the trigger starts.
        setVariable(blowoff.c_str(), 0);
        // Pulsed while the master enable has not been written yet, so the reset is over before
        // this call lets the trigger start.
        setVariable(softRst.c_str(), 1);
        setVariable(softRst.c_str(), 0);
        setVariable(masterEnable.c_str(), 1);
    } else {
        // The trigger stops before the event builder discards.
        setVariable(masterEnable.c_str(), 0);
        setVariable(blowoff.c_str(), 1);
    }
    return 0;
}

bool marloQuarnLib::getTriggerEnable(unsigned int triggerNum) {
    return false;
}

// The parameter is a reference to an array of exactly NumDelays results, so an array of another
// length does not compile.
std::vector<AdcDelayRun> marloQuarnLib::FindDelayRuns(const bool (&d)[NumDelays]) {
    return findAdcDelayRuns(d);
}

bool marloQuarnLib::ChooseBestDelay(const std::vector<AdcDelayRun>& runs,
                                    unsigned long& bestDelay, uint32_t& runLength) {
    return chooseAdcBestDelay(runs, bestDelay, runLength);
}

int marloQuarnLib::AdcCalibration() {
    // The base class observer ignores the results and never asks to stop, so this form runs
    // without progress reports and cannot be aborted.
    AdcCalibrationObserver quiet;
    return AdcCalibration(quiet);
}

int marloQuarnLib::AdcCalibration(AdcCalibrationObserver& observer) {
    // The calibration object lives for this one run, and the call blocks until the run has ended,
    // about 43 s by the designed schedule. marloCalibration therefore calls it on its worker
    // thread. The observer is held by reference and has to outlive the call.
    return marloAdcCalibration(*this, observer).run();
}
