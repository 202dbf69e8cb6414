// Longin device support: register reads, and the integral records of the
// board's ADC channels, which take their value from the data thread.
#define USE_TYPED_RSET
#define USE_TYPED_DSET
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "alarm.h"
#include "errlog.h"
#include "dbAccess.h"
#include "dbScan.h"
#include "devSup.h"
#include "epicsTime.h"
#include "longinRecord.h"
#include "menuScan.h"
#include "recGbl.h"

#include "liQuarnRecord.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

const char* const kIntegralMarker = "Integrators.AdcIntegral";

bool isIntegralRecord(const longinRecord* pli)
{
    return pli->scan == menuScanI_O_Intr && pli->inp.type == INST_IO &&
           pli->inp.value.instio.string &&
           std::strstr(pli->inp.value.instio.string, kIntegralMarker) != nullptr;
}

// Reads the bound register: signed from -1, unsigned from 0; VAL takes the
// low 32 bits even when the read failed. While the IOC runs the read goes to
// the board's worker thread: kQuarnIoStarted, the record active and VAL
// untouched until the record is processed again to complete.
long readRegister(longinRecord* pli, const quarn_info_t* pInfo)
{
    long status;
    if (pInfo->m_fSignedValue) {
        long value = -1;
        status = quarn_read_record_async(pli, value);
        if (status == kQuarnIoStarted)
            return status;
        pli->val = static_cast<epicsInt32>(value);
        if (DEBUG_QUARN_RECORDS > 3)
            printf("%s: %s status %ld, intValue %d\n", "read_li", pli->name, status, pli->val);
    } else {
        unsigned long value = 0;
        status = quarn_read_record_async(pli, value);
        if (status == kQuarnIoStarted)
            return status;
        pli->val = static_cast<epicsInt32>(value);
        if (DEBUG_QUARN_RECORDS > 3)
            printf("%s: %s status %ld, uintValue %u\n", "read_li", pli->name, status,
                   static_cast<epicsUInt32>(value));
    }
    return status;
}

}  // namespace

void IntegralSink::begin(const epicsTimeStamp& stamp, uint32_t /*pulseId*/) { m_stamp = stamp; }

void IntegralSink::integrals(const int32_t (&values)[kChannels])
{
    for (unsigned channel = 0; channel < kChannels; ++channel)
        if (quarn_info_t* pInfo = binding(channel))
            update_longin(reinterpret_cast<longinRecord*>(pInfo->m_pRecCommon), m_stamp,
                          values[channel]);
}

void IntegralSink::dataState(const BoardDataStatus& /*status*/)
{
    reprocessEach([](quarn_info_t* pInfo) {
        // A register read in flight shows the state when it completes.
        if (pInfo->m_pRecCommon->pact)
            return false;
        pInfo->m_newDataCount = 1;   // keep VAL: nothing new to read
        return true;
    });
}

// The binding's scan list for the host (the module's one I/O scan routine).
long quarn_ioinfo(int /*detach*/, dbCommon* pCommon, IOSCANPVT* pScanPvt)
{
    return quarn_ioinfo_common("quarn_ioinfo", pCommon, pScanPvt);
}

extern "C" {

long init_li(dbCommon* pCommon)
{
    longinRecord* pli = reinterpret_cast<longinRecord*>(pCommon);
    const long status = quarn_init_record(pli, pli->inp);
    if (status != 2)
        return status;
    quarn_info_t* pInfo = static_cast<quarn_info_t*>(pli->dpvt);

    readRegister(pli, pInfo);
    // Entered last: from here on the data thread may reach the record. An
    // integral above 7 is bound but never entered.
    if (isIntegralRecord(pli)) {
        IntegralSink* sink = pInfo->m_pQuarnDev->EventSinkOf<IntegralSink>();
        if (sink && pInfo->m_signal < EventSink::kChannels)
            sink->bind(static_cast<unsigned>(pInfo->m_signal), pInfo);
        else if (!sink)
            errlogPrintf("init_li Error: %s: board %u takes no more event sinks; it reads "
                         "its register only.\n",
                         pli->name, pInfo->m_pQuarnDev->GetBoard());
    }
    return status;
}

long read_li(longinRecord* pli)
{
    quarn_info_t* pInfo = static_cast<quarn_info_t*>(pli->dpvt);
    if (!pInfo) {
        recGblSetSevr(pli, UDF_ALARM, INVALID_ALARM);
        return -1;
    }

    // Integrals of a board whose data stopped while it acquires are stale.
    const BoardDataStatus data = pInfo->m_pQuarnDev->GetDataStatus();
    if (data.severity != NO_ALARM && isIntegralRecord(pli))
        recGblSetSevrMsg(pli, static_cast<epicsEnum16>(data.status),
                         static_cast<epicsEnum16>(data.severity), "%s", data.reason);

    long status = 0;
    if (pInfo->m_newDataCount != 0) {
        // Processing because update_longin delivered VAL, or completing a
        // register read during which it did: keep VAL.
        if (DEBUG_QUARN_RECORDS > 3)
            printf("%s: %s status %ld, I/O intValue %d\n", "read_li", pli->name, status, pli->val);
        pInfo->m_newDataCount = 0;
        return status;
    }
    status = readRegister(pli, pInfo);
    return status == kQuarnIoStarted ? 0 : status;
}

long update_longin(longinRecord* pRecord, epicsTimeStamp tcUpdate, epicsInt32 newValue)
{
    if (!pRecord)
        return -1;
    quarn_info_t* pInfo = static_cast<quarn_info_t*>(pRecord->dpvt);
    if (!pInfo)
        return -1;
    // Until the scan system runs (and again after shutdown) the value is
    // dropped; a stale flag must not make a later read keep an old VAL.
    if (!__atomic_load_n(&interruptAccept, __ATOMIC_ACQUIRE)) {
        pInfo->m_newDataCount = 0;
        return 0;
    }

    // A register read of the record in flight (PACT): its completion takes
    // the event's value instead, so the event does not process the record
    // itself, which could then come after the completion and read the
    // register over the event's value.
    bool processLater = false;
    {
        RecordScanLock recordLock(reinterpret_cast<dbCommon*>(pRecord));
        const bool readInFlight = pRecord->pact != 0;
        pRecord->time = tcUpdate;
        pRecord->utag = tcUpdate.nsec & kQuarnPulseIdMask;
        pRecord->val = newValue;
        pInfo->m_newDataCount = 1;
        if (DEBUG_QUARN_RECORDS > 4) {
            char text[40];
            epicsTimeToStrftime(text, sizeof(text), kQuarnTimeFormat, &pRecord->time);
            printf("%s: tsFrame %s, pulseId 0x%X, val %d\n", pRecord->name, text,
                   pRecord->time.nsec & kQuarnPulseIdMask, newValue);
        }
        pRecord->udf = 0;
        pRecord->nsta = NO_ALARM;
        pRecord->nsev = NO_ALARM;
        processLater = !readInFlight && !quarn_process_filled(reinterpret_cast<dbCommon*>(pRecord));
    }
    if (processLater)
        scanIoImmediate(pInfo->m_scanIo, pRecord->prio);
    return 0;
}

static longindset dsetQuarnLI = {quarnDsetCommon(5, init_li, quarn_ioinfo), read_li};
epicsExportAddress(dset, dsetQuarnLI);

}  // extern "C"
