// The JPEG variant cores against the plain model (support/jpegvariants_support.h)
// and the encoder's own segments, and every failure path through the fault
// switch.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jpegvariants/convert.h"
#include "jpegvariants/segments.h"
#include "faults/faults.h"
#include "memory/blocks.h"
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

// The terminating zero is left out, so the result can be joined with other bytes to form a
// signature inside a file.
Bytes Str(const char *s) { return Bytes(s, s + std::strlen(s)); }

template <std::size_t N>
Bytes Of(const std::array<std::uint8_t, N> &a) {
    // The segments are std::array constants; a vector copy can be compared with file content, and
    // GoogleTest then prints both sides.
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
    // The segment's length field is 0x10, or 16, and counts itself and the payload. With the two
    // SOI bytes and the two marker bytes in front this makes 20 bytes.
    const Bytes expected = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                            0x00, 0x01, 0x01, 0x01, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00};
    EXPECT_EQ(Of(jv::JfifHeaderSegment), expected);
}

TEST(FixedSegments, ImageFlagsOfEveryCodeByte) {
    for (unsigned k = 0; k < 256; ++k) {
        // Below 8, half the code gives the low bits and an even code adds 16: 0 gives 16, 4 gives
        // 18, 5 gives 2 and 7 gives 3. Codes from 8 up give 0, which is also what code 1 gives.
        const std::uint32_t expected = k < 8 ? (k / 2) | (k % 2 == 0 ? 16u : 0u) : 0u;
        EXPECT_EQ(jv::ImageFlagsFromCode(static_cast<std::uint8_t>(k)), expected) << k;
    }
}

// ---- The unshifted view -----------------------------------------------------

TEST(UnshiftedView, ByteTable) {
    // There are just 256 inputs, so the table is compared with the model in full.
    for (unsigned b = 0; b < 256; ++b)
        EXPECT_EQ(jv::UnshiftedByte(static_cast<std::uint8_t>(b)), ref::Unshift(static_cast<std::uint8_t>(b)));
}

// The image is given as the file stores it, while marker is the code as it reads after unshifting.
// The expected offset is that of the 0xFF in front of it, or -1.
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
    // The core searches the stored bytes directly; the model first makes an unshifted copy and
    // searches that. Both are held to the written offset, so a mistake shared by the two would
    // show as well.
    const FindCase &c = GetParam();
    EXPECT_EQ(jv::FindUnshiftedMarker(c.image, c.from, c.marker), c.expected);
    EXPECT_EQ(ref::FindMarker(ref::Unshifted(c.image), c.from, c.marker), c.expected);
}

