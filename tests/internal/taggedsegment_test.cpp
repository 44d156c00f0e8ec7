// Tagged segment cores against plain reference versions, and every failure
// path of the update through the fault switch: whatever fails, the call
// reports 0 and the file keeps its old bytes, or it reports 1 and holds the
// new ones; no other file is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "veska32.h"
#include "faults/faults.h"
#include "durability/replace.h"
#include "support/child_process.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"
#include "taggedsegment/segment.h"

namespace {

using namespace veska::test;
namespace ts = veska::taggedsegment;
namespace faults = veska::platform::faults;
using faults::Fault;

constexpr std::uint16_t kCode = 0xEBFF;
constexpr std::uint16_t kOther = 0xECFF;

// ---- Reference versions, written the slow obvious way -----------------------

int LengthAt(const Bytes &image, std::size_t i) { return static_cast<std::int16_t>(image[i + 2] | (image[i + 3] << 8)); }

bool HeadAt(const Bytes &image, std::size_t i, int code) {
    if (i + 8 > image.size()) return false;
    if (code >= 0 && (image[i] | (image[i + 1] << 8)) != code) return false;
    return image[i + 4] == 0xAB && image[i + 5] == 0x94 && image[i + 6] == 0x28 && image[i + 7] == 0x47 &&
           LengthAt(image, i) >= 6;
}

std::size_t EndAt(const Bytes &image, std::size_t i) { return i + static_cast<std::size_t>(LengthAt(image, i)) + 2; }

bool WholeAt(const Bytes &image, std::size_t i, int code) {
    return HeadAt(image, i, code) && EndAt(image, i) <= image.size();
}

// A whole head inside whose bytes no other whole head begins.
bool SegmentAt(const Bytes &image, std::size_t i, int code) {
    if (!WholeAt(image, i, code)) return false;
    for (std::size_t j = i + 1; j < EndAt(image, i); ++j)
        if (WholeAt(image, j, -1)) return false;
    return true;
}

int ReferenceFind(const Bytes &image, int code) {
    for (std::size_t i = 0; i < image.size(); ++i)
        if (SegmentAt(image, i, code)) return static_cast<int>(i);
    return -1;
}

void Erase(Bytes &image, std::size_t i) {
    image.erase(image.begin() + static_cast<std::ptrdiff_t>(i), image.begin() + static_cast<std::ptrdiff_t>(EndAt(image, i)));
}

// Cut the segment at offset, then search the shortened image from its start
// and cut again while a segment of the code is found.
Bytes ReferenceRewrite(Bytes image, std::size_t offset, int code) {
    Erase(image, offset);
    for (int i; (i = ReferenceFind(image, code)) >= 0;) Erase(image, static_cast<std::size_t>(i));
    return image;
}

bool EndsInEoi(const Bytes &image, std::size_t end) { return end >= 2 && image[end - 2] == 0xFF && image[end - 1] == 0xD9; }

// The torn head rule as segment.h words it.
std::size_t ReferenceTornHead(const Bytes &image, int code) {
    const std::uint8_t head[7] = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), 0, 0,
                                  0xAB, 0x94, 0x28};
    for (std::size_t k = std::min<std::size_t>(7, image.size()); k >= 1; --k) {
        const std::size_t before = image.size() - k;
        if (before == 0) continue;
        bool prefix = true;
        for (std::size_t i = 0; i < k; ++i)
            if (i != 2 && i != 3 && image[before + i] != head[i]) prefix = false;
        if (k >= 4 && LengthAt(image, before) < 6) prefix = false;
        // No FF D9 may end in the tail: its D9 at before or later.
        for (std::size_t j = before; j < image.size(); ++j)
            if (image[j - 1] == 0xFF && image[j] == 0xD9) prefix = false;
        if (!prefix) continue;
        bool reached = false, behindSegment = false;
        for (std::size_t j = 0; j < before; ++j) {
            if (WholeAt(image, j, -1) && EndAt(image, j) > before) reached = true;
            if (SegmentAt(image, j, -1) && EndAt(image, j) == before) behindSegment = true;
        }
        if (!reached && (EndsInEoi(image, before) || behindSegment)) return k;
    }
    return 0;
}

bool InsideSegment(const Bytes &image, std::size_t i) {
    for (std::size_t j = 0; j < i; ++j)
        if (SegmentAt(image, j, -1) && EndAt(image, j) > i) return true;
    return false;
}

// Where each byte of an image stood in the image it was cut from, and the
// runs of the segments that image held.
struct Origins {
    std::vector<std::size_t> of;
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    explicit Origins(const Bytes &given) : of(given.size()) {
        for (std::size_t i = 0; i < given.size(); ++i) {
            of[i] = i;
            if (SegmentAt(given, i, -1)) segments.emplace_back(i, EndAt(given, i));
        }
    }
    // True when the byte at i lies inside one of those segments, behind its
    // first byte.
    bool InsideGivenSegment(std::size_t i) const {
        for (const auto &[begin, end] : segments)
            if (begin < of[i] && of[i] < end) return true;
        return false;
    }
};

// Torn segments of any code (heads whose length runs past the end, not
// inside a segment, nor inside one the image held before the first cut), the
// first one first, each up to the next whole head; then a torn head.
// `origins`, when given, receives where each kept byte stood.
// True when an FF D9 begins at e >= i + 8 and lies in no whole head's bytes.
bool FreeEoiBehind(const Bytes &image, std::size_t i) {
    for (std::size_t e = i + 8; e + 1 < image.size(); ++e) {
        if (image[e] != 0xFF || image[e + 1] != 0xD9) continue;
        bool covered = false;
        for (std::size_t p = 0; p <= e && !covered; ++p)
            covered = WholeAt(image, p, -1) && e + 2 <= EndAt(image, p);
        if (!covered) return true;
    }
    return false;
}

Bytes ReferenceRemoveTorn(Bytes image, int code, Origins *origins = nullptr) {
    Origins local(image);
    Origins &o = origins != nullptr ? (*origins = local) : local;
    for (bool cut = true; cut;) {
        cut = false;
        for (std::size_t i = 0; i < image.size() && !cut; ++i) {
            if (!HeadAt(image, i, -1) || WholeAt(image, i, -1) || InsideSegment(image, i) || o.InsideGivenSegment(i) ||
                FreeEoiBehind(image, i))
                continue;
            std::size_t next = i + 1;
            while (next < image.size() && !WholeAt(image, next, -1)) ++next;
            image.erase(image.begin() + static_cast<std::ptrdiff_t>(i), image.begin() + static_cast<std::ptrdiff_t>(next));
            o.of.erase(o.of.begin() + static_cast<std::ptrdiff_t>(i), o.of.begin() + static_cast<std::ptrdiff_t>(next));
            cut = true;
        }
    }
    image.resize(image.size() - ReferenceTornHead(image, code));
    o.of.resize(image.size());
    return image;
}

