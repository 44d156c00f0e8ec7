// Marker-shifted files: finding markers in, and copying out of, the file as
// it reads with the shift undone, without writing to it.
#include <array>
#include <cstring>

#include "markers/scan.h"
#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"
#include "frame/limits.h"

#include "cpu/simd.h"

#ifdef VESKA_X86_KERNELS
#include <immintrin.h>
#endif

namespace veska::jpegvariants {
namespace {


constexpr std::array<std::uint8_t, 256> BuildUnshiftTable() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = UnshiftedByte(static_cast<std::uint8_t>(b));
    return t;
}
constexpr std::array<std::uint8_t, 256> kUnshift = BuildUnshiftTable();

// The shift never makes or removes a 0xFF, so the pairs of the shifted file
// are the pairs of its unshifted view.
static_assert(kUnshift[0xFF] == 0xFF);
static_assert([] {
    for (unsigned b = 0; b < 0xFF; ++b)
        if (kUnshift[b] == 0xFF) return false;
    return true;
}());

constexpr std::uint8_t kMagic[6] = {'V', 'O', 'K', '9', '4', 'A'};

// The shifted file holds the SOI, then 18 header bytes that the JFIF header
// replaces.
constexpr std::int64_t kHeaderSpan = 20;

// A shifted byte after 0xFF that can read as a marker, and under which
// pairing it does.
struct Candidate {
    std::uint8_t value;  // the shifted file's byte after the 0xFF
    bool asPartner;      // counts when the 0xFF is a prefix
    bool asItself;       // counts when the 0xFF is the partner of the one before
};

}  // namespace

bool IsPairPrefix(Image image, std::size_t at) {
    if (at + 1 >= image.size() || image[at] != 0xFF) return false;
    // The walk enters every run of 0xFF at its first byte and takes every
    // other byte of it as a prefix.
    std::size_t run = 1;
    while (run <= at && image[at - run] == 0xFF) ++run;
    return (run & 1) != 0;
}

std::int32_t FindUnshiftedMarker(Image image, std::int64_t from, std::uint8_t marker) {
    if (marker == 0xFF) return -1;
    const std::size_t size = image.size();
    if (from < 0) from = 0;
    if (size < 2 || static_cast<std::uint64_t>(from) > size - 2) return -1;

    // The shifted bytes that read as `marker`: the marker byte itself behind a
    // 0xFF that is a partner, and the byte that unshifts to it behind a 0xFF
    // that is a prefix. The shift maps each value range onto another, so at
    // most two values stand for one marker, and one scan finds both.
    std::array<Candidate, 2> candidates{};
    std::size_t count = 0;
    auto add = [&](std::uint8_t value, bool partner, bool itself) {
        for (std::size_t k = 0; k < count; ++k) {
            if (candidates[k].value == value) {
                candidates[k].asPartner |= partner;
                candidates[k].asItself |= itself;
                return;
            }
        }
        candidates[count++] = Candidate{value, partner, itself};
    };
    add(marker, false, true);
    for (unsigned b = 0; b < 0xFF; ++b)
        if (kUnshift[b] == marker) add(static_cast<std::uint8_t>(b), true, false);
    const std::uint8_t other = candidates[count - 1].value;

    for (std::int64_t at = from;;) {
        const std::int32_t hit = markers::FindBytePairFrom(image, at, 0xFF, candidates[0].value, other);
        if (hit < 0) return -1;
        const Candidate &c = image[static_cast<std::size_t>(hit) + 1] == candidates[0].value
                                 ? candidates[0]
                                 : candidates[count - 1];
        if (IsPairPrefix(image, static_cast<std::size_t>(hit)) ? c.asPartner : c.asItself) return hit;
        at = static_cast<std::int64_t>(hit) + 1;
    }
}

namespace {

// Copies [i, to) of the unshifted view to out (which stands for offset
// `from`), given `walk`, the next offset the pairing walk examines: i, or
// i + 1 when i is the partner of a prefix at i - 1. One memcpy, then each
// partner in the range is put right, found by memchr for its prefix.
void CopyUnshiftedTail(Image image, std::size_t from, std::size_t i, std::size_t to,
                       std::size_t walk, std::uint8_t *out) {
    if (i >= to) return;
    const std::uint8_t *p = image.data();
    const std::size_t size = image.size();
    std::memcpy(out + (i - from), p + i, to - i);
    if (walk == i + 1) out[i - from] = kUnshift[p[i]];
    std::size_t f = walk;
    while (f < to) {
        const void *hit = std::memchr(p + f, 0xFF, to - f);
        if (hit == nullptr) return;
        f = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - p);
        if (f + 1 >= size) return;  // the file's last byte is never a prefix
        if (f + 1 < to) out[f + 1 - from] = kUnshift[p[f + 1]];
        f += 2;
    }
}

