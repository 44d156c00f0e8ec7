// Tagged segments: the library's own segment for host data in JPEG files.
//
// Layout (every multi-byte field little-endian, unlike JPEG's own lengths):
//   +0  2  marker code chosen by the host, low byte first
//   +2  2  length L, signed 16-bit: data length + 6 (length field, tag, data)
//   +4  4  SEGMENT_TAG, the bytes AB 94 28 47
//   +8     L - 6 bytes of data
// The whole segment takes L + 2 bytes. The cores here work on byte images in
// memory; the export shells (exports.cpp, update.cpp) do the files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/limits.h"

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

// True when a whole tagged segment of any code starts at `offset`: the tag at
// +4, a length field of at least 6, and all L + 2 bytes inside the image.
bool IsWholeSegmentAt(std::span<const std::uint8_t> image, std::int64_t offset);

struct Found {
    std::int32_t offset;
    bool atEnd;
    std::int16_t dataLength;
};

// The first whole tagged segment with the low 16 bits of `code`. A match of
// code and tag whose length field is below 6 or reaches past the end of the
// image is not a segment: the search goes on behind it.
std::optional<Found> FindWholeSegment(std::span<const std::uint8_t> image, std::uint32_t code);

// True when the 8 bytes at `segment` are a segment head: the tag at +4 and a
// length field of 6 to 32767. Says nothing of where the segment ends.
bool IsSegmentHead(const std::uint8_t *segment);

// Copies the data of the segment at `segment` into `destination` and returns
// the data length (L - 6). A length field below 6 is no segment: nothing is
// copied and the data length is 0.
std::int16_t CopySegmentData(const std::uint8_t *segment, std::uint8_t *destination);

// A torn segment: a head of the code (tag and a length field of 6 or more)
// whose length reaches past the end of the image, as an interrupted append
// leaves one. Unremoved, it would cover whatever is appended behind it. Only
// the last kTornReach bytes of an image can hold its head.
inline constexpr std::uint64_t kTornReach = 32767 + 2;
// The offset of the first torn segment of the code, if any.
std::optional<std::uint32_t> FindTornSegment(std::span<const std::uint8_t> image, std::uint32_t code);
// Removes every torn segment of the code from the image in place, each from
// its head up to the next whole tagged segment of any code or the end, the
// first one first, until none is left; returns the new size.
std::uint64_t RemoveTornSegments(std::span<std::uint8_t> image, std::uint32_t code);

// The 8-byte head of a new segment carrying `dataLength` (0..32761) bytes.
std::array<std::uint8_t, kHeadSize> SegmentHead(std::uint32_t code, std::int32_t dataLength);

// A run of bytes [begin, end) of an image.
struct Piece {
    std::uint32_t begin;
    std::uint32_t end;
    friend bool operator==(const Piece &, const Piece &) = default;
};

// The image without the whole segment at `offset` (whatever its code) and
// then without every whole tagged segment of `code`, as the runs of the
// original image that remain, in order. Removal works on the shortened
// image: bytes brought together by a cut can form a segment that is removed
// in turn, exactly as repeated searches of the shortened image from its start
// would find them. Matches that are not whole segments stay. Requires
// IsWholeSegmentAt(image, offset). May throw std::bad_alloc.
std::vector<Piece> KeptPieces(std::span<const std::uint8_t> image, std::uint32_t offset,
                              std::uint32_t code);

}  // namespace veska::taggedsegment
