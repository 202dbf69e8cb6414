// The calibration records of a board: the AdcCalibration aSub routine,
// which starts a run on the board's worker thread and completes the record
// when the run has ended, and the device support of the records that show
// the run (state, progress, result per lane) and stop it.
//
// The aSub goes active when a run starts: its routine sets PACT and
// returns, and the worker has the record processed again when the run
// ends. The routine tells the two calls apart by PACT, which only that
// second processing finds set.
//
// Status records are "B<board> <value>" instrument links, read from the
// board's calibration and scanned on I/O interrupt at every change.
#define USE_TYPED_DSET

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "aSubRecord.h"
#include "errlog.h"
#include "aiRecord.h"
#include "alarm.h"
#include "boRecord.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "dbScan.h"
#include "devSup.h"
#include "initHooks.h"
#include "iocsh.h"
#include "longinRecord.h"
#include "mbbiRecord.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "registryFunction.h"
#include "stringinRecord.h"
#include "waveformRecord.h"

#include "calQuarnRecord.h"
#include "marloCalibration.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

const char* const kRoutine = "AdcCalibration";
const size_t kStatusTextSize = 40;

// ---------------------------------------------------------------------------
// The aSub routine

// What one calibration record keeps between its start and its completion
// (in DPVT, made at its first processing, never freed).
struct CalRecordState {
    aSubRecord* record = nullptr;
    epicsCallback completion;
    int runStatus = 0;     // of the run that ended, for the completion call
    long lastResult = 0;   // the routine's last result
};

CalRecordState* recordState(aSubRecord* pSub) {
    if (!pSub->dpvt) {
        CalRecordState* state = new CalRecordState;
        state->record = pSub;
        pSub->dpvt = state;
    }
    return static_cast<CalRecordState*>(pSub->dpvt);
}

// Bytes that the record's VALA holds.
size_t statusRoom(const aSubRecord* pSub) {
    if (!pSub->vala) return 0;
    return static_cast<size_t>(dbValueSize(pSub->ftva)) * pSub->nova;
}

// Replaces all 40 bytes of VALA with the text and zero bytes.
void setStatusText(aSubRecord* pSub, const char* text) {
    if (statusRoom(pSub) < kStatusTextSize) return;
    char* out = static_cast<char*>(pSub->vala);
    std::memset(out, 0, kStatusTextSize);
    std::strncpy(out, text, kStatusTextSize - 1);
}

// Board number from A, which holds one LONG or ULONG; false for any other type.
bool boardFromA(const aSubRecord* pSub, epicsUInt32& board) {
    if (!pSub->a || pSub->noa < 1) return false;
    if (pSub->fta == menuFtypeLONG) {
        board = static_cast<epicsUInt32>(*static_cast<const epicsInt32*>(pSub->a));
        return true;
    }
    if (pSub->fta == menuFtypeULONG) {
        board = *static_cast<const epicsUInt32*>(pSub->a);
        return true;
    }
    return false;
}

// A put with completion that arrived while the record was active is
// replayed by the host once the run has ended: a processing of this record
// by its own put notification that was not started by a put.
bool replayOfPutDuringRun(const aSubRecord* pSub) {
    const processNotify* ppn = pSub->ppn;
    return ppn && ppn->chan &&
           dbChannelRecord(ppn->chan) == reinterpret_cast<const dbCommon*>(pSub) && !pSub->putf;
}

void reportIgnoredPut(const aSubRecord* pSub) {
    errlogPrintf("%s: %s was processed while its calibration ran: nothing started\n", kRoutine,
                 pSub->name);
}

// A put to PROC while the record is active asks the host to process it once
// more when it completes: that request is dropped, and said so, within a lane
// of the put and at the completion.
void dropPutDuringRun(aSubRecord* pSub) {
    if (!pSub->rpro) return;
    pSub->rpro = FALSE;
    reportIgnoredPut(pSub);
}

long completeRun(aSubRecord* pSub) {
    CalRecordState* state = recordState(pSub);
    dropPutDuringRun(pSub);
    const int status = state->runStatus;
    long result = status;
    if (status == marloAdcCalibration::Aborted) {
        errlogPrintf("%s: %s aborted, operating mode restored\n", kRoutine, pSub->name);
        result = 1;
    }
    if (result != 0) {
        errlogPrintf("%s: Error %d\n", kRoutine, static_cast<int>(result));
        setStatusText(pSub, "Calibration Failed!");
    } else {
        if (DEBUG_QUARN_RECORDS > 1) std::printf("%s: Successful\n", kRoutine);
        setStatusText(pSub, "Calibrated");
    }
    state->lastResult = result;
    return result;
}