// Pairs are formed from the first byte on: a 0xFF takes the next byte as its partner, and just
// that partner is read through the table. In FF FF FF C8 bytes 0 and 1 are a pair, so the third
// 0xFF is a prefix, C8 reads D8 and the marker is at 2. In FF FF C8 the C8 has no prefix left and
// stays C8.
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
    // 0xE8 is in the list because a stored D8 behind a prefix reads as E8, and 0xA4 because it is
    // a stored form that reads as C4. A search that mixed up stored and unshifted values would
    // differ from the model on these.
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
        // The filling has no 0xFF, so the planted runs are the only places where a pair can form.
        Bytes b(200000, 0x11);
        for (int k = 0; k < 3; ++k) {
            // The run starts between three bytes before and two bytes after offset 65536 or
            // 131072, so a pair can lie before, across or behind the edge.
            std::size_t at = (std::size_t{65536} * (1 + rng() % 2)) - 3 + rng() % 6;
            // Whether the last 0xFF of the run is a prefix or a partner depends on the run's
            // length. One 0xFF and C9 reads FF D9 and is a hit; two and C9 is none, because C9
            // then stands alone. The search must carry this over the edge.
            const std::size_t run = 1 + rng() % 4;
            for (std::size_t r = 0; r < run; ++r) b[at++] = 0xFF;
            b[at] = rng() % 2 ? 0xC9 : 0xD9;
        }
        const Bytes u = ref::Unshifted(b);
        // Some of the starts sit on an edge or one byte before it, where the search has to find
        // out from earlier bytes whether it begins inside a pair.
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
                // The extra byte holds a guard value to show a write past the range. It also keeps
                // data() pointing at real storage when the range is empty.
                Bytes out(to - from + 1, 0xAA);
                jv::CopyUnshifted(b, from, to, out.data());
                ASSERT_EQ(out.back(), 0xAA) << "wrote past the range";
                out.pop_back();
                // The output is compared with the same stretch of the whole unshifted file. A
                // range that starts on a partner must still change it: for FF C8, the range from 1
                // gives D8.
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
        // At density 1 each byte becomes 0xFF, one long run of pairs; at 64 about one in 64 does,
        // and most vector steps see none or one.
        const unsigned density = 1 + rng() % 64;
        for (auto &x : bytes) {
            const unsigned r = rng();
            x = r % density == 0 ? 0xFF : static_cast<std::uint8_t>(r >> 8);
        }
        const auto b = imageEdge.TailWith(bytes);
        const Bytes u = ref::Unshifted(bytes);
        for (int k = 0; k < 8; ++k) {
            const std::size_t from = rng() % b.size();
            // Odd rounds end at the image's last byte, so a load that reaches too far faults. In
            // the even ones the range can end anywhere from its start on and may be empty.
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
    // The length field counts its own two bytes but not the marker. A payload of one byte gives 3,
    // so Seg(0xDB, {1}) is FF DB 00 03 01, five bytes in all. The payload has to stay below 65534
    // bytes to fit the field.
    const std::size_t n = payload.size() + 2;
    return Cat({{0xFF, code, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, payload});
}
// The scan header has no payload and takes four bytes: FF DA 00 02. Entropy-coded data begins
// right behind it.
const Bytes kScan = Seg(0xDA, {}), kEnd = {0xFF, 0xD9};

// A walk as one line: where it stopped, the offsets found, and what it noted
// (with the segments it speaks of, and the frame header's fields).
struct WalkFields {
    int how;
    std::int32_t dht, sos, end;
    bool markerAtStart;
    std::int32_t offMarker;
    bool frame, quant;
    std::int32_t offMarkerAt, stopAt, frameAt;
    unsigned offMarkerCode, stopCode, frameCode, width, height, components;
};
std::string Hex(unsigned code) {
    static const char kDigits[] = "0123456789abcdef";
    return {kDigits[(code >> 4) & 15], kDigits[code & 15]};
}
std::string WalkText(const WalkFields &w) {
    static const char *const kHow[] = {"eoi", "next-soi", "in-scan", "at-marker", "in-segment"};
    std::string s = kHow[w.how];
    if (w.how == 4) s += " (" + Hex(w.stopCode) + " at " + std::to_string(w.stopAt) + ")";
    if (w.dht >= 0) s += " dht " + std::to_string(w.dht);
    if (w.sos >= 0) s += " sos " + std::to_string(w.sos);
    s += " end " + std::to_string(w.end);
    if (!w.markerAtStart) s += " stepped";
    if (w.offMarker >= 0)
        s += " off " + std::to_string(w.offMarker) + " (" + Hex(w.offMarkerCode) + " at " +
             std::to_string(w.offMarkerAt) + ")";
    if (w.frame) s += " frame";
    if (w.frameAt >= 0)
        s += " (" + Hex(w.frameCode) + " at " + std::to_string(w.frameAt) + " " + std::to_string(w.width) + "x" +
             std::to_string(w.height) + "x" + std::to_string(w.components) + ")";
    if (w.quant) s += " quant";
    return s;
}
std::string WalkText(const jv::WalkedStream &w) {
    return WalkText(WalkFields{static_cast<int>(w.how), w.dht, w.sos, w.end, w.markerAtStart, w.offMarker,
                               w.frameBeforeScan, w.quantBeforeScan, w.offMarkerSegment.at, w.stopSegment.at,
                               w.frame.at, w.offMarkerSegment.code, w.stopSegment.code, w.frame.code,
                               w.frame.width, w.frame.height, w.frame.components});
}
std::string WalkText(const ref::Walked &w) {
    return WalkText(WalkFields{static_cast<int>(w.how), w.dht, w.sos, w.end, w.markerAtStart, w.offMarker, w.frame,
                               w.quant, w.offMarkerAt, w.stopAt, w.frameAt, w.offMarkerCode, w.stopCode,
                               w.frameCode, w.width, w.height, w.components});
}
static_assert(static_cast<int>(jv::WalkEnd::InSegment) == static_cast<int>(ref::Stop::InSegment));

struct WalkCase {
    const char *what;
    Bytes stream;  // a plain stream
    std::int64_t from;
    // The line WalkText must give. Comparing text checks each part of the result at once,
    // including the parts that must be absent.
    const char *expected;
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.what; }

class Walks : public ::testing::TestWithParam<WalkCase> {};

// Each stream plain, and as a marker-shifted file holds it (where it can).
TEST_P(Walks, PlainAndUnshiftedViewAsExpected) {
    const WalkCase &c = GetParam();
    // The model is held to the written line first, with ASSERT, so a wrong expectation is reported
    // as such and not as a fault of the core.
    ASSERT_EQ(WalkText(ref::Walk(c.stream, c.from)), c.expected) << "the model disagrees";
    EXPECT_EQ(WalkText(jv::WalkStream(c.stream, c.from, jv::StreamView::Plain)), c.expected);
    const Bytes shifted = ref::Shifted(c.stream);
    // Not every byte sequence can be stored shifted. Without the round trip the last check would
    // silently walk some other stream than the one in the table.
    ASSERT_EQ(ref::Unshifted(shifted), c.stream) << "no shifted form";
    EXPECT_EQ(WalkText(jv::WalkStream(shifted, c.from, jv::StreamView::Unshifted)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Walks,
    ::testing::Values(
        WalkCase{"tables, a scan and the EOI",
                 Cat({Seg(0xDB, {1, 2, 3}), Seg(0xC4, {0, 1}), Seg(0xDA, {1, 2}), {0x12, 0x34}, kEnd}), 0,
                 "eoi dht 7 sos 13 end 23 quant"},
        WalkCase{"a frame header before the scan", Cat({Seg(0xC0, {1}), kScan, kEnd}), 0,
                 "eoi sos 5 end 11 frame (c0 at 0 0x0x0)"},
        WalkCase{"a frame header's fields: precision, height, width, components",
                 Cat({Seg(0xC2, {8, 0x01, 0x02, 0x00, 0x2D, 3, 1, 0x22, 0}), kScan, kEnd}), 0,
                 "eoi sos 13 end 19 frame (c2 at 0 45x258x3)"},
        WalkCase{"a width that holds FF D0 reads as the stream holds it; the first frame header counts",
                 Cat({Seg(0xC1, {8, 0x00, 0x10, 0xFF, 0xD0, 1, 1, 0x11, 0}), Seg(0xC0, {8, 0, 1, 0, 1, 1}),
                      kScan, kEnd}),
                 0, "eoi sos 23 end 29 frame (c1 at 0 65488x16x1)"},
        WalkCase{"a frame header one byte short of its fields gives none of them",
                 Cat({Seg(0xC0, {8, 0, 29, 0, 45}), kScan, kEnd}), 0, "eoi sos 9 end 15 frame (c0 at 0 0x0x0)"},
        WalkCase{"JPG, DAC and DHT are no frame headers, a DQT after the scan no table before it",
                 Cat({Seg(0xC8, {}), Seg(0xCC, {}), Seg(0xC4, {}), kScan, {1}, Seg(0xDB, {}), Seg(0xC2, {}), kEnd}),
                 0, "eoi dht 8 sos 12 end 27"},
        WalkCase{"a payload holding SOI, EOI, SOS and DHT is data",
                 Cat({Seg(0xE1, {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xDA, 0, 2, 0xFF, 0xC4, 0, 2}),
                      Seg(0xC4, {0}), kScan, {7}, kEnd}),
                 0, "eoi dht 16 sos 21 end 28"},
        WalkCase{"fill bytes in front of markers: the 0xFF next to the code counts",
                 Cat({{0xFF, 0xFF, 0xFF, 0xC4, 0, 2}, {0xFF, 0xFF, 0xDA, 0, 2}, {1}, {0xFF, 0xFF, 0xD9}}), 0,
                 "eoi dht 2 sos 7 end 15"},
        WalkCase{"RST markers and FF 01 stand alone",
                 Cat({{0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD7}, kScan, {3}, kEnd}), 0, "eoi sos 6 end 13"},
        WalkCase{"stuffed zeros, restarts and fill bytes inside entropy-coded data",
                 Cat({kScan, {0xFF, 0x00, 5, 0xFF, 0xD3, 6, 0xFF, 0xFF, 0x00, 7, 0xFF, 0xFF, 0xD5, 8},
                      {0xFF, 0xFF, 0xD9}}),
                 0, "eoi sos 0 end 21"},
        WalkCase{"entropy-coded data ends at FF 01", Cat({kScan, {5, 0xFF, 0x01}, kEnd}), 0, "eoi sos 0 end 9"},
        WalkCase{"the first DHT met, even between scans; the first SOS",
                 Cat({kScan, {1}, Seg(0xC4, {}), kScan, {2}, kEnd}), 0, "eoi dht 5 sos 0 end 16"},
        WalkCase{"EOI right after the scan header", Cat({kScan, kEnd}), 0, "eoi sos 0 end 6"},
        WalkCase{"no scan at all", Cat({Seg(0xDB, {9}), kEnd}), 0, "eoi end 7 quant"},
        WalkCase{"the walk starts where it is told", Cat({{0x11, 0x22}, kScan, kEnd}), 2, "eoi sos 2 end 8"},
        WalkCase{"a payload ending in 0xFF, then a marker",
                 Cat({Seg(0xE1, {0xFF}), Seg(0xC4, {}), kEnd}), 0, "eoi dht 5 end 11"},
        // Bytes that are no marker where one must stand are stepped over.
        WalkCase{"no 0xFF where the first marker must stand", Cat({{0x00, 0x12}, kScan, kEnd}), 0,
                 "eoi sos 2 end 8 stepped"},
        WalkCase{"FF 00 where a marker must stand", Cat({{0xFF, 0x00}, kEnd}), 0, "eoi end 4 stepped"},
        WalkCase{"zeros after a segment: its length ended off a marker",
                 Cat({Seg(0xE1, {1, 2}), {0, 0, 0}, Seg(0xDB, {1}), Seg(0xC0, {1}), kScan, {5}, kEnd}), 0,
                 "eoi sos 19 end 26 off 6 (e1 at 0) frame (c0 at 14 0x0x0) quant"},
        WalkCase{"stuffed pairs and fill among the bytes stepped over",
                 Cat({Seg(0xE1, {}), {0xFF, 0x00, 0x12, 0xFF, 0xFF, 0x00}, Seg(0xC4, {}), kEnd}), 0,
                 "eoi dht 10 end 16 off 4 (e1 at 0)"},
        WalkCase{"bytes after a later segment are stepped over too, and not noted",
                 Cat({kScan, {1}, Seg(0xE1, {}), {0}, kEnd}), 0, "eoi sos 0 end 12"},
        // Where the walk stops short of an EOI.
        WalkCase{"FF D8 where a marker must stand: the stream ends in front of it",
                 Cat({Seg(0xDB, {}), {0xFF, 0xD8}, kEnd}), 0, "next-soi end 4 quant"},
        WalkCase{"an SOI after entropy-coded data, behind a fill byte", Cat({kScan, {1, 0xFF, 0xFF, 0xD8}}),
                 0, "next-soi sos 0 end 6"},
        WalkCase{"fill bytes up to the end", {0xFF, 0xFF, 0xFF}, 0, "at-marker end 3"},
        WalkCase{"bytes that are no marker up to the end", Cat({Seg(0xDB, {}), {1, 2, 0xFF}}), 0,
                 "at-marker end 7 off 4 (db at 0) quant"},
        WalkCase{"length 1: the segment ends after its length bytes", Cat({{0xFF, 0xC4, 0, 1}, kEnd}), 0,
                 "eoi dht 0 end 6"},
        WalkCase{"length 0", Cat({{0xFF, 0xE1, 0, 0}, kEnd}), 0, "eoi end 6"},
        WalkCase{"length bytes cut off", {0xFF, 0xC4, 0}, 0, "in-segment (c4 at 0) end 3"},
        WalkCase{"a segment longer than the image", {0xFF, 0xE1, 0, 9, 1, 2, 3, 4, 5, 6}, 0,
                 "in-segment (e1 at 0) end 10"},
        WalkCase{"a scan header longer than the image is no scan", {0xFF, 0xDA, 0, 9, 1}, 0,
                 "in-segment (da at 0) end 5"},
        WalkCase{"a segment up to the end, then no marker", {0xFF, 0xE1, 0, 4, 1, 2}, 0, "at-marker end 6"},
        WalkCase{"entropy-coded data running to the end", Cat({kScan, {1, 2, 3}}), 0, "in-scan sos 0 end 7"},
        WalkCase{"entropy-coded data ending in a lone 0xFF", Cat({kScan, {1, 0xFF}}), 0, "in-scan sos 0 end 6"},
        WalkCase{"entropy-coded data ending in a stuffed zero", Cat({kScan, {0xFF, 0x00}}), 0,
                 "in-scan sos 0 end 6"},
        WalkCase{"entropy-coded data ending in a restart", Cat({kScan, {0xFF, 0xD2}}), 0,
                 "in-scan sos 0 end 6"},
        WalkCase{"a start at the end", kEnd, 2, "at-marker end 2"},
        WalkCase{"a start past the end", kEnd, 9, "at-marker end 2"},
        WalkCase{"a negative start is 0", kEnd, -1, "eoi end 2"},
        WalkCase{"empty", {}, 0, "at-marker end 0"}));

// In a marker-shifted file only pairs read as markers, and pairs count from
// the file's first byte, not from where the walk starts.
TEST(WalkUnshifted, PairsOfTheWholeFile) {
    const auto walk = [](const Bytes &b, std::int64_t from) {
        return WalkText(jv::WalkStream(b, from, jv::StreamView::Unshifted));
    };
    EXPECT_EQ(walk({0xFF, 0xC9}, 0), "eoi end 2");
    EXPECT_EQ(walk({0xFF, 0xD9}, 0), "in-segment (e9 at 0) end 2");  // FF E9: an APP9 cut off
    // FF FF C9: the first 0xFF takes the second as partner; C9 stands alone,
    // an SOF9 cut off.
    EXPECT_EQ(walk({0x00, 0xFF, 0xFF, 0xC9}, 2), "in-segment (c9 at 2) end 4");
    EXPECT_EQ(walk({0x00, 0xFF, 0xFF, 0xD9}, 2), "eoi end 4");
    EXPECT_EQ(walk({0xFF, 0xFF, 0xFF, 0xC9}, 2), "eoi end 4");
    EXPECT_EQ(walk({0xFF, 0xFF, 0xFF, 0xD9}, 2), "in-segment (e9 at 2) end 4");
}

// Streams made of random segments, scans and markers, then damaged at random:
// every view and several starts against the model.
// The body of a table, frame or scan segment that a decoder reads: one
// 8-bit quantization table, one Huffman table of one code, a frame of one
// component (id 1), a scan of it; other bodies as they are. Payload bytes
// from `fill` go where values stand.
Bytes SoundBody(std::uint8_t code, std::mt19937 &rng, const Bytes &fill) {
    auto value = [&](std::size_t i) { return fill.empty() ? std::uint8_t{1} : fill[i % fill.size()]; };
    Bytes b;
    if (code == 0xDB) {
        b.push_back(static_cast<std::uint8_t>(rng() % 4));
        for (std::size_t i = 0; i < 64; ++i) b.push_back(value(i));
    } else if (code == 0xC4) {
        b = {static_cast<std::uint8_t>((rng() % 2) << 4 | rng() % 4), 1};
        b.insert(b.end(), 15, 0);
        b.push_back(value(0));
    } else if (code == 0xC0 || code == 0xC2) {
        b = {8, 0, static_cast<std::uint8_t>(1 + rng() % 200), 0, static_cast<std::uint8_t>(1 + rng() % 200), 1, 1, 0x11, 0};
    } else if (code == 0xDA) {
        b = {1, 1, 0, 0, 63, 0};
    } else {
        b = fill;
    }
    return b;
}

Bytes RandomStream(std::mt19937 &rng) {
    static const std::uint8_t payload[] = {0xFF, 0xFF, 0xD8, 0xD9, 0xDA, 0xC4, 0x00, 0xD3,
                                           0x01, 0xE1, 0xA4, 0xC9, 0x12, 0x34, 0x56, 0x78};
    static const std::uint8_t codes[] = {0xC4, 0xDA, 0xDA, 0xDB, 0xC0, 0xE1, 0xE2, 0xFE,
                                         0xD0, 0xD7, 0x01, 0xD9, 0xC2, 0xDB, 0xD8};
    auto any = [&](const std::uint8_t *set, std::size_t n) { return set[rng() % n]; };
    Bytes b;
    // Most streams open with what a decoder needs before a scan.
    if (rng() % 3 != 0) b = Cat({Seg(0xDB, SoundBody(0xDB, rng, {})), Seg(0xC0, SoundBody(0xC0, rng, {}))});
    const std::size_t parts = 1 + rng() % 8;
    for (std::size_t k = 0; k < parts; ++k) {
        if (rng() % 4 == 0) b.insert(b.end(), rng() % 3, 0xFF);  // fill
        if (rng() % 10 == 0) b.insert(b.end(), rng() % 4, 0x00);  // bytes that are no marker
        const std::uint8_t code = any(codes, sizeof codes);
        b.push_back(0xFF);
        b.push_back(code);
        if (code == 0xD9) break;
        if (code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) continue;
        Bytes body(rng() % 12);
        for (auto &x : body) x = any(payload, sizeof payload);
        // Half the tables, frame and scan headers as a decoder reads them.
        if (rng() % 2 == 0) body = SoundBody(code, rng, body);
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
            else if (r == 3 && rng() % 8 == 0) b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(0x02 + rng() % 0x20)});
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
    int ends[5] = {}, noted = 0;
    for (int round = 0; round < 40000; ++round) {
        const Bytes plain = RandomStream(rng);
        const Bytes shifted = ref::Shifted(plain);
        // A stream for which this is false has no stored form. The comparison of the shifted file
        // with the plain result is left out for it, while the other two comparisons still run.
        const bool shiftable = ref::Unshifted(shifted) == plain;
        // The second start lies anywhere from 0 to one past the end, so walks also begin inside
        // payloads, inside scans and behind the last byte.
        for (std::int64_t from : {std::int64_t{0}, static_cast<std::int64_t>(rng() % (plain.size() + 2))}) {
            const auto p = jv::WalkStream(plain, from, jv::StreamView::Plain);
            const std::string text = WalkText(p);
            ASSERT_EQ(text, WalkText(ref::Walk(plain, from))) << round << " from " << from;
            ++ends[static_cast<int>(p.how)];
            // Counts the walks that had to step over bytes, either at their start or after a
            // segment. The check at the end makes sure that this path was really taken often.
            noted += p.offMarker >= 0 || !p.markerAtStart;
            // The same bytes as a marker-shifted file, and the stream shifted.
            ASSERT_EQ(WalkText(jv::WalkStream(plain, from, jv::StreamView::Unshifted)),
                      WalkText(ref::Walk(ref::Unshifted(plain), from)))
                << round << " from " << from;
            if (!shiftable) continue;
            ASSERT_EQ(WalkText(jv::WalkStream(shifted, from, jv::StreamView::Unshifted)), text)
                << round << " from " << from;
        }
    }
    // Every way of stopping must come up often for the comparison to mean much.
    for (int how = 0; how < 5; ++how) EXPECT_GT(ends[how], 1500) << how;
    EXPECT_GT(noted, 3000);
}

class WalkKernels : public veska::test::AtEachLevel {};
VESKA_AT_EACH_LEVEL(WalkKernels);

// Scans of a few thousand bytes, so that the walk crosses entropy-coded data
// in vector steps (and steps over long stretches of bytes that are no
// marker): stuffed zeros, restarts, fill, then the end or damage.
TEST_P(WalkKernels, MatchesTheModelOnLongScans) {
    std::mt19937 rng(17);
    for (int round = 0; round < 2000; ++round) {
        Bytes b = Cat({Seg(0xDB, {1, 2}), Seg(0xDA, {3})});
        const std::size_t n = rng() % 5000;
        for (std::size_t i = 0; i < n; ++i) {
            // About 99 in 100 draws give a plain byte, so there are long stretches without a 0xFF
            // that vector steps can cross, broken now and then by a restart, a fill or a stuffed
            // zero.
            const unsigned r = rng() % 400;
            if (r == 0) b.insert(b.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + rng() % 8)});
            else if (r == 1) b.insert(b.end(), {0xFF, 0xFF, 0x00});
            else if (r < 4) b.insert(b.end(), {0xFF, 0x00});
            else b.push_back(static_cast<std::uint8_t>(rng() % 0xFF));
        }
        if (rng() % 4 != 0) b.insert(b.end(), {0xFF, 0xD9});
        // The stray 0xFF can hit any byte, the headers and the length fields too, so the walk is
        // also compared on streams that break off or run into a wrong length.
        if (rng() % 4 == 0) b[rng() % b.size()] = 0xFF;
        // Now and then the scan header is lost, and everything after it is
        // stepped over.
        if (rng() % 4 == 0) b[7] = 0x00;
        // The damaged stream may have no stored form, so the shifted walk is compared only after
        // the round trip holds. The last comparison needs no such test, as it takes the damaged
        // bytes themselves as the stored file.
        const Bytes shifted = ref::Shifted(b);
        const std::string model = WalkText(ref::Walk(b, 0));
        ASSERT_EQ(WalkText(jv::WalkStream(b, 0, jv::StreamView::Plain)), model) << round;
        if (ref::Unshifted(shifted) == b) {
            ASSERT_EQ(WalkText(jv::WalkStream(shifted, 0, jv::StreamView::Unshifted)), model) << round;
        }
        ASSERT_EQ(WalkText(jv::WalkStream(b, 0, jv::StreamView::Unshifted)), WalkText(ref::Walk(ref::Unshifted(b), 0)))
            << round;
    }
}

