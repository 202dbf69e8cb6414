// Splitting one event batch (header 32 B, 8 waveforms of 4096 16-bit
// samples, integrals 40 B) with SplitterV1, beside memcpy of the same bytes.
#include <cstring>
#include <vector>

#include "EventBatch.h"
#include "RatioReporter.h"
#include "quarn.h"

using namespace quarn::interfaces::stream;

namespace {

uint32_t payloadBytes() {
    uint32_t total = 0;
    for (uint32_t s : quarn_test::eventSubFrameSizes()) total += s;
    return total;
}

// Touches each sub-frame as a consumer would: locks it and reads its size.
struct Consumer : Slave {
    uint64_t bytes = 0;
    void acceptFrame(FramePtr frame) override {
        FrameLockPtr lock = frame->lock();
        bytes += frame->getPayload();
    }
};

}  // namespace

static void MemcpyOfTheEventBytes(benchmark::State& state) {
    std::vector<uint8_t> from(payloadBytes(), 0x5a), to(payloadBytes());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * from.size());
}
BENCHMARK(MemcpyOfTheEventBytes)->Unit(benchmark::kNanosecond);

static void SplitEventBatch(benchmark::State& state) {
    PoolPtr pool = Pool::create();
    FramePtr batch = quarn_test::makeBatch(pool, quarn_test::eventSubFrameSizes());
    auto splitter = quarn::protocols::batcher::SplitterV1::create();
    auto consumer = std::make_shared<Consumer>();
    splitter->addSlave(consumer);
    for (auto _ : state) splitter->acceptFrame(batch);
    if (splitter->droppedBatches() != 0) state.SkipWithError("batch dropped");
    state.SetBytesProcessed(int64_t(state.iterations()) * payloadBytes());
}
BENCHMARK(SplitEventBatch)->Unit(benchmark::kNanosecond);

static void printRatios(const RatioReporter& reporter) {
    reporter.printRatio("split of one event batch by SplitterV1", "SplitEventBatch", "MemcpyOfTheEventBytes");
}

QUARN_BENCH_MAIN(printRatios)
