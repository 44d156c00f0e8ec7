// The export shells of the JPEG variant conversion: argument checks, the
// result block, and the out-pointers. The work is in the cores (convert.h).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "veska32.h"
#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"
#include "memory/blocks.h"

namespace veska::jpegvariants {
namespace {

using platform::FilledBlock;

static_assert(static_cast<int>(Status::Whole) == VESKA32_CHECK_WHOLE);
static_assert(static_cast<int>(Status::CutShort) == VESKA32_CHECK_CUT_SHORT);
static_assert(static_cast<int>(Status::NotVariant) == VESKA32_CHECK_NOT_VARIANT);
static_assert(static_cast<int>(Status::NoStream) == VESKA32_CHECK_NO_STREAM);
static_assert(static_cast<int>(Status::NoPicture) == VESKA32_CHECK_NO_PICTURE);
static_assert(static_cast<int>(Status::CutInMetadata) == VESKA32_CHECK_CUT_IN_METADATA);
static_assert(static_cast<int>(Status::BadLength) == VESKA32_CHECK_BAD_LENGTH);
static_assert(static_cast<int>(Status::TooLarge) == VESKA32_CHECK_TOO_LARGE);
static_assert(static_cast<int>(Status::DamagedScan) == VESKA32_CHECK_DAMAGED_SCAN);
static_assert(static_cast<int>(Status::DamagedHeaders) == VESKA32_CHECK_DAMAGED_HEADERS);
static_assert(static_cast<int>(Status::DamagedMetadata) == VESKA32_CHECK_DAMAGED_METADATA);
static_assert(static_cast<int>(Status::DamagedTail) == VESKA32_CHECK_DAMAGED_TAIL);
static_assert(static_cast<int>(Status::BadSegment) == VESKA32_CHECK_BAD_SEGMENT);
static_assert(static_cast<int>(Status::MissingHeader) == VESKA32_CHECK_MISSING_HEADER);

static_assert(static_cast<int>(Variant::None) == VESKA32_VARIANT_NONE);
static_assert(static_cast<int>(Variant::Vok) == VESKA32_VARIANT_VOK);
static_assert(static_cast<int>(Variant::Pic) == VESKA32_VARIANT_PIC);

// The caller's bytes; empty for a null buffer or a length below 1, which no
// variant accepts.
Image CallerImage(const void *buffer, int length) { return CallerBytes(buffer, length); }

void ClearOutputs(int *outSize, int *outFlags) {
    if (outSize != nullptr) *outSize = 0;
    if (outFlags != nullptr) *outFlags = 0;
}

VESKA_HGLOBAL ConvertVok(Image image, int *outSize, int *outFlags, bool secondImage) {
    ClearOutputs(outSize, outFlags);
    const std::optional<VokPlan> plan = PlanVokConversion(image, secondImage);
    if (!plan) return nullptr;
    VESKA_HGLOBAL block = FilledBlock(plan->outSize, [&](std::span<std::uint8_t> out) {
        WriteVokConversion(image, *plan, out);
    });
    if (block == nullptr) return nullptr;
    if (outSize != nullptr) *outSize = static_cast<int>(plan->outSize);
    if (outFlags != nullptr) *outFlags = static_cast<int>(kVokImageFlags);
    return block;
}

VESKA_HGLOBAL ConvertPic(Image image, int *outSize, int *outFlags) {
    ClearOutputs(outSize, outFlags);
    const std::optional<PicPlan> plan = PlanPicConversion(image);
    if (!plan) return nullptr;
    std::uint32_t flags = 0;
    VESKA_HGLOBAL block = FilledBlock(plan->outSize, [&](std::span<std::uint8_t> out) {
        WritePicConversion(image, *plan, out);
        // The flags come from the output as written, so an APP1 that the
        // inserted tables follow directly reads its code byte from them.
        if (outFlags != nullptr) flags = PicImageFlags(out);
    });
    if (block == nullptr) return nullptr;
    if (outSize != nullptr) *outSize = static_cast<int>(plan->outSize);
    if (outFlags != nullptr) *outFlags = static_cast<int>(flags);
    return block;
}

// The facts as the interface carries them.
VESKA_JPEG_FACTS InterfaceFacts(const StreamFacts &f) {
    VESKA_JPEG_FACTS out{};
    out.status = static_cast<int>(f.status);
    out.variant = static_cast<int>(f.variant);
    out.pictures = f.pictures;
    out.width = f.frame.width;
    out.height = f.frame.height;
    out.components = f.frame.components;
    out.progressive = f.frame.Progressive() ? 1 : 0;
    out.frameCode = f.frame.at >= 0 ? f.frame.code : 0;
    // A plan's size fits a block, whose size is a 32-bit signed value.
    out.outputSize = static_cast<int>(f.outputSize);
    out.streamStart = f.streamStart;
    out.streamEnd = f.streamEnd;
    out.where = f.where.at;
    out.whereCode = f.where.code;
    DescribeFacts(f, out.text);
    return out;
}

// Copies the facts into a caller's record of `size` bytes, which may be an
// older, shorter one: no byte past it is written, and its structSize stays.
void FillFacts(VESKA_JPEG_FACTS *facts, const VESKA_JPEG_FACTS &full) {
    if (facts == nullptr) return;
    const int given = facts->structSize;
    if (given <= 0) return;
    const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(given), sizeof full);
    constexpr std::size_t kAfterSize = sizeof full.structSize;
    if (size <= kAfterSize) return;
    std::memcpy(reinterpret_cast<char *>(facts) + kAfterSize, reinterpret_cast<const char *>(&full) + kAfterSize,
                size - kAfterSize);
    // A record that ends inside the text gets it cut, still zero-ended.
    constexpr std::size_t kText = offsetof(VESKA_JPEG_FACTS, text);
    if (size > kText && size < sizeof full) reinterpret_cast<char *>(facts)[size - 1] = '\0';
}

}  // namespace
}  // namespace veska::jpegvariants

