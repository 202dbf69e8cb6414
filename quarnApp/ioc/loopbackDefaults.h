// Loopback-only defaults for the CA and PVA client and server variables.
#ifndef MARLO_LOOPBACK_DEFAULTS_H
#define MARLO_LOOPBACK_DEFAULTS_H

#include <cstdlib>

// Sets each variable only where the caller left it unset.
inline void marloSetLoopbackDefaults()
{
    static const char* const defaults[][2] = {
        {"EPICS_CA_AUTO_ADDR_LIST", "NO"},
        {"EPICS_CA_ADDR_LIST", "127.0.0.1"},
        {"EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1"},
        {"EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO"},
        {"EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1"},
        {"EPICS_PVA_AUTO_ADDR_LIST", "NO"},
        {"EPICS_PVA_ADDR_LIST", "127.0.0.1"},
        {"EPICS_PVAS_INTF_ADDR_LIST", "127.0.0.1"},
        {"EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "NO"},
        {"EPICS_PVAS_BEACON_ADDR_LIST", "127.0.0.1"},
    };
    for (const auto& entry : defaults)
        setenv(entry[0], entry[1], 0);
}

#endif
