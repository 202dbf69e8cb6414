// The module's driver support: its report for dbior. Per configured board,
//   level 0: one line (board, lane, node, online or offline, events received, drops);
//   level 1: the data account and the register worker's queue;
//   level 2: the records bound to the board.
// Everything comes from what the module already holds (the board's
// availability flag, its event account, the worker's queue, the record
// database): the report never touches a card, so a board that never came
// up or stopped answering is reported at once.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "dbAccess.h"
#include "errlog.h"
#include "dbStaticLib.h"
#include "drvSup.h"

#include "quarnRecords.h"
#include "vexQuarnDev.h"

#include "epicsExport.h"

namespace {

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// What the board is, as far as the module knows without asking it.
const char* boardState(const vexQuarnDev& device)
{
    const vexQuarnLibPtr lib = device.GetQuarnLib();
    if (lib)
        return lib->availability().online() ? "online" : "offline";
    return device.GetDataChan() ? "data only (no board library)"
                                : "offline (never came up: no board library, no data path)";
}

void reportBoardLine(const vexQuarnDev& device)
{
    const EventCounts counts = device.GetEventCounts();
    std::printf("  Board %u lane %u %s: %s, %llu events received, %llu dropped\n",
                device.GetBoard(), device.GetLane(), device.GetDevName().c_str(),
                boardState(device), ull(counts.received), ull(counts.dropped()));
}

void reportDataAccount(const vexQuarnDev& device)
{
    const EventCounts c = device.GetEventCounts();
    std::printf("    data path: %s\n", device.GetDataChan() ? "up" : "none");
    std::printf("    events: %llu received, %llu published, %llu pulse-id gaps, %llu bytes\n",
                ull(c.received), ull(c.published), ull(c.pulseIdGaps), ull(c.bytes));
    std::printf("    dropped: %llu error code, %llu bad header, %llu bad batch, "
                "%llu unknown channel\n",
                ull(c.dropErrorCode), ull(c.dropBadHeader), ull(c.dropBadBatch),
                ull(c.dropUnknownChannel));
    const EventHealth h = device.GetEventHealth();
    std::printf("    last period: %.1f Hz, %.3f MB/s, %s\n", h.eventRate, h.dataRate, h.reason);
}

void reportRegisterWorker(const vexQuarnDev& device)
{
    const vexQuarnLibPtr lib = device.GetQuarnLib();
    if (!lib) {
        std::printf("    registers: no board library\n");
        return;
    }
    std::printf("    firmware version: %s\n",
                lib->GetDrvVersion().empty() ? "not read" : lib->GetDrvVersion().c_str());
    RegisterWorker::Report worker;
    if (!lib->registerWorkerReport(worker)) {
        std::printf("    register worker: not started (no record access yet)\n");
        return;
    }
    std::printf("    register worker: %s, %zu queued, %llu done%s\n",
                worker.stopped ? "stopped" : worker.started ? "running" : "idle", worker.queued,
                ull(worker.completed), worker.probing ? ", probing the board" : "");
}

// The device types of the module whose links start with "B<board>".
bool isBoardDeviceType(const char* dtyp)
{
    for (const char* ours : {"quarn", "quarnCal", "quarnEvents"})
        if (std::strcmp(dtyp, ours) == 0)
            return true;
    return false;
}

// The board a link names, -1 when it names none.
int linkBoard(const char* link)
{
    unsigned int board = 0;
    return std::sscanf(link, " @ B %u", &board) == 1 || std::sscanf(link, " B %u", &board) == 1
               ? static_cast<int>(board)
               : -1;
}

// What a record's initialisation made of its link.
std::string bindingState(const dbCommon* record, const std::string& deviceType,
                         const std::string& recordType)
{
    if (!record || !record->dpvt)
        return "not bound";
    if (deviceType != "quarn")
        return "bound";
    const quarn_info_t* binding = quarn_binding(record);
    char text[96];
    if (recordType == "waveform")
        std::snprintf(text, sizeof(text), "bound to signal %zu", binding->m_signal);
    else if (!binding->m_pQuarnLib)
        std::snprintf(text, sizeof(text), "bound, no board library");
    else if (binding->m_modelId == 0)
        std::snprintf(text, sizeof(text), "bound, register not found");
    else
        std::snprintf(text, sizeof(text), "bound to %s%u", modelId2String(binding->m_modelId),
                      binding->m_numBits);
    return text;
}

// Every record of the database on one of the module's device types whose
// link names this board, with what its initialisation bound it to.
void reportBindings(const vexQuarnDev& device)
{
    if (!pdbbase) {
        std::printf("    bindings: no database loaded\n");
        return;
    }
    size_t count = 0;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long status = dbFirstRecordType(&entry); status == 0; status = dbNextRecordType(&entry)) {
        for (status = dbFirstRecord(&entry); status == 0; status = dbNextRecord(&entry)) {
            if (dbIsAlias(&entry) || dbFindField(&entry, "DTYP") != 0)
                continue;
            const char* dtyp = dbGetString(&entry);
            if (!dtyp || !isBoardDeviceType(dtyp))
                continue;
            const std::string deviceType = dtyp;
            if (dbFindField(&entry, "INP") != 0 && dbFindField(&entry, "OUT") != 0)
                continue;
            const char* linkText = dbGetString(&entry);
            const std::string link = linkText ? linkText : "";
            if (linkBoard(link.c_str()) != static_cast<int>(device.GetBoard()))
                continue;
            const dbCommon* record = static_cast<const dbCommon*>(entry.precnode->precord);
            const std::string recordType = dbGetRecordTypeName(&entry);
            std::printf("    %s %s %s \"%s\" %s\n", recordType.c_str(), dbGetRecordName(&entry),
                        deviceType.c_str(), link.c_str(),
                        bindingState(record, deviceType, recordType).c_str());
            ++count;
        }
    }
    dbFinishEntry(&entry);
    std::printf("    %zu records on board %u\n", count, device.GetBoard());
}

long drvQuarnReport(int level)
{
    try {
        unsigned int configured = 0;
        for (unsigned int board = 0; board < VEX_QUARN_MAX_BOARDS; ++board) {
            const vexQuarnDevPtr device = vexQuarnDev::QuarnFindByBoard(board);
            if (!device)
                continue;
            ++configured;
            reportBoardLine(*device);
            if (level >= 1) {
                reportDataAccount(*device);
                reportRegisterWorker(*device);
            }
            if (level >= 2)
                reportBindings(*device);
        }
        if (configured == 0)
            std::printf("  no marlo board configured\n");
    } catch (const std::exception& e) {
        errlogPrintf("drvQuarn report error: %s!\n", e.what());
    } catch (...) {
        errlogPrintf("drvQuarn report unknown error!\n");
    }
    return 0;
}

// Nothing to start at iocInit: the boards are up from their configuration.
long drvQuarnInit() { return 0; }

// The typed table (typed_drvet), exported under the name dbior looks up
// (drvet). USE_TYPED_DRVET would do the same but clashes with dbBase.h's
// own "struct drvet" before Base 7.0.8.
typed_drvet drvQuarn = {2, drvQuarnReport, drvQuarnInit};

}  // namespace

extern "C" {
epicsExportAddress(drvet, drvQuarn);
}
