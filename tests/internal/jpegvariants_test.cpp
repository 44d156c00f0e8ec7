// The JPEG variant cores against the plain model (support/jpegvariants_support.h)
// and the encoder's own segments, and every failure path through the fault
// switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "internal/simd_levels.h"
#include "support/jpegvariants_support.h"
#include "support/page_edge.h"
#include "support/test_support.h"

namespace {

namespace jv = veska::jpegvariants;
namespace ref = veska::test::jpegref;
namespace faults = veska::platform::faults;
using veska::platform::faults::Fault;
using veska::test::BlockBytes;
using veska::test::BlockGuard;
using veska::test::Fixture;
using veska::test::ReadFile;
using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Str(const char *s) { return Bytes(s, s + std::strlen(s)); }

template <std::size_t N>
Bytes Of(const std::array<std::uint8_t, N> &a) {
    return Bytes(a.begin(), a.end());
}

// ---- The fixed segments ---------------------------------------------------

TEST(FixedSegments, HuffmanTablesAreTheOnesTheEncoderWrites) {
    EXPECT_EQ(Of(jv::StandardHuffmanSegment), ReadFile(Fixture("standard-huffman.bin")));
}

TEST(FixedSegments, QuantizationTablesAreTheOnesTheEncoderWasGiven) {
    EXPECT_EQ(Of(jv::PicQuantSegmentA), ReadFile(Fixture("pic-quant-a.bin")));
    EXPECT_EQ(Of(jv::PicQuantSegmentB), ReadFile(Fixture("pic-quant-b.bin")));
}

TEST(FixedSegments, JfifHeader) {
    const Bytes expected = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                            0x00, 0x01, 0x01, 0x01, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00};
    EXPECT_EQ(Of(jv::JfifHeaderSegment), expected);
}

TEST(FixedSegments, ImageFlagsOfEveryCodeByte) {
    for (unsigned k = 0; k < 256; ++k) {
        const std::uint32_t expected = k < 8 ? (k / 2) | (k % 2 == 0 ? 16u : 0u) : 0u;
        EXPECT_EQ(jv::ImageFlagsFromCode(static_cast<std::uint8_t>(k)), expected) << k;
    }
}

// ---- The unshifted view -----------------------------------------------------

TEST(UnshiftedView, ByteTable) {
    for (unsigned b = 0; b < 256; ++b)
        EXPECT_EQ(jv::UnshiftedByte(static_cast<std::uint8_t>(b)), ref::Unshift(static_cast<std::uint8_t>(b)));
}

struct FindCase {
    const char *what;
    Bytes image;
    std::int64_t from;
    std::uint8_t marker;
    std::int32_t expected;
};

void PrintTo(const FindCase &c, std::ostream *os) { *os << c.what; }

class FindUnshifted : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindUnshifted, FindsWhatTheUnshiftedCopyHolds) {
    const FindCase &c = GetParam();
    EXPECT_EQ(jv::FindUnshiftedMarker(c.image, c.from, c.marker), c.expected);
    EXPECT_EQ(ref::FindMarker(ref::Unshifted(c.image), c.from, c.marker), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, FindUnshifted,
    ::testing::Values(
        FindCase{"shifted SOI", {0x00, 0xFF, 0xC8}, 0, 0xD8, 1},
        FindCase{"a plain FF D8 behind a prefix reads FF E8", {0xFF, 0xD8}, 0, 0xD8, -1},
        FindCase{"FF FF D8: the second FF is a partner, D8 stays", {0xFF, 0xFF, 0xD8}, 0, 0xD8, 1},
        FindCase{"FF FF C8 reads FF FF C8", {0xFF, 0xFF, 0xC8}, 0, 0xD8, -1},
        FindCase{"FF FF FF C8: the third FF is a prefix", {0xFF, 0xFF, 0xFF, 0xC8}, 0, 0xD8, 2},
        FindCase{"FF FF FF D8 reads FF FF FF E8", {0xFF, 0xFF, 0xFF, 0xD8}, 0, 0xD8, -1},
        FindCase{"pairs count from 0, not from the search start",
                 {0xFF, 0xFF, 0xD8, 0x00}, 1, 0xD8, 1},
        FindCase{"the search start inside a pair", {0x00, 0xFF, 0xC8, 0xFF, 0xC8}, 2, 0xD8, 3},
        FindCase{"the last byte is never a prefix", {0x00, 0xFF}, 0, 0xD8, -1},
        FindCase{"APP1 reads from D1 and from E1", {0xFF, 0xD1, 0xFF, 0xE1}, 1, 0xE1, 2},
        FindCase{"APP1 behind a partner FF is E1 only", {0xFF, 0xFF, 0xD1, 0xFF, 0xFF, 0xE1}, 0, 0xE1, 4},
        FindCase{"DHT reads from A4", {0x12, 0xFF, 0xA4}, 0, 0xC4, 1},
        FindCase{"a start past the end", {0xFF, 0xC8}, 5, 0xD8, -1},
        FindCase{"a negative start is 0", {0xFF, 0xC8}, -3, 0xD8, 0},
        FindCase{"empty", {}, 0, 0xD8, -1}));

// ---- The unshifted view at every kernel level -------------------------------

class UnshiftKernels : public veska::test::AtEachLevel {};
VESKA_AT_EACH_LEVEL(UnshiftKernels);

// Dense and random images: every start, several markers, against the model.
TEST_P(UnshiftKernels, FindMatchesTheModelOnDenseImages) {
    std::mt19937 rng(1234);
    const std::uint8_t markers[] = {0xD8, 0xD9, 0xDA, 0xC4, 0xE1, 0xE8, 0x00, 0xA4};
    for (int round = 0; round < 600; ++round) {
        const Bytes b = ref::DenseBytes(rng, rng() % 80);
        const Bytes u = ref::Unshifted(b);
        for (std::uint8_t m : markers)
            for (std::int64_t from = 0; from <= static_cast<std::int64_t>(b.size()); ++from)
                ASSERT_EQ(jv::FindUnshiftedMarker(b, from, m), ref::FindMarker(u, from, m))
                    << "round " << round << " marker " << int(m) << " from " << from;
    }
}

// Large images, so that the search crosses its 64 KiB windows; markers placed
// at and around the window edges.
TEST_P(UnshiftKernels, FindCrossesWindowEdges) {
    std::mt19937 rng(99);
    for (int round = 0; round < 24; ++round) {
        Bytes b(200000, 0x11);
        for (int k = 0; k < 3; ++k) {
            std::size_t at = (std::size_t{65536} * (1 + rng() % 2)) - 3 + rng() % 6;
            const std::size_t run = 1 + rng() % 4;
            for (std::size_t r = 0; r < run; ++r) b[at++] = 0xFF;
            b[at] = rng() % 2 ? 0xC9 : 0xD9;
        }
        const Bytes u = ref::Unshifted(b);
        for (std::int64_t from : {0, 1000, 65535, 65536, 131071, 131072})
            ASSERT_EQ(jv::FindUnshiftedMarker(b, from, 0xD9), ref::FindMarker(u, from, 0xD9))
                << round << " " << from;
    }
}

TEST_P(UnshiftKernels, CopyMatchesTheModelForEveryRange) {
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        const Bytes b = ref::DenseBytes(rng, rng() % 70);
        const Bytes u = ref::Unshifted(b);
        for (std::size_t from = 0; from <= b.size(); ++from) {
            for (std::size_t to = from; to <= b.size(); ++to) {
                Bytes out(to - from + 1, 0xAA);
                jv::CopyUnshifted(b, from, to, out.data());
                ASSERT_EQ(out.back(), 0xAA) << "wrote past the range";
                out.pop_back();
                ASSERT_TRUE(std::equal(out.begin(), out.end(), u.begin() + from))
                    << "round " << round << " [" << from << ", " << to << ")";
            }
        }
    }
}

