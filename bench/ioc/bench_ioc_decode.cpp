// Decode path of one event (header, 8 x 4096 samples, integrals) from the
// batch frame to processed records, in process and without clients, beside
// a memcpy of the same sample bytes and the framework Fifo's copy of the
// batch. Prints events per second, the decode path as a fraction of memcpy
// bandwidth, and the heap allocations per event.
//
// The replay of one batch (BM_DecodeEvent) finds it in the cache every
// time; a board's batches arrive in memory another agent has just written.
// The figure held against the data thread is therefore the decode of
// batches that a writer thread on another CPU has just filled (a ring of
// batches, each rewritten right before the decoder takes it), beside a
// memcpy of the samples of batches written the same way.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Summary.h"

#include "dbAccess.h"
#include "dbUnitTest.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"

#include "quarn/interfaces/stream/Fifo.h"
#include "quarn/interfaces/stream/Pool.h"
#include "quarn/protocols/batcher/SplitterV1.h"

#include "quarnRecords.h"
#include "vexQuarnDev.h"

namespace {

// Counts every call of the replaced operator new below, from any thread. The constant initial
// value puts it in place before dynamic initialisation, so allocations made by other static
// constructors already find a valid counter.
std::atomic<uint64_t> gAllocations{0};

const unsigned kChannels = 8;
const unsigned kSamples = 4096;
// 8 channels x 4096 samples x 2 bytes = 65536 bytes. Only samples are counted here; the record
// heads, event header and integrals of a batch come on top.
const uint32_t kSampleBytes = kChannels * kSamples * 2;

using quarn::interfaces::stream::FramePtr;

// Appends one record: an 8-byte head with the payload size in bytes 0 to 3 and the destination in
// byte 4, then the payload, then zeros up to the next multiple of 8. The size excludes head and
// padding. The padding aligns records only because the batch itself starts with 8 bytes.
void putRecord(std::vector<uint8_t>& batch, uint8_t dest, const std::vector<uint8_t>& payload)
{
    const uint32_t size = static_cast<uint32_t>(payload.size());
    uint8_t head[8] = {};
    std::memcpy(head, &size, 4);
    head[4] = dest;
    batch.insert(batch.end(), head, head + 8);
    batch.insert(batch.end(), payload.begin(), payload.end());
    while (batch.size() % 8)
        batch.push_back(0);
}

// One event as the board sends it, in the batcher's version-1 layout.
FramePtr makeBatch()
{
    std::vector<uint8_t> batch = {1, 8, 10, 0, 0, 0, 0, 0};
    std::vector<uint8_t> header(32, 0);
    const uint32_t nsec = 1234, sec = 1000000;
    // The stamp goes in at fixed offsets in host byte order, nanoseconds at 8 and seconds at 12.
    // It is the same in every pass, since the benchmarks send one frame repeatedly.
    std::memcpy(&header[8], &nsec, 4);
    std::memcpy(&header[12], &sec, 4);
    putRecord(batch, 0, header);
    for (unsigned c = 0; c < kChannels; ++c) {
        std::vector<uint8_t> samples(kSamples * 2);
        for (unsigned i = 0; i < kSamples; ++i) {
            // A ramp shifted by one per channel, so channels differ. The largest value is 1000 +
            // 4095 + 7 = 5102, well within 16 bits.
            const uint16_t v = static_cast<uint16_t>(1000 + i + c);
            std::memcpy(&samples[2 * i], &v, 2);
        }
        // Channels take destinations 2 to 9, between the header at 0 and the integrals at 10.
        putRecord(batch, static_cast<uint8_t>(2 + c), samples);
    }
    putRecord(batch, 10, std::vector<uint8_t>(40, 1));
    auto pool = quarn::interfaces::stream::Pool::create(1 << 20);
    // The finished batch is 8 + 40 + 8 x 8200 + 48 = 65696 bytes, and the frame is requested at
    // exactly that size.
    FramePtr frame = pool->acceptReq(static_cast<uint32_t>(batch.size()), false);
    auto it = frame->beginWrite();
    quarn::interfaces::stream::toFrame(it, static_cast<uint32_t>(batch.size()), batch.data());
    frame->setPayload(static_cast<uint32_t>(batch.size()));
    return frame;
}

void bootIoc()
{
    // The order matters: the record definitions are loaded before their support is registered, the
    // simulated board and the device are configured before the records that address them, and all
    // of it comes before the IOC starts.
    testdbPrepare();
    testdbReadDatabase("base.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloQuarn.dbd", MARLO_DBD_DIR, nullptr);
    testdbReadDatabase("marloSim.dbd", MARLO_DBD_DIR, nullptr);
    if (registerAllRecordDeviceDrivers(pdbbase) != 0)
        std::abort();
    const std::string map = MARLO_ADDR_MAP;
    iocshCmd(("marloSimConfig(0, 0, \"" + map + "\", \"\")").c_str());
    iocshCmd(("vexQuarnDevConfig(0, 0, \"" + map + "\", \"Top\")").c_str());
    const std::string db = MARLO_TEST_DB_DIR;
    for (unsigned c = 0; c < kChannels; ++c) {
        const std::string n = std::to_string(c);
        // Each channel gets a waveform for its samples and a longin for its integral, so a decoded
        // event has 16 records to go to.
        testdbReadDatabase((db + "/acqWaveform.db").c_str(), nullptr,
                           ("P=BENCH:,R=WF" + n + ",NELM=4096,INP=B0 L0 S" + n).c_str());
        testdbReadDatabase((db + "/acqLongin.db").c_str(), nullptr,
                           ("P=BENCH:,R=INT" + n + ",INP=B0 L0 Top.Integrators.AdcIntegral[" + n + "]").c_str());
    }
    testIocInitOk();
    DEBUG_VEX_QUARN_DEV = 0;
    DEBUG_QUARN_RECORDS = 0;
}

// Results handed from the benchmarks to main(). The library may run a function several times while
// it looks for an iteration count, and each run overwrites the last, so the final run's figure is
// the one printed.
double gDecodeEventsPerSecond = 0;
double gMemcpyBytesPerSecond = 0;
double gFifoBytesPerSecond = 0;
double gIdleFifoBytesPerSecond = 0;
double gColdMemcpyBytesPerSecond = 0;
double gAllocationsPerEvent = -1;

double perSecond(benchmark::State& state, double amount, std::chrono::steady_clock::time_point t0)
{
    // The clock is read here, so call this directly after the loop; other work in between would
    // count as measured time. For example, 2000 iterations of 65536 bytes in one second give about
    // 131 MB/s.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return amount * static_cast<double>(state.iterations()) / seconds;
}

void BM_DecodeEvent(benchmark::State& state)
{
    vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(0);
    FramePtr batch = makeBatch();
    for (int i = 0; i < 100; ++i)   // warm the pools
        dev->m_pUnbatcher->acceptFrame(batch);
    // Read after the warm-up, so that buffers allocated by the first passes are not charged to the
    // measured events. The counter covers the whole process, so allocations on other threads
    // during the loop are included.
    const uint64_t allocBefore = gAllocations.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        dev->m_pUnbatcher->acceptFrame(batch);
    gDecodeEventsPerSecond = perSecond(state, 1.0, t0);
    gAllocationsPerEvent = static_cast<double>(gAllocations.load() - allocBefore) /
                           static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    // Sample bytes rather than the full batch, to stay comparable with the memcpy baselines.
    state.SetBytesProcessed(state.iterations() * kSampleBytes);
}

void BM_MemcpyBaseline(benchmark::State& state)
{
    std::vector<uint8_t> source(kSampleBytes, 7);
    std::vector<std::vector<uint8_t>> records(kChannels, std::vector<uint8_t>(kSamples * 2));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // One copy per channel into a buffer of its own, like the separate waveforms of the decode
        // path. Source and destinations are reused on each pass and so stay hot.
        for (unsigned c = 0; c < kChannels; ++c)
            std::memcpy(records[c].data(), source.data() + c * kSamples * 2, kSamples * 2);
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copies.
        benchmark::ClobberMemory();
    }
    gMemcpyBytesPerSecond = perSecond(state, kSampleBytes, t0);
    state.SetBytesProcessed(state.iterations() * kSampleBytes);
}

