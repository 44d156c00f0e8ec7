// Memory that ends where an inaccessible page begins, so that a read or a
// write even one byte past its end faults at once, in every build and under
// Wine alike (AddressSanitizer would see it only natively, and only in its
// own build). A page before it is inaccessible too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/test_support.h"

namespace veska::test {

class PageEdgeBuffer {
public:
    // `capacity` bytes, the last of them just in front of the guard page;
    // their contents are zero.
    explicit PageEdgeBuffer(std::size_t capacity);
    ~PageEdgeBuffer();
    PageEdgeBuffer(const PageEdgeBuffer &) = delete;
    PageEdgeBuffer &operator=(const PageEdgeBuffer &) = delete;

    // The last n bytes (n at most the capacity): they end at the page edge.
    std::span<std::uint8_t> Tail(std::size_t n) const { return {end_ - n, n}; }
    // The last bytes.size() bytes, holding a copy of `bytes`.
    std::span<std::uint8_t> TailWith(const Bytes &bytes) const;
    std::size_t capacity() const { return capacity_; }

private:
    std::uint8_t *mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    std::uint8_t *end_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace veska::test
