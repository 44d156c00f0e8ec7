// Following a JPEG stream from marker to marker: segments are stepped over by
// their lengths and entropy-coded data up to the marker that ends it, so that
// bytes inside a payload (an EXIF thumbnail with its own SOI and EOI, an ICC
// profile) are never taken for the stream's markers.
#include <cstring>

#include "jpegvariants/convert.h"

#include "platform/simd.h"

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

// Offsets are 32-bit at the interface; bytes beyond that are not walked.
constexpr std::size_t kMaxImage = 0x7FFFFFFF;

Image Clamped(Image image) {
    return image.size() > kMaxImage ? image.first(kMaxImage) : image;
}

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

constexpr bool IsRestart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

template <class Reader>
std::optional<WalkedStream> Walk(Reader &r, std::int64_t from, std::size_t &quietFrom) {
    const std::size_t size = r.size();
    if (from < 0 || static_cast<std::uint64_t>(from) >= size) return std::nullopt;
    std::size_t pos = static_cast<std::size_t>(from);
    WalkedStream w;
    for (;;) {
        // A marker stands here: 0xFF, any number of fill 0xFF, its code.
        if (pos >= size || !r.IsFF(pos)) return std::nullopt;
        std::size_t at = pos + 1;  // the code byte
        while (at < size && r.IsFF(at)) ++at;
        if (at >= size) return std::nullopt;
        const std::uint8_t code = r.At(at);
        const auto marker = static_cast<std::int32_t>(at - 1);  // the 0xFF in front of the code
        if (code == 0xD9) {
            w.end = static_cast<std::int32_t>(at + 1);
            return w;
        }
        if (code == 0x01 || IsRestart(code)) {
            pos = at + 1;  // markers without a segment
            continue;
        }
        // A second SOI, or a stuffed zero, cannot stand where a marker must.
        if (code == 0xD8 || code == 0x00) return std::nullopt;
        if (size - at < 3) return std::nullopt;
        const std::size_t high = r.At(at + 1);
        const std::size_t length = (high << 8) | r.At(at + 2);
        if (length < 2 || length > size - (at + 1)) return std::nullopt;
        if (code == 0xC4 && w.dht < 0) w.dht = marker;
        if (code == 0xDA && w.sos < 0) w.sos = marker;
        pos = at + 1 + length;
        if (code != 0xDA) continue;
        const std::size_t data = pos;

        // Entropy-coded data after a scan header: it ends at a 0xFF that is
        // followed by neither a stuffed zero, nor a restart marker, nor
        // another 0xFF (of FF FF the first is fill, and the second is looked
        // at in turn). It is the walk's only long part, and the stuffed zeros
        // are skipped without a stop.
        for (;;) {
            const std::size_t ff = r.NextUnstuffedFF(pos);
            if (ff + 1 >= size) {
                // Cut short: every 0xFF from here on is stuffed, a restart,
                // or fill, so no pair from here on reads as SOI, EOI, SOS
                // or DHT.
                quietFrom = data;
                return std::nullopt;
            }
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

}  // namespace

std::optional<WalkedStream> WalkStream(Image image, std::int64_t from, StreamView view,
                                       std::size_t *quietFrom) {
    image = Clamped(image);
    std::size_t quiet = image.size();
    std::optional<WalkedStream> w;
    if (view == StreamView::Unshifted) {
        UnshiftedReader r(image);
        w = Walk(r, from, quiet);
    } else {
        PlainReader r(image);
        w = Walk(r, from, quiet);
    }
    if (quietFrom != nullptr) *quietFrom = quiet;
    return w;
}

}  // namespace veska::jpegvariants
