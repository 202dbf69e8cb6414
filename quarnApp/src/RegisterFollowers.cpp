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
    // The followers are told with the table unlocked: each takes its
    // record's lock, and a record being processed (its lock held) writes
    // and announces too, so holding the table here would take the two
    // locks in both orders.
    std::vector<RegisterFollower*> followers;
    {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        const auto entry = m_followers.find(pVar);
        if (entry == m_followers.end())
            return;
        followers = entry->second;
    }
    for (RegisterFollower* follower : followers)
        if (follower != note.origin)
            follower->registerWritten(note);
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
