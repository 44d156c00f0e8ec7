// The quarter turn clockwise. Target row r, column c is source row c, column
// W - 1 - r: each target row is a source column read from the first stored
// row upwards. Reading whole columns of a large picture takes a cache miss
// for nearly every pixel, so the pixels are moved in tiles whose source and
// target lines stay in the cache until they are used up, and in small groups
// moved in registers. The bytes written are exactly those of the column
// walk; there is no buffer between, and every store lands inside the target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bitmap/geometry.h"
#include "bitmap/little_endian.h"
#include "memory/blocks.h"
#include "cpu/simd.h"

#ifdef VESKA_X86_KERNELS
#include <immintrin.h>
#endif

namespace veska::bitmap {

namespace {

using platform::SimdLevel;

// One pixel the plain way, for the edges of the picture that the square
// blocks do not cover.
template <std::uint32_t B>
void MovePixel(const std::uint8_t *source, std::size_t sourceStride, std::uint8_t *target,
               std::size_t targetStride, std::uint32_t width, std::uint32_t r, std::uint32_t c) {
    std::memcpy(target + r * targetStride + std::size_t{c} * B,
                source + c * sourceStride + std::size_t{width - 1 - r} * B, B);
}

// ---- 8 bits ------------------------------------------------------------------
//
// A block of 8 source rows by 8 source columns, from s (source rows ss
// apart) to 8 target rows from t (ts apart): source column j becomes target
// row 7 - j, read from the first source row upwards. A run turns `blocks`
// such blocks up a strip of 8 source columns: block k from s + 8k rows into
// target columns 8k to 8k + 7. `ahead` is where, relative to each block's
// first source byte, a vector run asks for the source line a later run
// will read (a hint only: it may point outside the picture).
using IndexRun = void (*)(const std::uint8_t *s, std::size_t ss, std::uint8_t *t, std::size_t ts,
                          std::uint32_t blocks, std::ptrdiff_t ahead);

inline void Turn8x8Reference(const std::uint8_t *s, std::size_t ss, std::uint8_t *t,
                             std::size_t ts) {
    for (std::size_t j = 0; j < 8; ++j) {
        std::uint8_t *row = t + (7 - j) * ts;
        for (std::size_t i = 0; i < 8; ++i) row[i] = s[i * ss + j];
    }
}

void TurnIndexRunReference(const std::uint8_t *s, std::size_t ss, std::uint8_t *t, std::size_t ts,
                           std::uint32_t blocks, std::ptrdiff_t /*ahead*/) {
    for (std::uint32_t k = 0; k < blocks; ++k, s += 8 * ss, t += 8) Turn8x8Reference(s, ss, t, ts);
}

#ifdef VESKA_X86_KERNELS
// The byte transpose in registers: interleave rows pairwise, then pairs of
// rows, then fours, and each register holds two whole columns.
__attribute__((target("sse2"), always_inline)) inline void Turn8x8Sse2(const std::uint8_t *s,
                                                                      std::size_t ss,
                                                                      std::uint8_t *t,
                                                                      std::size_t ts) {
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
    // The high halves go out with movhps, which needs no shift to bring them down.
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 7 * ts), c01);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(t + 6 * ts), _mm_castsi128_ps(c01));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 5 * ts), c23);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(t + 4 * ts), _mm_castsi128_ps(c23));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 3 * ts), c45);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(t + 2 * ts), _mm_castsi128_ps(c45));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(t + 1 * ts), c67);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(t), _mm_castsi128_ps(c67));
}

// Each block also asks for two lines to be brought into the second-level
// cache before they are needed: for one of its 8 target rows in turn, the
// line two lines further on in that row, so that the stores do not wait for
// their lines; and the source line at `ahead`. A prefetch never faults, so
// the addresses are formed as integers and may lie past either picture.
__attribute__((target("sse2"), always_inline)) inline void PrefetchSse2(std::uintptr_t address) {
    _mm_prefetch(reinterpret_cast<const char *>(address), _MM_HINT_T1);
}

__attribute__((target("sse2"))) void TurnIndexRunSse2(const std::uint8_t *s, std::size_t ss,
                                                      std::uint8_t *t, std::size_t ts,
                                                      std::uint32_t blocks, std::ptrdiff_t ahead) {
    for (std::uint32_t k = 0; k < blocks; ++k, s += 8 * ss, t += 8) {
        const std::uintptr_t row = reinterpret_cast<std::uintptr_t>(t) + (k & 7) * ts;
        PrefetchSse2(row + 128);
        PrefetchSse2(reinterpret_cast<std::uintptr_t>(s) + static_cast<std::uintptr_t>(ahead));
        Turn8x8Sse2(s, ss, t, ts);
    }
}
#endif

