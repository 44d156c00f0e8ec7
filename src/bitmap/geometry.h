// Bitmap geometry: the quarter turn and the rectangle cut of packed bitmaps.
//
// A packed bitmap is one run of bytes: a 40-byte BITMAPINFOHEADER, a colour
// table of exactly 1024 bytes when biBitCount is 8 or less (none above), and
// the pixel rows, first stored row first, each padded to a multiple of 4
// bytes (the stride). Only bottom-up bitmaps (positive biHeight) are handled.
//
// The cores below work on byte spans and never touch a memory block: a plan
// reads and checks the header and gives every size of the result, then a
// writer fills a target of exactly that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "frame/types.h"

namespace veska::bitmap {

inline constexpr std::uint64_t kHeaderSize = 40;
inline constexpr std::uint64_t kColourTableSize = 1024;

// Offsets of the header fields the operations read or set.
inline constexpr std::size_t kWidthOffset = 4;
inline constexpr std::size_t kHeightOffset = 8;
inline constexpr std::size_t kBitCountOffset = 14;
inline constexpr std::size_t kSizeImageOffset = 20;

// A byte count rounded up to a multiple of 4: the stride of a row.
constexpr std::uint64_t RoundToStride(std::uint64_t bytes) { return (bytes + 3) & ~std::uint64_t{3}; }

// ---- Quarter turn clockwise ------------------------------------------------

struct TurnPlan {
    std::uint32_t width = 0;          // the source's biWidth (the result's biHeight)
    std::uint32_t height = 0;         // the source's biHeight (the result's biWidth)
    std::uint32_t bytesPerPixel = 0;  // biBitCount / 8, rounded down
    bool movesPixels = false;         // 8 and 24 bits only
    std::uint64_t tableSize = 0;      // 1024 for 8 bits or fewer, else 0
    std::uint64_t sourceStride = 0;
    std::uint64_t targetStride = 0;
    std::uint64_t sourceSize = 0;       // header + table + source rows
    std::uint64_t targetPixelSize = 0;  // the result's biSizeImage
    std::uint64_t targetSize = 0;       // header + table + target rows
};

// Reads the header at the start of `bitmap` (the whole block) and works out
// the turned layout. Nothing when the block is shorter than a header, the
// width or height is negative, the header, table and rows do not fit in the
// block, or the result would be larger than a block can be.
std::optional<TurnPlan> PlanTurn(std::span<const std::uint8_t> bitmap);

// Writes the turned bitmap into `target` (plan.targetSize bytes): the header
// with biWidth, biHeight and biSizeImage set, the colour table, and for 8 and
// 24 bits the pixels; every byte not given by the source (row padding, the
// whole pixel area of other bit counts) is zero.
void WriteTurned(std::span<const std::uint8_t> bitmap, const TurnPlan &plan,
                 std::span<std::uint8_t> target);

// The pixel move alone: target row r, column c receives source row c,
// column width - 1 - r, for pixels of 1 or 3 bytes; the padding of every
// target row is set to zero. Walks the picture in cache-sized tiles.
void TurnPixels(const std::uint8_t *source, std::size_t sourceStride, std::uint8_t *target,
                std::size_t targetStride, std::uint32_t width, std::uint32_t height,
                std::uint32_t bytesPerPixel);

// ---- Rectangle cut from a 24-bit bitmap ------------------------------------

struct CutPlan {
    std::uint32_t left = 0;
    std::uint32_t bottom = 0;
    std::uint32_t width = 0;   // right - left
    std::uint32_t height = 0;  // top - bottom
    std::uint64_t sourceStride = 0;
    std::uint64_t targetStride = 0;
    std::uint64_t sourceSize = 0;  // header + biHeight source rows: what is read at most
    std::uint64_t targetSize = 0;
};

// Reads the 40-byte header and checks the rectangle against it: nothing
// unless biBitCount is 24 and 0 <= left < right <= biWidth,
// 0 <= bottom < top <= biHeight, the pixel rows the header claims fit in a
// block (a claim beyond that could not be addressed), and the result fits
// in a block.
std::optional<CutPlan> PlanCut(std::span<const std::uint8_t> header, const platform::Rect &rect);

// Writes the cut bitmap into `target` (plan.targetSize bytes) from `bitmap`
// (at least plan.sourceSize bytes): the header with biWidth, biHeight and
// biSizeImage set, then rows `bottom` up to `top` - 1 with zero padding.
void WriteCut(std::span<const std::uint8_t> bitmap, const CutPlan &plan,
              std::span<std::uint8_t> target);

}  // namespace veska::bitmap
