// The rewrite of a large file in the middle goes over most of the file as it
// reads it and plans only the bytes around the segments it cuts and the
// file's last bytes. What it writes must be, byte for byte, what the plan of
// the whole image makes of it (PlanRewrite over all of it, then the new
// segment), wherever the segments and heads lie against the parts it streams:
// near the start, far in front of the offset, at the edges of its read
// buffer and of the last bytes it plans, in a chain of segments that runs to
// the end, behind torn bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "veska32.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"
#include "taggedsegment/segment.h"

namespace {

using namespace veska::test;
namespace ts = veska::taggedsegment;

constexpr std::uint16_t kCode = 0xEBFF;
constexpr std::uint16_t kOther = 0xECFF;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSegmentSize = 4000 + 8;  // of the old segments below
// The last bytes the rewrite plans in memory, whatever lies in front of them.
constexpr std::size_t kLast = 8 * ts::kTailReach;

// What the whole image's plan makes of the file, with the new segment.
Bytes Planned(Bytes image, int offset, const Bytes &data) {
    const auto pieces = ts::PlanRewrite(image, offset, false, kCode);
    if (!pieces) return {};
    Bytes out;
    for (const ts::Piece &piece : *pieces) out.insert(out.end(), image.begin() + piece.begin, image.begin() + piece.end);
    const auto head = ts::SegmentHead(kCode, static_cast<std::int32_t>(data.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Filler bytes of `size` with `parts` laid over them at their offsets.
struct Part {
    std::size_t at;
    Bytes bytes;
};
Bytes Image(std::size_t size, std::uint8_t seed, const std::vector<Part> &parts) {
    Bytes image = Filler(size, seed);
    for (const Part &part : parts) std::copy(part.bytes.begin(), part.bytes.end(), image.begin() + part.at);
    return image;
}

Bytes Old(std::uint16_t code = kCode, std::uint8_t seed = 9) { return TaggedSegment(code, Filler(4000, seed)); }

// A run of `count` segments of `code`, back to back.
Bytes Chain(std::uint16_t code, int count, std::size_t dataLength) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const Bytes s = TaggedSegment(code, Filler(dataLength, static_cast<std::uint8_t>(i)));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

TEST(TaggedSegmentRewrite, AStreamedRewriteWritesWhatTheWholePlanMakes) {
    const Bytes data = Filler(1000, 42);
    const std::size_t size = 6 * kMiB;
    // What an interrupted append leaves: a head whose length runs past the end.
    const Bytes torn = TaggedSegment(kCode, Filler(20, 4), 300);
    struct Case {
        const char *what;
        Bytes image;
        std::size_t offset;
    };
    const std::vector<Case> cases = {
        {"in the middle, another of the code at the end",
         Image(size, 1, {{size / 2, Old()}, {size - kSegmentSize, Old()}}), size / 2},
        {"in the middle, nothing else of the code", Image(size, 2, {{size / 2, Old()}}), size / 2},
        {"near the start", Image(size, 3, {{100, Old()}, {size - kSegmentSize, Old()}}), 100},
        {"at the start", Image(size, 3, {{0, Old()}}), 0},
        {"another of the code far in front of it",
         Image(size, 4, {{kMiB / 3, Old()}, {4 * kMiB, Old()}}), 4 * kMiB},
        {"the first head of the code just behind a read buffer's edge",
         Image(size, 5, {{kMiB + 3, Old()}, {3 * kMiB, Old()}}), 3 * kMiB},
        {"the first head of the code across a read buffer's edge",
         Image(size, 5, {{kMiB - 3, Old()}, {3 * kMiB, Old()}}), 3 * kMiB},
        {"a head of the code that is no segment in front of it",
         Image(size, 6, {{kMiB, TaggedSegment(kCode, Filler(10, 1), 3000)}, {kMiB + 100, Old(kOther)}, {4 * kMiB, Old()}}),
         4 * kMiB},
        {"where another code's head reaches over it",
         Image(size, 7, {{3 * kMiB - 8, TaggedSegment(kOther, Filler(8000, 2))}, {3 * kMiB + 1000, Old()}}),
         3 * kMiB + 1000},
        {"another of the code between it and the end",
         Image(size, 8, {{2 * kMiB, Old()}, {4 * kMiB, Old()}, {size - kSegmentSize, Old()}}), 2 * kMiB},
        // The part streamed behind the first part's gap reads 1 MiB at a
        // time: the next head of the code just behind such a read.
        {"another of the code just behind a read buffer's edge after the first",
         Image(size, 33, {{2 * kMiB, Old()}, {2 * kMiB + 8 + 2 * 32769 + kMiB + 100, Old()}}), 2 * kMiB},
        {"another of the code just inside the last bytes planned",
         Image(size, 9, {{2 * kMiB, Old()}, {size - kLast + 12000, Old()}}), 2 * kMiB},
        {"another of the code just in front of the last bytes planned",
         Image(size, 9, {{2 * kMiB, Old()}, {size - kLast - 12000, Old()}}), 2 * kMiB},
        {"a chain of other segments from behind it to the end",
         Join({Image(3 * kMiB, 10, {{kMiB, Old()}}), Chain(kOther, 300, 10000)}), kMiB},
        {"a chain of other segments right behind it to the end",
         Join({Filler(kMiB, 16), Old(), Chain(kOther, 400, 10000)}), kMiB},
        {"segments of both codes in a chain behind it to the end",
         Join({Filler(2 * kMiB, 17), Old(), Chain(kOther, 100, 10000), Chain(kCode, 3, 100), Chain(kOther, 100, 10000)}),
         2 * kMiB},
        {"another of the code a little behind it",
         Image(size, 18, {{2 * kMiB, Old()}, {2 * kMiB + 60000, Old()}}), 2 * kMiB},
        {"a long one of the code right behind it",
         Image(size, 26, {{2 * kMiB, Old()}, {2 * kMiB + 4108, TaggedSegment(kCode, Filler(30000, 27))}}), 2 * kMiB},
        {"another of the code in front of it, less than the gap between",
         Image(size, 19, {{2 * kMiB - 60000, Old()}, {2 * kMiB, Old()}}), 2 * kMiB},
        // The second segment holds a whole head in its data: it is one only
        // because the chain behind it lands at the end.
        {"a segment of the code whose data holds a head, behind it a chain to the end",
         Join({Filler(2 * kMiB, 20), Old(), Filler(10000, 21),
               TaggedSegment(kCode, Join({Filler(100, 22), TaggedSegment(kOther, Filler(10, 23)), Filler(100, 24)})),
               Chain(kOther, 400, 10000)}),
         2 * kMiB},
        {"in a chain to the end, behind a segment of the code whose data holds a head",
         [] {
             const Bytes inner =
                 TaggedSegment(kCode, Join({Filler(100, 22), TaggedSegment(kOther, Filler(10, 23)), Filler(100, 24)}));
             return Join({Filler(2 * kMiB, 25), inner, Chain(kOther, 20, 10000), Old(), Chain(kOther, 300, 10000)});
         }(),
         2 * kMiB + 226 + 20 * 10008},
        // Another code's head in front of the last bytes planned reaches
        // over a head of the code in them and lands at the end through a
        // chain: that head is its data.
        {"a head of the code inside another's that begins in front of the last bytes planned",
         [] {
             const Bytes inside = Join({Filler(1092, 28), Old(), Filler(30000 - 1092 - kSegmentSize, 29)});
             Bytes image = Join({Image(2 * kMiB + 100000, 30, {{2 * kMiB, Old()}}), TaggedSegment(kOther, inside)});
             const std::size_t size = image.size() - inside.size() - 8 + kLast + 100;
             while (image.size() + 10008 + 8 <= size) image = Join({image, TaggedSegment(kOther, Filler(10000, 31))});
             return Join({image, TaggedSegment(kOther, Filler(size - image.size() - 8, 32))});
         }(),
         2 * kMiB},
        {"a chain of other segments in front of it",
         Join({Filler(kMiB, 11), Chain(kOther, 100, 10000), Old(), Filler(2 * kMiB, 12)}),
         kMiB + 100 * 10008},
        {"torn bytes at the end", Join({Image(size, 13, {{size / 2, Old()}}), torn}), size / 2},
        {"a segment of the code at the end behind torn bytes",
         Join({Image(size, 14, {{size / 2, Old()}}), torn, Old()}), size / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes expected = Planned(c.image, static_cast<int>(c.offset), data);
        ASSERT_FALSE(expected.empty()) << "the plan refuses the offset";
        TempDir dir;
        const auto file = dir / "large.jpg";
        WriteFile(file, c.image);
        ASSERT_EQ(UpdateJPEGFile(PathArg(file).c_str(), static_cast<int>(c.offset), 0, data.data(),
                                 static_cast<int>(data.size()), kCode),
                  1);
        const Bytes after = ReadFile(file);
        ASSERT_EQ(after.size(), expected.size());
        EXPECT_TRUE(after == expected) << "first difference at "
                                       << std::mismatch(after.begin(), after.end(), expected.begin()).first -
                                              after.begin();
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"large.jpg"});
    }
}

// An offset where the file holds no segment of the code is refused, and the
// file stays as it was, however far into the file it lies.
TEST(TaggedSegmentRewrite, AStaleOffsetInALargeFileChangesNothing) {
    const std::size_t size = 4 * kMiB;
    const Bytes image = Image(size, 15, {{kMiB, Old()}, {3 * kMiB, Old(kOther)}});
    const Bytes data = Text("new");
    struct Case {
        const char *what;
        std::size_t offset;
    };
    for (const Case &c : std::vector<Case>{{"plain bytes", 2 * kMiB},
                                           {"another code's segment", 3 * kMiB},
                                           {"inside the segment", kMiB + 8},
                                           {"the last bytes", size - 4}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "large.jpg";
        WriteFile(file, image);
        errno = 0;
        EXPECT_EQ(UpdateJPEGFile(PathArg(file).c_str(), static_cast<int>(c.offset), 0, data.data(),
                                 static_cast<int>(data.size()), kCode),
                  0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(ReadFile(file) == image);
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"large.jpg"});
    }
}

}  // namespace
