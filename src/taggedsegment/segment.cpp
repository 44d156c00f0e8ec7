#include "taggedsegment/segment.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "markers/scan.h"

namespace veska::taggedsegment {

using markers::FindTaggedSegment;
using markers::SEGMENT_TAG;

namespace {

constexpr std::array<std::uint8_t, 4> kTagBytes = {
    static_cast<std::uint8_t>(SEGMENT_TAG), static_cast<std::uint8_t>(SEGMENT_TAG >> 8),
    static_cast<std::uint8_t>(SEGMENT_TAG >> 16), static_cast<std::uint8_t>(SEGMENT_TAG >> 24)};

bool HasTag(const std::uint8_t *segment) { return std::memcmp(segment + 4, kTagBytes.data(), 4) == 0; }


}  // namespace

namespace {

constexpr std::uint8_t kEoiFirst = 0xFF, kEoiSecond = 0xD9;

// The extent of the head at `offset`: the offset just behind its L + 2 bytes.
std::uint64_t EndOf(std::span<const std::uint8_t> image, std::uint64_t offset) {
    return offset + static_cast<std::uint64_t>(LengthField(image.data() + offset)) + 2;
}

// Calls `visit(p)` for each head (of any code) beginning at p in [from, to),
// in increasing order, until it returns true; that p, or `to` when it never
// does. Jumps from tag to tag with the pair scan, so a run without tags
// costs what a memchr of it costs.
template <class Visit>
std::uint64_t EachHead(std::span<const std::uint8_t> image, std::uint64_t from, std::uint64_t to, Visit visit) {
    const std::uint64_t size = image.size();
    if (to > size) to = size;
    if (from >= to || size < kHeadSize) return to;
    // The tag of a head at p lies at p + 4 .. p + 7; the scan needs only the
    // pair at p + 4 and the byte after it inside its view.
    const std::span<const std::uint8_t> view = image.first(static_cast<std::size_t>(std::min(size, to + 5)));
    for (std::uint64_t at = from + 4;;) {
        const std::int32_t t = markers::FindBytePairFrom(view, static_cast<std::int64_t>(at), kTagBytes[0],
                                                       kTagBytes[1], kTagBytes[1]);
        if (t < 0) return to;
        const std::uint64_t p = static_cast<std::uint64_t>(t) - 4;
        if (p >= to) return to;
        if (p + kHeadSize <= size && IsSegmentHead(image.data() + p) && visit(p)) return p;
        at = static_cast<std::uint64_t>(t) + 1;
    }
}

// The first whole head beginning in [from, to), or `to`.
std::uint64_t NextWholeHead(std::span<const std::uint8_t> image, std::uint64_t from, std::uint64_t to) {
    return EachHead(image, from, to, [&](std::uint64_t p) { return EndOf(image, p) <= image.size(); });
}

bool SegmentHere(std::span<const std::uint8_t> image, std::uint64_t offset) {
    const std::uint64_t end = EndOf(image, offset);
    return end <= image.size() && NextWholeHead(image, offset + 1, end) == end;
}

// The first segment of the code beginning before `limit`. Each whole
// candidate's bytes are searched only up to the first whole head in them,
// which is where the next whole candidate can begin at the earliest: the
// searches never overlap, and the whole walk is one pass.
std::optional<std::uint64_t> FirstSegment(std::span<const std::uint8_t> image, std::uint32_t code,
                                          std::uint64_t limit) {
    const std::uint64_t size = image.size();
    // A hit at p needs its tag inside the view: p < limit.
    const std::span<const std::uint8_t> view = image.first(static_cast<std::size_t>(std::min(size, limit + 7)));
    for (std::uint64_t from = 0; from + kHeadSize <= view.size();) {
        const std::int32_t hit = FindTaggedSegment(view.subspan(static_cast<std::size_t>(from)), code);
        if (hit < 0) return std::nullopt;
        const std::uint64_t p = from + static_cast<std::uint64_t>(hit);
        if (LengthField(image.data() + p) >= kMinLengthField && SegmentHere(image, p)) return p;
        from = p + 1;
    }
    return std::nullopt;
}

bool EndsInEoi(std::span<const std::uint8_t> image, std::uint64_t end) {
    return end >= 2 && image[end - 2] == kEoiFirst && image[end - 1] == kEoiSecond;
}

// True when the k = tail.size() bytes (1..7) are the first k bytes of a head
// of the code with some length field of 6 to 32767.
bool IsHeadPrefix(std::span<const std::uint8_t> tail, std::uint32_t code) {
    const std::size_t k = tail.size();
    if (tail[0] != static_cast<std::uint8_t>(code)) return false;
    if (k >= 2 && tail[1] != static_cast<std::uint8_t>(code >> 8)) return false;
    if (k >= 4) {
        const std::int32_t length = LengthField(tail.data());
        if (length < kMinLengthField) return false;  // as int16: above 32767 is negative
    }
    for (std::size_t i = 4; i < k; ++i)
        if (tail[i] != kTagBytes[i - 4]) return false;
    return true;
}

}  // namespace

bool IsSegmentHead(const std::uint8_t *segment) {
    return HasTag(segment) && LengthField(segment) >= kMinLengthField;
}

std::uint64_t FirstHeadIn(std::span<const std::uint8_t> image, std::uint64_t from, std::uint64_t to) {
    return EachHead(image, from, to, [](std::uint64_t) { return true; });
}

bool IsWholeHeadAt(std::span<const std::uint8_t> image, std::int64_t offset) {
    const std::uint64_t size = image.size();
    if (offset < 0 || static_cast<std::uint64_t>(offset) + kHeadSize > size) return false;
    const std::uint64_t at = static_cast<std::uint64_t>(offset);
    return IsSegmentHead(image.data() + at) && EndOf(image, at) <= size;
}

bool IsSegmentAt(std::span<const std::uint8_t> image, std::int64_t offset) {
    return IsWholeHeadAt(image, offset) && SegmentHere(image, static_cast<std::uint64_t>(offset));
}

std::optional<Found> FindSegment(std::span<const std::uint8_t> image, std::uint32_t code) {
    const auto p = FirstSegment(image, code, image.size());
    if (!p) return std::nullopt;
    const std::uint64_t end = EndOf(image, *p);
    return Found{static_cast<std::int32_t>(*p), end + kAtEndSlack >= image.size(),
                 static_cast<std::int16_t>(LengthField(image.data() + *p) - kMinLengthField)};
}

namespace {

// True when the head at `at` lies inside a segment's bytes. Only the last
// whole head beginning before it can be that segment: a segment holds no
// whole head, so any earlier one ends before the later whole head begins.
bool InsideSegment(std::span<const std::uint8_t> image, std::uint64_t at) {
    const std::uint64_t from = at > kTornReach ? at - kTornReach : 0;
    std::uint64_t last = at;
    EachHead(image, from, at, [&](std::uint64_t p) {
        if (EndOf(image, p) <= image.size()) last = p;
        return false;
    });
    return last < at && EndOf(image, last) > at && SegmentHere(image, last);
}

}  // namespace

namespace {

// The offset of the last FF D9 in [from, size) that lies in no whole head's
// bytes, or none. Whole heads that reach into [from, size) begin at most
// kTornReach bytes before it.
std::optional<std::uint64_t> LastFreeEoi(std::span<const std::uint8_t> image, std::uint64_t from) {
    const std::uint64_t size = image.size();
    std::vector<Piece> covered;  // whole heads' bytes, merged, in order
    EachHead(image, from > kTornReach ? from - kTornReach : 0, size, [&](std::uint64_t p) {
        const std::uint64_t end = EndOf(image, p);
        if (end > size || end <= from) return false;
        if (!covered.empty() && p < covered.back().end)
            covered.back().end = std::max<std::uint32_t>(covered.back().end, static_cast<std::uint32_t>(end));
        else
            covered.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(end)});
        return false;
    });
    auto run = covered.rbegin();
    for (std::uint64_t i = size; i >= from + 2; --i) {
        const std::uint64_t at = i - 2;
        if (image[at] != kEoiFirst || image[at + 1] != kEoiSecond) continue;
        while (run != covered.rend() && run->begin > at) ++run;
        if (run == covered.rend() || at + 2 > run->end) return at;
    }
    return std::nullopt;
}

