// The platform layer's own names for the two interface types it deals in, so
// that it and the cores need not include the exported interface. Each has
// the representation of its Windows counterpart; the export shells, which
// see both, check that (static_assert in bitmap/exports.cpp).
#pragma once

#include <cstdint>

namespace veska::platform {

// A movable memory block (HGLOBAL).
using BlockHandle = void *;

// A rectangle (RECT): four signed 32-bit values in this order.
struct Rect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

}  // namespace veska::platform