// Long ranges through the 16- and 32-byte steps, with 0xFF at every position
// of a step, runs that cross steps, and sparse entropy-like data. The image
// and the output both end at a page edge, so a step that loads or stores past
// either faults; every other range runs to the image's end.
TEST_P(UnshiftKernels, CopyMatchesTheModelOnLongImages) {
    const veska::test::PageEdgeBuffer imageEdge(1300), outEdge(1300);
    std::mt19937 rng(5);
    for (int round = 0; round < 400; ++round) {
        Bytes bytes(100 + rng() % 1200);
        const unsigned density = 1 + rng() % 64;
        for (auto &x : bytes) {
            const unsigned r = rng();
            x = r % density == 0 ? 0xFF : static_cast<std::uint8_t>(r >> 8);
        }
        const auto b = imageEdge.TailWith(bytes);
        const Bytes u = ref::Unshifted(bytes);
        for (int k = 0; k < 8; ++k) {
            const std::size_t from = rng() % b.size();
            const std::size_t to = k % 2 ? b.size() : from + rng() % (b.size() - from + 1);
            const auto out = outEdge.Tail(to - from);
            jv::CopyUnshifted(b, from, to, out.data());
            ASSERT_TRUE(std::equal(out.begin(), out.end(), u.begin() + static_cast<std::ptrdiff_t>(from)))
                << "round " << round << " [" << from << ", " << to << ")";
        }
    }
}

// ---- Following a stream's markers ---------------------------------------------

// A segment as a plain stream holds it: FF, the code, the big-endian length
// (payload + 2), the payload.
Bytes Seg(std::uint8_t code, const Bytes &payload) {
    const std::size_t n = payload.size() + 2;
    return Cat({{0xFF, code, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, payload});
}
const Bytes kScan = Seg(0xDA, {}), kEnd = {0xFF, 0xD9};

template <class A, class B>
bool SameWalk(const std::optional<A> &a, const std::optional<B> &b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->dht == b->dht && a->sos == b->sos && a->end == b->end);
}

std::string WalkText(const std::optional<jv::WalkedStream> &w) {
    if (!w) return "failed";
    return "dht " + std::to_string(w->dht) + " sos " + std::to_string(w->sos) + " end " +
           std::to_string(w->end);
}

struct WalkCase {
    const char *what;
    Bytes stream;  // a plain stream
    std::int64_t from;
    std::optional<ref::Walked> expected;
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.what; }

class Walks : public ::testing::TestWithParam<WalkCase> {};

// Each stream plain, and as a marker-shifted file holds it (where it can).
TEST_P(Walks, PlainAndUnshiftedViewAsExpected) {
    const WalkCase &c = GetParam();
    ASSERT_TRUE(SameWalk(ref::Walk(c.stream, c.from), c.expected)) << "the model disagrees";
    const auto plain = jv::WalkStream(c.stream, c.from, jv::StreamView::Plain);
    EXPECT_TRUE(SameWalk(plain, c.expected)) << WalkText(plain);
    const Bytes shifted = ref::Shifted(c.stream);
    ASSERT_EQ(ref::Unshifted(shifted), c.stream) << "no shifted form";
    const auto unshifted = jv::WalkStream(shifted, c.from, jv::StreamView::Unshifted);
    EXPECT_TRUE(SameWalk(unshifted, c.expected)) << WalkText(unshifted);
}

