// Following a JPEG stream from marker to marker: segments are stepped over by
// their lengths and entropy-coded data up to the marker that ends it, so that
// bytes inside a payload (an EXIF thumbnail with its own SOI and EOI, an ICC
// profile) are never taken for the stream's markers.
#include <algorithm>
#include <cstring>

#include "markers/scan.h"
#include "jpegvariants/convert.h"

#include "cpu/simd.h"

#ifdef VESKA_X86_KERNELS
#include <immintrin.h>
#endif

namespace veska::jpegvariants {
namespace {

// Every FindUnstuffed... returns the first offset i >= from at which a 0xFF
// is followed by a byte other than 0x00 (so not the last byte), or size:
// the same answer at every level.

// memchr to each 0xFF, then a look at the byte after it.
std::size_t FindUnstuffedReference(const std::uint8_t *p, std::size_t i, std::size_t size) {
    while (i < size) {
        const void *hit = std::memchr(p + i, 0xFF, size - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - p);
        if (i + 1 >= size) break;
        if (p[i + 1] != 0x00) return i;
        i += 2;
    }
    return size;
}

#ifdef VESKA_X86_KERNELS
__attribute__((target("sse2"), always_inline)) inline __m128i UnstuffedSse2(const std::uint8_t *q) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 1));
    return _mm_andnot_si128(_mm_cmpeq_epi8(next, _mm_setzero_si128()),
                            _mm_cmpeq_epi8(here, _mm_set1_epi8(static_cast<char>(0xFF))));
}

// 64 offsets a round: the bytes at i and at i + 1 compared at once, so that
// a stuffed FF 00 (one in every few hundred bytes of entropy-coded data)
// costs nothing. The loads reach i + 64 at most; the rest goes to the
// reference.
__attribute__((target("sse2"))) std::size_t FindUnstuffedSse2(const std::uint8_t *p, std::size_t i,
                                                              std::size_t size) {
    while (i < size && size - i > 64) {
        const __m128i h0 = UnstuffedSse2(p + i), h1 = UnstuffedSse2(p + i + 16);
        const __m128i h2 = UnstuffedSse2(p + i + 32), h3 = UnstuffedSse2(p + i + 48);
        const __m128i any = _mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3));
        if (_mm_movemask_epi8(any) != 0) {
            const __m128i h[4] = {h0, h1, h2, h3};
            for (std::size_t k = 0; k < 4; ++k) {
                const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(h[k]));
                if (m != 0) return i + 16 * k + static_cast<std::size_t>(__builtin_ctz(m));
            }
        }
        i += 64;
    }
    return FindUnstuffedReference(p, i, size);
}

__attribute__((target("avx2"), always_inline)) inline __m256i UnstuffedAvx2(const std::uint8_t *q) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1));
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(next, _mm256_setzero_si256()),
                               _mm256_cmpeq_epi8(here, _mm256_set1_epi8(static_cast<char>(0xFF))));
}

// The same in 32-byte vectors, 128 offsets a round; the rest by the 16-byte
// rounds.
__attribute__((target("avx2"))) std::size_t FindUnstuffedAvx2(const std::uint8_t *p, std::size_t i,
                                                              std::size_t size) {
    while (i < size && size - i > 128) {
        const __m256i h0 = UnstuffedAvx2(p + i), h1 = UnstuffedAvx2(p + i + 32);
        const __m256i h2 = UnstuffedAvx2(p + i + 64), h3 = UnstuffedAvx2(p + i + 96);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
        if (!_mm256_testz_si256(any, any)) {
            const __m256i h[4] = {h0, h1, h2, h3};
            for (std::size_t k = 0; k < 4; ++k) {
                const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(h[k]));
                if (m != 0) return i + 32 * k + static_cast<std::size_t>(__builtin_ctz(m));
            }
        }
        i += 128;
    }
    return FindUnstuffedSse2(p, i, size);
}
#endif

}  // namespace

std::size_t FindUnstuffedFF(Image image, std::size_t from) {
    const std::uint8_t *p = image.data();
    const std::size_t size = image.size();
#ifdef VESKA_X86_KERNELS
    switch (platform::KernelLevel()) {
        case platform::SimdLevel::kAvx2: return FindUnstuffedAvx2(p, from, size);
        case platform::SimdLevel::kSsse3:
        case platform::SimdLevel::kSse2: return FindUnstuffedSse2(p, from, size);
        case platform::SimdLevel::kReference: break;
    }
#endif
    return FindUnstuffedReference(p, from, size);
}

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

// The fixed fields of a frame segment whose marker's 0xFF is at `marker`
// and whose length (which lies whole in the image) is `length`: precision,
// height, width and component count follow the two length bytes. The reader
// is only read forward from the length bytes.
template <class Reader>
FrameHeader ReadFrameHeader(Reader &r, std::int32_t marker, std::uint8_t code, std::size_t length) {
    FrameHeader f;
    f.at = marker;
    f.code = code;
    if (length < 8) return f;
    const std::size_t p = static_cast<std::size_t>(marker) + 4;  // the precision byte
    f.height = static_cast<std::uint16_t>((r.At(p + 1) << 8) | r.At(p + 2));
    f.width = static_cast<std::uint16_t>((r.At(p + 3) << 8) | r.At(p + 4));
    f.components = r.At(p + 5);
    return f;
}

