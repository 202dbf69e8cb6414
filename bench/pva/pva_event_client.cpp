// A small pvxs client of a board's per-event PV: monitors it with a queue
// for a given time and reports how many events it received, how many the
// event counter shows it missed, and whether every value was whole (user
// tag = pulse id = low 17 bits of the nanoseconds).
//
//   pva_event_client <pv> <seconds> [queueSize]
// prints one line: "received N missed M inconsistent K rate R Hz"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <pvxs/client.h>
#include <pvxs/data.h>

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <pv> <seconds> [queueSize]\n", argv[0]);
        return 2;
    }
    const char* pv = argv[1];
    const double seconds = std::atof(argv[2]);
    const unsigned queue = argc > 3 ? unsigned(std::atoi(argv[3])) : 1024u;

    std::atomic<uint64_t> received{0}, missed{0}, inconsistent{0};
    uint64_t last = 0;   // only the monitor's callback thread touches it
    try {
        pvxs::client::Context ctx = pvxs::client::Context::fromEnv();
        auto sub = ctx.monitor(pv)
                       .record("queueSize", queue)
                       .maskConnected(true)
                       .maskDisconnected(true)
                       .event([&](pvxs::client::Subscription& s) {
                           while (pvxs::Value v = s.pop()) {
                               const uint64_t counter = v["eventCounter"].as<uint64_t>();
                               const uint32_t pulse = v["pulseId"].as<uint32_t>();
                               const uint32_t tag = v["timeStamp.userTag"].as<uint32_t>();
                               const uint32_t ns = v["timeStamp.nanoseconds"].as<uint32_t>();
                               if (last != 0 && counter > last + 1)
                                   missed += counter - last - 1;
                               if (tag != pulse || (ns & 0x1FFFF) != pulse)
                                   ++inconsistent;
                               last = counter;
                               ++received;
                           }
                       })
                       .exec();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        sub->cancel();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    std::printf("received %llu missed %llu inconsistent %llu rate %.1f Hz\n",
                static_cast<unsigned long long>(received.load()),
                static_cast<unsigned long long>(missed.load()),
                static_cast<unsigned long long>(inconsistent.load()), received.load() / seconds);
    return 0;
}