long startRun(aSubRecord* pSub) {
    static const char* const fn = kRoutine;
    // A record that cannot say which board, or cannot hold the status
    // texts, runs nothing.
    if (statusRoom(pSub) < kStatusTextSize) {
        errlogPrintf("%s error: %s VALA holds %zu bytes, the status texts need %zu\n", fn,
                     pSub->name, statusRoom(pSub), kStatusTextSize);
        return -1;
    }
    epicsUInt32 board = 0;
    if (!boardFromA(pSub, board)) {
        errlogPrintf("%s error: %s field A must be one LONG or ULONG board number\n", fn,
                     pSub->name);
        setStatusText(pSub, "Board Not Found");
        return -1;
    }
    CalRecordState* state = recordState(pSub);
    if (replayOfPutDuringRun(pSub)) {
        reportIgnoredPut(pSub);
        return state->lastResult;
    }
    marloCalibrationPtr cal = marloCalibration::forBoard(board);
    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(board);
    if (!pDev) {
        errlogPrintf("%s error: Quarn board %u not found!\n", fn, board);
        setStatusText(pSub, "Board Not Found");
        cal->refuse("Board Not Found");
        return 0;
    }
    marloQuarnLibPtr pLib = pDev->GetMarloQuarnLib();
    if (!pLib) {
        errlogPrintf("%s error: Quarn lib for board %u not found!\n", fn, board);
        setStatusText(pSub, "Quarn Lib Not Found");
        cal->refuse("Quarn Lib Not Found");
        return 0;
    }
    dbCommon* const record = reinterpret_cast<dbCommon*>(pSub);
    const bool started = cal->start(
        pLib,
        [state](int status) {
            state->runStatus = status;
            callbackRequestProcessCallback(&state->completion, priorityLow, state->record);
        },
        // The worker holds no lock of its own here; the record's lock only
        // for this look.
        [record, pSub] {
            dbScanLock(record);
            dropPutDuringRun(pSub);
            dbScanUnlock(record);
        });
    if (!started) {
        errlogPrintf("%s error: %s: board %u is %s, nothing started\n", fn, pSub->name, board,
                     cal->running() ? "calibrating already" : "stopping with the IOC");
        return -1;
    }
    pSub->val = 0;
    setStatusText(pSub, "Calibrating ...");
    // Clients see the run begin, not only its end.
    db_post_events(pSub, pSub->vala, DBE_VALUE | DBE_LOG);
    pSub->pact = TRUE;
    return 0;
}

// ---------------------------------------------------------------------------
// Status records

enum class CalValue {
    Status, LastRun,               // stringin
    State,                         // mbbi
    LanesDone, FailedLanes,        // longin
    Progress, Elapsed, Remaining,  // ai
    Abort,                         // bo
    Delays, Widths, PassMap,       // waveform
};

struct CalValueName {
    const char* name;
    CalValue value;
};

const CalValueName kCalValues[] = {
    {"Status", CalValue::Status},           {"LastRun", CalValue::LastRun},
    {"State", CalValue::State},             {"LanesDone", CalValue::LanesDone},
    {"FailedLanes", CalValue::FailedLanes}, {"Progress", CalValue::Progress},
    {"Elapsed", CalValue::Elapsed},         {"Remaining", CalValue::Remaining},
    {"Abort", CalValue::Abort},             {"Delays", CalValue::Delays},
    {"Widths", CalValue::Widths},           {"PassMap", CalValue::PassMap},
};

// The binding of a status record, in its DPVT.
struct CalBinding {
    marloCalibrationPtr cal;
    CalValue value;
};

CalBinding* calBinding(const void* record) {
    return static_cast<CalBinding*>(reinterpret_cast<const dbCommon*>(record)->dpvt);
}