// Long runs of 0xFF (fill between markers, fill in entropy-coded data) and
// long stretches stepped over are read once, not once per byte: these would
// take hours if they were not.
TEST(Walk, LongRunsOfFillBytesTakeOnePass) {
    const std::size_t n = std::size_t{8} << 20;
    const Bytes ffs(n, 0xFF);
    const Bytes marker = Cat({ffs, kEnd});
    const Bytes entropy = Cat({kScan, ffs, {0xD9}});
    Bytes stuffed;
    for (std::size_t i = 0; i < n / 2; ++i) stuffed.insert(stuffed.end(), {0xFF, 0x00});
    const Bytes gap = Cat({Seg(0xE1, {}), stuffed, ffs, {0x00}, kEnd});
    for (const Bytes *b : {&ffs, &marker, &entropy, &gap}) {
        const Bytes u = ref::Unshifted(*b);
        EXPECT_EQ(WalkText(jv::WalkStream(*b, 0, jv::StreamView::Plain)), WalkText(ref::Walk(*b, 0)));
        EXPECT_EQ(WalkText(jv::WalkStream(*b, 0, jv::StreamView::Unshifted)), WalkText(ref::Walk(u, 0)));
    }
    EXPECT_EQ(WalkText(jv::WalkStream(entropy, 0, jv::StreamView::Plain)),
              "eoi sos 0 end " + std::to_string(entropy.size()));
    EXPECT_EQ(WalkText(jv::WalkStream(gap, 0, jv::StreamView::Plain)),
              "eoi end " + std::to_string(gap.size()) + " off 4 (e1 at 0)");
}

