// The PV Access transport's own limit for the board's per-event value: a
// bare pvxs server (no IOC, no board, no records) that posts the same
// structure as $(P)Event (pulse id, event counter, channels carried, time
// stamp with the pulse id as user tag, alarm, wf0..wf7 of N samples, 8
// integrals, the drop counters) at a
// given rate, each value's arrays in a pooled block that the samples are
// copied into once per event, as the IOC does. bench/pva_rate.py sets a
// client's highest lossless rate from it beside the same client's from
// the IOC, in the same run.
//
//   pva_bare_server <pv> <rate Hz> <seconds> [samples]
// serves on the EPICS_PVAS_* settings of the environment (loopback in the
// benchmarks), prints "ready" once serving and "posted N" at the end.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <pvxs/data.h>
#include <pvxs/nt.h>
#include <pvxs/server.h>
#include <pvxs/sharedpv.h>

namespace {

const unsigned kChannels = 8;
const char* const kWaveform[kChannels] = {"wf0", "wf1", "wf2", "wf3", "wf4", "wf5", "wf6", "wf7"};

struct Block {
    std::vector<uint16_t> samples;
    int32_t integrals[kChannels] = {};
};

pvxs::Value prototype()
{
    using namespace pvxs::members;
    return pvxs::TypeDef(pvxs::TypeCode::Struct, "marlo:event/1.1",
                         {UInt32("pulseId"), UInt64("eventCounter"), UInt16("channels"),
                          pvxs::nt::TimeStamp{}.build().as("timeStamp"),
                          pvxs::nt::Alarm{}.build().as("alarm"), UInt16A(kWaveform[0]),
                          UInt16A(kWaveform[1]), UInt16A(kWaveform[2]), UInt16A(kWaveform[3]),
                          UInt16A(kWaveform[4]), UInt16A(kWaveform[5]), UInt16A(kWaveform[6]),
                          UInt16A(kWaveform[7]), Int32A("integrals"),
                          Struct("drops", {UInt64("board"), UInt64("pulseIdGaps"), UInt64("errorCode"),
                                           UInt64("badHeader"), UInt64("badBatch"),
                                           UInt64("unknownChannel"), UInt64("skipped"), UInt64("withheld")})})
        .create();
}

// A block no client holds any more, else a new one.
std::shared_ptr<Block> takeBlock(std::vector<std::shared_ptr<Block>>& pool, size_t& cursor,
                                 size_t samples)
{
    for (size_t i = 0; i < pool.size(); ++i) {
        const size_t at = (cursor + i) % pool.size();
        if (pool[at].use_count() == 1) {
            cursor = at + 1;
            return pool[at];
        }
    }
    pool.push_back(std::make_shared<Block>());
    pool.back()->samples.assign(kChannels * samples, 0);
    return pool.back();
}

void addNs(timespec& t, long ns)
{
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <pv> <rate Hz> <seconds> [samples]\n", argv[0]);
        return 2;
    }
    const char* pv = argv[1];
    const double rate = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);
    const size_t samples = argc > 4 ? size_t(std::atoi(argv[4])) : 4096u;
    if (rate <= 0 || seconds <= 0 || samples == 0) {
        std::fprintf(stderr, "%s: rate, seconds and samples must be above 0\n", argv[0]);
        return 2;
    }
    try {
        // One event's samples as the board sends them: the source of the
        // one copy per event into a pooled block.
        std::vector<uint16_t> source(kChannels * samples);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = uint16_t(i * 7u);
        pvxs::Value proto = prototype();
        pvxs::server::SharedPV shared(pvxs::server::SharedPV::buildReadonly());
        shared.open(proto.cloneEmpty());
        pvxs::server::Server server = pvxs::server::Config::fromEnv().build().addPV(pv, shared);
        server.start();
        std::printf("ready\n");
        std::fflush(stdout);

        std::vector<std::shared_ptr<Block>> pool;
        size_t cursor = 0;
        const long periodNs = long(1e9 / rate);
        const uint64_t total = uint64_t(rate * seconds);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (uint64_t counter = 1; counter <= total; ++counter) {
            addNs(next, periodNs);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            std::shared_ptr<Block> block = takeBlock(pool, cursor, samples);
            std::memcpy(block->samples.data(), source.data(), source.size() * sizeof(uint16_t));
            for (unsigned c = 0; c < kChannels; ++c)
                block->integrals[c] = int32_t(counter + c);
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            const uint32_t pulse = uint32_t(counter & 0x1FFFF);
            pvxs::Value value = proto.cloneEmpty();
            value["pulseId"] = pulse;
            value["eventCounter"] = counter;
            value["channels"] = uint16_t((1u << (kChannels + 1)) - 1);   // every channel and the integrals
            value["timeStamp.secondsPastEpoch"] = int64_t(now.tv_sec);
            // The pulse id in the low 17 bits of the nanoseconds, as the board stamps it.
            value["timeStamp.nanoseconds"] = int32_t(std::min<long>((now.tv_nsec & ~0x1FFFFL) | pulse, 999999999L));
            value["timeStamp.userTag"] = int32_t(pulse);
            value["alarm.severity"] = 0;
            value["alarm.status"] = 0;
            value["alarm.message"] = "";
            // Every field the IOC sets per event, so that each update sends the same.
            for (const char* drop : {"board", "pulseIdGaps", "errorCode", "badHeader", "badBatch",
                                     "unknownChannel", "skipped", "withheld"})
                value[std::string("drops.") + drop] = uint64_t(0);
            const std::shared_ptr<const Block> held = block;
            for (unsigned c = 0; c < kChannels; ++c)
                value[kWaveform[c]] = pvxs::shared_array<const uint16_t>(
                    std::shared_ptr<const uint16_t>(held, held->samples.data() + c * samples), samples);
            value["integrals"] = pvxs::shared_array<const int32_t>(
                std::shared_ptr<const int32_t>(held, held->integrals), kChannels);
            shared.post(value);
        }
        std::printf("posted %llu\n", static_cast<unsigned long long>(total));
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
