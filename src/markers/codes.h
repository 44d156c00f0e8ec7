// JPEG marker codes: the byte after a marker's 0xFF, and the 16-bit codes the
// scans compare (the two bytes read as a little-endian word, so FF D8 is
// 0xD8FF), with the classes of markers a stream walk tells apart.
#pragma once

#include <cstdint>

namespace veska::markers {

// Marker bytes (ITU-T T.81 Table B.1).
inline constexpr std::uint8_t kSoiByte = 0xD8;
inline constexpr std::uint8_t kEoiByte = 0xD9;
inline constexpr std::uint8_t kSosByte = 0xDA;
inline constexpr std::uint8_t kDqtByte = 0xDB;
inline constexpr std::uint8_t kDhtByte = 0xC4;
inline constexpr std::uint8_t kTemByte = 0x01;

// The same markers as the scans compare them.
inline constexpr std::uint16_t kSoi = 0xD8FF;
inline constexpr std::uint16_t kEoi = 0xD9FF;
inline constexpr std::uint16_t kSos = 0xDAFF;
inline constexpr std::uint16_t kDht = 0xC4FF;
inline constexpr std::uint16_t kApp1 = 0xE1FF;

// RST0-RST7: restart markers inside entropy-coded data.
constexpr bool IsRestart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// SOF0-SOF15: C0-CF without DHT (C4), JPG (C8) and DAC (CC).
constexpr bool IsFrame(std::uint8_t code) {
    return (code & 0xF0) == 0xC0 && code != kDhtByte && code != 0xC8 && code != 0xCC;
}

// Markers without a segment: TEM, RST0-RST7, SOI and EOI.
constexpr bool StandsAlone(std::uint8_t code) {
    return code == kTemByte || (code >= 0xD0 && code <= kEoiByte);
}

}  // namespace veska::markers
