// Marker scanning: finding a two-byte marker code in a byte image.
//
// A marker code is compared with the two bytes at an offset read as a
// little-endian word, so the JPEG marker bytes FF D8 are the code 0xD8FF.
// Scans look at every offset, odd or even, and do not parse segment
// structure: the first hit anywhere counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "markers/codes.h"

namespace veska::markers {

// Marks a tagged segment: stored little-endian as AB 94 28 47, four bytes
// after the first byte of the segment's marker code.
inline constexpr std::uint32_t SEGMENT_TAG = 0x472894AB;

// Offset of the first occurrence of the low 16 bits of `code`, or -1.
// Images are at most kMaxBlockSize (INT32_MAX) bytes long: the exports'
// edge sees to it (CallerBytes), so every offset fits the result.
std::int32_t FindMarkerCode(std::span<const std::uint8_t> image, std::uint32_t code);

// Offset of the first occurrence of the code whose four bytes at +4 hold
// SEGMENT_TAG, or -1. Only offsets up to size - 8 can be hits.
std::int32_t FindTaggedSegment(std::span<const std::uint8_t> image, std::uint32_t code);

// The same scans over a tail of the image: offsets are from the start of
// `image`, and the search begins at `from` (clamped to the image).
std::int32_t FindMarkerCodeFrom(std::span<const std::uint8_t> image, std::int64_t from,
                                std::uint32_t code);

// The first offset i >= from at which the byte `first` is followed by
// `second` or by `otherSecond`, or -1: one pass for two codes that share
// their first byte (a marker and the byte that stands for it in a shifted
// stream, say).
std::int32_t FindBytePairFrom(std::span<const std::uint8_t> image, std::int64_t from,
                              std::uint8_t first, std::uint8_t second, std::uint8_t otherSecond);

// The first offset i >= from at which a 0xFF is followed by a byte other
// than 0x00 (so never the last byte), or image.size() when there is none:
// where entropy-coded data may end. Stuffed FF 00 pairs are passed over.
std::size_t FindUnstuffedFF(std::span<const std::uint8_t> image, std::size_t from);

}  // namespace veska::markers
