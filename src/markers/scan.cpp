#include "markers/scan.h"

#include <cstring>

#include "cpu/simd.h"

#ifdef VESKA_X86_KERNELS
#include <immintrin.h>
#endif

namespace veska::markers {
namespace {

// The scans look for a first byte `lo` followed by a second one `hi`; with
// kEither set, followed by either of two second bytes (hi or hi2). Every
// FindPair... below returns the first offset i in [from, size - 2] at which
// the pair lies, or size when there is none: the same answer at every level.

// Jumps to each candidate first byte with memchr.
template <bool kEither>
std::size_t FindPairReference(const std::uint8_t *p, std::size_t from, std::size_t size,
                              std::uint8_t lo, std::uint8_t hi, std::uint8_t hi2) {
    if (size < 2) return size;
    const std::size_t last = size - 2;  // the last offset that has a second byte
    for (std::size_t i = from; i <= last;) {
        const void *hit = std::memchr(p + i, lo, last - i + 1);
        if (hit == nullptr) return size;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - p);
        if (p[i + 1] == hi || (kEither && p[i + 1] == hi2)) return i;
        ++i;
    }
    return size;
}

// memchr to each 0xFF, then a look at the byte after it: the first offset
// i >= from at which a 0xFF is followed by a byte other than 0x00, or size.
std::size_t FindUnstuffedReference(const std::uint8_t *p, std::size_t i, std::size_t size) {
    while (i < size) {
        const void *hit = std::memchr(p + i, 0xFF, size - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - p);
        if (i + 1 >= size) break;
        if (p[i + 1] != 0x00) return i;
        i += 2;
    }
    return size;
}

#ifdef VESKA_X86_KERNELS
// The vector rounds every scan shares: 64 offsets a round (four 16-byte
// steps, or 128 in four 32-byte ones) without a branch per candidate, so the
// speed does not depend on how often the first byte occurs (entropy-coded
// data holds a 0xFF about every 256 bytes, which would stop a memchr for it
// that often). `hits(q)` marks the offsets q .. q + 15 (31) that are hits,
// from the bytes at q and q + 1: the loads reach i + 64 (128) at most, which
// must lie before size. Returns the first hit, or size when the rounds found
// none; `i` is then where the rest (fewer offsets than a round) begins.
template <class Hits>
__attribute__((target("sse2"), always_inline)) inline std::size_t RoundsSse2(const std::uint8_t *p, std::size_t &i,
                                                                             std::size_t size, const Hits &hits) {
    while (i + 64 < size) {
        const __m128i h0 = hits(p + i), h1 = hits(p + i + 16);
        const __m128i h2 = hits(p + i + 32), h3 = hits(p + i + 48);
        const __m128i any = _mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3));
        if (_mm_movemask_epi8(any) != 0) {
            const __m128i h[4] = {h0, h1, h2, h3};
            for (int k = 0; k < 4; ++k) {
                const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(h[k]));
                if (m != 0) return i + 16 * static_cast<std::size_t>(k) + static_cast<std::size_t>(__builtin_ctz(m));
            }
        }
        i += 64;
    }
    return size;
}

template <class Hits>
__attribute__((target("avx2"), always_inline)) inline std::size_t RoundsAvx2(const std::uint8_t *p, std::size_t &i,
                                                                             std::size_t size, const Hits &hits) {
    while (i + 128 < size) {
        const __m256i h0 = hits(p + i), h1 = hits(p + i + 32);
        const __m256i h2 = hits(p + i + 64), h3 = hits(p + i + 96);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
        if (!_mm256_testz_si256(any, any)) {
            const __m256i h[4] = {h0, h1, h2, h3};
            for (int k = 0; k < 4; ++k) {
                const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(h[k]));
                if (m != 0) return i + 32 * static_cast<std::size_t>(k) + static_cast<std::size_t>(__builtin_ctz(m));
            }
        }
        i += 128;
    }
    return size;
}