// The plain walk over [from, to): one memcpy, then each partner put right.
void CopyUnshiftedReference(Image image, std::size_t from, std::size_t to, std::uint8_t *out) {
    const bool partner = from > 0 && IsPairPrefix(image, from - 1);
    CopyUnshiftedTail(image, from, from, to, partner ? from + 1 : from, out);
}

#ifdef VESKA_X86_KERNELS
// The walk over one step of n bytes already copied to o, for steps that
// hold a run of 0xFF. `partner` says whether o[0] is a partner; returns
// whether the byte after the step is one. The step lies before the file's
// last byte.
bool WalkStep(std::uint8_t *o, std::size_t n, bool partner) {
    std::size_t k = 0;
    if (partner) {
        o[0] = kUnshift[o[0]];
        k = 1;
    }
    for (; k < n; ++k) {
        if (o[k] != 0xFF) continue;
        if (k + 1 == n) return true;
        o[k + 1] = kUnshift[o[k + 1]];
        ++k;
    }
    return false;
}

// 16-byte steps from i while at least 16 bytes are left before `to` and
// more than 16 before the file's end: a step with 0xFF bytes but none side
// by side has its partners right behind them, found by shifting the
// comparison one byte within the register, and is put right there (A0-AF
// gain 0x20, C0-DF gain 0x10); a step with a run of 0xFF is walked byte by
// byte. `partner` says whether the byte at i is a partner, in and out.
// Returns the first offset not copied. out stands for offset `from`.
__attribute__((target("sse2"))) std::size_t CopyUnshiftedStepsSse2(const std::uint8_t *p,
                                                                    std::size_t size,
                                                                    std::size_t from, std::size_t i,
                                                                    std::size_t to,
                                                                    std::uint8_t *out,
                                                                    bool &partnerInOut) {
    bool partner = partnerInOut;
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i highNibble = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i highThree = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i a0 = _mm_set1_epi8(static_cast<char>(0xA0));
    const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i add20 = _mm_set1_epi8(0x20);
    const __m128i add10 = _mm_set1_epi8(0x10);
    while (to - i >= 16 && size - i > 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i isFF = _mm_cmpeq_epi8(v, ff);
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(isFF));
        std::uint8_t *o = out + (i - from);
        if ((mask & (mask >> 1)) == 0 && !(partner && (mask & 1) != 0)) {
            __m128i partners = _mm_slli_si128(isFF, 1);
            if (partner) partners = _mm_or_si128(partners, _mm_cvtsi32_si128(0xFF));
            const __m128i delta = _mm_or_si128(
                _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, highNibble), a0), add20),
                _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, highThree), c0), add10));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                             _mm_add_epi8(v, _mm_and_si128(delta, partners)));
            partner = (mask >> 15) != 0;
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
            partner = WalkStep(o, 16, partner);
        }
        i += 16;
    }
    partnerInOut = partner;
    return i;
}

void CopyUnshiftedSse2(Image image, std::size_t from, std::size_t to, std::uint8_t *out) {
    bool partner = from > 0 && IsPairPrefix(image, from - 1);
    const std::size_t i =
        CopyUnshiftedStepsSse2(image.data(), image.size(), from, from, to, out, partner);
    CopyUnshiftedTail(image, from, i, to, partner ? i + 1 : i, out);
}