Bytes Apply(const Bytes &image, const std::vector<ts::Piece> &pieces) {
    Bytes out;
    for (const auto &p : pieces) out.insert(out.end(), image.begin() + p.begin, image.begin() + p.end);
    return out;
}

// Images dense in codes, tags, small length fields, ends of JPEG streams and
// whole, overlapping and torn segments, so that cuts often bring together
// the pieces of new segments and heads begin inside one another.
Bytes RandomImage(std::mt19937 &rng) {
    Bytes image;
    const int tokens = static_cast<int>(rng() % 40);
    for (int t = 0; t < tokens; ++t) {
        switch (rng() % 9) {
        case 0: image.insert(image.end(), {0xFF, 0xEB}); break;
        case 1: image.insert(image.end(), {0xAB, 0x94, 0x28, 0x47}); break;
        case 2: {
            const int length = static_cast<int>(rng() % 24) - 2;
            image.insert(image.end(), {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
            break;
        }
        case 3:
        case 4:
            image = Join({image, TaggedSegment(rng() % 4 == 0 ? kOther : kCode, Filler(rng() % 8, rng()))});
            break;
        case 5:  // a length field that claims more or less than follows
            image = Join({image, TaggedSegment(rng() % 3 == 0 ? kOther : kCode, Filler(rng() % 6, rng()),
                                               6 + static_cast<int>(rng() % 30))});
            break;
        case 6: image.insert(image.end(), {0xFF, 0xD9}); break;
        default: {
            static const std::uint8_t kBytes[] = {0xFF, 0xEB, 0xAB, 0x94, 0x28, 0x47, 0x00, 0x06, 0x08, 0xD9};
            image.push_back(rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : kBytes[rng() % 10]);
        }
        }
    }
    // Often the first bytes of a head of the code at the very end.
    if (rng() % 3 == 0) {
        const Bytes head = TaggedSegment(kCode, {}, 6 + static_cast<int>(rng() % 40));
        image.insert(image.end(), head.begin(), head.begin() + 1 + rng() % 7);
    }
    return image;
}

// A rewrite that keeps everything up to the offset (an update at the end, or
// an append over torn bytes or beside a second name) plans only the file's
// last bytes and streams the rest: it gives what the plan of the whole image
// gives, on files far longer than the part planned, ending in dense tails.
TEST(TaggedSegmentUpdate, AStreamedRewriteGivesWhatThePlanOfTheWholeFileGives) {
    std::mt19937 rng(29);
    const Bytes data = Text("streamed");
    int rewritten = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // A long picture, then segments and torn bytes.
        Bytes image = Join({Filler(700 * 1024 + rng() % 5000, static_cast<std::uint8_t>(round)), RandomImage(rng),
                            RandomImage(rng)});
        int atEnd = 0;
        short length = 0;
        int offset = FindMarkerPosition(image.data(), static_cast<int>(image.size()), kCode, &atEnd, &length);
        if (offset >= 0 && atEnd == 0) offset = -1;  // only the paths that keep the start
        const bool linked = round % 2 == 1;
        Bytes planned = image;
        const auto pieces = ts::PlanRewrite(planned, offset, offset >= 0, kCode);
        ASSERT_TRUE(pieces.has_value());
        const Bytes expected = Join({Apply(planned, *pieces), TaggedSegment(kCode, data)});
        TempDir dir;
        const auto file = dir / "long.jpg";
        WriteFile(file, image);
        if (linked) std::filesystem::create_hard_link(file, dir / "second");
        ASSERT_EQ(UpdateJPEGFile(PathArg(file).c_str(), offset, offset >= 0 ? 1 : 0, data.data(),
                                 static_cast<int>(data.size()), kCode),
                  1);
        ASSERT_EQ(ReadFile(file), expected);
        if (linked) EXPECT_EQ(ReadFile(dir / "second"), image);
        rewritten += expected.size() != image.size() + data.size() + 8 ? 1 : 0;
    }
    EXPECT_GT(rewritten, 5) << "too few rounds had anything to remove";
}

TEST(TaggedSegmentCore, FindSegmentMatchesTheReference) {
    std::mt19937 rng(11);
    int found = 0;
    for (int round = 0; round < 30000; ++round) {
        const Bytes image = RandomImage(rng);
        const auto segment = ts::FindSegment(image, kCode);
        const int expected = ReferenceFind(image, kCode);
        ASSERT_EQ(segment ? segment->offset : -1, expected) << "round " << round;
        for (std::size_t i = 0; i + 8 <= image.size(); ++i)
            ASSERT_EQ(ts::IsSegmentAt(image, static_cast<std::int64_t>(i)), SegmentAt(image, i, -1)) << round;
        if (!segment) continue;
        ++found;
        const int length = LengthAt(image, static_cast<std::size_t>(expected));
        EXPECT_EQ(segment->dataLength, length - 6);
        EXPECT_EQ(segment->atEnd, expected + length + 6 >= static_cast<int>(image.size()));
    }
    EXPECT_GT(found, 5000);
}

// What an append behind an interrupted one leaves, as older versions of the
// update left it: the torn head's length reaches over the segment behind
// it. The lookup takes neither bytes of the later segment for the torn
// one's, nor the torn one for a segment, wherever the later one ends.
TEST(TaggedSegmentCore, AHeadReachingOverALaterSegmentIsNoSegment) {
    const Bytes picture = Join({Filler(500, 3), Bytes{0xFF, 0xD9}});
    const Bytes torn = TaggedSegment(kCode, Filler(2500, 4), 5006);  // 5000 data bytes claimed
    struct Case {
        const char *what;
        Bytes later;
    };
    const Case cases[] = {
        {"reaching past its end", TaggedSegment(kOther, Filler(2600, 5))},
        {"ending where the torn one would", TaggedSegment(kOther, Filler(2500 - 8, 5))},
        {"ending inside it", TaggedSegment(kOther, Filler(100, 5))},
        {"of the same code", TaggedSegment(kCode, Filler(2600, 5))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = Join({picture, torn, c.later, Filler(3000, 6)});
        const int later = static_cast<int>(picture.size() + torn.size());
        EXPECT_FALSE(ts::IsSegmentAt(image, static_cast<std::int64_t>(picture.size())));
        EXPECT_TRUE(ts::IsSegmentAt(image, later));
        const auto found = ts::FindSegment(image, kCode);
        if (c.later[1] == (kCode >> 8)) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->offset, later);
        } else {
            EXPECT_FALSE(found);
        }
        const auto other = ts::FindSegment(image, kOther);
        if (c.later[1] == (kOther >> 8)) {
            ASSERT_TRUE(other);
            EXPECT_EQ(other->offset, later);
        }
    }
}