// Parses "B<board> <value>" and binds the record when the value is one of
// those its record type shows; otherwise the reason is printed once, DPVT
// stays empty and every processing of the record raises an INVALID alarm.
long bindCalRecord(dbCommon* pRecord, const struct link& lnk,
                   std::initializer_list<CalValue> allowed) {
    if (lnk.type != INST_IO) {
        errlogPrintf("calQuarnRecord: %s needs an INST_IO link \"@B<board> <value>\"\n",
                     pRecord->name);
        return S_db_badField;
    }
    const char* text = lnk.value.instio.string ? lnk.value.instio.string : "";
    unsigned int board = 0;
    char name[40] = "";
    char extra = 0;
    if (std::sscanf(text, "B%u %39s %c", &board, name, &extra) != 2) {
        errlogPrintf("calQuarnRecord: %s link \"%s\" is not \"B<board> <value>\"\n", pRecord->name,
                     text);
        return S_db_badField;
    }
    for (const CalValueName& entry : kCalValues) {
        if (std::strcmp(entry.name, name) != 0) continue;
        for (CalValue ok : allowed)
            if (ok == entry.value) {
                pRecord->dpvt = new CalBinding{marloCalibration::forBoard(board), entry.value};
                return 0;
            }
    }
    errlogPrintf("calQuarnRecord: %s link \"%s\": a %s record shows none of this name\n",
                 pRecord->name, text, pRecord->rdes ? pRecord->rdes->name : "");
    return S_db_badField;
}

long calIointInfo(int, dbCommon* pRecord, IOSCANPVT* ppvt) {
    CalBinding* binding = calBinding(pRecord);
    if (!binding) return -1;
    *ppvt = binding->cal->scanList();
    return 0;
}

double numberOf(const marloCalView& view, CalValue value) {
    switch (value) {
    case CalValue::LanesDone: return view.lanesDone;
    case CalValue::FailedLanes: return view.failedLanes;
    case CalValue::Progress: return view.progress;
    case CalValue::Elapsed: return view.elapsed;
    case CalValue::Remaining: return view.remaining;
    case CalValue::State: return view.state;
    default: return 0;
    }
}

void copyText(char* out, size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::strncpy(out, text.c_str(), size - 1);
}

// Binds a status record from its INP link to one of the values its type
// shows; an unbound record initialises all the same and alarms when read.
template <typename R> long bindCalInput(void* record, std::initializer_list<CalValue> allowed) {
    R* prec = static_cast<R*>(record);
    bindCalRecord(reinterpret_cast<dbCommon*>(prec), prec->inp, allowed);
    return 0;
}

// Shows the board's calibration as it is now in a bound status record.
template <typename R, typename Show> long readCal(void* record, long given, Show show) {
    return quarn_read_bound<R, CalBinding>(record, given, [&show](R& rec, CalBinding& binding) {
        show(rec, binding.value, binding.cal->view());
    });
}