// The same bytes from and to memory no cache holds: 512 MiB walked through
// in event-sized steps, as a board's DMA buffers arrive cold.
void BM_MemcpyColdBaseline(benchmark::State& state)
{
    // 512 MiB / 65536 bytes = 8192 steps. Filling both vectors touches their pages before the
    // clock starts, which keeps first-touch page faults out of the figure.
    const size_t span = size_t(512) << 20, steps = span / kSampleBytes;
    std::vector<uint8_t> from(span, 7), to(span, 0);
    size_t step = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(to.data() + step * kSampleBytes, from.data() + step * kSampleBytes, kSampleBytes);
        step = (step + 1) % steps;
        benchmark::ClobberMemory();
    }
    gColdMemcpyBytesPerSecond = perSecond(state, kSampleBytes, t0);
    state.SetBytesProcessed(state.iterations() * kSampleBytes);
}

// A FIFO with nobody behind it, as the data path's second slave: no copy.
void BM_FifoWithoutSlave(benchmark::State& state)
{
    auto fifo = quarn::interfaces::stream::Fifo::create(0, 0, false);
    FramePtr batch = makeBatch();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        fifo->acceptFrame(batch);
    // This rate is over the whole batch of 65696 bytes, 160 more than its samples.
    gIdleFifoBytesPerSecond = perSecond(state, batch->getPayload(), t0);
    state.SetBytesProcessed(state.iterations() * batch->getPayload());
    fifo->stop();
}

