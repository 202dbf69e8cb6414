// Long string input (lsi) device support: the text of a String register,
// such as the firmware build stamp, which is longer than the 40 characters
// a stringin holds. Link "B<board> L<lane> <register path>" as for the
// scalar records.
//
// The register is read once at initialisation and then, like the scalar
// records, on the board's worker thread whenever the record processes; the
// record completes when the read is done. A link to a register that is not
// a String is refused at initialisation: the record stays unbound and each
// processing shows UDF_ALARM with INVALID severity.
#define USE_TYPED_DSET

#include <cstdio>
#include <cstring>
#include <string>

#include "alarm.h"
#include "errlog.h"
#include "dbAccess.h"
#include "devSup.h"
#include "lsiRecord.h"

#include "quarn/interfaces/memory/Variable.h"

#include "quarnRecords.h"
#include "vexQuarnLib.h"

#include "epicsExport.h"

namespace {

const char* const kInitLabel = "init_lsi";

dbCommon* common(lsiRecord* prec)
{
    return reinterpret_cast<dbCommon*>(prec);
}

// The text into VAL, cut to the record's buffer, and LEN with its NUL.
void storeText(lsiRecord* prec, const std::string& text)
{
    if (!prec->val || prec->sizv == 0)
        return;
    const size_t room = static_cast<size_t>(prec->sizv) - 1;
    const size_t length = text.size() < room ? text.size() : room;
    std::memcpy(prec->val, text.data(), length);
    prec->val[length] = '\0';
    prec->len = static_cast<epicsUInt32>(length + 1);
}

// A register found in the map that holds no text: the link is refused, and
// the record keeps no binding (the binding itself lives on, as every
// binding does, but the record never reaches it).
bool refuseNonString(lsiRecord* prec)
{
    const quarn_info_t* pInfo = quarn_binding(common(prec));
    if (!pInfo || pInfo->m_modelId == 0 || pInfo->m_modelId == quarn::interfaces::memory::String)
        return false;
    errlogPrintf("%s error: record %s not bound: %s is a %s%u register, not a String\n",
                 kInitLabel, prec->name, pInfo->m_varPath.c_str(),
                 modelId2String(pInfo->m_modelId), pInfo->m_numBits);
    prec->dpvt = nullptr;
    return true;
}

}  // namespace

extern "C" {

long init_lsi(dbCommon* record)
{
    lsiRecord* prec = reinterpret_cast<lsiRecord*>(record);
    const long status = quarn_init_record(prec, prec->inp);
    if (status != 2)
        return status;
    if (refuseNonString(prec))
        return S_db_badField;
    std::string text;
    if (quarn_read_record(prec, text) == 0)
        storeText(prec, text);
    return 0;
}

long read_lsi(lsiRecord* prec)
{
    std::string text;
    const int status = quarn_read_record_async(prec, text);
    if (status == kQuarnIoStarted)
        return 0;
    if (status == 0)
        storeText(prec, text);
    if (DEBUG_QUARN_RECORDS > 3)
        std::printf("%s: %s status %d, value \"%s\"\n", "read_lsi", prec->name, status,
                    prec->val ? prec->val : "");
    return status == 0 ? 0 : -1;
}

}  // extern "C"

namespace {

lsidset dsetQuarnLSI = {quarnDsetCommon(5, init_lsi), read_lsi};

}  // namespace

extern "C" {
epicsExportAddress(dset, dsetQuarnLSI);
}