TEST(TaggedSegmentCore, RemoveSegmentsMatchesRepeatedSearchesOfTheShortenedImage) {
    std::mt19937 rng(5);
    int rounds = 0;
    while (rounds < 20000) {
        const Bytes image = RandomImage(rng);
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < image.size(); ++i)
            if (SegmentAt(image, i, -1)) starts.push_back(i);
        if (starts.empty()) continue;
        ++rounds;
        const std::size_t offset = starts[rng() % starts.size()];
        Bytes work = image;
        const ts::Kept kept = ts::RemoveSegments(work, static_cast<std::uint32_t>(offset), kCode);
        ASSERT_LE(kept.headEnd, kept.tailBegin);
        ASSERT_EQ(Apply(work, {{0, kept.headEnd}, {kept.tailBegin, static_cast<std::uint32_t>(work.size())}}),
                  ReferenceRewrite(image, offset, kCode))
            << "round " << rounds;
    }
}

// Images past the reach of a cut (about 64 KiB), so that the search goes on
// behind each cut rather than from the start: segments of the code far in
// front of the one at the offset, behind it, side by side, and one that
// becomes a segment only once the one beginning inside it is cut.
TEST(TaggedSegmentCore, RemoveSegmentsOverLongImages) {
    const Bytes distant = Filler(70000, 1);
    const Bytes seg = TaggedSegment(kCode, Filler(900, 2));
    const Bytes other = TaggedSegment(kOther, Filler(300, 3));
    // A head of the code whose length claims exactly its bytes and the code
    // segment behind it: no segment while that one begins inside it.
    const Bytes reaching = Join({TaggedSegment(kCode, Filler(10, 4), 16 + static_cast<int>(seg.size())), seg});
    std::mt19937 rng(8);
    const std::vector<Bytes> tokens = {distant, seg, other, Filler(200, 5), Filler(66000, 6), reaching};
    for (int round = 0; round < 150; ++round) {
        Bytes image;
        const int count = 2 + static_cast<int>(rng() % 8);
        for (int t = 0; t < count; ++t) image = Join({image, tokens[rng() % tokens.size()]});
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i + 8 <= image.size(); ++i)
            if (image[i + 4] == 0xAB && SegmentAt(image, i, -1)) starts.push_back(i);
        if (starts.empty()) continue;
        const std::size_t offset = starts[rng() % starts.size()];
        Bytes work = image;
        const ts::Kept kept = ts::RemoveSegments(work, static_cast<std::uint32_t>(offset), kCode);
        ASSERT_EQ(Apply(work, {{0, kept.headEnd}, {kept.tailBegin, static_cast<std::uint32_t>(work.size())}}),
                  ReferenceRewrite(image, offset, kCode))
            << "round " << round;
    }
}

TEST(TaggedSegmentCore, ACutCanJoinANewSegmentWhichGoesToo) {
    // FF EB | segment at 2 (other code) | 09 00 AB 94 28 47 'x': after the
    // first cut the two ends form a whole segment of the code.
    Bytes image = Join({Bytes{0xFF, 0xEB}, TaggedSegment(kOther, Text("abc")),
                        Bytes{0x07, 0x00, 0xAB, 0x94, 0x28, 0x47, 'x'}, Text("rest")});
    const ts::Kept kept = ts::RemoveSegments(image, 2, kCode);
    EXPECT_EQ(Apply(image, {{0, kept.headEnd}, {kept.tailBegin, static_cast<std::uint32_t>(image.size())}}),
              Text("rest"));
}

TEST(TaggedSegmentCore, MatchesThatAreNotSegmentsStay) {
    const Bytes shortOne = TaggedSegment(kCode, Text("ab"), 3);
    const Bytes cutShort = TaggedSegment(kCode, Text("ab"), 90);
    Bytes image = Join({shortOne, TaggedSegment(kCode, Text("go")), cutShort});
    const ts::Kept kept = ts::RemoveSegments(image, 10, kCode);
    EXPECT_EQ(Apply(image, {{0, kept.headEnd}, {kept.tailBegin, static_cast<std::uint32_t>(image.size())}}),
              Join({shortOne, cutShort}));
    // A head of the code reaching over a segment of another code is not
    // removed with the segments of its code: the other code's bytes stay.
    const Bytes other = TaggedSegment(kOther, Filler(40, 1));
    const Bytes reaching = TaggedSegment(kCode, Filler(5, 2), 30);
    image = Join({TaggedSegment(kCode, Text("go")), reaching, other});
    const ts::Kept again = ts::RemoveSegments(image, 0, kCode);
    EXPECT_EQ(Apply(image, {{0, again.headEnd}, {again.tailBegin, static_cast<std::uint32_t>(image.size())}}),
              Join({reaching, other}));
}

TEST(TaggedSegmentCore, RemoveTornBytesMatchesTheReference) {
    std::mt19937 rng(23);
    int changed = 0;
    for (int round = 0; round < 30000; ++round) {
        Bytes image = RandomImage(rng);
        if (rng() % 2 == 0)
            image = Join({image, TaggedSegment(rng() % 3 ? kCode : kOther, Filler(rng() % 6, rng()), 6 + rng() % 40)});
        Origins origins(image);
        const Bytes expected = ReferenceRemoveTorn(image, kCode, &origins);
        ASSERT_EQ(ts::HoldsTornBytes(image, kCode), expected != image) << "round " << round;
        ASSERT_EQ(ts::TornHeadLength(image, kCode), static_cast<std::int32_t>(ReferenceTornHead(image, kCode)));
        Bytes actual = image;
        actual.resize(static_cast<std::size_t>(ts::RemoveTornBytes(actual, kCode)));
        ASSERT_EQ(actual, expected) << "round " << round;
        if (actual != image) ++changed;
        // Nothing torn is left, but inside the bytes of a segment the image
        // held: nothing else can reach over what is appended next.
        if (const auto torn = ts::FindTornSegment(actual)) {
            EXPECT_TRUE(origins.InsideGivenSegment(*torn)) << "round " << round;
        }
        // Every segment the image held keeps its bytes.
        for (const auto &[begin, end] : origins.segments)
            EXPECT_NE(std::search(actual.begin(), actual.end(), image.begin() + static_cast<std::ptrdiff_t>(begin),
                                  image.begin() + static_cast<std::ptrdiff_t>(end)),
                      actual.end())
                << "round " << round;
    }
    EXPECT_GT(changed, 5000);
}

