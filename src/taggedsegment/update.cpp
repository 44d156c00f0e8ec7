// Export shells of the update on disk: UpdateJPEGFile and, on Windows,
// UpdateJPEGFileW.
//
// Only a regular file that may be written is changed (files/files.h), and
// the whole read-change-replace holds the file's change lock, so that
// updates by several processes take turns and none undoes another's. The
// new segment always goes at the end, by one of the two changes of
// durability/:
//  - in place (durability/append.h): no old segment (negative offset), and
//    the file has one name only. Torn bytes interrupted appends left at its
//    end go first, by a replacement, or where the folder takes no new file
//    cut in place (they are the end alone) and put back should the append
//    fail; then the segment, head and data, is appended in one write and the
//    file flushed. A failed append cuts the file back to its old length; a kill
//    halfway through the write leaves the old bytes and a torn tail, which
//    no lookup reports and the next update removes.
//  - by replacement (durability/replace.h): otherwise the whole file is
//    read, and the new image goes to a new file beside the old one, which
//    then takes its name in one step; a kill leaves the old file or the new
//    one. (A file with other hard links is replaced even with no old
//    segment, so that those names keep their bytes.) Which bytes it keeps
//    in front of the new segment is PlanRewrite's (segment.h): the image up
//    to the offset (truncate set), the image without the segment at the
//    offset and every segment of the code (truncate clear), or the whole
//    image (no old segment), in each case without the torn bytes
//    interrupted appends left at its end.
// The offset must be that of a segment of the code; truncate set means at
// most four bytes follow it, as FindMarkerPosition reports it. A stale or
// wrong offset (the file changed since the host read it, say by another
// process's update while this one waited for the lock) returns 0 (EINVAL)
// and changes nothing. Every 0 sets errno (and on Windows the last error)
// to its reason.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "veska32.h"
#include "memory/blocks.h"
#include "durability/append.h"
#include "durability/replace.h"
#include "markers/scan.h"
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

// A rewrite that keeps everything up to the offset (an update at the end)
// or the whole file (no old segment) changes only the file's last bytes: the
// torn bytes' removal looks no further back from the end than a few times
// kTornReach (segment.h). So only the last kWindow bytes are planned, in
// memory, and the rest is streamed from the old file through a small buffer,
// whatever the file's size. What the plan changes must begin at least
// kWindowSlack bytes into the window, far from where the planning could have
// wanted to look before it; else the whole file is planned.
constexpr std::int64_t kWindow = 8 * static_cast<std::int64_t>(kTailReach);
constexpr std::int64_t kWindowSlack = 4 * static_cast<std::int64_t>(kTailReach);
// The most bytes from a segment at the end to the end of the file: its
// whole L + 2 bytes and the slack behind it.
constexpr std::int64_t kAtEndReach = static_cast<std::int64_t>(kTornReach) + kAtEndSlack;
static_assert(kAtEndReach + kWindowSlack <= kWindow, "a segment at the end lies inside the window");
static_assert(static_cast<std::uint64_t>(kWindow) <= SIZE_MAX && veska::kMaxBlockSize <= SIZE_MAX);

// How many of the bytes the pieces keep, from the start, are the window's
// own at their own places (before PlanRewrite changed it in place).
std::int64_t UnchangedStart(std::span<const std::uint8_t> original, std::span<const std::uint8_t> planned,
                            const std::vector<Piece> &pieces) {
    std::int64_t same = 0;
    for (const Piece &piece : pieces) {
        if (piece.begin != same) break;
        const auto n = static_cast<std::int64_t>(piece.end - piece.begin);
        const auto differ = std::mismatch(planned.begin() + piece.begin, planned.begin() + piece.end,
                                          original.begin() + piece.begin);
        same += differ.first - (planned.begin() + piece.begin);
        if (differ.first - (planned.begin() + piece.begin) != n) break;
    }
    return same;
}

// Whether the new file keeps holes: only where the old file has one. (Its
// blocks on the device may be fewer than its size for other reasons, a
// compressing file system say; there each 4 KiB block written would be
// looked at for nothing.)
bool HasHoles(const pf::ChangeTarget &old) {
    const pf::FileStatus &status = old.status();
    return status.allocated >= 0 && status.allocated < status.size &&
           pf::NextHole(old.file(), 0, status.size) < status.size;
}

