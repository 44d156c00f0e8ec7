// Marker-shifted files: finding markers in, and copying out of, the file as
// it reads with the shift undone, without writing to it.
#include <algorithm>
#include <array>
#include <cstring>

#include "frame/scan.h"
#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veska::jpegvariants {
namespace {

using frame::FindMarkerCodeFrom;

constexpr std::array<std::uint8_t, 256> BuildUnshiftTable() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = UnshiftedByte(static_cast<std::uint8_t>(b));
    return t;
}
constexpr std::array<std::uint8_t, 256> kUnshift = BuildUnshiftTable();

// The shift never makes or removes a 0xFF, so the pairs of the shifted file
// are the pairs of its unshifted view.
static_assert(kUnshift[0xFF] == 0xFF);
static_assert([] {
    for (unsigned b = 0; b < 0xFF; ++b)
        if (kUnshift[b] == 0xFF) return false;
    return true;
}());

constexpr std::uint8_t kMagic[6] = {'V', 'O', 'K', '9', '4', 'A'};

// The shifted file holds the SOI, then 18 header bytes that the JFIF header
// replaces.
constexpr std::int64_t kHeaderSpan = 20;

// Candidate second bytes are searched window by window, so that the scans for
// the two or three byte values that can stand for one marker read each
// window from cache, not from memory. One more byte is scanned than the
// window holds: a pair at the window's last offset has its second byte there.
constexpr std::size_t kWindow = std::size_t{64} << 10;

struct Candidate {
    std::uint8_t value;  // the shifted file's byte after the 0xFF
    bool asPartner;      // counts when the 0xFF is a prefix
    bool asItself;       // counts when the 0xFF is the partner of the one before
};

}  // namespace

bool IsPairPrefix(Image image, std::size_t at) {
    if (at + 1 >= image.size() || image[at] != 0xFF) return false;
    // The walk enters every run of 0xFF at its first byte and takes every
    // other byte of it as a prefix.
    std::size_t run = 1;
    while (run <= at && image[at - run] == 0xFF) ++run;
    return (run & 1) != 0;
}

std::int32_t FindUnshiftedMarker(Image image, std::int64_t from, std::uint8_t marker) {
    if (marker == 0xFF) return -1;
    const std::size_t size = image.size();
    if (from < 0) from = 0;
    if (size < 2 || static_cast<std::uint64_t>(from) > size - 2) return -1;

    // The shifted bytes that read as `marker`: the marker byte itself behind a
    // 0xFF that is a partner, and each byte that unshifts to it behind a 0xFF
    // that is a prefix.
    std::array<Candidate, 3> candidates{};
    std::size_t count = 0;
    auto add = [&](std::uint8_t value, bool partner, bool itself) {
        for (std::size_t k = 0; k < count; ++k) {
            if (candidates[k].value == value) {
                candidates[k].asPartner |= partner;
                candidates[k].asItself |= itself;
                return;
            }
        }
        candidates[count++] = Candidate{value, partner, itself};
    };
    add(marker, false, true);
    for (unsigned b = 0; b < 0xFF; ++b)
        if (kUnshift[b] == marker) add(static_cast<std::uint8_t>(b), true, false);

    for (std::size_t w = static_cast<std::size_t>(from); w <= size - 2; w += kWindow) {
        const std::size_t windowEnd = std::min(size, w + kWindow + 1);
        const Image window = image.subspan(w, windowEnd - w);
        std::int64_t best = -1;
        for (std::size_t k = 0; k < count; ++k) {
            const Candidate &c = candidates[k];
            const std::uint32_t code = 0xFFu | (static_cast<std::uint32_t>(c.value) << 8);
            std::int64_t at = 0;
            for (;;) {
                const std::int32_t hit = FindMarkerCodeFrom(window, at, code);
                if (hit < 0 || (best >= 0 && hit >= best)) break;
                const bool prefix = IsPairPrefix(image, w + static_cast<std::size_t>(hit));
                if (prefix ? c.asPartner : c.asItself) {
                    best = hit;
                    break;
                }
                at = static_cast<std::int64_t>(hit) + 1;
            }
        }
        if (best >= 0) return static_cast<std::int32_t>(w + static_cast<std::size_t>(best));
    }
    return -1;
}

namespace {

// Copies [i, to) of the unshifted view to out (which stands for offset
// `from`), given `walk`, the next offset the pairing walk examines: i, or
// i + 1 when i is the partner of a prefix at i - 1. One memcpy, then each
// partner in the range is put right, found by memchr for its prefix.
void CopyUnshiftedTail(Image image, std::size_t from, std::size_t i, std::size_t to,
                       std::size_t walk, std::uint8_t *out) {
    if (i >= to) return;
    const std::uint8_t *p = image.data();
    const std::size_t size = image.size();
    std::memcpy(out + (i - from), p + i, to - i);
    if (walk == i + 1) out[i - from] = kUnshift[p[i]];
    std::size_t f = walk;
    while (f < to) {
        const void *hit = std::memchr(p + f, 0xFF, to - f);
        if (hit == nullptr) return;
        f = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - p);
        if (f + 1 >= size) return;  // the file's last byte is never a prefix
        if (f + 1 < to) out[f + 1 - from] = kUnshift[p[f + 1]];
        f += 2;
    }
}

}  // namespace

