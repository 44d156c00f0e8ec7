// The library's blocks, detection and conversions, as the commands use them.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "veska.h"

namespace veska::tool {

// Wraps the library's memory blocks and conversions for the commands. BlockBytes and NewBlock copy
// between blocks and byte vectors, and DetectKind sorts files by content. ConvertKnown and
// ConvertAs both ask Check first, convert when the answer is not negative, and let Finish turn the
// block into a Conversion. That object owns the block and keeps it locked, because its jpeg span
// points straight into it.
std::optional<Bytes> BlockBytes(VESKA_HGLOBAL block, std::uint64_t size) {
    // A block can be larger than was asked for, so just a smaller one is refused, and exactly size
    // bytes are copied.
    if (block == nullptr || GlobalSize(block) < size) return std::nullopt;
    const void *data = GlobalLock(block);
    if (data == nullptr) return std::nullopt;
    const auto *first = static_cast<const std::uint8_t *>(data);
    Bytes bytes(first, first + size);
    GlobalUnlock(block);
    return bytes;
}

// The caller owns the block that is returned. A null result means that no block could be made or
// locked.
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

namespace {
// The library takes lengths below 2 GiB; the inputs are read within that.
int Length(std::span<const std::uint8_t> file) {
    return static_cast<int>(std::min<std::uint64_t>(file.size(), kLargestInput));
}
}  // namespace

// The library tells the variants; a plain JPEG file begins with its
// start-of-image marker and a second marker, a bitmap with "BM" and an info
// header of a size bitmaps have, whole in the file.
Kind DetectKind(std::span<const std::uint8_t> file) { return DetectKind(file, file.size()); }

Kind DetectKind(std::span<const std::uint8_t> file, std::uint64_t size) {
    const auto *data = file.data();
    const int length = Length(file);
    if (IsKnownJpegImage(data, length)) {
        if (IsVOKImage(data, length)) return Kind::MarkerShifted;
        if (IsPICImage(data, length)) return Kind::BitmapWrapped;
    }
    // FF D8, then a marker: FF and a code byte (or a fill byte FF).
    if (file.size() >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF && data[3] >= 0xC0)
        return Kind::PlainJpeg;
    if (file.size() >= 18 && data[0] == 'B' && data[1] == 'M') {
        const std::uint32_t info = data[14] | data[15] << 8 | data[16] << 16 | static_cast<std::uint32_t>(data[17]) << 24;
        // The info headers bitmaps have: OS/2's 12, 16 and 64, Windows' 40,
        // 52, 56, 108 and 124.
        constexpr std::uint32_t kInfoSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
        if (std::find(std::begin(kInfoSizes), std::end(kInfoSizes), info) != std::end(kInfoSizes) &&
            14 + static_cast<std::uint64_t>(info) <= size)
            return Kind::Bitmap;
    }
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

StreamFacts ReadFacts(std::span<const std::uint8_t> file, bool second) {
    VESKA_JPEG_FACTS facts = {};
    facts.structSize = sizeof facts;
    const int length = Length(file);
    StreamFacts out;
    out.status = ReadKnownJpegHeader(file.data(), length, second ? 1 : 0, &facts);
    facts.text[sizeof facts.text - 1] = '\0';
    out.text = facts.text[0] != '\0' ? facts.text : GetStatusText(out.status);
    out.pictures = facts.pictures;
    out.width = facts.width;
    out.height = facts.height;
    out.components = facts.components;
    out.progressive = facts.progressive != 0;
    return out;
}

Conversion::Conversion(VESKA_HGLOBAL block, std::span<const std::uint8_t> jpeg, int flags, StreamFacts facts)
    : jpeg(jpeg), flags(flags), facts(std::move(facts)), block_(block) {}

Conversion::Conversion(Conversion &&other) noexcept
    : jpeg(other.jpeg), flags(other.flags), facts(std::move(other.facts)), block_(other.block_) {
    other.block_ = nullptr;
    other.jpeg = {};
}

Conversion &Conversion::operator=(Conversion &&other) noexcept {
    std::swap(jpeg, other.jpeg);
    std::swap(flags, other.flags);
    std::swap(facts, other.facts);
    std::swap(block_, other.block_);
    return *this;
}

Conversion::~Conversion() {
    if (block_ == nullptr) return;
    // Undoes the one lock taken in Finish, then frees.
    GlobalUnlock(block_);
    GlobalFree(block_);
}

namespace {

// Used when the check passed and still no readable block came back.
constexpr const char *kNoMemory = "needs more memory than there is";


// The block as a Conversion, locked for its lifetime; nothing (and the block
// freed) when there is none or it cannot be read.
std::optional<Conversion> Finish(VESKA_HGLOBAL handle, int size, int flags, StreamFacts facts) {
    if (handle == nullptr) return std::nullopt;
    const void *data = size > 0 && GlobalSize(handle) >= static_cast<std::size_t>(size) ? GlobalLock(handle) : nullptr;
    if (data == nullptr) {
        GlobalFree(handle);
        return std::nullopt;
    }
    return Conversion(handle, {static_cast<const std::uint8_t *>(data), static_cast<std::size_t>(size)}, flags,
                      std::move(facts));
}

}  // namespace

// The library is asked first what it makes of the file: a refusal costs no
// conversion, and its reason is the library's own text.
Conversion ConvertKnown(std::span<const std::uint8_t> file, bool second, const std::string &name) {
    StreamFacts facts = ReadFacts(file, second);
    if (!facts.converts()) throw FileError(name, "cannot be converted: " + facts.text);
    int size = 0, flags = 0;
    VESKA_HGLOBAL block = ConvertKnownJpegImage(file.data(), Length(file), &size, &flags, second ? 1 : 0);
    if (auto conversion = Finish(block, size, flags, std::move(facts))) return std::move(*conversion);
    throw FileError(name, std::string("cannot be converted: ") + kNoMemory, ENOMEM);
}

std::optional<Conversion> ConvertAs(Kind kind, std::span<const std::uint8_t> file, bool second,
                                    std::string *refusal) {
    StreamFacts facts = ReadFacts(file, second);
    const bool converts = facts.converts();
    std::string text = facts.text;
    std::optional<Conversion> conversion;
    if (converts) {
        int size = 0, flags = 0;
        VESKA_HGLOBAL block = nullptr;
        if (kind == Kind::MarkerShifted) {
            block = ConvertVOKImage(file.data(), Length(file), &size, &flags, second ? 1 : 0);
        } else if (kind == Kind::BitmapWrapped) {
            block = ConvertPICImage(file.data(), Length(file), &size, &flags);
        }
        conversion = Finish(block, size, flags, std::move(facts));
    }
    if (!conversion && refusal != nullptr) *refusal = converts ? kNoMemory : text;
    return conversion;
}

// For example, 18 reads "18 (number 2, flag set)": the low two bits are the number and 16 is the
// flag.
std::string DescribeFlags(int flags) {
    return std::to_string(flags) + " (number " + std::to_string(flags & 3) + ", flag " +
           ((flags & 16) != 0 ? "set" : "clear") + ")";
}

}  // namespace veska::tool
