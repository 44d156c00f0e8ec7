// Export shell of the update on disk: UpdateJPEGFile.
//
// The file is at every moment its old bytes or its new ones, whatever ends
// the process, and a reported success is on the device. The new segment
// always goes at the end:
//  - no old segment (negative offset), and nothing torn at the end: the
//    segment, head and data, is appended in one write and the file flushed;
//    a failed append cuts the file back to its old length.
//  - otherwise the whole file is read, and the new image goes to a new file
//    beside the old one, which then replaces it in one step (see
//    platform/replace.h). Which bytes it keeps in front of the new segment
//    is PlanRewrite's (segment.h): the image up to the offset (truncate set),
//    the image without the segment at the offset and every segment of the
//    code (truncate clear), or the whole image (no old segment), in each case
//    without the torn bytes interrupted appends left at its end.
// Truncate set means a segment stands at the offset and at most four bytes
// follow it, as FindMarkerPosition reports it; a stale or wrong offset
// returns 0 and changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "veska32.h"
#include "platform/platform.h"
#include "platform/replace.h"
#include "taggedsegment/segment.h"

namespace veska::taggedsegment {
namespace {

namespace pf = veska::platform;

// A movable block, allocated and locked for the lifetime of the object.
class HeldBlock {
public:
    HeldBlock() = default;
    HeldBlock(const HeldBlock &) = delete;
    HeldBlock &operator=(const HeldBlock &) = delete;
    ~HeldBlock() {
        if (bytes_ != nullptr) pf::UnlockBlock(block_);
        pf::FreeBlock(block_);
    }
    bool Hold(std::uint64_t size) {
        block_ = pf::AllocBlock(size);
        if (block_ == nullptr) return false;
        bytes_ = static_cast<std::uint8_t *>(pf::LockBlock(block_));
        return bytes_ != nullptr;
    }
    std::uint8_t *bytes() const { return bytes_; }

private:
    pf::BlockHandle block_ = nullptr;
    std::uint8_t *bytes_ = nullptr;
};

// The new segment as it goes out: head and data in one piece, so that an
// append is a single write.
bool HoldSegment(HeldBlock &segment, std::uint32_t code, const void *data, std::int32_t dataLength) {
    if (!segment.Hold(static_cast<std::uint64_t>(kHeadSize) + static_cast<std::uint64_t>(dataLength))) return false;
    const auto head = SegmentHead(code, dataLength);
    std::memcpy(segment.bytes(), head.data(), head.size());
    if (dataLength > 0) std::memcpy(segment.bytes() + kHeadSize, data, static_cast<std::size_t>(dataLength));
    return true;
}

// Bytes [from, from + count) of the file into `destination`.
bool ReadRange(const char *path, std::int64_t from, std::int64_t count, std::uint8_t *destination) {
    const pf::File file = pf::OpenRead(path);
    if (file == pf::kBadFile) return false;
    const bool ok = pf::Seek(file, from, 0) == from && pf::Read(file, destination, count) == count;
    pf::Close(file);
    return ok;
}

// ---- Append in place ----------------------------------------------------------

// Appends the segment to the file open for update as `fd` (in append mode),
// `oldSize` bytes long.
int Append(int fd, const char *path, std::int64_t oldSize, const HeldBlock &segment, std::int64_t segmentSize) {
    if (pf::WriteDescriptor(fd, segment.bytes(), segmentSize) != segmentSize || !pf::FlushDescriptor(fd)) {
        // Whatever part of the segment reached the file goes again.
        if (pf::SetLength(fd, oldSize)) pf::FlushDescriptor(fd);
        pf::CloseDescriptor(fd);
        return 0;
    }
    if (!pf::CloseDescriptor(fd)) {
        // What the close reports lost may or may not be in the file: the old
        // length back.
        const int again = pf::OpenForUpdate(path);
        if (again >= 0) {
            if (pf::SetLength(again, oldSize)) pf::FlushDescriptor(again);
            pf::CloseDescriptor(again);
        }
        return 0;
    }
    return 1;
}

// ---- Rewrite into a new file beside the old one -----------------------------

// Writes the kept runs in order. Runs below kSmallRun bytes are first moved
// down in the image behind the run before them, so that many short runs go
// out in few writes; long runs go out where they are.
bool WritePieces(pf::Replacement &out, std::uint8_t *image, const std::vector<Piece> &pieces) {
    constexpr std::uint32_t kSmallRun = 64 * 1024;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  // the bytes [begin, end) of the image wait to be written
    auto flush = [&] { return begin == end || out.Write(image + begin, end - begin); };
    for (const Piece &piece : pieces) {
        const std::uint32_t n = piece.end - piece.begin;
        if (begin != end && n < kSmallRun) {
            // end <= piece.begin: runs are in order and only ever moved down.
            std::memmove(image + end, image + piece.begin, n);
            end += n;
            continue;
        }
        if (!flush()) return false;
        begin = piece.begin;
        end = piece.end;
    }
    return flush();
}

int Rewrite(const char *path, std::int32_t offset, bool truncate, std::uint32_t code,
            const HeldBlock &segment, std::int64_t segmentSize) {
    const pf::File in = pf::OpenRead(path);
    if (in == pf::kBadFile) return 0;
    const std::int64_t size = pf::Seek(in, 0, 2);
    HeldBlock image;
    const bool read = size >= 0 && size <= static_cast<std::int64_t>(veska::kMaxBlockSize) &&
                      pf::Seek(in, 0, 0) == 0 &&
                      (size == 0 || (image.Hold(static_cast<std::uint64_t>(size)) &&
                                     pf::Read(in, image.bytes(), size) == size));
    pf::Close(in);
    if (!read) return 0;
    // Which bytes go in front of the new segment: segment.h decides.
    const auto pieces =
        PlanRewrite(std::span<std::uint8_t>(image.bytes(), static_cast<std::size_t>(size)), offset, truncate, code);
    if (!pieces) return 0;

    pf::Replacement out;
    if (!out.Begin(path, true)) return 0;
    const bool written = WritePieces(out, image.bytes(), *pieces);
    if (!written || !out.Write(segment.bytes(), segmentSize)) return 0;
    return out.Commit() ? 1 : 0;
}

int Update(const char *path, std::int32_t offset, bool truncate, std::uint32_t code, const void *data,
           std::int32_t dataLength) {
    // Room for the last bytes of the file, had before anything is open (it
    // may throw).
    std::vector<std::uint8_t> last;
    if (offset < 0) last.reserve(static_cast<std::size_t>(kTailReach));
    // The file must exist and be open to this process for writing, whichever
    // way it is then changed.
    const int fd = pf::OpenForUpdate(path);
    if (fd < 0) return 0;
    HeldBlock segment;
    const std::int64_t oldSize = pf::SeekDescriptor(fd, 0, 2);
    if (oldSize < 0 || !HoldSegment(segment, code, data, dataLength)) {
        pf::CloseDescriptor(fd);
        return 0;
    }
    const std::int64_t segmentSize = kHeadSize + dataLength;
    if (offset < 0) {
        // Only the last bytes can hold torn bytes (segment.h).
        const std::int64_t from = std::max<std::int64_t>(0, oldSize - static_cast<std::int64_t>(kTailReach));
        last.resize(static_cast<std::size_t>(oldSize - from));  // within the reserved room
        if (!last.empty() && !ReadRange(path, from, oldSize - from, last.data())) {
            pf::CloseDescriptor(fd);
            return 0;
        }
        if (!HoldsTornBytes(last, code)) return Append(fd, path, oldSize, segment, segmentSize);
    }
    pf::CloseDescriptor(fd);
    return Rewrite(path, offset, truncate, code, segment, segmentSize);
}

}  // namespace
}  // namespace veska::taggedsegment

extern "C" VESKA_API int VESKA_WINAPI UpdateJPEGFile(const char *path, int offset, int truncate, const void *data,
                                               int dataLength, int code) noexcept {
    namespace ts = veska::taggedsegment;
    if (path == nullptr || dataLength < 0 || dataLength > ts::kMaxDataLength ||
        (data == nullptr && dataLength > 0)) {
        return 0;
    }
    const std::uint32_t segmentCode = static_cast<std::uint32_t>(code) & 0xFFFF;
    try {
        return ts::Update(path, offset, truncate != 0, segmentCode, data, dataLength);
    } catch (...) {
        return 0;
    }
}