// ---- Marker-shifted conversion -------------------------------------------------

// Marker pairs as a marker-shifted file holds them.
const Bytes kSoi = {0xFF, 0xC8}, kEoi = {0xFF, 0xC9}, kSos = {0xFF, 0xCA};
const Bytes kMagic = Str("VOK94A");
// The same markers as they read in a plain stream. Tables that give a file in plain form use these
// and shift the whole file afterwards.
const Bytes kPSoi = {0xFF, 0xD8}, kPEoi = {0xFF, 0xD9}, kPSos = {0xFF, 0xDA}, kPDht = {0xFF, 0xC4};

// The usual filling, 0x33, is no 0xFF and so can start neither a marker nor a pair.
Bytes Fill(std::size_t n, std::uint8_t v = 0x33) { return Bytes(n, v); }

std::optional<Bytes> CoreVok(const Bytes &b, bool second, jv::Status *status = nullptr) {
    // Planning settles the output size and the status without writing. If it refuses there is no
    // plan, the result is empty and the status tells why.
    const auto plan = jv::PlanVokConversion(b, second, status);
    if (!plan) return std::nullopt;
    // The buffer has exactly the planned size, and the whole of it is compared later, so a plan
    // that is too long or too short shows up as a difference.
    Bytes out(plan->outSize);
    jv::WriteVokConversion(b, *plan, out);
    return out;
}

struct VokCase {
    const char *what;
    Bytes plain;  // the file as it reads with the shift undone (shifted for the test)
    bool second;
    // The start lies behind the SOI and the 18 header bytes: with the SOI at 10 it is 30. Offsets
    // that were not found are -1.
    std::int32_t start, sos, end;  // LocateVokStream
    int status;                    // of the conversion
};

void PrintTo(const VokCase &c, std::ostream *os) { *os << c.what; }

class VokLayouts : public ::testing::TestWithParam<VokCase> {};

void ExpectVokAsTheModel(const Bytes &file, bool second, std::int32_t start, std::int32_t sos, std::int32_t end,
                         int status) {
    const jv::VokStream s = jv::LocateVokStream(file, second);
    EXPECT_EQ(s.start, start);
    EXPECT_EQ(s.sos, sos);
    EXPECT_EQ(s.end, end);
    int modelStatus = 0;
    const auto model = ref::ConvertVok(file, second, ref::Locate::Walk, &modelStatus);
    EXPECT_EQ(modelStatus, status);
    jv::Status coreStatus = jv::Status::Whole;
    EXPECT_EQ(CoreVok(file, second, &coreStatus), model);
    EXPECT_EQ(static_cast<int>(coreStatus), status);
    if (ref::IsVok(file)) {
        EXPECT_EQ(static_cast<int>(s.verdict.status), status);
    }
}

TEST_P(VokLayouts, LocateAndConvertAsTheModel) {
    const VokCase &c = GetParam();
    const Bytes file = ref::Shifted(c.plain);
    // A row that could not be stored shifted would test another layout than it describes, so it
    // stops here.
    ASSERT_EQ(ref::Unshifted(file), c.plain) << "no shifted form";
    ExpectVokAsTheModel(file, c.second, c.start, c.sos, c.end, c.status);
}

// Ten bytes of magic and header, then the SOI at 10 and its 18 header bytes.
const Bytes kHead = Cat({kMagic, Fill(4)}), kHeader18 = Fill(18);
// A thumbnail's markers, for payloads.
const Bytes kThumb = {0xFF, 0xD8, 0xFF, 0xDB, 0, 3, 1, 0xFF, 0xDA, 0, 2, 7, 0xFF, 0xD9};
// What a decoder reads before a scan, as a stream carries it: an 8-bit
// quantization table (69 bytes), a frame header of one component with id 1
// (13 bytes), a Huffman table of one code (23 bytes), a scan header of the
// component (10 bytes).
const Bytes kDqt1 = Seg(0xDB, Cat({{0}, Fill(64, 1)})), kSof1 = Seg(0xC0, {8, 0, 1, 0, 1, 1, 1, 0x11, 0});
const Bytes kDht1 = Seg(0xC4, Cat({{0x00, 1}, Bytes(15, 0), {0}})), kSos1 = Seg(0xDA, {1, 1, 0, 0, 63, 0});
const Bytes kHeadSos = Cat({kDqt1, kSof1, kSos1});

INSTANTIATE_TEST_SUITE_P(
    Layouts, VokLayouts,
    ::testing::Values(
        VokCase{"one stream",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, kPEoi, Fill(3)}),
                false, 30, 112, 126, ref::kWhole},
        VokCase{"one stream, second image falls back to it",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, kPEoi, Fill(3)}),
                true, 30, 112, 126, ref::kWhole},
        VokCase{"two streams, the first",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5}, kPEoi, {0, 0},
                     kPSoi, kHeader18, kHeadSos, {6}, kPEoi}),
                false, 30, 112, 125, ref::kWhole},
        VokCase{"two streams, the second",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5}, kPEoi, {0, 0},
                     kPSoi, kHeader18, kHeadSos, {6}, kPEoi}),
                true, 147, 229, 242, ref::kWhole},
        VokCase{"a thumbnail's markers in an APP1 are data",
                Cat({kHead, kPSoi, kHeader18, Seg(0xE1, kThumb), kHeadSos, {1, 2}, kPEoi}), false, 30, 130, 144, ref::kWhole},
        VokCase{"a thumbnail's SOI is no second stream",
                Cat({kHead, kPSoi, kHeader18, Seg(0xE1, kThumb), kHeadSos, {1, 2}, kPEoi}), true, 30, 130, 144, ref::kWhole},
        VokCase{"an SOS among the 18 header bytes is not the stream's",
                Cat({kHead, kPSoi, Fill(4), kScan, Fill(10), kHeadSos, kPEoi}), false, 30, 112, 124, ref::kWhole},
        VokCase{"an SOI before any scan: the stream starts there",
                Cat({kHead, kPSoi, kHeader18, kDqt1, kPSoi, kHeader18, kHeadSos, {5}, kPEoi}), false, 119, 201, 214, ref::kWhole},
        VokCase{"an SOI before any scan, second image: no other stream follows",
                Cat({kHead, kPSoi, kHeader18, kDqt1, kPSoi, kHeader18, kHeadSos, {5}, kPEoi}), true, 119, 201, 214, ref::kWhole},
        VokCase{"an SOI among the header bytes in front of the real one gives way to it",
                Cat({kMagic, {0xFF, 0xD8, 0x10, 0x00, 0, 0}, kPSoi, kHeader18, kHeadSos, {5}, kPEoi}),
                false, 32, 114, 127, ref::kWhole},
        VokCase{"a stream without an EOI ends at the next stream's SOI",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5}, kPSoi, kHeader18, kHeadSos, {7}, kPEoi}), false, 30, 112, 123, ref::kCutShort},
        VokCase{"... which is the second stream",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5}, kPSoi, kHeader18, kHeadSos, {7}, kPEoi}), true, 143, 225, 238, ref::kWhole},
        VokCase{"the second stream follows the first one's end",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5}, kPEoi, {0, 0}, kPSoi, kHeader18, Seg(0xE1, {0xFF, 0xD9}),
                     kHeadSos, {6}, kPEoi}),
                true, 147, 235, 248, ref::kWhole},
        VokCase{"the second stream cut short",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5}, kPEoi, kPSoi, kHeader18, kHeadSos, {7, 8}}), true, 145, 227, 239, ref::kCutShort},
        // Damaged streams.
        VokCase{"cut short in the scan data, after an APP1 holding a thumbnail",
                Cat({kHead, kPSoi, kHeader18, Seg(0xE1, kThumb), kHeadSos, {1, 2, 3}}), false, 30, 130, 143, ref::kCutShort},
        VokCase{"... the second image too: nothing follows a stream cut short",
                Cat({kHead, kPSoi, kHeader18, Seg(0xE1, kThumb), kHeadSos, {1, 2, 3}}), true, 30, 130, 143, ref::kCutShort},
        // A stream cut short loses the fill bytes behind its last data (what
        // an erased card leaves), never bytes inside a segment's length.
        VokCase{"cut short in the scan data, then zeros of an erased card",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, Fill(600, 0)}), false, 30, 112, 124, ref::kCutShort},
        VokCase{"cut short in the scan data, then 0xFF fill",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, Fill(40, 0xFF)}), false, 30, 112, 124, ref::kCutShort},
        VokCase{"ending with a whole comment whose text ends FF FF",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, Seg(0xFE, {1, 0xFF, 0xFF})}), false, 30, 112, 131,
                ref::kCutShort},
        VokCase{"... then 0xFF fill, which goes",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, Seg(0xFE, {1, 0xFF, 0xFF}), Fill(3, 0xFF)}), false, 30,
                112, 131, ref::kCutShort},
        VokCase{"ending with a whole application segment of zeros",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, Seg(0xE2, Fill(600, 0))}), false, 30, 112, 728,
                ref::kCutShort},
        VokCase{"ending with a whole 16-bit table after the first scan whose last value is FFFF",
                Cat({kHead, kPSoi, kHeader18, kHeadSos, {5, 6}, Seg(0xDB, Cat({{0x10}, Fill(126, 1), {0xFF, 0xFF}}))}),
                false, 30, 112, 257, ref::kCutShort},
        VokCase{"cut short inside a segment before the scan",
                Cat({kHead, kPSoi, kHeader18, Seg(0xE1, kThumb), {0xFF, 0xDB, 0, 5, 1}}), false, 30, -1, 53, ref::kCutInMetadata},
        VokCase{"cut short between segments before the scan",
                Cat({kHead, kPSoi, kHeader18, Seg(0xE1, kThumb), kDqt1}), false, 30, -1, 117, ref::kCutInMetadata},
        VokCase{"an APP1 running past the end of a file that ends with its EOI",
                Cat({kHead, kPSoi, kHeader18, {0xFF, 0xE1, 0, 0xF0, 1, 2}, kHeadSos, {5}, kPEoi}), false, 30, -1, 131, ref::kBadLength},
        VokCase{"an APP1 running over the tables and the scan header",
                Cat({kHead, kPSoi, kHeader18, {0xFF, 0xE1, 0, 0x5A, 1, 2}, kHeadSos, {5, 6, 7}, kPEoi}),
                false, 30, -1, 133, ref::kBadLength},
        VokCase{"an APP1 running over the quantization table",
                Cat({kHead, kPSoi, kHeader18, {0xFF, 0xE1, 0, 6, 1, 2}, Seg(0xDB, Cat({{0}, Fill(64, 2)})), kSof1,
                     kSos1, {5}, kPEoi}),
                false, 30, 118, 131, ref::kBadLength},
        VokCase{"zeros after the APP1 are stepped over and kept",
                Cat({kHead, kPSoi, kHeader18, Seg(0xE1, {1}), {0, 0, 0}, kHeadSos, {5}, kPEoi}),
                false, 30, 120, 133, ref::kDamagedHeaders},
        VokCase{"no SOI", Cat({kMagic, Fill(20), kHeadSos, kPEoi}), false, -1, -1, -1, ref::kNoStream},
        VokCase{"no SOI, second image", Cat({kMagic, Fill(20), kHeadSos, kPEoi}), true, -1, -1, -1, ref::kNoStream},
        VokCase{"no scan", Cat({kHead, kPSoi, kHeader18, kDqt1, kPEoi}), false, 30, -1, 101, ref::kNoPicture},
        VokCase{"an SOI in the last 20 bytes: its header cut", Cat({kHead, kPSoi, Fill(3)}), false, 30, -1, 15, ref::kCutInMetadata},
        VokCase{"not the magic", Cat({Str("VOK94B"), Fill(4), kPSoi, kHeader18, kHeadSos, kPEoi}), false, 30, 112, 124, ref::kNotVariant}));