IndexRun ChooseIndexRun() {
#ifdef VESKA_X86_KERNELS
    if (platform::KernelLevel() >= SimdLevel::kSse2) return TurnIndexRunSse2;
#endif
    return TurnIndexRunReference;
}

// 8 bits: strips of kStrip target rows (3 MiB of target for a 6000-pixel
// height), each walked in runs of 8 target rows by kRun target columns: a
// run reads 8 bytes of each of kRun source rows, and the strip's 64 runs
// take the same kRun rows, so their pages and lines are used up while they
// are at hand. Every target row comes out as one sequential stream. The
// first strip is cut short so that every later strip reads whole 64-byte
// source lines: 512 source columns from a line edge are 8 lines a row, not 9.
struct Tiles {
    static constexpr std::uint32_t kBlock = 8, kStrip = 512, kRun = 128, kLine = 64;
};

void TurnTiledIndex(const std::uint8_t *source, std::size_t ss, std::uint8_t *target,
                    std::size_t ts, std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t K = Tiles::kBlock;
    const IndexRun run = ChooseIndexRun();
    const std::size_t rowBytes = height;
    // Target row r reads source column width - 1 - r: the strip from row R0
    // ends its source columns at width - R0.
    std::uint32_t strip = static_cast<std::uint32_t>(
        (reinterpret_cast<std::uintptr_t>(source) + width) % Tiles::kLine);
    if (strip == 0) strip = Tiles::kStrip;
    for (std::uint32_t R0 = 0; R0 < width; R0 += strip, strip = Tiles::kStrip) {
        const std::uint32_t REnd = std::min(width, R0 + strip);
        const std::uint32_t RK = R0 + (REnd - R0) / K * K;
        for (std::uint32_t c0 = 0; c0 < height; c0 += Tiles::kRun) {
            const std::uint32_t cEnd = std::min(height, c0 + Tiles::kRun);
            const std::uint32_t cK = c0 + (cEnd - c0) / K * K;
            for (std::uint32_t r = R0; r < RK; r += K) {
                // The blocks' source columns run from width - K - r up to width - 1 - r.
                // Runs k to k + 7 of a strip read one source line of each row
                // (the strips after the first start at a line edge); run k asks
                // for row k mod 8 of every block's next line to the left, which
                // the run 8 later reads. The last 8 runs of a strip, which have
                // no later run, ask for their own first line instead.
                const std::uint32_t k = (r - R0) / K;
                const std::ptrdiff_t ahead =
                    r + Tiles::kLine < RK
                        ? static_cast<std::ptrdiff_t>((k % K) * ss) - std::ptrdiff_t{Tiles::kLine}
                        : 0;
                if (cK > c0)
                    run(source + c0 * ss + (width - K - r), ss, target + r * ts + c0, ts,
                        (cK - c0) / K, ahead);
                for (std::uint32_t i = 0; i < K; ++i)
                    for (std::uint32_t c = cK; c < cEnd; ++c)
                        MovePixel<1>(source, ss, target, ts, width, r + i, c);
            }
            for (std::uint32_t r = RK; r < REnd; ++r)
                for (std::uint32_t c = c0; c < cEnd; ++c)
                    MovePixel<1>(source, ss, target, ts, width, r, c);
        }
        for (std::uint32_t r = R0; r < REnd; ++r)
            std::memset(target + r * ts + rowBytes, 0, ts - rowBytes);
    }
}

// ---- 24 bits -----------------------------------------------------------------
//
// A run of `count` pixels of one target row, from one source column (from,
// source rows ss apart): four pixels from four source rows make 12 target
// bytes, put together from 4-byte loads with 32-bit shifts, so that no value
// needs two registers on a 32-bit processor. Each load takes one byte past
// its pixel, so the source column must not be the last one.
void RunRgbReference(const std::uint8_t *from, std::size_t ss, std::uint8_t *to,
                     std::uint32_t count) {
    for (; count >= 4; count -= 4) {
        const std::uint32_t p0 = LoadLe32(from) & 0xFFFFFF;
        const std::uint32_t p1 = LoadLe32(from + ss) & 0xFFFFFF;
        const std::uint32_t p2 = LoadLe32(from + 2 * ss) & 0xFFFFFF;
        const std::uint32_t p3 = LoadLe32(from + 3 * ss);
        StoreLe32(to, p0 | (p1 << 24));
        StoreLe32(to + 4, (p1 >> 8) | (p2 << 16));
        StoreLe32(to + 8, (p2 >> 16) | (p3 << 8));
        from += 4 * ss;
        to += 12;
    }
    for (; count > 0; --count) {
        std::memcpy(to, from, 3);
        from += ss;
        to += 3;
    }
}

