// Building one event's batch: the header, the eight waveforms of known
// content and the integrals, written into a frame in the batcher's layout.
#include "EventBuilder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marlo {
namespace sim {

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the event layout is written for a little-endian host"
#endif

namespace {

const uint32_t kRecordHeader = 8;
// Largest shape * amplitude >> 10 (shape <= 1024, amplitude <= 6095) plus
// the largest ramp step (15): below 65535 - baseline no sample clamps.
const uint32_t kLargestSignal = ((1024u * 6095u) >> 10) + 15u;
const uint32_t kBatchHeader = 8;

uint32_t padded(uint32_t n)
{
    return (n + 7u) & ~7u;
}

template <typename T>
void put(uint8_t* at, T value)
{
    std::memcpy(at, &value, sizeof(value));
}

// Writes a record header; returns where its payload starts.
uint8_t* putRecord(uint8_t* at, uint32_t size, uint8_t dest, uint8_t error)
{
    put<uint32_t>(at, size);
    at[4] = dest;
    at[5] = error;
    put<uint16_t>(at + 6, 0);
    return at + kRecordHeader;
}

}  // namespace

EventBuilder::EventBuilder(uint32_t samples, uint32_t baseline)
    : samples_(samples), baseline_(baseline), neverClamps_(baseline + kLargestSignal <= 65535u),
      shape_(samples), shapeX32_(samples)
{
    for (uint32_t i = 0; i < samples; ++i) {
        shape_[i] = shape(i, samples);
        shapeX32_[i] = static_cast<uint16_t>(shape_[i] << 5);
    }
}

uint32_t EventBuilder::shape(uint32_t index, uint32_t samples)
{
    int64_t d = int64_t(index) - int64_t(samples / 8);
    if (d < 0)
        return 0;
    if (d < 8)
        return static_cast<uint32_t>(128 * d);
    return static_cast<uint32_t>(65536 / (56 + d));
}

uint16_t EventBuilder::sample(uint64_t event, unsigned channel, uint32_t index, uint32_t samples,
                              uint32_t baseline)
{
    uint64_t v = baseline + ((uint64_t(shape(index, samples)) * amplitude(event, channel)) >> 10) +
                 ((index + event + channel) & 15u);
    return static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
}

int32_t EventBuilder::integral(uint64_t event, unsigned channel, uint32_t samples, uint32_t baseline)
{
    int64_t sum = 0;
    for (uint32_t i = 0; i < samples; ++i)
        sum += sample(event, channel, i, samples, baseline);
    return static_cast<int32_t>(static_cast<uint32_t>(sum - int64_t(baseline) * samples));
}

uint32_t EventBuilder::batchSize(uint32_t headerSize) const
{
    return kBatchHeader + kRecordHeader + padded(headerSize) +
           Channels * (kRecordHeader + padded(2 * samples_)) + kRecordHeader + padded(IntegralBytes);
}

uint64_t EventBuilder::fillWaveformNoClamp(uint8_t* out, uint64_t event, unsigned channel) const
{
    // shape * amp >> 10 == mulhi(shape << 5, amp << 1): one 16-bit high
    // multiply per sample. The sum is taken before the baseline is added
    // (every term below 32768, so pairwise 16-bit madds are exact) and the
    // baseline's share added once at the end.
    const uint16_t amp2 = static_cast<uint16_t>(amplitude(event, channel) << 1);
    const uint32_t phase = static_cast<uint32_t>((event + channel) & 15u);
    const uint16_t base = static_cast<uint16_t>(baseline_);
    const uint16_t* shape = shapeX32_.data();
    uint16_t* samples = reinterpret_cast<uint16_t*>(out);
    uint64_t sum = 0;
    uint32_t i = 0;
#if defined(__SSE2__)
    uint16_t ramp[16];
    for (unsigned j = 0; j < 16; ++j)
        ramp[j] = static_cast<uint16_t>((j + phase) & 15u);
    const __m128i ramp0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ramp));
    const __m128i ramp1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ramp + 8));
    const __m128i amp = _mm_set1_epi16(static_cast<short>(amp2));
    const __m128i baseV = _mm_set1_epi16(static_cast<short>(base));
    const __m128i ones = _mm_set1_epi16(1);
    // 32-bit lanes: at most 2 * 6110 per lane and step, far below 2^31 for
    // any waveform length the board allows.
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= samples_; i += 16) {
        __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape + i));
        __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape + i + 8));
        __m128i x0 = _mm_add_epi16(_mm_mulhi_epu16(s0, amp), ramp0);
        __m128i x1 = _mm_add_epi16(_mm_mulhi_epu16(s1, amp), ramp1);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(x0, ones));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(x1, ones));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), _mm_add_epi16(x0, baseV));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i + 8), _mm_add_epi16(x1, baseV));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = uint64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; i < samples_; ++i) {
        uint32_t x = ((uint32_t(shape[i]) * amp2) >> 16) + ((i + phase) & 15u);
        samples[i] = static_cast<uint16_t>(base + x);
        sum += x;
    }
    return sum + uint64_t(base) * samples_;
}