ref::Walked W(std::int32_t dht, std::int32_t sos, std::int32_t end) { return {dht, sos, end}; }
const std::nullopt_t kFails = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Streams, Walks,
    ::testing::Values(
        WalkCase{"tables, a scan and the EOI",
                 Cat({Seg(0xDB, {1, 2, 3}), Seg(0xC4, {0, 1}), Seg(0xDA, {1, 2}), {0x12, 0x34}, kEnd}), 0,
                 W(7, 13, 23)},
        WalkCase{"a payload holding SOI, EOI, SOS and DHT is data",
                 Cat({Seg(0xE1, {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xDA, 0, 2, 0xFF, 0xC4, 0, 2}),
                      Seg(0xC4, {0}), kScan, {7}, kEnd}),
                 0, W(16, 21, 28)},
        WalkCase{"fill bytes in front of markers: the 0xFF next to the code counts",
                 Cat({{0xFF, 0xFF, 0xFF, 0xC4, 0, 2}, {0xFF, 0xFF, 0xDA, 0, 2}, {1}, {0xFF, 0xFF, 0xD9}}), 0,
                 W(2, 7, 15)},
        WalkCase{"RST markers and FF 01 stand alone",
                 Cat({{0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD7}, kScan, {3}, kEnd}), 0, W(-1, 6, 13)},
        WalkCase{"stuffed zeros, restarts and fill bytes inside entropy-coded data",
                 Cat({kScan, {0xFF, 0x00, 5, 0xFF, 0xD3, 6, 0xFF, 0xFF, 0x00, 7, 0xFF, 0xFF, 0xD5, 8},
                      {0xFF, 0xFF, 0xD9}}),
                 0, W(-1, 0, 21)},
        WalkCase{"entropy-coded data ends at FF 01", Cat({kScan, {5, 0xFF, 0x01}, kEnd}), 0, W(-1, 0, 9)},
        WalkCase{"the first DHT met, even between scans; the first SOS",
                 Cat({kScan, {1}, Seg(0xC4, {}), kScan, {2}, kEnd}), 0, W(5, 0, 16)},
        WalkCase{"EOI right after the scan header", Cat({kScan, kEnd}), 0, W(-1, 0, 6)},
        WalkCase{"no scan at all", Cat({Seg(0xDB, {9}), kEnd}), 0, W(-1, -1, 7)},
        WalkCase{"the walk starts where it is told", Cat({{0x11, 0x22}, kScan, kEnd}), 2, W(-1, 2, 8)},
        WalkCase{"a payload ending in 0xFF, then a marker",
                 Cat({Seg(0xE1, {0xFF}), Seg(0xC4, {}), kEnd}), 0, W(5, -1, 11)},
        WalkCase{"no 0xFF where a marker must stand", Cat({{0x00}, kEnd}), 0, kFails},
        WalkCase{"FF 00 where a marker must stand", Cat({{0xFF, 0x00}, kEnd}), 0, kFails},
        WalkCase{"FF D8 where a marker must stand", Cat({Seg(0xDB, {}), {0xFF, 0xD8}, kEnd}), 0, kFails},
        WalkCase{"fill bytes up to the end", {0xFF, 0xFF, 0xFF}, 0, kFails},
        WalkCase{"length 1", Cat({{0xFF, 0xC4, 0, 1}, kEnd}), 0, kFails},
        WalkCase{"length 0", Cat({{0xFF, 0xE1, 0, 0}, kEnd}), 0, kFails},
        WalkCase{"length bytes cut off", {0xFF, 0xC4, 0}, 0, kFails},
        WalkCase{"a segment longer than the image", {0xFF, 0xE1, 0, 9, 1, 2, 3, 4, 5, 6}, 0, kFails},
        WalkCase{"a segment up to the end, then no marker", {0xFF, 0xE1, 0, 4, 1, 2}, 0, kFails},
        WalkCase{"entropy-coded data running to the end", Cat({kScan, {1, 2, 3}}), 0, kFails},
        WalkCase{"entropy-coded data ending in a lone 0xFF", Cat({kScan, {1, 0xFF}}), 0, kFails},
        WalkCase{"entropy-coded data ending in a stuffed zero", Cat({kScan, {0xFF, 0x00}}), 0, kFails},
        WalkCase{"entropy-coded data ending in a restart", Cat({kScan, {0xFF, 0xD2}}), 0, kFails},
        WalkCase{"a start at the end", kEnd, 2, kFails},
        WalkCase{"a start past the end", kEnd, 9, kFails},
        WalkCase{"a negative start", kEnd, -1, kFails},
        WalkCase{"empty", {}, 0, kFails}));

// In a marker-shifted file only pairs read as markers, and pairs count from
// the file's first byte, not from where the walk starts.
TEST(WalkUnshifted, PairsOfTheWholeFile) {
    const auto walk = [](const Bytes &b, std::int64_t from) {
        return WalkText(jv::WalkStream(b, from, jv::StreamView::Unshifted));
    };
    EXPECT_EQ(walk({0xFF, 0xC9}, 0), "dht -1 sos -1 end 2");
    EXPECT_EQ(walk({0xFF, 0xD9}, 0), "failed");  // FF E9: an APP9 cut off
    // FF FF C9: the first 0xFF takes the second as partner; C9 stands alone.
    EXPECT_EQ(walk({0x00, 0xFF, 0xFF, 0xC9}, 2), "failed");
    EXPECT_EQ(walk({0x00, 0xFF, 0xFF, 0xD9}, 2), "dht -1 sos -1 end 4");
    EXPECT_EQ(walk({0xFF, 0xFF, 0xFF, 0xC9}, 2), "dht -1 sos -1 end 4");
    EXPECT_EQ(walk({0xFF, 0xFF, 0xFF, 0xD9}, 2), "failed");
}

// Streams made of random segments, scans and markers, then damaged at random:
// every view and several starts against the model.
Bytes RandomStream(std::mt19937 &rng) {
    static const std::uint8_t payload[] = {0xFF, 0xFF, 0xD8, 0xD9, 0xDA, 0xC4, 0x00, 0xD3,
                                           0x01, 0xE1, 0xA4, 0xC9, 0x12, 0x34, 0x56, 0x78};
    static const std::uint8_t codes[] = {0xC4, 0xDA, 0xDA, 0xDB, 0xC0, 0xE1, 0xE2, 0xFE,
                                         0xD0, 0xD7, 0x01, 0xD9};
    auto any = [&](const std::uint8_t *set, std::size_t n) { return set[rng() % n]; };
    Bytes b;
    const std::size_t parts = 1 + rng() % 8;
    for (std::size_t k = 0; k < parts; ++k) {
        if (rng() % 4 == 0) b.insert(b.end(), rng() % 3, 0xFF);  // fill
        const std::uint8_t code = any(codes, sizeof codes);
        b.push_back(0xFF);
        b.push_back(code);
        if (code == 0xD9) break;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
        Bytes body(rng() % 12);
        for (auto &x : body) x = any(payload, sizeof payload);
        const Bytes seg = Seg(code, body);
        b.insert(b.end(), seg.begin() + 2, seg.end());
        if (code != 0xDA) continue;
        // Entropy-coded data: each 0xFF stuffed, a restart, or fill.
        const std::size_t n = rng() % 20;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned r = rng() % 8;
            if (r == 0) b.insert(b.end(), {0xFF, 0x00});
            else if (r == 1) b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + rng() % 8)});
            else if (r == 2) b.insert(b.end(), {0xFF, 0xFF, 0x00});
            else b.push_back(static_cast<std::uint8_t>(rng() % 0xFF));
        }
    }
    if (rng() % 2) b.insert(b.end(), {0xFF, 0xD9});
    // Damage: a byte changed, or the end cut off.
    if (!b.empty() && rng() % 3 == 0) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (!b.empty() && rng() % 4 == 0) b.resize(rng() % b.size());
    return b;
}

