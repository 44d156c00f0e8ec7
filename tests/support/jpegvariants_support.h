// A plain model of the two JPEG variant conversions, for comparison with the
// library: the marker-shifted file is unshifted in a copy by the pairing
// walk, and every marker is then found by looking at each offset in turn.
// Slow and obvious on purpose. Header-only, so that the fuzz harness can use
// it too. It leans on the library only for the fixed segments, which the tests
// hold against the encoder's own bytes.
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

struct VokStream {
    std::int32_t start = -1, sos = -1, end = -1;
};

// The stream location over the unshifted copy, step by step.
inline VokStream LocateVok(const Bytes &u, bool secondImage) {
    VokStream s;
    std::int64_t b = 0;
    if (secondImage) {
        const std::int32_t first = FindMarker(u, 0, 0xD8);
        if (first < 0) return s;
        b = first + 20;
    }
    const std::int32_t p = FindMarker(u, b, 0xD8);
    if (p >= 0) {
        b = p + 20;
        s.start = static_cast<std::int32_t>(b);
    } else if (b > 0) {
        s.start = static_cast<std::int32_t>(b);
    }
    if (s.start < 0) return s;
    const std::int32_t q = FindMarker(u, b, 0xD9);
    s.end = q >= 0 ? q + 2 : static_cast<std::int32_t>(u.size());
    s.sos = FindMarker(u, b, 0xDA);
    return s;
}

inline bool IsVok(const Bytes &b) { return b.size() >= 6 && std::memcmp(b.data(), "VOK94A", 6) == 0; }

// The marker-shifted conversion, with the layouts that cannot be converted
// (no stream, no SOS, an EOI in front of the SOS) refused.
inline std::optional<Bytes> ConvertVok(const Bytes &input, bool secondImage) {
    if (!IsVok(input)) return std::nullopt;
    const Bytes u = Unshifted(input);
    const VokStream s = LocateVok(u, secondImage);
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

inline PicStream LocatePic(const Bytes &b) {
    PicStream s;
    s.soi = FindMarker(b, 0, 0xD8);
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
inline std::optional<PicResult> ConvertPic(const Bytes &input) {
    if (!IsPic(input)) return std::nullopt;
    const PicStream s = LocatePic(input);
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
