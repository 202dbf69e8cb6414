// The support module's release version, fixed at build time from the
// VERSION file.
#include "marloQuarnVersion.h"

// The build passes the release version of the top-level VERSION file.
#ifndef MARLO_QUARN_VERSION_TEXT
#error "MARLO_QUARN_VERSION_TEXT must be defined by the build"
#endif

extern "C" const char* marloQuarnVersion(void)
{
    return MARLO_QUARN_VERSION_TEXT;
}