TEST(Walk, MatchesTheModelOnRandomStreams) {
    std::mt19937 rng(4242);
    int walked = 0, walkedShifted = 0;
    for (int round = 0; round < 40000; ++round) {
        const Bytes plain = RandomStream(rng);
        const Bytes shifted = ref::Shifted(plain);
        const bool shiftable = ref::Unshifted(shifted) == plain;
        for (std::int64_t from : {std::int64_t{0}, static_cast<std::int64_t>(rng() % (plain.size() + 2))}) {
            const auto p = jv::WalkStream(plain, from, jv::StreamView::Plain);
            ASSERT_TRUE(SameWalk(p, ref::Walk(plain, from))) << round << " from " << from;
            walked += p.has_value();
            // The same bytes as a marker-shifted file, and the stream shifted.
            ASSERT_TRUE(SameWalk(jv::WalkStream(plain, from, jv::StreamView::Unshifted),
                                 ref::Walk(ref::Unshifted(plain), from)))
                << round << " from " << from;
            if (!shiftable) continue;
            const auto u = jv::WalkStream(shifted, from, jv::StreamView::Unshifted);
            ASSERT_TRUE(SameWalk(u, p)) << round << " from " << from;
            walkedShifted += u.has_value();
        }
    }
    // Most walks must get somewhere for the comparison to mean much.
    EXPECT_GT(walked, 8000);
    EXPECT_GT(walkedShifted, 6000);
}

// A walk that fails in entropy-coded data running to the image's end says
// where that data began: no pair from there on reads as SOI, EOI, SOS or DHT,
// so the scans that follow stop there. Any other failure says the image size.
TEST(Walk, CutShortDataIsWhereTheScansMayStop) {
    struct Case {
        Bytes stream;
        std::size_t quiet;
    };
    const Case cases[] = {
        {Cat({Seg(0xE1, {0xFF, 0xD9}), kScan, {1, 0xFF, 0x00, 2, 0xFF, 0xD3}}), 10},
        {Cat({kScan, {1, 2, 0xFF}}), 4},
        {Cat({kScan, {1}, Seg(0xC4, {}), kScan, {0xFF, 0xFF, 0x00}}), 13},
        {Cat({kScan, {1}, {0xFF, 0xE1, 0, 9}}), 9},  // a segment past the end: the size
        {Cat({Seg(0xDB, {}), {0xFF, 0x00}}), 6},
    };
    for (const Case &c : cases) {
        for (const auto &[bytes, view] : {std::pair{c.stream, jv::StreamView::Plain},
                                          std::pair{ref::Shifted(c.stream), jv::StreamView::Unshifted}}) {
            std::size_t quiet = 12345;
            EXPECT_FALSE(jv::WalkStream(bytes, 0, view, &quiet).has_value());
            EXPECT_EQ(quiet, c.quiet);
            const Bytes u = view == jv::StreamView::Plain ? bytes : ref::Unshifted(bytes);
            for (std::uint8_t m : {0xD8, 0xD9, 0xDA, 0xC4})
                EXPECT_LT(ref::FindMarker(u, static_cast<std::int64_t>(quiet), m), 0) << int(m);
        }
    }
}

class WalkKernels : public veska::test::AtEachLevel {};
VESKA_AT_EACH_LEVEL(WalkKernels);

// The search for where entropy-coded data may end, against a plain loop:
// every start, lengths around the vector steps, 0xFF mostly stuffed, in
// images that end at a page edge.
TEST_P(WalkKernels, UnstuffedSearchMatchesAPlainLoop) {
    const veska::test::PageEdgeBuffer edge(700);
    std::mt19937 rng(8);
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = rng() % 700;
        const unsigned density = 1 + rng() % 200;
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned r = rng();
            b[i] = r % density == 0 ? 0xFF : static_cast<std::uint8_t>(r >> 8);
            if (b[i] == 0xFF && i + 1 < n && rng() % 8 != 0) b[++i] = 0x00;
        }
        const auto image = edge.TailWith(b);
        for (std::size_t from = 0; from <= n; ++from) {
            std::size_t expected = n;
            for (std::size_t i = from; i + 1 < n; ++i) {
                if (b[i] == 0xFF && b[i + 1] != 0x00) {
                    expected = i;
                    break;
                }
            }
            ASSERT_EQ(jv::FindUnstuffedFF(image, from), expected) << "round " << round << " from " << from;
        }
    }
}

// Scans of a few thousand bytes, so that the walk crosses entropy-coded data
// in vector steps: stuffed zeros, restarts, fill, then the end or damage.
TEST_P(WalkKernels, MatchesTheModelOnLongScans) {
    std::mt19937 rng(17);
    for (int round = 0; round < 2000; ++round) {
        Bytes b = Cat({Seg(0xDB, {1, 2}), Seg(0xDA, {3})});
        const std::size_t n = rng() % 5000;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned r = rng() % 400;
            if (r == 0) b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + rng() % 8)});
            else if (r == 1) b.insert(b.end(), {0xFF, 0xFF, 0x00});
            else if (r < 4) b.insert(b.end(), {0xFF, 0x00});
            else b.push_back(static_cast<std::uint8_t>(rng() % 0xFF));
        }
        if (rng() % 4 != 0) b.insert(b.end(), {0xFF, 0xD9});
        if (rng() % 4 == 0) b[rng() % b.size()] = 0xFF;
        const Bytes shifted = ref::Shifted(b);
        const auto model = ref::Walk(b, 0);
        ASSERT_TRUE(SameWalk(jv::WalkStream(b, 0, jv::StreamView::Plain), model)) << round;
        if (ref::Unshifted(shifted) == b) {
            ASSERT_TRUE(SameWalk(jv::WalkStream(shifted, 0, jv::StreamView::Unshifted), model)) << round;
        }
        ASSERT_TRUE(SameWalk(jv::WalkStream(b, 0, jv::StreamView::Unshifted), ref::Walk(ref::Unshifted(b), 0)))
            << round;
    }
}

// Long runs of 0xFF (fill between markers, fill in entropy-coded data) are
// read once, not once per byte: these would take hours if they were not.
TEST(Walk, LongRunsOfFillBytesTakeOnePass) {
    const std::size_t n = std::size_t{8} << 20;
    const Bytes ffs(n, 0xFF);
    const Bytes marker = Cat({ffs, kEnd});
    const Bytes entropy = Cat({kScan, ffs, {0xD9}});
    for (const Bytes *b : {&ffs, &marker, &entropy}) {
        const Bytes u = ref::Unshifted(*b);
        EXPECT_TRUE(SameWalk(jv::WalkStream(*b, 0, jv::StreamView::Plain), ref::Walk(*b, 0)));
        EXPECT_TRUE(SameWalk(jv::WalkStream(*b, 0, jv::StreamView::Unshifted), ref::Walk(u, 0)));
    }
    EXPECT_EQ(WalkText(jv::WalkStream(entropy, 0, jv::StreamView::Plain)),
              "dht -1 sos 0 end " + std::to_string(entropy.size()));
}