// The unshifting copy for processors that have AVX2; requires i >= 1 and
// o on a 32-byte boundary. Rounds of 64 bytes with no 0xFF in them or just in
// front of them hold no partner and are stored as they are. A 32-byte step
// with 0xFF bytes but none side by side (from i - 1 on) has its partners right
// behind them, found by comparing the load one byte earlier, and is put right
// in the register: A0-AF gain 0x20, C0-DF gain 0x10. A step with a run of
// 0xFF (rare: entropy-coded data stuffs each 0xFF with 0x00) is left to the
// caller. Returns the first offset not copied.
__attribute__((target("avx2"))) std::size_t CopyUnshiftedStepsAvx2(const std::uint8_t *p,
                                                                    std::size_t size, std::size_t i,
                                                                    std::size_t to, std::uint8_t *o,
                                                                    bool &partnerInOut) {
    // A local: the stores through o could otherwise alias the flag.
    bool partner = partnerInOut;
    const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i highNibble = _mm256_set1_epi8(static_cast<char>(0xF0));
    const __m256i highThree = _mm256_set1_epi8(static_cast<char>(0xE0));
    const __m256i a0 = _mm256_set1_epi8(static_cast<char>(0xA0));
    const __m256i c0 = _mm256_set1_epi8(static_cast<char>(0xC0));
    const __m256i add20 = _mm256_set1_epi8(0x20);
    const __m256i add10 = _mm256_set1_epi8(0x10);
    // One 32-byte step at i with 0xFF bytes in or just before it: false (and
    // nothing stored) when it holds two side by side.
    auto step = [&](std::size_t at, std::uint8_t *dst, __m256i v, __m256i behindFF)
                    __attribute__((target("avx2"))) {
        const unsigned before = static_cast<unsigned>(_mm256_movemask_epi8(behindFF));
        const unsigned here = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ff)));
        if ((before & here) != 0 || partner != ((before & 1) != 0)) return false;
        const __m256i delta = _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, highNibble), a0), add20),
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, highThree), c0), add10));
        _mm256_store_si256(reinterpret_cast<__m256i *>(dst),
                           _mm256_add_epi8(v, _mm256_and_si256(delta, behindFF)));
        // The step's last byte, when it is a 0xFF, has no 0xFF in front of
        // it, so it is a prefix.
        partner = p[at + 31] == 0xFF;
        return true;
    };
    // 64 bytes a round, every step put right in the register whether or not
    // it holds a 0xFF: in entropy-coded data about one round in four does,
    // at random, and a branch on it would mispredict that often.
    while (to - i >= 64 && size - i > 64) {
        const auto *q = reinterpret_cast<const __m256i *>(p + i);
        const auto *q1 = reinterpret_cast<const __m256i *>(p + i - 1);
        const __m256i v0 = _mm256_loadu_si256(q), v1 = _mm256_loadu_si256(q + 1);
        const __m256i b0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(q1), ff);
        const __m256i b1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(q1 + 1), ff);
        if (!step(i, o, v0, b0)) break;
        if (!step(i + 32, o + 32, v1, b1)) {
            i += 32;
            o += 32;
            break;
        }
        i += 64;
        o += 64;
    }
    while (to - i >= 32 && size - i > 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        const __m256i behindFF =
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i - 1)), ff);
        if (!step(i, o, v, behindFF)) break;
        i += 32;
        o += 32;
    }
    partnerInOut = partner;
    return i;
}

// Up to the first output byte on a 32-byte boundary (and past the file's
// first byte, which the steps' look one byte back needs) by the byte walk,
// so that every store of the 32-byte steps is aligned; a step they leave
// (one with a run of 0xFF) is copied and walked byte by byte; the last
// bytes go through the 16-byte steps and the byte walk.
__attribute__((target("avx2"))) void CopyUnshiftedAvx2(Image image, std::size_t from,
                                                       std::size_t to, std::uint8_t *out) {
    const std::uint8_t *p = image.data();
    const std::size_t size = image.size();
    // `partner`: the byte at i is the partner of a prefix at i - 1.
    bool partner = from > 0 && IsPairPrefix(image, from - 1);
    std::size_t i = from;
    if (to - from >= 128) {
        const std::size_t misalign = reinterpret_cast<std::uintptr_t>(out) & 31;
        std::size_t head = (32 - misalign) & 31;
        if (i == 0 && head == 0) head = 32;
        CopyUnshiftedTail(image, from, i, i + head, partner ? i + 1 : i, out);
        i += head;
        partner = IsPairPrefix(image, i - 1);
        for (;;) {
            i = CopyUnshiftedStepsAvx2(p, size, i, to, out + (i - from), partner);
            if (!(to - i >= 32 && size - i > 32)) break;
            std::uint8_t *o = out + (i - from);
            std::memcpy(o, p + i, 32);
            partner = WalkStep(o, 32, partner);
            i += 32;
        }
    }
    i = CopyUnshiftedStepsSse2(p, size, from, i, to, out, partner);
    CopyUnshiftedTail(image, from, i, to, partner ? i + 1 : i, out);
}
#endif

}  // namespace

