// Following a JPEG stream from marker to marker: segments are stepped over by
// their lengths and entropy-coded data up to the marker that ends it, so that
// bytes inside a payload (an EXIF thumbnail with its own SOI and EOI, an ICC
// profile) are never taken for the stream's markers.
#include <algorithm>
#include <array>
#include <cstring>

#include "markers/scan.h"
#include "jpegvariants/convert.h"

namespace veska::jpegvariants {

using markers::FindUnstuffedFF;

namespace {

// The bytes as they stand.
class PlainReader {
public:
    explicit PlainReader(Image image) : p_(image.data()), size_(image.size()) {}
    std::size_t size() const { return size_; }
    std::uint8_t At(std::size_t j) { return p_[j]; }
    bool IsFF(std::size_t j) const { return p_[j] == 0xFF; }
    std::size_t NextUnstuffedFF(std::size_t j) const { return FindUnstuffedFF(Image(p_, size_), j); }

private:
    const std::uint8_t *p_;
    std::size_t size_;
};

// The unshifted view of a marker-shifted file, read without writing it. The
// shift never makes or removes a 0xFF, so 0xFF bytes are found in the file
// itself; any other byte is unshifted when it is the partner of a prefix.
// Whether it is follows from the run of 0xFF in front of it, counted back no
// further than the last offset read (whose pairing is kept), so that a walk
// moving forward reads each byte of a run once however long the run. The
// walk reads forward only: At never goes back, and IsFF needs no pairing.
class UnshiftedReader {
public:
    explicit UnshiftedReader(Image image) : p_(image.data()), size_(image.size()) {}
    std::size_t size() const { return size_; }
    std::uint8_t At(std::size_t j) {
        const std::uint8_t b = p_[j];
        return IsPartner(j) ? UnshiftedByte(b) : b;
    }
    bool IsFF(std::size_t j) const { return p_[j] == 0xFF; }
    // The shift keeps 00 and 0xFF as they are, so stuffed zeros are found in
    // the file itself too.
    std::size_t NextUnstuffedFF(std::size_t j) const { return FindUnstuffedFF(Image(p_, size_), j); }

private:
    // The byte at j follows a prefix: a 0xFF that is not itself a partner.
    bool IsPartner(std::size_t j) {
        if (j < known_) {
            known_ = 0;
            knownPartner_ = false;  // the file's first byte follows nothing
        }
        // The j - t bytes in front of j are 0xFF. Counted from a byte that is
        // no 0xFF (whose follower is no partner), j is a partner when they
        // are odd in number; counted from the last offset read, the pairing
        // known there flips once for each of them.
        std::size_t t = j;
        while (t > known_ && p_[t - 1] == 0xFF) --t;
        const bool odd = ((j - t) & 1) != 0;
        const bool partner = t > known_ ? odd : knownPartner_ != odd;
        known_ = j;
        knownPartner_ = partner;
        return partner;
    }