// A FIFO with a consumer copies every batch.
void BM_FifoCopy(benchmark::State& state)
{
    auto fifo = quarn::interfaces::stream::Fifo::create(0, 0, false);
    fifo->addSlave(quarn::interfaces::stream::Slave::create());
    FramePtr batch = makeBatch();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        fifo->acceptFrame(batch);
    gFifoBytesPerSecond = perSecond(state, batch->getPayload(), t0);
    state.SetBytesProcessed(state.iterations() * batch->getPayload());
    fifo->stop();
}

BENCHMARK(BM_MemcpyBaseline)->MinTime(1.0);
BENCHMARK(BM_MemcpyColdBaseline)->MinTime(1.0);
BENCHMARK(BM_FifoWithoutSlave)->MinTime(0.5);
BENCHMARK(BM_DecodeEvent)->MinTime(2.0);
BENCHMARK(BM_FifoCopy)->MinTime(1.0);

}  // namespace

// Mean microseconds of `consume(frame)` over `events` batches that a writer
// thread on another CPU has just filled, each from the board's bytes (as
// DMA leaves them: written by another agent, not in this core's cache).
// Only the consumer's call is timed, not its wait for the writer.
template <typename Consume> double justWrittenMicroseconds(size_t events, Consume consume)
{
    const size_t kRing = 16;
    std::vector<FramePtr> ring;
    for (size_t i = 0; i < kRing; ++i)
        ring.push_back(makeBatch());
    const uint32_t bytes = ring[0]->getPayload();
    std::vector<uint8_t> board(bytes);
    {
        auto it = ring[0]->begin();
        quarn::interfaces::stream::fromFrame(it, bytes, board.data());
    }
    cpu_set_t mine;
    sched_getaffinity(0, sizeof(mine), &mine);
    int cpus[2] = {-1, -1};
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &mine))
            cpus[found++] = cpu;
    auto keepOn = [](pthread_t thread, int cpu) {
        if (cpu < 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(thread, sizeof(one), &one);
    };
    std::atomic<size_t> written{0}, consumed{0};
    std::thread writer([&] {
        for (size_t seq = 0; seq < events; ++seq) {
            while (seq >= consumed.load(std::memory_order_acquire) + kRing - 1)
                ;   // the slot is still the consumer's
            auto it = ring[seq % kRing]->beginWrite();
            quarn::interfaces::stream::toFrame(it, bytes, board.data());
            written.store(seq + 1, std::memory_order_release);
        }
    });
    keepOn(writer.native_handle(), cpus[1]);
    keepOn(pthread_self(), cpus[0]);
    double busy = 0;
    for (size_t seq = 0; seq < events; ++seq) {
        while (written.load(std::memory_order_acquire) <= seq)
            ;
        const auto t0 = std::chrono::steady_clock::now();
        consume(ring[seq % kRing]);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        consumed.store(seq + 1, std::memory_order_release);
    }
    writer.join();
    sched_setaffinity(0, sizeof(mine), &mine);
    return 1e6 * busy / static_cast<double>(events);
}

// The replacements are kept out of line: inlined into a caller, the
// compiler would see memory from malloc() given to operator delete (or from
// operator new given to free()) and take it for a mismatched pair.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    // Relaxed order is enough, as the counter publishes no other data. The default array forms of
    // new end up here too; over-aligned ones do not.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, so a zero size asks for one byte and null can only mean failure.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Must stay paired with the malloc() above: replacing only one side would free memory with the