// The first torn segment: a head whose length runs past the end and that
// lies inside no segment's bytes, nor inside any of the runs `held` (in
// order, none overlapping another), nor in front of an FF D9 that lies in no
// whole head's bytes. Such an FF D9 may be the end of a picture whose bytes
// (a comment's text, say) look like a head: an interrupted append leaves its
// head behind the picture, and behind it only its own data and the segments
// of later appends.
std::optional<std::uint32_t> FirstTornOutside(std::span<const std::uint8_t> image, std::span<const Piece> held) {
    const std::uint64_t size = image.size();
    std::uint64_t from = size > kTornReach ? size - kTornReach : 0;
    // A head at q lies in front of an FF D9 at e when its 8 bytes end by e.
    if (const auto eoi = LastFreeEoi(image, from + kHeadSize)) from = std::max(from, *eoi + 1 - kHeadSize);
    const std::uint64_t p = EachHead(image, from, size, [&](std::uint64_t q) {
        if (EndOf(image, q) <= size) return false;
        // The last run that begins before q is the only one q can lie in.
        const auto after = std::upper_bound(held.begin(), held.end(), q,
                                            [](std::uint64_t at, const Piece &run) { return at <= run.begin; });
        if (after != held.begin() && q < std::prev(after)->end) return false;
        return !InsideSegment(image, q);
    });
    if (p >= size) return std::nullopt;
    return static_cast<std::uint32_t>(p);
}

}  // namespace