// A cut behind a segment can bring together bytes that make a whole head
// beginning inside it, so that it counts as a segment no longer; the heads
// inside its bytes are still its data and stay, so the segment keeps every
// byte. The image (found by fuzzing) is dense in tags whose codes are the
// tag's own bytes: its segments of the code 0x4728 at 29, 79 and 186 hold
// torn heads, and torn segments stand between them.
TEST(TaggedSegmentCore, ACutBehindASegmentLeavesItsBytes) {
    const Bytes image = {
        0x0A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x2B, 0x2C, 0x2D, 0x39, 0x3A, 0x3B, 0xAB, 0x94, 0x2A, 0x61,
        0xFF, 0xAB, 0x94, 0x70, 0x69, 0x0A, 0x62, 0x6A, 0x62, 0x61, 0x61, 0xAB, 0x94, 0x28, 0x47, 0x2E,
        0x00, 0xAB, 0x94, 0x28, 0x47, 0x62, 0xEB, 0x01, 0x00, 0x60, 0x80, 0xEB, 0xAB, 0x94, 0x70, 0x69,
        0x0A, 0x62, 0x62, 0x62, 0x61, 0x61, 0xAB, 0x94, 0x28, 0x57, 0x2E, 0x39, 0x3A, 0x3B, 0xAB, 0x94,
        0x2A, 0x61, 0xFF, 0xAB, 0x94, 0x70, 0x69, 0x0A, 0x62, 0x6A, 0x62, 0x61, 0x61, 0xAB, 0x94, 0x28,
        0x47, 0x2E, 0x00, 0xAB, 0x94, 0x28, 0x47, 0x62, 0xEB, 0x01, 0x00, 0x60, 0x80, 0xEB, 0xAB, 0x94,
        0x70, 0x69, 0x0A, 0x62, 0x62, 0x62, 0x61, 0x61, 0xAB, 0x94, 0x28, 0x57, 0x2E, 0x47, 0x62, 0xFF,
        0xEB, 0xAB, 0x94, 0x70, 0x69, 0x0A, 0x62, 0x6A, 0x62, 0x61, 0x61, 0xAB, 0x94, 0x28, 0x47, 0x2E,
        0x00, 0xAB, 0x94, 0x62, 0x62, 0x00, 0x62, 0xAB, 0x94, 0x28, 0x47, 0x2E, 0x00, 0xAB, 0x28, 0x47,
        0x62, 0x62, 0xA5, 0x9D, 0x9D, 0x9D, 0x9D, 0x0A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x6B, 0x2C, 0x00,
        0x28, 0x47, 0x2E, 0x00, 0xAB, 0x94, 0x28, 0x47, 0x62, 0xEB, 0x01, 0x00, 0x60, 0x80, 0xEB, 0xAB,
        0x94, 0x70, 0x69, 0x0A, 0x62, 0x62, 0x61, 0x61, 0xAB, 0x94, 0x28, 0x47, 0x2E, 0x00, 0xAB, 0x94,
        0x28, 0x47, 0x62, 0xFF, 0xEB, 0xAB, 0x94, 0x70, 0x69, 0x0A, 0x62, 0x6A, 0x62, 0x61, 0x61, 0xAB,
        0x94, 0x28, 0x47, 0x2E, 0x00, 0xAB, 0x94, 0x62, 0x62, 0x00, 0x62, 0xAB, 0x94, 0x28, 0x47, 0x2E,
        0x00, 0xAB, 0x28, 0x47, 0x62, 0x62, 0xA5, 0x9D, 0x9D, 0x9D, 0x9D, 0x0A, 0x00, 0x01, 0x02, 0x03,
        0x04, 0x6B, 0x2C, 0x2D, 0x39, 0x3A, 0x3B, 0xAB, 0x02, 0x08, 0x0B, 0xE3, 0x00, 0x00, 0x00,
    };
    ASSERT_EQ(image.size(), 255u);
    Bytes cut = image;
    cut.resize(static_cast<std::size_t>(ts::RemoveTornBytes(cut, 0x6000)));
    EXPECT_EQ(cut, ReferenceRemoveTorn(image, 0x6000));
    std::vector<std::size_t> segments;
    for (std::size_t at = 0; at < image.size(); ++at)
        if (SegmentAt(image, at, -1)) segments.push_back(at);
    ASSERT_EQ(segments, (std::vector<std::size_t>{29, 79, 186}));
    for (const std::size_t at : segments) {
        EXPECT_NE(std::search(cut.begin(), cut.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                              image.begin() + static_cast<std::ptrdiff_t>(EndAt(image, at))),
                  cut.end())
            << "the segment at " << at << " lost bytes";
    }
}