// A rewrite that removes a segment in the middle (truncate clear) changes
// nothing in front of the first head of the code: every cut begins at a
// segment of the code (or at bytes a cut brought together, behind it), and
// the torn bytes' removal looks no further than the last bytes of what is
// kept, of which all in front of that head are. The planning of a segment
// looks only a few times kTornReach back from it, and from it to the end of
// the image. So the bytes up to kLead in front of the first head go to the
// new file as they are read, through a buffer of kCopyBuffer bytes whose
// bytes are at hand in the cache, and only the rest of the file is held and
// planned.
constexpr std::int64_t kLead = kWindow;
static_assert(kLead >= 4 * static_cast<std::int64_t>(kTailReach) && kLead < pf::Replacement::kCopyBuffer);

// Whether the bytes the pieces keep begin with `start`.
bool KeptStartsWith(std::span<const std::uint8_t> planned, const std::vector<Piece> &pieces,
                    std::span<const std::uint8_t> start) {
    for (const Piece &piece : pieces) {
        if (start.empty()) break;
        const std::size_t n = std::min<std::size_t>(piece.end - piece.begin, start.size());
        if (!std::equal(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n), planned.begin() + piece.begin))
            return false;
        start = start.subspan(n);
    }
    return start.empty();
}

// The image from `from` on, held and planned, the offset given from the
// start of the file (in front of `from`: the image's own segments of the
// code go). *kept tells whether what the plan keeps begins with the
// image's first `front` bytes as they were.
bool PlanFrom(pf::ChangeTarget &old, std::int64_t from, std::int32_t offset, std::uint32_t code, HeldBlock &image,
              std::optional<std::vector<Piece>> &pieces, std::int64_t front, bool *kept, pf::Refusal &why) {
    const std::int64_t size = old.status().size;
    const std::int64_t planned = size - from;
    if (!image.Hold(static_cast<std::uint64_t>(planned))) {
        why = pf::OwnRefusal(ENOMEM);
        return false;
    }
    if (!pf::ReadAt(old.file(), from, image.bytes(), planned)) {
        why = pf::SystemRefusal();
        return false;
    }
    const std::span<std::uint8_t> bytes(image.bytes(), static_cast<std::size_t>(planned));
    const std::vector<std::uint8_t> given(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(front));
    if (offset >= from) {
        const std::int64_t at = offset - from;
        pieces = CarriesCodeAt(bytes, static_cast<std::int32_t>(at), code) ? PlanRewrite(bytes, at, false, code)
                                                                           : std::nullopt;
    } else {
        // The segment at the offset lies in front: the rest loses its own.
        const auto found = FindSegment(bytes, code);
        pieces = PlanRewrite(bytes, found ? found->offset : -1, false, code);
    }
    if (!pieces) {
        why = pf::OwnRefusal(EINVAL);
        return false;
    }
    *kept = KeptStartsWith(bytes, *pieces, given);
    return true;
}

// Everything the plan decides about a head (whether it is whole, a segment,
// inside one, the start of a chain) it decides from the heads around it, and
// a head reaches at most kTornReach bytes. So kGap bytes in which no head
// begins part the file: no decision on one side of them depends on the other
// side, nor on where the image ends, and no cut on one side moves what the
// other side's heads come to. The rewrite in the middle plans, of the rest
// of the file, only the bytes from kLead in front of each head of the code
// up to the first such gap behind the last head there (a near part), and
// the last kWindow bytes of the file (where a segment of the code at the end
// and the torn bytes are decided); what lies between goes over as it is
// read. Where a near part reaches the last bytes, or what a plan changes
// comes closer to a part's edge than the parts allow, everything from that
// part on is planned whole.
constexpr std::int64_t kGap = 2 * static_cast<std::int64_t>(kTornReach);

