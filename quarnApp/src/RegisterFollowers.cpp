// The records that show a register's value, told of every write to it.
#include "RegisterFollowers.h"

#include <mutex>

void RegisterFollowers::add(const Variable* pVar, RegisterFollower* follower)
{
    if (!pVar || !follower)
        return;
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_followers[pVar].push_back(follower);
}

void RegisterFollowers::announce(const Variable* pVar, const RegisterWrite& note) const
{
    // A follower takes its record's lock, and a record's processing writes
    // (and so announces) under that lock: each follower is called with this
    // table unlocked, or two writers of one register would take the two
    // locks in opposite orders.
    for (size_t i = 0;; ++i) {
        RegisterFollower* follower = nullptr;
        {
            std::shared_lock<std::shared_mutex> guard(m_lock);
            const auto entry = m_followers.find(pVar);
            if (entry == m_followers.end() || i >= entry->second.size())
                return;
            follower = entry->second[i];
        }
        if (follower != note.origin)
            follower->registerWritten(note);
    }
}

size_t RegisterFollowers::count(const Variable* pVar) const
{
    std::shared_lock<std::shared_mutex> guard(m_lock);
    const auto entry = m_followers.find(pVar);
    return entry == m_followers.end() ? 0 : entry->second.size();
}

void RegisterFollowers::clear()
{
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_followers.clear();
}
