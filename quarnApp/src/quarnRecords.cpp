// Record link binding, the generic register read and write, the nine scalar
// device support tables.
//
// A record whose binding failed (DPVT empty) or whose device has no board
// library never reaches either: each of its reads raises UDF_ALARM and each
// of its writes WRITE_ALARM, both with INVALID severity, and fails. The
// reason was reported once, when the record was initialised.
#define USE_TYPED_DSET

#include "quarnRecords.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

#include "aiRecord.h"
#include "alarm.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "dbScan.h"
#include "devSup.h"
#include "errlog.h"
#include "initHooks.h"
#include "iocInit.h"
#include "int64inRecord.h"
#include "int64outRecord.h"
#include "longoutRecord.h"
#include "mbbiRecord.h"
#include "mbboRecord.h"
#include "menuFtype.h"
#include "menuPini.h"
#include "menuScan.h"
#include "recGbl.h"
#include "registryFunction.h"

#include "quarn/interfaces/memory/Variable.h"

#include "RegisterValue.h"
#include "quarnLink.h"

#include "epicsExport.h"

namespace memory = quarn::interfaces::memory;

int DEBUG_QUARN_RECORDS = 2;

namespace {

const char* const kBindLabel = "template quarn_init_record";

// The report of a record that stays unbound: the message as quarn_bad_field
// writes it, then a line naming the record and, when known, why.
int reportUnbound(const dbCommon* pRecord, const char* message, const char* fieldname,
                  const std::string& reason)
{
    const char* text = fieldname ? fieldname : "";
    const char* slot = std::strstr(message, "%s");
    std::string report = "quarn_init_record: ";
    if (slot) {
        report.append(message, static_cast<size_t>(slot - message));
        report += text;
        report += slot + 2;
    } else {
        report = report + message + " " + text + "\n";
    }
    if (pRecord) {
        report += std::string("quarn_init_record: record ") + pRecord->name + " not bound";
        report += reason.empty() ? "\n" : ": " + reason + "\n";
    }
    errlogPrintf("%s", report.c_str());
    return 15;
}

// Registers whose values are signed numbers take the signed 64-bit access,
// so that a negative record value reaches them as the same number.
bool holdsSignedValues(uint32_t modelId)
{
    return modelId == memory::Int || modelId == memory::Float || modelId == memory::Double ||
           modelId == memory::Fixed;
}

// Lets the record show its board going away or coming back (below).
void watchBoard(quarn_info_t* pInfo);

}  // namespace

int quarn_bad_field(void* record, const char* message, const char* fieldname)
{
    return reportUnbound(static_cast<const dbCommon*>(record), message, fieldname, "");
}

long quarn_ioinfo_common(const char* label, dbCommon* pRecord, IOSCANPVT* pScanPvt)
{
    if (!pRecord || !pScanPvt)
        return 0;
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    if (pInfo && pInfo->m_pQuarnDev) {
        *pScanPvt = pInfo->m_scanIo;
        if (DEBUG_QUARN_RECORDS > 1)
            std::printf("%s succeeded for signal %zu.\n", label, pInfo->m_signal);
    } else {
        *pScanPvt = nullptr;
    }
    return 0;
}

bool quarn_process_filled(dbCommon* pRecord)
{
    if (pRecord->scan != menuScanI_O_Intr || getIocState() != iocRunning)
        return false;
    dbProcess(pRecord);
    return true;
}

quarn_info_t* quarn_make_binding(dbCommon* pRecord, const vexQuarnDevPtr& pDev,
                                 const std::string& varPath, size_t signal)
{
    quarn_info_t* pInfo = new quarn_info_t();
    pInfo->m_varPath = varPath;
    pInfo->m_pQuarnLib = pDev->GetQuarnLib();
    pInfo->m_pQuarnDev = pDev;
    pInfo->m_pRecCommon = pRecord;
    pInfo->m_fSignedValue = false;
    pInfo->m_modelId = 0;
    pInfo->m_numBits = 0;
    pInfo->m_signal = signal;
    pInfo->m_newDataCount = 0;
    scanIoInit(&pInfo->m_scanIo);
    pRecord->dpvt = pInfo;
    return pInfo;
}

