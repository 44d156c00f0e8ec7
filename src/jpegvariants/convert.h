// The cores of the two JPEG variant converters: recognising a file, locating
// its stream, planning the output and writing it. Pure functions over byte
// spans; the caller's bytes are only ever read. The export shells
// (exports.cpp) allocate and lock the blocks around them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace veska::jpegvariants {

using Image = std::span<const std::uint8_t>;

// ---- Following a stream's markers (walk.cpp) -------------------------------
//
// Both converters find a stream's first SOS, its first DHT and its end by
// stepping from marker to marker, so that marker bytes inside a segment's
// payload are data. Where a marker must stand: 0xFF, any further 0xFF (fill),
// then the code. FF D9 ends the stream; FF D0-D7 and FF 01 stand alone; FF D8
// and FF 00 cannot stand there; every other marker has a big-endian length of
// at least 2 whose segment lies inside the image. After each SOS segment the
// entropy-coded data runs to the next 0xFF followed by a byte that is neither
// 00, nor D0-D7, nor 0xFF. Where the bytes do not follow these rules up to an
// EOI, the walk fails, and the converters fall back to scanning for the
// marker codes at every offset (frame/scan.h), as files that are not whole
// streams have always been converted.

enum class StreamView {
    Plain,      // the bytes as they stand (bitmap-wrapped files)
    Unshifted,  // the unshifted view of a marker-shifted file (below)
};

// Offsets of the view; -1 for absent.
struct WalkedStream {
    std::int32_t dht = -1;  // the 0xFF of the first DHT marker met
    std::int32_t sos = -1;  // the 0xFF of the first SOS marker met
    std::int32_t end = -1;  // just past the EOI
};
// The walk from `from`, where the first marker must stand, to the EOI; nothing
// when it fails (the image ends first, or a rule above is broken). When it
// fails in entropy-coded data that runs to the image's end (a stream cut
// short), *quietFrom (when given) is set to where that data begins: from
// there on no two bytes of the view read FF D8, FF D9, FF DA or FF C4, so
// the scans that follow need look no further. Otherwise it is the image size.
std::optional<WalkedStream> WalkStream(Image image, std::int64_t from, StreamView view,
                                       std::size_t *quietFrom = nullptr);

// What a scan for those codes must look at after a failed walk: the image up
// to and with the byte at quietFrom (a pair that starts just before it).
inline Image ScanSpan(Image image, std::size_t quietFrom) {
    return quietFrom < image.size() ? image.first(quietFrom + 1) : image;
}

// The first offset i >= from at which a 0xFF is followed by a byte other
// than 00, or image.size() when there is none: where entropy-coded data may
// end.
std::size_t FindUnstuffedFF(Image image, std::size_t from);

// ---- Marker-shifted files ("VOK94A") ---------------------------------------
//
// In such a file every byte that follows a 0xFF prefix is shifted: A0-AF
// stand for C0-CF, C0-CF for D0-DF, D0-DF for E0-EF; other values are
// themselves. The pairs are those of one walk from offset 0: a 0xFF at the
// walk's position (not the file's last byte) takes the next byte as its
// partner and the walk moves on two bytes, otherwise one. So in a run of
// 0xFF bytes the first, third, ... are prefixes, and the byte after a run
// of odd length is a partner.
//
// The converter never rewrites the file to undo the shift. Every offset below
// is an offset of the file as it reads with the shift undone (the "unshifted
// view"); it is found in, and copied from, the shifted bytes.

// The byte after a 0xFF prefix with the shift undone.
constexpr std::uint8_t UnshiftedByte(std::uint8_t b) {
    switch (b >> 4) {
        case 0xA: return static_cast<std::uint8_t>(b + 0x20);
        case 0xC:
        case 0xD: return static_cast<std::uint8_t>(b + 0x10);
        default: return b;
    }
}

// True when the byte at `at` is a 0xFF that the walk takes as a prefix.
bool IsPairPrefix(Image image, std::size_t at);

// FindMarkerCodeFrom over the unshifted view: the first offset i >= from
// whose two bytes in that view are FF `marker`, or -1. `marker` is the
// marker byte (D8 for SOI); 0xFF itself is not a marker byte.
std::int32_t FindUnshiftedMarker(Image image, std::int64_t from, std::uint8_t marker);

// Writes bytes [from, to) of the unshifted view to out (to - from bytes).
// Requires from <= to <= image.size().
void CopyUnshifted(Image image, std::size_t from, std::size_t to, std::uint8_t *out);

bool IsVokMagic(Image image);

// Offsets in the unshifted view; -1 for absent. The stream starts 20 bytes
// past the first SOI; its SOS and end are walked from there. The second
// stream starts 20 bytes past the first SOI after the first one's walked end,
// and is walked in turn; with none, the first stream stands for it. A stream
// that cannot be walked is scanned from its start instead (its SOS the first
// FF DA, its end just past the first FF D9, or the image size); and when the
// first one cannot be walked, the second one's SOI is the first one 20 or
// more bytes past the first SOI.
struct VokStream {
    std::int32_t start = -1;  // 20 bytes past the stream's SOI
    std::int32_t sos = -1;
    std::int32_t end = -1;
};
VokStream LocateVokStream(Image image, bool secondImage);

// A conversion that can be made: the output is JfifHeaderSegment, the view
// from start to sos, StandardHuffmanSegment, the view from sos to end.
struct VokPlan {
    std::size_t start, sos, end;
    std::uint64_t outSize;
};
// Nothing when the image is not a marker-shifted file or its layout cannot
// be converted (no stream, no SOS, or an EOI before the SOS).
std::optional<VokPlan> PlanVokConversion(Image image, bool secondImage);
// Fills out, which holds exactly plan.outSize bytes.
void WriteVokConversion(Image image, const VokPlan &plan, std::span<std::uint8_t> out);

// ---- Bitmap-wrapped files ("BM" ... "JPEG" at 30) --------------------------

bool IsPicHeader(Image image);

// Offsets in the image; -1 for absent. The SOI is the first FF D8 anywhere;
// DHT, SOS and end are walked from just past it. A stream that cannot be
// walked is scanned from its SOI instead: the first FF C4 and FF DA, and
// just past the first FF D9 (or the image size).
struct PicStream {
    std::int32_t soi = -1;
    std::int32_t dht = -1;
    std::int32_t sos = -1;
    std::int32_t end = -1;
};
PicStream LocatePicStream(Image image);

// A conversion that can be made: the image from soi to insert, the inserted
// tables (PicQuantSegmentA when the stream has a DHT; PicQuantSegmentB and
// StandardHuffmanSegment when not), the image from insert to end.
struct PicPlan {
    std::size_t soi, insert, end;
    bool hasDht;
    std::uint64_t outSize;
};
// Nothing when the image is not a wrapped file or its layout cannot be
// converted (no SOI, neither DHT nor SOS, or the insertion point past EOI).
std::optional<PicPlan> PlanPicConversion(Image image);
void WritePicConversion(Image image, const PicPlan &plan, std::span<std::uint8_t> out);

// The image-flags value of a converted stream: from the code byte 11 bytes
// after its first FF E1, or 0 when there is none or that byte lies outside.
std::uint32_t PicImageFlags(std::span<const std::uint8_t> output);

}  // namespace veska::jpegvariants
