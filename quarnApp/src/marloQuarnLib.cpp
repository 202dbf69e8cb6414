// Board library of the marlo digitizer: bring-up, trigger and counter
// control, the timing link wait and the ADC lane delay calibration.
#include "marloQuarnLib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "quarn/GeneralError.h"

namespace {

const char* const kMemoryName = "Unnamed_5";
const struct timespec kTenMs = {0, 10000000};
const struct timespec kOneSecond = {1, 0};

// Register paths of the calibration.
const char* const kTesterChannel = "Top.AdcPatternTester.Channel";
const char* const kTesterPattern = "Top.AdcPatternTester.Pattern";
const char* const kTesterRequest = "Top.AdcPatternTester.Request";
const char* const kTesterSamples = "Top.AdcPatternTester.Samples";
const char* const kTesterMask = "Top.AdcPatternTester.Mask";
const char* const kTesterDone = "Top.AdcPatternTester.Done";
const char* const kTesterFailed = "Top.AdcPatternTester.Failed";

const char* const kCalLabel = "marloQuarnLib::AdcCalibration";

// The register channel and the protocol hold each other as stream slaves:
// stop the channel's receive thread and unwire them, so that neither
// outlives the library that made them.
void unwireRegisterChannel(const AxiStreamDmaPtr& regChan, const KapV3Ptr& kap) {
    if (!regChan) return;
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

marloQuarnLib::marloQuarnLib(unsigned int board, unsigned int lane,
                             const char* pszAddrMapFileName)
    : vexQuarnLib(board), m_lane(lane) {
    static const char* const fn = "marloQuarnLib::marloQuarnLib";
    const char* mapFile = pszAddrMapFileName ? pszAddrMapFileName : "";

    if (DEBUG_VEX_QUARN_LIB > 0) {
        std::printf("%s: Creating DataChan for %s with dest %u ...\n", fn, GetDevName().c_str(),
                    quarn::hardware::driver::destination(lane, 0));
        std::fflush(stdout);
        Sleep({5, 0});
    }

    m_pMarloRegChan = quarn::hardware::axi::AxiStreamDma::create(GetDevName(), quarn::hardware::driver::destination(lane, 0), true);
    m_pKapMarlo = quarn::protocols::kap::KapV3::create();
    m_pMarloRegChan->addSlave(m_pKapMarlo);
    m_pKapMarlo->addSlave(m_pMarloRegChan);
    try {
        bringUp(mapFile);
    } catch (...) {
        // No destructor runs for a constructor that throws.
        unwireRegisterChannel(m_pMarloRegChan, m_pKapMarlo);
        throw;
    }
}

void marloQuarnLib::bringUp(const char* mapFile) {
    static const char* const fn = "marloQuarnLib::marloQuarnLib";
    addMemory(kMemoryName, m_pKapMarlo);
    std::printf("marloQuarnLib: addMemory kapMarlo interface %s\n", kMemoryName);

    m_pMarloMemMaster = quarn::interfaces::memory::Master::create();
    m_pMarloMemMaster->setSlave(m_pKapMarlo);

    std::printf("%s: %zu variables\n", fn, variableCount());

    std::printf("Parsing %s QUARN_ADDR_MAP\n", mapFile);
    parseAddrMapFile(mapFile);
    std::printf("Marlo QUARN_ADDR_MAP parsed successfully\n");
    std::fflush(stdout);

    std::printf("%s: Reading %zu variables\n", fn, variableCount());
    try {
        readAll();
    } catch (...) {
        printCaughtError(fn);
    }
    std::printf("%s: Read %zu variables\n", fn, variableCount());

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
        const int error = errno;
        std::fprintf(stderr, "parseAddrMapFile error: Unable to open %s\n", name);
        // A board without its map is not brought up.
        throw quarn::GeneralError::create("marloQuarnLib::parseAddrMapFile",
                                          "Unable to open %s: %s", name, std::strerror(error));
    }
    std::string text;
    std::string line;
    while (std::getline(file, line)) {
        // A backslash before the line end joins the line to the next one.
        bool lineEnd = !file.eof();
        if (lineEnd && !line.empty() && line.back() == '\\')
            line.pop_back();
        else if (lineEnd)
            line += '\n';
        text += line;
    }
    if (file.bad())
        throw quarn::GeneralError::create("marloQuarnLib::parseAddrMapFile",
                                          "Unable to read %s", name);
    parseMemMapText(text, name);
    if (variableCount() == 0)
        throw quarn::GeneralError::create("marloQuarnLib::parseAddrMapFile",
                                          "%s defines no register on memory interface %s", name,
                                          kMemoryName);
}

void marloQuarnLib::WaitForRxLinkUp(const char* pszDiagLabel) {
    unsigned long linkUp = 0;
    for (unsigned int failedReads = 1;; ++failedReads) {
        readVarPath("Top.TimingFrameRx.RxLinkUp", linkUp);
        if (linkUp) return;
        if (failedReads >= 202) {
            std::printf("%s: Timeout waiting for RxLinkUp\n", pszDiagLabel ? pszDiagLabel : "");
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
        setVariable(path, 1);
        setVariable(path, 0);
    }
}

void marloQuarnLib::GetEventBuilderBlowoffPath(unsigned int triggerNum, std::string& retPath) {
    retPath = "Top.BatcherEventBuilder.Blowoff";
}

void marloQuarnLib::GetEventBuilderSoftRstPath(unsigned int triggerNum, std::string& retPath) {
    retPath = "Top.BatcherEventBuilder.SoftRst";
}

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

std::vector<AdcDelayRun> marloQuarnLib::FindDelayRuns(const bool (&d)[NumDelays]) {
    std::vector<AdcDelayRun> runs;
    uint32_t length = 0;
    int32_t start = -1;
    bool started = false;
    for (int i = 5; i < static_cast<int>(NumDelays); ++i) {
        bool lastFivePassed = d[i - 5] && d[i - 4] && d[i - 3] && d[i - 2] && d[i - 1];
        if (lastFivePassed && d[i]) {
            started = true;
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
        if (i == static_cast<int>(NumDelays) - 1 && started)
            runs.push_back({length + 5, start, 30});
    }
    return runs;
}

bool marloQuarnLib::ChooseBestDelay(const std::vector<AdcDelayRun>& runs,
                                    unsigned long& bestDelay, uint32_t& runLength) {
    if (runs.empty()) return false;
    const AdcDelayRun* longest = &runs.front();
    for (const AdcDelayRun& run : runs)
        if (run.length > longest->length) longest = &run;
    bestDelay = static_cast<unsigned long>(longest->start + (longest->stop - longest->start) / 2);
    runLength = longest->length;
    return true;
}

namespace {

// Register handles of one calibration run.
struct AdcHandles {
    VariablePtr delayLane[8][8];  // [channel][lane]
    VariablePtr dMode[4], invert[4], convert[4];
    VariablePtr reg8[4], regF[4], reg10[4], reg11[4], reg15[4];
};

// Done wait of the pattern tester: at most ten reads 10 ms apart per test.
// Once a wait has run out, later waits of the run read once until Done is
// seen again, so a tester that never finishes cannot hold the run for long.
class DoneWaiter {
public:
    static const unsigned int MaxReads = 10;

    explicit DoneWaiter(marloQuarnLib& lib) : lib_(lib) {}

    // False when Done was not seen (read failure or time out).
    bool wait() {
        unsigned int reads = timedOut_ ? 1 : MaxReads;
        for (unsigned int n = 0; n < reads; ++n) {
            lib_.Sleep(kTenMs);
            bool done = false;
            if (lib_.readVarPath(kTesterDone, done) != 0) return false;
            if (done) {
                timedOut_ = false;
                return true;
            }
        }
        if (!timedOut_)
            std::printf("%s: Timeout waiting for %s\n", kCalLabel, kTesterDone);
        timedOut_ = true;
        return false;
    }

private:
    marloQuarnLib& lib_;
    bool timedOut_ = false;
};

void writeHandle(const VariablePtr& pVar, uint64_t value) {
    pVar->setValue(value, -1);
}

}  // namespace

int marloQuarnLib::AdcCalibration() {
    const char* const fn = kCalLabel;
    std::printf("AdcCalibration() in progress ...\n");
    try {
        AdcHandles h;
        std::vector<std::string> missing;
        auto find = [&](VariablePtr& handle, const std::string& root, const char* suffix) {
            handle = FindVar(root, "%s", suffix);
            if (!handle) missing.push_back(root + suffix);
        };
        for (unsigned int iAdc = 0; iAdc < 4; ++iAdc) {
            char varPath[256];
            std::snprintf(varPath, sizeof(varPath), "Top.AdcReadout[%u]", iAdc);
            std::string readoutRoot = varPath;
            std::snprintf(varPath, sizeof(varPath), "Top.AdcConfig[%u]", iAdc);
            std::string configRoot = varPath;
            for (unsigned int lane = 0; lane < 8; ++lane) {
                h.delayLane[2 * iAdc][lane] = FindVar(readoutRoot, ".DelayAdcALane[%u]", lane);
                h.delayLane[2 * iAdc + 1][lane] = FindVar(readoutRoot, ".DelayAdcBLane[%u]", lane);
            }
            find(h.dMode[iAdc], readoutRoot, ".DMode");
            find(h.invert[iAdc], readoutRoot, ".Invert");
            find(h.convert[iAdc], readoutRoot, ".Convert");
            find(h.reg8[iAdc], configRoot, ".AdcReg_0x0008");
            find(h.regF[iAdc], configRoot, ".AdcReg_0x000F");
            find(h.reg10[iAdc], configRoot, ".AdcReg_0x0010");
            find(h.reg11[iAdc], configRoot, ".AdcReg_0x0011");
            find(h.reg15[iAdc], configRoot, ".AdcReg_0x0015");
        }
        // A missing ADC register would leave an ADC half configured: refuse
        // before the first write.
        if (!missing.empty()) {
            for (const std::string& path : missing)
                std::printf("%s: Error missing register %s, nothing written!\n", fn, path.c_str());
            return 1;
        }

        // Power and reset the ADCs.
        setVariable("Top.SystemRegs.AvccEn0", 1);
        setVariable("Top.SystemRegs.AvccEn1", 1);
        setVariable("Top.SystemRegs.A0p3V3En", 1);
        setVariable("Top.SystemRegs.A1p3V3En", 1);
        setVariable("Top.SystemRegs.Ap1V8En", 1);
        setVariable("Top.SystemRegs.AdcCtrl1", 0);
        setVariable("Top.SystemRegs.AdcCtrl2", 0);
        setVariable("Top.SystemRegs.AdcReset", 1);
        Sleep(kOneSecond);
        setVariable("Top.SystemRegs.AdcReset", 0);
        Sleep(kOneSecond);

        // Test mode.
        for (unsigned int iAdc = 0; iAdc < 4; ++iAdc) {
            writeHandle(h.dMode[iAdc], 3);
            writeHandle(h.invert[iAdc], 0);
            writeHandle(h.convert[iAdc], 0);
            writeHandle(h.regF[iAdc], 0x66);
            writeHandle(h.reg15[iAdc], 1);
        }

        setVariable(kTesterSamples, 0xFFFF);
        setVariable(kTesterMask, 0xFFFF);

        DoneWaiter doneWaiter(*this);
        for (unsigned int iCh = 0; iCh < 8; ++iCh) {
            unsigned int iAdc = iCh / 2;
            for (unsigned int lane = 0; lane < 8; ++lane) {
                if (DEBUG_VEX_QUARN_LIB > 2)
                    std::printf("%s: Testing ADC %u, Ch %u, Lane %u ...\n", fn, iAdc, iCh, lane);
                const VariablePtr& pDelay = h.delayLane[iCh][lane];
                if (!pDelay) {
                    std::printf("%s: Error Invalid DelayLane ptr for ADC %u, Ch %u, Lane %u!\n", fn,
                                iAdc, iCh, lane);
                    continue;
                }

                bool delayTestResults[NumDelays];
                for (unsigned int delay = 0; delay < NumDelays; ++delay) {
                    setVariable(kTesterChannel, iCh);
                    writeHandle(pDelay, delay);

                    bool fFailed[2] = {false, false};
                    uint32_t pattern = 1u << (2 * lane);
                    for (unsigned int bit = 0; bit < 2; ++bit, pattern *= 2) {
                        writeHandle(h.reg10[iAdc], (pattern >> 8) & 0xFF);
                        writeHandle(h.reg11[iAdc], pattern & 0xFF);
                        setVariable(kTesterPattern, pattern);
                        setVariable(kTesterRequest, 0);
                        setVariable(kTesterRequest, 1);

                        // Only the bit 0 wait reports a Done it did not see.
                        if (!doneWaiter.wait() && bit == 0)
                            std::printf("%s: Error testing Ch %u, Lane %u\n", fn, iCh, lane);

                        fFailed[bit] = false;
                        readVarPath(kTesterFailed, fFailed[bit]);
                        if (DEBUG_VEX_QUARN_LIB > 4)
                            std::printf("PatternTest: ADC %u, Ch %u, Lane %u, Delay %u Bit %u: %s\n",
                                        iAdc, iCh, lane, delay, bit,
                                        fFailed[bit] ? "FAILED" : "Passed");
                    }
                    delayTestResults[delay] = !fFailed[0] && !fFailed[1];
                }

                if (DEBUG_VEX_QUARN_LIB > 2)
                    std::printf("%s: Evaluating test results Lane %u ...\n", fn, lane);
                std::vector<AdcDelayRun> runs = FindDelayRuns(delayTestResults);
                unsigned long bestDelay = 0;
                uint32_t runLength = 0;
                if (!ChooseBestDelay(runs, bestDelay, runLength)) {
                    std::printf("ADC %u, Ch %u, Lane %u FAILED!\n", iAdc, iCh, lane);
                    continue;
                }
                if (DEBUG_VEX_QUARN_LIB > 2) {
                    std::printf("%s: Finding longest of %zu vectors of ones for Lane %u ...\n", fn,
                                runs.size(), lane);
                    std::printf("ADC %u, Ch %u, Lane %u BestDelay = %lu, longest run = %u\n", iAdc,
                                iCh, lane, bestDelay, runLength);
                }
                writeHandle(pDelay, bestDelay);
            }
        }

        // Tester off.
        setVariable(kTesterChannel, 0);
        setVariable(kTesterMask, 0);
        setVariable(kTesterPattern, 0);
        setVariable(kTesterRequest, 0);
        setVariable(kTesterSamples, 0);

        // Operating mode.
        for (unsigned int iAdc = 0; iAdc < 4; ++iAdc) {
            writeHandle(h.dMode[iAdc], 3);
            writeHandle(h.invert[iAdc], 1);
            writeHandle(h.convert[iAdc], 3);
            writeHandle(h.reg8[iAdc], 0);
            writeHandle(h.regF[iAdc], 0);
            writeHandle(h.reg10[iAdc], 0);
            writeHandle(h.reg11[iAdc], 0);
            writeHandle(h.reg15[iAdc], 1);
        }
        setVariable("Top.SystemRegs.AdcCtrl1", 0);
        setVariable("Top.SystemRegs.AdcCtrl2", 0);

        std::printf("%s: Test done.\n", fn);
        return 0;
    } catch (quarn::GeneralError& e) {
        std::printf("%s error: %s!\n", fn, e.what());
        return 1;
    } catch (std::exception& e) {
        std::printf("%s error: %s!\n", fn, e.what());
        return 2;
    } catch (...) {
        std::printf("%s unknown error!\n", fn);
        return 3;
    }
}