int quarn_init_common(dbCommon* pRecord, const struct link& lnk)
{
    if (lnk.type != INST_IO)
        return quarn_bad_field(pRecord, "wrong link type", "");
    const char* text = lnk.value.instio.string;
    if (!text || text[0] == '\0')
        return quarn_bad_field(pRecord, "invalid link", "");

    QuarnLink link;
    std::string reason;
    const QuarnLinkStatus parsed = parseQuarnLink(text, QuarnLinkKind::Register, link, reason);
    if (parsed == QuarnLinkStatus::Malformed)
        return reportUnbound(pRecord, "cannot parse INP or OUT field!\n%s\n", text, reason);
    if (parsed == QuarnLinkStatus::OutOfRange) {
        errlogPrintf("quarn_init_record: record %s not bound: %s in \"%s\"\n",
                     pRecord->name, reason.c_str(), text);
        return 15;
    }

    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(link.board);
    if (!pDev)
        return reportUnbound(pRecord, "cannot find quarn device for INP or OUT field!\n%s\n",
                             text, "no device configured for board " +
                                       std::to_string(link.board));

    const char* path = link.path.c_str();
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s Parse succeeded: Board %u, Lane %u, VarPath %s\n", kBindLabel,
                    link.board, link.lane, path);

    try {
        quarn_info_t* pInfo = quarn_make_binding(pRecord, pDev, link.path, link.signal);
        if (!pInfo->m_pQuarnLib) {
            errlogPrintf("%s error: %s not found, board %u has no register library!\n",
                         kBindLabel, path, link.board);
            errlogPrintf("%s error: record %s has no register to read or write\n", kBindLabel,
                         pRecord->name);
            return 2;
        }
        watchBoard(pInfo);
        VariablePtr pVar = pInfo->m_pQuarnLib->getVariable(path);
        if (pVar) {
            pInfo->m_modelId = pVar->modelId();
            pInfo->m_numBits = pVar->bitTotal();
            pInfo->m_fSignedValue = holdsSignedValues(pInfo->m_modelId);
        } else {
            errlogPrintf("%s error: %s not found!\n", kBindLabel, path);
            errlogPrintf("%s error: record %s has no register to read or write\n", kBindLabel,
                         pRecord->name);
        }
    } catch (const std::exception& e) {
        errlogPrintf("%s error: record %s, %s: %s\n", kBindLabel, pRecord->name, path, e.what());
    }
    return 2;
}

namespace {

template <typename T> T& resultSlot(QuarnPendingIo& io);
template <> bool& resultSlot<bool>(QuarnPendingIo& io) { return io.boolValue; }
template <> long& resultSlot<long>(QuarnPendingIo& io) { return io.longValue; }
template <> unsigned long& resultSlot<unsigned long>(QuarnPendingIo& io) { return io.ulongValue; }
template <> double& resultSlot<double>(QuarnPendingIo& io) { return io.doubleValue; }
template <> std::string& resultSlot<std::string>(QuarnPendingIo& io) { return io.textValue; }

bool boardAnswers(const quarn_info_t* pInfo)
{
    return pInfo && pInfo->m_pQuarnLib && pInfo->m_pQuarnLib->availability().online();
}

template <typename T> int readThrough(const quarn_info_t* pInfo, const char* recordName, T& value)
{
    try {
        return pInfo->m_pQuarnLib->readVarPath<T>(pInfo->m_varPath.c_str(), value);
    } catch (const std::exception& e) {
        errlogPrintf("%s: %s read error: %s\n", recordName, pInfo->m_varPath.c_str(), e.what());
    }
    return -1;
}

template <typename T> int writeThrough(const quarn_info_t* pInfo, const char* recordName,
                                       const T& value)
{
    try {
        return pInfo->m_pQuarnLib->writeVarPath<T>(pInfo->m_varPath.c_str(), value,
                                                   &pInfo->m_setpoint);
    } catch (const std::exception& e) {
        errlogPrintf("%s: %s write error: %s\n", recordName, pInfo->m_varPath.c_str(), e.what());
    }
    return -1;
}

// The record is completing an access that its board's worker ran.
bool completing(const dbCommon* pRecord)
{
    return interruptAccept && pRecord->pact;
}

// Processes the record again, as a callback thread would, right on the
// worker that ran its access: a hand-off to a callback thread would cost a
// second thread wake-up per access. Nothing waits for the worker, so it can
// wait for the record's lock.
void completeOnThisThread(dbCommon* pRecord)
{
    dbScanLock(pRecord);
    pRecord->rset->process(pRecord);
    dbScanUnlock(pRecord);
}

// Hands access (run on the board's worker, returning its status) over and
// leaves the record active; false when the access must run here (while the
// IOC initialises or shuts down).
// (A template, so that the access travels inside the one job the worker
// queues, not in a second function object of its own.)
template <typename Access> bool startOnWorker(dbCommon* pRecord, quarn_info_t* pInfo, Access access)
{
    if (!interruptAccept)
        return false;
    RegisterWorker* worker = pInfo->m_pQuarnLib->registerWorker();
    if (!worker)
        return false;
    const bool queued = worker->submit([pInfo, access] {
        pInfo->m_io.status = access();
        pInfo->m_io.offline = !boardAnswers(pInfo);
        completeOnThisThread(pInfo->m_pRecCommon);
    });
    if (queued)
        pRecord->pact = TRUE;
    return queued;
}

// When the board stops answering or answers again, each record bound to it
// shows it now: inputs read again (failing at once while it is away),
// outputs read their register back instead of writing, so that a setpoint
// never goes out without a put.
void rereadOnChange(quarn_info_t* pInfo)
{
    if (!interruptAccept)
        return;
    // Records scanned on I/O interrupt carry event data: only a new event
    // processes them, or a passive read would replace the event's value.
    if (pInfo->m_pRecCommon->scan == menuScanI_O_Intr)
        return;
    if (pInfo->m_io.isOutput)
        pInfo->m_io.rereadRequested = true;
    scanOnce(pInfo->m_pRecCommon);
}

// At IOC shutdown no worker may complete a record any more.
void stopWorkersAtShutdown(initHookState state)
{
    if (state != initHookAtShutdown)
        return;
    for (unsigned int board = 0; board < VEX_QUARN_MAX_BOARDS; ++board) {
        const vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(board);
        if (pDev && pDev->GetQuarnLib()) {
            pDev->GetQuarnLib()->stopRegisterWorker();
            // The records go away with the database: no write may reach them.
            pDev->GetQuarnLib()->followers().clear();
        }
    }
}

void watchBoard(quarn_info_t* pInfo)
{
    pInfo->m_pQuarnLib->availability().addListener([pInfo](bool) { rereadOnChange(pInfo); });
}

}  // namespace