// Streams the bytes [from, to) of the file to `out` up to where a head of
// the code begins among them (the bytes behind `to` are read as far as a
// head there needs): then *next is that head, and the new file ends at the
// bytes up to kLead in front of it, or at `from` if that is further on.
bool StreamClear(pf::ChangeTarget &old, pf::Replacement &out, std::int64_t from, std::int64_t to, std::uint32_t code,
                 std::optional<std::int64_t> *next, pf::Refusal &why) {
    constexpr std::size_t kCarry = kHeadSize - 1;
    const std::int64_t size = old.status().size;
    const std::int64_t end = std::min(size, to + static_cast<std::int64_t>(kCarry));
    std::vector<std::uint8_t> buffer(kCarry + static_cast<std::size_t>(std::min(pf::Replacement::kCopyBuffer, end - from)));
    std::size_t carry = 0;
    *next = std::nullopt;
    for (std::int64_t at = from; at < end;) {
        const std::int64_t n = std::min(pf::Replacement::kCopyBuffer, end - at);
        if (!pf::ReadAt(old.file(), at, buffer.data() + carry, n)) {
            why = pf::SystemRefusal();
            return false;
        }
        const std::size_t held = carry + static_cast<std::size_t>(n);
        const std::int32_t hit = markers::FindTaggedSegment(std::span(buffer.data(), held), code);
        if (hit >= 0 && at - static_cast<std::int64_t>(carry) + hit < to) {
            *next = at - static_cast<std::int64_t>(carry) + hit;
            const std::int64_t lead = std::max(from, **next - kLead);
            const bool ok = lead >= at ? out.Write(buffer.data() + carry, lead - at) : out.CutBack(out.size() - (at - lead));
            if (!ok) why = out.refusal();
            return ok;
        }
        const std::int64_t written = std::min(n, to - at);
        if (written > 0 && !out.Write(buffer.data() + carry, written)) {
            why = out.refusal();
            return false;
        }
        at += n;
        const std::size_t kept = std::min(kCarry, held);
        std::memmove(buffer.data(), buffer.data() + held - kept, kept);
        carry = kept;
    }
    return true;
}

// Where the parts do not hold: the rest of the file must be planned whole
// from `from` (its first head of the code at `first`), the new file cut back
// to `length`.
struct Rest {
    std::int64_t from;
    std::int64_t first;
    std::int64_t length;
};

