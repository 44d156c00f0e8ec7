// Loads and stores in little-endian order, the order of a bitmap's header
// fields and of its pixel bytes, on a host of either byte order. On a
// little-endian host each is one plain move.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace veska::bitmap {

inline constexpr bool kBigEndianHost = std::endian::native == std::endian::big;

inline std::uint16_t LoadLe16(const std::uint8_t *p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (kBigEndianHost) v = __builtin_bswap16(v);
    return v;
}

inline std::uint32_t LoadLe32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (kBigEndianHost) v = __builtin_bswap32(v);
    return v;
}

inline void StoreLe32(std::uint8_t *p, std::uint32_t v) {
    if constexpr (kBigEndianHost) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

}  // namespace veska::bitmap