// ---- Marker-shifted conversion -------------------------------------------------

// Marker pairs as a marker-shifted file holds them.
const Bytes kSoi = {0xFF, 0xC8}, kEoi = {0xFF, 0xC9}, kSos = {0xFF, 0xCA};
const Bytes kMagic = Str("VOK94A");

Bytes Fill(std::size_t n, std::uint8_t v = 0x33) { return Bytes(n, v); }

std::optional<Bytes> CoreVok(const Bytes &b, bool second) {
    const auto plan = jv::PlanVokConversion(b, second);
    if (!plan) return std::nullopt;
    Bytes out(plan->outSize);
    jv::WriteVokConversion(b, *plan, out);
    return out;
}

struct VokCase {
    const char *what;
    Bytes image;
    bool second;
    std::int32_t start, sos, end;  // LocateVokStream
    bool converts;
};

void PrintTo(const VokCase &c, std::ostream *os) { *os << c.what; }

class VokLayouts : public ::testing::TestWithParam<VokCase> {};

TEST_P(VokLayouts, LocateAndConvertAsTheModel) {
    const VokCase &c = GetParam();
    const jv::VokStream s = jv::LocateVokStream(c.image, c.second);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.sos, c.sos);
    EXPECT_EQ(s.end, c.end);
    const auto model = ref::ConvertVok(c.image, c.second);
    EXPECT_EQ(model.has_value(), c.converts);
    EXPECT_EQ(CoreVok(c.image, c.second), model);
}

// One stream: magic at 0, SOI at 10, 18 header bytes, 5 bytes, SOS at 35.
const Bytes kOne = Cat({kMagic, Fill(4), kSoi, Fill(18), Fill(5), kSos, Fill(9), kEoi, Fill(3)});
// Two streams; the second's SOI at 52.
const Bytes kTwo = Cat({kMagic, Fill(4), kSoi, Fill(23), kSos, Fill(4), kEoi, kSoi, Fill(20),
                        kSos, Fill(6), kEoi});

INSTANTIATE_TEST_SUITE_P(
    Layouts, VokLayouts,
    ::testing::Values(
        VokCase{"one stream", kOne, false, 30, 35, 48, true},
        VokCase{"one stream, second image falls back to it", kOne, true, 30, 35, 48, true},
        VokCase{"two streams, the first", kTwo, false, 30, 35, 43, true},
        VokCase{"two streams, the second", kTwo, true, 63, 65, 75, true},
        VokCase{"first stream not walked: an SOI 20 bytes in counts as the second stream",
                Cat({kMagic, kSoi, Fill(20), kSoi, Fill(20), kSos, kEoi}), true, 48, 50, 54, true},
        VokCase{"SOI 19 bytes in is skipped over",
                Cat({kMagic, kSoi, Fill(17), kSoi, Fill(20), kSos, kEoi}), true, 26, 47, 51, true},
        VokCase{"no EOI: the end of the file", Cat({kMagic, kSoi, Fill(18), kSos, Fill(7)}), false,
                26, 26, 35, true},
        VokCase{"no SOI", Cat({kMagic, Fill(20), kSos, kEoi}), false, -1, -1, -1, false},
        VokCase{"no SOI, second image", Cat({kMagic, Fill(20), kSos, kEoi}), true, -1, -1, -1, false},
        VokCase{"no SOS", Cat({kMagic, kSoi, Fill(20), kEoi}), false, 26, -1, 30, false},
        // The walk ends at the EOI: an SOS behind it is not the stream's.
        VokCase{"EOI before SOS", Cat({kMagic, kSoi, Fill(18), kEoi, kSos, Fill(4)}), false, 26, -1,
                28, false},
        VokCase{"EOI long before SOS", Cat({kMagic, kSoi, Fill(19), kEoi, Fill(9), kSos}), false,
                26, 38, 29, false},
        VokCase{"SOS inside the 18 header bytes is not the stream's",
                Cat({kMagic, kSoi, Fill(4), kSos, Fill(12), kSos, kEoi}), false, 26, 26, 30, true},
        VokCase{"SOI near the end: the start past the file", Cat({kMagic, kSoi, Fill(3)}), false,
                26, -1, 11, false},
        VokCase{"plain SOI pairs do not count", Cat({kMagic, {0xFF, 0xD8}, Fill(20), kSos, kEoi}),
                false, -1, -1, -1, false},
        VokCase{"FF FF D8 is an SOI", Cat({kMagic, {0xFF, 0xFF, 0xD8}, Fill(18), {0xFF, 0xFF, 0xDA}, kEoi}),
                false, 27, 28, 32, true},
        VokCase{"not the magic", Cat({Str("VOK94B"), kSoi, Fill(18), kSos, kEoi}), false, 26, 26, 30,
                false},
        // Walked streams. An APP1 holding SOI, SOS and EOI: data, and no
        // second stream.
        VokCase{"a thumbnail's markers in an APP1 are data",
                Cat({kMagic, kSoi, Fill(18), {0xFF, 0xD1, 0, 8}, kSoi, kSos, kEoi, {0xFF, 0xCA, 0, 2}, {1, 2},
                     kEoi}),
                false, 26, 36, 44, true},
        VokCase{"a thumbnail's SOI is no second stream",
                Cat({kMagic, kSoi, Fill(18), {0xFF, 0xD1, 0, 8}, kSoi, kSos, kEoi, {0xFF, 0xCA, 0, 2}, {1, 2},
                     kEoi}),
                true, 26, 36, 44, true},
        VokCase{"the second stream follows the first one's walked end",
                Cat({kMagic, kSoi, Fill(18), {0xFF, 0xCA, 0, 2}, {5}, kEoi, {0, 0}, kSoi, Fill(18),
                     {0xFF, 0xD1, 0, 4}, kEoi, {0xFF, 0xCA, 0, 2}, {6}, kEoi}),
                true, 55, 61, 68, true},
        VokCase{"a second stream that cannot be walked is scanned from its start",
                Cat({kMagic, kSoi, Fill(18), {0xFF, 0xCA, 0, 2}, {5}, kEoi, kSoi, Fill(18), Fill(2), kSos, {7},
                     kEoi}),
                true, 53, 55, 60, true}));

