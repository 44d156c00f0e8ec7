// Export shells of the update on disk: UpdateJPEGFile and, on Windows,
// UpdateJPEGFileW.
//
// The file is at every moment its old bytes or its new ones, whatever ends
// the process, and a reported success is on the device. Only a regular file
// that may be written is changed (files/files.h), and the whole
// read-change-replace holds the file's change lock, so that updates by
// several processes take turns and none undoes another's. The new segment
// always goes at the end:
//  - no old segment (negative offset), nothing torn at the end, and the file
//    has one name only: the segment, head and data, is appended in one
//    write and the file flushed; a failed append cuts the file back to its
//    old length.
//  - otherwise the whole file is read, and the new image goes to a new file
//    beside the old one, which then replaces it in one step (see
//    durability/replace.h; a file with other hard links is replaced even with
//    no old segment, so that those names keep their bytes). Which bytes it
//    keeps in front of the new segment is PlanRewrite's (segment.h): the
//    image up to the offset (truncate set), the image without the segment at
//    the offset and every segment of the code (truncate clear), or the whole
//    image (no old segment), in each case without the torn bytes interrupted
//    appends left at its end.
// The offset must be that of a segment of the code; truncate set means at
// most four bytes follow it, as FindMarkerPosition reports it. A stale or
// wrong offset (the file changed since the host read it, say by another
// process's update while this one waited for the lock) returns 0 and
// changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "veska32.h"
#include "memory/blocks.h"
#include "durability/replace.h"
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

// ---- Append in place ----------------------------------------------------------

// Appends the segment to the file `old` holds open for writing, `oldSize`
// bytes long.
int Append(pf::ChangeTarget &old, std::int64_t oldSize, const HeldBlock &segment, std::int64_t segmentSize) {
    if (pf::Append(old.file(), segment.bytes(), segmentSize) != segmentSize || !pf::Flush(old.file())) {
        // Whatever part of the segment reached the file goes again.
        if (pf::SetLength(old.file(), oldSize)) pf::Flush(old.file());
        return 0;
    }
    if (!old.CloseFile()) {
        // What the close reports lost may or may not be in the file: the old
        // length back.
        // The close let go of the change lock: take it again, and cut only
        // what is still this call's own tail (another update may have
        // appended behind it meanwhile and returned 1).
        if (old.Open(old.path(), true) == pf::ChangeTarget::Result::Opened &&
            old.status().size == oldSize + segmentSize) {
            if (pf::SetLength(old.file(), oldSize)) pf::Flush(old.file());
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

// Whether the segment at `offset` carries the code: what a lookup for the
// code reported, unless the file has changed since. (An offset where another
// code's segment stands is stale, and acting on it would remove that code's
// segment.)
bool CarriesCodeAt(std::span<const std::uint8_t> image, std::int32_t offset, std::uint32_t code) {
    return offset < 0 || (static_cast<std::uint64_t>(offset) + 2 <= image.size() &&
                          (image[offset] | image[offset + 1] << 8) == static_cast<int>(code));
}

int Rewrite(pf::ChangeTarget &old, std::int32_t offset, bool truncate, std::uint32_t code,
            const HeldBlock &segment, std::int64_t segmentSize) {
    const std::int64_t size = old.status().size;
    HeldBlock image;
    const bool read = size >= 0 && size <= static_cast<std::int64_t>(veska::kMaxBlockSize) &&
                      (size == 0 || (image.Hold(static_cast<std::uint64_t>(size)) &&
                                     pf::ReadAt(old.file(), 0, image.bytes(), size)));
    if (!read) return 0;
    const std::span<std::uint8_t> bytes(image.bytes(), static_cast<std::size_t>(size));
    if (!CarriesCodeAt(bytes, offset, code)) return 0;
    // Which bytes go in front of the new segment: segment.h decides.
    const auto pieces = PlanRewrite(bytes, offset, truncate, code);
    if (!pieces) return 0;

    pf::Replacement out;
    pf::ReplaceRules rules;
    rules.mustExist = true;
    if (out.Begin(old.path(), rules, &old) != pf::Replacement::Result::Done) return 0;
    const bool written = WritePieces(out, image.bytes(), *pieces);
    if (!written || !out.Write(segment.bytes(), segmentSize)) return 0;
    // A folder flush that failed after the rename is a failure too: the new
    // file has the name, but 1 would say it is on the device.
    return out.Commit() == pf::Replacement::Result::Done ? 1 : 0;
}

int Update(const pf::Path &path, std::int32_t offset, bool truncate, std::uint32_t code, const void *data,
           std::int32_t dataLength) {
    // Room for the last bytes of the file, had before anything is open (it
    // may throw).
    std::vector<std::uint8_t> last;
    if (offset < 0) last.reserve(static_cast<std::size_t>(kTailReach));
    // The file must exist, be a regular file and be open to this process for
    // writing, whichever way it is then changed; from here to the end of the
    // call no other update of it runs.
    const pf::Path target = pf::FinalPath(path);
    if (target.empty()) return 0;
    pf::ChangeTarget old;
    if (old.Open(target, true) != pf::ChangeTarget::Result::Opened) return 0;
    HeldBlock segment;
    const std::int64_t oldSize = old.status().size;
    if (oldSize < 0 || !HoldSegment(segment, code, data, dataLength)) return 0;
    const std::int64_t segmentSize = kHeadSize + dataLength;
    // An append changes every name of the file; a replacement only this one.
    if (offset < 0 && old.status().links <= 1) {
        // Only the last bytes can hold torn bytes (segment.h).
        const std::int64_t from = std::max<std::int64_t>(0, oldSize - static_cast<std::int64_t>(kTailReach));
        last.resize(static_cast<std::size_t>(oldSize - from));  // within the reserved room
        if (!last.empty() && !pf::ReadAt(old.file(), from, last.data(), oldSize - from)) return 0;
        if (!HoldsTornBytes(last, code)) return Append(old, oldSize, segment, segmentSize);
    }
    return Rewrite(old, offset, truncate, code, segment, segmentSize);
}

int CheckedUpdate(const pf::Path &path, int offset, int truncate, const void *data, int dataLength,
                  int code) noexcept {
    if (path.empty() || dataLength < 0 || dataLength > kMaxDataLength || (data == nullptr && dataLength > 0)) {
        return 0;
    }
    const std::uint32_t segmentCode = static_cast<std::uint32_t>(code) & 0xFFFF;
    try {
        return Update(path, offset, truncate != 0, segmentCode, data, dataLength);
    } catch (...) {
        return 0;
    }
}

}  // namespace
}  // namespace veska::taggedsegment

extern "C" VESKA_API int VESKA_WINAPI UpdateJPEGFile(const char *path, int offset, int truncate, const void *data,
                                               int dataLength, int code) noexcept {
    try {
        return veska::taggedsegment::CheckedUpdate(veska::platform::PathFromHost(path), offset, truncate, data,
                                                   dataLength, code);
    } catch (...) {
        return 0;  // the path could not be held
    }
}

#ifdef _WIN32
extern "C" VESKA_API int VESKA_WINAPI UpdateJPEGFileW(const wchar_t *path, int offset, int truncate,
                                                const void *data, int dataLength, int code) noexcept {
    try {
        return veska::taggedsegment::CheckedUpdate(veska::platform::PathFromWide(path), offset, truncate, data,
                                                   dataLength, code);
    } catch (...) {
        return 0;
    }
}
#endif