// The rewrite from `from` (the new file holds the bytes in front of it) by
// its parts, as above: *done false where the parts do not hold, and *rest
// says from where everything must be planned whole.
bool RewriteByParts(pf::ChangeTarget &old, pf::Replacement &out, std::int64_t from, std::int64_t first,
                    std::int32_t offset, std::uint32_t code, bool *done, Rest *rest, pf::Refusal &why) {
    *done = false;
    const std::int64_t size = old.status().size;
    const std::int64_t last = size - kWindow;  // where the last bytes planned begin
    std::int64_t start = from;
    std::int64_t lastHead = offset;  // the first part holds the segment at the offset
    for (bool callers = true;; callers = false) {
        *rest = {start, first, out.size()};
        // A near part: read until kGap bytes without a head follow its last
        // head.
        std::vector<std::uint8_t> around;
        std::int64_t scanned = first;  // heads beginning in front of it are known
        for (;;) {
            const std::int64_t nearEnd = lastHead + kHeadSize + kGap;
            if (nearEnd > last) return true;  // it reaches the last bytes: all planned
            const std::int64_t want = nearEnd + kHeadSize - 1;  // a head beginning in front of nearEnd is read whole
            const std::int64_t held = start + static_cast<std::int64_t>(around.size());
            if (held < want) {
                const std::int64_t n = std::min(pf::Replacement::kCopyBuffer, want - held);
                around.resize(around.size() + static_cast<std::size_t>(n));
                if (!pf::ReadAt(old.file(), held, around.data() + (held - start), n)) {
                    why = pf::SystemRefusal();
                    return false;
                }
            }
            const std::int64_t readTo = start + static_cast<std::int64_t>(around.size());
            const std::int64_t scanTo = std::min(nearEnd, readTo - (kHeadSize - 1));
            const auto to = static_cast<std::uint64_t>(scanTo - start);
            if (const std::uint64_t p =
                    FirstHeadIn(around, static_cast<std::uint64_t>(std::max(scanned, lastHead + 1) - start), to);
                p < to) {
                lastHead = start + static_cast<std::int64_t>(p);
                scanned = lastHead + 1;
                continue;
            }
            scanned = scanTo;
            if (scanTo == nearEnd) break;
        }
        const std::int64_t nearEnd = lastHead + kHeadSize + kGap;
        const std::span<std::uint8_t> nearBytes(around.data(), static_cast<std::size_t>(nearEnd - start));
        const std::vector<std::uint8_t> given(nearBytes.begin(), nearBytes.end());
        std::vector<std::uint8_t> nearKept;
        std::optional<std::int64_t> at;
        if (callers) {
            at = offset - start;
            if (!CarriesCodeAt(nearBytes, static_cast<std::int32_t>(*at), code) || !IsSegmentAt(nearBytes, *at))
                return true;
        } else if (const auto found = FindSegment(nearBytes, code)) {
            at = found->offset;
        }
        if (at) {
            const Kept kept = RemoveSegments(nearBytes, static_cast<std::uint32_t>(*at), code);
            nearKept.assign(nearBytes.begin(), nearBytes.begin() + kept.headEnd);
            nearKept.insert(nearKept.end(), nearBytes.begin() + kept.tailBegin, nearBytes.end());
        } else {
            nearKept = given;
        }
        // Nothing in front of the first head of the code goes, nor anything
        // of the gap behind the last head: else the parts do not hold.
        const auto lead = static_cast<std::size_t>(first - start);
        const std::size_t gap = static_cast<std::size_t>(kGap / 2);
        if (nearKept.size() < lead + gap || !std::equal(given.begin(), given.begin() + lead, nearKept.begin()) ||
            !std::equal(given.end() - gap, given.end(), nearKept.end() - gap))
            return true;
        if (!out.Write(nearKept.data(), static_cast<std::int64_t>(nearKept.size()))) {
            why = out.refusal();
            return false;
        }
        around = {};
        // Between: up to the next head of the code, which begins a part of
        // its own.
        std::optional<std::int64_t> next;
        if (!StreamClear(old, out, nearEnd, last, code, &next, why)) return false;
        if (!next) break;
        first = *next;
        lastHead = *next;
        start = std::max(nearEnd, *next - kLead);
    }
    // The last bytes, planned as the update at the end plans them: what the
    // plan changes must begin far enough into them.
    std::vector<std::uint8_t> window(static_cast<std::size_t>(kWindow));
    if (!pf::ReadAt(old.file(), last, window.data(), kWindow)) {
        why = pf::SystemRefusal();
        return false;
    }
    const std::vector<std::uint8_t> original = window;
    const auto found = FindSegment(window, code);
    const auto pieces = PlanRewrite(window, found ? found->offset : -1, false, code);
    if (!pieces) return true;
    std::int64_t keptBytes = 0;
    for (const Piece &piece : *pieces) keptBytes += piece.end - piece.begin;
    if (UnchangedStart(original, window, *pieces) < std::min(keptBytes, kWindowSlack)) return true;
    if (!WritePieces(out, window.data(), *pieces)) {
        why = out.refusal();
        return false;
    }
    *done = true;
    return true;
}

