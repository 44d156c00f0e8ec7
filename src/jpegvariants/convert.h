// The cores of the two JPEG variant converters: recognising a file, locating
// its stream, planning the output and writing it. Pure functions over byte
// spans of at most kMaxBlockSize bytes (the export shells' CallerBytes sees to
// it; offsets are 32-bit signed); the caller's bytes are only ever read. The export shells
// (exports.cpp) allocate and lock the blocks around them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "frame/limits.h"
#include "jpegvariants/status.h"

namespace veska::jpegvariants {

using Image = std::span<const std::uint8_t>;

// ---- Following a stream's markers (walk.cpp) -------------------------------
//
// Both converters find a stream's first SOS, its first DHT and its end by
// stepping from marker to marker as a decoder reads them, so that marker
// bytes inside a segment's payload are data. Where a marker must stand: a
// 0xFF, any further 0xFF (fill), then the code; bytes that are no marker
// there (anything up to the next 0xFF followed by a byte other than 00) are
// stepped over, as libjpeg steps over them with a warning, and are kept in
// the output. FF D9 ends the stream; FF D8 there starts another one (the
// stream ends in front of it, without an EOI); FF D0-D7 and FF 01 stand
// alone; every other marker has a big-endian length, and a length below 2
// ends its segment just past the length bytes. After each SOS segment the
// entropy-coded data runs to the next 0xFF followed by a byte that is
// neither 00, nor D0-D7, nor 0xFF.

enum class StreamView {
    Plain,      // the bytes as they stand (bitmap-wrapped files)
    Unshifted,  // the unshifted view of a marker-shifted file (below)
};

// Where a walk stopped.
enum class WalkEnd {
    Eoi,        // at the EOI; the stream ends just past it
    NextSoi,    // at an SOI standing where a marker must; the stream ends in front of it
    InScan,     // the image ends inside entropy-coded data
    AtMarker,   // the image ends where a marker must stand (or in bytes stepped over)
    InSegment,  // the image ends inside a segment: its length runs past the end
};

// The first frame header (SOFn) a walk meets before the stream's first scan,
// as a decoder's header read gives it; at -1 when there is none. A frame
// segment too short to hold its fixed fields is counted as met but gives no
// size.
struct FrameHeader {
    std::int32_t at = -1;      // the 0xFF of its marker
    std::uint8_t code = 0;     // C0-CF
    std::uint16_t width = 0;   // samples per line
    std::uint16_t height = 0;  // lines (0: given later by a DNL)
    std::uint8_t components = 0;
    // SOF2, SOF6, SOF10 and SOF14 begin progressive frames.
    bool Progressive() const { return at >= 0 && (code & 0x03) == 0x02; }
};

// A segment a walk speaks of: the 0xFF of its marker and its code (the code
// as the stream reads, with a marker shift undone); at -1 for none.
struct SegmentAt {
    std::int32_t at = -1;
    std::uint8_t code = 0;
};

// What is wrong with a segment a decoder must read to show the picture: a
// table (DQT, DHT), the frame header, a scan header, a restart interval; or
// a marker no decoder knows where one must stand. A decoder gives up at the
// first of these.
enum class SegmentFault : std::uint8_t {
    None,
    Size,           // its length is not the one its fields need (`needed`)
    TableIndex,     // a DQT or DHT names a table a decoder does not have
    EmptyFrame,     // a frame header without width, height or components (or more than 10)
    SecondFrame,    // a second frame header
    Component,      // a scan header names a component the frame does not have
    NoFrame,        // a scan header before any frame header
    NoTables,       // a scan header before any quantization table (marker-shifted)
    UnknownMarker,  // a marker code no decoder knows (RESn, JPG, JPGn)
};
struct FaultAt {
    SegmentAt segment;
    SegmentFault kind = SegmentFault::None;
    std::uint32_t length = 0;  // the segment's length field
    std::uint32_t needed = 0;  // Size: the length its fields need
};

// Offsets of the view; -1 for absent.
struct WalkedStream {
    std::int32_t dht = -1;  // the 0xFF of the first DHT marker met
    std::int32_t sos = -1;  // the 0xFF of the first SOS marker met
    std::int32_t end = -1;  // just past the EOI, the next SOI, or the image's size
    WalkEnd how = WalkEnd::AtMarker;
    bool markerAtStart = true;      // a marker stands where the walk began
    bool frameBeforeScan = false;   // an SOFn before the first SOS (or the stop)
    bool quantBeforeScan = false;   // a DQT likewise
    std::int32_t quant = -1;        // the 0xFF of the first DQT marker before the first SOS
    // The first offset before the first SOS at which a segment's length ended
    // on bytes that are no marker (a gap follows it), or -1.
    std::int32_t offMarker = -1;
    SegmentAt offMarkerSegment;  // the segment whose length ended there
    SegmentAt stopSegment;       // InSegment: the segment that runs past the image
    FrameHeader frame;
    // The first segment a decoder cannot read (above), and whether it comes
    // before the first scan's data (the first scan header itself included).
    FaultAt fault;
    bool faultBeforeScan = false;
    // The first segment before the first scan whose length is below 2 (a
    // decoder gives up there; the walk reads on past its length bytes).
    SegmentAt shortLength;
    // The first SOI that stood where the walk's first marker must: a
    // duplicate, stepped over (with any that follow it) up to afterExtraSoi.
    std::int32_t extraSoi = -1;
    std::int32_t afterExtraSoi = -1;
    // The first 0xFF in entropy-coded data followed by a code no marker after
    // a scan has (FF 10 for a stuffed FF 00 hit by a bit error): damaged
    // data, which the scan runs on past.
    SegmentAt scanDamage;
    // Where the last segment the walk read whole ends by its length (for a
    // scan header: where its entropy-coded data begins), or -1.
    std::int32_t segmentEnd = -1;
};
// How far a walk goes: to where the stream stops, or (Headers) only through
// the segments in front of the first scan's data, giving up at the first
// bytes that are no marker (how: AtMarker) and stopping just past the first
// scan header (how: InScan).
enum class WalkMode { Stream, Headers };
// The walk from `from`, where the first marker should stand, to where the
// stream stops.
WalkedStream WalkStream(Image image, std::int64_t from, StreamView view, WalkMode mode = WalkMode::Stream);


// A stream as a converter takes it: its SOI and the walk from `headerSpan`
// bytes past it (the marker-shifted format carries 18 header bytes after its
// SOI). The SOI is the first at or after `from` from which the walk reads a
// well-formed marker sequence: a marker right where the walk begins and no
// second SOI before a scan, or at least a frame header and a scan; and no
// other SOI among the header bytes the walk passes over. An SOI that does
// not qualify gives way to that other SOI, or else to the first one at or
// after its walk's end, so that bytes its walk read as segments are never
// searched; an SOI that gives way to one among its header bytes is not
// walked at all, so no byte is walked twice. When none qualifies, the first
// SOI stands (and is walked once more for its answer).
//
// A stream whose walk lost its way in its metadata (a length below 2 of an
// application or comment segment, or bytes that are no marker after one,
// before any scan) and then met
// an SOI or an EOI has run into a payload: an EXIF thumbnail, say, which is
// never taken for the picture. Past the end of what it ran into (an SOI's
// stream, to its EOI), the first marker from which a Headers walk reads
// sound segments up to a scan (with a frame header, and a quantization table
// where the variant needs its own, counting those in front of the damage)
// is where the picture goes on: the stream is then its bytes up to `cut`
// (where it lost its way) and from `resume`, walked from there. With no
// such marker the stream stands as walked (refused). An SOI inside a table,
// frame or scan segment whose length ran past it is where a stream cut
// short in that segment ends (the next stream's SOI): the stream is walked
// again up to it. Extra SOIs right where the walk began are left out too.
struct LocatedStream {
    std::int32_t soi = -1;  // -1: none at all
    WalkedStream walk;
    std::int32_t cut = -1;     // -1: the stream's bytes are not split
    std::int32_t resume = -1;
    bool cutAtSoi = false;     // walked up to an SOI inside a segment (above)
    bool cutExtraSoi = false;  // what is left out is the walk's extra SOIs
    std::uint8_t cutCode = 0;  // the code of the segment at cut, 0 for bytes that are no marker
};
// `wrapped`: the stream needs no quantization table of its own.
LocatedStream LocateStream(Image image, std::int64_t from, StreamView view, std::int64_t headerSpan,
                           bool wrapped);

// What a walked stream gives: the status, and where what it speaks of lies
// (the segment at fault; for a file cut short before its first scan, the
// image's end with code 0); the output copies the stream up to walk.end.
// `wrapped` gives the bitmap-wrapped rules (a DHT without a scan still
// converts; the stream carries no DQT of its own).
struct Verdict {
    Status status = Status::NoStream;
    SegmentAt where;
    FaultAt fault;  // for BadSegment and DamagedTail: what is wrong there
    // Where the output's copy of the stream ends: walk.end, or for a stream
    // cut short the end of its last whole segment or scan data, without the
    // fill bytes (0xFF, or a long run of 0x00) that follow it.
    std::int32_t end = -1;
};
Verdict JudgeStream(Image image, StreamView view, const LocatedStream &stream, bool wrapped);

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
// past its SOI (LocateStream, from the file's start); its SOS and end are
// walked from there. The second stream is the one located from the first
// SOI at or after the first stream's end (the first stream's walk reached
// its EOI or the next SOI); with none, the first stream stands for it.
// `pictures` counts the file's streams: 0 with no SOI, 2 when a second
// stream's SOI follows the first stream (found when secondImage is set, or
// when countPictures asks for it), else 1.
struct VokStream {
    std::int32_t soi = -1;
    std::int32_t start = -1;  // 20 bytes past the stream's SOI
    std::int32_t cut = -1;    // the bytes from cut to resume are left out (-1: none)
    std::int32_t resume = -1;
    std::int32_t sos = -1;
    std::int32_t end = -1;
    Verdict verdict;
    FrameHeader frame;
    int pictures = 0;
};
VokStream LocateVokStream(Image image, bool secondImage, bool countPictures = false);

// A conversion that can be made: the output is JfifHeaderSegment, the view
// from start to sos, StandardHuffmanSegment, the view from sos to end; with
// the view from cut to resume left out (cut == resume: nothing), which lies
// in front of sos.
struct VokPlan {
    std::size_t start, sos, end;
    std::uint64_t outSize;
    bool cutShort;
    std::size_t cut, resume;
};
// Nothing when the image is not a marker-shifted file or its stream does not
// convert, or its output would be larger than `limit` (the largest block; a
// test may give a smaller one); *status (when given) says which, or whether
// the plan is cut short.
std::optional<VokPlan> PlanVokConversion(Image image, bool secondImage, Status *status = nullptr,
                                         std::uint64_t limit = kMaxBlockSize);
// The same from a stream LocateVokStream gave.
std::optional<VokPlan> PlanVokConversion(const VokStream &stream, Status *status = nullptr,
                                         std::uint64_t limit = kMaxBlockSize);
// Fills out, which holds exactly plan.outSize bytes.
void WriteVokConversion(Image image, const VokPlan &plan, std::span<std::uint8_t> out);

// ---- Bitmap-wrapped files ("BM" ... "JPEG" at 30) --------------------------

bool IsPicHeader(Image image);

// Offsets in the image; -1 for absent. The SOI is the one LocateStream takes
// from the file's start; DHT, SOS and end are walked from just past it.
struct PicStream {
    std::int32_t soi = -1;
    std::int32_t cut = -1;  // the bytes from cut to resume are left out (-1: none)
    std::int32_t resume = -1;
    std::int32_t dht = -1;
    std::int32_t sos = -1;
    std::int32_t end = -1;
    Verdict verdict;
    FrameHeader frame;
};
PicStream LocatePicStream(Image image);

// A conversion that can be made: the image from soi to insert, the inserted
// tables (PicQuantSegmentA when the stream has a DHT; PicQuantSegmentB and
// StandardHuffmanSegment when not), the image from insert to end; with the
// image from cut to resume left out (cut == resume: nothing), which lies
// wholly before or after insert.
struct PicPlan {
    std::size_t soi, insert, end;
    bool hasDht;
    std::uint64_t outSize;
    bool cutShort;
    std::size_t cut, resume;
};
// Nothing when the image is not a wrapped file or its stream does not
// convert, or its output would be larger than `limit`; *status (when given)
// says which, or whether the plan is cut short.
std::optional<PicPlan> PlanPicConversion(Image image, Status *status = nullptr,
                                         std::uint64_t limit = kMaxBlockSize);
// The same from a stream LocatePicStream gave.
std::optional<PicPlan> PlanPicConversion(const PicStream &stream, Status *status = nullptr,
                                         std::uint64_t limit = kMaxBlockSize);
void WritePicConversion(Image image, const PicPlan &plan, std::span<std::uint8_t> out);

// The image-flags value of a converted stream: from the code byte 11 bytes
// after its first FF E1, or 0 when there is none or that byte lies outside.
std::uint32_t PicImageFlags(std::span<const std::uint8_t> output);

// ---- What the conversion would take (facts.cpp) ----------------------------
//
// The facts of the stream ConvertKnownJpegImage takes from an image, from the
// same location and plan the conversion makes: ReadKnownJpegHeader's answer.
enum class Variant : int { None = 0, Vok = 1, Pic = 2 };

struct StreamFacts {
    Status status = Status::NotVariant;
    Variant variant = Variant::None;
    int pictures = 0;
    FrameHeader frame;
    std::uint64_t outputSize = 0;  // 0 when refused
    std::int32_t streamStart = -1;  // the stream's SOI
    std::int32_t streamEnd = -1;    // just past the last byte taken
    SegmentAt where;
    FaultAt fault;                   // what is wrong there (BadSegment, MissingHeader, DamagedTail)
    std::int32_t leftOutFrom = -1;   // the bytes the output leaves out (DamagedMetadata)
    std::int32_t leftOutTo = -1;
};
StreamFacts ReadStreamFacts(Image image, bool secondImage);

// The status's text with where it is, zero-ended in out (cut to fit);
// returns the length written without the zero.
std::size_t DescribeFacts(const StreamFacts &facts, std::span<char> out);

}  // namespace veska::jpegvariants
