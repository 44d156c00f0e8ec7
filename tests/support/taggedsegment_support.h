// Helpers of the tagged segment tests: segments built byte by byte, files
// joined from pieces, and the pixels djpeg decodes from a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace veska::test {

// A tagged segment as stored: code (low byte first), the length field
// `lengthField` (data length + 6 unless given), the tag AB 94 28 47, data.
Bytes TaggedSegment(std::uint16_t code, const Bytes &data, std::optional<int> lengthField = std::nullopt);
// Bytes of a text, without its terminating zero.
Bytes Text(const std::string &text);
// The pieces one after another.
Bytes Join(std::initializer_list<Bytes> pieces);
// `count` bytes of a deterministic pattern that holds no 0xFF (so no code).
Bytes Filler(std::size_t count, std::uint8_t seed = 0);

// The pixels djpeg decodes from the file (as a binary PNM), or nothing
// when it fails.
std::optional<Bytes> DecodedPixels(const std::filesystem::path &path);
// The names of the files in a folder, sorted.
std::vector<std::string> FileNames(const std::filesystem::path &dir);

}  // namespace veska::test
