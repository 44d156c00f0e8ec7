// A plain model of the two JPEG variant conversions, for comparison with the
// library: the marker-shifted file is unshifted in a copy by the pairing
// walk; the stream is then followed from marker to marker over that copy,
// byte by byte. The byte scan (every marker found by looking at each offset
// in turn) is offered beside it, for the files where the two agree. Slow and
// obvious on purpose. Header-only, so that the fuzz harness can use it too. It leans on
// the library only for the fixed segments, which the tests hold against the
// encoder's own bytes.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "jpegvariants/segments.h"

namespace veska::test::jpegref {

using Bytes = std::vector<std::uint8_t>;

inline std::uint8_t Unshift(std::uint8_t b) {
    if (b >= 0xA0 && b <= 0xAF) return static_cast<std::uint8_t>(b + 0x20);
    if (b >= 0xC0 && b <= 0xDF) return static_cast<std::uint8_t>(b + 0x10);
    return b;
}

// The pairing walk over a copy: from offset 0, a 0xFF that has a byte after
// it takes that byte as its partner and the walk moves on two, else one.
inline Bytes Unshifted(Bytes b) {
    for (std::size_t i = 0; i + 1 < b.size();) {
        if (b[i] == 0xFF) {
            b[i + 1] = Unshift(b[i + 1]);
            i += 2;
        } else {
            i += 1;
        }
    }
    return b;
}

// The inverse: the file a marker-shifted writer makes of the stream b. Pairs
// whose second byte is A0-AF have no shifted form; Unshifted(Shifted(b)) == b
// tells whether b had none.
inline Bytes Shifted(Bytes b) {
    for (std::size_t i = 0; i + 1 < b.size();) {
        if (b[i] == 0xFF) {
            std::uint8_t &x = b[i + 1];
            if (x >= 0xC0 && x <= 0xCF) x = static_cast<std::uint8_t>(x - 0x20);
            else if (x >= 0xD0 && x <= 0xEF) x = static_cast<std::uint8_t>(x - 0x10);
            i += 2;
        } else {
            i += 1;
        }
    }
    return b;
}

// The first offset i >= from with b[i] b[i+1] == FF marker, or -1.
inline std::int32_t Find(const Bytes &b, std::int64_t from, std::uint8_t lo, std::uint8_t hi) {
    if (from < 0) from = 0;
    for (std::size_t i = static_cast<std::size_t>(from); i + 1 < b.size(); ++i)
        if (b[i] == lo && b[i + 1] == hi) return static_cast<std::int32_t>(i);
    return -1;
}
inline std::int32_t FindMarker(const Bytes &b, std::int64_t from, std::uint8_t marker) {
    return Find(b, from, 0xFF, marker);
}

// ---- The walk over a copy -------------------------------------------------------

// The conversion results, as the library numbers them (VESKA32_CHECK_*).
enum Status : int {
    kWhole = 0,
    kCutShort = 1,
    kNotVariant = -1,
    kNoStream = -2,
    kNoPicture = -3,
    kCutInMetadata = -4,
    kBadLength = -5,
    kTooLarge = -6,
};

enum class Stop { Eoi, NextSoi, InScan, AtMarker, InSegment };

struct Walked {
    std::int32_t dht = -1, sos = -1, end = -1;
    Stop how = Stop::AtMarker;
    bool markerAtStart = true, frame = false, quant = false;  // frame, quant: before the first SOS
    std::int32_t offMarker = -1;
    // The 0xFF and code of the segment whose length ended at offMarker, and
    // of the segment that runs past the image (Stop::InSegment).
    std::int32_t offMarkerAt = -1, stopAt = -1;
    std::uint8_t offMarkerCode = 0, stopCode = 0;
    // The first frame header before the first SOS: its 0xFF and code, and
    // its fields when its length covers them (8 or more).
    std::int32_t frameAt = -1;
    std::uint8_t frameCode = 0, components = 0;
    std::uint16_t width = 0, height = 0;
};

inline bool IsRst(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }
inline bool IsSof(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Follows the stream u from `from` as a decoder reads it: at each marker
// position the marker is the first run of 0xFF followed by a byte other than
// 00, and whatever lies in front of that run was stepped over.
inline Walked Walk(const Bytes &u, std::int64_t from) {
    Walked w;
    const std::size_t n = u.size();
    w.end = static_cast<std::int32_t>(n);
    std::size_t i = from < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(from), n);
    const std::size_t begin = i;
    std::size_t segEnd = i;
    std::int32_t segAt = -1;
    std::uint8_t segCode = 0;
    bool started = false;
    for (;;) {
        // The next marker from i: its run of 0xFF starts at r, its code at k.
        // Bytes are stepped over unless that run starts at i (or the image
        // ends within a run that does).
        std::size_t r = i, k = 0;
        bool stepped = false, found = false;
        for (;;) {
            while (r < n && u[r] != 0xFF) {
                ++r;
                stepped = true;
            }
            k = r;
            while (k < n && u[k] == 0xFF) ++k;
            if (k >= n) break;
            if (u[k] != 0x00) {
                found = true;
                break;
            }
            stepped = true;
            r = k + 1;
        }
        if (stepped) {
            if (!started && i == begin) w.markerAtStart = false;
            if (started && i == segEnd && w.sos < 0 && w.offMarker < 0) {
                w.offMarker = static_cast<std::int32_t>(i);
                w.offMarkerAt = segAt;
                w.offMarkerCode = segCode;
            }
        }
        if (!found) {
            w.how = Stop::AtMarker;
            return w;
        }
        started = true;
        const std::uint8_t m = u[k];
        const auto marker = static_cast<std::int32_t>(k - 1);
        if (m == 0xD9) {
            w.end = static_cast<std::int32_t>(k + 1);
            w.how = Stop::Eoi;
            return w;
        }
        if (m == 0xD8) {
            w.end = marker;
            w.how = Stop::NextSoi;
            return w;
        }
        if (m == 0x01 || IsRst(m)) {
            i = k + 1;
            continue;
        }
        if (k + 2 >= n || k + 1 + (u[k + 1] * 256u + u[k + 2]) > n) {
            w.how = Stop::InSegment;
            w.stopAt = marker;
            w.stopCode = m;
            return w;
        }
        const std::size_t len = u[k + 1] * 256u + u[k + 2];
        if (w.sos < 0 && IsSof(m) && !w.frame) {
            w.frameAt = marker;
            w.frameCode = m;
            if (len >= 8) {
                w.height = static_cast<std::uint16_t>(u[k + 4] * 256u + u[k + 5]);
                w.width = static_cast<std::uint16_t>(u[k + 6] * 256u + u[k + 7]);
                w.components = u[k + 8];
            }
        }
        if (w.sos < 0) {
            w.frame = w.frame || IsSof(m);
            w.quant = w.quant || m == 0xDB;
        }
        if (m == 0xC4 && w.dht < 0) w.dht = marker;
        if (m == 0xDA && w.sos < 0) w.sos = marker;
        i = k + 1 + std::max<std::size_t>(len, 2);
        segEnd = i;
        segAt = marker;
        segCode = m;
        if (m != 0xDA) continue;
        // Entropy-coded data, byte by byte, up to the 0xFF of a marker.
        for (;; ++i) {
            if (i + 1 >= n) {
                w.how = Stop::InScan;
                return w;
            }
            if (u[i] != 0xFF) continue;
            const std::uint8_t next = u[i + 1];
            if (next == 0x00 || IsRst(next)) {
                ++i;  // and the loop's step: past the pair
                continue;
            }
            if (next == 0xFF) continue;  // a fill byte; the next 0xFF in turn
            break;
        }
    }
}

// The first SOI from `from` whose walk (from headerSpan past it) reads like
// a stream's start, with no other SOI in the header bytes it skips; past one
// that does not, the search goes on at that other SOI, or from where its walk
// ended (after an EOI or at the next SOI); else the first stands.
struct Located {
    std::int32_t soi = -1;
    Walked walk;
};
inline Located LocateStream(const Bytes &u, std::int64_t from, std::int64_t headerSpan) {
    Located first;
    first.soi = FindMarker(u, from, 0xD8);
    if (first.soi < 0) return first;
    first.walk = Walk(u, first.soi + headerSpan);
    Located s = first;
    for (;;) {
        std::int32_t next = -1;
        for (std::int64_t i = s.soi + 2; headerSpan > 2 && i < s.soi + headerSpan && i + 1 < std::int64_t(u.size()); ++i) {
            if (u[i] == 0xFF && u[i + 1] == 0xD8) {
                next = static_cast<std::int32_t>(i);
                break;
            }
        }
        if (next < 0) {
            const Walked &w = s.walk;
            const bool qualifies = (w.markerAtStart && !(w.how == Stop::NextSoi && w.sos < 0)) ||
                                   (w.sos >= 0 && w.frame);
            if (qualifies) return s;
            if (w.how != Stop::Eoi && w.how != Stop::NextSoi) return first;
            next = FindMarker(u, w.end, 0xD8);
            if (next < 0) return first;
        }
        s.soi = next;
        s.walk = Walk(u, next + headerSpan);
    }
}

inline int Judge(const Bytes &u, const Walked &w, bool wrapped) {
    const bool scanned = w.sos >= 0;
    const bool lost = w.offMarker >= 0 && (!scanned || !w.frame || (!wrapped && !w.quant));
    if (w.how == Stop::Eoi || w.how == Stop::NextSoi) {
        if (lost) return kBadLength;
        if (!scanned && !(wrapped && w.how == Stop::Eoi && w.dht >= 0)) return kNoPicture;
        return w.how == Stop::Eoi ? kWhole : kCutShort;
    }
    if (scanned) return lost ? kBadLength : kCutShort;
    const std::size_t n = u.size();
    if (w.how == Stop::InSegment && n >= 2 && u[n - 2] == 0xFF && u[n - 1] == 0xD9) return kBadLength;
    return kCutInMetadata;
}

// Locating by the byte scan alone (the first FF DA, FF C4 and FF D9 at any
// offset from the stream's start), the way files were converted before their
// markers were followed: where no payload holds marker bytes and the stream
// is whole or cut short in its scan data, it finds what the walk finds.
enum class Locate { Walk, ScanOnly };

struct VokStream {
    std::int32_t start = -1, sos = -1, end = -1;
    int status = kNoStream;
};

inline VokStream VokFrom(const Bytes &u, const Located &l) {
    VokStream s;
    if (l.soi < 0) return s;
    s.start = l.soi + 20;
    s.sos = l.walk.sos;
    s.end = l.walk.end;
    s.status = Judge(u, l.walk, false);
    return s;
}

inline VokStream VokScanned(const Bytes &u, std::int64_t b) {
    VokStream s;
    s.start = static_cast<std::int32_t>(b);
    const std::int32_t q = FindMarker(u, b, 0xD9);
    s.end = q >= 0 ? q + 2 : static_cast<std::int32_t>(u.size());
    s.sos = FindMarker(u, b, 0xDA);
    s.status = s.sos < 0 || s.end <= s.sos ? kNoPicture : q >= 0 ? kWhole : kCutShort;
    return s;
}

// The stream location over the unshifted copy, step by step.
inline VokStream LocateVok(const Bytes &u, bool secondImage, Locate how = Locate::Walk) {
    if (how == Locate::ScanOnly) {
        const std::int32_t first = FindMarker(u, 0, 0xD8);
        if (first < 0) return VokStream{};
        std::int32_t p = secondImage ? FindMarker(u, first + 20, 0xD8) : -1;
        return VokScanned(u, (p >= 0 ? p : first) + 20);
    }
    const Located first = LocateStream(u, 0, 20);
    if (!secondImage || first.soi < 0) return VokFrom(u, first);
    if (first.walk.how == Stop::Eoi || first.walk.how == Stop::NextSoi) {
        const Located second = LocateStream(u, first.walk.end, 20);
        if (second.soi >= 0) return VokFrom(u, second);
    }
    return VokFrom(u, first);
}

inline bool IsVok(const Bytes &b) { return b.size() >= 6 && std::memcmp(b.data(), "VOK94A", 6) == 0; }

// The marker-shifted conversion; *status (when given) gets the library's
// result number.
inline std::optional<Bytes> ConvertVok(const Bytes &input, bool secondImage, Locate how = Locate::Walk,
                                       int *status = nullptr) {
    int dummy;
    int &st = status != nullptr ? *status : dummy;
    st = kNotVariant;
    if (!IsVok(input)) return std::nullopt;
    const Bytes u = Unshifted(input);
    const VokStream s = LocateVok(u, secondImage, how);
    st = s.status;
    if (s.status < 0) return std::nullopt;
    if (std::uint64_t(s.end - s.start) + 440 > 0x7FFFFFFF) {
        st = kTooLarge;
        return std::nullopt;
    }
    Bytes out(jpegvariants::JfifHeaderSegment.begin(), jpegvariants::JfifHeaderSegment.end());
    out.insert(out.end(), u.begin() + s.start, u.begin() + s.sos);
    out.insert(out.end(), jpegvariants::StandardHuffmanSegment.begin(),
               jpegvariants::StandardHuffmanSegment.end());
    out.insert(out.end(), u.begin() + s.sos, u.begin() + s.end);
    return out;
}

struct PicStream {
    std::int32_t soi = -1, dht = -1, sos = -1, end = -1;
    int status = kNoStream;
};

inline PicStream LocatePic(const Bytes &b, Locate how = Locate::Walk) {
    PicStream s;
    if (how == Locate::ScanOnly) {
        s.soi = FindMarker(b, 0, 0xD8);
        if (s.soi < 0) return s;
        const std::int32_t q = FindMarker(b, s.soi, 0xD9);
        s.end = q >= 0 ? q + 2 : static_cast<std::int32_t>(b.size());
        s.dht = FindMarker(b, s.soi, 0xC4);
        s.sos = FindMarker(b, s.soi, 0xDA);
        const std::int32_t insert = s.dht >= 0 ? s.dht : s.sos;
        s.status = insert < 0 || insert >= s.end ? kNoPicture : q >= 0 ? kWhole : kCutShort;
        return s;
    }
    const Located l = LocateStream(b, 0, 2);
    if (l.soi < 0) return s;
    s.soi = l.soi;
    s.dht = l.walk.dht;
    s.sos = l.walk.sos;
    s.end = l.walk.end;
    s.status = Judge(b, l.walk, true);
    return s;
}

inline bool IsPic(const Bytes &b) {
    return b.size() >= 34 && b[0] == 'B' && b[1] == 'M' && std::memcmp(b.data() + 30, "JPEG", 4) == 0;
}

struct PicResult {
    Bytes out;
    std::uint32_t flags;
};

// The bitmap-wrapped conversion, with an APP1 cut off before its code byte
// taken as none; *status as for ConvertVok.
inline std::optional<PicResult> ConvertPic(const Bytes &input, Locate how = Locate::Walk,
                                           int *status = nullptr) {
    int dummy;
    int &st = status != nullptr ? *status : dummy;
    st = kNotVariant;
    if (!IsPic(input)) return std::nullopt;
    const PicStream s = LocatePic(input, how);
    st = s.status;
    if (s.status < 0) return std::nullopt;
    const std::int32_t insert = s.dht >= 0 ? s.dht : s.sos;
    const std::uint64_t extra = s.dht >= 0 ? 134 : 554;
    if (std::uint64_t(s.end - s.soi) + extra > 0x7FFFFFFF) {
        st = kTooLarge;
        return std::nullopt;
    }
    PicResult r;
    r.out.assign(input.begin() + s.soi, input.begin() + insert);
    if (s.dht >= 0) {
        r.out.insert(r.out.end(), jpegvariants::PicQuantSegmentA.begin(),
                     jpegvariants::PicQuantSegmentA.end());
    } else {
        r.out.insert(r.out.end(), jpegvariants::PicQuantSegmentB.begin(),
                     jpegvariants::PicQuantSegmentB.end());
        r.out.insert(r.out.end(), jpegvariants::StandardHuffmanSegment.begin(),
                     jpegvariants::StandardHuffmanSegment.end());
    }
    r.out.insert(r.out.end(), input.begin() + insert, input.begin() + s.end);
    r.flags = 0;
    const std::int32_t a = FindMarker(r.out, 0, 0xE1);
    if (a >= 0 && static_cast<std::size_t>(a) + 11 < r.out.size()) {
        const std::uint8_t k = r.out[static_cast<std::size_t>(a) + 11];
        r.flags = k < 8 ? ((k >> 1) | ((k & 1) == 0 ? 16u : 0u)) : 0u;
    }
    return r;
}

// What the dispatch makes of a buffer: the result number of the first
// format whose signature it carries.
inline int CheckKnown(const Bytes &input, bool secondImage) {
    int status = kNotVariant;
    if (IsVok(input)) {
        ConvertVok(input, secondImage, Locate::Walk, &status);
    } else if (IsPic(input)) {
        ConvertPic(input, Locate::Walk, &status);
    }
    return status;
}

// Bytes that make markers likely: the shifted and plain forms of SOI, EOI,
// SOS, DHT and APP1, runs of 0xFF, and a little noise.
inline Bytes DenseBytes(std::mt19937 &rng, std::size_t size) {
    static const std::uint8_t alphabet[] = {0xFF, 0xFF, 0xFF, 0xC8, 0xD8, 0xC9, 0xD9, 0xCA,
                                            0xDA, 0xA4, 0xC4, 0xD1, 0xE1, 0xE8, 0x00, 0x05};
    Bytes b(size);
    for (auto &x : b) {
        const unsigned r = rng();
        x = (r & 0x300) == 0 ? static_cast<std::uint8_t>(r >> 16)
                             : alphabet[r % sizeof alphabet];
    }
    return b;
}

}  // namespace veska::test::jpegref
