// The quarter turn clockwise. Target row r, column c is source row c, column
// W - 1 - r: each target row is a source column read from the first stored
// row upwards. Reading whole columns of a large picture takes a cache miss
// for nearly every pixel, so the pixels are moved in tiles whose source and
// target lines stay in the cache until they are used up, and in small groups
// moved in registers. The bytes written are exactly those of the column
// walk; there is no buffer between, and every store lands inside the target.
#include <algorithm>
#include <cstring>

#include "bitmap/geometry.h"
#include "platform/platform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veska::bitmap {

namespace {

std::uint32_t Load32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

#if !defined(__SSE2__)
std::uint64_t Load64(const std::uint8_t *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
#endif

void Store32(std::uint8_t *p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void Store64(std::uint8_t *p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// One pixel the plain way, for the edges of the picture that the square
// blocks do not cover.
template <std::uint32_t B>
void MovePixel(const std::uint8_t *source, std::size_t sourceStride, std::uint8_t *target,
               std::size_t targetStride, std::uint32_t width, std::uint32_t r, std::uint32_t c) {
    std::memcpy(target + r * targetStride + std::size_t{c} * B,
                source + c * sourceStride + std::size_t{width - 1 - r} * B, B);
}

// 8 bits: a block of 8 source rows by 8 source columns, a byte transpose.
inline void Turn8x8Index(const std::uint8_t *s, std::size_t ss, std::uint8_t *t, std::size_t ts) {
#if defined(__SSE2__)
    const __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
    const __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + ss));
    const __m128i r2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 2 * ss));
    const __m128i r3 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 3 * ss));
    const __m128i r4 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 4 * ss));
    const __m128i r5 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 5 * ss));
    const __m128i r6 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 6 * ss));
    const __m128i r7 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 7 * ss));
    const __m128i a0 = _mm_unpacklo_epi8(r0, r1);  // r0c0 r1c0 r0c1 r1c1 ...
    const __m128i a1 = _mm_unpacklo_epi8(r2, r3);
    const __m128i a2 = _mm_unpacklo_epi8(r4, r5);
    const __m128i a3 = _mm_unpacklo_epi8(r6, r7);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1);  // rows 0-3 of columns 0-3
    const __m128i b1 = _mm_unpackhi_epi16(a0, a1);  // rows 0-3 of columns 4-7
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3);  // rows 4-7 of columns 0-3
    const __m128i b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c01 = _mm_unpacklo_epi32(b0, b2);  // column 0, then column 1
    const __m128i c23 = _mm_unpackhi_epi32(b0, b2);
    const __m128i c45 = _mm_unpacklo_epi32(b1, b3);
    const __m128i c67 = _mm_unpackhi_epi32(b1, b3);
    // Column j goes to target row 7 - j of the block.
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 7 * ts), c01);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 6 * ts), _mm_srli_si128(c01, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 5 * ts), c23);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 4 * ts), _mm_srli_si128(c23, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 3 * ts), c45);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 2 * ts), _mm_srli_si128(c45, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 1 * ts), c67);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t), _mm_srli_si128(c67, 8));
#else
    std::uint64_t rows[8];
    for (int i = 0; i < 8; ++i) rows[i] = Load64(s + i * ss);
    for (int j = 0; j < 8; ++j) {
        std::uint64_t out = 0;
        for (int i = 0; i < 8; ++i) out |= ((rows[i] >> (8 * j)) & 0xFF) << (8 * i);
        Store64(t + (7 - j) * ts, out);
    }
#endif
}

// 8 bits: tiles of kRows target rows by kColumns target columns (16 source
// columns of 256 rows: 4 KiB of source, one line a row), in outer tiles of
// kOuterRows by kOuterColumns that bound the pages in use at once; inside a
// tile, 8 by 8 blocks turned in registers.
struct Tiles {
    static constexpr std::uint32_t kBlock = 8, kRows = 16, kColumns = 256;
    static constexpr std::uint32_t kOuterRows = 512, kOuterColumns = 512;
};

