// The library's blocks, detection and conversions, as the commands use them.
#include <cstring>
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

Kind DetectKind(std::span<const std::uint8_t> file) {
    const auto *data = file.data();
    const int length = static_cast<int>(file.size());
    // The library's own variants come first; the opening bytes decide when neither of its two
    // tests claims the file. Those comparisons check the size before they index, so short and
    // empty files end as Other.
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

// Takes over a block that is already locked, with jpeg pointing into it.
Conversion::Conversion(VESKA_HGLOBAL block, std::span<const std::uint8_t> jpeg, int flags, bool cutShort)
    : jpeg(jpeg), flags(flags), cutShort(cutShort), block_(block) {}

Conversion::Conversion(Conversion &&other) noexcept
    : jpeg(other.jpeg), flags(other.flags), cutShort(other.cutShort), block_(other.block_) {
    // The source must let go of the block, or both destructors would free it. Its span is cleared
    // as well, since it would view memory it no longer owns.
    other.block_ = nullptr;
    other.jpeg = {};
}

Conversion &Conversion::operator=(Conversion &&other) noexcept {
    // Swapping hands the old block to other, whose destructor releases it.
    std::swap(jpeg, other.jpeg);
    std::swap(flags, other.flags);
    std::swap(cutShort, other.cutShort);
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

// What CheckKnownJpegImage's refusals mean, to follow "the file".
std::string RefusalText(int check) {
    switch (check) {
        case VESKA32_CHECK_NOT_VARIANT: return "is neither marker-shifted nor bitmap-wrapped";
        case VESKA32_CHECK_NO_STREAM: return "holds no JPEG stream (no start-of-image marker)";
        case VESKA32_CHECK_NO_PICTURE: return "holds no picture (its stream ends before any scan)";
        case VESKA32_CHECK_CUT_IN_METADATA: return "is cut short inside its metadata, before any picture data";
        case VESKA32_CHECK_BAD_LENGTH:
            return "has a segment whose length runs past the end of the file or over the stream's tables";
        case VESKA32_CHECK_TOO_LARGE: return "would give a JPEG stream of 2 GiB or more";
        default: break;
    }
    return "is refused by the library (reason " + std::to_string(check) + ")";
}

// Used when the check passed and still no readable block came back.
constexpr const char *kNoMemory = "needs more memory than there is";

// The library takes lengths as int; ReadWholeFile refuses files too large for that.
int Length(std::span<const std::uint8_t> file) { return static_cast<int>(file.size()); }

// What the library makes of the file, asked before converting it: a refusal
// costs no conversion, and a stream cut short is told from a whole one
// however its last bytes read.
int Check(std::span<const std::uint8_t> file, bool second) {
    return CheckKnownJpegImage(file.data(), Length(file), second ? 1 : 0);
}

// The block as a Conversion, locked for its lifetime; nothing (and the block
// freed) when there is none or it cannot be read.
std::optional<Conversion> Finish(VESKA_HGLOBAL handle, int size, int flags, int check) {
    if (handle == nullptr) return std::nullopt;
    // The size is tested for being positive before the cast, which would turn a negative one into
    // a huge number. A block smaller than its reported size is not read.
    const void *data = size > 0 && GlobalSize(handle) >= static_cast<std::size_t>(size) ? GlobalLock(handle) : nullptr;
    if (data == nullptr) {
        GlobalFree(handle);
        return std::nullopt;
    }
    return Conversion(handle, {static_cast<const std::uint8_t *>(data), static_cast<std::size_t>(size)}, flags,
                      check == VESKA32_CHECK_CUT_SHORT);
}

}  // namespace

// Gives a conversion or throws, with a message such as "cannot be converted: the marker-shifted
// file holds no JPEG stream (no start-of-image marker)".
Conversion ConvertKnown(std::span<const std::uint8_t> file, bool second, const std::string &name) {
    const int check = Check(file, second);
    std::string why = kNoMemory;
    if (check >= 0) {
        int size = 0, flags = 0;
        VESKA_HGLOBAL block = ConvertKnownJpegImage(file.data(), Length(file), &size, &flags, second ? 1 : 0);
        if (auto conversion = Finish(block, size, flags, check)) return std::move(*conversion);
    } else {
        why = RefusalText(check);
    }
    throw FileError(name, std::string("cannot be converted: the ") + KindName(DetectKind(file)) + " file " + why);
}

// Unlike ConvertKnown, takes the kind from the caller and returns nothing when the library
// refuses. The reason is written only in that case, and refusal may be null, as it is when Look
// tries the second picture.
std::optional<Conversion> ConvertAs(Kind kind, std::span<const std::uint8_t> file, bool second,
                                    std::string *refusal) {
    const int check = Check(file, second);
    std::optional<Conversion> conversion;
    if (check >= 0) {
        int size = 0, flags = 0;
        VESKA_HGLOBAL block = nullptr;
        if (kind == Kind::MarkerShifted) {
            block = ConvertVOKImage(file.data(), Length(file), &size, &flags, second ? 1 : 0);
        } else if (kind == Kind::BitmapWrapped) {
            block = ConvertPICImage(file.data(), Length(file), &size, &flags);
        }
        conversion = Finish(block, size, flags, check);
    }
    if (!conversion && refusal != nullptr) *refusal = check >= 0 ? kNoMemory : RefusalText(check);
    return conversion;
}

// For example, 18 reads "18 (number 2, flag set)": the low two bits are the number and 16 is the
// flag.
std::string DescribeFlags(int flags) {
    return std::to_string(flags) + " (number " + std::to_string(flags & 3) + ", flag " +
           ((flags & 16) != 0 ? "set" : "clear") + ")";
}

}  // namespace veska::tool