    const std::uint8_t *p_;
    std::size_t size_;
    std::size_t known_ = 0;
    bool knownPartner_ = false;
};

using markers::IsFrame;
using markers::IsRestart;
constexpr std::uint8_t kEoiCode = markers::kEoiByte, kSoiCode = markers::kSoiByte, kSosCode = markers::kSosByte,
                       kDhtCode = markers::kDhtByte, kDqtCode = markers::kDqtByte;

// The frame header's component identifiers, for the scan headers that name
// them. A decoder takes at most 10 components.
struct FrameIds {
    bool met = false;
    std::uint8_t count = 0;
    std::array<std::uint8_t, 10> ids{};
};

// Bounds of the search for where a damaged stream goes on (FindResume): far
// more than the segments in front of a real stream's first scan.
constexpr int kMaxResumeTries = 1024;
constexpr int kMaxHeaderSegments = 1024;

// A marker a decoder knows: not RESn (02-BF), JPG (C8) or JPGn (F0-FD).
constexpr bool IsKnownMarker(std::uint8_t code) {
    return code == 0x01 || (code >= 0xC0 && code != 0xC8 && code <= 0xEF) || code == 0xFE;
}

// Reads the fields of a segment a decoder must understand (ITU-T T.81 B.2.2
// to B.2.4, B.2.4.4) whose marker's 0xFF is at `marker` and code byte at
// `at`, and whose length (the segment lies whole in the image) is `length`:
// what is wrong with it, if anything. A frame header's fields go to `frame`
// and `ids`. The reader is read forward only, from the length bytes on.
template <class Reader>
FaultAt ReadSegment(Reader &r, std::int32_t marker, std::size_t at, std::uint8_t code, std::size_t length,
                    FrameHeader &frame, FrameIds &ids) {
    FaultAt f;
    f.segment = {marker, code};
    f.length = static_cast<std::uint32_t>(length);
    auto fault = [&](SegmentFault kind, std::size_t needed = 0) {
        f.kind = kind;
        f.needed = static_cast<std::uint32_t>(needed);
        return f;
    };
    const std::size_t p = at + 3;  // the first byte after the length
    if (!IsKnownMarker(code)) return fault(SegmentFault::UnknownMarker);
    if (code == kDqtCode) {
        // Tables of 1 + 64 bytes (8-bit values) or 1 + 128 (16-bit), each
        // opened by its precision and index.
        if (length <= 2) return fault(SegmentFault::Size, 2 + 65);
        std::size_t q = 2;
        while (q < length) {
            const std::uint8_t pt = r.At(at + 1 + q);
            if ((pt >> 4) > 1 || (pt & 0x0F) > 3) return fault(SegmentFault::TableIndex);
            const std::size_t table = 1 + 64 * ((pt >> 4) + 1);
            if (q + table > length) return fault(SegmentFault::Size, q + table);
            q += table;
        }
        return f;
    }
    if (code == kDhtCode) {
        // Tables of 1 + 16 bytes of counts + the values they count.
        if (length <= 2) return fault(SegmentFault::Size, 2 + 17);
        std::size_t q = 2;
        while (q < length) {
            if (q + 17 > length) return fault(SegmentFault::Size, q + 17);
            const std::uint8_t ct = r.At(at + 1 + q);
            if ((ct >> 4) > 1 || (ct & 0x0F) > 3) return fault(SegmentFault::TableIndex);
            std::size_t values = 0;
            for (std::size_t k = 1; k <= 16; ++k) values += r.At(at + 1 + q + k);
            if (values > 256) return fault(SegmentFault::TableIndex);
            if (q + 17 + values > length) return fault(SegmentFault::Size, q + 17 + values);
            q += 17 + values;
        }
        return f;
    }
    if (IsFrame(code)) {
        if (ids.met) return fault(SegmentFault::SecondFrame);
        ids.met = true;
        frame.at = marker;
        frame.code = code;
        if (length < 8) return fault(SegmentFault::Size, 8 + 3);
        frame.height = static_cast<std::uint16_t>((r.At(p + 1) << 8) | r.At(p + 2));
        frame.width = static_cast<std::uint16_t>((r.At(p + 3) << 8) | r.At(p + 4));
        frame.components = r.At(p + 5);
        const std::size_t n = frame.components;
        if (length != 8 + 3 * n) return fault(SegmentFault::Size, 8 + 3 * n);
        if (n == 0 || n > ids.ids.size() || frame.width == 0 || frame.height == 0)
            return fault(SegmentFault::EmptyFrame);
        ids.count = static_cast<std::uint8_t>(n);
        for (std::size_t k = 0; k < n; ++k) ids.ids[k] = r.At(p + 6 + 3 * k);
        return f;
    }
    if (code == kSosCode) {
        if (length < 3) return fault(SegmentFault::Size, 6 + 2);
        const std::size_t n = r.At(p);
        if (n < 1 || n > 4 || length != 6 + 2 * n) return fault(SegmentFault::Size, 6 + 2 * (n < 1 ? 1 : n));
        if (!ids.met) return fault(SegmentFault::NoFrame);
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t id = r.At(p + 1 + 2 * k);
            if (std::find(ids.ids.begin(), ids.ids.begin() + ids.count, id) == ids.ids.begin() + ids.count)
                return fault(SegmentFault::Component);
        }
        return f;
    }
    if (code == 0xDD && length != 4) return fault(SegmentFault::Size, 4);  // DRI
    return f;
}

template <class Reader>
WalkedStream Walk(Reader &r, std::size_t from, WalkMode mode) {
    const std::size_t size = r.size();
    int segments = 0;  // Headers: how many were read
    WalkedStream w;
    w.end = static_cast<std::int32_t>(size);
    // Where the last segment with a length ends by that length; a gap there
    // means the length was wrong (or bytes were slipped in after it).
    std::size_t segmentEnd = from;
    SegmentAt segment;  // the segment that ends there
    FrameIds ids;
    bool started = false;
    std::size_t pos = from;
    auto stop = [&](WalkEnd how) {
        w.how = how;
        return w;
    };
    // Bytes that are no marker at pos, where one must stand.
    auto stepOver = [&] {
        if (!started) {
            w.markerAtStart = false;
        } else if (pos == segmentEnd && w.sos < 0 && w.offMarker < 0) {
            w.offMarker = static_cast<std::int32_t>(pos);
            w.offMarkerSegment = segment;
        }
    };
    for (;;) {
        // A marker stands here: 0xFF, any number of fill 0xFF, its code.
        // Whatever else stands here is stepped over up to the next 0xFF that
        // is followed by something other than a stuffed zero.
        std::size_t at;  // the code byte
        std::uint8_t code;
        for (;;) {
            if (pos >= size) return stop(WalkEnd::AtMarker);
            if (!r.IsFF(pos)) {
                stepOver();
                if (mode == WalkMode::Headers) return stop(WalkEnd::AtMarker);
                pos = r.NextUnstuffedFF(pos);
                if (pos + 1 >= size) return stop(WalkEnd::AtMarker);
            }
            at = pos + 1;
            while (at < size && r.IsFF(at)) ++at;
            if (at >= size) return stop(WalkEnd::AtMarker);
            code = r.At(at);
            if (code != 0x00) break;
            // FF 00 is no marker either: stepped over with the rest.
            stepOver();
            if (mode == WalkMode::Headers) return stop(WalkEnd::AtMarker);
            pos = at + 1;
        }
        const auto marker = static_cast<std::int32_t>(at - 1);  // the 0xFF in front of the code
        if (code == kSoiCode && !started && w.markerAtStart) {
            // A second SOI right where the first marker must stand: stepped
            // over.
            if (w.extraSoi < 0) w.extraSoi = marker;
            pos = at + 1;
            w.afterExtraSoi = static_cast<std::int32_t>(pos);
            continue;
        }
        started = true;
        if (code == kEoiCode) {
            w.end = static_cast<std::int32_t>(at + 1);
            return stop(WalkEnd::Eoi);
        }
        if (code == kSoiCode) {
            w.end = marker;
            return stop(WalkEnd::NextSoi);
        }
        if (code == 0x01 || IsRestart(code)) {
            pos = at + 1;  // markers without a segment
            continue;
        }
        const SegmentAt here{marker, code};
        if (mode == WalkMode::Headers && ++segments > kMaxHeaderSegments) return stop(WalkEnd::AtMarker);
        if (size - at < 3) {
            w.stopSegment = here;
            return stop(WalkEnd::InSegment);
        }
        const std::size_t high = r.At(at + 1);
        const std::size_t length = (high << 8) | r.At(at + 2);
        if (length > size - (at + 1)) {
            w.stopSegment = here;
            return stop(WalkEnd::InSegment);
        }
        FrameHeader frame;
        FaultAt fault = ReadSegment(r, marker, at, code, length, frame, ids);
        // No segment is shorter than its length field.
        if (length < 2 && fault.kind == SegmentFault::None) {
            fault.kind = SegmentFault::Size;
            fault.needed = 2;
        }
        if (fault.kind != SegmentFault::None && w.fault.kind == SegmentFault::None) {
            w.fault = fault;
            w.faultBeforeScan = w.sos < 0;  // the first scan header itself included
        }
        if (w.sos < 0) {
            if (IsFrame(code) && !w.frameBeforeScan) w.frame = frame;
            w.frameBeforeScan |= IsFrame(code);
            w.quantBeforeScan |= code == kDqtCode;
            if (code == kDqtCode && w.quant < 0) w.quant = marker;
            if (length < 2 && w.shortLength.at < 0) w.shortLength = here;
        }
        if (code == kDhtCode && w.dht < 0) w.dht = marker;
        if (code == kSosCode && w.sos < 0) w.sos = marker;
        // A length below 2 cannot cover its own two bytes: the segment ends
        // just past them, where a decoder reads on.
        pos = at + 1 + (length < 2 ? 2 : length);
        segmentEnd = pos;
        segment = here;
        w.segmentEnd = static_cast<std::int32_t>(pos);
        if (code != kSosCode) continue;
        if (mode == WalkMode::Headers) return stop(WalkEnd::InScan);

        // Entropy-coded data after a scan header: it ends at a 0xFF that is
        // followed by neither a stuffed zero, nor a restart marker, nor
        // another 0xFF (of FF FF the first is fill, and the second is looked
        // at in turn), nor a code that no marker has (damaged data: the scan
        // runs on past it). It is the walk's only long part, and the stuffed
        // zeros are skipped without a stop.
        for (;;) {
            const std::size_t ff = r.NextUnstuffedFF(pos);
            if (ff + 1 >= size) return stop(WalkEnd::InScan);
            const std::uint8_t next = r.At(ff + 1);
            if (IsRestart(next)) {
                pos = ff + 2;
            } else if (next == 0xFF) {
                pos = ff + 1;
            } else if (!IsKnownMarker(next)) {
                if (w.scanDamage.at < 0) w.scanDamage = {static_cast<std::int32_t>(ff), next};
                pos = ff + 2;
            } else {
                pos = ff;
                break;
            }
        }
    }
}

// The view's last two bytes are an EOI.
bool EndsWithEoi(Image image, StreamView view) {
    const std::size_t n = image.size();
    if (n < 2) return false;
    if (view == StreamView::Unshifted)
        return FindUnshiftedMarker(image, static_cast<std::int64_t>(n - 2), kEoiCode) ==
               static_cast<std::int32_t>(n - 2);
    return image[n - 2] == 0xFF && image[n - 1] == kEoiCode;
}

std::int32_t FindSoi(Image image, std::int64_t from, StreamView view) {
    return view == StreamView::Unshifted ? FindUnshiftedMarker(image, from, kSoiCode)
                                         : markers::FindMarkerCodeFrom(image, from, markers::kSoi);
}

// The SOI's walk reads as the start of a stream.
bool Qualifies(const WalkedStream &w) {
    if (w.markerAtStart && !(w.how == WalkEnd::NextSoi && w.sos < 0)) return true;
    return w.sos >= 0 && w.frameBeforeScan;
}

}  // namespace

