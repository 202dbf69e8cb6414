// Settings of one simulated board, parsed from "key=value,key=value".
#ifndef MARLO_SIM_SIMOPTIONS_H
#define MARLO_SIM_SIMOPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace marlo {
namespace sim {

// Bits of a register's value that never take a bus write (they keep their
// power-up value), so that a write reads back different.
struct StuckBits {
    std::string path;
    uint64_t bits;
};

struct SimOptions {
    double rate = 120.0;             // events per second while triggers flow
    uint32_t samples = 4096;         // samples per waveform
    uint32_t baseline = 1000;        // ADC code without signal
    uint64_t seed = 1;               // lane windows and identity
    uint32_t fwVersion = 0x01020300; // firmware version of card and board
    std::string build = "marlo: Vivado v2023.2, sim-x86_64, Built Mon Jan 15 10:00:00 UTC 2024 by marlosim";
    double doneDelayMs = 1.0;        // pattern test duration
    std::vector<StuckBits> masks;    // mask=<path>:<bits>, repeatable
    std::string memBase = "Unnamed_5";  // interface of the map served by the register channel
    uint32_t depth = 256;            // frames the data channel buffers before dropping
    uint32_t buildThreads = 2;       // threads that build batches (1: the board thread itself)
    bool realtime = false;           // the board's threads SCHED_FIFO 1 where the process may

    // Throws SimError naming the key (and the value) that is wrong. An
    // empty text gives the defaults.
    static SimOptions parse(const std::string& text);
    // The same settings as text that parse() accepts.
    std::string toString() const;
};

}  // namespace sim
}  // namespace marlo

#endif