template <typename T> int quarn_read_common(dbCommon* pRecord, T& valueRet, bool offScan)
{
    quarn_info_t* pInfo = quarn_binding(pRecord);
    int status = -1;
    if (pInfo && pInfo->m_pQuarnLib) {
        if (offScan && completing(pRecord)) {
            status = pInfo->m_io.status;
            if (status == 0)
                valueRet = resultSlot<T>(pInfo->m_io);
        } else {
            const char* name = pRecord->name;
            if (offScan && startOnWorker(pRecord, pInfo, [pInfo, name] {
                    return readThrough(pInfo, name, resultSlot<T>(pInfo->m_io));
                }))
                return kQuarnIoStarted;
            status = readThrough(pInfo, pRecord->name, valueRet);
            pInfo->m_io.status = status;
            pInfo->m_io.offline = !boardAnswers(pInfo);
        }
    }
    if (status != 0) {
        pRecord->nsta = pInfo && pInfo->m_io.offline ? COMM_ALARM : UDF_ALARM;
        pRecord->nsev = INVALID_ALARM;
        return -1;
    }
    pRecord->udf = 0;
    return 0;
}

template <typename T> int quarn_write_common(dbCommon* pRecord, const T& value, bool offScan)
{
    quarn_info_t* pInfo = quarn_binding(pRecord);
    if (!pInfo || !pInfo->m_pQuarnLib)
        return -1;
    if (offScan && completing(pRecord))
        return pInfo->m_io.status;
    const char* name = pRecord->name;
    const T copy = value;
    if (offScan && startOnWorker(pRecord, pInfo, [pInfo, name, copy] { return writeThrough(pInfo, name, copy); }))
        return kQuarnIoStarted;
    const int status = writeThrough(pInfo, pRecord->name, value);
    pInfo->m_io.status = status;
    pInfo->m_io.offline = !boardAnswers(pInfo);
    return status;
}

template int quarn_read_common<bool>(dbCommon*, bool&, bool);
template int quarn_read_common<double>(dbCommon*, double&, bool);
template int quarn_read_common<long>(dbCommon*, long&, bool);
template int quarn_read_common<unsigned long>(dbCommon*, unsigned long&, bool);
template int quarn_read_common<std::string>(dbCommon*, std::string&, bool);
template int quarn_write_common<bool>(dbCommon*, const bool&, bool);
template int quarn_write_common<double>(dbCommon*, const double&, bool);
template int quarn_write_common<long>(dbCommon*, const long&, bool);
template int quarn_write_common<unsigned long>(dbCommon*, const unsigned long&, bool);

void QuarnSetpoint::registerWritten(const RegisterWrite& note)
{
    // Before the lock sets exist no record processes and no client sees one.
    if (!m_show || !m_pRecord->lset)
        return;
    RecordScanLock guard(m_pRecord);
    // A record whose own access is under way shows what that access leaves.
    if (m_pRecord->pact)
        return;
    m_show(m_pRecord, note);
}

int quarn_write_alarm(dbCommon* pRecord, int status)
{
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    if (status == -2)
        recGblSetSevr(pRecord, WRITE_ALARM, MAJOR_ALARM);
    else if (status != 0)
        recGblSetSevr(pRecord, pInfo && pInfo->m_io.offline ? COMM_ALARM : WRITE_ALARM,
                      INVALID_ALARM);
    return status;
}

