// Device support of the event accounting records: counters, rates and the
// summary of whether a board's events are being lost. The link names the
// board and the quantity, "B<board> <name>", e.g. "B0 EventsReceived".
//
// The summary record ($(P)DataOk, a bi) takes one sample of the board's
// account each time it processes; the other records show that sample, so
// that records processed in one chain after it agree with each other. The
// summary record also names the board's per-event PV (info tag
// "marloEventPV"), which is then served from the board's data path.
#define USE_TYPED_RSET
#define USE_TYPED_DSET
#include <cstdio>
#include <cstring>
#include <memory>

#include "alarm.h"
#include "errlog.h"
#include "biRecord.h"
#include "dbAccess.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "int64inRecord.h"
#include "aiRecord.h"
#include "recGbl.h"
#include "stringinRecord.h"

#include "EventPublisher.h"
#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

enum class Quantity {
    EventsReceived,
    EventsPublished,
    PulseIdGaps,
    DropErrorCode,
    DropBadHeader,
    DropBadBatch,
    DropUnknownChannel,
    SubFramesCutShort,
    SubFramesErrorCode,
    EventWithheld,
    EventRate,
    DataRate,
    DataOk,
    DataOkReason,
};

struct QuantityName {
    const char* name;
    Quantity quantity;
};

const QuantityName kQuantities[] = {
    {"EventsReceived", Quantity::EventsReceived},
    {"EventsPublished", Quantity::EventsPublished},
    {"PulseIdGaps", Quantity::PulseIdGaps},
    {"DropErrorCode", Quantity::DropErrorCode},
    {"DropBadHeader", Quantity::DropBadHeader},
    {"DropBadBatch", Quantity::DropBadBatch},
    {"DropUnknownChannel", Quantity::DropUnknownChannel},
    {"SubFramesCutShort", Quantity::SubFramesCutShort},
    {"SubFramesErrorCode", Quantity::SubFramesErrorCode},
    {"EventWithheld", Quantity::EventWithheld},
    {"EventRate", Quantity::EventRate},
    {"DataRate", Quantity::DataRate},
    {"DataOk", Quantity::DataOk},
    {"DataOkReason", Quantity::DataOkReason},
};

// Kept in DPVT for the life of the process.
struct DiagBinding {
    vexQuarnDevPtr device;
    Quantity quantity;
};

const char* const kEventPvInfo = "marloEventPV";

// Binds the record to a board's account; reports and returns 15 when the
// link is not "B<board> <quantity>" or names a quantity this record type
// cannot show.
long bindDiag(dbCommon* prec, const DBLINK& inp, bool (*fits)(Quantity))
{
    static const char* const functionName = "quarnDiag init_record";
    if (inp.type != INST_IO || !inp.value.instio.string) {
        errlogPrintf("%s: %s: INP must be an instrument link \"@B<board> <name>\"\n",
                     functionName, prec->name);
        return 15;
    }
    const char* text = inp.value.instio.string;
    unsigned board = 0;
    char name[40] = "";
    int used = 0;
    if (sscanf(text, "B%u %39s %n", &board, name, &used) != 2 || text[used] != '\0') {
        errlogPrintf("%s: %s: cannot parse INP \"%s\" (expected \"B<board> <name>\")\n",
                     functionName, prec->name, text);
        return 15;
    }
    const QuantityName* found = nullptr;
    for (const QuantityName& q : kQuantities)
        if (std::strcmp(q.name, name) == 0)
            found = &q;
    if (!found || !fits(found->quantity)) {
        errlogPrintf("%s: %s: \"%s\" is no quantity this record type shows\n", functionName,
                     prec->name, name);
        return 15;
    }
    vexQuarnDevPtr device = vexQuarnDev::QuarnFindByBoard(board);
    if (!device) {
        errlogPrintf("%s: %s: board %u is not configured\n", functionName, prec->name, board);
        return 15;
    }
    prec->dpvt = new DiagBinding{device, found->quantity};
    return 0;
}

const DiagBinding* bindingOf(const void* prec)
{
    return static_cast<const DiagBinding*>(static_cast<const dbCommon*>(prec)->dpvt);
}

// Binds the record from its INP link; fits says which quantities its type shows.
template <typename R> long bindDiagInput(void* prec, bool (*fits)(Quantity))
{
    return bindDiag(static_cast<dbCommon*>(prec), static_cast<R*>(prec)->inp, fits);
}

bool isCounter(Quantity q) { return q < Quantity::EventRate; }
bool isRate(Quantity q) { return q == Quantity::EventRate || q == Quantity::DataRate; }
bool isSummary(Quantity q) { return q == Quantity::DataOk; }
bool isReason(Quantity q) { return q == Quantity::DataOkReason; }

uint64_t counterOf(const EventCounts& c, Quantity q)
{
    switch (q) {
    case Quantity::EventsReceived: return c.received;
    case Quantity::EventsPublished: return c.published;
    case Quantity::PulseIdGaps: return c.pulseIdGaps;
    case Quantity::DropErrorCode: return c.dropErrorCode;
    case Quantity::DropBadHeader: return c.dropBadHeader;
    case Quantity::DropBadBatch: return c.dropBadBatch;
    case Quantity::DropUnknownChannel: return c.dropUnknownChannel;
    case Quantity::SubFramesCutShort: return c.subFramesCutShort;
    case Quantity::SubFramesErrorCode: return c.subFramesErrorCode;
    default: return 0;
    }
}

