// stringin device support "quarnVersion": the version of the running
// support module ("@driver") or of the quarn framework it is linked with
// ("@framework"), set once at initialisation so that a client can tell
// which release an IOC runs.
#define USE_TYPED_DSET

#include <cstdio>
#include <cstring>
#include <exception>

#include "alarm.h"
#include "errlog.h"
#include "dbAccessDefs.h"
#include "dbCommon.h"
#include "devSup.h"
#include "link.h"
#include "recGbl.h"
#include "stringinRecord.h"

#include "quarn/Version.h"

#include "marloQuarnVersion.h"
#include "quarnRecords.h"

#include "epicsExport.h"

namespace {

// Copies text into the record's VAL, cut to the field's size.
void setValue(stringinRecord* pRecord, const char* text)
{
    snprintf(pRecord->val, sizeof(pRecord->val), "%s", text);
    std::memcpy(pRecord->oval, pRecord->val, sizeof(pRecord->val));
    pRecord->udf = 0;
}

long init_version(dbCommon* record)
{
    stringinRecord* pRecord = reinterpret_cast<stringinRecord*>(record);
    const char* what = nullptr;
    if (pRecord->inp.type == INST_IO)
        what = pRecord->inp.value.instio.string;
    try {
        if (what && std::strcmp(what, "driver") == 0) {
            setValue(pRecord, marloQuarnVersion());
            return 0;
        }
        if (what && std::strcmp(what, "framework") == 0) {
            setValue(pRecord, quarn::Version::current().c_str());
            return 0;
        }
    } catch (const std::exception& e) {
        errlogPrintf("init_version: %s: %s\n", pRecord->name, e.what());
        return S_db_errArg;
    }
    errlogPrintf("init_version: %s: INP must be \"@driver\" or \"@framework\", not \"%s\"\n",
                 pRecord->name, what ? what : "(not an instrument-I/O link)");
    return S_db_badField;
}

// The value never changes after initialisation; a record whose link was
// refused stays undefined and shows it as an alarm.
long read_version(stringinRecord* pRecord)
{
    if (pRecord->udf)
        recGblSetSevr(pRecord, UDF_ALARM, INVALID_ALARM);
    return 0;
}

}  // namespace

extern "C" {
static stringindset dsetQuarnVersion = {quarnDsetCommon(5, init_version), read_version};
epicsExportAddress(dset, dsetQuarnVersion);
}