namespace {

// The scalar routines access their register on the board's worker thread
// while the IOC runs (see quarn_read_record_async), never on a scan thread.
const bool kOffScan = true;

bool signedBinding(const dbCommon* pRecord)
{
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    return pInfo && pInfo->m_fSignedValue;
}

template <typename R> dbCommon* common(R* prec)
{
    return reinterpret_cast<dbCommon*>(prec);
}

// The register as a signed or unsigned 64-bit number, as the binding reads
// it; status 0, -1 or kQuarnIoStarted.
int readInteger(dbCommon* pRecord, epicsInt64& value)
{
    if (signedBinding(pRecord)) {
        long signedValue = 0;
        const int status = quarn_read_common(pRecord, signedValue, kOffScan);
        value = signedValue;
        return status;
    }
    unsigned long unsignedValue = 0;
    const int status = quarn_read_common(pRecord, unsignedValue, kOffScan);
    value = static_cast<epicsInt64>(unsignedValue);
    return status;
}

// ---- setpoints that follow their register ----------------------------------

// Posts a value field that a follower changed.
template <typename F> void postValue(dbCommon* pRecord, F& field)
{
    db_post_events(pRecord, &field, DBE_VALUE | DBE_LOG);
}

void showLongout(dbCommon* pRecord, const RegisterWrite& note)
{
    longoutRecord* prec = reinterpret_cast<longoutRecord*>(pRecord);
    // The low 32 bits, as the initial read gives them.
    const epicsInt32 value = static_cast<epicsInt32>(note.intValue);
    pRecord->udf = 0;
    if (prec->val == value)
        return;
    prec->val = prec->pval = prec->mlst = prec->alst = value;
    postValue(pRecord, prec->val);
}

void showInt64out(dbCommon* pRecord, const RegisterWrite& note)
{
    int64outRecord* prec = reinterpret_cast<int64outRecord*>(pRecord);
    const epicsInt64 value = note.intValue;
    pRecord->udf = 0;
    if (prec->val == value)
        return;
    prec->val = prec->mlst = prec->alst = value;
    postValue(pRecord, prec->val);
}

void showAo(dbCommon* pRecord, const RegisterWrite& note)
{
    aoRecord* prec = reinterpret_cast<aoRecord*>(pRecord);
    const double value = note.doubleValue;
    pRecord->udf = 0;
    if (prec->val == value)
        return;
    prec->val = prec->oval = prec->pval = prec->mlst = prec->alst = value;
    postValue(pRecord, prec->val);
    postValue(pRecord, prec->oval);
}

void showBo(dbCommon* pRecord, const RegisterWrite& note)
{
    boRecord* prec = reinterpret_cast<boRecord*>(pRecord);
    const epicsEnum16 value = note.boolValue ? 1 : 0;
    pRecord->udf = 0;
    if (prec->val == value)
        return;
    prec->val = prec->mlst = value;
    // RVAL as the record makes it from VAL.
    prec->rval = prec->mask ? (value ? prec->mask : 0) : value;
    postValue(pRecord, prec->val);
    postValue(pRecord, prec->rval);
}

void showMbbo(dbCommon* pRecord, const RegisterWrite& note)
{
    mbboRecord* prec = reinterpret_cast<mbboRecord*>(pRecord);
    // The register holds the state index (see write_mbbo).
    const epicsEnum16 value =
        static_cast<epicsEnum16>(note.uintValue > 0xFFFF ? 0xFFFF : note.uintValue);
    pRecord->udf = 0;
    if (prec->val == value)
        return;
    prec->val = prec->mlst = value;
    // RVAL as the record makes it from VAL: the state's value, shifted.
    const epicsUInt32* stateValues = &prec->zrvl;
    epicsUInt32 raw = prec->sdef && value < 16 ? stateValues[value] : value;
    prec->rval = prec->shft > 0 ? raw << prec->shft : raw;
    postValue(pRecord, prec->val);
    postValue(pRecord, prec->rval);
}

// Marks an output record's binding as such, so that it rereads its register
// when its board goes or comes back, and makes its setpoint follow every
// other writer of the register: one list per register of the records bound
// to it, built here at initialisation (RegisterFollowers).
void followRegister(dbCommon* pRecord, QuarnShowWritten show)
{
    quarn_info_t* pInfo = quarn_binding(pRecord);
    if (!pInfo)
        return;
    pInfo->m_io.isOutput = true;
    if (!pInfo->m_pQuarnLib || pInfo->m_setpoint.following())
        return;
    const VariablePtr pVar = pInfo->m_pQuarnLib->getVariable(pInfo->m_varPath);
    if (!pVar)
        return;
    pInfo->m_setpoint.follow(pRecord, show);
    pInfo->m_pQuarnLib->followers().add(pVar.get(), &pInfo->m_setpoint);
}

// Output records initialise as their PINI says. With PINI YES (or any
// other initial processing) the record keeps the VAL it was loaded with,
// from the database or an autosave pass-0 restore, and writes it when it
// first processes; it starts without alarm. Returns true for those.
bool keepsLoadedValue(dbCommon* pRecord, QuarnShowWritten show)
{
    followRegister(pRecord, show);
    if (pRecord->pini == menuPiniNO)
        return false;
    pRecord->udf = 0;
    pRecord->stat = pRecord->sevr = NO_ALARM;
    pRecord->nsta = pRecord->nsev = NO_ALARM;
    return true;
}

// A value that the write routine will not send: the line names the record
// and the value, and the write fails (INVALID, WRITE_ALARM).
int refuseWrite(dbCommon* pRecord, const char* routine, const std::string& value,
                const std::string& why)
{
    errlogPrintf("%s error: record %s value %s refused: %s, nothing written\n", routine,
                 pRecord->name, value.c_str(), why.c_str());
    return -1;
}

// After a write that failed (status -1) because the register cannot hold
// value (the library refused it before it reached the board): the line
// that names the record. Returns status.
template <typename T>
int explainRefusal(dbCommon* pRecord, const char* routine, const std::string& valueText,
                   const T& value, int status)
{
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    if (status != -1 || !pInfo || pInfo->m_modelId == 0 ||
        registervalue::fits(pInfo->m_modelId, pInfo->m_numBits, value))
        return status;
    refuseWrite(pRecord, routine, valueText,
                "it does not fit " + pInfo->m_varPath + " (" + modelId2String(pInfo->m_modelId) +
                    std::to_string(pInfo->m_numBits) + ")");
    return status;
}

// For the write routines: whether this processing rereads the register
// instead of writing. Returns 2 to write; otherwise the read's status
// (kQuarnIoStarted, then 0 or -1 when the record completes), with value
// the register's on 0.
template <typename T> int rereadInstead(dbCommon* pRecord, T& value)
{
    quarn_info_t* pInfo = quarn_binding(pRecord);
    if (!pInfo || !pInfo->m_pQuarnLib)
        return 2;
    if (completing(pRecord)) {
        if (!pInfo->m_io.rereading)
            return 2;
        pInfo->m_io.rereading = false;
        return quarn_read_common(pRecord, value, kOffScan);
    }
    // A client's put is written, never replaced by the register's value.
    if (!pInfo->m_io.rereadRequested.exchange(false) || pRecord->putf)
        return 2;
    pInfo->m_io.rereading = true;
    const int status = quarn_read_common(pRecord, value, kOffScan);
    if (status != kQuarnIoStarted)
        pInfo->m_io.rereading = false;
    return status;
}

int rereadIntegerInstead(dbCommon* pRecord, epicsInt64& value)
{
    if (signedBinding(pRecord)) {
        long signedValue = 0;
        const int status = rereadInstead(pRecord, signedValue);
        value = signedValue;
        return status;
    }
    unsigned long unsignedValue = 0;
    const int status = rereadInstead(pRecord, unsignedValue);
    value = static_cast<epicsInt64>(unsignedValue);
    return status;
}

// What every output's write routine does around its own write: when this
// processing rereads the register instead (see rereadInstead), take(value)
// gives the record the register's value; otherwise write() writes VAL and
// its status becomes the record's alarm. Returns the routine's status: 0
// while the access runs on the board's worker.
template <typename T, typename Take, typename Write>
long writeOutput(dbCommon* pRecord, int (*reread)(dbCommon*, T&), Take take, Write write)
{
    T current{};
    const int rereadStatus = reread(pRecord, current);
    if (rereadStatus != 2) {
        if (rereadStatus == 0)
            take(current);
        return rereadStatus == kQuarnIoStarted ? 0 : rereadStatus;
    }
    const int status = write();
    if (status == kQuarnIoStarted)
        return 0;
    return quarn_write_alarm(pRecord, status);
}

// Output records with PINI NO start from their register, so that a
// setpoint nobody restores equals its read-back from boot on. Before any
// processing the record's alarm is the boot alarm: cleared when the
// register was read, INVALID/UDF when not. Returns true when the register
// was read.
bool startFromRegister(dbCommon* pRecord, const char* routine, int status)
{
    // The failed read's own alarm (NSTA, NSEV) is not carried into the first
    // processing, which raises its own.
    pRecord->nsta = NO_ALARM;
    pRecord->nsev = NO_ALARM;
    if (status == 0) {
        pRecord->udf = 0;
        pRecord->stat = NO_ALARM;
        pRecord->sevr = NO_ALARM;
        return true;
    }
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    pRecord->udf = 1;
    pRecord->stat = UDF_ALARM;
    pRecord->sevr = INVALID_ALARM;
    errlogPrintf("%s error: record %s could not read %s at initialisation, left INVALID\n",
                 routine, pRecord->name, pInfo ? pInfo->m_varPath.c_str() : "its register");
    return false;
}

// The int64in read: signed from -1, unsigned from 0; VAL takes the value
// also when the read failed.
long readInt64(int64inRecord* prec, bool atInit)
{
    long status;
    if (signedBinding(common(prec))) {
        long value = -1;
        status = quarn_read_common(common(prec), value, kOffScan && !atInit);
        if (status == kQuarnIoStarted)
            return 0;
        prec->val = value;
        if (!atInit && DEBUG_QUARN_RECORDS > 3)
            std::printf("%s: %s status %ld, intValue %lld\n", "read_li64", prec->name, status,
                        static_cast<long long>(value));
    } else {
        unsigned long value = 0;
        status = quarn_read_common(common(prec), value, kOffScan && !atInit);
        if (status == kQuarnIoStarted)
            return 0;
        prec->val = static_cast<epicsInt64>(value);
        if (!atInit && DEBUG_QUARN_RECORDS > 3)
            std::printf("%s: %s status %ld, uintValue %llu\n", "read_li64", prec->name, status,
                        static_cast<unsigned long long>(value));
    }
    return status;
}

// VAL of an mbbi from its RVAL as the record converts it when it processes:
// shifted, then the state whose value matches, or RVAL itself when the
// record defines no states.
void mbbiValueFromRaw(mbbiRecord* prec)
{
    epicsUInt32 raw = prec->rval;
    if (prec->shft > 0)
        raw >>= prec->shft;
    const epicsUInt32* stateValues = &prec->zrvl;
    const char(*stateNames)[26] = &prec->zrst;
    bool statesDefined = false;
    for (int state = 0; state < 16; ++state)
        statesDefined = statesDefined || stateValues[state] != 0 || stateNames[state][0] != '\0';
    if (!statesDefined) {
        prec->val = static_cast<epicsEnum16>(raw);
        return;
    }
    for (int state = 0; state < 16; ++state) {
        if (stateValues[state] == raw) {
            prec->val = static_cast<epicsEnum16>(state);
            return;
        }
    }
    prec->val = 65535;  // no state has this value: the record's "unknown state"
}

// An mbbo's VAL is one of its states: 0 to 15, and one with a name when the
// record names its states.
bool mbboStateDefined(const mbboRecord* prec)
{
    if (prec->val > 15)
        return false;
    // A record that names its states names every state it has.
    const char(*stateNames)[26] = &prec->zrst;
    bool named = false;
    for (int state = 0; state < 16; ++state)
        named = named || stateNames[state][0] != '\0';
    return !named || stateNames[prec->val][0] != '\0';
}

std::string exactDouble(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.17g", value);
    return text;
}

}  // namespace

