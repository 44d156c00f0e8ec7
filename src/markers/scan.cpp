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

#ifdef VESKA_X86_KERNELS
// The positions of q .. q + 15 where the pair lies: each 16-byte step is
// compared with the first byte and, loaded one byte later, with the second.
template <bool kEither>
__attribute__((target("sse2"), always_inline)) inline __m128i PairsSse2(
    const std::uint8_t *q, __m128i vlo, __m128i vhi, __m128i vhi2) {
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 1));
    __m128i match = _mm_cmpeq_epi8(second, vhi);
    if constexpr (kEither) match = _mm_or_si128(match, _mm_cmpeq_epi8(second, vhi2));
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), vlo),
                         match);
}

// 64 offsets a round without a branch per candidate, so the speed does not
// depend on how often the first byte occurs (entropy-coded data holds a 0xFF
// about every 256 bytes, which would stop a memchr for it that often). The
// shifted loads fall in the same cache lines. The last < 64 offsets go to
// the reference.
template <bool kEither>
__attribute__((target("sse2"))) std::size_t FindPairSse2(const std::uint8_t *p, std::size_t from,
                                                         std::size_t size, std::uint8_t lo,
                                                         std::uint8_t hi, std::uint8_t hi2) {
    const __m128i vlo = _mm_set1_epi8(static_cast<char>(lo));
    const __m128i vhi = _mm_set1_epi8(static_cast<char>(hi));
    const __m128i vhi2 = _mm_set1_epi8(static_cast<char>(hi2));
    std::size_t i = from;
    // Offsets i .. i + 63 need bytes up to i + 64, which must lie before size.
    while (i + 64 < size) {
        const __m128i h0 = PairsSse2<kEither>(p + i, vlo, vhi, vhi2);
        const __m128i h1 = PairsSse2<kEither>(p + i + 16, vlo, vhi, vhi2);
        const __m128i h2 = PairsSse2<kEither>(p + i + 32, vlo, vhi, vhi2);
        const __m128i h3 = PairsSse2<kEither>(p + i + 48, vlo, vhi, vhi2);
        const __m128i any = _mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3));
        if (_mm_movemask_epi8(any) != 0) {
            const __m128i h[4] = {h0, h1, h2, h3};
            for (int k = 0; k < 4; ++k) {
                const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(h[k]));
                if (m != 0) return i + 16 * static_cast<std::size_t>(k) +
                                   static_cast<std::size_t>(__builtin_ctz(m));
            }
        }
        i += 64;
    }
    return FindPairReference<kEither>(p, i, size, lo, hi, hi2);
}

template <bool kEither>
__attribute__((target("avx2"), always_inline)) inline __m256i PairsAvx2(
    const std::uint8_t *q, __m256i vlo, __m256i vhi, __m256i vhi2) {
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1));
    __m256i match = _mm256_cmpeq_epi8(second, vhi);
    if constexpr (kEither) match = _mm256_or_si256(match, _mm256_cmpeq_epi8(second, vhi2));
    return _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)), vlo), match);
}

// The same with 32-byte vectors, 128 offsets a round; the rest by the
// 16-byte rounds.
template <bool kEither>
__attribute__((target("avx2"))) std::size_t FindPairAvx2(const std::uint8_t *p, std::size_t from,
                                                         std::size_t size, std::uint8_t lo,
                                                         std::uint8_t hi, std::uint8_t hi2) {
    const __m256i vlo = _mm256_set1_epi8(static_cast<char>(lo));
    const __m256i vhi = _mm256_set1_epi8(static_cast<char>(hi));
    const __m256i vhi2 = _mm256_set1_epi8(static_cast<char>(hi2));
    std::size_t i = from;
    while (i + 128 < size) {
        const __m256i h0 = PairsAvx2<kEither>(p + i, vlo, vhi, vhi2);
        const __m256i h1 = PairsAvx2<kEither>(p + i + 32, vlo, vhi, vhi2);
        const __m256i h2 = PairsAvx2<kEither>(p + i + 64, vlo, vhi, vhi2);
        const __m256i h3 = PairsAvx2<kEither>(p + i + 96, vlo, vhi, vhi2);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
        if (!_mm256_testz_si256(any, any)) {
            const __m256i h[4] = {h0, h1, h2, h3};
            for (int k = 0; k < 4; ++k) {
                const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(h[k]));
                if (m != 0) return i + 32 * static_cast<std::size_t>(k) +
                                   static_cast<std::size_t>(__builtin_ctz(m));
            }
        }
        i += 128;
    }
    return FindPairSse2<kEither>(p, i, size, lo, hi, hi2);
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
