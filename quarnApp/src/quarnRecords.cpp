// Record link binding, the generic register read and write, the nine scalar
// device support tables.
//
// A record whose binding failed (DPVT empty) or whose device has no board
// library never reaches either: each of its reads raises UDF_ALARM and each
// of its writes WRITE_ALARM, both with INVALID severity, and fails. The
// reason was reported once, when the record was initialised.
#include "quarnRecords.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "aiRecord.h"
#include "alarm.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "dbAccess.h"
#include "dbScan.h"
#include "devSup.h"
#include "int64inRecord.h"
#include "int64outRecord.h"
#include "longoutRecord.h"
#include "mbbiRecord.h"
#include "mbboRecord.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "registryFunction.h"

#include "epicsExport.h"

int DEBUG_QUARN_RECORDS = 2;

namespace {

const char* const kBindLabel = "template quarn_init_record";
const unsigned int kIntModelId = 3;

// The signal number of a path ending in "[n]"; 0 without such a suffix.
size_t signalFromSuffix(const char* path)
{
    const size_t length = std::strlen(path);
    if (length == 0 || path[length - 1] != ']')
        return 0;
    const char* open = std::strrchr(path, '[');
    int index = 0;
    if (!open || std::sscanf(open, "[%d]", &index) != 1)
        return 0;
    // A negative index becomes a number no signal table accepts.
    return static_cast<uint32_t>(index);
}

}  // namespace

int quarn_bad_field(void* /*record*/, const char* message, const char* fieldname)
{
    const char* text = fieldname ? fieldname : "";
    const char* slot = std::strstr(message, "%s");
    std::fputs("quarn_init_record: ", stderr);
    if (slot) {
        std::fwrite(message, 1, static_cast<size_t>(slot - message), stderr);
        std::fputs(text, stderr);
        std::fputs(slot + 2, stderr);
    } else {
        std::fprintf(stderr, "%s %s\n", message, text);
    }
    std::fflush(stderr);
    return 15;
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

    unsigned int board = 0;
    unsigned int lane = 0;
    char path[512];
    if (std::sscanf(text, "B%u L%u %511s", &board, &lane, path) != 3)
        return quarn_bad_field(pRecord, "cannot parse INP or OUT field!\n%s\n", text);

    vexQuarnDevPtr pDev = vexQuarnDev::QuarnFindByBoard(board);
    if (!pDev)
        return quarn_bad_field(pRecord, "cannot find quarn device for INP or OUT field!\n%s\n",
                               text);

    const size_t signal = signalFromSuffix(path);
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s Parse succeeded: Board %u, Lane %u, VarPath %s\n", kBindLabel, board,
                    lane, path);

    try {
        quarn_info_t* pInfo = quarn_make_binding(pRecord, pDev, path, signal);
        if (!pInfo->m_pQuarnLib) {
            std::printf("%s error: %s not found, board %u has no register library!\n",
                        kBindLabel, path, board);
            return 2;
        }
        VariablePtr pVar = pInfo->m_pQuarnLib->getVariable(path);
        if (pVar) {
            pInfo->m_modelId = pVar->modelId();
            pInfo->m_numBits = pVar->bitTotal();
            pInfo->m_fSignedValue = pInfo->m_modelId == kIntModelId;
        } else {
            std::printf("%s error: %s not found!\n", kBindLabel, path);
        }
    } catch (const std::exception& e) {
        std::printf("%s error: %s: %s\n", kBindLabel, path, e.what());
    }
    return 2;
}

template <typename T> int quarn_read_common(dbCommon* pRecord, T& valueRet)
{
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    int status = -1;
    if (pInfo && pInfo->m_pQuarnLib) {
        try {
            status = pInfo->m_pQuarnLib->readVarPath<T>(pInfo->m_varPath.c_str(), valueRet);
        } catch (const std::exception& e) {
            std::printf("%s: %s read error: %s\n", pRecord->name, pInfo->m_varPath.c_str(),
                        e.what());
            status = -1;
        }
    }
    if (status != 0) {
        pRecord->nsta = UDF_ALARM;
        pRecord->nsev = INVALID_ALARM;
        return -1;
    }
    pRecord->udf = 0;
    return 0;
}

template <typename T> int quarn_write_common(dbCommon* pRecord, const T& value)
{
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    if (!pInfo || !pInfo->m_pQuarnLib)
        return -1;
    try {
        return pInfo->m_pQuarnLib->writeVarPath<T>(pInfo->m_varPath.c_str(), value);
    } catch (const std::exception& e) {
        std::printf("%s: %s write error: %s\n", pRecord->name, pInfo->m_varPath.c_str(),
                    e.what());
    }
    return -1;
}

