// Builds the board's event batches: one batch per event in the batcher's
// version-1 layout, with the header, eight waveforms and the integrals.
//
// Sub-frames, by destination (all values little-endian):
//   0   header, 32 bytes: 0-3 i1 = samples per waveform (int32),
//       4-7 i2 = low 32 bits of the event number (int32),
//       8-11 nanoseconds, whose low 17 bits are the pulse id,
//       12-15 seconds past the EPICS epoch (1990-01-01 UTC),
//       16-23 event number (uint64), 24-31 pulse id (uint64, = event number)
//   2-9 waveform of channel dest-2: `samples` uint16 samples
//   10  integrals: 0-7 event number (uint64), 8-39 eight int32, channel 0 first
//
// Sample i of channel c in event n (integers throughout):
//   t0       = samples / 8, d = i - t0
//   shape(i) = 0 for d < 0; 128 * d for 0 <= d < 8; 65536 / (56 + d) for d >= 8
//   A(n, c)  = 2000 + (n * 97 + c * 1031) mod 4096
//   sample   = min(65535, baseline + (shape(i) * A(n, c)) >> 10 + ((i + n + c) & 15))
// Integral of channel c = the sum of its samples - baseline * samples,
// wrapped to int32.
#ifndef MARLO_SIM_EVENTBUILDER_H
#define MARLO_SIM_EVENTBUILDER_H

#include <cstdint>
#include <vector>

namespace marlo {
namespace sim {

struct EventInfo {
    uint64_t number = 0;        // events since the board started, from 0
    uint32_t seconds = 0;       // past the EPICS epoch
    uint32_t nanoseconds = 0;   // below 1e9, pulse id in the low 17 bits
    uint32_t sequence = 0;      // batch counter
};

// Faults of the data path, applied to every batch while set.
struct DataFaults {
    uint8_t error = 0;            // error code of every sub-frame (0: good)
    int errorDest = -1;           // only this destination's sub-frame carries it (-1: all)
    bool truncate = false;        // batch cut in the middle of a waveform
    uint32_t headerSize = 32;     // bytes of the header sub-frame
};

class EventBuilder {
public:
    static constexpr unsigned Channels = 8;
    static constexpr uint32_t HeaderBytes = 32;
    static constexpr uint32_t IntegralBytes = 40;
    static constexpr uint32_t MaxHeaderBytes = 4096;
    static constexpr uint8_t HeaderDest = 0;
    static constexpr uint8_t FirstWaveformDest = 2;
    static constexpr uint8_t IntegralDest = 10;

    EventBuilder(uint32_t samples, uint32_t baseline);

    uint32_t samples() const { return samples_; }
    uint32_t baseline() const { return baseline_; }
    // Bytes of a whole batch with a header of `headerSize` bytes.
    uint32_t batchSize(uint32_t headerSize = HeaderBytes) const;

    // Writes the batch of `event` into `out` (batchSize(faults.headerSize)
    // bytes) and the channel integrals into `integrals`; returns the bytes
    // of the batch to send (fewer when truncated).
    uint32_t build(uint8_t* out, const EventInfo& event, const DataFaults& faults,
                   int32_t integrals[Channels]) const;

    // The formula, one value at a time (for clients that check samples).
    static uint16_t sample(uint64_t event, unsigned channel, uint32_t index, uint32_t samples,
                           uint32_t baseline);
    static int32_t integral(uint64_t event, unsigned channel, uint32_t samples, uint32_t baseline);
    static uint32_t shape(uint32_t index, uint32_t samples);
    static uint32_t amplitude(uint64_t event, unsigned channel)
    {
        return 2000u + static_cast<uint32_t>((event * 97u + channel * 1031u) % 4096u);
    }
    static uint32_t pulseId(uint64_t event) { return static_cast<uint32_t>(event & 0x1FFFF); }
    // Nanoseconds of a time with the low 17 bits replaced by the pulse id;
    // stays below 1e9 for any ns below 1e9.
    static uint32_t stampPulseId(uint32_t nanoseconds, uint64_t pulseId)
    {
        return (nanoseconds & ~0x1FFFFu) | static_cast<uint32_t>(pulseId & 0x1FFFF);
    }

private:
    // Fills one waveform; returns the sum of its samples.
    uint64_t fillWaveform(uint8_t* out, uint64_t event, unsigned channel) const;
    // The same in 16-bit vector arithmetic, for baselines at which no
    // sample can reach the 65535 clamp.
    uint64_t fillWaveformNoClamp(uint8_t* out, uint64_t event, unsigned channel) const;

    uint32_t samples_;
    uint32_t baseline_;
    bool neverClamps_;
    std::vector<uint32_t> shape_;
    std::vector<uint16_t> shapeX32_;   // shape << 5: fits 16 bits (shape <= 1024)
};

}  // namespace sim
}  // namespace marlo

#endif
