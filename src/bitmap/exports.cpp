// The export shells of the bitmap operations: lock, plan, allocate, write.
#include <cstddef>

#include "bitmap/geometry.h"
#include "veska32.h"
#include "memory/blocks.h"

namespace {

using veska::platform::BlockLock;
using veska::platform::BlockSize;
using veska::platform::FilledBlock;

static_assert(sizeof(VESKA_RECT) == sizeof(veska::platform::Rect) && offsetof(VESKA_RECT, left) == 0 &&
              offsetof(VESKA_RECT, top) == 4 && offsetof(VESKA_RECT, right) == 8 && offsetof(VESKA_RECT, bottom) == 12);

}  // namespace

extern "C" {

VESKA_API VESKA_HGLOBAL VESKA_WINAPI rotateright(VESKA_HGLOBAL block) noexcept {
    BlockLock source(block);
    if (!source) return nullptr;
    const std::span<const std::uint8_t> bitmap(source.bytes(),
                                               static_cast<std::size_t>(BlockSize(block)));
    const auto plan = veska::bitmap::PlanTurn(bitmap);
    if (!plan) return nullptr;
    return FilledBlock(plan->targetSize, [&](std::span<std::uint8_t> target) {
        veska::bitmap::WriteTurned(bitmap, *plan, target);
    });
}

VESKA_API VESKA_HGLOBAL VESKA_WINAPI cut(const VESKA_BITMAPINFOHEADER *header, const VESKA_RECT *rect) noexcept {
    if (header == nullptr || rect == nullptr) return nullptr;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(header);
    // Only the header is known to be there until the plan has checked it;
    // the caller vouches for the rows it describes.
    const auto plan = veska::bitmap::PlanCut(
        std::span<const std::uint8_t>(bytes, veska::bitmap::kHeaderSize),
        veska::platform::Rect{rect->left, rect->top, rect->right, rect->bottom});
    if (!plan) return nullptr;
    return FilledBlock(plan->targetSize, [&](std::span<std::uint8_t> target) {
        veska::bitmap::WriteCut(
            std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(plan->sourceSize)), *plan,
            target);
    });
}

}  // extern "C"
