/*
 * Reserves one CPU per board for its data thread and moves the process's other threads off the
 * reserved CPUs. A request is checked against the reservations and the process's CPU set before
 * anything is changed; then the data thread is pinned through its channel, the reservation is
 * entered, and the thread masks are recomputed from it. Masks are derived from each thread's
 * remembered own mask, not from its current one, so letting a CPU go widens them again. One mutex
 * covers the whole sequence.
 */
#include "DataCpuPlacement.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

std::vector<pid_t> threadsOfProcess()
{
    std::vector<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        throw std::runtime_error(std::string("cannot list /proc/self/task: ") + std::strerror(errno));
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        // Only names that are entirely a positive number are thread ids; this drops "." and "..".
        if (end != entry->d_name && *end == '\0' && tid > 0)
            tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(dir);
    return tids;
}

std::string listOf(const cpu_set_t& cpus)
{
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus))
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

cpu_set_t without(const cpu_set_t& from, const cpu_set_t& taken)
{
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &from) && !CPU_ISSET(cpu, &taken))
            CPU_SET(cpu, &rest);
    return rest;
}

}  // namespace

DataCpuPlacement& DataCpuPlacement::instance()
{
    static DataCpuPlacement placement;
    return placement;
}

int DataCpuPlacement::cpuOf(unsigned int board) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_reserved.find(board);
    return it == m_reserved.end() ? -1 : it->second.cpu;
}

// Takes no lock itself: place calls it with m_lock held, and std::mutex must not be locked twice
// by one thread.
cpu_set_t DataCpuPlacement::reservedCpus() const
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const auto& entry : m_reserved)
        CPU_SET(entry.second.cpu, &cpus);
    return cpus;
}

void DataCpuPlacement::place(unsigned int board,
                             const quarn::hardware::axi::AxiStreamDmaPtr& channel, int cpu)
{
    if (cpu < -1)
        throw std::runtime_error("CPU " + std::to_string(cpu) +
                                 " is not a CPU number (0 and up, or -1 to let the CPU go)");
    std::lock_guard<std::mutex> guard(m_lock);
    auto mine = m_reserved.find(board);
    if (cpu < 0) {
        // The receive thread is unpinned and the reservation erased before the masks are
        // recomputed, so applyToThreads already treats it as an ordinary thread.
        channel->setReceiveCpu(-1);
        if (mine == m_reserved.end())
            return;
        m_reserved.erase(mine);
        applyToThreads();
        return;
    }
    if (mine != m_reserved.end() && mine->second.cpu == cpu)
        return;
    for (const auto& entry : m_reserved)
        if (entry.first != board && entry.second.cpu == cpu)
            throw std::runtime_error("CPU " + std::to_string(cpu) + " is board " +
                                     std::to_string(entry.first) + "'s data CPU");
    // Masks are recorded only while nothing is reserved; later they are already narrowed and could
    // not serve for restoring.
    if (m_reserved.empty()) {
        if (sched_getaffinity(0, sizeof(m_processCpus), &m_processCpus) != 0)
            throw std::runtime_error(std::string("cannot read the process's CPUs: ") +
                                     std::strerror(errno));
        // What each thread has now comes back when the last CPU goes.
        m_own.clear();
        for (pid_t tid : threadsOfProcess()) {
            cpu_set_t now;
            if (sched_getaffinity(tid, sizeof(now), &now) == 0)
                m_own[tid] = now;
        }
    }
    if (!CPU_ISSET(cpu, &m_processCpus))
        throw std::runtime_error("CPU " + std::to_string(cpu) +
                                 " is not one this process may use (" + listOf(m_processCpus) + ")");
    // A board that moves gives up its old CPU in this sum. With process CPUs 0-3 and the board
    // moving from 2 to 3, taken is {3} and the rest {0,1,2}; a second board asking for 3 while 2
    // stays reserved leaves {0,1}.
    cpu_set_t taken = reservedCpus();
    if (mine != m_reserved.end())
        CPU_CLR(mine->second.cpu, &taken);
    CPU_SET(cpu, &taken);
    const cpu_set_t rest = without(m_processCpus, taken);
    if (CPU_COUNT(&rest) == 0)
        throw std::runtime_error("CPU " + std::to_string(cpu) +
                                 " is the last CPU left for the process's other threads");

    // The data thread first (checked against the CPUs the process has
    // now, which lack the other boards' data CPUs only), then the others.
    quarn::hardware::axi::AxiStreamDma& chan = *channel;
    const int before = chan.receiveCpu();
    chan.setReceiveCpu(cpu);
    // On failure the map entry goes back first, since applyToThreads computes from it. A second
    // failure while undoing is swallowed so that the caller gets the original error.
    try {
        m_reserved[board] = Reserved{cpu, channel};
        applyToThreads();
    } catch (...) {
        if (mine == m_reserved.end())
            m_reserved.erase(board);
        else
            m_reserved[board].cpu = before;
        try {
            chan.setReceiveCpu(before);
            applyToThreads();
        } catch (...) {
        }
        throw;
    }
}

void DataCpuPlacement::applyToThreads()
{
    const cpu_set_t taken = reservedCpus();
    std::map<pid_t, int> dataThreads;
    // A thread id of 0 means there is no receive thread to pin, so the entry adds none.
    for (const auto& entry : m_reserved)
        if (pid_t tid = entry.second.channel->receiveThreadId())
            dataThreads[tid] = entry.second.cpu;

    // Repeats because threads may start during a pass. A mask that already fits or cannot be set
    // does not count as a change, and eight passes bound the loop.
    for (int pass = 0; pass < 8; ++pass) {
        bool changed = false;
        std::set<pid_t> alive;
        for (pid_t tid : threadsOfProcess()) {
            alive.insert(tid);
            cpu_set_t now;
            if (sched_getaffinity(tid, sizeof(now), &now) != 0)
                continue;   // ended meanwhile
            cpu_set_t want;
            auto data = dataThreads.find(tid);
            if (data != dataThreads.end()) {
                CPU_ZERO(&want);
                CPU_SET(data->second, &want);
            } else {
                // A thread met for the first time while CPUs are reserved
                // was started since, with its creator's narrowed mask: its
                // own is the process's set.
                auto own = m_own.find(tid);
                if (own == m_own.end())
                    own = m_own.emplace(tid, m_processCpus).first;
                // A thread whose own mask holds only reserved CPUs would be left with none: own
                // {2} with 2 taken becomes {0,1,3} of process CPUs 0-3. That set is not empty, as
                // place refuses to take the last CPU.
                want = without(own->second, taken);
                if (CPU_COUNT(&want) == 0)
                    want = without(m_processCpus, taken);
            }
            if (CPU_EQUAL(&now, &want))
                continue;
            if (sched_setaffinity(tid, sizeof(want), &want) == 0)
                changed = true;
        }
        // Forgets ended threads, so a new thread that gets a reused id does not inherit a stale
        // mask.
        for (auto it = m_own.begin(); it != m_own.end();)
            it = alive.count(it->first) ? std::next(it) : m_own.erase(it);
        if (!changed)
            break;
    }
    // With nothing reserved the passes above used the full own masks; the next first reservation
    // records them afresh.
    if (m_reserved.empty())
        m_own.clear();
}
