// FindMarkerPosition and GetMarker on any bytes: the first two bytes of the
// input are the code (low byte first), the rest is the file image, copied to
// a heap block of exactly its size. The data goes into a destination of
// exactly the reported length, so that any read past the image or write past
// the destination trips AddressSanitizer. The copy must equal the bytes
// behind the segment's head, and the segment must lie whole in the image.
// The segment found is then cut out by the rewrite's core, whose runs must
// lie in the image, in order, and add up to no more than the image less the
// segment. GetMarker one byte further on, where no head stands, must copy and
// report nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "veska32.h"
#include "taggedsegment/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const int code = data[0] | (data[1] << 8);
    const std::size_t length = size - 2;
    std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[length]);
    if (length > 0) std::memcpy(image.get(), data + 2, length);

    int atEnd = 7;
    short dataLength = 7;
    const int offset = FindMarkerPosition(image.get(), static_cast<int>(length), code, &atEnd, &dataLength);
    if (offset < 0) {
        if (offset != -1 || atEnd != 7 || dataLength != 7) std::abort();
        return 0;
    }
    const std::uint64_t segmentEnd = static_cast<std::uint64_t>(offset) + 8 + static_cast<std::uint64_t>(dataLength);
    if (dataLength < 0 || segmentEnd > length || (atEnd != 0 && atEnd != 1) ||
        (atEnd == 1) != (segmentEnd + 4 >= length) || image[offset] != data[0] || image[offset + 1] != data[1])
        std::abort();

    std::unique_ptr<std::uint8_t[]> destination(new std::uint8_t[static_cast<std::size_t>(dataLength)]);
    short copied = -1;
    if (GetMarker(offset, image.get(), destination.get(), &copied) != 1 || copied != dataLength) std::abort();
    if (dataLength > 0 && std::memcmp(destination.get(), image.get() + offset + 8, dataLength) != 0) std::abort();

    // One byte on there is a head only where the tag and a length field of 6
    // or more say so; anywhere else GetMarker copies nothing and reports
    // nothing.
    if (static_cast<std::size_t>(offset) + 1 + 8 <= length) {
        const std::uint8_t *at = image.get() + offset + 1;
        const int field = static_cast<std::int16_t>(at[2] | (at[3] << 8));
        const bool head = at[4] == 0xAB && at[5] == 0x94 && at[6] == 0x28 && at[7] == 0x47 && field >= 6;
        if (!head) {
            std::uint8_t untouched[1] = {0x5A};
            short kept = 77;
            if (GetMarker(offset + 1, image.get(), untouched, &kept) != 0 || kept != 77 || untouched[0] != 0x5A)
                std::abort();
        }
    }

    const auto pieces = veska::taggedsegment::KeptPieces({image.get(), length}, static_cast<std::uint32_t>(offset),
                                                         static_cast<std::uint32_t>(code));
    std::uint64_t kept = 0;
    std::uint32_t last = 0;
    for (const auto &piece : pieces) {
        if (piece.begin < last || piece.begin >= piece.end || piece.end > length) std::abort();
        kept += piece.end - piece.begin;
        last = piece.end;
    }
    if (kept > length - (segmentEnd - static_cast<std::uint64_t>(offset))) std::abort();
    return 0;
}
