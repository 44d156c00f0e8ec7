// The rectangle cut: whole row pieces of a 24-bit bitmap, copied with memcpy
// from the stored row `bottom` upwards.
#include <cstring>

#include "bitmap/geometry.h"
#include "bitmap/little_endian.h"
#include "memory/blocks.h"

namespace veska::bitmap {

std::optional<CutPlan> PlanCut(std::span<const std::uint8_t> header, const platform::Rect &rect) {
    if (header.size() < kHeaderSize) return std::nullopt;
    const auto width = static_cast<std::int32_t>(LoadLe32(header.data() + kWidthOffset));
    const auto height = static_cast<std::int32_t>(LoadLe32(header.data() + kHeightOffset));
    const std::uint16_t bitCount = LoadLe16(header.data() + kBitCountOffset);
    if (bitCount != 24) return std::nullopt;
    // The rectangle must be non-empty and inside the bitmap; this also
    // refuses a negative width or height (and so a top-down bitmap).
    if (!(0 <= rect.left && rect.left < rect.right && rect.right <= width)) return std::nullopt;
    if (!(0 <= rect.bottom && rect.bottom < rect.top && rect.top <= height)) return std::nullopt;

    CutPlan plan;
    plan.left = static_cast<std::uint32_t>(rect.left);
    plan.bottom = static_cast<std::uint32_t>(rect.bottom);
    plan.width = static_cast<std::uint32_t>(rect.right) - plan.left;
    plan.height = static_cast<std::uint32_t>(rect.top) - plan.bottom;
    plan.sourceStride = RoundToStride(std::uint64_t{3} * static_cast<std::uint32_t>(width));
    plan.targetStride = RoundToStride(std::uint64_t{3} * plan.width);
    // Below 2^33 bytes a row times below 2^31 rows: fits in 64 bits. A pixel
    // area beyond the largest block is no bitmap the library hands out or
    // takes in; refused before any row address is formed from it.
    const std::uint64_t pixelArea = plan.sourceStride * static_cast<std::uint32_t>(height);
    if (pixelArea > platform::kMaxBlockSize) return std::nullopt;
    plan.sourceSize = kHeaderSize + pixelArea;
    const std::uint64_t limit = platform::kMaxBlockSize - kHeaderSize;
    if (plan.height > limit / plan.targetStride) return std::nullopt;
    plan.targetSize = kHeaderSize + plan.targetStride * plan.height;
    return plan;
}

void WriteCut(std::span<const std::uint8_t> bitmap, const CutPlan &plan,
              std::span<std::uint8_t> target) {
    std::memcpy(target.data(), bitmap.data(), kHeaderSize);
    const std::uint32_t stride = static_cast<std::uint32_t>(plan.targetStride);
    StoreLe32(target.data() + kWidthOffset, plan.width);
    StoreLe32(target.data() + kHeightOffset, plan.height);
    StoreLe32(target.data() + kSizeImageOffset,
              static_cast<std::uint32_t>(plan.targetSize - kHeaderSize));

    const std::size_t rowBytes = std::size_t{3} * plan.width;
    const std::size_t sourceStride = static_cast<std::size_t>(plan.sourceStride);
    const std::uint8_t *from = bitmap.data() + kHeaderSize +
                               std::size_t{plan.bottom} * sourceStride + std::size_t{3} * plan.left;
    std::uint8_t *to = target.data() + kHeaderSize;
    for (std::uint32_t y = 0; y < plan.height; ++y) {
        std::memcpy(to, from, rowBytes);
        std::memset(to + rowBytes, 0, stride - rowBytes);
        from += sourceStride;
        to += stride;
    }
}

}  // namespace veska::bitmap
