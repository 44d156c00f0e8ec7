// Export shells of the lookup: FindMarkerPosition and GetMarker.
#include <cstdint>
#include <span>

#include "veska32.h"
#include "taggedsegment/segment.h"

namespace ts = veska::taggedsegment;

extern "C" {

VESKA_API int WINAPI FindMarkerPosition(const void *buffer, int length, int code, int *outAtEnd,
                                        short *outDataLength) {
    if (buffer == nullptr || length < 0 || outAtEnd == nullptr || outDataLength == nullptr) return -1;
    const std::span<const std::uint8_t> image(static_cast<const std::uint8_t *>(buffer),
                                              static_cast<std::size_t>(length));
    const auto found = ts::FindWholeSegment(image, static_cast<std::uint32_t>(code));
    if (!found) return -1;
    *outAtEnd = found->atEnd ? 1 : 0;
    *outDataLength = found->dataLength;
    return found->offset;
}

// The offset is trusted: it is one FindMarkerPosition returned for the same
// image, so the whole segment lies inside the buffer.
VESKA_API int WINAPI GetMarker(int offset, const void *buffer, void *destination,
                               short *outDataLength) {
    if (buffer == nullptr || destination == nullptr || outDataLength == nullptr || offset < 0) return 0;
    *outDataLength = ts::CopySegmentData(static_cast<const std::uint8_t *>(buffer) + offset,
                                         static_cast<std::uint8_t *>(destination));
    return 1;
}

}  // extern "C"