uint64_t EventBuilder::fillWaveform(uint8_t* out, uint64_t event, unsigned channel) const
{
    if (neverClamps_)
        return fillWaveformNoClamp(out, event, channel);
    // Written so that the compiler vectorises it: one multiply, shift, add
    // and clamp per sample, from the precomputed pulse shape; sums kept in
    // 32 bits per chunk (a chunk of 65536 samples cannot overflow them).
    const uint32_t amp = amplitude(event, channel);
    const uint32_t phase = static_cast<uint32_t>((event + channel) & 15u);
    const uint32_t base = baseline_;
    const uint32_t* __restrict shape = shape_.data();
    uint16_t* __restrict samples = reinterpret_cast<uint16_t*>(out);
    uint64_t sum = 0;
    for (uint32_t first = 0; first < samples_; first += 65536u) {
        const uint32_t last = std::min(samples_, first + 65536u);
        uint32_t chunk = 0;
        for (uint32_t i = first; i < last; ++i) {
            uint32_t v = base + ((shape[i] * amp) >> 10) + ((i + phase) & 15u);
            v = v > 65535u ? 65535u : v;
            samples[i] = static_cast<uint16_t>(v);
            chunk += v;
        }
        sum += chunk;
    }
    return sum;
}

uint32_t EventBuilder::build(uint8_t* out, const EventInfo& event, const DataFaults& faults,
                             int32_t integrals[Channels]) const
{
    const uint32_t total = batchSize(faults.headerSize);
    uint8_t* at = out;
    at[0] = 1;                                    // batcher version
    at[1] = kBatchHeader;
    put<uint16_t>(at + 2, Channels + 2);          // header, 8 waveforms, integrals
    put<uint32_t>(at + 4, event.sequence);
    at += kBatchHeader;

    uint8_t header[HeaderBytes];
    put<int32_t>(header + 0, static_cast<int32_t>(samples_));
    put<int32_t>(header + 4, static_cast<int32_t>(static_cast<uint32_t>(event.number)));
    put<uint32_t>(header + 8, event.nanoseconds);
    put<uint32_t>(header + 12, event.seconds);
    put<uint64_t>(header + 16, event.number);
    put<uint64_t>(header + 24, event.number);
    // The error code goes on every sub-frame, or on one destination's only.
    auto errorOf = [&faults](uint8_t dest) -> uint8_t {
        return faults.errorDest < 0 || faults.errorDest == dest ? faults.error : 0;
    };
    uint8_t* payload = putRecord(at, faults.headerSize, HeaderDest, errorOf(HeaderDest));
    std::memset(payload, 0, padded(faults.headerSize));
    std::memcpy(payload, header, std::min(faults.headerSize, HeaderBytes));
    at = payload + padded(faults.headerSize);

    const int64_t baseSum = int64_t(baseline_) * samples_;
    for (unsigned ch = 0; ch < Channels; ++ch) {
        const uint8_t dest = static_cast<uint8_t>(FirstWaveformDest + ch);
        payload = putRecord(at, 2 * samples_, dest, errorOf(dest));
        uint64_t sum = fillWaveform(payload, event.number, ch);
        integrals[ch] = static_cast<int32_t>(static_cast<uint32_t>(int64_t(sum) - baseSum));
        if ((2 * samples_) % 8)
            std::memset(payload + 2 * samples_, 0, padded(2 * samples_) - 2 * samples_);
        at = payload + padded(2 * samples_);
    }

    payload = putRecord(at, IntegralBytes, IntegralDest, errorOf(IntegralDest));
    put<uint64_t>(payload, event.number);
    std::memcpy(payload + 8, integrals, Channels * sizeof(int32_t));
    at = payload + padded(IntegralBytes);

    // A truncated batch ends halfway through its waveforms, so its last
    // records run past the end.
    return faults.truncate ? (total / 2) & ~7u : total;
}

}  // namespace sim
}  // namespace marlo
