// Whether a board answers its register requests.
#include "BoardAvailability.h"

#include <cstdio>
#include <cstring>

#include "errlog.h"
#include "epicsGuard.h"

BoardAvailability::BoardAvailability(unsigned int board) : m_board(board), m_online(true) {}

// The exchange hands back the previous state, so when several threads report the same silence only
// the first logs and notifies; the others get false.
bool BoardAvailability::markOffline(const char* reason)
{
    {
        epicsGuard<epicsMutex> guard(m_lock);
        if (!m_online.exchange(false))
            return false;
        errlogPrintf("vexQuarnLib: board %u stopped answering (%s); its register access fails "
                     "at once until it answers again\n",
                     m_board, reason ? reason : "no answer");
    }
    // Called with the lock released, so a slow listener does not hold up other threads that need
    // m_lock.
    notify(false);
    return true;
}

bool BoardAvailability::markOnline()
{
    {
        epicsGuard<epicsMutex> guard(m_lock);
        if (m_online.exchange(true))
            return false;
        errlogPrintf("vexQuarnLib: board %u answers again\n", m_board);
    }
    notify(true);
    return true;
}

void BoardAvailability::addListener(const Listener& listener)
{
    epicsGuard<epicsMutex> guard(m_lock);
    m_listeners.push_back(listener);
}

void BoardAvailability::notify(bool online)
{
    // Iterating over a copy lets addListener run meanwhile; a listener added then first hears the
    // next change.
    std::vector<Listener> listeners;
    {
        epicsGuard<epicsMutex> guard(m_lock);
        listeners = m_listeners;
    }
    for (const Listener& listener : listeners)
        listener(online);
}

bool BoardAvailability::isTimeout(const std::exception& error)
{
    // The match is case-sensitive: "timeout" anywhere in the text counts, "Timeout" does not.
    return std::strstr(error.what(), "timeout") != nullptr;
}