// Four target rows at once: rows k = 0 .. 3 from `to` (ts apart) take the
// source columns from + 3 * (3 - k), each `count` pixels long; so from is
// the leftmost of four neighbouring source columns, none of them the last.
using RgbRun4 = void (*)(const std::uint8_t *from, std::size_t ss, std::uint8_t *to,
                         std::size_t ts, std::uint32_t count);

void RunRgb4Reference(const std::uint8_t *from, std::size_t ss, std::uint8_t *to, std::size_t ts,
                      std::uint32_t count) {
    for (std::size_t k = 0; k < 4; ++k) RunRgbReference(from + 3 * (3 - k), ss, to + k * ts, count);
}

#ifdef VESKA_X86_KERNELS
// The vector runs take four source rows of four pixels at a time. Each row
// is loaded as two 8-byte halves from its pixels 0 and 2 (so 2 bytes past
// the 12 it needs, inside the row because the last column is not among
// them), and spread to one pixel a 32-bit lane, column q in lane q, the
// lane's top byte zero. Then the lanes work as four target rows side by
// side: lane q of d0, d1, d2 gets the 12 bytes of target row 3 - q by the
// shifts of the reference, and the three registers are stored crosswise.
__attribute__((target("sse2"), always_inline)) inline __m128i LoadRgbHalves(
    const std::uint8_t *p) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 6)));
}

// Each 64-bit half holds two pixels in its bytes 0-5: the first stays, the
// second moves up to bits 32-55.
__attribute__((target("sse2"), always_inline)) inline __m128i SpreadRgbSse2(__m128i halves) {
    const __m128i first = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
    const __m128i second = _mm_set_epi32(0xFFFFFF, 0, 0xFFFFFF, 0);
    return _mm_or_si128(_mm_and_si128(halves, first),
                        _mm_and_si128(_mm_slli_epi64(halves, 8), second));
}

__attribute__((target("ssse3"), always_inline)) inline __m128i SpreadRgbSsse3(__m128i halves) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 8, 9, 10, -1, 11, 12, 13, -1);
    return _mm_shuffle_epi8(halves, spread);
}

// Puts together and stores four pixels of four source rows, e0 .. e3 as
// spread, into target rows to, to + ts, ... (to is target row 0 of the
// four, which takes lane 3).
__attribute__((target("sse2"), always_inline)) inline void StoreRgb4x4(__m128i e0, __m128i e1,
                                                                      __m128i e2, __m128i e3,
                                                                      std::uint8_t *to,
                                                                      std::size_t ts) {
    const __m128i d0 = _mm_or_si128(e0, _mm_slli_epi32(e1, 24));
    const __m128i d1 = _mm_or_si128(_mm_srli_epi32(e1, 8), _mm_slli_epi32(e2, 16));
    const __m128i d2 = _mm_or_si128(_mm_srli_epi32(e2, 16), _mm_slli_epi32(e3, 8));
    const __m128i lo = _mm_unpacklo_epi32(d0, d1);  // lanes 0, 1: 8 bytes each
    const __m128i hi = _mm_unpackhi_epi32(d0, d1);  // lanes 2, 3
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 3 * ts), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 2 * ts), _mm_srli_si128(lo, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to + 1 * ts), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_srli_si128(hi, 8));
    StoreLe32(to + 3 * ts + 8, static_cast<std::uint32_t>(_mm_cvtsi128_si32(d2)));
    StoreLe32(to + 2 * ts + 8,
              static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(d2, 1))));
    StoreLe32(to + 1 * ts + 8,
              static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(d2, 2))));
    StoreLe32(to + 8, static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(d2, 3))));
}

// The pixels left over when count is not a multiple of 4, one source row
// at a time.
inline void RunRgb4Rest(const std::uint8_t *from, std::size_t ss, std::uint8_t *to, std::size_t ts,
                        std::uint32_t count) {
    for (; count > 0; --count, from += ss, to += 3)
        for (std::size_t k = 0; k < 4; ++k) std::memcpy(to + k * ts, from + 3 * (3 - k), 3);
}