// Structured random files: runs of 0xFF, shifted and plain markers, noise.
Bytes RandomVok(std::mt19937 &rng) {
    static const Bytes tokens[] = {{0xFF, 0xC8}, {0xFF, 0xC9}, {0xFF, 0xCA}, {0xFF, 0xD8},
                                   {0xFF, 0xD9}, {0xFF, 0xDA}, {0xFF},       {0xFF, 0xFF},
                                   {0xFF, 0xD0}, {0xFF, 0xE5}, {0xFF, 0x00}, {0x12}};
    Bytes b = kMagic;
    const std::size_t n = rng() % 40;
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned r = rng() % 16;
        if (r < 12) {
            const Bytes &t = tokens[r];
            b.insert(b.end(), t.begin(), t.end());
        } else {
            b.insert(b.end(), rng() % 24, static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : 0x40));
        }
    }
    return b;
}

class ConversionKernels : public veska::test::AtEachLevel {};
VESKA_AT_EACH_LEVEL(ConversionKernels);

TEST_P(ConversionKernels, VokMatchesTheModelOnRandomFiles) {
    std::mt19937 rng(2024);
    int converted = 0;
    for (int round = 0; round < 30000; ++round) {
        const Bytes b = RandomVok(rng);
        for (bool second : {false, true}) {
            const auto model = ref::ConvertVok(b, second);
            ASSERT_EQ(CoreVok(b, second), model) << "round " << round << " second " << second;
            const auto s = jv::LocateVokStream(b, second);
            const auto m = ref::LocateVok(ref::Unshifted(b), second);
            ASSERT_EQ(s.start, m.start);
            ASSERT_EQ(s.sos, m.sos);
            ASSERT_EQ(s.end, m.end);
            converted += model.has_value();
        }
    }
    EXPECT_GT(converted, 3000);  // the layouts are not all refused
}

// ---- Bitmap-wrapped conversion ----------------------------------------------------

Bytes PicHead() {
    Bytes h = Cat({Str("BM"), Fill(28, 0), Str("JPEG"), Fill(20, 0)});
    return h;
}
const Bytes kPSoi = {0xFF, 0xD8}, kPEoi = {0xFF, 0xD9}, kPSos = {0xFF, 0xDA}, kPDht = {0xFF, 0xC4};

Bytes App1(std::uint8_t code) { return {0xFF, 0xE1, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, code}; }

std::optional<ref::PicResult> CorePic(const Bytes &b) {
    const auto plan = jv::PlanPicConversion(b);
    if (!plan) return std::nullopt;
    ref::PicResult r;
    r.out.resize(plan->outSize);
    jv::WritePicConversion(b, *plan, r.out);
    r.flags = jv::PicImageFlags(r.out);
    return r;
}

struct PicCase {
    const char *what;
    Bytes image;
    std::int32_t soi, dht, sos, end;
    bool converts;
    std::uint32_t flags;
};

void PrintTo(const PicCase &c, std::ostream *os) { *os << c.what; }

class PicLayouts : public ::testing::TestWithParam<PicCase> {};

TEST_P(PicLayouts, LocateAndConvertAsTheModel) {
    const PicCase &c = GetParam();
    const jv::PicStream s = jv::LocatePicStream(c.image);
    EXPECT_EQ(s.soi, c.soi);
    EXPECT_EQ(s.dht, c.dht);
    EXPECT_EQ(s.sos, c.sos);
    EXPECT_EQ(s.end, c.end);
    const auto model = ref::ConvertPic(c.image);
    const auto core = CorePic(c.image);
    ASSERT_EQ(model.has_value(), c.converts);
    ASSERT_EQ(core.has_value(), c.converts);
    if (!c.converts) return;
    EXPECT_EQ(core->out, model->out);
    EXPECT_EQ(core->flags, c.flags);
    EXPECT_EQ(model->flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PicLayouts,
    ::testing::Values(
        PicCase{"DHT and SOS", Cat({PicHead(), kPSoi, Fill(4), kPDht, Fill(4), kPSos, Fill(4), kPEoi}),
                54, 60, 66, 74, true, 0},
        PicCase{"SOS only", Cat({PicHead(), kPSoi, Fill(4), kPSos, Fill(4), kPEoi}), 54, -1, 60, 68,
                true, 0},
        PicCase{"DHT but no SOS", Cat({PicHead(), kPSoi, kPDht, Fill(3), kPEoi}), 54, 56, -1, 63,
                true, 0},
        PicCase{"neither DHT nor SOS", Cat({PicHead(), kPSoi, Fill(8), kPEoi}), 54, -1, -1, 66, false, 0},
        PicCase{"no SOI", Cat({PicHead(), kPDht, kPSos, kPEoi}), -1, 54, 56, 60, false, 0},
        PicCase{"no EOI: the end of the file", Cat({PicHead(), kPSoi, kPSos, Fill(5)}), 54, -1, 56,
                63, true, 0},
        PicCase{"DHT past the first EOI", Cat({PicHead(), kPSoi, Fill(2), kPEoi, kPDht, kPSos}), 54,
                60, 62, 60, false, 0},
        PicCase{"SOS just past the first EOI (walked: not the stream's)",
                Cat({PicHead(), kPSoi, kPEoi, kPSos}), 54, -1, -1, 58, false, 0},
        PicCase{"markers in front of the SOI do not count",
                Cat({PicHead(), kPDht, kPEoi, kPSoi, kPSos, kPEoi}), 58, -1, 60, 64, true, 0},
        PicCase{"bytes after the EOI are dropped",
                Cat({PicHead(), kPSoi, kPSos, kPEoi, App1(0)}), 54, -1, 56, 60, true, 0},
        PicCase{"APP1 code 0", Cat({PicHead(), kPSoi, App1(0), kPSos, kPEoi}), 54, -1, 68, 72, true, 16},
        PicCase{"APP1 code 5", Cat({PicHead(), kPSoi, App1(5), kPDht, kPEoi}), 54, 68, -1, 72, true, 2},
        PicCase{"APP1 code 9", Cat({PicHead(), kPSoi, App1(9), kPSos, kPEoi}), 54, -1, 68, 72, true, 0},
        PicCase{"the first APP1 counts",
                Cat({PicHead(), kPSoi, App1(1), App1(0), kPSos, kPEoi}), 54, -1, 80, 84, true, 0},
        // FF E1 five bytes in front of the DHT: its code byte is byte 6 of
        // PicQuantSegmentA, the 7 of table 0 (11, 7, 8, ...).
        PicCase{"APP1 code byte from the inserted tables",
                Cat({PicHead(), kPSoi, {0xFF, 0xE1, 0x00, 0x03, 0x00}, kPDht, kPEoi}), 54, 61, -1, 65,
                true, 3},
        PicCase{"APP1 cut off before its code byte: no APP1",
                Cat({PicHead(), kPSoi, kPSos, Fill(130), {0xFF, 0xE1, 0x00}}), 54, -1, 56, 191, true, 0},
        PicCase{"APP1 code byte the last byte",
                Cat({PicHead(), kPSoi, kPDht, Fill(120), {0xFF, 0xE1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4}}),
                54, 56, -1, 190, true, 18},
        PicCase{"not a wrapped file", Cat({Str("BN"), Fill(28), Str("JPEG"), kPSoi, kPSos, kPEoi}),
                34, -1, 36, 40, false, 0},
        // Walked streams: marker bytes in payloads are data.
        PicCase{"DHT, SOS and EOI inside an APP1",
                Cat({PicHead(), kPSoi, Seg(0xE1, Cat({kPDht, kPSos, kPEoi})), Seg(0xC4, {}), Seg(0xDA, {}),
                     {1}, kPEoi}),
                54, 66, 70, 77, true, 0},
        PicCase{"EOI and DHT inside an APP2, no DHT of the stream's own",
                Cat({PicHead(), kPSoi, Seg(0xE2, Cat({kPEoi, kPDht})), Seg(0xDA, {}), {1}, kPEoi}), 54, -1,
                64, 71, true, 0}));

TEST_P(ConversionKernels, PicMatchesTheModelOnRandomFiles) {
    static const Bytes tokens[] = {{0xFF, 0xD8}, {0xFF, 0xD9}, {0xFF, 0xDA}, {0xFF, 0xC4},
                                   {0xFF, 0xE1}, {0xFF},       {0x07},       {0x00}};
    std::mt19937 rng(31);
    int converted = 0;
    for (int round = 0; round < 30000; ++round) {
        Bytes b = PicHead();
        b.resize(34 + rng() % 30);
        const std::size_t n = rng() % 30;
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned r = rng() % 10;
            if (r < 8)
                b.insert(b.end(), tokens[r].begin(), tokens[r].end());
            else
                b.insert(b.end(), rng() % 16, 0x20);
        }
        const auto model = ref::ConvertPic(b);
        const auto core = CorePic(b);
        ASSERT_EQ(core.has_value(), model.has_value()) << round;
        if (!model) continue;
        ++converted;
        ASSERT_EQ(core->out, model->out) << round;
        ASSERT_EQ(core->flags, model->flags) << round;
    }
    EXPECT_GT(converted, 3000);
}

