// The CPUs given to the boards' data threads, kept for them alone.
//
// A board's data CPU runs its data thread and nothing else of the process:
// every other thread (the module's, the framework's, the simulator's,
// EPICS's, pvxs's) has its affinity narrowed to the process's CPUs without
// the data CPUs, and threads started later inherit that from the thread
// that starts them (Linux gives a new thread its creator's mask). A data
// CPU let go gives every thread back the CPUs it had; the last one let go
// restores each thread's own affinity.
#ifndef DATACPUPLACEMENT_H
#define DATACPUPLACEMENT_H

#include <sched.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "quarn/hardware/axi/AxiStreamDma.h"

class DataCpuPlacement {
public:
    static DataCpuPlacement& instance();

    // Keeps `board`'s data thread on `cpu` and every other thread off it;
    // cpu -1 lets the board's CPU go. Throws std::runtime_error naming what
    // was refused (a CPU the process may not use, another board's data
    // CPU, the process's last CPU for its other threads, a CPU below -1).
    void place(unsigned int board, const quarn::hardware::axi::AxiStreamDmaPtr& channel, int cpu);

    int cpuOf(unsigned int board) const;   // -1: none

private:
    DataCpuPlacement() = default;

    struct Reserved {
        int cpu;
        quarn::hardware::axi::AxiStreamDmaPtr channel;
    };

    cpu_set_t reservedCpus() const;
    // Narrows or widens every thread of the process to its own mask less
    // the reserved CPUs, the data threads apart, until a pass changes none
    // (a thread started during a pass may have copied its creator's mask
    // before the creator was narrowed).
    void applyToThreads();

    mutable std::mutex m_lock;
    std::map<unsigned int, Reserved> m_reserved;
    cpu_set_t m_processCpus;            // the process's CPUs before the first reservation
    std::map<pid_t, cpu_set_t> m_own;   // each thread's mask before it was narrowed
};

#endif
