// Bitmap-wrapped files: a JPEG stream with ordinary markers behind bitmap
// headers, missing its quantization tables and perhaps its Huffman tables.
#include <cstring>

#include "frame/scan.h"
#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"

namespace veska::jpegvariants {
namespace {

using frame::FindMarkerCode;
using frame::FindMarkerCodeFrom;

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
    s.soi = FindMarkerCode(image, frame::kSoi);
    std::size_t quiet = image.size();
    if (s.soi >= 0) {
        if (const auto w = WalkStream(image, std::int64_t{s.soi} + 2, StreamView::Plain, &quiet)) {
            s.dht = w->dht;
            s.sos = w->sos;
            s.end = w->end;
            return s;
        }
    }
    // The byte scan, over no more than the failed walk left open.
    const Image scanned = ScanSpan(image, quiet);
    const std::int64_t base = s.soi >= 0 ? s.soi : 0;
    const std::int32_t q = FindMarkerCodeFrom(scanned, base, frame::kEoi);
    s.end = q >= 0 ? q + 2 : static_cast<std::int32_t>(image.size());
    s.dht = FindMarkerCodeFrom(scanned, base, frame::kDht);
    s.sos = FindMarkerCodeFrom(scanned, base, frame::kSos);
    return s;
}

std::optional<PicPlan> PlanPicConversion(Image image) {
    if (!IsPicHeader(image)) return std::nullopt;
    const PicStream s = LocatePicStream(image);
    if (s.soi < 0 || (s.dht < 0 && s.sos < 0)) return std::nullopt;
    const bool hasDht = s.dht >= 0;
    const std::int32_t insert = hasDht ? s.dht : s.sos;
    // The insertion point lies after the SOI (it was searched from there). One
    // past the stream's first EOI would put the tables behind the stream's
    // end and leave a negative piece after them: not convertible.
    if (insert >= s.end) return std::nullopt;
    PicPlan plan{static_cast<std::size_t>(s.soi), static_cast<std::size_t>(insert),
                 static_cast<std::size_t>(s.end), hasDht, 0};
    plan.outSize = static_cast<std::uint64_t>(plan.end - plan.soi) + PicQuantSegmentA.size() +
                   (hasDht ? 0 : StandardHuffmanSegment.size());
    return plan;
}

void WritePicConversion(Image image, const PicPlan &plan, std::span<std::uint8_t> out) {
    std::uint8_t *o = out.data();
    std::memcpy(o, image.data() + plan.soi, plan.insert - plan.soi);
    o += plan.insert - plan.soi;
    if (plan.hasDht) {
        std::memcpy(o, PicQuantSegmentA.data(), PicQuantSegmentA.size());
        o += PicQuantSegmentA.size();
    } else {
        std::memcpy(o, PicQuantSegmentB.data(), PicQuantSegmentB.size());
        o += PicQuantSegmentB.size();
        std::memcpy(o, StandardHuffmanSegment.data(), StandardHuffmanSegment.size());
        o += StandardHuffmanSegment.size();
    }
    std::memcpy(o, image.data() + plan.insert, plan.end - plan.insert);
}

std::uint32_t PicImageFlags(std::span<const std::uint8_t> output) {
    const std::int32_t a = FindMarkerCode(output, frame::kApp1);
    if (a < 0) return 0;
    // An APP1 cut off before its code byte is taken as no APP1.
    const std::size_t at = static_cast<std::size_t>(a) + kApp1CodeAt;
    if (at >= output.size()) return 0;
    return ImageFlagsFromCode(output[at]);
}

}  // namespace veska::jpegvariants