void TurnTiledIndex(const std::uint8_t *source, std::size_t ss, std::uint8_t *target,
                    std::size_t ts, std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t K = Tiles::kBlock;
    const std::size_t rowBytes = height;
    for (std::uint32_t R0 = 0; R0 < width; R0 += Tiles::kOuterRows) {
        const std::uint32_t REnd = std::min(width, R0 + Tiles::kOuterRows);
        for (std::uint32_t C0 = 0; C0 < height; C0 += Tiles::kOuterColumns) {
            const std::uint32_t CEnd = std::min(height, C0 + Tiles::kOuterColumns);
            for (std::uint32_t r0 = R0; r0 < REnd; r0 += Tiles::kRows) {
                const std::uint32_t rEnd = std::min(REnd, r0 + Tiles::kRows);
                const std::uint32_t rK = r0 + (rEnd - r0) / K * K;
                for (std::uint32_t c0 = C0; c0 < CEnd; c0 += Tiles::kColumns) {
                    const std::uint32_t cEnd = std::min(CEnd, c0 + Tiles::kColumns);
                    const std::uint32_t cK = c0 + (cEnd - c0) / K * K;
                    for (std::uint32_t r = r0; r < rK; r += K) {
                        // The block's source columns run from width - K - r up to width - 1 - r.
                        const std::uint8_t *s = source + (width - K - r);
                        std::uint8_t *t = target + r * ts;
                        for (std::uint32_t c = c0; c < cK; c += K)
                            Turn8x8Index(s + c * ss, ss, t + c, ts);
                        for (std::uint32_t i = 0; i < K; ++i)
                            for (std::uint32_t c = cK; c < cEnd; ++c)
                                MovePixel<1>(source, ss, target, ts, width, r + i, c);
                    }
                    for (std::uint32_t r = rK; r < rEnd; ++r)
                        for (std::uint32_t c = c0; c < cEnd; ++c)
                            MovePixel<1>(source, ss, target, ts, width, r, c);
                }
            }
        }
        for (std::uint32_t r = R0; r < REnd; ++r)
            std::memset(target + r * ts + rowBytes, 0, ts - rowBytes);
    }
}

// A run of `count` pixels of one target row, from one source column: four
// pixels from four source rows make 12 target bytes. Each 4-byte load takes
// one byte past its pixel, so the source column must not be the last one.
// Kept out of line so that the loop has the registers to itself.
[[gnu::noinline]] void RunRgb(const std::uint8_t *from, std::size_t ss, std::uint8_t *to,
                              std::uint32_t count) {
    for (; count >= 4; count -= 4) {
        const std::uint64_t p0 = Load32(from) & 0xFFFFFF;
        const std::uint64_t p1 = Load32(from + ss) & 0xFFFFFF;
        const std::uint64_t p2 = Load32(from + 2 * ss);
        const std::uint32_t p3 = Load32(from + 3 * ss);
        Store64(to, p0 | (p1 << 24) | (p2 << 48));
        Store32(to + 8, (static_cast<std::uint32_t>(p2 >> 16) & 0xFF) | (p3 << 8));
        from += 4 * ss;
        to += 12;
    }
    for (; count > 0; --count) {
        std::memcpy(to, from, 3);
        from += ss;
        to += 3;
    }
}

// 24 bits: runs of kColumns pixels of one target row each, in tiles of
// kStrip target rows by kColumns target columns (256 source columns of 512
// source rows, 384 KiB each way): the source lines a run leaves partly read
// are still in the second-level cache when the next runs read them.
void TurnTiledRgb(const std::uint8_t *source, std::size_t ss, std::uint8_t *target,
                  std::size_t ts, std::uint32_t width, std::uint32_t height) {
    const std::size_t rowBytes = std::size_t{height} * 3;
    constexpr std::uint32_t kStrip = 256, kColumns = 512;
    // Target row 0 takes the source's last column, exactly 3 bytes a pixel.
    for (std::uint32_t c = 0; c < height; ++c)
        std::memcpy(target + std::size_t{c} * 3, source + c * ss + std::size_t{width - 1} * 3, 3);
    for (std::uint32_t R0 = 0; R0 < width; R0 += kStrip) {
        const std::uint32_t REnd = std::min(width, R0 + kStrip);
        for (std::uint32_t c0 = 0; c0 < height; c0 += kColumns) {
            const std::uint32_t cEnd = std::min(height, c0 + kColumns);
            for (std::uint32_t r = std::max(R0, 1u); r < REnd; ++r)
                RunRgb(source + c0 * ss + std::size_t{width - 1 - r} * 3, ss,
                       target + r * ts + std::size_t{c0} * 3, cEnd - c0);
        }
        for (std::uint32_t r = R0; r < REnd; ++r)
            std::memset(target + r * ts + rowBytes, 0, ts - rowBytes);
    }
}

