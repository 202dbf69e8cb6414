// Waveform record device support: the samples of one ADC channel, copied
// from the channel's sub-frame by the data thread.
#define USE_TYPED_RSET
#define USE_TYPED_DSET
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "alarm.h"
#include "errlog.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "dbScan.h"
#include "devSup.h"
#include "epicsThread.h"
#include "epicsTime.h"
#include "errlog.h"
#include "menuScan.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "waveformRecord.h"

#include "quarnLink.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"
#include "wfQuarnRecord.h"

#include "epicsExport.h"

namespace {

// The routines treat the buffer as NELM 16-bit elements.
bool hasSixteenBitElements(const waveformRecord* pwf)
{
    return pwf->ftvl == menuFtypeUSHORT || pwf->ftvl == menuFtypeSHORT;
}

// Copies count samples from the frame start into the buffer, following the
// frame across its buffers, and repeats the last sample up to NELM.
void fillBuffer(epicsUInt16* buffer, epicsUInt32 nelm, epicsUInt32 count,
                const FramePtr& frame)
{
    quarn::interfaces::stream::FrameIterator it = frame->begin();
    const uint32_t wanted = count * 2;
    const uint32_t copied = quarn::interfaces::stream::fromFrame(it, wanted, buffer);
    // A frame whose data ends before its size leaves those samples zero.
    if (copied < wanted)
        std::memset(reinterpret_cast<uint8_t*>(buffer) + copied, 0, wanted - copied);
    std::fill(buffer + count, buffer + nelm, buffer[count - 1]);
}

}  // namespace

void WaveformSink::begin(const epicsTimeStamp& stamp, uint32_t /*pulseId*/) { m_stamp = stamp; }

void WaveformSink::samples(unsigned channel, const FramePtr& frame)
{
    if (quarn_info_t* pInfo = binding(channel))
        update_waveform(reinterpret_cast<waveformRecord*>(pInfo->m_pRecCommon), m_stamp, frame);
}

void WaveformSink::dataState(const BoardDataStatus& /*status*/)
{
    reprocessEach([](quarn_info_t*) { return true; });
}