WalkedStream WalkStream(Image image, std::int64_t from, StreamView view, WalkMode mode) {
    const std::size_t start =
        from < 0 ? 0 : static_cast<std::uint64_t>(from) > image.size() ? image.size()
                                                                        : static_cast<std::size_t>(from);
    if (view == StreamView::Unshifted) {
        UnshiftedReader r(image);
        return Walk(r, start, mode);
    }
    PlainReader r(image);
    return Walk(r, start, mode);
}

namespace {

bool IsPayload(std::uint8_t code) { return (code & 0xF0) == 0xE0 || code == 0xFE; }

// The walk lost its way in the stream's metadata: a length below 2, or bytes
// that are no marker after a segment, before any scan; the offset of the
// segment or bytes where it did, or -1.
std::int32_t LostAt(const WalkedStream &w) {
    std::int32_t at = w.shortLength.at;
    if (w.offMarker >= 0 && (at < 0 || w.offMarker < at)) at = w.offMarker;
    if (at < 0 || (w.sos >= 0 && w.sos < at)) return -1;
    return at;
}

// The first offset at or after `from` from which a Headers walk reads sound
// segments up to a scan header (frame and quantization tables counted with
// those in front of the damage), passing over the streams of any SOI met on
// the way; or -1. At most kMaxResumeTries offsets are tried, each for at most
// kMaxHeaderSegments segments, so that a file made of nothing but short
// segments costs no more than a few milliseconds.
std::int32_t FindResume(Image image, StreamView view, std::int64_t from, bool frameKept, bool quantKept,
                        bool wrapped) {
    const std::size_t size = image.size();
    std::size_t at = from < 0 ? 0 : static_cast<std::size_t>(from);
    for (int tries = 0; at + 1 < size && tries < kMaxResumeTries; ++tries) {
        const std::size_t ff = FindUnstuffedFF(image, at);
        if (ff + 1 >= size) return -1;
        const std::int32_t soi = FindSoi(image.first(ff + 2), static_cast<std::int64_t>(ff), view);
        if (soi == static_cast<std::int32_t>(ff)) {
            // Another stream inside the damaged one (a thumbnail): past it.
            const WalkedStream inner = WalkStream(image, std::int64_t{soi} + 2, view);
            if (inner.how != WalkEnd::Eoi) return -1;
            at = static_cast<std::size_t>(inner.end);
            continue;
        }
        const WalkedStream h = WalkStream(image, static_cast<std::int64_t>(ff), view, WalkMode::Headers);
        if (h.how == WalkEnd::InScan && h.markerAtStart && h.offMarker < 0 && h.shortLength.at < 0 &&
            h.extraSoi < 0 && h.fault.kind == SegmentFault::None && (frameKept || h.frameBeforeScan) &&
            (wrapped || quantKept || h.quantBeforeScan))
            return static_cast<std::int32_t>(ff);
        at = ff + 1;
    }
    return -1;
}

// A stream whose walk lost its way: where it goes on, as LocatedStream says.
// Past a length below 2 (which no decoder reads past) the search starts
// right after it; past the SOI the walk ran into, or the EOI it reached
// (of a thumbnail it fell into, whose bytes it took for the stream's), from
// there. A walk that only stepped over bytes and reached the stream's own
// end finds nothing past it, and stands as walked.
// A walk that found no marker where it began (the first segment's marker
// broke) and ran into an SOI is taken as lost from `walkFrom`.
bool Resynchronise(Image image, StreamView view, bool wrapped, std::int64_t walkFrom, LocatedStream &s) {
    const WalkedStream &w = s.walk;
    const bool intoSoi = w.how == WalkEnd::NextSoi && w.sos < 0;
    std::int32_t lost = LostAt(w);
    if (!w.markerAtStart) {
        if (!intoSoi || w.extraSoi >= 0) return false;
        lost = static_cast<std::int32_t>(walkFrom);
    } else {
        if (lost < 0) return false;
        // Only metadata is left out: a table or header is what the picture
        // needs.
        const SegmentAt damaged = lost == w.shortLength.at ? w.shortLength : w.offMarkerSegment;
        if (!IsPayload(damaged.code)) return false;
    }
    std::int64_t from;
    if (w.shortLength.at >= 0) {
        from = std::int64_t{w.shortLength.at} + 4;
    } else if ((w.how == WalkEnd::NextSoi && w.sos < 0) || w.how == WalkEnd::Eoi) {
        from = w.end;
    } else {
        return false;
    }
    // What lies in front of the damage is kept: its tables count.
    const bool frameKept = w.frame.at >= 0 && w.frame.at < lost;
    const bool quantKept = w.quant >= 0 && w.quant < lost;
    const std::int32_t resume = FindResume(image, view, from, frameKept, quantKept, wrapped);
    if (resume < 0) return false;
    WalkedStream after = WalkStream(image, resume, view);
    if (frameKept) {
        after.frame = w.frame;
        after.frameBeforeScan = true;
    }
    after.quantBeforeScan |= quantKept;
    if (w.dht >= 0 && w.dht < lost) after.dht = w.dht;
    s.cut = lost;
    s.cutCode = lost == w.shortLength.at ? w.shortLength.code : 0;
    s.resume = resume;
    s.walk = after;
    return true;
}

// A stream whose length ran past an SOI inside a table, frame or scan
// segment ends at that SOI: true (and the walk redone up to it) when there
// is one.
bool EndAtInnerSoi(Image image, StreamView view, std::int64_t walkFrom, LocatedStream &s) {
    const WalkedStream &w = s.walk;
    if (w.offMarker < 0 || w.offMarkerSegment.at < 0 || IsPayload(w.offMarkerSegment.code)) return false;
    const std::int32_t soi = FindSoi(image.first(static_cast<std::size_t>(w.offMarker) + 1),
                                     std::int64_t{w.offMarkerSegment.at} + 2, view);
    if (soi < 0) return false;
    s.walk = WalkStream(image.first(static_cast<std::size_t>(soi)), walkFrom, view);
    s.cutAtSoi = true;
    return true;
}

// The last of the SOIs that follow `soi` back to back: each would give way
// to the next among its header bytes, so the chain is crossed in one pass
// (a damaged card may hold megabytes of them) rather than one search each.
std::int32_t PastSoiChain(Image image, std::int32_t soi, StreamView view) {
    const std::uint8_t *p = image.data();
    const std::size_t size = image.size();
    // The shifted file's SOI is FF C8 with its 0xFF a prefix, which it is
    // behind a byte that is no 0xFF (C8, or D8 of a plain one).
    const std::uint8_t code = view == StreamView::Unshifted ? 0xC8 : kSoiCode;
    std::size_t at = static_cast<std::size_t>(soi);
    if (view == StreamView::Unshifted && !(at + 1 < size && p[at + 1] == code)) return soi;
    while (at + 3 < size && p[at + 2] == 0xFF && p[at + 3] == code) at += 2;
    return static_cast<std::int32_t>(at);
}

}  // namespace