template <class Reader>
WalkedStream Walk(Reader &r, std::size_t from) {
    const std::size_t size = r.size();
    WalkedStream w;
    w.end = static_cast<std::int32_t>(size);
    // Where the last segment with a length ends by that length; a gap there
    // means the length was wrong (or bytes were slipped in after it).
    std::size_t segmentEnd = from;
    SegmentAt segment;  // the segment that ends there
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
            pos = at + 1;
        }
        started = true;
        const auto marker = static_cast<std::int32_t>(at - 1);  // the 0xFF in front of the code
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
        if (w.sos < 0) {
            if (IsFrame(code) && !w.frameBeforeScan) w.frame = ReadFrameHeader(r, marker, code, length);
            w.frameBeforeScan |= IsFrame(code);
            w.quantBeforeScan |= code == kDqtCode;
        }
        if (code == kDhtCode && w.dht < 0) w.dht = marker;
        if (code == kSosCode && w.sos < 0) w.sos = marker;
        // A length below 2 cannot cover its own two bytes: the segment ends
        // just past them, where a decoder reads on.
        pos = at + 1 + (length < 2 ? 2 : length);
        segmentEnd = pos;
        segment = here;
        if (code != kSosCode) continue;

        // Entropy-coded data after a scan header: it ends at a 0xFF that is
        // followed by neither a stuffed zero, nor a restart marker, nor
        // another 0xFF (of FF FF the first is fill, and the second is looked
        // at in turn). It is the walk's only long part, and the stuffed zeros
        // are skipped without a stop.
        for (;;) {
            const std::size_t ff = r.NextUnstuffedFF(pos);
            if (ff + 1 >= size) return stop(WalkEnd::InScan);
            const std::uint8_t next = r.At(ff + 1);
            if (IsRestart(next)) {
                pos = ff + 2;
            } else if (next == 0xFF) {
                pos = ff + 1;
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

WalkedStream WalkStream(Image image, std::int64_t from, StreamView view) {
    const std::size_t start =
        from < 0 ? 0 : static_cast<std::uint64_t>(from) > image.size() ? image.size()
                                                                        : static_cast<std::size_t>(from);
    if (view == StreamView::Unshifted) {
        UnshiftedReader r(image);
        return Walk(r, start);
    }
    PlainReader r(image);
    return Walk(r, start);
}

LocatedStream LocateStream(Image image, std::int64_t from, StreamView view, std::int64_t headerSpan) {
    LocatedStream first;
    first.soi = FindSoi(image, from, view);
    if (first.soi < 0) return first;
    for (std::int32_t soi = first.soi;;) {
        // An SOI among the header bytes that a walk from this one would pass
        // over unread (a marker-shifted stream's 18) starts the stream
        // instead: no walk from this one is needed.
        std::int32_t next = -1;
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

Verdict JudgeStream(Image image, StreamView view, const WalkedStream &w, bool wrapped) {
    const bool scanned = w.sos >= 0;
    // A segment whose length ends off a marker, and then no frame header (a
    // marker-shifted stream: or no quantization table) in front of the first
    // scan, or no scan at all: the length ran over the stream's tables.
    const bool lostTables = w.offMarker >= 0 &&
                            (!scanned || !w.frameBeforeScan || (!wrapped && !w.quantBeforeScan));
    const Verdict overTables{Status::BadLength, w.offMarkerSegment};
    // The image's end, where a file cut short stops.
    const Verdict cutAtEnd{Status::CutInMetadata,
                           w.how == WalkEnd::InSegment ? w.stopSegment
                                                       : SegmentAt{static_cast<std::int32_t>(image.size()), 0}};
    switch (w.how) {
        case WalkEnd::Eoi:
        case WalkEnd::NextSoi:
            if (lostTables) return overTables;
            if (!scanned && !(wrapped && w.how == WalkEnd::Eoi && w.dht >= 0))
                // The marker the stream ends at: its EOI or the next SOI.
                return {Status::NoPicture,
                        w.how == WalkEnd::Eoi ? SegmentAt{w.end - 2, kEoiCode} : SegmentAt{w.end, kSoiCode}};
            return {w.how == WalkEnd::Eoi ? Status::Whole : Status::CutShort, {}};
        case WalkEnd::InScan:
        case WalkEnd::AtMarker:
        case WalkEnd::InSegment:
            if (scanned) return lostTables ? overTables : Verdict{Status::CutShort, {}};
            // Cut short before any scan, unless the file evidently ends
            // whole: then the segment running past its end has a wrong length.
            if (w.how == WalkEnd::InSegment && EndsWithEoi(image, view))
                return {Status::BadLength, w.stopSegment};
            return cutAtEnd;
    }
    return {Status::NoPicture, {}};
}

}  // namespace veska::jpegvariants