// Layouts that only a marker-shifted file can hold.
TEST(VokPairs, OnlyPairsReadAsMarkers) {
    // FF D8 in the file reads FF E8: no SOI.
    ExpectVokAsTheModel(Cat({kMagic, {0xFF, 0xD8}, Fill(20), {0xFF, 0xCA, 0, 2}, kEoi}), false, -1, -1, -1,
                        ref::kNoStream);
    // FF FF D8: the second 0xFF is the first one's partner, D8 stands alone.
    // A pair FF FF, then the tables and scan header: fill in front of the DQT.
    ExpectVokAsTheModel(Cat({kMagic, {0xFF, 0xFF, 0xD8}, Fill(18), {0xFF, 0xFF}, ref::Shifted(kHeadSos), kEoi}), false,
                        27, 111, 123, ref::kWhole);
}

// Files built from random streams (each an SOI, 18 header bytes and a
// stream; one or two of them), with bytes in front that may hold an SOI,
// shifted, and now and then damaged in the shifted file.
Bytes RandomVok(std::mt19937 &rng) {
    Bytes plain = kMagic;
    const std::size_t head = rng() % 8;
    for (std::size_t i = 0; i < head; ++i) plain.push_back(static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xFF : 0x40));
    // This SOI stands in front of the real one and has no stream of its own behind it, so the
    // search for the start has to choose between the two.
    if (rng() % 6 == 0) plain.insert(plain.end(), {0xFF, 0xD8, 0x10});
    const int streams = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < streams; ++k) {
        plain.insert(plain.end(), {0xFF, 0xD8});
        // The header bytes are 0x20 for the first stream and 0x21 for the second, with no 0xFF
        // among them.
        plain.insert(plain.end(), 18, static_cast<std::uint8_t>(0x20 + k));
        const Bytes s = RandomStream(rng);
        plain.insert(plain.end(), s.begin(), s.end());
    }
    Bytes b = ref::Shifted(plain);
    // The damage is done to the stored file, after shifting, so it can break up pairs in ways that
    // no shifted stream would hold.
    if (rng() % 5 == 0) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    // The new length is between 6 and the full size, so the cut itself never shortens the magic.
    if (rng() % 8 == 0) b.resize(6 + rng() % (b.size() - 5));
    return b;
}

class ConversionKernels : public veska::test::AtEachLevel {};
VESKA_AT_EACH_LEVEL(ConversionKernels);

TEST_P(ConversionKernels, VokMatchesTheModelOnRandomFiles) {
    std::mt19937 rng(2024);
    int byStatus[16] = {};
    for (int round = 0; round < 30000; ++round) {
        const Bytes b = RandomVok(rng);
        for (bool second : {false, true}) {
            int modelStatus = 0;
            const auto model = ref::ConvertVok(b, second, ref::Locate::Walk, &modelStatus);
            jv::Status status = jv::Status::Whole;
            ASSERT_EQ(CoreVok(b, second, &status), model) << "round " << round << " second " << second;
            ASSERT_EQ(static_cast<int>(status), modelStatus) << "round " << round << " second " << second;
            const auto s = jv::LocateVokStream(b, second);
            const auto m = ref::LocateVok(ref::Unshifted(b), second);
            ASSERT_EQ(s.start, m.start);
            ASSERT_EQ(s.sos, m.sos);
            ASSERT_EQ(s.end, m.end);
            ++byStatus[modelStatus + 8];
        }
    }
    // Every result but "not a variant" and "too large" comes up.
    // (A damaged metadata segment passed over takes a layout of its own:
    // the tables below.)
    for (int st = ref::kMissingHeader; st <= ref::kDamagedTail; ++st) {
        if (st == ref::kNotVariant || st == ref::kTooLarge || st == ref::kDamagedMetadata) continue;
        EXPECT_GT(byStatus[st + 8], st == ref::kDamagedScan ? 20 : 100) << "status " << st;
    }
}

// ---- Bitmap-wrapped conversion ----------------------------------------------------

Bytes PicHead() {
    // The parts add up to 54 bytes: "BM" at 0, "JPEG" at 30 and zeros between and after. A stream
    // appended to this head therefore has its SOI at 54, the offset seen in most rows below.
    Bytes h = Cat({Str("BM"), Fill(28, 0), Str("JPEG"), Fill(20, 0)});
    return h;
}

// The length 0x0A counts itself and eight payload bytes, twelve bytes with the marker. The code is
// the last of them, 11 bytes behind the 0xFF, and this is the byte that decides the image flags.
Bytes App1(std::uint8_t code) { return {0xFF, 0xE1, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, code}; }

std::optional<ref::PicResult> CorePic(const Bytes &b, jv::Status *status = nullptr) {
    const auto plan = jv::PlanPicConversion(b, status);
    if (!plan) return std::nullopt;
    ref::PicResult r;
    r.out.resize(plan->outSize);
    jv::WritePicConversion(b, *plan, r.out);
    // The flags are read from the converted output and not from the input. This is why an APP1 cut
    // short by its length can get its code byte from the tables inserted behind it.
    r.flags = jv::PicImageFlags(r.out);
    return r;
}

struct PicCase {
    const char *what;
    Bytes image;
    // Offsets in the input, with -1 for what is absent. Here soi is the SOI itself, unlike the
    // start in the marker-shifted rows, which lies behind the SOI's header.
    std::int32_t soi, dht, sos, end;
    int status;
    std::uint32_t flags;
};

void PrintTo(const PicCase &c, std::ostream *os) { *os << c.what; }

class PicLayouts : public ::testing::TestWithParam<PicCase> {};

