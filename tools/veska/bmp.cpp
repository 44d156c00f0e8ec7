// BMP files and the library's packed bitmaps. A BMP file is a 14-byte file
// header ("BM", file size, pixel offset), an info header, a colour table and
// the pixel rows; the packed bitmap the library takes is the 40-byte info
// header, a colour table of exactly 1024 bytes for 8 bits per pixel or fewer,
// and the rows, in one block.
#include <algorithm>
#include <cstring>

#include "veska.h"

namespace veska::tool {
namespace {

constexpr std::uint64_t kFileHeader = 14;
constexpr std::uint64_t kInfoHeader = 40;
// Room for 256 entries of 4 bytes, kept at full size even when a picture uses fewer colours.
constexpr std::uint64_t kPackedTable = 1024;

// Little-endian, with no bounds check: the caller must know that at + 3 lies inside the span. The
// top byte is widened before its shift because bytes promote to signed int, where a value of 0x80
// or more would land in the sign bit.
std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
void Put32(Bytes &bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Padded row length of a bitmap row, in bytes.
std::uint64_t Stride(std::int32_t width, int bits) {
    // Rounds the row's bits up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31)
    // / 32 gives 4 words, so 16 bytes. The width must not be negative, since the cast would make
    // it enormous.
    return (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 31) / 32 * 4;
}

// Colour table entries a header implies.
std::uint64_t TableEntries(int bits, std::uint32_t colorsUsed) {
    if (bits > 8) return 0;
    // A count of zero means the full table, such as 16 entries at 4 bits. A nonzero count is
    // returned unchecked, so callers apply the limit of 256 themselves.
    return colorsUsed != 0 ? colorsUsed : 1u << bits;
}

// Filled in by Parse as it goes; complete only when the returned header has an empty problem.
struct Layout {
    std::uint64_t infoSize = 0;
    std::uint64_t tableBytes = 0;  // of the file's table that lies before the pixels
    std::uint64_t pixelOffset = 0;
    std::uint64_t pixelBytes = 0;
};

std::string CompressionName(std::uint32_t compression) {
    switch (compression) {
        case 1: return "RLE8";
        case 2: return "RLE4";
        case 3: return "bit fields";
        case 4: return "JPEG";
        case 5: return "PNG";
        case 6: return "alpha bit fields";
        default: return "method " + std::to_string(compression);
    }
}

// Stops at the first problem found and describes it in the header; an empty problem means that
// both the header and the layout can be used.
BmpHeader Parse(std::span<const std::uint8_t> file, Layout &layout) {
    BmpHeader header;
    const std::uint64_t size = file.size();
    if (size < kFileHeader + 16 || file[0] != 'B' || file[1] != 'M') {
        header.problem = "is not a BMP file (too short, or no \"BM\" at its start)";
        return header;
    }
    layout.infoSize = Read32(file, 14);
    // Tested before the minimum of 40, which would otherwise report this header as damaged.
    if (layout.infoSize == 12) {
        header.problem = "has the old 12-byte OS/2 bitmap header; only Windows bitmaps are taken";
        return header;
    }
    // Once this passes, the file has at least 54 bytes, so the fixed-offset reads below, the last
    // ending at byte 49, stay inside it.
    if (layout.infoSize < kInfoHeader || kFileHeader + layout.infoSize > size) {
        header.problem = "has a damaged bitmap header";
        return header;
    }
    header.width = static_cast<std::int32_t>(Read32(file, 18));
    header.height = static_cast<std::int32_t>(Read32(file, 22));
    header.bits = Read16(file, 28);
    header.compression = Read32(file, 30);
    const std::uint32_t colorsUsed = Read32(file, 46);
    if (header.compression == 0x4745504A) {  // "JPEG": the bitmap-wrapped variant
        header.problem = "is a bitmap-wrapped JPEG, not a picture of pixels (veska convert turns it into a JPEG file)";
    } else if (header.compression != 0) {
        header.problem = "is compressed (" + CompressionName(header.compression) +
                         "); only uncompressed bitmaps are taken";
    } else if (header.height < 0) {
        header.problem = "is stored top-down; only bottom-up bitmaps are taken";
    } else if (header.width <= 0 || header.height == 0) {
        header.problem = "has no pixels (" + std::to_string(header.width) + "x" + std::to_string(header.height) + ")";
    } else if (header.bits != 1 && header.bits != 4 && header.bits != 8 && header.bits != 16 &&
               header.bits != 24 && header.bits != 32) {
        header.problem = "has " + std::to_string(header.bits) + " bits per pixel, which no bitmap has";
    } else if (TableEntries(header.bits, colorsUsed) > 256) {
        // The limit keeps the table within 1024 bytes, so PackedFromBmp can copy it into its fixed
        // space. Above 8 bits the count is ignored and any value passes.
        header.problem = "has a colour table of " + std::to_string(colorsUsed) + " entries (256 at most)";
    }
    // From here on width and height are positive and the depth is a known one, as Stride and the
    // size calculation need.
    if (!header.problem.empty()) return header;

    const std::uint64_t tableStart = kFileHeader + layout.infoSize;
    layout.pixelOffset = Read32(file, 10);
    // Both bounds matter to the unsigned subtractions below, which would wrap round if the offset
    // lay before the table or past the end.
    if (layout.pixelOffset < tableStart || layout.pixelOffset > size) {
        header.problem = "has a damaged file header (its pixels would start at byte " +
                         std::to_string(layout.pixelOffset) + ")";
        return header;
    }
    // Some writers leave out the unused end of the table; the pixel offset
    // says where it stops.
    layout.tableBytes = std::min(TableEntries(header.bits, colorsUsed) * 4, layout.pixelOffset - tableStart);
    // Fits 64 bits even at the extreme: 32 bits per pixel with both sides 2^31 - 1 gives 2^64 -
    // 2^34 + 4.
    layout.pixelBytes = Stride(header.width, header.bits) * static_cast<std::uint64_t>(header.height);
    // Compared with the bytes left rather than by adding the offset, as that sum could overflow.
    if (layout.pixelBytes > size - layout.pixelOffset) {
        header.problem = "is cut short: its pixels need " + std::to_string(layout.pixelBytes) +
                         " bytes, " + std::to_string(size - layout.pixelOffset) + " are there";
    } else if (kInfoHeader + kPackedTable + layout.pixelBytes > kLargestInput) {
        header.problem = "is too large for the library (2 GiB)";
    }
    return header;
}

}  // namespace

// A bad file is reported through the header's problem, where PackedFromBmp throws.
BmpHeader ReadBmpHeader(std::span<const std::uint8_t> file) {
    Layout layout;
    return Parse(file, layout);
}

Bytes PackedFromBmp(std::span<const std::uint8_t> file, const std::string &name) {
    Layout layout;
    const BmpHeader header = Parse(file, layout);
    if (!header.problem.empty()) throw FileError(name, header.problem);
    const std::uint64_t table = header.bits <= 8 ? kPackedTable : 0;
    // The first 40 bytes of a longer header are the same fields; the rest
    // (masks, colour space) has no place in the packed layout.
    Bytes packed(file.begin() + kFileHeader, file.begin() + kFileHeader + kInfoHeader);
    // The zero fill leaves table entries the file doesn't supply black: 16 entries fill 64 bytes
    // and the other 960 stay zero.
    packed.resize(kInfoHeader + table + layout.pixelBytes, 0);
    // A longer header's own size, say 124, was copied along with its first 40 bytes and would no
    // longer be true.
    Put32(packed, 0, kInfoHeader);
    // Uncompressed files may leave this field zero, so the computed size replaces it.
    Put32(packed, 20, static_cast<std::uint32_t>(layout.pixelBytes));
    if (table != 0)
        std::memcpy(packed.data() + kInfoHeader, file.data() + kFileHeader + layout.infoSize, layout.tableBytes);
    // Starts at the file's stated offset, so any gap between table and pixels is dropped.
    std::memcpy(packed.data() + kInfoHeader + table, file.data() + layout.pixelOffset, layout.pixelBytes);
    return packed;
}

// Expects a complete packed bitmap with sizes that aren't negative, and checks neither.
Bytes BmpFromPacked(std::span<const std::uint8_t> packed) {
    const auto width = static_cast<std::int32_t>(Read32(packed, 4));
    const auto height = static_cast<std::int32_t>(Read32(packed, 8));
    const int bits = Read16(packed, 14);
    // The cap keeps the table copy inside the packed block's 1024 bytes.
    const std::uint64_t entries = std::min<std::uint64_t>(TableEntries(bits, Read32(packed, 32)), 256);
    const std::uint64_t table = bits <= 8 ? kPackedTable : 0;
    const std::uint64_t pixels = Stride(width, bits) * static_cast<std::uint64_t>(height);
    // Only the entries in use are written, so a 4-bit picture with a zero count has its pixels at
    // 14 + 40 + 64 = 118.
    const std::uint64_t offset = kFileHeader + kInfoHeader + entries * 4;
    Bytes file(offset + pixels, 0);
    file[0] = 'B';
    file[1] = 'M';
    Put32(file, 2, static_cast<std::uint32_t>(file.size()));
    Put32(file, 10, static_cast<std::uint32_t>(offset));
    std::memcpy(file.data() + kFileHeader, packed.data(), kInfoHeader);
    std::memcpy(file.data() + kFileHeader + kInfoHeader, packed.data() + kInfoHeader, entries * 4);
    // The source skips the whole 1024-byte table, while the destination follows the shortened one.
    std::memcpy(file.data() + offset, packed.data() + kInfoHeader + table, pixels);
    return file;
}

// Reads the block twice: first the header alone, to work out the full size, then that many bytes.
// If either read yields nothing, so does the function.
std::optional<Bytes> PackedFromBlock(VESKA_HGLOBAL block) {
    const auto head = BlockBytes(block, kInfoHeader);
    if (!head) return std::nullopt;
    const auto width = static_cast<std::int32_t>(Read32(*head, 4));
    const auto height = static_cast<std::int32_t>(Read32(*head, 8));
    const int bits = Read16(*head, 14);
    if (width < 0 || height < 0) return std::nullopt;
    // An 8-bit picture of 5x3 needs 40 + 1024 + 8 * 3 = 1088 bytes.
    const std::uint64_t size = kInfoHeader + (bits <= 8 ? kPackedTable : 0) +
                               Stride(width, bits) * static_cast<std::uint64_t>(height);
    return BlockBytes(block, size);
}

}  // namespace veska::tool
