// One event of the simulated board (header, 8 waveforms of 4096 samples,
// integrals, in one batch) built as the board thread builds it, beside
// memcpy of the same bytes: the generator must outrun any consumer. Then
// the whole board's ceiling: a card asked for far more events than it can
// make, its data channel drained by a receiver that reads every byte of
// each batch (as a host that decodes it must: the board's writes reach the
// receiver's core, and the build threads compete with it), events sent per
// second beside the events per second of memcpy of the same bytes,
// with one build thread (the board thread builds) and with several.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EventBuilder.h"
#include "MarloSim.h"
#include "RatioReporter.h"
#include "SimOptions.h"
#include "quarn.h"

using marlo::sim::DataFaults;
using marlo::sim::EventBuilder;
using marlo::sim::EventInfo;

namespace {

const uint32_t kSamples = 4096;
const uint32_t kBaseline = 1000;

}  // namespace

static void MemcpyOfTheEventBytes(benchmark::State& state)
{
    EventBuilder builder(kSamples, kBaseline);
    std::vector<uint8_t> from(builder.batchSize(), 0x5a), to(builder.batchSize());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * from.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MemcpyOfTheEventBytes)->Unit(benchmark::kMicrosecond);

// The formula into memory: every sample and the eight integrals.
static void BuildEventBatch(benchmark::State& state)
{
    EventBuilder builder(kSamples, kBaseline);
    std::vector<uint8_t> batch(builder.batchSize());
    EventInfo event;
    int32_t integrals[EventBuilder::Channels];
    for (auto _ : state) {
        builder.build(batch.data(), event, DataFaults(), integrals);
        ++event.number;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * batch.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BuildEventBatch)->Unit(benchmark::kMicrosecond);

// What the board thread does per event: a frame from its pool, the batch
// built in place, the frame released (as after the host took it).
static void GenerateEventFrame(benchmark::State& state)
{
    EventBuilder builder(kSamples, kBaseline);
    auto pool = quarn::interfaces::stream::Pool::create((builder.batchSize(EventBuilder::MaxHeaderBytes) + 4095) & ~4095u);
    EventInfo event;
    int32_t integrals[EventBuilder::Channels];
    for (auto _ : state) {
        quarn::interfaces::stream::FramePtr frame = pool->acceptReq(builder.batchSize(), false);
        frame->setPayload(builder.build(frame->buffer(0)->begin(), event, DataFaults(), integrals));
        ++event.number;
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * builder.batchSize());
    state.SetItemsProcessed(state.iterations());
    state.counters["heap buffers"] = double(pool->getAllocTotal());
}
BENCHMARK(GenerateEventFrame)->Unit(benchmark::kMicrosecond);

// Reads every byte of each frame it gets: a sum over the whole batch, kept
// so that the reads cannot be left out.
struct ReadingReceiver : quarn::interfaces::stream::Slave {
    std::atomic<uint64_t> sum{0};
    std::atomic<uint64_t> bytes{0};
    void acceptFrame(quarn::interfaces::stream::FramePtr frame) override {
        uint64_t total = 0;
        const uint32_t size = frame->getPayload();
        std::vector<uint8_t>& scratch = scratch_;
        scratch.resize(size);
        auto it = frame->begin();
        quarn::interfaces::stream::fromFrame(it, size, scratch.data());
        const uint64_t* words = reinterpret_cast<const uint64_t*>(scratch.data());
        for (uint32_t i = 0; i < size / 8; ++i) total += words[i];
        sum.fetch_add(total, std::memory_order_relaxed);
        bytes.fetch_add(size, std::memory_order_relaxed);
    }
    std::vector<uint8_t> scratch_;   // the receive thread's only
};

// The board flat out: events sent per second over a few seconds.
static double boardCeiling(double seconds, unsigned buildThreads)
{
    auto card = marlo::sim::createCard(3, 0, MARLO_ADDR_MAP,
                                       "rate=1000000,samples=4096,buildThreads=" + std::to_string(buildThreads));
    auto& board = card->board();
    auto channel = quarn::hardware::axi::AxiStreamDma::create(card->path(), quarn::hardware::driver::destination(0, 1), true);
    auto receiver = std::make_shared<ReadingReceiver>();
    channel->addSlave(receiver);
    board.poke("Top.BatcherEventBuilder.Blowoff", 0);
    board.poke("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // past the start; a measuring window follows
    const uint64_t sent0 = board.counters().eventsSent;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t sent = board.counters().eventsSent - sent0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    board.poke("Top.TriggerEventManager.TriggerEventBuffer[0].MasterEnable", 0);
    channel->stop();
    card->stop();
    benchmark::DoNotOptimize(receiver->sum.load());
    return sent / elapsed;
}

static void printRatios(const RatioReporter& reporter)
{
    reporter.printRatio("one event batch built (8 x 4096 samples)", "BuildEventBatch", "MemcpyOfTheEventBytes");
    reporter.printRatio("one event frame from the pool, built", "GenerateEventFrame", "MemcpyOfTheEventBytes");
    const double memcpyPerSecond = 1e9 / reporter.nanoseconds("MemcpyOfTheEventBytes");
    const unsigned defaultThreads = marlo::sim::SimOptions().buildThreads;
    // One build thread (as before there were build threads), the default
    // and four, each once.
    std::vector<unsigned> counts{1};
    for (unsigned n : {defaultThreads, 4u})
        if (std::find(counts.begin(), counts.end(), n) == counts.end())
            counts.push_back(n);
    for (unsigned threads : counts) {
        const double ceiling = boardCeiling(3.0, threads);
        const std::string label = "simulated board ceiling, " + std::to_string(threads) + " build thread" +
                                  (threads == 1 ? "" : "s") + (threads == defaultThreads ? " (default)" : "") +
                                  ", events/s";
        printf("%s (8 x 4096 samples, the host reads every byte): %.0f events/s\n", label.c_str(), ceiling);
        summaryLine(label.c_str(), ceiling, "events/s", "memcpy of the event bytes, events/s", memcpyPerSecond,
                    threads == defaultThreads ? ">= 120000 events/s" : "-");
    }
}

QUARN_BENCH_MAIN(printRatios)