extern "C" {

long init_lo(dbCommon* record)
{
    longoutRecord* prec = reinterpret_cast<longoutRecord*>(record);
    const long status = quarn_init_record(prec, prec->out);
    if (status != 2)
        return status;
    if (keepsLoadedValue(common(prec), showLongout))
        return 0;
    epicsInt64 value = 0;
    if (startFromRegister(common(prec), "init_lo", readInteger(common(prec), value)))
        prec->val = static_cast<epicsInt32>(value);
    return 0;
}

long write_lo(longoutRecord* prec)
{
    return writeOutput<epicsInt64>(
        common(prec), rereadIntegerInstead,
        [prec](epicsInt64 current) { prec->val = static_cast<epicsInt32>(current); },
        [prec] {
            const bool starting = !prec->pact;
            if (signedBinding(common(prec))) {
                if (starting && DEBUG_QUARN_RECORDS > 2)
                    std::printf("%s: %s status %ld, intValue %d\n", "write_lo", prec->name, 0L,
                                prec->val);
                const long value = prec->val;
                return explainRefusal(common(prec), "write_lo", std::to_string(prec->val), value,
                                      quarn_write_record_async(prec, value));
            }
            if (starting && DEBUG_QUARN_RECORDS > 2)
                std::printf("%s: %s status %ld, uintValue %u\n", "write_lo", prec->name, 0L,
                            static_cast<epicsUInt32>(prec->val));
            // Widened with its sign first, so -1 goes out as all 64 bits set.
            const unsigned long value = static_cast<unsigned long>(static_cast<long>(prec->val));
            return explainRefusal(common(prec), "write_lo", std::to_string(prec->val), value,
                                  quarn_write_record_async(prec, value));
        });
}

long init_lo64(dbCommon* record)
{
    int64outRecord* prec = reinterpret_cast<int64outRecord*>(record);
    const long status = quarn_init_record(prec, prec->out);
    if (status != 2)
        return status;
    if (keepsLoadedValue(common(prec), showInt64out))
        return 0;
    epicsInt64 value = 0;
    if (startFromRegister(common(prec), "init_lo64", readInteger(common(prec), value)))
        prec->val = value;
    return 0;
}

long write_lo64(int64outRecord* prec)
{
    return writeOutput<epicsInt64>(
        common(prec), rereadIntegerInstead, [prec](epicsInt64 current) { prec->val = current; },
        [prec] {
            const bool starting = !prec->pact;
            if (signedBinding(common(prec))) {
                if (starting && DEBUG_QUARN_RECORDS > 2)
                    std::printf("%s: %s status %ld, intValue %lld\n", "write_lo64", prec->name, 0L,
                                static_cast<long long>(prec->val));
                const long value = prec->val;
                return explainRefusal(common(prec), "write_lo64", std::to_string(prec->val), value,
                                      quarn_write_record_async(prec, value));
            }
            if (starting && DEBUG_QUARN_RECORDS > 2)
                std::printf("%s: %s status %ld, uintValue %llu\n", "write_lo64", prec->name, 0L,
                            static_cast<unsigned long long>(prec->val));
            const unsigned long value = static_cast<unsigned long>(prec->val);
            return explainRefusal(common(prec), "write_lo64", std::to_string(prec->val), value,
                                  quarn_write_record_async(prec, value));
        });
}

long init_li64(dbCommon* record)
{
    int64inRecord* prec = reinterpret_cast<int64inRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2)
        readInt64(prec, /*atInit=*/true);
    return status;
}

