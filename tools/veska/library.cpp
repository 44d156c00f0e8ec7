// The library's blocks, detection and conversions, as the commands use them.
#include <cstring>

#include "veska.h"

namespace veska::tool {

std::optional<Bytes> BlockBytes(VESKA_HGLOBAL block, std::uint64_t size) {
    if (block == nullptr || GlobalSize(block) < size) return std::nullopt;
    const void *data = GlobalLock(block);
    if (data == nullptr) return std::nullopt;
    const auto *first = static_cast<const std::uint8_t *>(data);
    Bytes bytes(first, first + size);
    GlobalUnlock(block);
    return bytes;
}

VESKA_HGLOBAL NewBlock(std::span<const std::uint8_t> bytes) {
    VESKA_HGLOBAL block = GlobalAlloc(VESKA_GMEM_MOVEABLE, bytes.size());
    if (block == nullptr) return nullptr;
    void *data = GlobalLock(block);
    if (data == nullptr) {
        GlobalFree(block);
        return nullptr;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

Kind DetectKind(std::span<const std::uint8_t> file) {
    const auto *data = file.data();
    const int length = static_cast<int>(file.size());
    if (IsKnownJpegImage(data, length)) {
        if (IsVOKImage(data, length)) return Kind::MarkerShifted;
        if (IsPICImage(data, length)) return Kind::BitmapWrapped;
    }
    if (file.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Kind::PlainJpeg;
    if (file.size() >= 2 && data[0] == 'B' && data[1] == 'M') return Kind::Bitmap;
    return Kind::Other;
}

const char *KindName(Kind kind) {
    switch (kind) {
        case Kind::MarkerShifted: return "marker-shifted";
        case Kind::BitmapWrapped: return "bitmap-wrapped";
        case Kind::PlainJpeg: return "plain JPEG";
        case Kind::Bitmap: return "bitmap";
        case Kind::Other: break;
    }
    return "other";
}

namespace {

std::optional<Conversion> Finish(VESKA_HGLOBAL handle, int size, int flags) {
    Block block(handle);
    if (handle == nullptr || size <= 0) return std::nullopt;
    auto jpeg = BlockBytes(handle, static_cast<std::uint64_t>(size));
    if (!jpeg) return std::nullopt;
    return Conversion{std::move(*jpeg), flags};
}

}  // namespace

std::optional<Conversion> ConvertKnown(Bytes file, bool second) {
    int size = 0, flags = 0;
    VESKA_HGLOBAL block = ConvertKnownJpegImage(file.data(), static_cast<int>(file.size()), &size, &flags,
                                          second ? 1 : 0);
    return Finish(block, size, flags);
}

std::optional<Conversion> ConvertAs(Kind kind, Bytes file, bool second) {
    int size = 0, flags = 0;
    VESKA_HGLOBAL block = nullptr;
    if (kind == Kind::MarkerShifted) {
        block = ConvertVOKImage(file.data(), static_cast<int>(file.size()), &size, &flags, second ? 1 : 0);
    } else if (kind == Kind::BitmapWrapped) {
        block = ConvertPICImage(file.data(), static_cast<int>(file.size()), &size, &flags);
    }
    return Finish(block, size, flags);
}

std::string DescribeFlags(int flags) {
    return std::to_string(flags) + " (number " + std::to_string(flags & 3) + ", flag " +
           ((flags & 16) != 0 ? "set" : "clear") + ")";
}

}  // namespace veska::tool
