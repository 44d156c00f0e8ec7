#include "frame/scan.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veska::frame {
namespace {

constexpr std::size_t kMaxImage = 0x7FFFFFFF;

std::size_t clampedSize(std::span<const std::uint8_t> image) {
    return image.size() > kMaxImage ? kMaxImage : image.size();
}

// First offset i in [from, size - 2] with p[i] == lo and p[i + 1] == hi, or
// size when there is none.
std::size_t findPair(const std::uint8_t *p, std::size_t from, std::size_t size, std::uint8_t lo,
                     std::uint8_t hi) {
    if (size < 2) return size;
    const std::size_t last = size - 2;  // the last offset that has a second byte
    std::size_t i = from;
#if defined(__SSE2__)
    // Compare 16 offsets against both bytes at once: the speed does not depend
    // on how often the first byte occurs (entropy-coded data holds a 0xFF about
    // every 256 bytes, which would stop a memchr for it that often).
    const __m128i vlo = _mm_set1_epi8(static_cast<char>(lo));
    const __m128i vhi = _mm_set1_epi8(static_cast<char>(hi));
    // Offsets i .. i + 31 need bytes up to i + 32, which must lie before size.
    while (i + 32 < size) {
        const auto *q = reinterpret_cast<const __m128i *>(p + i);
        __m128i a0 = _mm_loadu_si128(q);
        __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
        __m128i a1 = _mm_loadu_si128(q + 1);
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 17));
        unsigned m0 = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a0, vlo), _mm_cmpeq_epi8(b0, vhi))));
        unsigned m1 = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a1, vlo), _mm_cmpeq_epi8(b1, vhi))));
        if ((m0 | m1) != 0) {
            return m0 != 0 ? i + static_cast<std::size_t>(__builtin_ctz(m0))
                           : i + 16 + static_cast<std::size_t>(__builtin_ctz(m1));
        }
        i += 32;
    }
#endif
    // The rest (or everything, without SSE2): jump to each candidate first byte.
    while (i <= last) {
        const void *hit = std::memchr(p + i, lo, last - i + 1);
        if (hit == nullptr) return size;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - p);
        if (p[i + 1] == hi) return i;
        ++i;
    }
    return size;
}

}  // namespace

std::int32_t FindMarkerCodeFrom(std::span<const std::uint8_t> image, std::int64_t from,
                                std::uint32_t code) {
    const std::size_t size = clampedSize(image);
    if (from < 0) from = 0;
    if (static_cast<std::uint64_t>(from) >= size) return -1;
    const std::size_t at = findPair(image.data(), static_cast<std::size_t>(from), size,
                                    static_cast<std::uint8_t>(code & 0xFF),
                                    static_cast<std::uint8_t>((code >> 8) & 0xFF));
    return at >= size ? -1 : static_cast<std::int32_t>(at);
}

std::int32_t FindMarkerCode(std::span<const std::uint8_t> image, std::uint32_t code) {
    return FindMarkerCodeFrom(image, 0, code);
}

std::int32_t FindTaggedSegment(std::span<const std::uint8_t> image, std::uint32_t code) {
    const std::size_t size = clampedSize(image);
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

}  // namespace veska::frame