TEST_P(PicLayouts, LocateAndConvertAsTheModel) {
    const PicCase &c = GetParam();
    // The offsets are checked for refused files too, since locating gives what it found even where
    // no conversion follows.
    const jv::PicStream s = jv::LocatePicStream(c.image);
    EXPECT_EQ(s.soi, c.soi);
    EXPECT_EQ(s.dht, c.dht);
    EXPECT_EQ(s.sos, c.sos);
    EXPECT_EQ(s.end, c.end);
    int modelStatus = 0;
    const auto model = ref::ConvertPic(c.image, ref::Locate::Walk, &modelStatus);
    jv::Status status = jv::Status::Whole;
    const auto core = CorePic(c.image, &status);
    EXPECT_EQ(modelStatus, c.status);
    EXPECT_EQ(static_cast<int>(status), c.status);
    // A status of 0 or more comes with an output, possibly a cut short one; a negative one comes
    // without. The return below keeps the empty results from being read.
    ASSERT_EQ(model.has_value(), c.status >= 0);
    ASSERT_EQ(core.has_value(), c.status >= 0);
    if (c.status < 0) return;
    EXPECT_EQ(core->out, model->out);
    EXPECT_EQ(core->flags, c.flags);
    EXPECT_EQ(model->flags, c.flags);
}