// Where the pair lies: each step compared with the first byte and, loaded
// one byte later, with the second.
template <bool kEither>
struct PairHitsSse2 {
    __m128i lo, hi, hi2;
    __attribute__((target("sse2"), always_inline)) __m128i operator()(const std::uint8_t *q) const {
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 1));
        __m128i match = _mm_cmpeq_epi8(second, hi);
        if constexpr (kEither) match = _mm_or_si128(match, _mm_cmpeq_epi8(second, hi2));
        return _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), lo), match);
    }
};

template <bool kEither>
struct PairHitsAvx2 {
    __m256i lo, hi, hi2;
    __attribute__((target("avx2"), always_inline)) __m256i operator()(const std::uint8_t *q) const {
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1));
        __m256i match = _mm256_cmpeq_epi8(second, hi);
        if constexpr (kEither) match = _mm256_or_si256(match, _mm256_cmpeq_epi8(second, hi2));
        return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)), lo),
                                match);
    }
};

// Where a 0xFF is followed by no stuffed zero: the bytes at i and at i + 1
// compared at once, so that a stuffed FF 00 (one in every few hundred bytes
// of entropy-coded data) costs nothing.
struct UnstuffedHitsSse2 {
    __attribute__((target("sse2"), always_inline)) __m128i operator()(const std::uint8_t *q) const {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 1));
        return _mm_andnot_si128(_mm_cmpeq_epi8(next, _mm_setzero_si128()),
                                _mm_cmpeq_epi8(here, _mm_set1_epi8(static_cast<char>(0xFF))));
    }
};

struct UnstuffedHitsAvx2 {
    __attribute__((target("avx2"), always_inline)) __m256i operator()(const std::uint8_t *q) const {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1));
        return _mm256_andnot_si256(_mm256_cmpeq_epi8(next, _mm256_setzero_si256()),
                                   _mm256_cmpeq_epi8(here, _mm256_set1_epi8(static_cast<char>(0xFF))));
    }
};

// The 16-byte rounds, then the reference for the rest.
template <bool kEither>
__attribute__((target("sse2"))) std::size_t FindPairSse2(const std::uint8_t *p, std::size_t from,
                                                         std::size_t size, std::uint8_t lo,
                                                         std::uint8_t hi, std::uint8_t hi2) {
    const PairHitsSse2<kEither> hits{_mm_set1_epi8(static_cast<char>(lo)), _mm_set1_epi8(static_cast<char>(hi)),
                                     _mm_set1_epi8(static_cast<char>(hi2))};
    std::size_t i = from;
    const std::size_t at = RoundsSse2(p, i, size, hits);
    return at != size ? at : FindPairReference<kEither>(p, i, size, lo, hi, hi2);
}

// The 32-byte rounds, then the 16-byte ones for the rest.
template <bool kEither>
__attribute__((target("avx2"))) std::size_t FindPairAvx2(const std::uint8_t *p, std::size_t from,
                                                         std::size_t size, std::uint8_t lo,
                                                         std::uint8_t hi, std::uint8_t hi2) {
    const PairHitsAvx2<kEither> hits{_mm256_set1_epi8(static_cast<char>(lo)),
                                     _mm256_set1_epi8(static_cast<char>(hi)),
                                     _mm256_set1_epi8(static_cast<char>(hi2))};
    std::size_t i = from;
    const std::size_t at = RoundsAvx2(p, i, size, hits);
    return at != size ? at : FindPairSse2<kEither>(p, i, size, lo, hi, hi2);
}

__attribute__((target("sse2"))) std::size_t FindUnstuffedSse2(const std::uint8_t *p, std::size_t from,
                                                              std::size_t size) {
    std::size_t i = from;
    const std::size_t at = RoundsSse2(p, i, size, UnstuffedHitsSse2{});
    return at != size ? at : FindUnstuffedReference(p, i, size);
}

__attribute__((target("avx2"))) std::size_t FindUnstuffedAvx2(const std::uint8_t *p, std::size_t from,
                                                              std::size_t size) {
    std::size_t i = from;
    const std::size_t at = RoundsAvx2(p, i, size, UnstuffedHitsAvx2{});
    return at != size ? at : FindUnstuffedSse2(p, i, size);
}
#endif

