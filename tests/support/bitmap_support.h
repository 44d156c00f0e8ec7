// Helpers of the bitmap tests: packed bitmaps built from BMP files as
// ImageMagick writes them, or from a seeded generator, and the colours of a
// packed bitmap, which is how results are held against ImageMagick's (it may
// write another palette order, or another bit depth, for the same picture).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace veska::test {

// The fields of a packed bitmap's header that the tests look at.
struct BitmapHeader {
    std::int32_t width = 0, height = 0;
    std::uint16_t bitCount = 0;
    std::uint32_t sizeImage = 0;
};

BitmapHeader ReadHeader(const Bytes &packed);
// Stores a 32-bit header field, little-endian as the format has it.
void Put32(Bytes &b, std::size_t at, std::uint32_t v);
std::uint64_t Stride(std::int64_t width, int bitCount);
// Header plus colour table: 1064 for 8 bits or fewer, else 40.
std::size_t PixelOffset(int bitCount);

// The packed bitmap of a BMP file: its 40-byte header (biSize set to 40, a
// top-down file turned into bottom-up rows and a positive biHeight), its
// colour table widened with zero entries to 1024 bytes for 8 bits or fewer,
// and its rows. Fails the current test and returns nothing for a file it
// cannot read.
Bytes PackedFromBmp(const Bytes &file);
Bytes PackedFromFixture(const std::string &name);

// A packed bitmap of random pixels; the padding bytes of its rows hold
// `padding`, and the header's other fields distinct values, so a result
// shows whether they were kept.
Bytes RandomPacked(std::int32_t width, std::int32_t height, int bitCount, std::uint32_t seed,
                   std::uint8_t padding = 0);

// The colour (0xRRGGBB) of every pixel, stored row by stored row, for 1, 4,
// 8 and 24 bits per pixel.
struct Colours {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    bool operator==(const Colours &) const = default;
};
Colours ColoursOf(const Bytes &packed);

// True when every padding byte of every row is zero.
bool PaddingIsZero(const Bytes &packed);

}  // namespace veska::test
