// Export shell of the update on disk: UpdateJPEGFile.
//
// No failure loses the file. The new segment always goes at the end:
//  - no old segment (negative offset): it is appended; a failed append cuts
//    the file back to its old length.
//  - old segment at the end (truncate set): the bytes from the offset to the
//    end are read first, then the file is cut at the offset and the segment
//    appended; a failed append cuts the file back and puts those bytes back.
//  - old segment elsewhere: the whole file is read, and the image without the
//    old segment and without every other segment of the code, followed by the
//    new segment, goes to a new file beside the old one, which then replaces
//    it in one step. Until that step the old file is never touched.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "veska32.h"
#include "platform/platform.h"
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
    HGLOBAL block_ = nullptr;
    std::uint8_t *bytes_ = nullptr;
};

// The segment in its four writes: code, length field, tag, data. `write`
// returns the number of bytes transferred; anything short is a failure.
template <typename WriteFn>
bool WriteSegment(WriteFn write, std::uint32_t code, const void *data, std::int32_t dataLength) {
    const auto head = SegmentHead(code, dataLength);
    return write(head.data(), 2) == 2 && write(head.data() + 2, 2) == 2 && write(head.data() + 4, 4) == 4 &&
           (dataLength == 0 || write(data, dataLength) == dataLength);
}

// Bytes [from, from + count) of the file into `destination`.
bool ReadRange(const char *path, std::int64_t from, std::int64_t count, std::uint8_t *destination) {
    const pf::File file = pf::OpenRead(path);
    if (file == pf::kBadFile) return false;
    const bool ok = pf::Seek(file, from, 0) == from && pf::Read(file, destination, count) == count;
    pf::Close(file);
    return ok;
}

// ---- Append, with the old segment at the end cut first ----------------------

int UpdateInPlace(const char *path, std::int32_t offset, std::uint32_t code, const void *data,
                  std::int32_t dataLength) {
    const int fd = pf::OpenForUpdate(path);
    if (fd < 0) return 0;
    const std::int64_t oldSize = pf::SeekDescriptor(fd, 0, 2);
    if (oldSize < 0) {
        pf::CloseDescriptor(fd);
        return 0;
    }
    // The file keeps its first `keep` bytes; `tail` holds what the cut takes
    // away, until the new segment is safely written.
    std::int64_t keep = oldSize;
    std::int64_t tailLength = 0;
    HeldBlock tail;
    if (offset >= 0) {
        keep = std::min<std::int64_t>(offset, oldSize);
        tailLength = oldSize - keep;
        const bool saved = tailLength == 0 ||
                           (tail.Hold(static_cast<std::uint64_t>(tailLength)) &&
                            ReadRange(path, keep, tailLength, tail.bytes()));
        // An offset beyond the end extends the file with zero bytes.
        if (!saved || !pf::SetLength(fd, offset)) {
            pf::CloseDescriptor(fd);
            return 0;
        }
    }
    auto restore = [&](int descriptor) {
        if (pf::SetLength(descriptor, keep) && tailLength > 0)
            pf::WriteDescriptor(descriptor, tail.bytes(), tailLength);
    };
    // Writes go to the end: the descriptor is in append mode.
    const bool written = WriteSegment(
        [fd](const void *bytes, std::int64_t count) { return pf::WriteDescriptor(fd, bytes, count); }, code,
        data, dataLength);
    if (!written) {
        restore(fd);
        pf::CloseDescriptor(fd);
        return 0;
    }
    if (!pf::CloseDescriptor(fd)) {
        // What the close reports lost may or may not be in the file: put the
        // old contents back.
        const int again = pf::OpenForUpdate(path);
        if (again >= 0) {
            restore(again);
            pf::CloseDescriptor(again);
        }
        return 0;
    }
    return 1;
}

// ---- Rewrite into a new file beside the old one -----------------------------

// A new file in the folder of `path`, under a name no file has yet; removed
// again unless it is kept.
class NewFileBeside {
public:
    explicit NewFileBeside(const char *path) : base_(path) {}
    NewFileBeside(const NewFileBeside &) = delete;
    NewFileBeside &operator=(const NewFileBeside &) = delete;
    ~NewFileBeside() {
        if (file_ != pf::kBadFile) pf::Close(file_);
        if (!name_.empty() && !kept_) pf::RemoveFile(name_.c_str());
    }

