// Board library of one marlo digitizer board: register channel and protocol,
// address map loading, trigger and event-builder control, counter resets,
// timing link wait and the ADC lane delay calibration.
#ifndef MARLO_QUARN_LIB_H
#define MARLO_QUARN_LIB_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn/hardware/axi/AxiStreamDma.h"
#include "quarn/interfaces/memory/Master.h"
#include "quarn/protocols/kap/KapV3.h"

#include "marloAdcCalibration.h"
#include "vexQuarnLib.h"

// Framework handles as the module names them (MasterPtr is the memory master).
using AxiStreamDmaPtr = quarn::hardware::axi::AxiStreamDmaPtr;
using KapV3Ptr = quarn::protocols::kap::KapV3Ptr;
using MasterPtr = quarn::interfaces::memory::MasterPtr;

class marloQuarnLib;
typedef std::shared_ptr<marloQuarnLib> marloQuarnLibPtr;

class marloQuarnLib : public vexQuarnLib {
public:
    static const unsigned int NumDelays = AdcLayout::Delays;

    static marloQuarnLibPtr create(unsigned int board, unsigned int lane,
                                   const char* pszAddrMapFileName);
    // With the pause hook given from the start (an empty one: nanosleep).
    static marloQuarnLibPtr create(unsigned int board, unsigned int lane,
                                   const char* pszAddrMapFileName, SleepFunction sleep);
    // With the card identity that the configuration has read already.
    static marloQuarnLibPtr create(unsigned int board, unsigned int lane,
                                   const char* pszAddrMapFileName, const CardIdentity& identity,
                                   SleepFunction sleep);
    // Reads the card's identity itself.
    marloQuarnLib(unsigned int board, unsigned int lane, const char* pszAddrMapFileName,
                  SleepFunction sleep = SleepFunction());
    marloQuarnLib(unsigned int board, unsigned int lane, const char* pszAddrMapFileName,
                  const CardIdentity& identity, SleepFunction sleep);
    virtual ~marloQuarnLib();

    void connect();
    void disconnect();
    // Prints the load's warnings (the first 20) and its counts: records
    // read, registers made, warnings.
    void parseAddrMapFile(const char* pszAddrMapFileName);
    void WaitForRxLinkUp(const char* pszDiagLabel);
    void ResetCounters();

    void GetEventBuilderBlowoffPath(unsigned int triggerNum, std::string& retPath);
    void GetEventBuilderSoftRstPath(unsigned int triggerNum, std::string& retPath);
    void GetTriggerMasterEnablePath(unsigned int triggerNum, std::string& retPath);
    int setTriggerEnable(unsigned int triggerNum, bool fEnable);
    bool getTriggerEnable(unsigned int triggerNum);

    // Sweeps the delay of all 64 ADC lanes; 0 when the run completed,
    // 1/2/3 when a framework error / other exception / anything else ended it
    // (marloAdcCalibration::Status).
    int AdcCalibration();
    // The same, telling the observer each lane's result; 4 when the observer
    // stopped the run.
    int AdcCalibration(AdcCalibrationObserver& observer);

    // The run search of the calibration: windows of six or more passing
    // delays, in delay order.
    static std::vector<AdcDelayRun> FindDelayRuns(const bool (&delayTestResults)[NumDelays]);
    // Centre of the first longest run; false when there is no run.
    static bool ChooseBestDelay(const std::vector<AdcDelayRun>& runs,
                                unsigned long& bestDelay, uint32_t& runLength);

    uint32_t m_lane;
    AxiStreamDmaPtr m_pMarloRegChan;
    MasterPtr m_pMarloMemMaster;
    KapV3Ptr m_pKapMarlo;

private:
    void reportMapLoad(const char* name);
    // Construction once the register channel is wired (steps from addMemory on).
    void bringUp(const char* mapFile);
};

#endif