// A torn head may not hold an FF D9: that may be the picture's own end, and
// it keeps the heads in front of it from counting as torn, so cutting it
// would leave torn segments behind. The image (found by fuzzing) ends in
// 00 FF D9 00 behind the segment at 108, which reads as four bytes of a head
// of the code 0xFF00; the heads at 95 and 99 reach past the end and stand in
// front of that FF D9. Only the last 00, behind the FF D9, is a torn head.
TEST(TaggedSegmentCore, ATornHeadNeverTakesAnEndThatShieldsHeadsBeforeIt) {
    const Bytes image = {
        0xD9, 0x00, 0xFF, 0x29, 0xAB, 0x94, 0x00, 0xAB, 0x94, 0x0A, 0x00, 0xAB, 0x94, 0x28, 0x47, 0x0A,
        0x00, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x0A, 0x00, 0xAB, 0x94, 0x28, 0x47, 0x0A, 0x4E, 0x4E, 0x4E,
        0x4E, 0x4E, 0x0A, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x0A, 0x00, 0xAB, 0x94, 0x28, 0x47, 0x0A, 0x00,
        0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x0A, 0x00, 0xAB, 0x94, 0x94, 0x28, 0x47, 0x0A, 0x00, 0x4E, 0x4E,
        0x4E, 0x4E, 0x4E, 0x0A, 0x00, 0xAB, 0x94, 0x28, 0x47, 0x0A, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x0A,
        0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x0A, 0x00, 0xAB, 0x94, 0x28, 0x47, 0x0A, 0x00, 0x4E, 0x4E, 0x4E,
        0x94, 0x28, 0x47, 0xAB, 0x94, 0x28, 0x47, 0xAB, 0x94, 0x28, 0x47, 0x89, 0x00, 0x0E, 0x28, 0x00,
        0xAB, 0x94, 0x28, 0x47, 0xAB, 0xAB, 0xAB, 0x0A, 0x0A, 0x94, 0x20, 0x10, 0x00, 0x00, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xD9, 0x00,
    };
    ASSERT_EQ(image.size(), 154u);
    constexpr std::uint16_t code = 0xFF00;
    ASSERT_TRUE(SegmentAt(image, 108, -1));
    ASSERT_EQ(EndAt(image, 108), 150u);
    ASSERT_TRUE(HeadAt(image, 95, -1) && !WholeAt(image, 95, -1));
    ASSERT_TRUE(HeadAt(image, 99, -1) && !WholeAt(image, 99, -1));
    EXPECT_EQ(ts::FindTornSegment(image), std::nullopt);
    EXPECT_EQ(ts::TornHeadLength(image, code), 1);
    EXPECT_EQ(ReferenceTornHead(image, code), 1u);
    Bytes cut = image;
    cut.resize(static_cast<std::size_t>(ts::RemoveTornBytes(cut, code)));
    EXPECT_EQ(cut, Bytes(image.begin(), image.end() - 1));
    EXPECT_EQ(cut, ReferenceRemoveTorn(image, code));
    EXPECT_EQ(ts::FindTornSegment(cut), std::nullopt);
    EXPECT_TRUE(ts::HoldsTornBytes(image, code));
    EXPECT_FALSE(ts::HoldsTornBytes(cut, code));
    // Behind a long picture: the last kTailReach bytes say the same, and the
    // cut can be made in place.
    const Bytes picture = Filler(ts::kTailReach + 1000, 7);
    const Bytes file = Join({picture, image});
    EXPECT_TRUE(ts::HoldsTornBytes(Bytes(file.end() - ts::kTailReach, file.end()), code));
    EXPECT_EQ(ts::TornTailStart(file, code), std::optional<std::uint64_t>(file.size() - 1));
    Bytes fileCut = file;
    fileCut.resize(static_cast<std::size_t>(ts::RemoveTornBytes(fileCut, code)));
    EXPECT_EQ(fileCut, Join({picture, cut}));
}

// Only the last 32769 bytes can hold a torn head: a length field of at most
// 32767 from further back ends inside the image.
TEST(TaggedSegmentCore, TornHeadsAreFoundAsFarBackAsTheyCanReach) {
    const Bytes picture = Filler(100000, 9);
    const Bytes head = TaggedSegment(kCode, {}, 32767);  // the head alone: 8 bytes
    const Bytes reaches = Join({picture, head, Filler(32768 - 8, 2)});   // one byte short of whole
    const Bytes whole = Join({picture, head, Filler(32769 - 8, 2)});     // ends at the end
    ASSERT_EQ(ts::FindTornSegment(reaches), std::optional<std::uint32_t>(100000));
    EXPECT_EQ(ts::FindTornSegment(whole), std::nullopt);
    EXPECT_TRUE(ts::HoldsTornBytes(Bytes(reaches.end() - ts::kTailReach, reaches.end()), kCode));
    Bytes cut = reaches;
    cut.resize(static_cast<std::size_t>(ts::RemoveTornBytes(cut, kCode)));
    EXPECT_EQ(cut, picture);
    // Inside a segment's bytes, a head whose length runs past the end is
    // that segment's data, as far back as the segment can begin.
    const Bytes holding = Join({picture, TaggedSegment(kOther, Join({Filler(32740, 3), TaggedSegment(kCode, {}, 400),
                                                                       Filler(13, 4)}))});
    ASSERT_EQ(holding.size(), picture.size() + 32769);
    EXPECT_EQ(ts::FindTornSegment(holding), std::nullopt);
    EXPECT_FALSE(ts::HoldsTornBytes(Bytes(holding.end() - ts::kTailReach, holding.end()), kCode));
    cut = holding;
    cut.resize(static_cast<std::size_t>(ts::RemoveTornBytes(cut, kCode)));
    EXPECT_EQ(cut, holding);
}

