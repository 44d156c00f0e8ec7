/*
 * Builds packed bitmaps from BMP files or from a seeded generator, and turns them back into
 * colours for comparison. Both builders lay out a 40-byte header, a 1024-byte colour table at 8
 * bits or fewer, then rows padded to four bytes. The reading side finds pixels through PixelOffset
 * and Stride alone, so a change of layout must reach those two and both builders together.
 * PackedFromBmp and ColoursOf report input they reject as a failure of the current test, then
 * return a result without pixels.
 */
#include "support/bitmap_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace veska::test {

namespace {

// Header fields are little-endian, whatever the host's byte order.
std::uint32_t Get32(const Bytes &b, std::size_t at) {
    // The top byte is widened first because a byte of 0x80 or more, shifted by 24 as an int, would
    // run into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::uint16_t Get16(const Bytes &b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

void Put32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Input under 40 bytes gives all zeros; ColoursOf then fails it as too short, since bit count 0
// puts the pixels at 1064.
BitmapHeader ReadHeader(const Bytes &packed) {
    BitmapHeader h;
    if (packed.size() < 40) return h;
    h.width = static_cast<std::int32_t>(Get32(packed, 4));
    h.height = static_cast<std::int32_t>(Get32(packed, 8));
    h.bitCount = Get16(packed, 14);
    h.sizeImage = Get32(packed, 20);
    return h;
}

std::uint64_t Stride(std::int64_t width, int bitCount) {
    // Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31)
    // / 32 = 4 words, 16 bytes.
    return (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
}

std::size_t PixelOffset(int bitCount) { return bitCount <= 8 ? 1064 : 40; }

Bytes PackedFromBmp(const Bytes &file) {
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') {
        ADD_FAILURE() << "not a BMP file";
        return {};
    }
    const std::uint32_t pixelsAt = Get32(file, 10);
    const std::uint32_t infoSize = Get32(file, 14);
    Bytes header(file.begin() + 14, file.begin() + 54);
    BitmapHeader h = ReadHeader(header);
    if (Get32(header, 16) != 0) {
        ADD_FAILURE() << "compressed BMP file";
        return {};
    }
    const bool topDown = h.height < 0;
    const std::int32_t height = topDown ? -h.height : h.height;
    Put32(header, 0, 40);
    Put32(header, 8, static_cast<std::uint32_t>(height));
    Bytes packed = header;
    if (h.bitCount <= 8) {
        std::uint32_t entries = Get32(header, 32);
        // A count of zero means a full table, so 4 bits give 16 entries: 64 bytes are copied and
        // the other 960 stay zero.
        if (entries == 0) entries = 1u << h.bitCount;
        // The file's own header size counts here, as a longer info header pushes the table further
        // back.
        const std::size_t at = 14 + infoSize;
        Bytes table(1024, 0);
        std::memcpy(table.data(), file.data() + at, std::size_t{entries} * 4);
        packed.insert(packed.end(), table.begin(), table.end());
    }
    const std::size_t stride = static_cast<std::size_t>(Stride(h.width, h.bitCount));
    if (file.size() < pixelsAt + stride * height) {
        ADD_FAILURE() << "BMP file too short";
        return {};
    }
    for (std::int32_t y = 0; y < height; ++y) {
        // For a top-down file of 3 rows, y = 0 takes stored row 2, so the bottom row comes first.
        const std::int32_t from = topDown ? height - 1 - y : y;
        const auto row = file.begin() + pixelsAt + from * stride;
        packed.insert(packed.end(), row, row + stride);
    }
    return packed;
}

Bytes PackedFromFixture(const std::string &name) { return PackedFromBmp(ReadFile(Fixture(name))); }

Bytes RandomPacked(std::int32_t width, std::int32_t height, int bitCount, std::uint32_t seed,
                   std::uint8_t padding) {
    std::mt19937 rng(seed);
    const std::size_t stride = static_cast<std::size_t>(Stride(width, bitCount));
    const std::size_t offset = PixelOffset(bitCount);
    Bytes b(offset + stride * height);
    // The whole buffer is filled before the header and padding are written over it, so the colour
    // table is random too.
    for (auto &x : b) x = static_cast<std::uint8_t>(rng());
    const std::uint32_t fields[10] = {40,
                                      static_cast<std::uint32_t>(width),
                                      static_cast<std::uint32_t>(height),
                                      1u | (static_cast<std::uint32_t>(bitCount) << 16),
                                      0,
                                      static_cast<std::uint32_t>(stride * height),
                                      2835,
                                      3780,
                                      bitCount <= 8 ? 200u : 0u,
                                      7};
    for (std::size_t k = 0; k < 10; ++k) Put32(b, 4 * k, fields[k]);
    // Rounds up to whole bytes: 5 pixels of 1 bit use 1 byte of a 4-byte row, so bytes 1 to 3 get
    // the padding value and the 3 spare bits of byte 0 stay random.
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * bitCount + 7) / 8;
    for (std::int32_t y = 0; y < height; ++y)
        for (std::size_t i = rowBytes; i < stride; ++i) b[offset + y * stride + i] = padding;
    return b;
}

Colours ColoursOf(const Bytes &packed) {
    const BitmapHeader h = ReadHeader(packed);
    Colours c;
    c.width = h.width;
    c.height = h.height;
    const int bits = h.bitCount;
    const std::size_t stride = static_cast<std::size_t>(Stride(h.width, bits));
    const std::size_t offset = PixelOffset(bits);
    if (packed.size() < offset + stride * h.height) {
        ADD_FAILURE() << "packed bitmap too short";
        return c;
    }
    for (std::int32_t y = 0; y < h.height; ++y) {
        const std::uint8_t *row = packed.data() + offset + y * stride;
        for (std::int32_t x = 0; x < h.width; ++x) {
            std::uint32_t colour;
            if (bits == 24) {
                colour = row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
            } else {
                const std::size_t bit = static_cast<std::size_t>(x) * bits;
                // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x
                // = 1 by 0. At 8 bits the shift is 0.
                const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                const std::uint8_t *entry = packed.data() + 40 + 4 * index;
                colour = entry[0] | (entry[1] << 8) | (entry[2] << 16);
            }
            c.pixels.push_back(colour);
        }
    }
    return c;
}

// Looks at whole padding bytes only, not at spare bits in a row's last used byte, and expects a
// complete bitmap, as it does not check the size.
bool PaddingIsZero(const Bytes &packed) {
    const BitmapHeader h = ReadHeader(packed);
    const std::size_t stride = static_cast<std::size_t>(Stride(h.width, h.bitCount));
    const std::size_t rowBytes = (static_cast<std::size_t>(h.width) * h.bitCount + 7) / 8;
    const std::size_t offset = PixelOffset(h.bitCount);
    for (std::int32_t y = 0; y < h.height; ++y)
        for (std::size_t i = rowBytes; i < stride; ++i)
            if (packed[offset + y * stride + i] != 0) return false;
    return true;
}

}  // namespace veska::test