// wrong allocator.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// memcpy of one event's samples (8 x 4096 x 2 bytes) in microseconds:
// hot (the same source and records again) or cold (a 512 MiB walk, as DMA
// buffers arrive), timed over `seconds`.
double memcpyMicroseconds(bool cold, double seconds)
{
    const size_t span = cold ? size_t(512) << 20 : kSampleBytes, steps = span / kSampleBytes;
    std::vector<uint8_t> from(span, 7), to(span, 0);
    // Hot: per channel into records of their own, as BM_MemcpyBaseline.
    std::vector<std::vector<uint8_t>> records(kChannels, std::vector<uint8_t>(kSamples * 2));
    size_t step = 0, copies = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        for (int k = 0; k < 64; ++k, ++copies) {
            if (cold) {
                std::memcpy(to.data() + step * kSampleBytes, from.data() + step * kSampleBytes,
                            kSampleBytes);
                step = (step + 1) % steps;
            } else {
                for (unsigned c = 0; c < kChannels; ++c)
                    std::memcpy(records[c].data(), from.data() + c * kSamples * 2, kSamples * 2);
            }
        }
        benchmark::ClobberMemory();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (elapsed < seconds);
    return 1e6 * elapsed / static_cast<double>(copies);
}

int main(int argc, char** argv)
{
    // The baselines alone, for the IOC benchmarks that report beside them:
    // "memcpy per event: hot <us> cold <us>".
    if (argc > 1 && std::strcmp(argv[1], "--memcpy-only") == 0) {
        const double hot = memcpyMicroseconds(false, 0.5);
        const double cold = memcpyMicroseconds(true, 1.0);
        std::printf("memcpy per event: hot %.3f cold %.3f\n", hot, cold);
        return 0;
    }
    bootIoc();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double decodeBytes = gDecodeEventsPerSecond * kSampleBytes;
    std::printf("\ndecode path, 8 x %u samples: %.0f events/s, %.0f MB/s of samples\n", kSamples,
                gDecodeEventsPerSecond, decodeBytes / 1e6);
    std::printf("memcpy of the same bytes:   %.0f MB/s; decode path = %.3f of memcpy bandwidth\n",
                gMemcpyBytesPerSecond / 1e6, decodeBytes / gMemcpyBytesPerSecond);
    std::printf("Fifo copy of the batch:     %.0f MB/s = %.3f of memcpy bandwidth\n",
                gFifoBytesPerSecond / 1e6, gFifoBytesPerSecond / gMemcpyBytesPerSecond);
    std::printf("heap allocations (operator new) per event in the decode path: %.2f\n",
                gAllocationsPerEvent);
    std::printf("memcpy of the same bytes, cold: %.0f MB/s\n", gColdMemcpyBytesPerSecond / 1e6);
    vexQuarnDevPtr dev = vexQuarnDev::QuarnFindByBoard(0);
    const size_t kEvents = 20000;
    std::vector<std::vector<uint8_t>> records(kChannels, std::vector<uint8_t>(kSamples * 2));
    const double copyJustWrittenUs = justWrittenMicroseconds(kEvents, [&](const FramePtr& batch) {
        // The samples' bytes of each channel into a record's buffer (the
        // batch's 8-byte headers skipped as the splitter skips them).
        auto it = batch->begin();
        it += 8 + 8 + 32;
        for (unsigned c = 0; c < kChannels; ++c) {
            it += 8;
            quarn::interfaces::stream::fromFrame(it, kSamples * 2, records[c].data());
        }
        benchmark::ClobberMemory();
    });
    const double decodeJustWrittenUs = justWrittenMicroseconds(
        kEvents, [&](const FramePtr& batch) { dev->m_pUnbatcher->acceptFrame(batch); });
    std::printf("batches just written by another CPU: decode %.2f us per event, memcpy of the samples %.2f us\n",
                decodeJustWrittenUs, copyJustWrittenUs);
    summaryLine("decode path per event, batches just written by another CPU", decodeJustWrittenUs, "us",
                "memcpy of the samples of batches just written by another CPU", copyJustWrittenUs, "-");
    const double decodeUs = 1e6 / gDecodeEventsPerSecond;
    summaryLine("decode path per event, one batch replayed (cache-hot)", decodeUs, "us",
                "memcpy of the event's samples, hot", 1e6 * kSampleBytes / gMemcpyBytesPerSecond, "-");
    summaryLine("decode path per event, one batch replayed (cache-hot)", decodeUs, "us",
                "memcpy of the event's samples, cold", 1e6 * kSampleBytes / gColdMemcpyBytesPerSecond, "-");
    summaryLine("FIFO without a slave, per event", 1e6 * kSampleBytes / gIdleFifoBytesPerSecond, "us",
                "memcpy of the event's samples, hot", 1e6 * kSampleBytes / gMemcpyBytesPerSecond, "no copy");
    vexQuarnDev::QuarnFindByBoard(0)->stopDataPath();
    testIocShutdownOk();
    testdbCleanup();
    return 0;
}
