// Record link binding shared by every record type of the module, and the
// generic register read and write of the scalar records.
//
// A scalar link is "B<board> L<lane> <register path>"; a trailing "[n]" of
// the path gives the binding's signal number. The binding (quarn_info_t)
// lives in the record's DPVT from initialisation on and is never freed.
#ifndef QUARN_RECORDS_H
#define QUARN_RECORDS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "alarm.h"
#include "dbCommon.h"
#include "epicsTypes.h"
#include "dbLock.h"
#include "dbScan.h"
#include "link.h"
#include "recGbl.h"

#include "vexQuarnDev.h"
#include "vexQuarnLib.h"
#include "RegisterFollowers.h"

// Debug level of the record support: writes trace above 2, reads above 3.
extern "C" {
extern int DEBUG_QUARN_RECORDS;
}

// Trace lines print record time stamps as the decoder prints event stamps.
const char* const kQuarnTimeFormat = kEventTimeFormat;
const epicsUInt32 kQuarnPulseIdMask = kEventPulseIdMask;

#ifdef USE_TYPED_DSET
// The common part of the module's device support entry tables (Base's
// typed tables: each record type's own dset structure, so the compiler
// checks every routine against its slot). No report or driver init;
// get_ioint_info for records scanned on I/O interrupt. `number` counts the
// table's routines: 5 for most record types, 6 for the analog types, whose
// special_linconv stays empty (their routines give VAL itself).
constexpr dset quarnDsetCommon(long number, long (*init_record)(dbCommon*),
                               long (*get_ioint_info)(int, dbCommon*, IOSCANPVT*) = nullptr)
{
    return dset{number, nullptr, nullptr, init_record, get_ioint_info};
}
#endif

// The read routine of a record whose binding (a B) sits in DPVT from
// initialisation on: show(record, binding) sets the value. A record left
// unbound at initialisation shows an INVALID alarm on every processing and
// returns -1; a bound one returns `given` (2 where VAL is given and the
// host must not convert RVAL).
template <typename R, typename B, typename Show>
long quarn_read_bound(void* record, long given, Show show)
{
    R* pRecord = static_cast<R*>(record);
    B* pBinding = static_cast<B*>(pRecord->dpvt);
    if (!pBinding) {
        recGblSetSevr(pRecord, UDF_ALARM, INVALID_ALARM);
        return -1;
    }
    show(*pRecord, *pBinding);
    pRecord->udf = 0;
    return given;
}

// A record's register access while it runs on its board's worker thread:
// the outcome waits here until the worker processes the record again to
// complete it.
struct QuarnPendingIo {
    int status = 0;             // of the access: 0, -1 or -2
    bool offline = false;       // the board was not answering
    bool isOutput = false;      // the record writes its register
    bool rereading = false;     // an output reads its register instead of writing
    std::atomic<bool> rereadRequested{false};  // set when the board went or came back
    bool boolValue = false;
    long longValue = 0;
    unsigned long ulongValue = 0;
    double doubleValue = 0.0;
    std::string textValue;
};

// Status of the register routines below when the access was handed to the
// board's worker: the record is active (PACT) and completes later.
const int kQuarnIoStarted = 1;

// How an output record shows a value that its register took from another
// writer (a shell command, the configuration loader, the calibration,
// another record bound to the same register).
typedef void (*QuarnShowWritten)(dbCommon* pRecord, const RegisterWrite& note);

// An output record's follower of its register (RegisterFollowers.h): the
// record's value fields take the register's new value and are posted to
// monitors under the record's lock; nothing is written and the record is
// not processed, so its forward links do not run. Inactive (show empty)
// for every other binding.
class QuarnSetpoint : public RegisterFollower {
public:
    void follow(dbCommon* pRecord, QuarnShowWritten show)
    {
        m_pRecord = pRecord;
        m_show = show;
    }
    bool following() const { return m_show != nullptr; }
    void registerWritten(const RegisterWrite& note) override;

private:
    dbCommon* m_pRecord = nullptr;
    QuarnShowWritten m_show = nullptr;
};

typedef struct _quarn_info {
    std::string m_varPath;        // register path with any [n] suffix; "unused" for waveforms
    vexQuarnLibPtr m_pQuarnLib;   // the device's board library; empty when it has none
    vexQuarnDevPtr m_pQuarnDev;   // keeps the device alive
    dbCommon* m_pRecCommon;       // the bound record
    bool m_fSignedValue;          // signed 64-bit access: the register holds signed values
                                  // (Int, Float, Double, Fixed)
    uint32_t m_modelId;           // 0 when the register was not found
    uint32_t m_numBits;           // 0 when the register was not found
    size_t m_signal;              // [n] of the path, or the waveform's signal
    size_t m_newDataCount;        // hand-over from the data path to the read routine
    IOSCANPVT m_scanIo;           // the record's own I/O interrupt list
    QuarnPendingIo m_io;          // register access under way off the scan thread
    QuarnSetpoint m_setpoint;     // an output record's: shows other writers' values
} quarn_info_t;

