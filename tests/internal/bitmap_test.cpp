// The bitmap cores against the plain column walk, their plans on the edges
// of the sizes, and the exports' failure paths through the fault switch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bitmap/geometry.h"
#include "faults/faults.h"
#include "memory/blocks.h"
#include "internal/simd_levels.h"
#include "support/bitmap_support.h"
#include "support/page_edge.h"
#include "support/test_support.h"

namespace {

using namespace veska::test;
using veska::bitmap::PlanCut;
using veska::bitmap::PlanTurn;
using veska::bitmap::TurnPixels;
namespace faults = veska::platform::faults;
using faults::Fault;

// The reference: each target row is a source column, one pixel per step.
Bytes ColumnWalk(const Bytes &source, std::size_t ss, std::uint32_t w, std::uint32_t h,
                 std::uint32_t b, std::size_t ts) {
    Bytes target(ts * w, 0);
    for (std::uint32_t r = 0; r < w; ++r)
        for (std::uint32_t c = 0; c < h; ++c)
            std::memcpy(&target[r * ts + c * b], &source[c * ss + (w - 1 - r) * b], b);
    return target;
}

class TurnKernels : public AtEachLevel {};
VESKA_AT_EACH_LEVEL(TurnKernels);

TEST_P(TurnKernels, MatchesTheColumnWalkOnEveryShape) {
    // Small shapes on every remainder of the 8x8 blocks and of the groups of
    // four rows and four pixels, and shapes that cross the tiles and strips
    // of either bit count.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes;
    for (std::uint32_t w = 1; w <= 19; ++w)
        for (std::uint32_t h = 1; h <= 19; ++h) shapes.push_back({w, h});
    for (auto s : {std::pair<std::uint32_t, std::uint32_t>{257, 513}, {513, 257}, {1030, 9},
                   {9, 1030}, {600, 700}, {262, 1027}})
        shapes.push_back(s);
    const PageEdgeBuffer sourceEdge(1030 * 3 * 1030), targetEdge(1030 * 3 * 1030);
    std::mt19937 rng(11);
    for (std::uint32_t b : {1u, 3u})
        for (auto [w, h] : shapes) {
            const std::size_t ss = (w * b + 3) & ~3u, ts = (h * b + 3) & ~3u;
            // Exactly the pixel rows, before a page edge, so that a read
            // past them faults; padding bytes random. The target likewise,
            // filled with a value the turn never leaves behind by chance.
            Bytes source(ss * h);
            for (auto &x : source) x = static_cast<std::uint8_t>(rng());
            const auto from = sourceEdge.TailWith(source);
            const auto to = targetEdge.Tail(ts * w);
            std::fill(to.begin(), to.end(), 0xCD);
            TurnPixels(from.data(), ss, to.data(), ts, w, h, b);
            ASSERT_EQ(Bytes(to.begin(), to.end()), ColumnWalk(source, ss, w, h, b, ts))
                << b << " " << w << "x" << h;
        }
}

TEST_P(TurnKernels, MatchesTheColumnWalkFromEverySourceLineOffset) {
    // The 8-bit strips start from where the source's last column lies within
    // a 64-byte line, so the first strip is anything from 1 to 64 rows wide,
    // whole blocks or not: turn one picture from each of the 64 offsets. The
    // picture spans two strips after the first and runs with a part block.
    constexpr std::uint32_t w = 1100, h = 141;
    const std::size_t ss = (w + 3) & ~3u, ts = (h + 3) & ~3u;
    std::mt19937 rng(64);
    Bytes source(ss * h);
    for (auto &x : source) x = static_cast<std::uint8_t>(rng());
    const Bytes expected = ColumnWalk(source, ss, w, h, 1, ts);
    Bytes shifted(source.size() + 64), target(ts * w);
    for (std::size_t offset = 0; offset < 64; ++offset) {
        std::copy(source.begin(), source.end(), shifted.begin() + static_cast<std::ptrdiff_t>(offset));
        std::fill(target.begin(), target.end(), 0xCD);
        TurnPixels(shifted.data() + offset, ss, target.data(), ts, w, h, 1);
        ASSERT_EQ(target, expected) << "offset " << offset;
    }
}

Bytes Header(std::int32_t w, std::int32_t h, std::uint16_t bits) {
    Bytes b(40, 0);
    Put32(b, 4, static_cast<std::uint32_t>(w));
    Put32(b, 8, static_cast<std::uint32_t>(h));
    Put32(b, 12, 1u | (std::uint32_t{bits} << 16));  // biPlanes, biBitCount
    return b;
}

struct PlanCase {
    const char *what;
    std::int32_t width, height;
    std::uint16_t bits;
    std::uint64_t blockSize;  // what the block claims to hold
    bool accepted;
    std::uint64_t targetSize;
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.what; }

class TurnPlanTable : public ::testing::TestWithParam<PlanCase> {};

// Only the header is read: the rest of the span is never touched, so a
// span longer than the bytes behind it stands for a large block here.
TEST_P(TurnPlanTable, SizesInSixtyFourBits) {
    const PlanCase &c = GetParam();
    const Bytes header = Header(c.width, c.height, c.bits);
    const auto plan =
        PlanTurn(std::span<const std::uint8_t>(header.data(), static_cast<std::size_t>(c.blockSize)));
    ASSERT_EQ(plan.has_value(), c.accepted);
    if (plan) {
        EXPECT_EQ(plan->targetSize, c.targetSize);
    }
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Edges, TurnPlanTable,
    ::testing::Values(
        PlanCase{"exact 24-bit block", 3, 2, 24, 40 + 24, true, 40 + 24},
        PlanCase{"one byte short", 3, 2, 24, 40 + 23, false, 0},
        PlanCase{"8-bit table and rows exact", 5, 3, 8, 1064 + 24, true, 1064 + 20},
        PlanCase{"8-bit table only", 5, 0, 8, 1064, true, 1064},
        PlanCase{"8-bit table short", 0, 0, 8, 1063, false, 0},
        PlanCase{"1-bit: header and table", 100, 100, 1, 1064, true, 1064},
        PlanCase{"bit count 0 counts as a table", 4, 4, 0, 1064, true, 1064},
        PlanCase{"16 bits", 5, 3, 16, 40 + 36, true, 40 + 40},
        PlanCase{"largest bit count", 1, 1, 0xFFFF, 40 + 8192, true, 40 + 8192},
        PlanCase{"largest bit count, tall", 1, 0x7FFFFFFF, 0xFFFF, 40 + kGiB, false, 0},
        // Turned, one column of 2^30 rows becomes 2^30 rows of 4 bytes: 4 GiB.
        PlanCase{"result beyond a block", 0x40000000, 1, 8, 1064 + kGiB, false, 0},
        PlanCase{"result just inside a block", 0x1FFFFEF5, 1, 8, 1064 + 0x1FFFFEF8, true,
                 0x7FFFFFFC},
        PlanCase{"result one row too many", 0x1FFFFEF6, 1, 8, 1064 + 0x1FFFFEF8, false, 0},
        PlanCase{"width and height at their largest", 0x7FFFFFFF, 0x7FFFFFFF, 24, 2 * kGiB, false, 0},
        PlanCase{"no columns, any height", 0, 0x7FFFFFFF, 24, 40, true, 40},
        PlanCase{"negative width", -1, 1, 24, 1000, false, 0},
        PlanCase{"negative height", 1, INT32_MIN, 24, 1000, false, 0}));

struct RectCase {
    const char *what;
    std::int32_t width, height;
    veska::platform::Rect rect;
    bool accepted;
};

TEST(CutPlan, RectangleInsideTheBitmapOnly) {
    const RectCase cases[] = {
        {"whole", 13, 7, {0, 7, 13, 0}, true},
        {"corner pixel", 13, 7, {12, 7, 13, 6}, true},
        {"empty", 13, 7, {5, 3, 5, 2}, false},
        {"right past width", 13, 7, {0, 7, 14, 0}, false},
        {"top past height", 13, 7, {0, 8, 13, 0}, false},
        {"negative left", 13, 7, {-1, 7, 13, 0}, false},
        {"negative bottom", 13, 7, {0, 7, 13, -1}, false},
        {"inverted", 13, 7, {13, 0, 0, 7}, false},
        {"negative width", -13, 7, {0, 7, 1, 0}, false},
        {"negative height", 13, -7, {0, 1, 13, 0}, false},
        // A claimed pixel area beyond the largest block is refused, however
        // small the rectangle: no row address is formed from it.
        {"largest bitmap, one pixel", 0x7FFFFFFF, 0x7FFFFFFF, {0, 1, 1, 0}, false},
        {"pixel area one stride beyond a block", 1, 0x20000000, {0, 1, 1, 0}, false},
        {"pixel area just inside a block", 1, 0x1FFFFFFF, {0, 1, 1, 0}, true},
        {"result beyond a block", 0x7FFFFFFF, 4, {0, 4, 0x7FFFFFFF, 0}, false},
    };
    for (const RectCase &c : cases) {
        const Bytes header = Header(c.width, c.height, 24);
        EXPECT_EQ(PlanCut(header, c.rect).has_value(), c.accepted) << c.what;
    }
    EXPECT_FALSE(PlanCut(Header(13, 7, 8), veska::platform::Rect{0, 7, 13, 0}).has_value());
    EXPECT_FALSE(PlanCut(Header(13, 7, 32), veska::platform::Rect{0, 7, 13, 0}).has_value());
}

TEST(CutCore, RowsFromBottomUpwards) {
    const Bytes source = RandomPacked(21, 11, 24, 12, 0x99);
    const veska::platform::Rect rect{5, 9, 19, 2};
    const auto plan = PlanCut(source, rect);
    ASSERT_TRUE(plan);
    Bytes target(static_cast<std::size_t>(plan->targetSize), 0xCD);
    veska::bitmap::WriteCut(source, *plan, target);
    const std::size_t rowBytes = 3 * 14, stride = 44, sourceStride = 64;
    for (int y = 0; y < 7; ++y) {
        const auto from = source.begin() + 40 + (y + 2) * sourceStride + 15;
        const auto to = target.begin() + 40 + y * stride;
        EXPECT_TRUE(std::equal(from, from + rowBytes, to)) << y;
        EXPECT_EQ(Bytes(to + rowBytes, to + stride), Bytes(2, 0));
    }
}

// ---- Failure paths ------------------------------------------------------------

class BitmapFaults : public ::testing::Test {
protected:
    void TearDown() override { faults::Reset(); }
};

TEST_F(BitmapFaults, TurnFailsCleanlyWhenABlockCannotBeHadOrLocked) {
    const Bytes source = RandomPacked(9, 4, 24, 13);
    BlockGuard in(MakeBlock(source));
    faults::Arm(Fault::Lock);  // the source
    EXPECT_EQ(rotateright(in.get()), nullptr);
    faults::Arm(Fault::Alloc);  // the result
    EXPECT_EQ(rotateright(in.get()), nullptr);
    faults::Arm(Fault::Lock, 1);  // the result, after the source
    EXPECT_EQ(rotateright(in.get()), nullptr);
    faults::Reset();
    // The source was unlocked each time and is unchanged: it still turns.
    BlockGuard out(rotateright(in.get()));
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(BlockBytes(in.get()), source);
}

TEST_F(BitmapFaults, CutFailsCleanlyWhenTheBlockCannotBeHadOrLocked) {
    const Bytes source = RandomPacked(9, 4, 24, 14);
    const VESKA_RECT rect{1, 3, 8, 1};
    const auto *header = reinterpret_cast<const VESKA_BITMAPINFOHEADER *>(source.data());
    faults::Arm(Fault::Alloc);
    EXPECT_EQ(cut(header, &rect), nullptr);
    faults::Arm(Fault::Lock);
    EXPECT_EQ(cut(header, &rect), nullptr);
    faults::Reset();
    BlockGuard out(cut(header, &rect));
    EXPECT_NE(out.get(), nullptr);
}

}  // namespace