void CopyUnshifted(Image image, std::size_t from, std::size_t to, std::uint8_t *out) {
    if (from >= to) return;
#ifdef VESKA_X86_KERNELS
    switch (platform::KernelLevel()) {
        case platform::SimdLevel::kAvx2: return CopyUnshiftedAvx2(image, from, to, out);
        case platform::SimdLevel::kSsse3:
        case platform::SimdLevel::kSse2: return CopyUnshiftedSse2(image, from, to, out);
        case platform::SimdLevel::kReference: break;
    }
#endif
    CopyUnshiftedReference(image, from, to, out);
}

bool IsVokMagic(Image image) {
    return image.size() >= sizeof kMagic && std::memcmp(image.data(), kMagic, sizeof kMagic) == 0;
}

namespace {

VokStream FromLocated(Image image, const LocatedStream &located, int pictures) {
    VokStream s;
    if (located.soi < 0) return s;
    s.soi = located.soi;
    // The start lies past the image only for an SOI in its last 20 bytes,
    // whose walk found nothing; offsets are 32-bit, and an image of nearly
    // 2 GiB is the only one that could put it past that.
    const std::int64_t start = std::int64_t{located.soi} + kHeaderSpan;
    s.start = start > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(start);
    s.sos = located.walk.sos;
    s.verdict = JudgeStream(image, StreamView::Unshifted, located, false);
    s.end = s.verdict.end;
    s.cut = located.cut;
    s.resume = located.resume;
    s.frame = located.walk.frame;
    s.pictures = pictures;
    return s;
}

}  // namespace

VokStream LocateVokStream(Image image, bool secondImage, bool countPictures) {
    const LocatedStream first = LocateStream(image, 0, StreamView::Unshifted, kHeaderSpan, false);
    if (first.soi < 0) return FromLocated(image, first, 0);
    // The second stream's SOI follows the first stream; a first stream cut
    // short has nothing after it.
    const WalkEnd how = first.walk.how;
    if ((secondImage || countPictures) && (how == WalkEnd::Eoi || how == WalkEnd::NextSoi || first.cutAtSoi)) {
        const LocatedStream second = LocateStream(image, first.walk.end, StreamView::Unshifted, kHeaderSpan, false);
        if (second.soi >= 0) return FromLocated(image, secondImage ? second : first, 2);
    }
    return FromLocated(image, first, 1);
}

std::optional<VokPlan> PlanVokConversion(const VokStream &s, Status *status, std::uint64_t limit) {
    auto refuse = [&](Status why) -> std::optional<VokPlan> {
        if (status != nullptr) *status = why;
        return std::nullopt;
    };
    if (!Converts(s.verdict.status)) return refuse(s.verdict.status);
    // A converting stream has its SOS (a whole segment) in front of its end,
    // and what it leaves out in front of its SOS.
    const bool split = s.cut >= 0;
    VokPlan plan{static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.sos),
                 static_cast<std::size_t>(s.end), 0, s.verdict.status == Status::CutShort,
                 static_cast<std::size_t>(split ? s.cut : s.start), static_cast<std::size_t>(split ? s.resume : s.start)};
    plan.outSize = static_cast<std::uint64_t>(plan.end - plan.start) - (plan.resume - plan.cut) +
                   JfifHeaderSegment.size() + StandardHuffmanSegment.size();
    if (plan.outSize > limit) return refuse(Status::TooLarge);
    if (status != nullptr) *status = s.verdict.status;
    return plan;
}

std::optional<VokPlan> PlanVokConversion(Image image, bool secondImage, Status *status, std::uint64_t limit) {
    if (!IsVokMagic(image)) {
        if (status != nullptr) *status = Status::NotVariant;
        return std::nullopt;
    }
    return PlanVokConversion(LocateVokStream(image, secondImage), status, limit);
}

void WriteVokConversion(Image image, const VokPlan &plan, std::span<std::uint8_t> out) {
    std::uint8_t *o = out.data();
    std::memcpy(o, JfifHeaderSegment.data(), JfifHeaderSegment.size());
    o += JfifHeaderSegment.size();
    CopyUnshifted(image, plan.start, plan.cut, o);
    o += plan.cut - plan.start;
    CopyUnshifted(image, plan.resume, plan.sos, o);
    o += plan.sos - plan.resume;
    std::memcpy(o, StandardHuffmanSegment.data(), StandardHuffmanSegment.size());
    o += StandardHuffmanSegment.size();
    CopyUnshifted(image, plan.sos, plan.end, o);
}

}  // namespace veska::jpegvariants