// Torn heads: what an append of the code leaves when it ends after 1 to 7
// bytes of its head goes; anything that is not provably that stays.
TEST(TaggedSegmentCore, TornHeadLengthTakesOnlyWhatIsProvablyATornHead) {
    const Bytes picture = Join({Filler(300, 1), Bytes{0xFF, 0xD9}});
    const Bytes other = TaggedSegment(kOther, Text("whole"));
    const Bytes head = TaggedSegment(kCode, {}, 700);  // FF EB BC 02 AB 94 28 47
    for (std::size_t k = 1; k <= 7; ++k) {
        SCOPED_TRACE(k);
        const Bytes part(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(k));
        EXPECT_EQ(ts::TornHeadLength(Join({picture, part}), kCode), static_cast<int>(k));
        EXPECT_EQ(ts::TornHeadLength(Join({picture, other, part}), kCode), static_cast<int>(k));
        // Behind bytes of unknown origin (a trailer, a cut-short picture).
        EXPECT_EQ(ts::TornHeadLength(Join({Filler(300, 1), part}), kCode), 0);
        // A head of another code (a lone FF begins one of every code whose
        // low byte is FF), or the whole file.
        EXPECT_EQ(ts::TornHeadLength(Join({picture, part}), kOther), k == 1 ? 1 : 0);
        EXPECT_EQ(ts::TornHeadLength(part, kCode), 0);
    }
    struct Case {
        const char *what;
        Bytes image;
        std::uint16_t code;
        int expected;
    };
    const Case cases[] = {
        {"any length field of 6 to 32767", Join({picture, Bytes{0xFF, 0xEB, 0x06, 0x00}}), kCode, 4},
        {"the longest one", Join({picture, Bytes{0xFF, 0xEB, 0xFF, 0x7F, 0xAB}}), kCode, 5},
        {"any low byte alone", Join({picture, Bytes{0xFF, 0xEB, 0x00}}), kCode, 3},
        {"length field 5", Join({picture, Bytes{0xFF, 0xEB, 0x05, 0x00}}), kCode, 0},
        {"length field 32768", Join({picture, Bytes{0xFF, 0xEB, 0x00, 0x80, 0xAB}}), kCode, 0},
        {"not the tag", Join({picture, Bytes{0xFF, 0xEB, 0x10, 0x00, 0xAB, 0x95}}), kCode, 0},
        {"code bytes swapped", Join({picture, Bytes{0xEB, 0xFF}}), kCode, 0},
        // The end of the picture itself, whatever the code.
        {"FF D9 as the code's two bytes", Join({picture, Bytes{0xFF, 0xD9}}), 0xD9FF, 0},
        {"FF D9 ending a three-byte head", Join({picture, Bytes{0x12, 0xFF, 0xD9}}), 0xFF12, 0},
        {"the D9 of the end", picture, 0xFFD9, 0},
        // An FF D9 inside the tail (a picture's end with a byte behind it),
        // or one whose FF is the last byte of a segment in front of it.
        {"FF D9 inside a four-byte head", Join({picture, Bytes{0x12, 0xFF, 0xD9, 0x00}}), 0xFF12, 0},
        {"FF D9 inside a four-byte head behind a segment", Join({picture, other, Bytes{0x12, 0xFF, 0xD9, 0x00}}),
         0xFF12, 0},
        {"FF D9 from a segment's last byte on",
         Join({picture, TaggedSegment(kOther, Bytes{0x01, 0xFF}), Bytes{0xD9, 0x12}}), 0x12D9, 0},
        {"a byte behind the end alone", Join({picture, Bytes{0x00}}), 0xFF00, 1},
        // Bytes a whole head reaches into are its data.
        {"inside a segment's data",
         Join({picture, TaggedSegment(kOther, Join({Filler(5, 2), Bytes{0xFF, 0xD9, 0xFF}}))}), kCode, 0},
        // Behind a head that is no segment (a later whole head begins in it).
        {"behind no segment",
         Join({picture, TaggedSegment(kOther, Join({other, Filler(2, 3)})), Bytes{0xFF, 0xEB}}), kCode, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ts::TornHeadLength(c.image, c.code), c.expected);
        Bytes cut = c.image;
        cut.resize(static_cast<std::size_t>(ts::RemoveTornBytes(cut, c.code)));
        EXPECT_EQ(cut.size(), c.image.size() - static_cast<std::size_t>(c.expected));
    }
}

TEST(TaggedSegmentCore, SegmentHeadIsLittleEndian) {
    EXPECT_EQ(ts::SegmentHead(0x12EB, 0x1234),
              (std::array<std::uint8_t, 8>{0xEB, 0x12, 0x3A, 0x12, 0xAB, 0x94, 0x28, 0x47}));
}

// ---- Failure paths --------------------------------------------------------------

struct Scenario {
    const char *name;
    Bytes before;
    int offset;
    int truncate;
    std::vector<Fault> mustFail;  // faults that make the call fail at some point
};

const Bytes kData = Filler(300, 77);

std::vector<Scenario> Scenarios() {
    const Bytes picture = Filler(5000, 1);
    const Bytes old = TaggedSegment(kCode, Text("old data"));
    // Every path but the plain append writes a new file and replaces.
    const std::vector<Fault> replacing = {Fault::Open,       Fault::Alloc,    Fault::Lock,       Fault::Read,
                                          Fault::Create,     Fault::ShortWrite, Fault::Close,    Fault::Flush,
                                          Fault::Replace,    Fault::FileLock, Fault::Attributes, Fault::FlushFolder,
#ifndef _WIN32
                                          Fault::NewFileLock,  // a file system without locks: no new file is held
                                          Fault::NewFileLook,
#endif
    };
    return {
        {"Append", picture, -1, 0,
         {Fault::Open, Fault::Alloc, Fault::Lock, Fault::Read, Fault::ShortWrite, Fault::Close, Fault::Flush,
          Fault::FileLock}},
        {"AtEnd", Join({picture, TaggedSegment(kOther, Text("x")), old, Filler(3)}), 5009, 1, replacing},
        {"Rewrite", Join({picture, old, Filler(100, 2), old, Filler(50, 3)}), 5000, 0, replacing},
        // What an interrupted append leaves: a head whose length runs past
        // the end. Where no new file can be made, those torn bytes, the end
        // of the file alone, are cut in place and the append goes on.
        {"AppendOverATornSegment", Join({picture, TaggedSegment(kCode, Filler(20, 4), 300)}), -1, 0,
         [&] {
             std::vector<Fault> faults = replacing;
             std::erase(faults, Fault::Create);
             std::erase(faults, Fault::NewFileLock);
             std::erase(faults, Fault::NewFileLook);
             return faults;
         }()},
    };
}

class UpdateFaults : public testing::TestWithParam<Scenario> {
protected:
    void TearDown() override { faults::Reset(); }

    int Run(const std::filesystem::path &path) {
        const Scenario &s = GetParam();
        return UpdateJPEGFile(PathArg(path).c_str(), s.offset, s.truncate, kData.data(),
                              static_cast<int>(kData.size()), kCode);
    }
};