LocatedStream LocateStream(Image image, std::int64_t from, StreamView view, std::int64_t headerSpan,
                           bool wrapped) {
    LocatedStream first;
    first.soi = FindSoi(image, from, view);
    if (first.soi < 0) return first;
    for (std::int32_t soi = first.soi;;) {
        // An SOI among the header bytes that a walk from this one would pass
        // over unread (a marker-shifted stream's 18) starts the stream
        // instead: no walk from this one is needed.
        std::int32_t next = -1;
        if (headerSpan > 2) soi = PastSoiChain(image, soi, view);
        const std::int64_t walkFrom = std::int64_t{soi} + headerSpan;
        if (headerSpan > 2) {
            const std::uint64_t spanEnd = std::min<std::uint64_t>(static_cast<std::uint64_t>(walkFrom) + 1, image.size());
            next = FindSoi(image.first(static_cast<std::size_t>(spanEnd)), std::int64_t{soi} + 2, view);
        }
        if (next >= 0) {
            soi = next;
            continue;
        }
        LocatedStream s;
        s.soi = soi;
        s.walk = WalkStream(image, walkFrom, view);
        if (EndAtInnerSoi(image, view, walkFrom, s)) return s;
        // A stream that lost its way and goes on past the damage stands
        // (what it ran into inside its metadata is no stream); one that does
        // not is taken as below (an SOI in a bitmap header, say, followed by
        // bytes that read as a marker).
        if (Resynchronise(image, view, wrapped, walkFrom, s)) return s;
        if (s.walk.extraSoi >= 0) {
            s.cut = s.walk.extraSoi;
            s.resume = s.walk.afterExtraSoi;
            s.cutExtraSoi = true;
        }
        if (Qualifies(s.walk)) return s;
        // Only a walk that ended at a marker leaves bytes it did not read.
        if (s.walk.how != WalkEnd::Eoi && s.walk.how != WalkEnd::NextSoi) break;
        next = FindSoi(image, s.walk.end, view);
        if (next < 0) break;
        soi = next;
    }
    first.walk = WalkStream(image, std::int64_t{first.soi} + headerSpan, view);
    return first;
}