using namespace veska::jpegvariants;

extern "C" {

VESKA_API int VESKA_WINAPI IsVOKImage(const void *buffer, int length) noexcept {
    return IsVokMagic(CallerImage(buffer, length)) ? 1 : 0;
}

VESKA_API VESKA_HGLOBAL VESKA_WINAPI ConvertVOKImage(const void *buffer, int length, int *outSize,
                                         int *outFlags, int secondImage) noexcept {
    return ConvertVok(CallerImage(buffer, length), outSize, outFlags, secondImage != 0);
}

VESKA_API int VESKA_WINAPI IsPICImage(const void *buffer, int length) noexcept {
    return IsPicHeader(CallerImage(buffer, length)) ? 1 : 0;
}

VESKA_API VESKA_HGLOBAL VESKA_WINAPI ConvertPICImage(const void *buffer, int length, int *outSize,
                                         int *outFlags) noexcept {
    return ConvertPic(CallerImage(buffer, length), outSize, outFlags);
}

// The known variants in the order they are tried: marker-shifted, then
// bitmap-wrapped. The first that accepts the buffer gives the result.
VESKA_API int VESKA_WINAPI IsKnownJpegImage(const void *buffer, int length) noexcept {
    const Image image = CallerImage(buffer, length);
    return (IsVokMagic(image) || IsPicHeader(image)) ? 1 : 0;
}

VESKA_API VESKA_HGLOBAL VESKA_WINAPI ConvertKnownJpegImage(const void *buffer, int length, int *outSize,
                                               int *outFlags, int secondImage) noexcept {
    const Image image = CallerImage(buffer, length);
    if (VESKA_HGLOBAL block = ConvertVok(image, outSize, outFlags, secondImage != 0)) return block;
    return ConvertPic(image, outSize, outFlags);
}

// The plans the conversions are made from, without the blocks: a buffer
// that one format's signature claims is the other's not at all, so the
// first format that claims it answers.
VESKA_API int VESKA_WINAPI CheckKnownJpegImage(const void *buffer, int length, int secondImage) noexcept {
    const Image image = CallerImage(buffer, length);
    Status status = Status::NotVariant;
    if (IsVokMagic(image)) {
        PlanVokConversion(image, secondImage != 0, &status);
    } else if (IsPicHeader(image)) {
        PlanPicConversion(image, &status);
    }
    return static_cast<int>(status);
}

VESKA_API int VESKA_WINAPI ReadKnownJpegHeader(const void *buffer, int length, int secondImage,
                                               VESKA_JPEG_FACTS *facts) noexcept {
    const StreamFacts f = ReadStreamFacts(CallerImage(buffer, length), secondImage != 0);
    FillFacts(facts, InterfaceFacts(f));
    return static_cast<int>(f.status);
}

VESKA_API const char *VESKA_WINAPI GetStatusText(int status) noexcept { return StatusText(status); }

}  // extern "C"
