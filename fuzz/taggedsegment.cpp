// FindMarkerPosition and GetMarker on any bytes, and the cores that decide
// what an update keeps: the first two bytes of the input are the code (low
// byte first), the rest is the file image, copied to a heap block of exactly
// its size. The data goes into a destination of exactly the reported length,
// so that any read past the image or write past the destination trips
// AddressSanitizer. Checked:
//  - the copy equals the bytes behind the segment's head, the segment lies
//    whole in the image, and no other whole head begins inside it: no lookup
//    returns bytes of two segments;
//  - GetMarker one byte further on, where no head stands, copies and reports
//    nothing;
//  - RemoveSegments cut from the segment found: what remains is the image
//    less at least that segment, and holds no segment of the code;
//  - RemoveTornBytes: every segment of the image keeps its bytes, nothing
//    torn is left but inside the bytes of one of them, and HoldsTornBytes (on
//    the whole image and on its last kTailReach bytes) says whether anything
//    went; a segment of the code appended behind what is left is a segment,
//    so the lookup finds it or one before it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "levels.h"
#include "veska32.h"
#include "taggedsegment/segment.h"

namespace {

namespace ts = veska::taggedsegment;

int LengthAt(const std::uint8_t *b, std::size_t i) { return static_cast<std::int16_t>(b[i + 2] | (b[i + 3] << 8)); }

bool WholeHeadAt(const std::uint8_t *b, std::size_t size, std::size_t i) {
    return i + 8 <= size && b[i + 4] == 0xAB && b[i + 5] == 0x94 && b[i + 6] == 0x28 && b[i + 7] == 0x47 &&
           LengthAt(b, i) >= 6 && i + static_cast<std::size_t>(LengthAt(b, i)) + 2 <= size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    veska::fuzz::CapLevelFromInput(data, size);
    const int code = data[0] | (data[1] << 8);
    const std::size_t length = size - 2;
    std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[length]);
    if (length > 0) std::memcpy(image.get(), data + 2, length);
    const std::span<const std::uint8_t> bytes(image.get(), length);

    // What is torn, and what an append behind what is left would give.
    std::vector<std::uint8_t> cleaned(bytes.begin(), bytes.end());
    cleaned.resize(static_cast<std::size_t>(ts::RemoveTornBytes(cleaned, static_cast<std::uint32_t>(code))));
    const bool changed = cleaned.size() != length;
    if (ts::HoldsTornBytes(bytes, static_cast<std::uint32_t>(code)) != changed) std::abort();
    {
        // Every segment of the image keeps its bytes: each stands in what is
        // left, in the same order and none overlapping another, so each is
        // searched for behind the one before.
        std::size_t searchFrom = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (!ts::IsSegmentAt(bytes, static_cast<std::int64_t>(i))) continue;
            const std::size_t end = i + static_cast<std::size_t>(LengthAt(image.get(), i)) + 2;
            const auto at = std::search(cleaned.begin() + static_cast<std::ptrdiff_t>(searchFrom), cleaned.end(),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
            if (at == cleaned.end()) std::abort();
            searchFrom = static_cast<std::size_t>(at - cleaned.begin()) + end - i;
        }
        // A torn head left must lie inside a whole head whose bytes were a
        // segment of the image (bytes may repeat, so any such place will do).
        if (const auto torn = ts::FindTornSegment(cleaned)) {
            bool inside = false;
            for (std::size_t h = 0; h < *torn && !inside; ++h) {
                if (!ts::IsWholeHeadAt(cleaned, static_cast<std::int64_t>(h))) continue;
                const std::size_t end = h + static_cast<std::size_t>(LengthAt(cleaned.data(), h)) + 2;
                if (end <= *torn) continue;
                for (std::size_t i = 0; i + (end - h) <= length && !inside; ++i)
                    inside = std::equal(cleaned.begin() + static_cast<std::ptrdiff_t>(h),
                                        cleaned.begin() + static_cast<std::ptrdiff_t>(end),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(i)) &&
                             ts::IsSegmentAt(bytes, static_cast<std::int64_t>(i));
            }
            if (!inside) std::abort();
        }
    }
    if (length > ts::kTailReach &&
        ts::HoldsTornBytes(bytes.last(ts::kTailReach), static_cast<std::uint32_t>(code)) != changed)
        std::abort();
    {
        std::vector<std::uint8_t> appended = cleaned;
        const auto head = ts::SegmentHead(static_cast<std::uint32_t>(code), 3);
        appended.insert(appended.end(), head.begin(), head.end());
        appended.insert(appended.end(), {0x01, 0x02, 0x03});
        const std::int64_t at = static_cast<std::int64_t>(cleaned.size());
        if (!ts::IsSegmentAt(appended, at)) std::abort();
        const auto found = ts::FindSegment(appended, static_cast<std::uint32_t>(code));
        if (!found || found->offset > at) std::abort();
    }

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
    for (std::size_t i = static_cast<std::size_t>(offset) + 1; i < segmentEnd; ++i)
        if (WholeHeadAt(image.get(), length, i)) std::abort();  // bytes of another segment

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

    std::vector<std::uint8_t> work(bytes.begin(), bytes.end());
    const ts::Kept kept = ts::RemoveSegments(work, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(code));
    if (kept.headEnd > kept.tailBegin || kept.tailBegin > length) std::abort();
    const std::uint64_t left = kept.headEnd + (length - kept.tailBegin);
    if (left > length - (segmentEnd - static_cast<std::uint64_t>(offset))) std::abort();
    std::vector<std::uint8_t> rest(work.begin(), work.begin() + kept.headEnd);
    rest.insert(rest.end(), work.begin() + kept.tailBegin, work.end());
    if (ts::FindSegment(rest, static_cast<std::uint32_t>(code))) std::abort();
    return 0;
}
