#include "quarn/hardware/axi/AxiStreamDma.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "quarn/GeneralError.h"
#include "quarn/ThreadName.h"
#include "quarn/ThreadStarter.h"
#include "quarn/hardware/driver/CardBackend.h"
#include "util/SpinWait.h"

namespace quarn {
namespace hardware {
namespace axi {

using interfaces::stream::FramePtr;

namespace {
// Bound on one wait for a card frame, so that stop() is prompt even with a
// port that ignores close().
const std::chrono::milliseconds ReadTimeout(100);

// On a channel that carries requests (the host has sent on it lately), the
// next answer often follows soon after the last one: the read-back of a
// verified write within microseconds, the next client request within a
// network round trip (a Channel Access put on loopback takes about 80 us).
// Waking a sleeping thread costs 10-20 us on a virtual machine, so the
// thread polls this long after each delivered frame before it sleeps in
// the port; a channel without host traffic never polls.
const std::chrono::microseconds PollAfterFrame(250);
const std::chrono::milliseconds RequestsLately(10);

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The CPUs a thread of this process may be kept on: the process's own set
// (its main thread's), which `taskset` or the service manager gave it.
cpu_set_t processCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(getpid(), sizeof(cpus), &cpus) != 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &cpus);
    return cpus;
}

// The set that `cpu` stands for (-1: the process's set); throws when the
// process may not run there.
cpu_set_t receiveCpus(int cpu) {
    cpu_set_t allowed = processCpus();
    if (cpu < 0) return allowed;
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        std::string list;
        for (int k = 0; k < CPU_SETSIZE; ++k)
            if (CPU_ISSET(k, &allowed)) list += (list.empty() ? "" : ",") + std::to_string(k);
        throw GeneralError::create("AxiStreamDma::setReceiveCpu",
                                   "CPU %d is not one this process may use (%s)", cpu, list.c_str());
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

std::string threadName(const std::string& path, uint32_t dest) {
    size_t digits = path.find_last_not_of("0123456789");
    std::string card = digits == std::string::npos ? path : path.substr(digits + 1);
    char name[32];
    snprintf(name, sizeof(name), "dmaRx%s:%x", card.c_str(), dest);
    return name;
}
}  // namespace

struct AxiStreamDma::Impl {
    std::string path;
    uint32_t dest;
    bool ssiEnable;
    driver::DmaPortPtr port;
    std::atomic<bool> stopping{false};
    std::atomic<bool> receiving{true};
    std::atomic<uint64_t> rxFrames{0};
    std::atomic<uint64_t> txFrames{0};
    std::atomic<int64_t> lastTxNs{0};
    std::mutex stopMtx;   // one stop() or start at a time
    std::atomic<bool> started{false};
    ThreadStarter starter;   // set before the thread starts
    RunningThreadPtr thread;
    std::mutex cpuMtx;   // the CPU asked for and the thread it applies to
    int cpu = -1;
    pid_t tid = 0;       // the receive thread's while it runs

    // Keeps thread `id` on the CPUs of `cpu`; throws with the system's reason.
    static void keepOn(pid_t id, int cpu) {
        const cpu_set_t cpus = receiveCpus(cpu);
        if (sched_setaffinity(id, sizeof(cpus), &cpus) != 0)
            throw GeneralError::create("AxiStreamDma::setReceiveCpu", "CPU %d: %s", cpu,
                                       std::strerror(errno));
    }