namespace {

// The end of a stream cut short, without the fill bytes behind its last
// data: a run of 0xFF (no data holds two side by side), or a run of 0x00
// longer than a disk sector (what an erased card leaves), but never in front
// of `floor`: the end of the last segment read whole, so that only a run in
// entropy-coded data or behind every segment goes, never one inside a
// segment's length (a comment's text, a table's values may end FF FF).
std::int32_t WithoutFill(Image image, std::int32_t end, std::int32_t floor) {
    constexpr std::int32_t kZeroRun = 512;
    std::int32_t e = end;
    while (e > floor && image[static_cast<std::size_t>(e) - 1] == 0xFF) --e;
    if (end - e >= 2) return e;
    e = end;
    while (e > floor && image[static_cast<std::size_t>(e) - 1] == 0x00) --e;
    return end - e >= kZeroRun ? e : end;
}

}  // namespace

Verdict JudgeStream(Image image, StreamView view, const LocatedStream &s, bool wrapped) {
    const WalkedStream &w = s.walk;
    const bool scanned = w.sos >= 0;
    Verdict v;
    v.end = w.end;
    auto give = [&](Status status, SegmentAt where = {}) {
        v.status = status;
        v.where = where;
        return v;
    };
    // A segment whose length ends off a marker, and then no frame header (a
    // marker-shifted stream: or no quantization table) in front of the first
    // scan, or no scan at all: the length ran over the stream's tables.
    const bool lostTables = (s.cut < 0 || s.cutExtraSoi) && w.offMarker >= 0 &&
                            (!scanned || !w.frameBeforeScan || (!wrapped && !w.quantBeforeScan));
    // The image's end, where a file cut short stops.
    const SegmentAt imageEnd{static_cast<std::int32_t>(image.size()), 0};
    if (s.cutAtSoi) return give(Status::CutInMetadata, w.stopSegment);
    // The first segment in front of the first scan's data that a decoder
    // cannot read (a length below 2 among them, unless the picture was found
    // past it); but where a length ran over the tables, that says more than
    // what was missed behind it.
    const bool faultFirst = w.offMarker < 0 || w.fault.segment.at <= w.offMarkerSegment.at || !lostTables;
    if (w.fault.kind != SegmentFault::None && w.faultBeforeScan && faultFirst) {
        v.fault = w.fault;
        return give(w.fault.kind == SegmentFault::NoFrame ? Status::MissingHeader : Status::BadSegment,
                    w.fault.segment);
    }
    switch (w.how) {
        case WalkEnd::Eoi:
        case WalkEnd::NextSoi:
            if (lostTables) return give(Status::BadLength, w.offMarkerSegment);
            if (!scanned && !(wrapped && w.how == WalkEnd::Eoi && w.dht >= 0))
                // The marker the stream ends at: its EOI or the next SOI.
                return give(Status::NoPicture,
                            w.how == WalkEnd::Eoi ? SegmentAt{w.end - 2, kEoiCode} : SegmentAt{w.end, kSoiCode});
            break;
        case WalkEnd::InScan:
        case WalkEnd::AtMarker:
        case WalkEnd::InSegment:
            if (!scanned) {
                // Cut short before any scan, unless the file evidently ends
                // whole: then the segment running past its end has a wrong
                // length.
                if (w.how == WalkEnd::InSegment && EndsWithEoi(image, view))
                    return give(Status::BadLength, w.stopSegment);
                return give(Status::CutInMetadata, w.how == WalkEnd::InSegment ? w.stopSegment : imageEnd);
            }
            if (lostTables) return give(Status::BadLength, w.offMarkerSegment);
            // The output ends with the last whole segment or scan data.
            v.end = w.how == WalkEnd::InSegment ? w.stopSegment.at : w.end;
            v.end = WithoutFill(image, v.end, std::max(w.sos + 2, w.segmentEnd));
            break;
    }
    // What a decoder needs before the first scan's data.
    if (scanned && (!w.frameBeforeScan || (!wrapped && !w.quantBeforeScan))) {
        v.fault = {{w.sos, kSosCode}, w.frameBeforeScan ? SegmentFault::NoTables : SegmentFault::NoFrame, 0, 0};
        return give(Status::MissingHeader, v.fault.segment);
    }
    const bool whole = w.how == WalkEnd::Eoi;
    // Damaged, from the worst: what the output leaves out, then what a
    // decoder meets in it.
    if (s.cut >= 0 && !s.cutExtraSoi) return give(Status::DamagedMetadata, {s.cut, s.cutCode});
    if (w.fault.kind != SegmentFault::None) {
        v.fault = w.fault;
        v.end = w.fault.segment.at;
        return give(Status::DamagedTail, w.fault.segment);
    }
    if (w.scanDamage.at >= 0) return give(Status::DamagedScan, w.scanDamage);
    if (w.extraSoi >= 0) return give(Status::DamagedHeaders, {w.extraSoi, kSoiCode});
    if (w.offMarker >= 0) return give(Status::DamagedHeaders, {w.offMarker, 0});
    return give(whole ? Status::Whole : Status::CutShort);
}

}  // namespace veska::jpegvariants
