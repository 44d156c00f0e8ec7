// The two size limits every subsystem keeps to, in one place.
#pragma once

#include <cstdint>

namespace veska {

// The largest block (and the largest image, text or bitmap) the library
// handles: sizes and lengths are 32-bit signed values at the interface, so
// nothing larger can be described to a caller.
inline constexpr std::uint64_t kMaxBlockSize = 0x7FFFFFFF;

// The most data one tagged segment carries: its signed 16-bit length field
// counts 6 bytes of its own besides the data.
inline constexpr std::int32_t kMaxSegmentData = 32767 - 6;  // 32761

}  // namespace veska