void SetField32(std::span<std::uint8_t> header, std::size_t offset, std::uint32_t value) {
    std::memcpy(header.data() + offset, &value, 4);
}

}  // namespace

void TurnPixels(const std::uint8_t *source, std::size_t sourceStride, std::uint8_t *target,
                std::size_t targetStride, std::uint32_t width, std::uint32_t height,
                std::uint32_t bytesPerPixel) {
    if (width == 0 || height == 0) return;
    if (bytesPerPixel == 3)
        TurnTiledRgb(source, sourceStride, target, targetStride, width, height);
    else if (bytesPerPixel == 1)
        TurnTiledIndex(source, sourceStride, target, targetStride, width, height);
}

std::optional<TurnPlan> PlanTurn(std::span<const std::uint8_t> bitmap) {
    if (bitmap.size() < kHeaderSize) return std::nullopt;
    std::int32_t width, height;
    std::uint16_t bitCount;
    std::memcpy(&width, bitmap.data() + kWidthOffset, 4);
    std::memcpy(&height, bitmap.data() + kHeightOffset, 4);
    std::memcpy(&bitCount, bitmap.data() + kBitCountOffset, 2);
    // A top-down bitmap (negative height) or a negative width gives negative
    // sizes: it cannot be turned.
    if (width < 0 || height < 0) return std::nullopt;

    TurnPlan plan;
    plan.width = static_cast<std::uint32_t>(width);
    plan.height = static_cast<std::uint32_t>(height);
    plan.bytesPerPixel = bitCount / 8u;
    plan.movesPixels = bitCount == 8 || bitCount == 24;
    plan.tableSize = bitCount <= 8 ? kColourTableSize : 0;
    // Below 2^31 pixels times below 2^13 bytes each: both strides fit in 64 bits.
    plan.sourceStride = RoundToStride(std::uint64_t{plan.width} * plan.bytesPerPixel);
    plan.targetStride = RoundToStride(std::uint64_t{plan.height} * plan.bytesPerPixel);

    // The header, the table and every source row must lie inside the block.
    const std::uint64_t fixed = kHeaderSize + plan.tableSize;
    if (bitmap.size() < fixed) return std::nullopt;
    const std::uint64_t room = bitmap.size() - fixed;
    if (plan.sourceStride != 0 && plan.height > room / plan.sourceStride) return std::nullopt;
    plan.sourceSize = fixed + plan.sourceStride * plan.height;

    // The result, including biSizeImage, must be describable as a block.
    const std::uint64_t limit = platform::kMaxBlockSize - fixed;
    if (plan.targetStride != 0 && plan.width > limit / plan.targetStride) return std::nullopt;
    plan.targetPixelSize = plan.targetStride * plan.width;
    plan.targetSize = fixed + plan.targetPixelSize;
    return plan;
}

void WriteTurned(std::span<const std::uint8_t> bitmap, const TurnPlan &plan,
                 std::span<std::uint8_t> target) {
    const std::size_t fixed = static_cast<std::size_t>(kHeaderSize + plan.tableSize);
    std::memcpy(target.data(), bitmap.data(), fixed);
    SetField32(target, kWidthOffset, plan.height);
    SetField32(target, kHeightOffset, plan.width);
    SetField32(target, kSizeImageOffset, static_cast<std::uint32_t>(plan.targetPixelSize));
    std::uint8_t *pixels = target.data() + fixed;
    if (plan.movesPixels) {
        TurnPixels(bitmap.data() + fixed, static_cast<std::size_t>(plan.sourceStride), pixels,
                   static_cast<std::size_t>(plan.targetStride), plan.width, plan.height,
                   plan.bytesPerPixel);
    } else {
        std::memset(pixels, 0, static_cast<std::size_t>(plan.targetPixelSize));
    }
}

}  // namespace veska::bitmap
