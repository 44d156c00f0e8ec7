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
    kDamagedScan = 2,
    kDamagedHeaders = 3,
    kDamagedMetadata = 4,
    kDamagedTail = 5,
    kNotVariant = -1,
    kNoStream = -2,
    kNoPicture = -3,
    kCutInMetadata = -4,
    kBadLength = -5,
    kTooLarge = -6,
    kBadSegment = -7,
    kMissingHeader = -8,
};

enum class Stop { Eoi, NextSoi, InScan, AtMarker, InSegment };

// What is wrong with a segment a decoder must read (the library's SegmentFault).
enum Fault : int { kNoFault, kSize, kTableIndex, kEmptyFrame, kSecondFrame, kComponent, kNoFrame, kUnknownMarker };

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
    std::int32_t quantAt = -1;  // the first DQT before the first SOS
    // The first segment a decoder cannot read, and whether before the first
    // scan's data.
    int fault = kNoFault;
    std::int32_t faultAt = -1;
    std::uint8_t faultCode = 0;
    std::uint32_t faultLength = 0, faultNeeded = 0;
    bool faultBeforeScan = false;
    std::int32_t shortAt = -1;  // the first segment before the first SOS with a length below 2
    std::uint8_t shortCode = 0;
    std::int32_t extraSoi = -1;  // an SOI right where the first marker must stand
    std::int32_t afterExtraSoi = -1;  // past it and any that follow it
    std::int32_t scanDamageAt = -1;  // FF and a code no marker has, in entropy-coded data
    std::uint8_t scanDamageCode = 0;
    std::int32_t segmentEnd = -1;  // where the last segment read whole ends by its length
};