// Writes "quarn_init_record: " and the message to standard error; a "%s" in
// the message takes fieldname, else a blank, fieldname and a newline follow.
// A line naming the record follows when record is given. Returns 15.
extern "C" int quarn_bad_field(void* record, const char* message, const char* fieldname);

// The I/O interrupt scan list of a record's binding for the host; none for
// a record without binding, so that the host keeps it off I/O Intr. label
// names the routine in the trace line ("<label> succeeded for signal n.").
long quarn_ioinfo_common(const char* label, dbCommon* pRecord, IOSCANPVT* pScanPvt);

// Non-template cores of the routines below (quarnRecords.cpp).
int quarn_init_common(dbCommon* pRecord, const struct link& lnk);
template <typename T> int quarn_read_common(dbCommon* pRecord, T& valueRet, bool offScan);
template <typename T> int quarn_write_common(dbCommon* pRecord, const T& value, bool offScan);

// The record's binding, or null when binding failed.
inline quarn_info_t* quarn_binding(const dbCommon* pRecord)
{
    return static_cast<quarn_info_t*>(pRecord->dpvt);
}

// Makes a new binding of pRecord to the device (its library, path, signal,
// a new I/O scan list) and stores it in the record's DPVT.
quarn_info_t* quarn_make_binding(dbCommon* pRecord, const vexQuarnDevPtr& pDev,
                                 const std::string& varPath, size_t signal);

// Binds the record through its INP or OUT link: 2 when bound, 15 when not.
template <typename R> int quarn_init_record(R* pRecord, struct link lnk)
{
    return quarn_init_common(reinterpret_cast<dbCommon*>(pRecord), lnk);
}

// Reads the bound register into valueRet (T: bool, double, long, unsigned
// long, std::string) on the calling thread. 0 and UDF cleared on success; -1 with NSEV
// INVALID_ALARM on failure (NSTA COMM_ALARM when the board is not
// answering, else UDF_ALARM), valueRet then untouched. A record without a
// usable binding or library fails the same way without touching either.
template <typename R, typename T> int quarn_read_record(R* pRecord, T& valueRet)
{
    return quarn_read_common(reinterpret_cast<dbCommon*>(pRecord), valueRet, false);
}

// The same, off the scan thread while the IOC runs: the read goes to the
// board's worker thread and the call returns kQuarnIoStarted with PACT set
// and valueRet untouched; when the record completes, the read routine's
// same call returns the outcome as above. The routine must return at once
// on kQuarnIoStarted, leaving the record's fields alone.
template <typename R, typename T> int quarn_read_record_async(R* pRecord, T& valueRet)
{
    return quarn_read_common(reinterpret_cast<dbCommon*>(pRecord), valueRet, true);
}

// Writes value to the bound register (T: bool, double, long, unsigned long)
// and returns the library's status: 0, -1 failed, -2 read-back differs.
template <typename R, typename T> int quarn_write_record(R* pRecord, const T& value)
{
    return quarn_write_common(reinterpret_cast<dbCommon*>(pRecord), value, false);
}

// The same off the scan thread, as quarn_read_record_async.
template <typename R, typename T> int quarn_write_record_async(R* pRecord, const T& value)
{
    return quarn_write_common(reinterpret_cast<dbCommon*>(pRecord), value, true);
}

// Makes a failed write visible on the record: -1 raises WRITE_ALARM with
// INVALID severity (COMM_ALARM when the board is not answering), -2 (the
// register kept another value) WRITE_ALARM with MAJOR severity. Returns
// status unchanged.
int quarn_write_alarm(dbCommon* pRecord, int status);

// Processes an input record the data thread has just filled, while it still
// holds the record's lock: the binding's I/O interrupt list holds only this
// record, so this is what its scan would do, without locking it again.
// False where the scan would not run here (the record not scanned on I/O
// interrupt, or the IOC not running): the caller then hands the list to
// scanIoImmediate once the lock is released.
bool quarn_process_filled(dbCommon* pRecord);

// Holds a record's scan lock for its lifetime; for the data thread, which
// rewrites input records outside their processing.
class RecordScanLock {
public:
    explicit RecordScanLock(dbCommon* pRecord) : m_pRecord(pRecord) { dbScanLock(m_pRecord); }
    ~RecordScanLock() { dbScanUnlock(m_pRecord); }
    RecordScanLock(const RecordScanLock&) = delete;
    RecordScanLock& operator=(const RecordScanLock&) = delete;

private:
    dbCommon* m_pRecord;
};

#endif
