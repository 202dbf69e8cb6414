// The records that show a register's value, told of every write to it.
#include "RegisterFollowers.h"

#include <thread>

void RegisterFollowers::add(const Variable* pVar, RegisterFollower* follower)
{
    if (!pVar || !follower)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_followers[pVar].push_back(follower);
    m_closed = false;
}

void RegisterFollowers::announce(const Variable* pVar, const RegisterWrite& note) const
{
    // Counted in flight before the table is looked at, so that clear(),
    // which closes the table first, waits for this announcement.
    m_inFlight.fetch_add(1);
    if (!m_closed) {
        const auto entry = m_followers.find(pVar);
        if (entry != m_followers.end())
            for (RegisterFollower* follower : entry->second)
                if (follower != note.origin)
                    follower->registerWritten(note);
    }
    m_inFlight.fetch_sub(1);
}

size_t RegisterFollowers::count(const Variable* pVar) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto entry = m_followers.find(pVar);
    return entry == m_followers.end() ? 0 : entry->second.size();
}

void RegisterFollowers::clear()
{
    m_closed = true;
    while (m_inFlight.load() != 0)
        std::this_thread::yield();
    std::lock_guard<std::mutex> guard(m_lock);
    m_followers.clear();
}
