// Latency distributions for benchmarks, and the floor of any request and
// answer between two threads: a hand-off round trip, measured both with a
// blocking wait (condition variable, what a thread that sleeps pays) and
// with both threads polling (the cost of moving the cache lines alone).
#ifndef MARLO_BENCH_LATENCY_H
#define MARLO_BENCH_LATENCY_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

struct Percentiles {
    double p50 = 0, p99 = 0, mean = 0;   // nanoseconds
    // CPU time of the whole process (every thread: the caller, the threads
    // that answer, the ones that poll) per operation, nanoseconds; 0 when
    // not measured.
    double cpuPerOp = 0;
};

// CPU time of every thread of this process so far, nanoseconds.
inline double processCpuNs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

inline Percentiles percentilesOf(std::vector<double> ns) {
    Percentiles p;
    if (ns.empty()) return p;
    std::sort(ns.begin(), ns.end());
    p.p50 = ns[ns.size() / 2];
    p.p99 = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
    double sum = 0;
    for (double v : ns) sum += v;
    p.mean = sum / ns.size();
    return p;
}

// Runs `op` n times (after n / 10 unmeasured warm-up calls), each timed alone.
template <typename Op>
Percentiles measureLatency(size_t n, Op op) {
    using Clock = std::chrono::steady_clock;
    for (size_t i = 0; i < n / 10; ++i) op();
    std::vector<double> ns;
    ns.reserve(n);
    const double cpu0 = processCpuNs();
    for (size_t i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        op();
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    const double cpu = processCpuNs() - cpu0;
    Percentiles p = percentilesOf(std::move(ns));
    p.cpuPerOp = n ? cpu / n : 0;
    return p;
}

// A request to a second thread and its answer back, both by condition
// variable: two kernel wake-ups per round trip.
inline Percentiles blockingHandOffRoundTrip(size_t n) {
    std::mutex mtx;
    std::condition_variable toServer, toClient;
    uint64_t request = 0, answer = 0;
    bool stop = false;
    std::thread server([&] {
        std::unique_lock<std::mutex> lock(mtx);
        for (;;) {
            toServer.wait(lock, [&] { return stop || request != answer; });
            if (stop) return;
            answer = request;
            toClient.notify_one();
        }
    });
    Percentiles p = measureLatency(n, [&] {
        std::unique_lock<std::mutex> lock(mtx);
        ++request;
        toServer.notify_one();
        toClient.wait(lock, [&] { return answer == request; });
    });
    {
        std::lock_guard<std::mutex> guard(mtx);
        stop = true;
    }
    toServer.notify_one();
    server.join();
    return p;
}

// The same with both threads polling one atomic each: no kernel involved.
inline Percentiles pollingHandOffRoundTrip(size_t n) {
    std::atomic<uint64_t> request{0}, answer{0};
    std::atomic<bool> stop{false};
    std::thread server([&] {
        uint64_t seen = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            uint64_t r = request.load(std::memory_order_acquire);
            if (r != seen) {
                seen = r;
                answer.store(r, std::memory_order_release);
            }
        }
    });
    uint64_t next = 0;
    Percentiles p = measureLatency(n, [&] {
        request.store(++next, std::memory_order_release);
        while (answer.load(std::memory_order_acquire) != next) {
        }
    });
    stop = true;
    server.join();
    return p;
}

#endif