extern "C" {

long init_waveform(dbCommon* pCommon)
{
    static const char* const functionName = "init_waveform";
    waveformRecord* pwf = reinterpret_cast<waveformRecord*>(pCommon);

    if (pwf->inp.type != INST_IO)
        return quarn_bad_field(pwf, "wrong link type", "");
    const char* linkText = pwf->inp.value.instio.string;
    if (!linkText || !*linkText)
        return quarn_bad_field(pwf, "invalid link", "");

    // The same parser as the register links: a lane or signal above 7 is
    // refused here, naming the record, instead of binding to nothing.
    QuarnLink link;
    std::string reason;
    const QuarnLinkStatus parsed = parseQuarnLink(linkText, QuarnLinkKind::Signal, link, reason);
    if (parsed == QuarnLinkStatus::Malformed) {
        errlogPrintf("%s Error: Cannot parse INP field!\nExpected 3 numbers for board, lane, and signal.\n"
                     "Example: B0 L3 S12\nGot: %s\n",
                     functionName, linkText);
        errlogPrintf("%s Error: record %s not bound: %s\n", functionName, pwf->name,
                     reason.c_str());
        return 15;
    }
    if (parsed == QuarnLinkStatus::OutOfRange) {
        errlogPrintf("%s Error: record %s not bound: %s in \"%s\"\n", functionName, pwf->name,
                     reason.c_str(), linkText);
        return 15;
    }
    const unsigned int board = link.board, lane = link.lane, signal = link.signal;
    if (DEBUG_QUARN_RECORDS > 1)
        printf("%s Parse succeeded: Board %u, Lane %u, Signal %u\n", functionName, board, lane,
               signal);

    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(board);
    if (!pDev)
        return quarn_bad_field(pwf, "cannot find quarn device for INP or OUT field!\n%s\n",
                               linkText);

    // Samples are 16 bits wide; any other element type would be written
    // past its meaning (and, for 8-bit types, past the buffer).
    if (!hasSixteenBitElements(pwf)) {
        errlogPrintf("%s Error: %s has FTVL %s; samples need SHORT or USHORT (16 bits).\n",
                     functionName, pwf->name, pamapdbfType[pwf->ftvl].strvalue + 4);
        return 15;
    }

    WaveformSink* sink = pDev->EventSinkOf<WaveformSink>();
    if (!sink) {
        errlogPrintf("%s Error: %s: board %u takes no more event sinks; not bound.\n",
                     functionName, pwf->name, board);
        return 15;
    }
    // One record per board and signal: a second one would silently take the
    // data from the first.
    if (const quarn_info_t* pOther = sink->binding(signal)) {
        errlogPrintf("%s Error: %s: board %u signal %u already feeds %s; not bound.\n",
                     functionName, pwf->name, board, signal, pOther->m_pRecCommon->name);
        return 15;
    }

    quarn_info_t* pInfo =
        quarn_make_binding(reinterpret_cast<dbCommon*>(pwf), pDev, "unused", signal);

    // Last step: from here on the data thread may reach the record. A
    // signal above 7 is bound but never entered: it receives no data.
    sink->bind(signal, pInfo);
    return 2;
}

long ioinfo_waveform(int /*detach*/, dbCommon* pCommon, IOSCANPVT* pioScanRet)
{
    return quarn_ioinfo_common("ioinfo_waveform", pCommon, pioScanRet);
}

long read_waveform(waveformRecord* pwf)
{
    if (DEBUG_QUARN_RECORDS > 6)
        printf("%s: status %ld, thread %s ...\n", "read_waveform", 0L, epicsThreadGetNameSelf());

    quarn_info_t* pInfo = static_cast<quarn_info_t*>(pwf->dpvt);
    if (!pInfo) {
        recGblSetSevr(pwf, UDF_ALARM, INVALID_ALARM);
        return -1;
    }
    if (pInfo->m_newDataCount != 0 && pInfo->m_newDataCount != pwf->nord) {
        pwf->nord = static_cast<epicsUInt32>(pInfo->m_newDataCount);
        db_post_events(pwf, &pwf->nord, DBE_VALUE | DBE_LOG);
    }
    pInfo->m_newDataCount = 0;
    // Samples of a board whose data stopped while it acquires are stale.
    const BoardDataStatus data = pInfo->m_pQuarnDev->GetDataStatus();
    if (data.severity != NO_ALARM)
        recGblSetSevrMsg(pwf, static_cast<epicsEnum16>(data.status),
                         static_cast<epicsEnum16>(data.severity), "%s", data.reason);
    // Until a frame with samples has arrived (a signal the board does not
    // have, a board that sends nothing) the record holds no data.
    if (pwf->nord == 0) {
        pwf->udf = 1;
        recGblSetSevr(pwf, UDF_ALARM, INVALID_ALARM);
        return 0;
    }
    pwf->udf = 0;
    return 0;
}

long update_waveform(waveformRecord* pRecord, epicsTimeStamp tcUpdate, FramePtr pDataFrame)
{
    if (!pRecord)
        return 0;
    quarn_info_t* pInfo = static_cast<quarn_info_t*>(pRecord->dpvt);
    // Frames flow from configuration on; records are touched only while the
    // scan system runs (not during iocInit, not after shutdown began).
    if (!pInfo || !__atomic_load_n(&interruptAccept, __ATOMIC_ACQUIRE))
        return 0;

    bool processed;
    {
        // Readers (CA, PVA, dbGet) take this lock too: they see one event's
        // buffer, never half of two.
        RecordScanLock recordLock(reinterpret_cast<dbCommon*>(pRecord));
        pRecord->time = tcUpdate;
        pRecord->utag = tcUpdate.nsec & kQuarnPulseIdMask;
        if (DEBUG_QUARN_RECORDS > 4) {
            char text[40];
            epicsTimeToStrftime(text, sizeof(text), kQuarnTimeFormat, &pRecord->time);
            printf("%s: Signal %zu, tsFrame %s, pulseId 0x%X\n", "update_waveform",
                   pInfo->m_signal, text, pRecord->time.nsec & kQuarnPulseIdMask);
        }

        pInfo->m_newDataCount = 0;
        epicsUInt16* buffer = static_cast<epicsUInt16*>(pRecord->bptr);
        const epicsUInt32 nelm = pRecord->nelm;
        epicsUInt32 count = 0;
        if (pDataFrame) {
            count = std::min<epicsUInt32>(pDataFrame->getSize() / 2, nelm);
            pInfo->m_newDataCount = count;
        }
        if (count > 0) {
            fillBuffer(buffer, nelm, count, pDataFrame);
            pInfo->m_newDataCount = nelm;
        } else {
            std::memset(buffer, 0, nelm * sizeof(epicsUInt16));
        }
        pDataFrame.reset();

        pRecord->nsta = NO_ALARM;
        pRecord->nsev = NO_ALARM;
        pRecord->udf = count == 0 && pRecord->nord == 0;
        processed = quarn_process_filled(reinterpret_cast<dbCommon*>(pRecord));
    }
    // At the record's own priority: a list is processed per priority.
    if (!processed)
        scanIoImmediate(pInfo->m_scanIo, pRecord->prio);
    return 0;
}

static wfdset dsetQuarnWF = {quarnDsetCommon(5, init_waveform, ioinfo_waveform), read_waveform};
epicsExportAddress(dset, dsetQuarnWF);

}  // extern "C"