// Streams that can often be walked, with marker bytes in their payloads,
// damaged or cut short now and then, in both formats (the marker-shifted one
// with one stream or two): the cores as the model.
TEST(WalkedConversion, MatchesTheModelOnRandomStreams) {
    std::mt19937 rng(99);
    int walked = 0;
    for (int round = 0; round < 20000; ++round) {
        const Bytes one = RandomStream(rng), two = RandomStream(rng);
        const Bytes pic = Cat({PicHead(), kPSoi, one});
        const auto model = ref::ConvertPic(pic);
        const auto core = CorePic(pic);
        ASSERT_EQ(core.has_value(), model.has_value()) << round;
        if (model) {
            ASSERT_EQ(core->out, model->out) << round;
            ASSERT_EQ(core->flags, model->flags) << round;
        }
        walked += ref::Walk(pic, 56).has_value();
        const Bytes plain = Cat({Str("VOK94A"), {0xFF, 0xD8}, Fill(18), one, rng() % 2 ? two : Bytes{},
                                 {0xFF, 0xD8}, Fill(18), two});
        const Bytes vok = ref::Shifted(plain);
        for (bool second : {false, true})
            ASSERT_EQ(CoreVok(vok, second), ref::ConvertVok(vok, second)) << round << " " << second;
    }
    EXPECT_GT(walked, 3000);
}

// ---- Every prefix of the real files ------------------------------------------

// The fixtures whose payloads hold no marker bytes, and those whose do.
const char *const kPlainPayloadFixtures[] = {
    "shifted-one.vok",        "shifted-two.vok",        "shifted-noeoi.vok",
    "wrapped-dht.pic",        "wrapped-nodht.pic",      "wrapped-dht-app1-0.pic",
    "wrapped-dht-app1-5.pic", "wrapped-dht-app1-9.pic", "wrapped-nodht-app1-6.pic",
    "wrapped-noeoi.pic",      "wrapped-trailer.pic",    "shifted-restart.vok",
    "wrapped-restart.pic"};
const char *const kMarkerPayloadFixtures[] = {
    "shifted-exif.vok",     "shifted-icc.vok",        "shifted-payloads-two.vok", "wrapped-exif-dht.pic",
    "wrapped-exif-nodht.pic", "wrapped-icc-dht.pic", "wrapped-icc-nodht.pic"};

// The core's output, or nothing, for either variant.
std::optional<Bytes> CoreConvert(const Bytes &b, bool second) {
    if (auto v = CoreVok(b, second)) return v;
    if (auto p = CorePic(b)) return p->out;
    return std::nullopt;
}

std::optional<Bytes> ScanConvert(const Bytes &b, bool second) {
    if (auto v = ref::ConvertVok(b, second, ref::Locate::ScanOnly)) return v;
    if (auto p = ref::ConvertPic(b, ref::Locate::ScanOnly)) return p->out;
    return std::nullopt;
}

// Where no payload holds marker bytes the walk finds what the byte scan
// always found, so such files convert to the bytes they always did; where
// payloads do hold them, the byte scan got them wrong.
TEST(VariantExports, OnlyMarkerBytesInPayloadsChangeWhatTheScanFound) {
    for (const char *file : kPlainPayloadFixtures) {
        const Bytes b = ReadFile(Fixture(file));
        for (bool second : {false, true}) {
            const auto core = CoreConvert(b, second);
            ASSERT_TRUE(core.has_value()) << file;
            EXPECT_EQ(core, ScanConvert(b, second)) << file << " second " << second;
        }
    }
    for (const char *file : kMarkerPayloadFixtures) {
        const Bytes b = ReadFile(Fixture(file));
        const auto core = CoreConvert(b, false);
        ASSERT_TRUE(core.has_value()) << file;
        EXPECT_NE(core, ScanConvert(b, false)) << file;
    }
}