__attribute__((target("sse2"))) void RunRgb4Sse2(const std::uint8_t *from, std::size_t ss,
                                                 std::uint8_t *to, std::size_t ts,
                                                 std::uint32_t count) {
    for (; count >= 4; count -= 4, from += 4 * ss, to += 12)
        StoreRgb4x4(SpreadRgbSse2(LoadRgbHalves(from)), SpreadRgbSse2(LoadRgbHalves(from + ss)),
                    SpreadRgbSse2(LoadRgbHalves(from + 2 * ss)),
                    SpreadRgbSse2(LoadRgbHalves(from + 3 * ss)), to, ts);
    RunRgb4Rest(from, ss, to, ts, count);
}

__attribute__((target("ssse3"))) void RunRgb4Ssse3(const std::uint8_t *from, std::size_t ss,
                                                   std::uint8_t *to, std::size_t ts,
                                                   std::uint32_t count) {
    for (; count >= 4; count -= 4, from += 4 * ss, to += 12)
        StoreRgb4x4(SpreadRgbSsse3(LoadRgbHalves(from)), SpreadRgbSsse3(LoadRgbHalves(from + ss)),
                    SpreadRgbSsse3(LoadRgbHalves(from + 2 * ss)),
                    SpreadRgbSsse3(LoadRgbHalves(from + 3 * ss)), to, ts);
    RunRgb4Rest(from, ss, to, ts, count);
}
#endif

RgbRun4 ChooseRgbRun4() {
#ifdef VESKA_X86_KERNELS
    const SimdLevel level = platform::KernelLevel();
    if (level >= SimdLevel::kSsse3) return RunRgb4Ssse3;
    if (level >= SimdLevel::kSse2) return RunRgb4Sse2;
#endif
    return RunRgb4Reference;
}

// 24 bits: runs of kColumns pixels of four target rows each, in tiles of
// kStrip target rows by kColumns target columns (256 source columns of 512
// source rows, 384 KiB each way): the source lines a run leaves partly read
// are still in the second-level cache when the next runs read them. Target
// row 0 takes the source's last column, which the runs' loads would read
// past, so it is copied exactly, 3 bytes a pixel.
void TurnTiledRgb(const std::uint8_t *source, std::size_t ss, std::uint8_t *target,
                  std::size_t ts, std::uint32_t width, std::uint32_t height) {
    const std::size_t rowBytes = std::size_t{height} * 3;
    constexpr std::uint32_t kStrip = 256, kColumns = 512;
    const RgbRun4 run4 = ChooseRgbRun4();
    for (std::uint32_t c = 0; c < height; ++c)
        std::memcpy(target + std::size_t{c} * 3, source + c * ss + std::size_t{width - 1} * 3, 3);
    std::memset(target + rowBytes, 0, ts - rowBytes);
    for (std::uint32_t R0 = 1; R0 < width; R0 += kStrip) {
        const std::uint32_t REnd = std::min(width, R0 + kStrip);
        const std::uint32_t R4 = R0 + (REnd - R0) / 4 * 4;
        for (std::uint32_t c0 = 0; c0 < height; c0 += kColumns) {
            const std::uint32_t cEnd = std::min(height, c0 + kColumns);
            for (std::uint32_t r = R0; r < R4; r += 4)
                run4(source + c0 * ss + std::size_t{width - 4 - r} * 3, ss,
                     target + r * ts + std::size_t{c0} * 3, ts, cEnd - c0);
            for (std::uint32_t r = R4; r < REnd; ++r)
                RunRgbReference(source + c0 * ss + std::size_t{width - 1 - r} * 3, ss,
                                target + r * ts + std::size_t{c0} * 3, cEnd - c0);
        }
        for (std::uint32_t r = R0; r < REnd; ++r)
            std::memset(target + r * ts + rowBytes, 0, ts - rowBytes);
    }
}

void SetField32(std::span<std::uint8_t> header, std::size_t offset, std::uint32_t value) {
    StoreLe32(header.data() + offset, value);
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
    const auto width = static_cast<std::int32_t>(LoadLe32(bitmap.data() + kWidthOffset));
    const auto height = static_cast<std::int32_t>(LoadLe32(bitmap.data() + kHeightOffset));
    const std::uint16_t bitCount = LoadLe16(bitmap.data() + kBitCountOffset);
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
