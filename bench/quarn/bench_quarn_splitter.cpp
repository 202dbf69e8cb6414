// Splitting one event batch (header 32 B, 8 waveforms of 4096 16-bit
// samples, integrals 40 B) with SplitterV1, beside memcpy of the same bytes.
#include <cstring>
#include <vector>

#include "RatioReporter.h"
#include "quarn.h"

using namespace quarn::interfaces::stream;

namespace {

const uint32_t SubFrameSizes[10] = {32, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 40};

uint32_t payloadBytes() {
    uint32_t total = 0;
    for (uint32_t s : SubFrameSizes) total += s;
    return total;
}

FramePtr eventBatch(const PoolPtr& pool) {
    uint32_t total = 8;
    for (uint32_t s : SubFrameSizes) total += 8 + ((s + 7) & ~7u);
    FramePtr batch = pool->acceptReq(total, false);
    FrameIterator it = batch->beginWrite();
    uint8_t header[8] = {1, 8, 10, 0, 0, 0, 0, 0};
    toFrame(it, 8, header);
    std::vector<uint8_t> samples(8192, 0x5a);
    for (uint32_t k = 0; k < 10; ++k) {
        uint32_t size = SubFrameSizes[k];
        uint8_t record[8] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0,
                             static_cast<uint8_t>(k), 0, 0, 0};
        toFrame(it, 8, record);
        toFrame(it, size, samples.data());
        it += static_cast<int32_t>(((size + 7) & ~7u) - size);
    }
    batch->setPayload(total);
    return batch;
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
    FramePtr batch = eventBatch(pool);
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
