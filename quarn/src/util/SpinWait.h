// Bounded busy waiting before a blocking wait. A thread woken through the
// kernel starts running some microseconds after the wake; a request and its
// answer that follow one another within that time are cheaper to catch by
// polling for a short while first.
#ifndef QUARN_UTIL_SPINWAIT_H
#define QUARN_UTIL_SPINWAIT_H

#include <sched.h>
#include <time.h>

#include <chrono>

namespace quarn {
namespace util {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polling only pays while the thread that makes `ready` true has a CPU of
// its own: with fewer than four CPUs for this process the poller would take
// that CPU from it (and from everything else), so it does not poll at all.
inline bool pollingPays() {
    static const bool pays = [] {
        cpu_set_t cpus;
        return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
    }();
    return pays;
}

// Lets other runnable threads have the CPU for a moment. sched_yield gives
// it only to threads of the same or a higher real-time priority: a
// SCHED_FIFO poller (an EPICS thread of an IOC with real-time rights) would
// keep every lower thread, the servers' send threads among them, off its
// CPU for its whole budget. Such a poller sleeps a microsecond instead.
inline void yieldToOthers() {
    thread_local const bool realTime = [] {
        const int policy = sched_getscheduler(0);
        return policy == SCHED_FIFO || policy == SCHED_RR;
    }();
    if (realTime) {
        const timespec pause = {0, 1000};
        nanosleep(&pause, nullptr);
    } else {
        sched_yield();
    }
}

// Polls `ready` until it returns true or `budget` has passed; returns the
// last result. After the first microseconds each round of polls yields the
// CPU, so that a poller never keeps a runnable thread from its CPU on a busy
// machine (on an idle one the yield returns at once).
template <typename Ready>
bool spinUntil(Ready ready, std::chrono::nanoseconds budget) {
    if (ready()) return true;
    if (budget.count() <= 0 || !pollingPays()) return false;
    const auto end = std::chrono::steady_clock::now() + budget;
    for (int round = 0;; ++round) {
        for (int k = 0; k < 64; ++k) {
            cpuRelax();
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return ready();
        if (round >= 4) yieldToOthers();
    }
}

}  // namespace util
}  // namespace quarn

#endif