// The rewrite without the segment at `offset` and every segment of the
// code (truncate clear).
pf::Refusal RewriteMiddle(pf::ChangeTarget &old, std::int32_t offset, std::uint32_t code, const HeldBlock &segment,
                          std::int64_t segmentSize) {
    const std::int64_t size = old.status().size;
    if (size > static_cast<std::int64_t>(veska::kMaxBlockSize)) return pf::OwnRefusal(EFBIG);
    // An offset where no head of the code stands is stale: refused before
    // a new file is made.
    std::array<std::uint8_t, kHeadSize> head{};
    if (static_cast<std::int64_t>(offset) + kHeadSize > size) return pf::OwnRefusal(EINVAL);
    if (!pf::ReadAt(old.file(), offset, head.data(), kHeadSize)) return pf::SystemRefusal();
    if (!CarriesCodeAt(head, 0, code) || !IsSegmentHead(head.data()) ||
        static_cast<std::int64_t>(offset) + LengthField(head.data()) + 2 > size)
        return pf::OwnRefusal(EINVAL);

    pf::Replacement out;
    pf::ReplaceRules rules;
    rules.mustExist = true;
    if (out.Begin(old.path(), rules, &old) != pf::Replacement::Result::Done) return out.refusal();
    // A file with holes keeps them, by its blocks of zeros.
    if (HasHoles(old)) out.KeepHoles();
    pf::Refusal why;
    // The bytes in front of the first head of the code (the one at the
    // offset at the latest) go over as they are read.
    std::optional<std::int64_t> next;
    if (!StreamClear(old, out, 0, static_cast<std::int64_t>(offset) + 1, code, &next, why)) return why;
    // Without one there, the head at the offset, read before, changed
    // meanwhile: the plan refuses it.
    const std::int64_t first = next.value_or(offset);
    std::int64_t from = std::max<std::int64_t>(0, first - kLead);
    if (!out.CutBack(std::min(from, out.size()))) return out.refusal();
    from = out.size();
    bool done = false;
    Rest rest{from, first, from};
    if (!RewriteByParts(old, out, from, first, offset, code, &done, &rest, why)) return why;
    if (done) {
        if (!out.Write(segment.bytes(), segmentSize)) return out.refusal();
        if (out.Commit() != pf::Replacement::Result::Done) return out.refusal();
        return {};
    }
    if (!out.CutBack(rest.length)) return out.refusal();
    HeldBlock image;
    std::optional<std::vector<Piece>> pieces;
    bool kept = true;
    if (!PlanFrom(old, rest.from, offset, code, image, pieces, rest.first - rest.from, &kept, why)) return why;
    // What the plan keeps in front of the head it must keep as it is; were
    // that ever not so, the whole file is planned.
    if (!kept) {
        HeldBlock whole;
        if (!out.CutBack(0)) return out.refusal();
        if (!PlanFrom(old, 0, offset, code, whole, pieces, 0, &kept, why)) return why;
        if (!WritePieces(out, whole.bytes(), *pieces)) return out.refusal();
    } else if (!WritePieces(out, image.bytes(), *pieces)) {
        return out.refusal();
    }
    if (!out.Write(segment.bytes(), segmentSize)) return out.refusal();
    if (out.Commit() != pf::Replacement::Result::Done) return out.refusal();
    return {};
}