void CopyUnshifted(Image image, std::size_t from, std::size_t to, std::uint8_t *out) {
    if (from >= to) return;
    const std::uint8_t *p = image.data();
    const std::size_t size = image.size();
    std::size_t walk = (from > 0 && IsPairPrefix(image, from - 1)) ? from + 1 : from;
    std::size_t i = from;
#if defined(__SSE2__)
    // Sixteen bytes a step: copied as they are unless they hold a 0xFF or
    // start with a partner; those blocks are put right in a register-sized
    // copy before they are stored, so every output byte is written once.
    // Entropy-coded data holds a 0xFF about every 256 bytes.
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    while (to - i >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff)));
        if (walk > i) mask &= ~1u;  // i is a partner, not a prefix
        if (mask != 0 || walk > i) {
            alignas(16) std::uint8_t block[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(block), v);
            if (walk > i) block[0] = kUnshift[block[0]];
            while (mask != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
                const std::size_t f = i + k;
                if (f + 1 >= size) {  // the file's last byte is never a prefix
                    walk = f + 1;
                    break;
                }
                walk = f + 2;
                if (k + 1 < 16) {
                    block[k + 1] = kUnshift[block[k + 1]];
                    mask &= ~(3u << k);  // the prefix and its partner
                } else {
                    mask = 0;  // the partner opens the next block
                }
            }
            v = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
            if (walk < i + 16) walk = i + 16;
        } else {
            walk = i + 16;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (i - from)), v);
        i += 16;
    }
#endif
    CopyUnshiftedTail(image, from, i, to, walk, out);
}

bool IsVokMagic(Image image) {
    return image.size() >= sizeof kMagic && std::memcmp(image.data(), kMagic, sizeof kMagic) == 0;
}

VokStream LocateVokStream(Image image, bool secondImage) {
    constexpr std::uint8_t soi = 0xD8, eoi = 0xD9, sos = 0xDA;
    VokStream s;
    std::int64_t base = 0;
    if (secondImage) {
        const std::int32_t first = FindUnshiftedMarker(image, 0, soi);
        if (first < 0) return s;
        base = first + kHeaderSpan;
    }
    const std::int32_t p = FindUnshiftedMarker(image, base, soi);
    if (p >= 0) {
        base = p + kHeaderSpan;
    } else if (base == 0) {
        return s;
    }
    // Offsets are 32-bit; only an image of nearly 2 GiB could put the start
    // past that, and nothing can be found there.
    if (base > INT32_MAX) return s;
    s.start = static_cast<std::int32_t>(base);
    const std::int32_t q = FindUnshiftedMarker(image, base, eoi);
    s.end = q >= 0 ? q + 2 : static_cast<std::int32_t>(image.size());
    s.sos = FindUnshiftedMarker(image, base, sos);
    return s;
}

std::optional<VokPlan> PlanVokConversion(Image image, bool secondImage) {
    if (!IsVokMagic(image)) return std::nullopt;
    const VokStream s = LocateVokStream(image, secondImage);
    if (s.start < 0 || s.sos < 0) return std::nullopt;
    // The SOS lies at or after the start (both searches begin there). An EOI
    // in front of the SOS would leave nothing, or less than nothing, to copy
    // after the Huffman tables: not a stream this converter can make whole.
    if (s.end <= s.sos) return std::nullopt;
    VokPlan plan{static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.sos),
                 static_cast<std::size_t>(s.end), 0};
    plan.outSize = static_cast<std::uint64_t>(plan.end - plan.start) + JfifHeaderSegment.size() +
                   StandardHuffmanSegment.size();
    return plan;
}

void WriteVokConversion(Image image, const VokPlan &plan, std::span<std::uint8_t> out) {
    std::uint8_t *o = out.data();
    std::memcpy(o, JfifHeaderSegment.data(), JfifHeaderSegment.size());
    o += JfifHeaderSegment.size();
    CopyUnshifted(image, plan.start, plan.sos, o);
    o += plan.sos - plan.start;
    std::memcpy(o, StandardHuffmanSegment.data(), StandardHuffmanSegment.size());
    o += StandardHuffmanSegment.size();
    CopyUnshifted(image, plan.sos, plan.end, o);
}

}  // namespace veska::jpegvariants