    bool requestsLately() const {
        int64_t last = lastTxNs.load(std::memory_order_relaxed);
        return last != 0 &&
               nowNs() - last < std::chrono::duration_cast<std::chrono::nanoseconds>(RequestsLately).count();
    }
    // The next frame: polled for a while after a frame on a request channel,
    // otherwise (and then) waited for in the port.
    FramePtr next(bool afterFrame) {
        if (afterFrame && requestsLately()) {
            FramePtr frame;
            if (util::spinUntil([&] { return (frame = port->tryRead()) != nullptr || stopping.load(); },
                                PollAfterFrame))
                return frame;
        }
        return port->read(ReadTimeout);
    }
};

AxiStreamDmaPtr AxiStreamDma::create(const std::string& path, uint32_t dest, bool ssiEnable) {
    return std::make_shared<AxiStreamDma>(path, dest, ssiEnable);
}

AxiStreamDma::AxiStreamDma(const std::string& path, uint32_t dest, bool ssiEnable)
    : impl_(std::make_shared<Impl>()) {
    impl_->path = path;
    impl_->dest = dest;
    impl_->ssiEnable = ssiEnable;
    driver::CardBackendPtr card = driver::CardRegistry::find(path);
    if (!card)
        throw GeneralError::create("AxiStreamDma::create",
                                   "failed to open %s: no such device (no card for this path)",
                                   path.c_str());
    impl_->port = card->openPort(dest);
    if (!impl_->port)
        throw GeneralError::create("AxiStreamDma::create", "%s refused destination 0x%x",
                                   path.c_str(), dest);
}

void AxiStreamDma::slaveAdded() {
    if (impl_->started) return;   // also when a slave adds a slave during delivery
    std::lock_guard<std::mutex> guard(impl_->stopMtx);
    if (impl_->started || impl_->stopping) return;
    impl_->started = true;
    std::shared_ptr<Impl> state = impl_;
    std::string name = threadName(impl_->path, impl_->dest);
    auto body = [this, state, name] {
        setThreadName(name.c_str());
        {
            std::lock_guard<std::mutex> guard(state->cpuMtx);
            state->tid = static_cast<pid_t>(gettid());
            if (state->cpu >= 0) {
                try {
                    Impl::keepOn(state->tid, state->cpu);
                } catch (const std::exception& e) {   // checked when it was set; the CPU went since
                    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
                }
            }
        }
        bool afterFrame = false;
        // A frame that was already waiting when the one before it went out:
        // the slaves were told of it, and it goes out next.
        FramePtr ahead;
        while (!state->stopping) {
            FramePtr frame = ahead ? std::move(ahead) : state->next(afterFrame);
            afterFrame = frame != nullptr;
            if (state->stopping) break;
            if (!frame) {
                // A port the card closed (taken over by a later open) never
                // delivers again: end the thread instead of spinning on it.
                if (state->port->isClosed()) break;
                continue;
            }
            ++state->rxFrames;
            ahead = state->port->tryRead();
            if (ahead) announceFrame(ahead);
            try {
                sendFrame(std::move(frame));
            } catch (...) {
                // a failing slave must not end the delivery of later frames
            }
        }
        state->receiving = false;
        std::lock_guard<std::mutex> guard(state->cpuMtx);
        state->tid = 0;
    };
    try {
        impl_->thread = startThread(impl_->starter, name.c_str(), std::move(body));
    } catch (...) {
        // The failure reaches the caller of addSlave; a later addSlave tries again.
        impl_->started = false;
        throw;
    }
}

AxiStreamDma::~AxiStreamDma() { stop(); }

void AxiStreamDma::acceptFrame(FramePtr frame) {
    if (!frame || impl_->stopping) return;
    ++impl_->txFrames;
    impl_->lastTxNs.store(nowNs(), std::memory_order_relaxed);
    impl_->port->write(std::move(frame));
}

void AxiStreamDma::stop() {
    std::lock_guard<std::mutex> guard(impl_->stopMtx);
    impl_->stopping = true;
    impl_->receiving = false;
    if (impl_->port) impl_->port->close();
    // From the thread itself (its last reference dropped by one of its own
    // slaves) the join returns at once and the thread ends on its own.
    if (impl_->thread) impl_->thread->join();
    removeAllSlaves();
}

const std::string& AxiStreamDma::path() const { return impl_->path; }
uint32_t AxiStreamDma::dest() const { return impl_->dest; }
uint64_t AxiStreamDma::rxFrameCount() const { return impl_->rxFrames; }
bool AxiStreamDma::receiving() const {
    if (!impl_->started) return !impl_->stopping && !impl_->port->isClosed();
    return impl_->receiving;
}
uint64_t AxiStreamDma::txFrameCount() const { return impl_->txFrames; }

void AxiStreamDma::setReceiveCpu(int cpu) {
    if (cpu < -1) cpu = -1;
    std::lock_guard<std::mutex> guard(impl_->cpuMtx);
    if (impl_->tid != 0)
        Impl::keepOn(impl_->tid, cpu);
    else
        receiveCpus(cpu);   // refused now, not later in the thread
    impl_->cpu = cpu;
}

int AxiStreamDma::receiveCpu() const {
    std::lock_guard<std::mutex> guard(impl_->cpuMtx);
    return impl_->cpu;
}

pid_t AxiStreamDma::receiveThreadId() const {
    std::lock_guard<std::mutex> guard(impl_->cpuMtx);
    return impl_->tid;
}

void AxiStreamDma::setThreadStarter(ThreadStarter starter) {
    std::lock_guard<std::mutex> guard(impl_->stopMtx);
    impl_->starter = std::move(starter);
}

}  // namespace axi
}  // namespace hardware
}  // namespace quarn
