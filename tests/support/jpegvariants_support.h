// A plain model of the two JPEG variant conversions, for comparison with the
// library: the marker-shifted file is unshifted in a copy by the pairing
// walk; the stream is then followed from marker to marker over that copy, or,
// where it cannot be, every marker is found by looking at each offset in turn
// (the byte scan, which the model also offers alone). Slow and obvious on
// purpose. Header-only, so that the fuzz harness can use it too. It leans on
// the library only for the fixed segments, which the tests hold against the
// encoder's own bytes.
#pragma once

#include <cstdint>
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

struct Walked {
    std::int32_t dht = -1, sos = -1, end = -1;
};

inline bool IsRst(std::uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// Follows the stream u from `from`, where a marker must stand, to its EOI.
inline std::optional<Walked> Walk(const Bytes &u, std::int64_t from) {
    Walked w;
    const std::size_t n = u.size();
    if (from < 0) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(from);
    for (;;) {
        if (i >= n || u[i] != 0xFF) return std::nullopt;
        while (i + 1 < n && u[i + 1] == 0xFF) ++i;  // fill bytes
        if (i + 1 >= n) return std::nullopt;
        const std::uint8_t m = u[i + 1];
        if (m == 0xD9) {
            w.end = static_cast<std::int32_t>(i + 2);
            return w;
        }
        if (m == 0x01 || IsRst(m)) {
            i += 2;
            continue;
        }
        if (m == 0xD8 || m == 0x00) return std::nullopt;
        if (i + 3 >= n) return std::nullopt;
        const std::size_t len = u[i + 2] * 256u + u[i + 3];
        if (len < 2 || i + 2 + len > n) return std::nullopt;
        if (m == 0xC4 && w.dht < 0) w.dht = static_cast<std::int32_t>(i);
        if (m == 0xDA && w.sos < 0) w.sos = static_cast<std::int32_t>(i);
        i += 2 + len;
        if (m != 0xDA) continue;
        // Entropy-coded data, byte by byte, up to the 0xFF of a marker.
        for (;; ++i) {
            if (i + 1 >= n) return std::nullopt;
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

enum class Locate { WalkThenScan, ScanOnly };

struct VokStream {
    std::int32_t start = -1, sos = -1, end = -1;
};

// The stream from b on over the unshifted copy: walked, or scanned.
inline VokStream VokFrom(const Bytes &u, std::int64_t b, Locate how) {
    VokStream s;
    if (how == Locate::WalkThenScan) {
        if (const auto w = Walk(u, b)) {
            s.start = static_cast<std::int32_t>(b);
            s.sos = w->sos;
            s.end = w->end;
            return s;
        }
    }
    s.start = static_cast<std::int32_t>(b);
    const std::int32_t q = FindMarker(u, b, 0xD9);
    s.end = q >= 0 ? q + 2 : static_cast<std::int32_t>(u.size());
    s.sos = FindMarker(u, b, 0xDA);
    return s;
}

// The stream location over the unshifted copy, step by step.
inline VokStream LocateVok(const Bytes &u, bool secondImage, Locate how = Locate::WalkThenScan) {
    const std::int32_t first = FindMarker(u, 0, 0xD8);
    if (first < 0) return VokStream{};
    const std::int64_t b = first + 20;
    if (!secondImage) return VokFrom(u, b, how);
    // The second SOI: after the first stream's walked end, or (the first
    // stream not walked) 20 bytes or more after the first SOI.
    std::optional<Walked> w;
    if (how == Locate::WalkThenScan) w = Walk(u, b);
    const std::int32_t p = FindMarker(u, w ? w->end : b, 0xD8);
    if (p < 0) return VokFrom(u, b, how);
    return VokFrom(u, p + 20, how);
}

inline bool IsVok(const Bytes &b) { return b.size() >= 6 && std::memcmp(b.data(), "VOK94A", 6) == 0; }

// The marker-shifted conversion, with the layouts that cannot be converted
// (no stream, no SOS, an EOI in front of the SOS) refused.
inline std::optional<Bytes> ConvertVok(const Bytes &input, bool secondImage,
                                       Locate how = Locate::WalkThenScan) {
    if (!IsVok(input)) return std::nullopt;
    const Bytes u = Unshifted(input);
    const VokStream s = LocateVok(u, secondImage, how);
    if (s.start < 0 || s.sos < 0 || s.end <= s.sos) return std::nullopt;
    Bytes out(jpegvariants::JfifHeaderSegment.begin(), jpegvariants::JfifHeaderSegment.end());
    out.insert(out.end(), u.begin() + s.start, u.begin() + s.sos);
    out.insert(out.end(), jpegvariants::StandardHuffmanSegment.begin(),
               jpegvariants::StandardHuffmanSegment.end());
    out.insert(out.end(), u.begin() + s.sos, u.begin() + s.end);
    return out;
}

struct PicStream {
    std::int32_t soi = -1, dht = -1, sos = -1, end = -1;
};

inline PicStream LocatePic(const Bytes &b, Locate how = Locate::WalkThenScan) {
    PicStream s;
    s.soi = FindMarker(b, 0, 0xD8);
    if (s.soi >= 0 && how == Locate::WalkThenScan) {
        if (const auto w = Walk(b, s.soi + 2)) {
            s.dht = w->dht;
            s.sos = w->sos;
            s.end = w->end;
            return s;
        }
    }
    const std::int64_t base = s.soi >= 0 ? s.soi : 0;
    const std::int32_t q = FindMarker(b, base, 0xD9);
    s.end = q >= 0 ? q + 2 : static_cast<std::int32_t>(b.size());
    s.dht = FindMarker(b, base, 0xC4);
    s.sos = FindMarker(b, base, 0xDA);
    return s;
}

inline bool IsPic(const Bytes &b) {
    return b.size() >= 34 && b[0] == 'B' && b[1] == 'M' && std::memcmp(b.data() + 30, "JPEG", 4) == 0;
}

struct PicResult {
    Bytes out;
    std::uint32_t flags;
};

// The bitmap-wrapped conversion, with an insertion point past the first EOI
// refused and an APP1 cut off before its code byte taken as none.
inline std::optional<PicResult> ConvertPic(const Bytes &input, Locate how = Locate::WalkThenScan) {
    if (!IsPic(input)) return std::nullopt;
    const PicStream s = LocatePic(input, how);
    if (s.soi < 0 || (s.dht < 0 && s.sos < 0)) return std::nullopt;
    const std::int32_t insert = s.dht >= 0 ? s.dht : s.sos;
    if (insert >= s.end) return std::nullopt;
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