// A bitmap header whose fields hold FF D8 at `at` (followed by `then`).
Bytes PicHeadWith(std::initializer_list<std::pair<std::size_t, Bytes>> fields) {
    Bytes h = PicHead();
    // The bytes overwrite part of the header and do not lengthen it, so offset plus length must
    // stay within the 54 bytes. The real SOI then still stands at 54.
    for (const auto &[at, bytes] : fields) std::copy(bytes.begin(), bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
    return h;
}

const Bytes kSofScan = Cat({kSof1, kSos1, {5}, kPEoi});  // 13 + 10 + 1 + 2 bytes

INSTANTIATE_TEST_SUITE_P(
    Layouts, PicLayouts,
    ::testing::Values(
        PicCase{"DHT and SOS", Cat({PicHead(), kPSoi, kSof1, kDht1, kSos1, {5}, kPEoi}),
                54, 69, 91, 104, ref::kWhole, 0},
        PicCase{"SOS only", Cat({PicHead(), kPSoi, kSof1, kSos1, {5}, kPEoi}), 54, -1, 69, 82, ref::kWhole, 0},
        PicCase{"DHT but no SOS", Cat({PicHead(), kPSoi, kDht1, kPEoi}), 54, 56, -1, 80, ref::kWhole, 0},
        PicCase{"neither DHT nor SOS", Cat({PicHead(), kPSoi, kDqt1, kPEoi}), 54, -1, -1, 127, ref::kNoPicture, 0},
        PicCase{"no SOI", Cat({PicHead(), Seg(0xC4, {}), kPEoi}), -1, -1, -1, -1, ref::kNoStream, 0},
        PicCase{"no EOI: cut short in the scan", Cat({PicHead(), kPSoi, kSof1, kSos1, {1, 2, 3, 4, 5}}), 54, -1, 69, 84, ref::kCutShort, 0},
        PicCase{"markers in front of the SOI do not count",
                Cat({PicHead(), Seg(0xC4, {}), kPEoi, kPSoi, kSof1, kSos1, kPEoi}), 60, -1, 75, 87, ref::kWhole, 0},
        PicCase{"bytes after the EOI are dropped", Cat({PicHead(), kPSoi, kSof1, kSos1, kPEoi, App1(0)}), 54, -1, 69, 81, ref::kWhole, 0},
        PicCase{"APP1 code 0", Cat({PicHead(), kPSoi, App1(0), kSof1, kSos1, kPEoi}), 54, -1, 81, 93, ref::kWhole, 16},
        PicCase{"APP1 code 5", Cat({PicHead(), kPSoi, App1(5), kDht1, kPEoi}), 54, 68, -1, 92, ref::kWhole,
                2},
        PicCase{"APP1 code 9", Cat({PicHead(), kPSoi, App1(9), kSof1, kSos1, kPEoi}), 54, -1, 81, 93, ref::kWhole, 0},
        PicCase{"the first APP1 counts", Cat({PicHead(), kPSoi, App1(1), App1(0), kSof1, kSos1, kPEoi}), 54, -1, 93, 105, ref::kWhole, 0},
        // FF E1 five bytes in front of the DHT: its code byte is byte 6 of
        // PicQuantSegmentA, the 7 of table 0 (11, 7, 8, ...).
        PicCase{"APP1 code byte from the inserted tables",
                Cat({PicHead(), kPSoi, {0xFF, 0xE1, 0x00, 0x03, 0x00}, kDht1, kPEoi}), 54, 61, -1, 85, ref::kWhole, 3},
        PicCase{"APP1 cut off before its code byte: no APP1",
                Cat({PicHead(), kPSoi, kSof1, kSos1, Fill(130), {0xFF, 0xE1, 0x00}}), 54, -1, 69, 209, ref::kCutShort, 0},
        PicCase{"APP1 code byte the last byte",
                Cat({PicHead(), kPSoi, kSof1, kSos1, Fill(120), {0xFF, 0xE1, 0, 10, 3, 4, 5, 6, 7, 8, 9, 4}}), 54, -1, 69, 211, ref::kCutShort, 18},
        PicCase{"not a wrapped file", Cat({Str("BN"), Fill(28), Str("JPEG"), kPSoi, kSof1, kSos1, kPEoi}), 34, -1, 49, 61, ref::kNotVariant, 0},
        // Marker bytes in payloads are data.
        PicCase{"DHT, SOS and EOI inside an APP1",
                Cat({PicHead(), kPSoi, Seg(0xE1, Cat({kPDht, kPSos, kPEoi})), kDht1, kSof1, kSos1, {1}, kPEoi}), 54, 66, 101, 114, ref::kWhole, 0},
        PicCase{"EOI and DHT inside an APP2, no DHT of the stream's own",
                Cat({PicHead(), kPSoi, Seg(0xE2, Cat({kPEoi, kPDht})), kSof1, kSos1, {1}, kPEoi}), 54, -1, 77, 90, ref::kWhole, 0},
        // The SOI from which the walk reads a stream.
        PicCase{"an FF D8 in the file size field", Cat({PicHeadWith({{2, {0xFF, 0xD8, 0x12, 0}}}), kPSoi, kSofScan}),
                54, -1, 69, 82, ref::kWhole, 0},
        PicCase{"FF D8 in both pixels-per-metre fields",
                Cat({PicHeadWith({{38, {0xFF, 0xD8}}, {42, {0xFF, 0xD8}}}), kPSoi, kSofScan}), 54, -1, 69, 82, ref::kWhole, 0},
        PicCase{"an FF D8 in the header followed by a marker",
                Cat({PicHeadWith({{2, {0xFF, 0xD8, 0xFF, 0xE1}}}), kPSoi, kSofScan}), 54, -1, 69, 82, ref::kWhole, 0},
        PicCase{"the SOI followed by bytes that are no marker, a thumbnail in its APP1",
                Cat({PicHead(), kPSoi, {0, 0}, Seg(0xE1, kThumb), kSofScan}), 54, -1, 89, 102, ref::kWhole, 0},
        PicCase{"a stream without an EOI ends at the next SOI",
                Cat({PicHead(), kPSoi, kSof1, kSos1, {5}, kPSoi, kSof1, kSos1, kPEoi}), 54, -1, 69, 80, ref::kCutShort, 0},
        // Damaged streams.
        PicCase{"cut short in the scan data, after an APP1 holding a thumbnail",
                Cat({PicHead(), kPSoi, Seg(0xE1, kThumb), kSof1, kDht1, kSos1, {1, 2, 3}}),
                54, 87, 109, 122, ref::kCutShort, 0},
        PicCase{"cut short inside a segment before the scan",
                Cat({PicHead(), kPSoi, Seg(0xE1, kThumb), {0xFF, 0xC0, 0, 9, 1}}), 54, -1, -1, 79, ref::kCutInMetadata, 0},
        PicCase{"a DHT, then cut short before the scan", Cat({PicHead(), kPSoi, kDht1}), 54, 56, -1, 78, ref::kCutInMetadata, 0},
        PicCase{"an APP1 running past the end of a file that ends with its EOI",
                Cat({PicHead(), kPSoi, {0xFF, 0xE1, 0, 0x40, 1, 2}, kSof1, kSos1, {5}, kPEoi}), 54, -1, -1, 88, ref::kBadLength, 0},
        PicCase{"an APP1 running over the tables and the scan header",
                Cat({PicHead(), kPSoi, {0xFF, 0xE1, 0, 0x13, 1, 2}, kSof1, kDht1, kSos1,
                     {5, 6, 7}, kPEoi}),
                54, -1, 97, 112, ref::kBadLength, 0},
        PicCase{"an APP1 running over the frame header",
                Cat({PicHead(), kPSoi, {0xFF, 0xE1, 0, 0x0A, 1, 2}, kSof1, kDht1, kSos1,
                     {5}, kPEoi}),
                54, 75, 97, 110, ref::kBadLength, 0},
        PicCase{"zeros after the APP1 are stepped over and kept",
                Cat({PicHead(), kPSoi, App1(3), {0, 0, 0, 0}, kSofScan}), 54, -1, 85, 98, ref::kDamagedHeaders, 1}));

// A stream that lost its way in its metadata, followed by 4,096 segments
// of 4 bytes and no scan: the search for where it goes on gives up within
// its bounds, as the model's does, and the stream is refused for its first
// fault.
TEST(Resynchronise, ALongRunOfShortSegmentsIsSearchedWithinBounds) {
    Bytes run;
    for (int k = 0; k < 4096; ++k) run.insert(run.end(), {0xFF, 0xE0, 0x00, 0x02});
    const Bytes pic = Cat({PicHead(), kPSoi, Seg(0xE0, Fill(14)), {0xFF, 0xE1, 0x00, 0x00}, run, kPEoi});
    int modelStatus = 0;
    EXPECT_FALSE(ref::ConvertPic(pic, ref::Locate::Walk, &modelStatus).has_value());
    jv::Status status = jv::Status::Whole;
    EXPECT_FALSE(CorePic(pic, &status).has_value());
    EXPECT_EQ(static_cast<int>(status), modelStatus);
    EXPECT_EQ(status, jv::Status::BadSegment);
}

// Files built from random streams behind bitmap headers that may hold FF D8
// (now and then followed by a marker), and now and then bytes that are no
// marker between the SOI and the stream, or a second stream behind it.
Bytes RandomPic(std::mt19937 &rng) {
    Bytes b = PicHead();
    // Up to two false SOIs are put into the header, at offsets from 2 to 51, so "BM" is left
    // alone.
    for (std::size_t k = rng() % 3; k > 0; --k) {
        const std::size_t at = 2 + rng() % 50;
        if (at >= 30 && at < 34) continue;
        b[at] = 0xFF;
        b[at + 1] = 0xD8;
        // The false SOI is followed by an APP1 marker only if both bytes fit in front of offset 54
        // and do not start inside the "JPEG" field. Such a pair looks more like the start of a
        // stream than a bare FF D8.
        if (rng() % 3 == 0 && at + 3 < 54 && (at + 2 < 30 || at + 2 >= 34)) {
            b[at + 2] = 0xFF;
            b[at + 3] = 0xE1;
        }
    }
    // An SOI placed at 29, or a marker at 29 and 30, spills into the first byte of this field.
    // Writing it again keeps the file recognizable.
    std::memcpy(b.data() + 30, "JPEG", 4);
    b.insert(b.end(), {0xFF, 0xD8});
    if (rng() % 8 == 0) b.insert(b.end(), rng() % 3, 0x00);
    const Bytes s = RandomStream(rng);
    b.insert(b.end(), s.begin(), s.end());
    // A second stream with an SOI of its own follows in a quarter of the files. The core must not
    // run on into it if the first one has no EOI.
    if (rng() % 4 == 0) {
        const Bytes t = RandomStream(rng);
        b.insert(b.end(), {0xFF, 0xD8});
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

TEST_P(ConversionKernels, PicMatchesTheModelOnRandomFiles) {
    std::mt19937 rng(31);
    int byStatus[16] = {};
    for (int round = 0; round < 30000; ++round) {
        const Bytes b = RandomPic(rng);
        int modelStatus = 0;
        const auto model = ref::ConvertPic(b, ref::Locate::Walk, &modelStatus);
        jv::Status status = jv::Status::Whole;
        const auto core = CorePic(b, &status);
        ASSERT_EQ(static_cast<int>(status), modelStatus) << round;
        ASSERT_EQ(core.has_value(), model.has_value()) << round;
        ++byStatus[modelStatus + 8];
        if (!model) continue;
        ASSERT_EQ(core->out, model->out) << round;
        ASSERT_EQ(core->flags, model->flags) << round;
    }
    for (int st = ref::kMissingHeader; st <= ref::kDamagedTail; ++st) {
        if (st == ref::kNotVariant || st == ref::kNoStream || st == ref::kTooLarge || st == ref::kDamagedMetadata)
            continue;
        EXPECT_GT(byStatus[st + 8], st == ref::kDamagedScan ? 20 : 100) << "status " << st;
    }
}

std::string HexDump(const Bytes &b) {
    std::string s = "\n";
    for (std::uint8_t x : b) s += Hex(x) + " ";
    return s;
}

// Streams that can often be walked, with marker bytes in their payloads,
// damaged or cut short now and then, in both formats (the marker-shifted one
// with one stream or two): the cores as the model.
TEST(WalkedConversion, MatchesTheModelOnRandomStreams) {
    std::mt19937 rng(99);
    int converted = 0;
    for (int round = 0; round < 20000; ++round) {
        const Bytes one = RandomStream(rng), two = RandomStream(rng);
        const Bytes pic = Cat({PicHead(), kPSoi, one});
        int modelStatus = 0;
        const auto model = ref::ConvertPic(pic, ref::Locate::Walk, &modelStatus);
        jv::Status status = jv::Status::Whole;
        const auto core = CorePic(pic, &status);
        ASSERT_EQ(static_cast<int>(status), modelStatus) << round << HexDump(pic);
        ASSERT_EQ(core.has_value(), model.has_value()) << round;
        if (model) {
            ASSERT_EQ(core->out, model->out) << round << HexDump(pic);
            ASSERT_EQ(core->flags, model->flags) << round;
        }
        converted += model.has_value();
        const Bytes plain = Cat({Str("VOK94A"), {0xFF, 0xD8}, Fill(18), one, rng() % 2 ? two : Bytes{},
                                 {0xFF, 0xD8}, Fill(18), two});
        const Bytes vok = ref::Shifted(plain);
        for (bool second : {false, true}) {
            int vokStatus = 0;
            const auto vokModel = ref::ConvertVok(vok, second, ref::Locate::Walk, &vokStatus);
            ASSERT_EQ(CoreVok(vok, second, &status), vokModel) << round << " " << second;
            ASSERT_EQ(static_cast<int>(status), vokStatus) << round << " " << second;
        }
    }
    EXPECT_GT(converted, 1000);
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
// Damaged files with an EXIF thumbnail: cut short, bytes that are no marker,
// FF D8 in the header, wrong APP1 lengths.
const char *const kDamagedFixtures[] = {
    "shifted-cut-scan.vok",     "shifted-gap.vok",           "shifted-header-soi.vok",
    "shifted-cut-thumbnail.vok", "shifted-cut-tables.vok",   "shifted-app1-past-end.vok",
    "shifted-app1-over-tables.vok", "wrapped-cut-scan.pic",  "wrapped-gap.pic",
    "wrapped-header-soi.pic",   "wrapped-cut-thumbnail.pic", "wrapped-cut-tables.pic",
    "wrapped-app1-past-end.pic", "wrapped-app1-over-tables.pic", "wrapped-nodht-cut-scan.pic"};

// The core's output, or nothing, for either variant.
std::optional<Bytes> CoreConvert(const Bytes &b, bool second) {
    // The marker-shifted form is tried first and the bitmap-wrapped one after it. The flags are
    // dropped, so both forms give plain bytes that can be compared in the same way.
    if (auto v = CoreVok(b, second)) return v;
    if (auto p = CorePic(b)) return p->out;
    return std::nullopt;
}

std::optional<Bytes> ScanConvert(const Bytes &b, bool second) {
    // The same order as CoreConvert, but located by the byte scan, so that a difference between
    // the two comes from how the stream was found.
    if (auto v = ref::ConvertVok(b, second, ref::Locate::ScanOnly)) return v;
    if (auto p = ref::ConvertPic(b, ref::Locate::ScanOnly)) return p->out;
    return std::nullopt;
}

// Where no payload holds marker bytes, every file (and every prefix of one)
// that the walk converts converts to the bytes the byte scan always gave;
// where payloads do hold them, the byte scan got them wrong.
TEST(VariantExports, OnlyMarkerBytesInPayloadsChangeWhatTheScanFound) {
    for (const char *file : kPlainPayloadFixtures) {
        const Bytes b = ReadFile(Fixture(file));
        for (bool second : {false, true}) {
            const auto core = CoreConvert(b, second);
            // Two empty results would also be equal, so the file must first be shown to convert.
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
    // Each damaged file gave something else by the byte scan: a stream
    // where the walk refuses one, another one where it converts.
    for (const char *file : kDamagedFixtures) {
        const Bytes b = ReadFile(Fixture(file));
        const auto scanned = ScanConvert(b, false);
        // The scan must have given an output. The core may then refuse the file or convert it to
        // something else; both count as different from the scan's result.
        ASSERT_TRUE(scanned.has_value()) << file;
        EXPECT_NE(CoreConvert(b, false), scanned) << file;
    }
}

// Each fixture cut to every length, in a buffer that ends at a page edge (so
// that any read past it faults), through the exports at every kernel level:
// the results are the model's, CheckKnownJpegImage says what the conversion
// gives, and the buffer is as it was.
TEST_P(ConversionKernels, EveryPrefixOfTheFixturesAsTheModel) {
    std::vector<const char *> files(std::begin(kPlainPayloadFixtures), std::end(kPlainPayloadFixtures));
    files.insert(files.end(), std::begin(kMarkerPayloadFixtures), std::end(kMarkerPayloadFixtures));
    files.insert(files.end(), std::begin(kDamagedFixtures), std::end(kDamagedFixtures));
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
                const int check = CheckKnownJpegImage(exact.data(), len, second);
                int vokStatus = 0, picStatus = 0;
                const auto vok = ref::ConvertVok(prefix, second != 0, ref::Locate::Walk, &vokStatus);
                const auto pic = ref::ConvertPic(prefix, ref::Locate::Walk, &picStatus);
                ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), exact.data())) << file << " " << n;
                ASSERT_EQ(check, ref::CheckKnown(prefix, second != 0)) << file << " " << n;
                ASSERT_EQ(check >= 0, block.get() != nullptr) << file << " " << n;
                if (plainPayloads && check >= 0) {
                    const auto model = vok ? vok : std::optional(pic->out);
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
                // A whole stream ends with its EOI, and so does its output;
                // in these files one cut short never does (a damaged one may
                // or may not).
                if (block.get() != nullptr) {
                    const Bytes out = BlockBytes(block.get());
                    const bool eoi = out.size() >= 2 && out[out.size() - 2] == 0xFF && out.back() == 0xD9;
                    if (check == VESKA32_CHECK_WHOLE) {
                        ASSERT_TRUE(eoi) << file << " " << n;
                    }
                    if (check == VESKA32_CHECK_CUT_SHORT) {
                        ASSERT_FALSE(eoi) << file << " " << n;
                    }
                }
            }
            EXPECT_EQ(IsKnownJpegImage(exact.data(), len), ref::IsVok(prefix) || ref::IsPic(prefix));
        }
    }
}

// ---- Outputs too large for a block ---------------------------------------------

// Streams cut short in their scan data, against a limit a little above their
// size: an output of exactly the limit converts, one byte more is refused as
// too large. The marker-shifted stream starts 20 bytes past its SOI and gains
// 440 bytes; the bitmap-wrapped one starts at its SOI and gains 134 bytes
// (its own DHT) or 554.
TEST(TooLarge, OutputsPastTheLimitAreRefused) {
    struct Case {
        const char *what;
        Bytes file;
        bool vok;
        std::uint64_t gained;  // over the file's bytes from the stream's start
        std::size_t start;
    };
    const Bytes data = Fill(5000);
    const Case cases[] = {
        {"marker-shifted", ref::Shifted(Cat({kMagic, kPSoi, Fill(18), kHeadSos, data})), true, 440, 26},
        {"wrapped with a DHT", Cat({PicHead(), kPSoi, kDht1, kSof1, kSos1, data}), false, 134, 54},
        {"wrapped without a DHT", Cat({PicHead(), kPSoi, kSof1, kSos1, data}), false, 554, 54},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const jv::Image image(c.file);
        const std::uint64_t out = c.file.size() - c.start + c.gained;
        for (const std::uint64_t limit : {out, out + 1, out - 1, std::uint64_t{0}}) {
            jv::Status status = jv::Status::Whole;
            const bool fits = out <= limit;
            if (c.vok) {
                const auto plan = jv::PlanVokConversion(image, false, &status, limit);
                ASSERT_EQ(plan.has_value(), fits) << limit;
                if (plan) {
                    EXPECT_EQ(plan->outSize, out);
                }
            } else {
                const auto plan = jv::PlanPicConversion(image, &status, limit);
                ASSERT_EQ(plan.has_value(), fits) << limit;
                if (plan) {
                    EXPECT_EQ(plan->outSize, out);
                }
            }
            EXPECT_EQ(status, fits ? jv::Status::CutShort : jv::Status::TooLarge) << limit;
        }
    }
}

#if !defined(_WIN32)
// One image of the largest length a caller can give, through the exports:
// its stream is cut short in its scan data, and the output would pass the
// largest block by the tables it gains, so the conversion is refused and the
// facts say why. The image is a mapping of zero pages (entropy-coded data
// without a marker) that reading does not make resident, but for its first
// and last page.
TEST(TooLarge, TheLargestImageCannotGainItsTables) {
    if (sizeof(void *) < 8) GTEST_SKIP() << "no room for a 2 GiB image in 32 bits";
    const std::size_t n = 0x7FFFFFFF;
    void *map = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "no 2 GiB mapping here";
    auto *p = static_cast<std::uint8_t *>(map);
    const Bytes vok = ref::Shifted(Cat({kMagic, kPSoi, Fill(18), kHeadSos}));
    std::memcpy(p, vok.data(), vok.size());
    // Data at the very end, so that the zeros are no fill behind the last data.
    std::memset(p + n - 4, 0x11, 4);
    // 413 bytes less than the largest image would fit exactly; the whole
    // image does not.
    VESKA_JPEG_FACTS facts{};
    facts.structSize = sizeof facts;
    EXPECT_EQ(ReadKnownJpegHeader(p, static_cast<int>(n), 0, &facts), VESKA32_CHECK_TOO_LARGE);
    EXPECT_EQ(facts.outputSize, 0);
    EXPECT_EQ(facts.streamStart, 6);
    EXPECT_EQ(facts.streamEnd, static_cast<int>(n));
    munmap(map, n);
}
#endif

// ---- Failure paths of the exports ------------------------------------------------

class VariantFaults : public ::testing::Test {
protected:
    // Keeps a fault that no call used up from failing the next test, also after an early return.
    void TearDown() override { faults::Reset(); }
};

const Bytes kVokFile = ref::Shifted(Cat({kMagic, kPSoi, Fill(18), kHeadSos, Fill(3), kPEoi}));
const Bytes kPicFile = Cat({PicHead(), kPSoi, App1(2), kSof1, kSos1, Fill(3), kPEoi});

// One way to call all three exports: 0 and 1 pick the export for a single format, anything else
// the one that recognizes both.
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
        // There are four rounds for three exports: 2 and 3 both go to the general one, with the
        // wrapped file in round 2 and the marker-shifted one in round 3.
        const Bytes &b = which == 0 || which == 3 ? kVokFile : kPicFile;
        faults::Arm(Fault::Alloc);
        int size = -1, flags = -1;
        VESKA_HGLOBAL block = ConvertWith(which == 3 ? 2 : which, b, &size, &flags);
        EXPECT_EQ(block, nullptr) << which;
        EXPECT_EQ(size, 0) << which;
        EXPECT_EQ(flags, 0) << which;
        faults::Reset();
        // The check allocates nothing: it answers for the memory permitting.
        faults::Arm(Fault::Alloc);
        // The fault is armed again for this call. A check that did allocate would fail here
        // instead of reporting a whole file.
        EXPECT_EQ(CheckKnownJpegImage(b.data(), static_cast<int>(b.size()), 0), VESKA32_CHECK_WHOLE) << which;
        faults::Reset();
    }
}