template int quarn_read_common<bool>(dbCommon*, bool&);
template int quarn_read_common<double>(dbCommon*, double&);
template int quarn_read_common<long>(dbCommon*, long&);
template int quarn_read_common<unsigned long>(dbCommon*, unsigned long&);
template int quarn_write_common<bool>(dbCommon*, const bool&);
template int quarn_write_common<double>(dbCommon*, const double&);
template int quarn_write_common<long>(dbCommon*, const long&);
template int quarn_write_common<unsigned long>(dbCommon*, const unsigned long&);

int quarn_write_alarm(dbCommon* pRecord, int status)
{
    if (status == -2)
        recGblSetSevr(pRecord, WRITE_ALARM, MAJOR_ALARM);
    else if (status != 0)
        recGblSetSevr(pRecord, WRITE_ALARM, INVALID_ALARM);
    return status;
}

namespace {

bool signedBinding(const dbCommon* pRecord)
{
    const quarn_info_t* pInfo = quarn_binding(pRecord);
    return pInfo && pInfo->m_fSignedValue;
}

// The int64in read: signed from -1, unsigned from 0; VAL takes the value
// also when the read failed.
long readInt64(int64inRecord* prec, bool trace)
{
    long status;
    if (signedBinding(reinterpret_cast<dbCommon*>(prec))) {
        long value = -1;
        status = quarn_read_record(prec, value);
        prec->val = value;
        if (trace && DEBUG_QUARN_RECORDS > 3)
            std::printf("%s: %s status %ld, intValue %lld\n", "read_li64", prec->name, status,
                        static_cast<long long>(value));
    } else {
        unsigned long value = 0;
        status = quarn_read_record(prec, value);
        prec->val = static_cast<epicsInt64>(value);
        if (trace && DEBUG_QUARN_RECORDS > 3)
            std::printf("%s: %s status %ld, uintValue %llu\n", "read_li64", prec->name, status,
                        static_cast<unsigned long long>(value));
    }
    return status;
}

bool readBool(biRecord* prec)
{
    bool value = false;
    quarn_read_record(prec, value);
    return value;
}

epicsUInt32 readLow16(mbbiRecord* prec)
{
    unsigned long value = 0;
    quarn_read_record(prec, value);
    return static_cast<epicsUInt32>(value & 0xFFFF);
}

}  // namespace

extern "C" {

long init_lo(void* record)
{
    longoutRecord* prec = static_cast<longoutRecord*>(record);
    return quarn_init_record(prec, prec->out);
}

long write_lo(void* record)
{
    longoutRecord* prec = static_cast<longoutRecord*>(record);
    int status;
    if (signedBinding(reinterpret_cast<dbCommon*>(prec))) {
        if (DEBUG_QUARN_RECORDS > 2)
            std::printf("%s: %s status %ld, intValue %d\n", "write_lo", prec->name, 0L, prec->val);
        const long value = prec->val;
        status = quarn_write_record(prec, value);
    } else {
        if (DEBUG_QUARN_RECORDS > 2)
            std::printf("%s: %s status %ld, uintValue %u\n", "write_lo", prec->name, 0L,
                        static_cast<epicsUInt32>(prec->val));
        // Widened with its sign first, so -1 goes out as all 64 bits set.
        const unsigned long value = static_cast<unsigned long>(static_cast<long>(prec->val));
        status = quarn_write_record(prec, value);
    }
    return quarn_write_alarm(reinterpret_cast<dbCommon*>(prec), status);
}

long init_lo64(void* record)
{
    int64outRecord* prec = static_cast<int64outRecord*>(record);
    return quarn_init_record(prec, prec->out);
}

long write_lo64(void* record)
{
    int64outRecord* prec = static_cast<int64outRecord*>(record);
    int status;
    if (signedBinding(reinterpret_cast<dbCommon*>(prec))) {
        if (DEBUG_QUARN_RECORDS > 2)
            std::printf("%s: %s status %ld, intValue %lld\n", "write_lo64", prec->name, 0L,
                        static_cast<long long>(prec->val));
        const long value = prec->val;
        status = quarn_write_record(prec, value);
    } else {
        if (DEBUG_QUARN_RECORDS > 2)
            std::printf("%s: %s status %ld, uintValue %llu\n", "write_lo64", prec->name, 0L,
                        static_cast<unsigned long long>(prec->val));
        const unsigned long value = static_cast<unsigned long>(prec->val);
        status = quarn_write_record(prec, value);
    }
    return quarn_write_alarm(reinterpret_cast<dbCommon*>(prec), status);
}

long init_li64(void* record)
{
    int64inRecord* prec = static_cast<int64inRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2)
        readInt64(prec, false);
    return status;
}

long read_li64(void* record)
{
    return readInt64(static_cast<int64inRecord*>(record), true);
}