template <bool kEither>
std::size_t FindPair(const std::uint8_t *p, std::size_t from, std::size_t size, std::uint8_t lo,
                     std::uint8_t hi, std::uint8_t hi2) {
#ifdef VESKA_X86_KERNELS
    switch (platform::KernelLevel()) {
        case platform::SimdLevel::kAvx2: return FindPairAvx2<kEither>(p, from, size, lo, hi, hi2);
        case platform::SimdLevel::kSsse3:
        case platform::SimdLevel::kSse2: return FindPairSse2<kEither>(p, from, size, lo, hi, hi2);
        case platform::SimdLevel::kReference: break;
    }
#endif
    return FindPairReference<kEither>(p, from, size, lo, hi, hi2);
}

}  // namespace

std::size_t FindUnstuffedFF(std::span<const std::uint8_t> image, std::size_t from) {
    const std::uint8_t *p = image.data();
    const std::size_t size = image.size();
    if (from >= size) return size;
#ifdef VESKA_X86_KERNELS
    switch (platform::KernelLevel()) {
        case platform::SimdLevel::kAvx2: return FindUnstuffedAvx2(p, from, size);
        case platform::SimdLevel::kSsse3:
        case platform::SimdLevel::kSse2: return FindUnstuffedSse2(p, from, size);
        case platform::SimdLevel::kReference: break;
    }
#endif
    return FindUnstuffedReference(p, from, size);
}

std::int32_t FindMarkerCodeFrom(std::span<const std::uint8_t> image, std::int64_t from,
                                std::uint32_t code) {
    const std::size_t size = image.size();
    if (from < 0) from = 0;
    if (static_cast<std::uint64_t>(from) >= size) return -1;
    const std::uint8_t hi = static_cast<std::uint8_t>((code >> 8) & 0xFF);
    const std::size_t at = FindPair<false>(image.data(), static_cast<std::size_t>(from), size,
                                           static_cast<std::uint8_t>(code & 0xFF), hi, hi);
    return at >= size ? -1 : static_cast<std::int32_t>(at);
}

std::int32_t FindBytePairFrom(std::span<const std::uint8_t> image, std::int64_t from,
                              std::uint8_t first, std::uint8_t second, std::uint8_t otherSecond) {
    const std::size_t size = image.size();
    if (from < 0) from = 0;
    if (static_cast<std::uint64_t>(from) >= size) return -1;
    const std::size_t at = second == otherSecond
                               ? FindPair<false>(image.data(), static_cast<std::size_t>(from), size,
                                                 first, second, second)
                               : FindPair<true>(image.data(), static_cast<std::size_t>(from), size,
                                                first, second, otherSecond);
    return at >= size ? -1 : static_cast<std::int32_t>(at);
}

std::int32_t FindMarkerCode(std::span<const std::uint8_t> image, std::uint32_t code) {
    return FindMarkerCodeFrom(image, 0, code);
}

std::int32_t FindTaggedSegment(std::span<const std::uint8_t> image, std::uint32_t code) {
    const std::size_t size = image.size();
    if (size < 8) return -1;
    // A hit needs its tag inside the image, so offsets past size - 8 cannot
    // be hits; scanning a view that ends at size - 6 keeps the pair at
    // size - 8 and drops every later one.
    const std::span<const std::uint8_t> view = image.first(size - 6);
    const std::uint8_t tag[4] = {
        static_cast<std::uint8_t>(SEGMENT_TAG), static_cast<std::uint8_t>(SEGMENT_TAG >> 8),
        static_cast<std::uint8_t>(SEGMENT_TAG >> 16), static_cast<std::uint8_t>(SEGMENT_TAG >> 24)};
    std::int64_t from = 0;
    for (;;) {
        std::int32_t at = FindMarkerCodeFrom(view, from, code);
        if (at < 0) return -1;
        if (std::memcmp(image.data() + at + 4, tag, 4) == 0) return at;
        from = static_cast<std::int64_t>(at) + 1;
    }
}

}  // namespace veska::markers