// *unchanged tells a refusal that came before any new file was made because
// none can be (the folder takes none) or the file is too large to be held:
// nothing of the file's was touched.
pf::Refusal Rewrite(pf::ChangeTarget &old, std::int32_t offset, bool truncate, std::uint32_t code,
                    const HeldBlock &segment, std::int64_t segmentSize, bool *unchanged = nullptr) {
    const std::int64_t size = old.status().size;
    if (size < 0) return pf::OwnRefusal(EIO);
    if (offset >= 0 && !truncate) return RewriteMiddle(old, offset, code, segment, segmentSize);
    // The bytes [0, streamed) go over as they are; the plan works on the
    // rest, in `bytes`.
    std::int64_t streamed = 0;
    std::vector<std::uint8_t> window;
    HeldBlock image;
    std::span<std::uint8_t> bytes;
    std::optional<std::vector<Piece>> pieces;
    // A segment at the end spans no more than its head's reach and the
    // slack behind it: an offset further from the end is stale, refused
    // before anything is read (else the window would hold the whole tail,
    // and a file of 4 GiB or more would not fit the planner's offsets).
    if (offset >= 0 && truncate && size - offset > kAtEndReach) return pf::OwnRefusal(EINVAL);
    if ((offset < 0 || truncate) && size > kWindow) {
        streamed = size - kWindow;  // at or below the offset, by the check above
        window.resize(static_cast<std::size_t>(kWindow));
        if (!pf::ReadAt(old.file(), streamed, window.data(), size - streamed)) return pf::SystemRefusal();
        const std::vector<std::uint8_t> original = window;
        const std::int64_t at = offset < 0 ? -1 : offset - streamed;
        bytes = window;
        if (!CarriesCodeAt(bytes, static_cast<std::int32_t>(at), code)) return pf::OwnRefusal(EINVAL);
        pieces = PlanRewrite(bytes, at, truncate, code);
        if (!pieces) return pf::OwnRefusal(EINVAL);
        std::int64_t kept = 0;
        for (const Piece &piece : *pieces) kept += piece.end - piece.begin;
        const std::int64_t same = UnchangedStart(original, bytes, *pieces);
        if (same < std::min(kept, kWindowSlack)) streamed = 0;  // rare: planned whole, below
    }
    if (streamed == 0) {
        if (size > static_cast<std::int64_t>(veska::kMaxBlockSize)) {
            if (unchanged != nullptr) *unchanged = true;
            return pf::OwnRefusal(EFBIG);
        }
        window = {};
        if (size > 0 && !image.Hold(static_cast<std::uint64_t>(size))) return pf::OwnRefusal(ENOMEM);
        if (size > 0 && !pf::ReadAt(old.file(), 0, image.bytes(), size)) return pf::SystemRefusal();
        bytes = std::span<std::uint8_t>(image.bytes(), static_cast<std::size_t>(size));
        if (!CarriesCodeAt(bytes, offset, code)) return pf::OwnRefusal(EINVAL);
        // Which bytes go in front of the new segment: segment.h decides.
        pieces = PlanRewrite(bytes, offset, truncate, code);
        if (!pieces) return pf::OwnRefusal(EINVAL);
    }

    pf::Replacement out;
    pf::ReplaceRules rules;
    rules.mustExist = true;
    const pf::Replacement::Result begun = out.Begin(old.path(), rules, &old);
    if (begun != pf::Replacement::Result::Done) {
        if (unchanged != nullptr) *unchanged = begun == pf::Replacement::Result::NoNewFile;
        return out.refusal();
    }
    // A file with holes keeps them: the streamed part by where they are,
    // the planned part by its blocks of zeros.
    if (HasHoles(old)) out.KeepHoles();
    if (!out.CopyFrom(old.file(), 0, streamed) || !WritePieces(out, bytes.data(), *pieces) ||
        !out.Write(segment.bytes(), segmentSize))
        return out.refusal();
    // A folder flush that failed after the rename is a failure too: the new
    // file has the name, but 1 would say it is on the device.
    if (out.Commit() != pf::Replacement::Result::Done) return out.refusal();
    return {};
}

// The last bytes of the file, from `from` on; false when they cannot be read.
bool ReadLast(const pf::ChangeTarget &old, std::vector<std::uint8_t> &last, std::int64_t &from) {
    const std::int64_t size = old.status().size;
    from = std::max<std::int64_t>(0, size - static_cast<std::int64_t>(kTailReach));
    last.resize(static_cast<std::size_t>(size - from));  // within the reserved room
    return last.empty() || pf::ReadAt(old.file(), from, last.data(), size - from);
}

// Whether a failure to make a new file beside the file is the folder's
// refusal of any new file (or a file too large to be planned whole): the one
// case in which torn bytes are cut in place.
bool FolderTakesNoFile(int error) {
    return error == EACCES || error == EROFS || error == EPERM || error == EFBIG;
}

// After a cut in place at `length` and a failure behind it: the torn bytes
// cut go back where they were, so that the call leaves the file as it was
// (the space they held is free again). Returns `why`; where even that fails,
// the file stays without them, which no lookup can tell from the old file.
pf::Refusal Restored(pf::ChangeTarget &old, std::int64_t length, const std::vector<std::uint8_t> &torn,
                     const pf::Refusal &why) {
    if (!old.open() && old.Open(old.path(), true) != pf::ChangeTarget::Result::Opened) return why;
    if (!old.Refresh() || old.status().size != length) return why;  // another change came between
    const auto n = static_cast<std::int64_t>(torn.size());
    if (pf::Append(old.file(), torn.data(), n) != n || !pf::Flush(old.file())) {
        if (pf::SetLength(old.file(), length)) pf::Flush(old.file());
    }
    return why;
}