long read_li64(int64inRecord* prec)
{
    return readInt64(prec, false);
}

long init_ai(dbCommon* record)
{
    aiRecord* prec = reinterpret_cast<aiRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2)
        quarn_read_record(prec, prec->val);
    return status;
}

long read_ai(aiRecord* prec)
{
    if (quarn_read_record_async(prec, prec->val) == kQuarnIoStarted)
        return 0;
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s: %s status %ld, aiValue %f\n", "read_ai", prec->name, 0L, prec->val);
    return 2;
}

long init_ao(dbCommon* record)
{
    aoRecord* prec = reinterpret_cast<aoRecord*>(record);
    const long status = quarn_init_record(prec, prec->out);
    if (status != 2)
        return status;
    // VAL itself, as write_ao writes it: 2 keeps the host from converting.
    if (keepsLoadedValue(common(prec), showAo))
        return 2;
    double value = 0.0;
    if (startFromRegister(common(prec), "init_ao", quarn_read_record(prec, value)))
        prec->val = value;
    return 2;
}

long write_ao(aoRecord* prec)
{
    return writeOutput<double>(
        common(prec), rereadInstead<double>,
        [prec](double current) { prec->val = prec->oval = current; },
        [prec] {
            const double value = prec->val;
            const int status = explainRefusal(common(prec), "write_ao", exactDouble(prec->val),
                                              value, quarn_write_record_async(prec, value));
            if (status != kQuarnIoStarted && DEBUG_QUARN_RECORDS > 2)
                std::printf("%s: %s status %d, value %f\n", "write_ao", prec->name, status, prec->val);
            return status;
        });
}

