// The two size limits every subsystem keeps to, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veska {

// The largest block (and the largest image, text or bitmap) the library
// handles: sizes and lengths are 32-bit signed values at the interface, so
// nothing larger can be described to a caller.
inline constexpr std::uint64_t kMaxBlockSize = 0x7FFFFFFF;

// The caller's bytes as the cores take them: none for a null buffer or a
// length below 1. This is where an export applies the size limit to a
// caller's image, once: a length is a 32-bit signed value, so no image is
// larger than kMaxBlockSize, and the cores take that as given (their offsets
// are 32-bit signed values too).
inline std::span<const std::uint8_t> CallerBytes(const void *buffer, int length) {
    if (buffer == nullptr || length <= 0) return {};
    return {static_cast<const std::uint8_t *>(buffer), static_cast<std::size_t>(length)};
}
static_assert(static_cast<std::uint64_t>(INT32_MAX) == kMaxBlockSize);

// The most data one tagged segment carries: its signed 16-bit length field
// counts 6 bytes of its own besides the data.
inline constexpr std::int32_t kMaxSegmentData = 32767 - 6;  // 32761

}  // namespace veska