TEST_F(VariantFaults, AnUnlockableBlockIsFreedAndTheCallFails) {
    for (int which = 0; which < 4; ++which) {
        // The order differs from the test above: here round 2 gives the general export the
        // marker-shifted file and round 3 the wrapped one. Each format still goes through both of
        // its exports.
        const Bytes &b = which == 0 || which == 2 ? kVokFile : kPicFile;
#ifndef _WIN32
        // The native blocks are numbered in steps of 16, never reused: the
        // conversion's block is the one after this probe.
        VESKA_HGLOBAL probe = veska::platform::AllocBlock(1);
        // The probe is freed at once; just its number is needed, to work out which number the
        // conversion's block will get.
        veska::platform::FreeBlock(probe);
#endif
        faults::Arm(Fault::Lock);
        int size = -1, flags = -1;
        VESKA_HGLOBAL block = ConvertWith(which == 3 ? 2 : which, b, &size, &flags);
        // Cleared before the blocks are looked at, so that a fault still armed could not disturb
        // the calls below.
        faults::Reset();
        EXPECT_EQ(block, nullptr) << which;
        EXPECT_EQ(size, 0) << which;
        EXPECT_EQ(flags, 0) << which;
#ifndef _WIN32
        auto next = [](VESKA_HGLOBAL h, int k) {
            return reinterpret_cast<VESKA_HGLOBAL>(reinterpret_cast<std::uintptr_t>(h) + 16 * k);
        };
        // A size of 0 for the number after the probe means that no such block is held any more.
        EXPECT_EQ(GlobalSize(next(probe, 1)), 0u) << "the unfilled block is gone";
        VESKA_HGLOBAL after = veska::platform::AllocBlock(1);
        // If the conversion had failed before allocating, this block would get the number right
        // after the probe. Being two steps on, it shows that a block was taken in between, so
        // together with the size of 0 that block must have been freed.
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
    // The same call with the same input, after the single fault is used up. It has to give the
    // full result, so the failed attempt left nothing behind that could affect a later one.
    BlockGuard block(
        ConvertVOKImage(kVokFile.data(), static_cast<int>(kVokFile.size()), &size, &flags, 0));
    ASSERT_NE(block.get(), nullptr);
    EXPECT_EQ(BlockBytes(block.get()), *ref::ConvertVok(kVokFile, false));
    EXPECT_EQ(flags, 16);
}

}  // namespace