pf::Refusal Update(const pf::Path &path, std::int32_t offset, bool truncate, std::uint32_t code, const void *data,
                   std::int32_t dataLength) {
    // Room for the last bytes of the file, had before anything is open (it
    // may throw).
    std::vector<std::uint8_t> last;
    if (offset < 0) last.reserve(static_cast<std::size_t>(kTailReach));
    // The file must exist, be a regular file and be open to this process for
    // writing, whichever way it is then changed; from here to the end of the
    // call no other update of it runs.
    // A device or a stream is refused before anything opens it (the
    // following of links would).
    if (const pf::Refusal why = pf::NameRefusal(path); why.error != 0) return why;
    const pf::Path target = pf::FinalPath(path);
    if (target.empty()) return pf::OwnRefusal(ELOOP);
    pf::ChangeTarget old;
    if (old.Open(target, true) != pf::ChangeTarget::Result::Opened) return old.refusal();
    HeldBlock segment;
    if (old.status().size < 0) return pf::OwnRefusal(EIO);
    if (!HoldSegment(segment, code, data, dataLength)) return pf::OwnRefusal(ENOMEM);
    const std::int64_t segmentSize = kHeadSize + dataLength;
    // An append changes every name of the file; a replacement only this one.
    if (offset < 0 && old.status().links <= 1) {
        // Only the last bytes can hold torn bytes (segment.h).
        std::int64_t from = 0;
        if (!ReadLast(old, last, from)) return pf::SystemRefusal();
        pf::Refusal why;
        std::vector<std::uint8_t> torn;  // what a cut in place took off the end
        if (HoldsTornBytes(last, code)) {
            // The torn bytes go with a replacement, which leaves the old file
            // or the new one. Where none can be made because the folder takes
            // no new file (or the file is too large to be planned whole), and
            // they are the end of the file alone, they are cut in place: an
            // append needs no new file. Any other failure to make the new
            // file (a full device, no locks, an error of the device) is the
            // call's answer, with the file as it was.
            bool unchanged = false;
            why = Rewrite(old, offset, truncate, code, segment, segmentSize, &unchanged);
            const bool noNewFile = why.error != 0 && unchanged && FolderTakesNoFile(why.error);
            const auto left = noNewFile ? TornTailStart(last, code) : std::nullopt;
            if (!left) return why;
            const pf::Refusal refused = why;
            why = {};
            torn.assign(last.begin() + static_cast<std::ptrdiff_t>(*left), last.end());
            const std::int64_t cutAt = from + static_cast<std::int64_t>(*left);
            if (!pf::CutInPlace(old, cutAt, why)) return Restored(old, cutAt, torn, why);
            if (!old.Refresh()) return Restored(old, cutAt, torn, pf::SystemRefusal());
            if (!ReadLast(old, last, from)) return Restored(old, cutAt, torn, pf::SystemRefusal());
            if (HoldsTornBytes(last, code)) return Restored(old, cutAt, torn, refused);  // more than the end alone
        }
        const std::int64_t oldSize = old.status().size;
        if (!pf::AppendInPlace(old, oldSize, segment.bytes(), segmentSize, why))
            return torn.empty() ? why : Restored(old, oldSize, torn, why);
        return {};
    }
    return Rewrite(old, offset, truncate, code, segment, segmentSize);
}

int CheckedUpdate(const pf::Path &path, int offset, int truncate, const void *data, int dataLength,
                  int code) noexcept {
    pf::Refusal why;
    if (path.empty() || dataLength < 0 || dataLength > kMaxDataLength || (data == nullptr && dataLength > 0)) {
        why = pf::OwnRefusal(EINVAL);
    } else {
        const std::uint32_t segmentCode = static_cast<std::uint32_t>(code) & 0xFFFF;
        try {
            why = Update(path, offset, truncate != 0, segmentCode, data, dataLength);
        } catch (...) {
            why = pf::OwnRefusal(ENOMEM);
        }
    }
    if (why.error == 0) return 1;
    pf::Report(why);
    return 0;
}

}  // namespace
}  // namespace veska::taggedsegment

extern "C" VESKA_API int VESKA_WINAPI UpdateJPEGFile(const char *path, int offset, int truncate, const void *data,
                                               int dataLength, int code) noexcept {
    try {
        return veska::taggedsegment::CheckedUpdate(veska::platform::PathFromHost(path), offset, truncate, data,
                                                   dataLength, code);
    } catch (...) {
        veska::platform::Report(veska::platform::OwnRefusal(ENOMEM));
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
        veska::platform::Report(veska::platform::OwnRefusal(ENOMEM));
        return 0;
    }
}
#endif
