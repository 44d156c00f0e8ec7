// The fixed JPEG segments the two converters insert, and the image-flags code
// table of the bitmap-wrapped format. Every table is laid out as its source
// lays it out, so it can be held against it line by line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veska::jpegvariants {

// ---- JfifHeaderSegment: SOI and a JFIF APP0, 20 bytes ---------------------
// Replaces the marker-shifted file's own SOI and the 18 header bytes after it.
inline constexpr std::array<std::uint8_t, 20> JfifHeaderSegment = {
    0xFF, 0xD8,                    // SOI
    0xFF, 0xE0,                    // APP0
    0x00, 0x10,                    // length 16
    0x4A, 0x46, 0x49, 0x46, 0x00,  // "JFIF", zero-terminated
    0x01, 0x01,                    // version 1.01
    0x01,                          // density in dots per inch
    0x00, 0x48,                    // horizontal density 72
    0x00, 0x48,                    // vertical density 72
    0x00,                          // no thumbnail: width 0
    0x00,                          //               height 0
};

// ---- StandardHuffmanSegment: one DHT with the four typical tables ----------
// The luminance and chrominance DC and AC tables of ITU-T T.81 Annex K.3
// (Tables K.3 to K.6), each as class/identifier byte, 16 code-length counts
// (codes of 1 to 16 bits) and the values in order of increasing code length.
namespace huffman {

inline constexpr std::array<std::uint8_t, 16> kDcLuminanceCounts = {
    0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 12> kDcLuminanceValues = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

inline constexpr std::array<std::uint8_t, 16> kDcChrominanceCounts = {
    0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 12> kDcChrominanceValues = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

inline constexpr std::array<std::uint8_t, 16> kAcLuminanceCounts = {
    0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
inline constexpr std::array<std::uint8_t, 162> kAcLuminanceValues = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12,
    0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08,
    0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16,
    0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
    0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,
    0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
    0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4,
    0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA,
    0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA};

inline constexpr std::array<std::uint8_t, 16> kAcChrominanceCounts = {
    0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
inline constexpr std::array<std::uint8_t, 162> kAcChrominanceValues = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21,
    0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91,
    0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34,
    0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38,
    0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78,
    0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2,
    0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9,
    0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA};

template <std::size_t N>
constexpr unsigned CountSum(const std::array<std::uint8_t, N> &counts) {
    unsigned sum = 0;
    for (std::uint8_t c : counts) sum += c;
    return sum;
}

// A table's counts must describe exactly its values.
static_assert(CountSum(kDcLuminanceCounts) == kDcLuminanceValues.size());
static_assert(CountSum(kDcChrominanceCounts) == kDcChrominanceValues.size());
static_assert(CountSum(kAcLuminanceCounts) == kAcLuminanceValues.size());
static_assert(CountSum(kAcChrominanceCounts) == kAcChrominanceValues.size());

inline constexpr std::size_t kSegmentSize = 4 + 4 * (1 + 16) + kDcLuminanceValues.size() +
                                            kDcChrominanceValues.size() +
                                            kAcLuminanceValues.size() +
                                            kAcChrominanceValues.size();

constexpr std::array<std::uint8_t, kSegmentSize> BuildSegment() {
    std::array<std::uint8_t, kSegmentSize> s{};
    std::size_t at = 0;
    auto put = [&](std::uint8_t b) { s[at++] = b; };
    put(0xFF);
    put(0xC4);
    put(static_cast<std::uint8_t>((kSegmentSize - 2) >> 8));
    put(static_cast<std::uint8_t>((kSegmentSize - 2) & 0xFF));
    auto table = [&](std::uint8_t classAndId, const auto &counts, const auto &values) {
        put(classAndId);
        for (std::uint8_t c : counts) put(c);
        for (std::uint8_t v : values) put(v);
    };
    table(0x00, kDcLuminanceCounts, kDcLuminanceValues);
    table(0x01, kDcChrominanceCounts, kDcChrominanceValues);
    table(0x10, kAcLuminanceCounts, kAcLuminanceValues);
    table(0x11, kAcChrominanceCounts, kAcChrominanceValues);
    return s;
}

}  // namespace huffman

inline constexpr std::array<std::uint8_t, huffman::kSegmentSize> StandardHuffmanSegment =
    huffman::BuildSegment();

static_assert(StandardHuffmanSegment.size() == 420);
static_assert(StandardHuffmanSegment[2] == 0x01 && StandardHuffmanSegment[3] == 0xA2,
              "DHT length 418");

// ---- PicQuantSegmentA and PicQuantSegmentB: one DQT with two tables --------
// Each table: its precision/identifier byte (8-bit, table 0 or 1), then the
// 64 values in the zigzag order a DQT segment carries them.
namespace quant {

using Table = std::array<std::uint8_t, 64>;

inline constexpr Table kA0 = {
     11,   7,   8,  10,   8,   7,  11,  10,
      9,  10,  12,  12,  11,  13,  17,  28,
     18,  17,  15,  15,  17,  35,  25,  26,
     20,  28,  41,  36,  43,  43,  40,  36,
     40,  39,  46,  51,  66,  56,  46,  48,
     62,  49,  39,  40,  57,  78,  58,  62,
     68,  70,  74,  74,  74,  44,  55,  81,
     86,  80,  71,  86,  66,  72,  74,  71};

inline constexpr Table kA1 = {
     14,  15,  15,  21,  18,  21,  41,  22,
     22,  41,  86,  57,  49,  57,  86,  86,
     86,  86,  86,  86,  86,  86,  86,  86,
     86,  86,  86,  86,  86,  86,  86,  86,
     86,  86,  86,  86,  86,  86,  86,  86,
     86,  86,  86,  86,  86,  86,  86,  86,
     86,  86,  86,  86,  86,  86,  86,  86,
     86,  86,  86,  86,  86,  86,  86,  86};

inline constexpr Table kB0 = {
     14,   9,  10,  12,  10,   8,  14,  12,
     11,  12,  15,  14,  14,  16,  21,  35,
     22,  21,  19,  19,  21,  42,  30,  32,
     25,  35,  50,  44,  53,  52,  49,  44,
     49,  48,  56,  63,  80,  68,  56,  59,
     76,  60,  48,  49,  70,  95,  70,  76,
     83,  85,  90,  91,  90,  54,  67,  98,
    105,  98,  87, 105,  80,  88,  90,  86};

inline constexpr Table kB1 = {
     20,  21,  21,  28,  24,  28,  55,  30,
     30,  55, 117,  78,  66,  78, 117, 117,
    117, 117, 117, 117, 117, 117, 117, 117,
    117, 117, 117, 117, 117, 117, 117, 117,
    117, 117, 117, 117, 117, 117, 117, 117,
    117, 117, 117, 117, 117, 117, 117, 117,
    117, 117, 117, 117, 117, 117, 117, 117,
    117, 117, 117, 117, 117, 117, 117, 117};

inline constexpr std::size_t kSegmentSize = 4 + 2 * (1 + 64);

constexpr std::array<std::uint8_t, kSegmentSize> BuildSegment(const Table &t0, const Table &t1) {
    std::array<std::uint8_t, kSegmentSize> s{};
    std::size_t at = 0;
    s[at++] = 0xFF;
    s[at++] = 0xDB;
    s[at++] = static_cast<std::uint8_t>((kSegmentSize - 2) >> 8);
    s[at++] = static_cast<std::uint8_t>((kSegmentSize - 2) & 0xFF);
    s[at++] = 0x00;
    for (std::uint8_t v : t0) s[at++] = v;
    s[at++] = 0x01;
    for (std::uint8_t v : t1) s[at++] = v;
    return s;
}

}  // namespace quant

inline constexpr std::array<std::uint8_t, quant::kSegmentSize> PicQuantSegmentA =
    quant::BuildSegment(quant::kA0, quant::kA1);
inline constexpr std::array<std::uint8_t, quant::kSegmentSize> PicQuantSegmentB =
    quant::BuildSegment(quant::kB0, quant::kB1);

static_assert(PicQuantSegmentA.size() == 134 && PicQuantSegmentB.size() == 134);
static_assert(PicQuantSegmentA[3] == 0x84, "DQT length 132");

// The bitmap-wrapped converter finds the first FF E1 anywhere in its output,
// also one that straddles an inserted segment's edge. That can only be right
// if the inserted segments hold no 0xFF besides their first byte and do not
// end in 0xFF.
template <std::size_t N>
constexpr bool OnlyLeadingFF(const std::array<std::uint8_t, N> &s) {
    for (std::size_t i = 1; i < N; ++i)
        if (s[i] == 0xFF) return false;
    return s[0] == 0xFF;
}
static_assert(OnlyLeadingFF(StandardHuffmanSegment));
static_assert(OnlyLeadingFF(PicQuantSegmentA));
static_assert(OnlyLeadingFF(PicQuantSegmentB));

// ---- Image flags -----------------------------------------------------------
// Bits 0-1: a number 0-3; bit 4 (value 16): a flag. Derived from the code byte
// of a bitmap-wrapped stream's APP1; the marker-shifted converter reports 16.
inline constexpr std::uint32_t kVokImageFlags = 16;

// The APP1 code byte, 0 to 7, and the flags it stands for; 8 to 255 give 0.
inline constexpr std::array<std::uint32_t, 8> kApp1CodeFlags = {
    // code: 0   1   2   3   4   5   6   7
            16,  0, 17,  1, 18,  2, 19,  3};

constexpr std::uint32_t ImageFlagsFromCode(std::uint8_t code) {
    return code < kApp1CodeFlags.size() ? kApp1CodeFlags[code] : 0;
}

static_assert(ImageFlagsFromCode(0) == 16 && ImageFlagsFromCode(5) == 2 &&
              ImageFlagsFromCode(7) == 3 && ImageFlagsFromCode(8) == 0);

}  // namespace veska::jpegvariants