inline bool IsRst(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }
inline bool IsSof(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
inline bool IsKnown(std::uint8_t m) { return m == 0x01 || (m >= 0xC0 && m <= 0xEF && m != 0xC8) || m == 0xFE; }

// The frame's component identifiers (the first frame header met).
struct Ids {
    bool met = false;
    std::vector<std::uint8_t> ids;
};

// The segment at u[k - 1] (code u[k], length len, lying whole in u): what a
// decoder finds wrong with it, with the length its fields need.
inline int CheckSegment(const Bytes &u, std::size_t k, std::size_t len, Ids &ids, std::uint32_t &needed,
                        Walked &w, bool firstFrame) {
    const std::uint8_t m = u[k];
    const std::size_t p = k + 3;  // the payload
    needed = 0;
    if (!IsKnown(m)) return kUnknownMarker;
    if (m == 0xDB) {
        if (len <= 2) return needed = 67, kSize;
        for (std::size_t q = 2; q < len;) {
            const std::uint8_t pt = u[k + 1 + q];
            if (pt / 16 > 1 || pt % 16 > 3) return kTableIndex;
            const std::size_t t = pt / 16 == 0 ? 65 : 129;
            if (q + t > len) return needed = static_cast<std::uint32_t>(q + t), kSize;
            q += t;
        }
        return kNoFault;
    }
    if (m == 0xC4) {
        if (len <= 2) return needed = 19, kSize;
        for (std::size_t q = 2; q < len;) {
            if (q + 17 > len) return needed = static_cast<std::uint32_t>(q + 17), kSize;
            const std::uint8_t ct = u[k + 1 + q];
            if (ct / 16 > 1 || ct % 16 > 3) return kTableIndex;
            std::size_t count = 0;
            for (int i = 1; i <= 16; ++i) count += u[k + 1 + q + i];
            if (count > 256) return kTableIndex;
            if (q + 17 + count > len) return needed = static_cast<std::uint32_t>(q + 17 + count), kSize;
            q += 17 + count;
        }
        return kNoFault;
    }
    if (IsSof(m)) {
        if (ids.met) return kSecondFrame;
        ids.met = true;
        if (firstFrame) {
            w.frameAt = static_cast<std::int32_t>(k - 1);
            w.frameCode = m;
        }
        if (len < 8) return needed = 11, kSize;
        const std::uint16_t height = static_cast<std::uint16_t>(u[p + 1] * 256u + u[p + 2]);
        const std::uint16_t width = static_cast<std::uint16_t>(u[p + 3] * 256u + u[p + 4]);
        const std::uint8_t nf = u[p + 5];
        if (firstFrame) {
            w.height = height;
            w.width = width;
            w.components = nf;
        }
        if (len != 8 + 3u * nf) return needed = 8 + 3u * nf, kSize;
        if (nf == 0 || nf > 10 || width == 0 || height == 0) return kEmptyFrame;
        for (std::size_t i = 0; i < nf; ++i) ids.ids.push_back(u[p + 6 + 3 * i]);
        return kNoFault;
    }
    if (m == 0xDA) {
        if (len < 3) return needed = 8, kSize;
        const std::size_t ns = u[p];
        if (ns < 1 || ns > 4 || len != 6 + 2 * ns) return needed = static_cast<std::uint32_t>(6 + 2 * std::max<std::size_t>(ns, 1)), kSize;
        if (!ids.met) return kNoFrame;
        for (std::size_t i = 0; i < ns; ++i)
            if (std::find(ids.ids.begin(), ids.ids.end(), u[p + 1 + 2 * i]) == ids.ids.end()) return kComponent;
        return kNoFault;
    }
    if (m == 0xDD && len != 4) return needed = 4, kSize;
    return kNoFault;
}

// Follows the stream u from `from` as a decoder reads it: at each marker
// position the marker is the first run of 0xFF followed by a byte other than
// 00, and whatever lies in front of that run was stepped over. With
// `headers`, only up to the first scan header, and not past any bytes
// stepped over.
inline Walked Walk(const Bytes &u, std::int64_t from, bool headers = false) {
    Walked w;
    const std::size_t n = u.size();
    w.end = static_cast<std::int32_t>(n);
    std::size_t i = from < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(from), n);
    std::size_t segEnd = i;
    std::int32_t segAt = -1;
    std::uint8_t segCode = 0;
    bool started = false;
    int segments = 0;  // headers: how many were read
    Ids ids;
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
            if (!started) w.markerAtStart = false;
            if (started && i == segEnd && w.sos < 0 && w.offMarker < 0) {
                w.offMarker = static_cast<std::int32_t>(i);
                w.offMarkerAt = segAt;
                w.offMarkerCode = segCode;
            }
            if (headers) {
                w.how = Stop::AtMarker;
                return w;
            }
        }
        if (!found) {
            w.how = Stop::AtMarker;
            return w;
        }
        const std::uint8_t m = u[k];
        const auto marker = static_cast<std::int32_t>(k - 1);
        if (m == 0xD8 && !started && w.markerAtStart) {
            if (w.extraSoi < 0) w.extraSoi = marker;
            i = k + 1;
            w.afterExtraSoi = static_cast<std::int32_t>(i);
            continue;
        }
        started = true;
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
        if (headers && ++segments > 1024) {
            w.how = Stop::AtMarker;
            return w;
        }
        if (k + 2 >= n || k + 1 + (u[k + 1] * 256u + u[k + 2]) > n) {
            w.how = Stop::InSegment;
            w.stopAt = marker;
            w.stopCode = m;
            return w;
        }
        const std::size_t len = u[k + 1] * 256u + u[k + 2];
        std::uint32_t needed = 0;
        int fault = CheckSegment(u, k, len, ids, needed, w, w.sos < 0 && !w.frame && IsSof(m));
        if (len < 2 && fault == kNoFault) {
            fault = kSize;
            needed = 2;
        }
        if (fault != kNoFault && w.fault == kNoFault) {
            w.fault = fault;
            w.faultAt = marker;
            w.faultCode = m;
            w.faultLength = static_cast<std::uint32_t>(len);
            w.faultNeeded = needed;
            w.faultBeforeScan = w.sos < 0;
        }
        if (w.sos < 0) {
            w.frame = w.frame || IsSof(m);
            w.quant = w.quant || m == 0xDB;
            if (m == 0xDB && w.quantAt < 0) w.quantAt = marker;
            if (len < 2 && w.shortAt < 0) {
                w.shortAt = marker;
                w.shortCode = m;
            }
        }
        if (m == 0xC4 && w.dht < 0) w.dht = marker;
        if (m == 0xDA && w.sos < 0) w.sos = marker;
        i = k + 1 + std::max<std::size_t>(len, 2);
        segEnd = i;
        w.segmentEnd = static_cast<std::int32_t>(i);
        segAt = marker;
        segCode = m;
        if (m != 0xDA) continue;
        if (headers) {
            w.how = Stop::InScan;
            return w;
        }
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
            if (!IsKnown(next)) {  // damaged data: the scan runs on
                if (w.scanDamageAt < 0) {
                    w.scanDamageAt = static_cast<std::int32_t>(i);
                    w.scanDamageCode = next;
                }
                ++i;
                continue;
            }
            break;
        }
    }
}