std::optional<std::uint32_t> FindTornSegment(std::span<const std::uint8_t> image) {
    return FirstTornOutside(image, {});
}

std::int32_t TornHeadLength(std::span<const std::uint8_t> image, std::uint32_t code) {
    const std::uint64_t size = image.size();
    for (std::uint64_t k = std::min<std::uint64_t>(kHeadSize - 1, size); k >= 1; --k) {
        const std::uint64_t before = size - k;
        if (before == 0 || !IsHeadPrefix(image.subspan(static_cast<std::size_t>(before)), code)) continue;
        // An FF D9 that ends inside the tail may be the picture's own end,
        // and it shields the heads in front of it from being taken for torn
        // (FirstTornOutside): cutting it would leave them torn.
        bool endsEoi = false;
        for (std::uint64_t j = before + 1; j <= size && !endsEoi; ++j) endsEoi = EndsInEoi(image, j);
        if (endsEoi) continue;
        // Heads that end at `before` or reach past it begin at most
        // kTornReach bytes before it.
        const std::uint64_t from = before > kTornReach ? before - kTornReach : 0;
        const bool reachedInto =
            EachHead(image, from, before, [&](std::uint64_t p) {
                const std::uint64_t end = EndOf(image, p);
                return end > before && end <= size;
            }) < before;
        if (reachedInto) continue;
        const bool behindSegment =
            EachHead(image, from, before, [&](std::uint64_t p) {
                return EndOf(image, p) == before && SegmentHere(image, p);
            }) < before;
        if (EndsInEoi(image, before) || behindSegment) return static_cast<std::int32_t>(k);
    }
    return 0;
}

bool HoldsTornBytes(std::span<const std::uint8_t> image, std::uint32_t code) {
    if (image.size() > kTailReach) image = image.last(static_cast<std::size_t>(kTailReach));
    return FindTornSegment(image).has_value() || TornHeadLength(image, code) > 0;
}

std::uint64_t RemoveTornBytes(std::span<std::uint8_t> image, std::uint32_t code) {
    std::uint64_t size = image.size();
    // A cut brings bytes together, and those can form a whole head that
    // begins inside a segment standing in front of the cut; that segment
    // then no longer counts as one, but the heads inside its bytes are still
    // its data. So the segments the image holds where a torn one can lie
    // keep their bytes whatever the cuts make of them: no head inside one is
    // taken for torn. A cut never reaches into one either: it ends at the
    // next whole head, and each of them begins with one. Their runs move down
    // with the bytes behind a cut.
    std::vector<Piece> held;
    {
        const std::span<const std::uint8_t> given = image;
        const std::uint64_t from = size > kTailReach + kTornReach ? size - kTailReach - kTornReach : 0;
        EachHead(given, from, size, [&](std::uint64_t p) {
            if (SegmentHere(given, p))
                held.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(EndOf(given, p))});
            return false;
        });
    }
    for (;;) {
        const std::span<const std::uint8_t> now = image.first(static_cast<std::size_t>(size));
        const auto torn = FirstTornOutside(now, held);
        if (!torn) break;
        const std::uint64_t next = NextWholeHead(now, *torn + 1, size);
        std::memmove(image.data() + *torn, image.data() + next, static_cast<std::size_t>(size - next));
        const auto cut = static_cast<std::uint32_t>(next - *torn);
        for (Piece &run : held) {
            if (run.begin >= next) run.begin -= cut, run.end -= cut;
        }
        size -= cut;
    }
    // Removing a tail that no whole head reaches into leaves nothing torn.
    return size - static_cast<std::uint64_t>(TornHeadLength(image.first(static_cast<std::size_t>(size)), code));
}

std::optional<std::uint64_t> TornTailStart(std::span<const std::uint8_t> image, std::uint32_t code) {
    std::vector<std::uint8_t> kept(image.begin(), image.end());
    const std::uint64_t left = RemoveTornBytes(kept, code);
    if (left == image.size() || std::memcmp(kept.data(), image.data(), static_cast<std::size_t>(left)) != 0)
        return std::nullopt;
    return left;
}

std::int16_t CopySegmentData(const std::uint8_t *segment, std::uint8_t *destination) {
    // In int: L - 6 of a length field near -32768 does not fit 16 bits.
    const std::int32_t dataLength = LengthField(segment) - kMinLengthField;
    if (dataLength <= 0) return 0;
    std::memcpy(destination, segment + kHeadSize, static_cast<std::size_t>(dataLength));
    return static_cast<std::int16_t>(dataLength);
}

