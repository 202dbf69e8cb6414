/*
 * Names the calling thread, cut to 15 characters because pthread_setname_np rejects longer names
 * outright.
 */
#include "quarn/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace quarn {

void setThreadName(const char* name) {
    char shortName[16];
    std::strncpy(shortName, name, sizeof(shortName) - 1);
    shortName[sizeof(shortName) - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace quarn
