// The framework threads that carry a board's data and register answers run
// as EPICS threads, at these priorities.
//
// EPICS threads run SCHED_FIFO at their priority when the process has
// real-time rights (root, or an rtprio limit) and SCHED_OTHER otherwise; a
// thread started as a plain std::thread runs SCHED_OTHER and would lose its
// CPU to every one of them, the servers' send threads included, while the
// board's host buffer holds a few milliseconds of events.
//
//  - data receive (dmaRx<card>:<lane*256+1>), 55: above the CA servers
//    (20-40), pvxs (16-20) and the register worker (50), whose work grows
//    with what clients ask; below the callback (59-71) and scan (60-70)
//    threads, which each run a short piece of work that must happen on
//    time (a periodic scan, a record's completion), while this one can
//    use most of a core at a high event rate and must not starve them.
//  - register receive (dmaRx<card>:<lane*256>), 55 as well: it completes
//    the register transactions the worker (50) waits for, and like the
//    data thread it is a card's receive thread whose frames wait in a
//    queue of bounded depth; at the same FIFO priority neither preempts
//    the other.
//  - the data channel's FIFO (quarnFifo), 45: it forwards copies of the
//    frames to other consumers of the data and must never delay the
//    decoder or a register answer, but still goes before the servers.
#ifndef DATAPATHTHREADS_H
#define DATAPATHTHREADS_H

#include "epicsThread.h"

#include "quarn/ThreadStarter.h"

namespace dataPathThreads {

const unsigned int kDataReceivePriority = epicsThreadPriorityScanLow - 5;
const unsigned int kRegisterReceivePriority = epicsThreadPriorityScanLow - 5;
const unsigned int kFifoPriority = epicsThreadPriorityMedium - 5;

// Starts the framework's threads as joinable EPICS threads at `priority`
// (big stack); throws when EPICS cannot start one.
quarn::ThreadStarter epicsThreads(unsigned int priority);

}  // namespace dataPathThreads

#endif