// The first SOI from `from` whose walk (from headerSpan past it) reads like
// a stream's start, with no other SOI in the header bytes it skips; past one
// that does not, the search goes on at that other SOI, or from where its walk
// ended (after an EOI or at the next SOI); else the first stands. A walk
// that lost its way in the metadata (a length below 2, or bytes after a
// segment that are no marker, before any scan) goes on at the first sound
// run of headers up to a scan past what it ran into (an SOI's stream, an
// EOI) or past the short length, leaving out what lies between; and one
// whose table, frame or scan segment ran past an SOI ends there.
struct Located {
    std::int32_t soi = -1;
    Walked walk;
    std::int32_t cut = -1, resume = -1;
    bool cutAtSoi = false, cutExtraSoi = false;
};

inline std::int32_t LostAt(const Walked &w) {
    std::int32_t at = w.shortAt;
    if (w.offMarker >= 0 && (at < 0 || w.offMarker < at)) at = w.offMarker;
    if (at < 0 || (w.sos >= 0 && w.sos < at)) return -1;
    return at;
}

// (As the library, at most 1024 offsets tried, each for 1024 segments.)
inline std::int32_t FindResume(const Bytes &u, std::int64_t from, bool frameKept, bool quantKept, bool wrapped) {
    int tries = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(from, 0)); i + 1 < u.size(); ++i) {
        if (u[i] != 0xFF || u[i + 1] == 0x00) continue;
        if (tries++ >= 1024) return -1;
        if (u[i + 1] == 0xD8) {
            const Walked inner = Walk(u, static_cast<std::int64_t>(i) + 2);
            if (inner.how != Stop::Eoi) return -1;
            i = static_cast<std::size_t>(inner.end) - 1;  // and the loop's step
            continue;
        }
        const Walked h = Walk(u, static_cast<std::int64_t>(i), true);
        if (h.how == Stop::InScan && h.markerAtStart && h.offMarker < 0 && h.shortAt < 0 && h.extraSoi < 0 &&
            h.fault == kNoFault && (frameKept || h.frame) && (wrapped || quantKept || h.quant))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

inline bool IsPayloadCode(std::uint8_t m);

inline bool Resync(const Bytes &u, bool wrapped, std::int64_t walkFrom, Located &s) {
    const Walked &w = s.walk;
    std::int32_t lost = LostAt(w);
    if (!w.markerAtStart) {
        // No marker where the walk began, and then an SOI.
        if (!(w.how == Stop::NextSoi && w.sos < 0) || w.extraSoi >= 0) return false;
        lost = static_cast<std::int32_t>(walkFrom);
    } else if (lost < 0 || !IsPayloadCode(lost == w.shortAt ? w.shortCode : w.offMarkerCode)) {
        return false;
    }
    std::int64_t from;
    if (w.shortAt >= 0) from = std::int64_t{w.shortAt} + 4;
    else if ((w.how == Stop::NextSoi && w.sos < 0) || w.how == Stop::Eoi) from = w.end;
    else return false;
    const bool frameKept = w.frameAt >= 0 && w.frameAt < lost;
    const bool quantKept = w.quantAt >= 0 && w.quantAt < lost;
    const std::int32_t resume = FindResume(u, from, frameKept, quantKept, wrapped);
    if (resume < 0) return false;
    Walked after = Walk(u, resume);
    if (frameKept) {
        after.frameAt = w.frameAt;
        after.frameCode = w.frameCode;
        after.width = w.width;
        after.height = w.height;
        after.components = w.components;
        after.frame = true;
    }
    after.quant = after.quant || quantKept;
    if (w.dht >= 0 && w.dht < lost) after.dht = w.dht;
    s.cut = lost;
    s.resume = resume;
    s.walk = after;
    return true;
}

inline bool IsPayloadCode(std::uint8_t m) { return (m & 0xF0) == 0xE0 || m == 0xFE; }

inline Located LocateStream(const Bytes &u, std::int64_t from, std::int64_t headerSpan, bool wrapped) {
    Located first;
    first.soi = FindMarker(u, from, 0xD8);
    if (first.soi < 0) return first;
    first.walk = Walk(u, first.soi + headerSpan);
    std::int32_t soi = first.soi;
    for (;;) {
        std::int32_t next = -1;
        for (std::int64_t i = soi + 2; headerSpan > 2 && i < soi + headerSpan && i + 1 < std::int64_t(u.size()); ++i) {
            if (u[i] == 0xFF && u[i + 1] == 0xD8) {
                next = static_cast<std::int32_t>(i);
                break;
            }
        }
        if (next < 0) {
            Located s;
            s.soi = soi;
            s.walk = Walk(u, soi + headerSpan);
            const Walked &w = s.walk;
            // A table, frame or scan segment running past an SOI.
            if (w.offMarker >= 0 && w.offMarkerAt >= 0 && !IsPayloadCode(w.offMarkerCode)) {
                const std::int32_t inner = FindMarker(Bytes(u.begin(), u.begin() + w.offMarker + 1), w.offMarkerAt + 2, 0xD8);
                if (inner >= 0) {
                    s.walk = Walk(Bytes(u.begin(), u.begin() + inner), soi + headerSpan);
                    s.cutAtSoi = true;
                    return s;
                }
            }
            if (Resync(u, wrapped, soi + headerSpan, s)) return s;
            if (s.walk.extraSoi >= 0) {
                s.cut = s.walk.extraSoi;
                s.resume = s.walk.afterExtraSoi;
                s.cutExtraSoi = true;
            }
            const Walked &v = s.walk;
            const bool qualifies = (v.markerAtStart && !(v.how == Stop::NextSoi && v.sos < 0)) ||
                                   (v.sos >= 0 && v.frame);
            if (qualifies) return s;
            if (v.how != Stop::Eoi && v.how != Stop::NextSoi) return first;
            next = FindMarker(u, v.end, 0xD8);
            if (next < 0) return first;
        }
        soi = next;
    }
}

struct Judged {
    int status;
    std::int32_t whereAt = -1;
    std::uint8_t whereCode = 0;
    std::int32_t end;  // where the output's copy ends
};

inline Judged Judge(const Bytes &u, const Located &l, bool wrapped) {
    const Walked &w = l.walk;
    const bool scanned = w.sos >= 0;
    const std::size_t n = u.size();
    const bool split = l.cut >= 0 && !l.cutExtraSoi;
    const bool lost = !split && w.offMarker >= 0 && (!scanned || !w.frame || (!wrapped && !w.quant));
    Judged j{kWhole, -1, 0, w.end};
    auto give = [&](int status, std::int32_t at = -1, std::uint8_t code = 0) {
        j.status = status;
        j.whereAt = at;
        j.whereCode = code;
        return j;
    };
    if (l.cutAtSoi) return give(kCutInMetadata, w.stopAt, w.stopCode);
    if (w.fault != kNoFault && w.faultBeforeScan && (w.offMarker < 0 || w.faultAt <= w.offMarkerAt || !lost))
        return give(w.fault == kNoFrame ? kMissingHeader : kBadSegment, w.faultAt, w.faultCode);
    if (w.how == Stop::Eoi || w.how == Stop::NextSoi) {
        if (lost) return give(kBadLength, w.offMarkerAt, w.offMarkerCode);
        if (!scanned && !(wrapped && w.how == Stop::Eoi && w.dht >= 0))
            return w.how == Stop::Eoi ? give(kNoPicture, w.end - 2, 0xD9) : give(kNoPicture, w.end, 0xD8);
    } else {
        if (!scanned) {
            if (w.how == Stop::InSegment && n >= 2 && u[n - 2] == 0xFF && u[n - 1] == 0xD9)
                return give(kBadLength, w.stopAt, w.stopCode);
            return w.how == Stop::InSegment ? give(kCutInMetadata, w.stopAt, w.stopCode)
                                            : give(kCutInMetadata, static_cast<std::int32_t>(n), 0);
        }
        if (lost) return give(kBadLength, w.offMarkerAt, w.offMarkerCode);
        std::int32_t e = w.how == Stop::InSegment ? w.stopAt : w.end;
        // Fill bytes behind the last data: two or more 0xFF, or 512 or more
        // 0x00, in entropy-coded data or behind the last whole segment, never
        // inside one.
        const std::int32_t floor = std::max(w.sos + 2, w.segmentEnd);
        std::int32_t f = e;
        while (f > floor && u[f - 1] == 0xFF) --f;
        if (e - f < 2) {
            f = e;
            while (f > floor && u[f - 1] == 0x00) --f;
            if (e - f < 512) f = e;
        }
        j.end = f;
    }
    if (scanned && (!w.frame || (!wrapped && !w.quant))) return give(kMissingHeader, w.sos, 0xDA);
    if (split) return give(kDamagedMetadata, l.cut, 0);
    if (w.fault != kNoFault) {
        j.end = w.faultAt;
        return give(kDamagedTail, w.faultAt, w.faultCode);
    }
    if (w.scanDamageAt >= 0) return give(kDamagedScan, w.scanDamageAt, w.scanDamageCode);
    if (w.extraSoi >= 0) return give(kDamagedHeaders, w.extraSoi, 0xD8);
    if (w.offMarker >= 0) return give(kDamagedHeaders, w.offMarker, 0);
    return give(w.how == Stop::Eoi ? kWhole : kCutShort);
}

// Locating by the byte scan alone (the first FF DA, FF C4 and FF D9 at any
// offset from the stream's start), the way files were converted before their
// markers were followed: where no payload holds marker bytes and the stream
// is whole or cut short in its scan data, it finds what the walk finds.
enum class Locate { Walk, ScanOnly };

struct VokStream {
    std::int32_t start = -1, sos = -1, end = -1;
    int status = kNoStream;
    std::int32_t cut = -1, resume = -1;  // the view from cut to resume is left out
};

inline VokStream VokFrom(const Bytes &u, const Located &l) {
    VokStream s;
    if (l.soi < 0) return s;
    s.start = l.soi + 20;
    s.sos = l.walk.sos;
    const Judged j = Judge(u, l, false);
    s.end = j.end;
    s.status = j.status;
    s.cut = l.cut;
    s.resume = l.resume;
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
    const Located first = LocateStream(u, 0, 20, false);
    if (!secondImage || first.soi < 0) return VokFrom(u, first);
    if (first.walk.how == Stop::Eoi || first.walk.how == Stop::NextSoi || first.cutAtSoi) {
        const Located second = LocateStream(u, first.walk.end, 20, false);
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
    if (std::uint64_t(s.end - s.start) - (s.cut < 0 ? 0 : s.resume - s.cut) + 440 > 0x7FFFFFFF) {
        st = kTooLarge;
        return std::nullopt;
    }
    Bytes out(jpegvariants::JfifHeaderSegment.begin(), jpegvariants::JfifHeaderSegment.end());
    for (std::int32_t i = s.start; i < s.sos; ++i)
        if (s.cut < 0 || i < s.cut || i >= s.resume) out.push_back(u[i]);
    out.insert(out.end(), jpegvariants::StandardHuffmanSegment.begin(),
               jpegvariants::StandardHuffmanSegment.end());
    out.insert(out.end(), u.begin() + s.sos, u.begin() + s.end);
    return out;
}

struct PicStream {
    std::int32_t soi = -1, dht = -1, sos = -1, end = -1;
    int status = kNoStream;
    std::int32_t cut = -1, resume = -1;  // the bytes from cut to resume are left out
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
    const Located l = LocateStream(b, 0, 2, true);
    if (l.soi < 0) return s;
    s.soi = l.soi;
    s.dht = l.walk.dht;
    s.sos = l.walk.sos;
    const Judged j = Judge(b, l, true);
    s.end = j.end;
    s.status = j.status;
    s.cut = l.cut;
    s.resume = l.resume;
    if (s.dht >= s.end) s.dht = -1;  // cut off with the end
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
    if (std::uint64_t(s.end - s.soi) - (s.cut < 0 ? 0 : s.resume - s.cut) + extra > 0x7FFFFFFF) {
        st = kTooLarge;
        return std::nullopt;
    }
    auto kept = [&](std::int32_t i) { return s.cut < 0 || i < s.cut || i >= s.resume; };
    PicResult r;
    for (std::int32_t i = s.soi; i < insert; ++i)
        if (kept(i)) r.out.push_back(input[i]);
    if (s.dht >= 0) {
        r.out.insert(r.out.end(), jpegvariants::PicQuantSegmentA.begin(),
                     jpegvariants::PicQuantSegmentA.end());
    } else {
        r.out.insert(r.out.end(), jpegvariants::PicQuantSegmentB.begin(),
                     jpegvariants::PicQuantSegmentB.end());
        r.out.insert(r.out.end(), jpegvariants::StandardHuffmanSegment.begin(),
                     jpegvariants::StandardHuffmanSegment.end());
    }
    for (std::int32_t i = insert; i < s.end; ++i)
        if (kept(i)) r.out.push_back(input[i]);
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