    // Tries the names <path>.vsk0.tmp, <path>.vsk1.tmp, ... while the one
    // tried exists already (left behind by an interrupted update, say).
    bool Create() {
        for (int n = 0; n < kNames; ++n) {
            std::string name = base_ + ".vsk" + std::to_string(n) + ".tmp";
            file_ = pf::CreateNew(name.c_str());
            if (file_ != pf::kBadFile) {
                name_ = std::move(name);
                return true;
            }
            const pf::File existing = pf::OpenRead(name.c_str());
            if (existing == pf::kBadFile) return false;  // not a name clash: the folder refuses
            pf::Close(existing);
        }
        return false;
    }
    std::int64_t Write(const void *bytes, std::int64_t count) { return pf::Write(file_, bytes, count); }
    bool Close() {
        const bool ok = pf::Close(file_);
        file_ = pf::kBadFile;
        return ok;
    }
    // Puts the new file in the place of the old one.
    bool Replace() {
        kept_ = pf::ReplaceFile(name_.c_str(), base_.c_str());
        return kept_;
    }

private:
    static constexpr int kNames = 100;
    std::string base_;
    std::string name_;
    pf::File file_ = pf::kBadFile;
    bool kept_ = false;
};

// Writes the kept runs in order. Runs below kSmallRun bytes are first moved
// down in the image behind the run before them, so that many short runs go
// out in few writes; long runs go out where they are.
bool WritePieces(NewFileBeside &out, std::uint8_t *image, const std::vector<Piece> &pieces) {
    constexpr std::uint32_t kSmallRun = 64 * 1024;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  // the bytes [begin, end) of the image wait to be written
    auto flush = [&] { return begin == end || out.Write(image + begin, end - begin) == end - begin; };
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

int Rewrite(const char *path, std::int32_t offset, std::uint32_t code, const void *data,
            std::int32_t dataLength) {
    // The file must exist and be open to update, as on the other paths.
    const int fd = pf::OpenForUpdate(path);
    if (fd < 0) return 0;
    pf::CloseDescriptor(fd);

    const pf::File in = pf::OpenRead(path);
    if (in == pf::kBadFile) return 0;
    const std::int64_t size = pf::Seek(in, 0, 2);
    HeldBlock image;
    const bool read = size > 0 && pf::Seek(in, 0, 0) == 0 && image.Hold(static_cast<std::uint64_t>(size)) &&
                      pf::Read(in, image.bytes(), size) == size;
    pf::Close(in);
    if (!read) return 0;
    const std::span<const std::uint8_t> bytes(image.bytes(), static_cast<std::size_t>(size));
    if (!IsWholeSegmentAt(bytes, offset)) return 0;

    const std::vector<Piece> pieces = KeptPieces(bytes, static_cast<std::uint32_t>(offset), code);
    NewFileBeside out(path);
    if (!out.Create() || !WritePieces(out, image.bytes(), pieces) ||
        !WriteSegment([&out](const void *b, std::int64_t n) { return out.Write(b, n); }, code, data,
                      dataLength) ||
        !out.Close()) {
        return 0;
    }
    return out.Replace() ? 1 : 0;
}

}  // namespace
}  // namespace veska::taggedsegment

extern "C" VESKA_API int WINAPI UpdateJPEGFile(const char *path, int offset, int truncate, const void *data,
                                               int dataLength, int code) {
    namespace ts = veska::taggedsegment;
    if (path == nullptr || dataLength < 0 || dataLength > ts::kMaxDataLength ||
        (data == nullptr && dataLength > 0)) {
        return 0;
    }
    const std::uint32_t segmentCode = static_cast<std::uint32_t>(code) & 0xFFFF;
    try {
        if (offset >= 0 && truncate == 0) return ts::Rewrite(path, offset, segmentCode, data, dataLength);
        return ts::UpdateInPlace(path, offset, segmentCode, data, dataLength);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