// Each fixture cut to every length, in a buffer that ends at a page edge (so
// that any read past it faults), through the exports at every kernel level:
// the results are the model's, and the buffer is as it was.
TEST_P(ConversionKernels, EveryPrefixOfTheFixturesAsTheModel) {
    std::vector<const char *> files(std::begin(kPlainPayloadFixtures), std::end(kPlainPayloadFixtures));
    files.insert(files.end(), std::begin(kMarkerPayloadFixtures), std::end(kMarkerPayloadFixtures));
    for (std::size_t f = 0; f < files.size(); ++f) {
        const char *file = files[f];
        const bool plainPayloads = f < std::size(kPlainPayloadFixtures);
        const Bytes whole = ReadFile(Fixture(file));
        const veska::test::PageEdgeBuffer edge(whole.size());
        for (std::size_t n = 0; n <= whole.size(); ++n) {
            const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            const auto exact = edge.TailWith(prefix);
            const int len = static_cast<int>(n);
            for (int second : {0, 1}) {
                int size = -1, flags = -1;
                BlockGuard block(ConvertKnownJpegImage(exact.data(), len, &size, &flags, second));
                const auto vok = ref::ConvertVok(prefix, second != 0);
                const auto pic = ref::ConvertPic(prefix);
                ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), exact.data())) << file << " " << n;
                if (plainPayloads) {
                    const auto model = vok ? vok : pic ? std::optional(pic->out) : std::nullopt;
                    ASSERT_EQ(ScanConvert(prefix, second != 0), model)
                        << "not as the byte scan: " << file << " " << n;
                }
                if (vok) {
                    ASSERT_EQ(BlockBytes(block.get()), *vok) << file << " " << n;
                    ASSERT_EQ(size, static_cast<int>(vok->size()));
                    ASSERT_EQ(flags, 16);
                } else if (pic) {
                    ASSERT_EQ(BlockBytes(block.get()), pic->out) << file << " " << n;
                    ASSERT_EQ(size, static_cast<int>(pic->out.size()));
                    ASSERT_EQ(flags, static_cast<int>(pic->flags));
                } else {
                    ASSERT_EQ(block.get(), nullptr) << file << " " << n;
                    ASSERT_EQ(size, 0);
                    ASSERT_EQ(flags, 0);
                }
            }
            EXPECT_EQ(IsKnownJpegImage(exact.data(), len), ref::IsVok(prefix) || ref::IsPic(prefix));
        }
    }
}

// ---- Failure paths of the exports ------------------------------------------------

class VariantFaults : public ::testing::Test {
protected:
    void TearDown() override { faults::Reset(); }
};

const Bytes kVokFile = Cat({kMagic, kSoi, Fill(18), kSos, Fill(3), kEoi});
const Bytes kPicFile = Cat({PicHead(), kPSoi, App1(2), kPSos, Fill(3), kPEoi});

VESKA_HGLOBAL ConvertWith(int which, const Bytes &b, int *size, int *flags) {
    const int n = static_cast<int>(b.size());
    switch (which) {
        case 0: return ConvertVOKImage(b.data(), n, size, flags, 0);
        case 1: return ConvertPICImage(b.data(), n, size, flags);
        default: return ConvertKnownJpegImage(b.data(), n, size, flags, 0);
    }
}

TEST_F(VariantFaults, NoMemoryGivesNullAndZeroOutputs) {
    for (int which = 0; which < 4; ++which) {
        const Bytes &b = which == 0 || which == 3 ? kVokFile : kPicFile;
        faults::Arm(Fault::Alloc);
        int size = -1, flags = -1;
        VESKA_HGLOBAL block = ConvertWith(which == 3 ? 2 : which, b, &size, &flags);
        EXPECT_EQ(block, nullptr) << which;
        EXPECT_EQ(size, 0) << which;
        EXPECT_EQ(flags, 0) << which;
        faults::Reset();
    }
}

TEST_F(VariantFaults, AnUnlockableBlockIsFreedAndTheCallFails) {
    for (int which = 0; which < 4; ++which) {
        const Bytes &b = which == 0 || which == 2 ? kVokFile : kPicFile;
#ifndef _WIN32
        // The native blocks are numbered in steps of 16, never reused: the
        // conversion's block is the one after this probe.
        VESKA_HGLOBAL probe = veska::platform::AllocBlock(1);
        veska::platform::FreeBlock(probe);
#endif
        faults::Arm(Fault::Lock);
        int size = -1, flags = -1;
        VESKA_HGLOBAL block = ConvertWith(which == 3 ? 2 : which, b, &size, &flags);
        faults::Reset();
        EXPECT_EQ(block, nullptr) << which;
        EXPECT_EQ(size, 0) << which;
        EXPECT_EQ(flags, 0) << which;
#ifndef _WIN32
        auto next = [](VESKA_HGLOBAL h, int k) {
            return reinterpret_cast<VESKA_HGLOBAL>(reinterpret_cast<std::uintptr_t>(h) + 16 * k);
        };
        EXPECT_EQ(GlobalSize(next(probe, 1)), 0u) << "the unfilled block is gone";
        VESKA_HGLOBAL after = veska::platform::AllocBlock(1);
        EXPECT_EQ(after, next(probe, 2)) << "the conversion did allocate a block";
        veska::platform::FreeBlock(after);
#endif
    }
}

TEST_F(VariantFaults, ASecondAttemptAfterAFailureSucceeds) {
    faults::Arm(Fault::Alloc);
    int size = 0, flags = 0;
    EXPECT_EQ(ConvertVOKImage(kVokFile.data(), static_cast<int>(kVokFile.size()), &size, &flags, 0),
              nullptr);
    BlockGuard block(
        ConvertVOKImage(kVokFile.data(), static_cast<int>(kVokFile.size()), &size, &flags, 0));
    ASSERT_NE(block.get(), nullptr);
    EXPECT_EQ(BlockBytes(block.get()), *ref::ConvertVok(kVokFile, false));
    EXPECT_EQ(flags, 16);
}

}  // namespace
