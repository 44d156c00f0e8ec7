// The export shells of the bitmap operations: lock, plan, allocate, write.
#include "bitmap/geometry.h"
#include "frame/veska32.h"
#include "platform/platform.h"

namespace {

using veska::platform::AllocBlock;
using veska::platform::BlockLock;
using veska::platform::BlockSize;
using veska::platform::FreeBlock;

}  // namespace

extern "C" {

VESKA_API HGLOBAL WINAPI rotateright(HGLOBAL block) {
    BlockLock source(block);
    if (!source) return nullptr;
    const std::span<const std::uint8_t> bitmap(source.bytes(),
                                               static_cast<std::size_t>(BlockSize(block)));
    const auto plan = veska::bitmap::PlanTurn(bitmap);
    if (!plan) return nullptr;
    HGLOBAL result = AllocBlock(plan->targetSize);
    if (result == nullptr) return nullptr;
    {
        BlockLock target(result);
        if (!target) {
            FreeBlock(result);
            return nullptr;
        }
        veska::bitmap::WriteTurned(
            bitmap, *plan,
            std::span<std::uint8_t>(target.bytes(), static_cast<std::size_t>(plan->targetSize)));
    }
    return result;
}

VESKA_API HGLOBAL WINAPI cut(const BITMAPINFOHEADER *header, const RECT *rect) {
    if (header == nullptr || rect == nullptr) return nullptr;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(header);
    // Only the header is known to be there until the plan has checked it;
    // the caller vouches for the rows it describes.
    const auto plan = veska::bitmap::PlanCut(
        std::span<const std::uint8_t>(bytes, veska::bitmap::kHeaderSize), *rect);
    if (!plan) return nullptr;
    HGLOBAL result = AllocBlock(plan->targetSize);
    if (result == nullptr) return nullptr;
    {
        BlockLock target(result);
        if (!target) {
            FreeBlock(result);
            return nullptr;
        }
        veska::bitmap::WriteCut(
            std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(plan->sourceSize)), *plan,
            std::span<std::uint8_t>(target.bytes(), static_cast<std::size_t>(plan->targetSize)));
    }
    return result;
}

}  // extern "C"