// The record's info tag naming the board's per-event PV, if it has one.
void serveEventPv(dbCommon* prec, vexQuarnDev& device)
{
    DBENTRY entry;
    dbInitEntryFromRecord(prec, &entry);
    if (dbFindInfo(&entry, kEventPvInfo) == 0) {
        const char* pvName = dbGetInfoString(&entry);
        if (pvName && *pvName && !device.SetEventPvName(pvName) && device.GetEventPublisher())
            errlogPrintf("quarnDiag: %s: board %u already serves %s\n", prec->name, device.GetBoard(),
                         pvName);
    }
    dbFinishEntry(&entry);
}

// Has the summary record processed as soon as the board's data stops or
// flows again, not only at its next scan.
class DataOkSink : public EventSink {
public:
    explicit DataOkSink(dbCommon* prec) : m_prec(prec) {}
    const char* sinkName() const override { return m_prec->name; }
    void begin(const epicsTimeStamp&, uint32_t) override {}
    void samples(unsigned, const quarn::interfaces::stream::FramePtr&) override {}
    void integrals(const int32_t (&)[kChannels]) override {}
    bool post(uint64_t) override { return true; }
    void abandon() override {}
    void dataState(const BoardDataStatus&) override { scanOnce(m_prec); }

private:
    dbCommon* const m_prec;
};

}  // namespace

extern "C" {

long init_diag_int64in(dbCommon* prec)
{
    return bindDiagInput<int64inRecord>(prec, isCounter);
}

long read_diag_int64in(int64inRecord* prec)
{
    return quarn_read_bound<int64inRecord, const DiagBinding>(
        prec, 0, [](int64inRecord& rec, const DiagBinding& b) {
            if (b.quantity == Quantity::EventWithheld) {
                // Kept by the per-event PV, not by the account: 0 while it is not served.
                const EventPublisher* publisher = b.device->GetEventPublisher();
                rec.val = publisher ? static_cast<epicsInt64>(publisher->withheld()) : 0;
            } else {
                rec.val = static_cast<epicsInt64>(
                    counterOf(b.device->GetEventHealth().counts, b.quantity));
            }
        });
}

long init_diag_ai(dbCommon* prec)
{
    return bindDiagInput<aiRecord>(prec, isRate);
}

// 2: VAL given, no conversion.
long read_diag_ai(aiRecord* prec)
{
    return quarn_read_bound<aiRecord, const DiagBinding>(
        prec, 2, [](aiRecord& rec, const DiagBinding& b) {
            const EventHealth health = b.device->GetEventHealth();
            rec.val = b.quantity == Quantity::EventRate ? health.eventRate : health.dataRate;
        });
}

long init_diag_bi(dbCommon* prec)
{
    const long status = bindDiagInput<biRecord>(prec, isSummary);
    if (status == 0) {
        vexQuarnDev& device = *bindingOf(prec)->device;
        serveEventPv(static_cast<dbCommon*>(prec), device);
        device.AddEventSink(std::make_shared<DataOkSink>(static_cast<dbCommon*>(prec)));
    }
    return status;
}

long read_diag_bi(biRecord* prec)
{
    return quarn_read_bound<biRecord, const DiagBinding>(
        prec, 2, [](biRecord& rec, const DiagBinding& b) {
            const EventHealth health = b.device->SampleEventHealth();
            rec.val = health.severity == NO_ALARM ? 1 : 0;
            if (health.severity != NO_ALARM)
                recGblSetSevrMsg(&rec, static_cast<epicsEnum16>(health.status),
                                 static_cast<epicsEnum16>(health.severity), "%s", health.reason);
        });
}

long init_diag_stringin(dbCommon* prec)
{
    return bindDiagInput<stringinRecord>(prec, isReason);
}

long read_diag_stringin(stringinRecord* prec)
{
    return quarn_read_bound<stringinRecord, const DiagBinding>(
        prec, 0, [](stringinRecord& rec, const DiagBinding& b) {
            std::snprintf(rec.val, sizeof(rec.val), "%s", b.device->GetEventHealth().reason);
        });
}

}  // extern "C"

static int64indset dsetQuarnDiagI64 = {quarnDsetCommon(5, init_diag_int64in), read_diag_int64in};
static aidset dsetQuarnDiagAI = {quarnDsetCommon(6, init_diag_ai), read_diag_ai, nullptr};
static bidset dsetQuarnDiagBI = {quarnDsetCommon(5, init_diag_bi), read_diag_bi};
static stringindset dsetQuarnDiagSI = {quarnDsetCommon(5, init_diag_stringin), read_diag_stringin};

extern "C" {
epicsExportAddress(dset, dsetQuarnDiagI64);
epicsExportAddress(dset, dsetQuarnDiagAI);
epicsExportAddress(dset, dsetQuarnDiagBI);
epicsExportAddress(dset, dsetQuarnDiagSI);
}
