// What a conversion gives, and the one text each answer has. The values are
// the ones CheckKnownJpegImage and ReadKnownJpegHeader report (VESKA32_CHECK_*
// in veska32.h); GetStatusText hands out the texts, and every host prints
// them as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veska::jpegvariants {

// Every layout a converter is handed comes out as one of these: a stream that
// converts whole or cut short, or the reason it is refused.
enum class Status : int {
    Whole = 0,           // converts; the stream ends with its EOI
    CutShort = 1,        // converts; the stream has no EOI (the output neither)
    // Converts, damaged: what a decoder shows of it, with a warning.
    DamagedScan = 2,      // a code no marker has in the scan data (the scan runs on)
    DamagedHeaders = 3,   // bytes that are no marker, or a second SOI, stepped over
    DamagedMetadata = 4,  // a damaged metadata segment left out: the picture found past it
    DamagedTail = 5,      // a segment after the first scan a decoder cannot read: the stream ends before it
    NotVariant = -1,     // neither format's signature
    NoStream = -2,       // no SOI
    NoPicture = -3,      // the stream ends before any scan (wrapped: nor DHT)
    CutInMetadata = -4,  // the image ends before the stream's first scan
    BadLength = -5,      // a segment's length runs past the image or over the tables
    TooLarge = -6,       // the output would not fit a block
    BadSegment = -7,     // a table, frame or scan header a decoder cannot read, before the first scan's data
    MissingHeader = -8,  // the first scan comes before the frame header (or, marker-shifted, the tables)
};

constexpr bool Converts(Status s) { return static_cast<int>(s) >= 0; }
constexpr bool IsDamaged(Status s) { return static_cast<int>(s) >= 2; }

// Each text reads as a clause that can follow "cannot be converted: " (or,
// for the statuses that convert, "converted: ").
struct StatusEntry {
    Status status;
    const char *text;
};
inline constexpr StatusEntry kStatusTexts[] = {
    {Status::Whole, "the stream is whole (it ends with its end-of-image marker)"},
    {Status::CutShort,
     "the stream is cut short (it has no end-of-image marker, and the picture's last rows may be missing)"},
    {Status::DamagedScan,
     "the scan data is damaged (it holds a marker code no scan has), so part of the picture may come out wrong"},
    {Status::DamagedHeaders,
     "the stream's headers hold bytes that are no marker, or a second start-of-image marker, which decoders step over"},
    {Status::DamagedMetadata, "a damaged metadata segment was left out, and the picture was found past it"},
    {Status::DamagedTail,
     "a segment after the first scan is damaged, so the stream ends in front of it and later scans or rows may be missing"},
    {Status::NotVariant, "the file is neither a marker-shifted nor a bitmap-wrapped JPEG file"},
    {Status::NoStream, "the file holds no JPEG stream (no start-of-image marker)"},
    {Status::NoPicture, "the stream ends before any picture data (it has no scan)"},
    {Status::CutInMetadata, "the file is cut short in the stream's headers, before any picture data"},
    {Status::BadLength, "a segment's length runs past the end of the file or over the stream's tables"},
    {Status::TooLarge, "the converted stream would be too large for a memory block (2 GiB or more)"},
    {Status::BadSegment, "a table, frame header or scan header that decoders need is damaged"},
    {Status::MissingHeader, "the first scan comes before a header that decoders need"},
};
inline constexpr const char *kUnknownStatusText = "unknown status";

// The text of a status value; kUnknownStatusText for a value that is none.
constexpr const char *StatusText(int status) {
    for (const StatusEntry &e : kStatusTexts)
        if (static_cast<int>(e.status) == status) return e.text;
    return kUnknownStatusText;
}

}  // namespace veska::jpegvariants