std::array<std::uint8_t, kHeadSize> SegmentHead(std::uint32_t code, std::int32_t dataLength) {
    const std::uint32_t length = static_cast<std::uint32_t>(dataLength + kMinLengthField);
    return {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            kTagBytes[0], kTagBytes[1], kTagBytes[2], kTagBytes[3]};
}

// The shortened image is kept as a gap buffer inside the image itself: the
// bytes [0, w) are final, the gap [w, r) holds what was cut (and bytes moved
// away), and [r, size) is still to be searched, one contiguous run.
//
// A cut at x can change what counts as a segment only for heads beginning
// less than kRescan bytes before it: a head reaches at most kTornReach bytes,
// and so does a head beginning inside it, whose wholeness may have changed.
// Further back everything stays as it was, so after each cut the search goes
// on kRescan bytes before it, never from the very start again: the removal
// is linear in the image, though each cut moves up to kRescan bytes back
// into the gap and out again (a file of many small segments of the code
// costs about 128 KiB of moves per segment).
Kept RemoveSegments(std::span<std::uint8_t> image, std::uint32_t offset, std::uint32_t code) {
    constexpr std::uint64_t kRescan = 2 * kTornReach + kHeadSize - 1;
    std::uint8_t *const b = image.data();
    const std::uint64_t size = image.size();
    std::uint64_t w = offset;
    std::uint64_t r = EndOf(image, offset);
    // Segments of the code before the first cut: those beginning more than
    // kRescan before it are decided by the bytes in front of it alone.
    if (w > kRescan) {
        if (const auto p = FirstSegment(image.first(static_cast<std::size_t>(w)), code, w - kRescan)) {
            const std::uint64_t behind = EndOf(image, *p);
            const std::uint64_t moved = w - behind;  // up to the first cut: still to be searched
            std::memmove(b + r - moved, b + behind, static_cast<std::size_t>(moved));
            r -= moved;
            w = *p;
        }
    }
    for (;;) {
        const std::uint64_t back = std::min(w, kRescan);
        std::memmove(b + r - back, b + w - back, static_cast<std::size_t>(back));
        w -= back;
        r -= back;
        const std::span<const std::uint8_t> rest(b + r, static_cast<std::size_t>(size - r));
        const auto p = FirstSegment(rest, code, rest.size());
        if (!p) return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(r)};
        const std::uint64_t cut = EndOf(rest, *p) - *p;
        std::memmove(b + w, b + r, static_cast<std::size_t>(*p));
        w += *p;
        r += *p + cut;
    }
}

std::optional<std::vector<Piece>> PlanRewrite(std::span<std::uint8_t> image, std::int64_t offset, bool truncate,
                                              std::uint32_t code) {
    const std::uint32_t size = static_cast<std::uint32_t>(image.size());
    std::vector<Piece> runs;
    if (offset >= 0) {
        if (!IsSegmentAt(image, offset)) return std::nullopt;
        const std::uint32_t at = static_cast<std::uint32_t>(offset);
        if (truncate) {
            if (EndOf(image, at) + kAtEndSlack < size) return std::nullopt;  // not at the end: a stale offset
            runs.push_back({0, at});
        } else {
            const Kept kept = RemoveSegments(image, at, code);
            runs.push_back({0, kept.headEnd});
            runs.push_back({kept.tailBegin, size});
        }
    } else {
        runs.push_back({0, size});
    }
    std::erase_if(runs, [](const Piece &run) { return run.begin == run.end; });

    // The last kTailReach bytes of what is kept decide whether anything goes.
    std::vector<std::uint8_t> last;
    for (auto it = runs.rbegin(); it != runs.rend() && last.size() < kTailReach; ++it) {
        const std::uint32_t n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(it->end - it->begin, kTailReach - last.size()));
        last.insert(last.begin(), image.data() + it->end - n, image.data() + it->end);
    }
    if (!HoldsTornBytes(last, code)) return runs;
    // Rare (only behind an interrupted append): the runs together at the
    // start, and the torn bytes out of them.
    std::uint64_t kept = 0;
    for (const Piece &run : runs) {
        std::memmove(image.data() + kept, image.data() + run.begin, run.end - run.begin);
        kept += run.end - run.begin;
    }
    const std::uint64_t left = RemoveTornBytes(image.first(static_cast<std::size_t>(kept)), code);
    runs.clear();
    if (left > 0) runs.push_back({0, static_cast<std::uint32_t>(left)});
    return runs;
}

}  // namespace veska::taggedsegment
