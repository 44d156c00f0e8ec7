// Export shells of the lookup: FindMarkerPosition and GetMarker.
#include <cstdint>
#include <span>

#include "veska32.h"
#include "frame/limits.h"
#include "taggedsegment/segment.h"

namespace ts = veska::taggedsegment;

extern "C" {

VESKA_API int VESKA_WINAPI FindMarkerPosition(const void *buffer, int length, int code, int *outAtEnd,
                                        short *outDataLength) noexcept {
    if (buffer == nullptr || length < 0 || outAtEnd == nullptr || outDataLength == nullptr) return -1;
    const std::span<const std::uint8_t> image = veska::CallerBytes(buffer, length);
    const auto found = ts::FindSegment(image, static_cast<std::uint32_t>(code));
    if (!found) return -1;
    *outAtEnd = found->atEnd ? 1 : 0;
    *outDataLength = found->dataLength;
    return found->offset;
}

// The offset is one FindMarkerPosition returned for the same image, so the
// segment lies whole inside the buffer and holds no other segment's bytes
// (segment.h); without the image's length that cannot be checked here. The
// head is checked all the same, so that a wrong offset copies nothing rather
// than up to 32 KB of whatever lies there.
VESKA_API int VESKA_WINAPI GetMarker(int offset, const void *buffer, void *destination,
                               short *outDataLength) noexcept {
    if (buffer == nullptr || destination == nullptr || outDataLength == nullptr || offset < 0) return 0;
    const std::uint8_t *segment = static_cast<const std::uint8_t *>(buffer) + offset;
    if (!ts::IsSegmentHead(segment)) return 0;
    *outDataLength = ts::CopySegmentData(segment, static_cast<std::uint8_t *>(destination));
    return 1;
}

}  // extern "C"