long init_bi(dbCommon* record)
{
    biRecord* prec = reinterpret_cast<biRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2) {
        bool value = false;
        quarn_read_record(prec, value);
        prec->val = value ? 1 : 0;
    }
    return status;
}

long read_bi(biRecord* prec)
{
    bool value = false;
    if (quarn_read_record_async(prec, value) == kQuarnIoStarted)
        return 0;
    prec->rval = value ? 1 : 0;
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s: %s status %ld, biValue %d\n", "read_bi", prec->name, 0L, prec->val);
    return 0;
}

long init_bo(dbCommon* record)
{
    boRecord* prec = reinterpret_cast<boRecord*>(record);
    const long status = quarn_init_record(prec, prec->out);
    if (status != 2)
        return status;
    // 0 lets the host set VAL from RVAL; 2 leaves the record as loaded.
    if (keepsLoadedValue(common(prec), showBo))
        return 2;
    bool value = false;
    if (!startFromRegister(common(prec), "init_bo", quarn_read_record(prec, value)))
        return 2;
    prec->rval = value ? 1 : 0;
    return 0;
}

long write_bo(boRecord* prec)
{
    return writeOutput<bool>(
        common(prec), rereadInstead<bool>,
        [prec](bool current) {
            prec->val = current ? 1 : 0;
            prec->rval = prec->val;
        },
        [prec] {
            const bool value = prec->val != 0;
            const int status = quarn_write_record_async(prec, value);
            if (status != kQuarnIoStarted && DEBUG_QUARN_RECORDS > 2)
                std::printf("%s: %s status %d, value %u\n", "write_bo", prec->name, status,
                            static_cast<unsigned int>(prec->val));
            return status;
        });
}