extern "C" {

long init_cal_si(dbCommon* record) {
    return bindCalInput<stringinRecord>(record, {CalValue::Status, CalValue::LastRun});
}

long read_cal_si(stringinRecord* record) {
    return readCal<stringinRecord>(record, 0, [](stringinRecord& rec, CalValue value,
                                                 const marloCalView& view) {
        copyText(rec.val, sizeof(rec.val), value == CalValue::Status ? view.statusText : view.lastRun);
    });
}

long init_cal_mbbi(dbCommon* record) {
    return bindCalInput<mbbiRecord>(record, {CalValue::State});
}

long read_cal_mbbi(mbbiRecord* record) {
    return readCal<mbbiRecord>(record, 2, [](mbbiRecord& rec, CalValue, const marloCalView& view) {
        rec.val = static_cast<epicsEnum16>(view.state);
    });
}

long init_cal_li(dbCommon* record) {
    return bindCalInput<longinRecord>(record, {CalValue::LanesDone, CalValue::FailedLanes});
}

long read_cal_li(longinRecord* record) {
    return readCal<longinRecord>(record, 0, [](longinRecord& rec, CalValue value,
                                               const marloCalView& view) {
        rec.val = static_cast<epicsInt32>(numberOf(view, value));
    });
}

long init_cal_ai(dbCommon* record) {
    return bindCalInput<aiRecord>(record,
                                  {CalValue::Progress, CalValue::Elapsed, CalValue::Remaining});
}

long read_cal_ai(aiRecord* record) {
    return readCal<aiRecord>(record, 2, [](aiRecord& rec, CalValue value, const marloCalView& view) {
        rec.val = numberOf(view, value);
    });
}

long init_cal_bo(dbCommon* record) {
    boRecord* prec = reinterpret_cast<boRecord*>(record);
    bindCalRecord(reinterpret_cast<dbCommon*>(prec), prec->out, {CalValue::Abort});
    return 2;
}

long write_cal_bo(boRecord* prec) {
    CalBinding* binding = calBinding(prec);
    if (!binding) {
        recGblSetSevr(reinterpret_cast<dbCommon*>(prec), WRITE_ALARM, INVALID_ALARM);
        return -1;
    }
    if (!prec->val) return 0;
    if (binding->cal->abort())
        errlogPrintf("%s: %s: stopping the calibration of board %u\n", kRoutine, prec->name,
                     binding->cal->board());
    else
        errlogPrintf("%s: %s: board %u is not calibrating, nothing to abort\n", kRoutine,
                     prec->name, binding->cal->board());
    return 0;
}

long init_cal_wf(dbCommon* record) {
    waveformRecord* prec = reinterpret_cast<waveformRecord*>(record);
    dbCommon* common = reinterpret_cast<dbCommon*>(prec);
    const long status = bindCalRecord(common, prec->inp,
                                      {CalValue::Delays, CalValue::Widths, CalValue::PassMap});
    if (status) return 0;
    const bool perDelay = calBinding(prec)->value == CalValue::PassMap;
    const menuFtype wanted = perDelay ? menuFtypeUCHAR : menuFtypeLONG;
    if (prec->ftvl != wanted) {
        errlogPrintf("calQuarnRecord: %s needs FTVL %s\n", prec->name, perDelay ? "UCHAR" : "LONG");
        delete calBinding(prec);
        common->dpvt = nullptr;
    }
    return 0;
}

long read_cal_wf(waveformRecord* record) {
    return readCal<waveformRecord>(record, 0, [](waveformRecord& rec, CalValue value,
                                                 const marloCalView& view) {
        size_t count = 0;
        if (value == CalValue::PassMap) {
            count = std::min<size_t>(rec.nelm, view.passMap.size());
            std::memcpy(rec.bptr, view.passMap.data(), count);
        } else {
            const std::vector<epicsInt32>& values =
                value == CalValue::Delays ? view.delays : view.widths;
            count = std::min<size_t>(rec.nelm, values.size());
            std::memcpy(rec.bptr, values.data(), count * sizeof(epicsInt32));
        }
        rec.nord = static_cast<epicsUInt32>(count);
    });
}

}  // extern "C"

stringindset dsetQuarnCalSI = {quarnDsetCommon(5, init_cal_si, calIointInfo), read_cal_si};
mbbidset dsetQuarnCalMBBI = {quarnDsetCommon(5, init_cal_mbbi, calIointInfo), read_cal_mbbi};
longindset dsetQuarnCalLI = {quarnDsetCommon(5, init_cal_li, calIointInfo), read_cal_li};
aidset dsetQuarnCalAI = {quarnDsetCommon(6, init_cal_ai, calIointInfo), read_cal_ai, nullptr};
bodset dsetQuarnCalBO = {quarnDsetCommon(5, init_cal_bo), write_cal_bo};
wfdset dsetQuarnCalWF = {quarnDsetCommon(5, init_cal_wf, calIointInfo), read_cal_wf};

// IOC exit while a run is active: the run stops within one pattern test and
// restores the board before the IOC takes its records and threads down.
void stopCalibrationsAtShutdown(initHookState state) {
    if (state == initHookAtShutdown) marloCalibration::stopAll();
}

void marloCalibrationRegister() {
    initHookRegister(stopCalibrationsAtShutdown);
}

}  // namespace

long AdcCalibration(aSubRecord* pSub) {
    try {
        return pSub->pact ? completeRun(pSub) : startRun(pSub);
    } catch (const std::exception& e) {
        errlogPrintf("%s error: %s\n", kRoutine, e.what());
    } catch (...) {
        errlogPrintf("%s unknown error!\n", kRoutine);
    }
    return -1;
}

extern "C" {
epicsExportAddress(dset, dsetQuarnCalSI);
epicsExportAddress(dset, dsetQuarnCalMBBI);
epicsExportAddress(dset, dsetQuarnCalLI);
epicsExportAddress(dset, dsetQuarnCalAI);
epicsExportAddress(dset, dsetQuarnCalBO);
epicsExportAddress(dset, dsetQuarnCalWF);
epicsExportRegistrar(marloCalibrationRegister);
}
epicsRegisterFunction(AdcCalibration);
