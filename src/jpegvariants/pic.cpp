// Bitmap-wrapped files: a JPEG stream with ordinary markers behind bitmap
// headers, missing its quantization tables and perhaps its Huffman tables.
#include <algorithm>
#include <cstring>

#include "markers/scan.h"
#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"
#include "frame/limits.h"

namespace veska::jpegvariants {
namespace {

using markers::FindMarkerCode;

// "BM" opens the file; "JPEG" stands where a bitmap keeps its compression.
constexpr std::size_t kCompressionAt = 30;
constexpr std::uint8_t kCompression[4] = {'J', 'P', 'E', 'G'};

// The code byte of an APP1 lies 11 bytes after the first byte of its marker
// (the eighth byte after the segment length).
constexpr std::size_t kApp1CodeAt = 11;

}  // namespace

bool IsPicHeader(Image image) {
    return image.size() >= kCompressionAt + sizeof kCompression && image[0] == 'B' &&
           image[1] == 'M' &&
           std::memcmp(image.data() + kCompressionAt, kCompression, sizeof kCompression) == 0;
}

PicStream LocatePicStream(Image image) {
    PicStream s;
    const LocatedStream located = LocateStream(image, 0, StreamView::Plain, 2, true);
    if (located.soi < 0) return s;
    s.soi = located.soi;
    s.cut = located.cut;
    s.resume = located.resume;
    s.dht = located.walk.dht;
    s.sos = located.walk.sos;
    s.verdict = JudgeStream(image, StreamView::Plain, located, true);
    s.end = s.verdict.end;
    // A DHT the output ends in front of is none of its.
    if (s.dht >= s.end) s.dht = -1;
    s.frame = located.walk.frame;
    return s;
}

std::optional<PicPlan> PlanPicConversion(const PicStream &s, Status *status, std::uint64_t limit) {
    auto refuse = [&](Status why) -> std::optional<PicPlan> {
        if (status != nullptr) *status = why;
        return std::nullopt;
    };
    if (!Converts(s.verdict.status)) return refuse(s.verdict.status);
    // A converting stream has its DHT or SOS (a whole segment, met before
    // the end) past its SOI.
    const bool hasDht = s.dht >= 0;
    const std::int32_t insert = hasDht ? s.dht : s.sos;
    const bool split = s.cut >= 0;
    PicPlan plan{static_cast<std::size_t>(s.soi), static_cast<std::size_t>(insert),
                 static_cast<std::size_t>(s.end), hasDht, 0, s.verdict.status == Status::CutShort,
                 static_cast<std::size_t>(split ? s.cut : insert), static_cast<std::size_t>(split ? s.resume : insert)};
    plan.outSize = static_cast<std::uint64_t>(plan.end - plan.soi) - (plan.resume - plan.cut) +
                   PicQuantSegmentA.size() + (hasDht ? 0 : StandardHuffmanSegment.size());
    if (plan.outSize > limit) return refuse(Status::TooLarge);
    if (status != nullptr) *status = s.verdict.status;
    return plan;
}

std::optional<PicPlan> PlanPicConversion(Image image, Status *status, std::uint64_t limit) {
    if (!IsPicHeader(image)) {
        if (status != nullptr) *status = Status::NotVariant;
        return std::nullopt;
    }
    return PlanPicConversion(LocatePicStream(image), status, limit);
}

void WritePicConversion(Image image, const PicPlan &plan, std::span<std::uint8_t> out) {
    std::uint8_t *o = out.data();
    // The image from `from` to `to` without the part left out.
    auto copy = [&](std::size_t from, std::size_t to) {
        const std::size_t a = std::min(std::max(from, plan.cut), to), b = std::max(std::min(to, plan.resume), a);
        std::memcpy(o, image.data() + from, a - from);
        o += a - from;
        std::memcpy(o, image.data() + b, to - b);
        o += to - b;
    };
    copy(plan.soi, plan.insert);
    if (plan.hasDht) {
        std::memcpy(o, PicQuantSegmentA.data(), PicQuantSegmentA.size());
        o += PicQuantSegmentA.size();
    } else {
        std::memcpy(o, PicQuantSegmentB.data(), PicQuantSegmentB.size());
        o += PicQuantSegmentB.size();
        std::memcpy(o, StandardHuffmanSegment.data(), StandardHuffmanSegment.size());
        o += StandardHuffmanSegment.size();
    }
    copy(plan.insert, plan.end);
}

std::uint32_t PicImageFlags(std::span<const std::uint8_t> output) {
    const std::int32_t a = FindMarkerCode(output, markers::kApp1);
    if (a < 0) return 0;
    // An APP1 cut off before its code byte is taken as no APP1.
    const std::size_t at = static_cast<std::size_t>(a) + kApp1CodeAt;
    if (at >= output.size()) return 0;
    return ImageFlagsFromCode(output[at]);
}

}  // namespace veska::jpegvariants
