/*
 * Builds test images byte by byte, from single segments to joined files, and reads back what a
 * test compares: decoded pixels and sorted file names.
 */
#include "support/taggedsegment_support.h"

#include <algorithm>

namespace veska::test {

Bytes TaggedSegment(std::uint16_t code, const Bytes &data, std::optional<int> lengthField) {
    // The length counts itself, the four tag bytes and the data, but not the two code bytes:
    // "hello" gives 11, stored as 0B 00. A given value is stored unchecked as its low 16 bits, so
    // -2 becomes FE FF.
    const int length = lengthField.value_or(static_cast<int>(data.size()) + 6);
    Bytes out = {static_cast<std::uint8_t>(code),
                 static_cast<std::uint8_t>(code >> 8),
                 static_cast<std::uint8_t>(length),
                 static_cast<std::uint8_t>(length >> 8),
                 0xAB,
                 0x94,
                 0x28,
                 0x47};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes Join(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes &p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Filler(std::size_t count, std::uint8_t seed) {
    Bytes out(count);
    std::uint32_t x = 0x9E3779B9u ^ seed;
    for (auto &b : out) {
        x = x * 1664525u + 1013904223u;
        // A top byte of 255 becomes 0; the others keep their value.
        b = static_cast<std::uint8_t>((x >> 24) % 0xFF);  // never 0xFF
    }
    return out;
}

std::optional<Bytes> DecodedPixels(const std::filesystem::path &path) {
    return RunOracle({"/usr/bin/djpeg", "-pnm", UnixPath(path)});
}

std::vector<std::string> FileNames(const std::filesystem::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace veska::test
