// The bitmap exports on arbitrary input. The first byte chooses:
//   even: the rest of the input, exactly, in a block for rotateright (header
//         fields and all as they come); a result is checked for its size and
//         against the plain column walk (zero padding, zero unfilled areas);
//   odd:  a 24-bit bitmap whose width and height come from the input (small,
//         so that allocations stay small), allocated to exactly its size so
//         that a read past it is caught, and an arbitrary rectangle for cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "levels.h"
#include "veska32.h"

namespace {

std::uint32_t Take32(const std::uint8_t *&data, std::size_t &size) {
    std::uint32_t v = 0;
    const std::size_t n = size < 4 ? size : 4;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

void FuzzTurn(const std::uint8_t *data, std::size_t size) {
    VESKA_HGLOBAL block = GlobalAlloc(VESKA_GMEM_MOVEABLE, size);
    if (block == nullptr) return;
    if (size != 0) {
        std::memcpy(GlobalLock(block), data, size);
        GlobalUnlock(block);
    }
    VESKA_HGLOBAL turned = rotateright(block);
    if (turned != nullptr) {
        std::int32_t width, height;
        std::uint16_t bits;
        std::memcpy(&width, data + 4, 4);
        std::memcpy(&height, data + 8, 4);
        std::memcpy(&bits, data + 14, 2);
        const std::uint64_t b = bits / 8u;
        const std::uint64_t stride = (std::uint64_t(height) * b + 3) & ~std::uint64_t{3};
        const std::uint64_t expected = 40 + (bits <= 8 ? 1024 : 0) + stride * std::uint64_t(width);
        if (GlobalSize(turned) != expected) std::abort();
        const auto *p = static_cast<const std::uint8_t *>(GlobalLock(turned));
        if ((bits == 8 || bits == 24) && height != 0) {
            // Every pixel where the column walk puts it, and zero padding.
            const std::size_t fixed = bits == 8 ? 1064 : 40;
            const std::size_t w = std::size_t(width), h = std::size_t(height);
            const std::size_t ss = (w * b + 3) & ~std::size_t{3};
            for (std::size_t r = 0; r < w; ++r) {
                const std::uint8_t *row = p + fixed + r * stride;
                for (std::size_t c = 0; c < h; ++c)
                    if (std::memcmp(row + c * b, data + fixed + c * ss + (w - 1 - r) * b, b) != 0)
                        std::abort();
                for (std::size_t i = h * b; i < stride; ++i)
                    if (row[i] != 0) std::abort();
            }
        } else {
            for (std::uint64_t i = 40 + (bits <= 8 ? 1024 : 0); i < expected; ++i)
                if (p[i] != 0) std::abort();
        }
        GlobalUnlock(turned);
        GlobalFree(turned);
    }
    GlobalFree(block);
}

void FuzzCut(const std::uint8_t *data, std::size_t size) {
    const std::uint32_t width = Take32(data, size) % 300;
    const std::uint32_t height = Take32(data, size) % 300;
    VESKA_RECT rect;
    rect.left = static_cast<std::int32_t>(Take32(data, size));
    rect.top = static_cast<std::int32_t>(Take32(data, size));
    rect.right = static_cast<std::int32_t>(Take32(data, size));
    rect.bottom = static_cast<std::int32_t>(Take32(data, size));
    // Small rectangles are the interesting ones: fold large values down
    // unless the input asks to keep them.
    const std::uint32_t keep = Take32(data, size);
    if ((keep & 1) == 0) {
        rect.left %= 320;
        rect.top %= 320;
        rect.right %= 320;
        rect.bottom %= 320;
    }
    const std::uint16_t bits = (keep & 2) ? static_cast<std::uint16_t>(keep >> 16) : 24;
    const std::size_t stride = (std::size_t{width} * 3 + 3) & ~std::size_t{3};
    const std::size_t total = 40 + stride * height;
    std::vector<std::uint8_t> bitmap(total);
    for (std::size_t i = 40; i < total && size != 0; ++i) bitmap[i] = data[i % size];
    VESKA_BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = static_cast<std::int32_t>(width);
    header.biHeight = static_cast<std::int32_t>(height);
    header.biPlanes = 1;
    header.biBitCount = bits;
    std::memcpy(bitmap.data(), &header, 40);
    VESKA_HGLOBAL result = cut(reinterpret_cast<const VESKA_BITMAPINFOHEADER *>(bitmap.data()), &rect);
    if (result == nullptr) return;
    const bool inside = bits == 24 && 0 <= rect.left && rect.left < rect.right &&
                        rect.right <= std::int32_t(width) && 0 <= rect.bottom &&
                        rect.bottom < rect.top && rect.top <= std::int32_t(height);
    if (!inside) std::abort();
    const std::size_t cw = std::size_t(rect.right - rect.left), ch = std::size_t(rect.top - rect.bottom);
    const std::size_t cutStride = (cw * 3 + 3) & ~std::size_t{3};
    if (GlobalSize(result) != 40 + cutStride * ch) std::abort();
    const auto *p = static_cast<const std::uint8_t *>(GlobalLock(result));
    for (std::size_t y = 0; y < ch; ++y) {
        const std::uint8_t *from = bitmap.data() + 40 + (y + rect.bottom) * stride + 3 * rect.left;
        if (std::memcmp(p + 40 + y * cutStride, from, cw * 3) != 0) std::abort();
    }
    GlobalUnlock(result);
    GlobalFree(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    veska::fuzz::CapLevelFromInput(data, size);
    const bool turn = (data[0] & 1) == 0;
    ++data;
    --size;
    if (turn)
        FuzzTurn(data, size);
    else
        FuzzCut(data, size);
    return 0;
}
