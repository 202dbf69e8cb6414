// Copies of frame data of a few KiB. glibc's memcpy copies these with
// `rep movsb`, which on the AMD processors we run on takes three to four
// times as long when source and destination lie 8 or 16 bytes apart modulo
// 64 (sample frames start on 8-byte boundaries inside a batch, the records'
// buffers on 16-byte ones); a plain loop of 32-byte moves copies every
// alignment at the same speed.
#ifndef QUARN_UTIL_BULKCOPY_H
#define QUARN_UTIL_BULKCOPY_H

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn {
namespace util {

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline void copyWithAvx2(unsigned char* out, const unsigned char* in,
                                                         size_t size) {
    size_t done = 0;
    for (; done + 128 <= size; done += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done + 96), d);
    }
    std::memcpy(out + done, in + done, size - done);
}

inline bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// memcpy for non-overlapping ranges.
inline void bulkCopy(void* out, const void* in, size_t size) {
#if defined(__x86_64__)
    if (size >= 1024 && haveAvx2()) {
        copyWithAvx2(static_cast<unsigned char*>(out), static_cast<const unsigned char*>(in), size);
        return;
    }
#endif
    std::memcpy(out, in, size);
}

}  // namespace util
}  // namespace quarn

#endif
