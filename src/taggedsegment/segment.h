// Tagged segments: the library's own segment for host data in JPEG files.
//
// Layout (every multi-byte field little-endian, unlike JPEG's own lengths):
//   +0  2  marker code chosen by the host, low byte first
//   +2  2  length L, signed 16-bit: data length + 6 (length field, tag, data)
//   +4  4  SEGMENT_TAG, the bytes AB 94 28 47
//   +8     L - 6 bytes of data
// The whole segment takes L + 2 bytes. The cores here work on byte images in
// memory of at most kMaxBlockSize bytes (the export shells see to that:
// CallerBytes, and the file size checked before a file is read); the export
// shells (exports.cpp, update.cpp) do the files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/limits.h"

namespace veska::taggedsegment {

inline constexpr std::int32_t kHeadSize = 8;
inline constexpr std::int32_t kMinLengthField = 6;
inline constexpr std::int32_t kMaxDataLength = veska::kMaxSegmentData;
static_assert(kMaxDataLength == 32767 - kMinLengthField);
// A segment counts as being at the end when no more than this many bytes
// follow it.
inline constexpr std::int32_t kAtEndSlack = 4;

// The signed length field of the segment whose first byte is `segment`.
inline std::int16_t LengthField(const std::uint8_t *segment) {
    return static_cast<std::int16_t>(segment[2] | (segment[3] << 8));
}

// What counts, in an image, as what:
//  - a head: 8 bytes at an offset with SEGMENT_TAG at +4 and a length field
//    L of 6 to 32767, whatever the code;
//  - a whole head: a head whose L + 2 bytes lie inside the image;
//  - a segment: a whole head inside whose bytes no other whole head begins.
//    Two segments never share a byte. Where a whole head begins inside
//    another, the later one counts: that is what an append left behind an
//    interrupted one makes (the torn one's length reaches over the bytes
//    that followed it), so the earlier one is taken for torn, never for a
//    segment whose data holds the later one.
//  - a torn segment: a head whose length runs past the end of the image, as
//    an interrupted append leaves one, which does not lie inside a
//    segment's bytes (there it is that segment's data: an append goes behind
//    every segment, never into one), and behind whose 8 bytes no FF D9
//    stands that lies in no whole head's bytes (that may end a picture whose
//    own bytes, a comment's text say, look like a head: an append goes
//    behind the picture, and behind an interrupted one stand only its own
//    data and later appends);
//  - a torn head: the 1 to 7 bytes an append leaves when it ends inside its
//    head (TornHeadLength below).
// Whether a head is whole or a segment depends only on the bytes from it to
// the end of the image, never on what lies before it.

// True when the 8 bytes at `segment` are a head. Says nothing of where the
// segment ends.
bool IsSegmentHead(const std::uint8_t *segment);

// The first head (of any code, whole or not) beginning in [from, to), or
// `to` when none does.
std::uint64_t FirstHeadIn(std::span<const std::uint8_t> image, std::uint64_t from, std::uint64_t to);

// True when a whole head of any code begins at `offset`.
bool IsWholeHeadAt(std::span<const std::uint8_t> image, std::int64_t offset);

// True when a segment of any code begins at `offset`.
bool IsSegmentAt(std::span<const std::uint8_t> image, std::int64_t offset);

struct Found {
    std::int32_t offset;
    bool atEnd;
    std::int16_t dataLength;
};

// The first segment with the low 16 bits of `code`: what the lookup
// reports. Its bytes hold no other whole head, so what it reports is never
// partly another segment's.
std::optional<Found> FindSegment(std::span<const std::uint8_t> image, std::uint32_t code);

// Copies the data of the segment at `segment` into `destination` and returns
// the data length (L - 6). A length field below 6 is no segment: nothing is
// copied and the data length is 0.
std::int16_t CopySegmentData(const std::uint8_t *segment, std::uint8_t *destination);

// The 8-byte head of a new segment carrying `dataLength` (0..32761) bytes.
std::array<std::uint8_t, kHeadSize> SegmentHead(std::uint32_t code, std::int32_t dataLength);

// ---- What goes before an append -------------------------------------------
//
// Every update ends by appending its segment to the image it keeps. Before
// that, the torn bytes interrupted appends left at the end go, so that no
// head can reach over the new segment:
//  1. every torn segment, whatever its code, the first one first, each from
//     its head up to the next whole head behind it (or the end), until none
//     is left; the segments the image held before the first cut keep their
//     bytes (a head inside one stays its data, even where bytes a cut brought
//     together make a whole head inside it, so that it counts no longer);
//  2. then a torn head of the call's own code, if the image ends in one.
// Nothing else is removed: a byte that could be the picture's own or a
// segment's stays.

// A torn segment can begin only in the last kTornReach bytes: a length
// field of at most 32767 from further back ends inside the image. The
// segment it may lie inside begins at most kTornReach bytes before it.
inline constexpr std::uint64_t kTornReach = 32767 + 2;
// The last bytes of an image that decide whether anything in it is torn.
inline constexpr std::uint64_t kTailReach = 2 * kTornReach;

// The offset of the first torn segment of any code, if any. After
// RemoveTornBytes none is left but inside the bytes of a segment the image
// held before it.
std::optional<std::uint32_t> FindTornSegment(std::span<const std::uint8_t> image);

// The length of the torn head of `code` the image ends in, 1 to 7, or 0.
// The last k bytes are one when all of these hold:
//  - they are the first k bytes of a head of the code: its two code bytes,
//    low first; then the low byte of a length field (any value: the high
//    byte that would follow is unknown); then, from k = 4 on, a length field
//    of 6 to 32767 (an interrupted append may have carried any length, not
//    only the one this call writes); then the first bytes of the tag;
//  - they follow an end behind which the library appends: an FF D9 (the end
//    of a JPEG stream) or the last byte of a segment;
//  - no whole head reaches into them (they are no segment's data);
//  - no FF D9 ends inside them: not the image's last two bytes, nor two of
//    them, nor the last byte in front of them and their first (that may be
//    the end of a picture, and it keeps the heads in front of it from being
//    torn segments: cutting it would leave torn segments behind).
// The longest such tail counts. A tail that is not provably a torn head of
// this code (a partial head of another code, one behind bytes of unknown
// origin, a lone byte at the end of a cut-short picture) stays.
std::int32_t TornHeadLength(std::span<const std::uint8_t> image, std::uint32_t code);

// True when steps 1 or 2 above would change the image. Looks only at the
// last kTailReach bytes, so a caller may pass just those.
bool HoldsTornBytes(std::span<const std::uint8_t> image, std::uint32_t code);

// Steps 1 and 2 on the image in place; its new size.
std::uint64_t RemoveTornBytes(std::span<std::uint8_t> image, std::uint32_t code);

// Where the torn bytes steps 1 and 2 remove are the end of the image alone
// (nothing behind them stays): the length of what stays, which a file can
// be cut to in place. Nothing where some stay behind torn ones, or where
// nothing is torn. May throw std::bad_alloc.
std::optional<std::uint64_t> TornTailStart(std::span<const std::uint8_t> image, std::uint32_t code);

// A run of bytes [begin, end) of an image.
struct Piece {
    std::uint32_t begin;
    std::uint32_t end;
    friend bool operator==(const Piece &, const Piece &) = default;
};

// The image without the segment at `offset` (whatever its code) and then
// without every segment of `code`, each found by searching the shortened
// image from its start again: bytes brought together by a cut can form a
// segment that goes in turn, and a head that was no segment can become one
// once what began inside it is cut. Works in place: what remains is
// image[0, headEnd) followed by image[tailBegin, size). Requires
// IsSegmentAt(image, offset).
struct Kept {
    std::uint32_t headEnd;
    std::uint32_t tailBegin;
};
Kept RemoveSegments(std::span<std::uint8_t> image, std::uint32_t offset, std::uint32_t code);

// Everything an update decides about the bytes of the file, given its whole
// image (changed in place): what goes in front of the new segment, as runs
// of the image in order; nothing when the offset is refused.
//  - offset >= 0 must hold a segment, with `truncate` one that ends within
//    kAtEndSlack bytes of the end (what the lookup reports): the image up to
//    the offset stays; without `truncate`, RemoveSegments;
//  - a negative offset keeps the whole image;
// and in every case RemoveTornBytes on what is kept. May throw
// std::bad_alloc.
std::optional<std::vector<Piece>> PlanRewrite(std::span<std::uint8_t> image, std::int64_t offset, bool truncate,
                                              std::uint32_t code);

}  // namespace veska::taggedsegment