long init_mbbi(dbCommon* record)
{
    mbbiRecord* prec = reinterpret_cast<mbbiRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2) {
        unsigned long value = 0;
        quarn_read_record(prec, value);
        prec->rval = static_cast<epicsUInt32>(value & 0xFFFF);
        mbbiValueFromRaw(prec);
    }
    return status;
}

long read_mbbi(mbbiRecord* prec)
{
    unsigned long value = 0;
    if (quarn_read_record_async(prec, value) == kQuarnIoStarted)
        return 0;
    prec->rval = static_cast<epicsUInt32>(value & 0xFFFF);
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s: %s status %ld, mbbiValue %d\n", "read_mbbi", prec->name, 0L, prec->val);
    return 0;
}

long init_mbbo(dbCommon* record)
{
    mbboRecord* prec = reinterpret_cast<mbboRecord*>(record);
    const long status = quarn_init_record(prec, prec->out);
    if (status != 2)
        return status;
    // The register holds the state index, as write_mbbo writes it: VAL
    // itself, and 2 keeps the host from converting RVAL.
    if (keepsLoadedValue(common(prec), showMbbo))
        return 2;
    unsigned long value = 0;
    if (startFromRegister(common(prec), "init_mbbo", quarn_read_record(prec, value)))
        prec->val = static_cast<epicsEnum16>(value);
    return 2;
}

long write_mbbo(mbboRecord* prec)
{
    return writeOutput<unsigned long>(
        common(prec), rereadInstead<unsigned long>,
        [prec](unsigned long current) { prec->val = static_cast<epicsEnum16>(current); },
        [prec] {
            // The state index itself, not RVAL or the state values.
            const unsigned long value = prec->val;
            if (!prec->pact && !mbboStateDefined(prec))
                return refuseWrite(common(prec), "write_mbbo", std::to_string(prec->val),
                                   "it is not one of the record's states");
            const int status = explainRefusal(common(prec), "write_mbbo",
                                              std::to_string(prec->val), value,
                                              quarn_write_record_async(prec, value));
            if (status != kQuarnIoStarted && DEBUG_QUARN_RECORDS > 2)
                std::printf("%s: %s status %d, value %u\n", "write_mbbo", prec->name, status,
                            static_cast<unsigned int>(prec->val));
            return status;
        });
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Entry tables

namespace {

longoutdset dsetQuarnLO = {quarnDsetCommon(5, init_lo), write_lo};
int64indset dsetQuarnLI64 = {quarnDsetCommon(5, init_li64), read_li64};
int64outdset dsetQuarnLO64 = {quarnDsetCommon(5, init_lo64), write_lo64};
aidset dsetQuarnAI = {quarnDsetCommon(6, init_ai), read_ai, nullptr};
aodset dsetQuarnAO = {quarnDsetCommon(6, init_ao), write_ao, nullptr};
bidset dsetQuarnBI = {quarnDsetCommon(5, init_bi), read_bi};
bodset dsetQuarnBO = {quarnDsetCommon(5, init_bo), write_bo};
mbbidset dsetQuarnMBBI = {quarnDsetCommon(5, init_mbbi), read_mbbi};
mbbodset dsetQuarnMBBO = {quarnDsetCommon(5, init_mbbo), write_mbbo};

}  // namespace

extern "C" {
epicsExportAddress(dset, dsetQuarnLO);
epicsExportAddress(dset, dsetQuarnLI64);
epicsExportAddress(dset, dsetQuarnLO64);
epicsExportAddress(dset, dsetQuarnAI);
epicsExportAddress(dset, dsetQuarnAO);
epicsExportAddress(dset, dsetQuarnBI);
epicsExportAddress(dset, dsetQuarnBO);
epicsExportAddress(dset, dsetQuarnMBBI);
epicsExportAddress(dset, dsetQuarnMBBO);
epicsExportAddress(int, DEBUG_QUARN_RECORDS);
}

// The shutdown hook of the records' workers, registered with every
// database (the hooks of the one before are forgotten).
static void quarnRecordsRegister()
{
    initHookRegister(stopWorkersAtShutdown);
}
epicsExportRegistrar(quarnRecordsRegister);