TEST_P(UpdateFaults, AFailureLeavesTheFileAsItWas) {
    const Scenario &s = GetParam();
    TempDir dir;
    const auto path = dir / "picture.jpg";
    WriteFile(path, s.before);
    ASSERT_EQ(Run(path), 1);
    const Bytes after = ReadFile(path);
    ASSERT_NE(after, s.before);

    for (int f = 0; f < static_cast<int>(Fault::Count); ++f) {
        const Fault fault = static_cast<Fault>(f);
        bool failed = false;
        for (int skip = 0; skip < 8; ++skip) {
            WriteFile(path, s.before);
            faults::Arm(fault, skip);
            const int result = Run(path);
            faults::Reset();
            const Bytes now = ReadFile(path);
            if (result == 1) {
                ASSERT_EQ(now, after) << "fault " << f << " skip " << skip;
            } else if (fault == Fault::FlushFolder) {
                // The one failure after the rename: the new file has the
                // name, but is not known to be on the device.
                ASSERT_EQ(result, 0);
                ASSERT_EQ(now, after) << "fault " << f << " skip " << skip;
                failed = true;
            } else {
                ASSERT_EQ(result, 0);
                ASSERT_EQ(now, s.before) << "fault " << f << " skip " << skip;
                failed = true;
            }
            ASSERT_EQ(FileNames(dir.path()), std::vector<std::string>{"picture.jpg"})
                << "fault " << f << " skip " << skip;
        }
        auto listed = [&](Fault f) { return std::find(s.mustFail.begin(), s.mustFail.end(), f) != s.mustFail.end(); };
        bool mustFail = listed(fault);
#ifndef _WIN32
        // Natively every block the update holds has an entry in the block table.
        if (fault == Fault::Table) mustFail = listed(Fault::Alloc);
#endif
        EXPECT_EQ(failed, mustFail) << "fault " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(TaggedSegment, UpdateFaults, testing::ValuesIn(Scenarios()),
                         [](const auto &info) { return std::string(info.param.name); });

// Names left behind by interrupted updates, or anything else under the
// names a new file tries, are passed over however many there are. Stale new
// files (regular files that nobody holds) go; folders and links under such
// names are left alone.
TEST(TaggedSegmentUpdate, NamesInTheWayArePassedOverAndStaleFilesRemoved) {
    TempDir dir;
    const auto path = dir / "picture.jpg";
    const Bytes before = Join({Filler(64), TaggedSegment(kCode, Text("old")), Filler(32)});
    WriteFile(path, before);
    std::vector<std::string> kept;
    for (int n = 0; n < 150; ++n) {
        const auto stale = std::filesystem::path(
            veska::platform::TemporaryNameBeside(veska::platform::PathFromHost(PathArg(path).c_str()), n));
        if (n % 3 == 0) {
            WriteFile(stale, Text("stale"));
            continue;
        }
        kept.push_back(stale.filename().string());
        if (n % 3 == 1) {
            std::filesystem::create_directory(stale);
        } else {
#ifdef _WIN32
            std::filesystem::create_directories(stale / "within");  // no file links on the Windows the library serves
#else
            std::filesystem::create_symlink(dir / "nowhere", stale);  // dangling
#endif
        }
    }
    ASSERT_EQ(UpdateJPEGFile(PathArg(path).c_str(), 64, 0, kData.data(), static_cast<int>(kData.size()), kCode),
              1);
    EXPECT_EQ(ReadFile(path), Join({Filler(64), Filler(32), TaggedSegment(kCode, kData)}));
    kept.push_back("picture.jpg");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(FileNames(dir.path()), kept);
}

TEST(TaggedSegmentUpdate, TemporaryNamesAreShortAndInTheSameFolder) {
    const auto p = [](const char *text) { return veska::platform::PathFromHost(text); };
    const veska::platform::Path folder = veska::platform::FolderOf(p("photos/holiday.jpg"));
    const veska::platform::Path name = veska::platform::TemporaryNameBeside(p("photos/holiday.jpg"), 0);
    EXPECT_EQ(name.substr(0, folder.size()), folder);
    const veska::platform::Path leaf = name.substr(folder.size());
    EXPECT_EQ(leaf.size(), 4 + 4 + 4u);
    EXPECT_TRUE(veska::platform::IsTemporaryLeaf(leaf));
    EXPECT_NE(veska::platform::TemporaryNameBeside(p("photos/holiday.jpg"), 1), name);
    EXPECT_EQ(veska::platform::LeafOf(veska::platform::TemporaryNameBeside(p("holiday.jpg"), 0)), leaf);
}

// ---- Kill points in the middle of an append ------------------------------------
//
// The append in place is one write; a kill or a power cut can end it after
// any number of its bytes. Each run below is this program started again as
// a child that makes one update and is ended by the fault switch; the parent
// then looks at the file as the next host finds it.

constexpr const char *kUpdateTask = "VESKA_SEGMENT_UPDATE";
// "<how> <n> <bytes> <offset> <truncate> <code> <data length> <file>": how is
// "before" (ended before its nth file-changing call) or "partway" (ended
// once the nth call has sent `bytes` bytes; -1: half of them).

Bytes DataOf(int code, int length) { return Filler(static_cast<std::size_t>(length), static_cast<std::uint8_t>(code >> 8)); }

const int kUpdateChild = [] {
    const char *task = std::getenv(kUpdateTask);
    if (task == nullptr) return 0;
    std::istringstream in(task);
    std::string how, file;
    int n = 0, offset = 0, truncate = 0, code = 0, length = 0;
    long long bytes = 0;
    in >> how >> n >> bytes >> offset >> truncate >> code >> length;
    std::getline(in >> std::ws, file);
    if (how == "before")
        faults::EndBefore(n);
    else if (bytes < 0)
        faults::EndHalfwayThrough(n);
    else
        faults::EndPartwayThrough(n, bytes);
    const Bytes data = DataOf(code, length);
    std::exit(UpdateJPEGFile(file.c_str(), offset, truncate, data.data(), length, code) == 1 ? 0 : 1);
}();

struct Call {
    int offset;
    int truncate;
    int code;
    int length;
};

// Writes `before` to the file and runs the call in a child ended as `how`,
// `n` and `bytes` say; its exit status. Leaves only the file in its folder.
int EndedCall(const std::filesystem::path &file, const Bytes &before, const Call &call, const std::string &how, int n,
              long long bytes) {
    WriteFile(file, before);
    std::ostringstream task;
    task << how << ' ' << n << ' ' << bytes << ' ' << call.offset << ' ' << call.truncate << ' ' << call.code << ' '
         << call.length << ' ' << PathArg(file);
    const int status = RunSelfAsChild(kUpdateTask, task.str());
    for (const auto &entry : std::filesystem::directory_iterator(file.parent_path()))
        if (entry.path().filename() != file.filename()) std::filesystem::remove_all(entry.path());
    return status;
}

// What the lookup reports for the code: offset and data, or -1.
struct Lookup {
    int offset = -1;
    int atEnd = 0;
    Bytes data;
};
Lookup Find(const Bytes &image, int code) {
    Lookup found;
    short length = 0;
    found.offset = FindMarkerPosition(image.data(), static_cast<int>(image.size()), code, &found.atEnd, &length);
    if (found.offset >= 0) {
        found.data.resize(static_cast<std::size_t>(length));
        short copied = 0;
        EXPECT_EQ(GetMarker(found.offset, image.data(), found.data.data(), &copied), 1);
    }
    return found;
}

// The update a host makes from what the lookup reports; its result.
int HostUpdate(const std::filesystem::path &file, int code, const Bytes &data) {
    const Lookup found = Find(ReadFile(file), code);
    return UpdateJPEGFile(PathArg(file).c_str(), found.offset, found.atEnd, data.data(), static_cast<int>(data.size()),
                          code);
}

// An append of one code ended halfway (or anywhere in its data), then an
// append of another code by another host: the torn segment goes first, so
// the lookup of the first code never returns bytes of the second code's
// segment, and the first code's next update never removes it.
TEST(TornAppends, ATornSegmentNeverSwallowsAnotherCodesSegment) {
    TempDir dir;
    const auto file = dir / "file";
    const Bytes picture = Join({Filler(6000, 7), Bytes{0xFF, 0xD9}});
    const Call first{-1, 0, kCode, 5000};
    const Bytes segment = TaggedSegment(kCode, DataOf(kCode, 5000));
    const Bytes otherData = DataOf(kOther, 2600);
    const Bytes other = TaggedSegment(kOther, otherData);
    for (long long bytes : {8LL, 9LL, -1LL, 5007LL}) {
        SCOPED_TRACE(bytes);
        ASSERT_EQ(EndedCall(file, picture, first, "partway", 1, bytes), faults::kEndedStatus);
        const std::size_t sent = bytes < 0 ? segment.size() / 2 : static_cast<std::size_t>(bytes);
        const Bytes torn = Join({picture, Bytes(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(sent))});
        ASSERT_EQ(ReadFile(file), torn);
        EXPECT_EQ(Find(torn, kCode).offset, -1);

        ASSERT_EQ(HostUpdate(file, kOther, otherData), 1);
        Bytes now = ReadFile(file);
        EXPECT_EQ(now, Join({picture, other}));
        EXPECT_EQ(Find(now, kCode).offset, -1);
        const Lookup found = Find(now, kOther);
        EXPECT_EQ(found.offset, static_cast<int>(picture.size()));
        EXPECT_EQ(found.data, otherData);

        const Bytes again = Text("the first code again");
        ASSERT_EQ(HostUpdate(file, kCode, again), 1);
        ASSERT_EQ(HostUpdate(file, kCode, again), 1);
        now = ReadFile(file);
        EXPECT_EQ(now, Join({picture, other, TaggedSegment(kCode, again)}));
        EXPECT_EQ(Find(now, kOther).data, otherData);
    }

    // The second host's update over the torn segment, itself ended at each
    // of its file-changing calls and halfway through each: the file is the
    // torn one or the mended one, never anything else.
    const Bytes torn = Join({picture, Bytes(segment.begin(), segment.begin() + 2504)});
    const Bytes mended = Join({picture, other});
    const Call second{-1, 0, kOther, 2600};
    for (const char *how : {"before", "partway"}) {
        SCOPED_TRACE(how);
        int n = 1;
        for (;; ++n) {
            ASSERT_LT(n, 50) << "no run got through";
            const int status = EndedCall(file, torn, second, how, n, -1);
            const Bytes now = ReadFile(file);
            if (status != faults::kEndedStatus) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(now, mended);
                break;
            }
            EXPECT_TRUE(now == torn || now == mended) << "ended at call " << n << ": " << now.size() << " bytes";
            EXPECT_EQ(Find(now, kCode).offset, -1);
        }
        EXPECT_GT(n, 3);  // create, write, flush, replace at least
    }
}

// An append ended after each byte of its head (and just before and just
// after it): the next update of the code, made from what the lookup
// reports, leaves the file with the picture (and whatever whole segments it
// held) and the new segment, and nothing of the torn head.
// An update behind an FF D9 with one byte after it and the end of a segment
// in front of it, which read together as four bytes of a head of the code:
// only the byte behind the FF D9 goes, on a short file (planned whole) and a
// long one (the last bytes planned, the rest streamed or cut in place), and
// the heads standing in front of the FF D9 stay.
TEST(TornAppends, AnUpdateKeepsAnEndThatWouldReadAsATornHead) {
    constexpr std::uint16_t code = 0xFF00;
    const Bytes segmentBefore = TaggedSegment(kOther, Text("another code's"));
    // Two heads whose lengths run past the end, then a segment, then 00 FF D9 00.
    const Bytes tail = Join({Bytes{0x00, 0xFF, 0x28, 0x47, 0xAB, 0x94, 0x28, 0x47},
                             TaggedSegment(0x0E00, Filler(12, 5)), Bytes{0x00, 0xFF, 0xD9, 0x00}});
    ASSERT_FALSE(WholeAt(tail, 0, -1));
    const Bytes data = Text("behind the end");
    TempDir dir;
    const auto file = dir / "file";
    for (const std::size_t pictureSize : {std::size_t{300}, std::size_t{9 * ts::kTailReach}}) {
        SCOPED_TRACE(pictureSize);
        const Bytes image = Join({Filler(pictureSize, 3), segmentBefore, tail});
        WriteFile(file, image);
        ASSERT_EQ(UpdateJPEGFile(PathArg(file).c_str(), -1, 0, data.data(), static_cast<int>(data.size()), code), 1);
        EXPECT_EQ(ReadFile(file), Join({Bytes(image.begin(), image.end() - 1), TaggedSegment(code, data)}));
    }
}

TEST(TornAppends, ATornHeadOfAnyLengthGoesWithTheNextUpdate) {
    TempDir dir;
    const auto file = dir / "file";
    const Bytes picture = Join({Filler(6000, 7), Bytes{0xFF, 0xD9}});
    const Bytes other = TaggedSegment(kOther, Text("another code's"));
    const Call append{-1, 0, kCode, 700};
    const Bytes segment = TaggedSegment(kCode, DataOf(kCode, 700));
    const Bytes next = Text("the next update");
    for (const Bytes &before : {picture, Join({picture, other})}) {
        for (long long bytes = 0; bytes <= 9; ++bytes) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes sent, " + std::to_string(before.size()) + " before");
            ASSERT_EQ(EndedCall(file, before, append, "partway", 1, bytes), faults::kEndedStatus);
            const Bytes now = ReadFile(file);
            ASSERT_EQ(now, Join({before, Bytes(segment.begin(), segment.begin() + bytes)}));
            EXPECT_EQ(Find(now, kCode).offset, -1);
            ASSERT_EQ(HostUpdate(file, kCode, next), 1);
            EXPECT_EQ(ReadFile(file), Join({before, TaggedSegment(kCode, next)}));
        }
    }
}

}  // namespace