long init_ai(void* record)
{
    aiRecord* prec = static_cast<aiRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2)
        quarn_read_record(prec, prec->val);
    return status;
}

long read_ai(void* record)
{
    aiRecord* prec = static_cast<aiRecord*>(record);
    quarn_read_record(prec, prec->val);
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s: %s status %ld, aiValue %f\n", "read_ai", prec->name, 0L, prec->val);
    return 2;
}

long init_ao(void* record)
{
    aoRecord* prec = static_cast<aoRecord*>(record);
    return quarn_init_record(prec, prec->out);
}

long write_ao(void* record)
{
    aoRecord* prec = static_cast<aoRecord*>(record);
    const double value = prec->val;
    const int status = quarn_write_record(prec, value);
    if (DEBUG_QUARN_RECORDS > 2)
        std::printf("%s: %s status %d, value %f\n", "write_ao", prec->name, status, prec->val);
    return quarn_write_alarm(reinterpret_cast<dbCommon*>(prec), status);
}

long init_bi(void* record)
{
    biRecord* prec = static_cast<biRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2)
        prec->val = readBool(prec) ? 1 : 0;
    return status;
}

long read_bi(void* record)
{
    biRecord* prec = static_cast<biRecord*>(record);
    prec->rval = readBool(prec) ? 1 : 0;
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s: %s status %ld, biValue %d\n", "read_bi", prec->name, 0L, prec->val);
    return 0;
}

long init_bo(void* record)
{
    boRecord* prec = static_cast<boRecord*>(record);
    return quarn_init_record(prec, prec->out);
}

long write_bo(void* record)
{
    boRecord* prec = static_cast<boRecord*>(record);
    const bool value = prec->val != 0;
    const int status = quarn_write_record(prec, value);
    if (DEBUG_QUARN_RECORDS > 2)
        std::printf("%s: %s status %d, value %u\n", "write_bo", prec->name, status,
                    static_cast<unsigned int>(prec->val));
    return quarn_write_alarm(reinterpret_cast<dbCommon*>(prec), status);
}

long init_mbbi(void* record)
{
    mbbiRecord* prec = static_cast<mbbiRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status == 2)
        prec->rval = readLow16(prec);
    return status;
}

long read_mbbi(void* record)
{
    mbbiRecord* prec = static_cast<mbbiRecord*>(record);
    prec->rval = readLow16(prec);
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s: %s status %ld, mbbiValue %d\n", "read_mbbi", prec->name, 0L, prec->val);
    return 0;
}

long init_mbbo(void* record)
{
    mbboRecord* prec = static_cast<mbboRecord*>(record);
    return quarn_init_record(prec, prec->out);
}

long write_mbbo(void* record)
{
    mbboRecord* prec = static_cast<mbboRecord*>(record);
    // The state index itself, not RVAL or the state values.
    const unsigned long value = prec->val;
    const int status = quarn_write_record(prec, value);
    if (DEBUG_QUARN_RECORDS > 2)
        std::printf("%s: %s status %d, value %u\n", "write_mbbo", prec->name, status,
                    static_cast<unsigned int>(prec->val));
    return quarn_write_alarm(reinterpret_cast<dbCommon*>(prec), status);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Entry tables, with the routines' own signatures so that the compiler checks
// each entry; the host reads them through its generic layout.

namespace {

// The analog tables add special_linconv to the five slots.
struct QuarnAnalogDset {
    long number;
    long (*report)(int);
    long (*init)(int);
    long (*init_record)(void*);
    long (*get_ioint_info)(int, dbCommon*, IOSCANPVT*);
    long (*read_write)(void*);
    long (*special_linconv)(void*, int);
};

QuarnScalarDset dsetQuarnLO = {5, nullptr, nullptr, init_lo, nullptr, write_lo};
QuarnScalarDset dsetQuarnLI64 = {5, nullptr, nullptr, init_li64, nullptr, read_li64};
QuarnScalarDset dsetQuarnLO64 = {5, nullptr, nullptr, init_lo64, nullptr, write_lo64};
QuarnAnalogDset dsetQuarnAI = {6, nullptr, nullptr, init_ai, nullptr, read_ai, nullptr};
QuarnAnalogDset dsetQuarnAO = {6, nullptr, nullptr, init_ao, nullptr, write_ao, nullptr};
QuarnScalarDset dsetQuarnBI = {5, nullptr, nullptr, init_bi, nullptr, read_bi};
QuarnScalarDset dsetQuarnBO = {5, nullptr, nullptr, init_bo, nullptr, write_bo};
QuarnScalarDset dsetQuarnMBBI = {5, nullptr, nullptr, init_mbbi, nullptr, read_mbbi};
QuarnScalarDset dsetQuarnMBBO = {5, nullptr, nullptr, init_mbbo, nullptr, write_mbbo};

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
