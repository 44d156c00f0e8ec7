// rotateright and cut through the real library, held against ImageMagick's
// -rotate 90 and -crop of the same pictures (fixtures from make-bitmap).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "veska32.h"
#include "support/bitmap_support.h"
#include "support/test_support.h"

namespace {

using namespace veska::test;

// The turned bitmap of `source`, or nothing when rotateright refuses it.
Bytes Turn(const Bytes &source) {
    // rotateright takes a block handle, so the bytes are first put into a block of their own. Both
    // blocks sit in guards, which also covers the early return below.
    BlockGuard in(MakeBlock(source));
    BlockGuard out(rotateright(in.get()));
    // Empty can only mean a refusal here, since even a bitmap without pixels comes back with its
    // 40-byte header.
    if (out.get() == nullptr) return {};
    return BlockBytes(out.get());
}

// cut gets a plain pointer to the packed bytes and no length, so the rows the header promises must
// really follow it in `source`. The rectangle is a by-value copy, which gives cut an address that
// lasts for the call.
Bytes Cut(const Bytes &source, VESKA_RECT rect) {
    BlockGuard out(cut(reinterpret_cast<const VESKA_BITMAPINFOHEADER *>(source.data()), &rect));
    if (out.get() == nullptr) return {};
    return BlockBytes(out.get());
}

// The guard takes the block, so one that comes back against expectation is still owned by
// something.
bool IsNull(VESKA_HGLOBAL block) {
    BlockGuard guard(block);
    return block == nullptr;
}

// The header fields other than width, height and biSizeImage.
Bytes KeptFields(const Bytes &bitmap) {
    // Needs at least 40 bytes, so callers rule out an empty result first.
    Bytes kept(bitmap.begin(), bitmap.begin() + 40);
    // Width and height lie at offsets 4 to 11 and biSizeImage at 20 to 23. Zeroing them in both
    // bitmaps leaves a comparison that still notices a changed bit count, compression or colour
    // count.
    std::memset(kept.data() + 4, 0, 8);
    std::memset(kept.data() + 20, 0, 4);
    return kept;
}

// ---- Against the oracle ----------------------------------------------------

class TurnOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(TurnOracle, MatchesImageMagicksQuarterTurn) {
    const Bytes source = PackedFromFixture(GetParam() + ".bmp");
    const Bytes expected = PackedFromFixture(GetParam() + ".rot90.bmp");
    ASSERT_FALSE(source.empty());
    const BitmapHeader in = ReadHeader(source);
    const Bytes turned = Turn(source);
    ASSERT_FALSE(turned.empty());
    const BitmapHeader out = ReadHeader(turned);
    EXPECT_EQ(out.width, in.height);
    EXPECT_EQ(out.height, in.width);
    // The old height becomes the row length. For 13x7 at 24 bits, a row of 7 pixels takes 21
    // bytes, padded to 24, and 13 rows make 312.
    EXPECT_EQ(out.sizeImage, Stride(in.height, in.bitCount) * in.width);
    EXPECT_EQ(turned.size(), PixelOffset(in.bitCount) + out.sizeImage);
    EXPECT_EQ(KeptFields(turned), KeptFields(source));
    // The pixels of an 8-bit picture are indices, so the 256 entries of 4 bytes after the header
    // must come over in the same order.
    if (in.bitCount == 8) {
        EXPECT_TRUE(std::equal(source.begin() + 40, source.begin() + 1064, turned.begin() + 40));
    }
    // Padding is checked separately because the last comparison goes through ColoursOf and not
    // through the raw bytes.
    EXPECT_TRUE(PaddingIsZero(turned));
    EXPECT_EQ(ColoursOf(turned), ColoursOf(expected));
}

// Each name needs two fixtures, the picture and its .rot90 twin. The source heights set the
// padding of the turned rows: at 24 bits, height 9 gives 27 bytes and one of padding, 2 gives 6
// and two, 7 gives 21 and three.
INSTANTIATE_TEST_SUITE_P(Pictures, TurnOracle,
                         ::testing::Values("bitmap-24-13x7", "bitmap-24-1x1", "bitmap-24-3x2",
                                           "bitmap-24-301x203", "bitmap-24-64x9",
                                           "bitmap-24-2x517", "bitmap-8-13x7", "bitmap-8-9x5",
                                           "bitmap-8-301x203", "bitmap-8-17x523",
                                           "bitmap-8-1x29"));

struct CropCase {
    std::string picture;
    // Rows count upwards from the bottom of the picture, so top is the larger number. Right and
    // top are exclusive: {4, 6, 5, 1} is one column wide and five rows high.
    VESKA_RECT rect;
    std::string crop;
};

std::vector<CropCase> CropCases() {
    std::vector<CropCase> cases;
    std::ifstream list(Fixture("bitmap-crops.txt"));
    std::string line;
    // Each line becomes a case, a blank one too, so the list may hold complete entries only. A
    // list that cannot be opened gives no cases at all.
    while (std::getline(list, line)) {
        std::istringstream in(line);
        CropCase c;
        in >> c.picture >> c.rect.left >> c.rect.top >> c.rect.right >> c.rect.bottom >> c.crop;
        cases.push_back(c);
    }
    return cases;
}

TEST(CutOracle, MatchesImageMagicksCrops) {
    const auto cases = CropCases();
    // Without this floor a missing or shortened list would let the loop pass with little or
    // nothing compared.
    ASSERT_GE(cases.size(), 10u);
    for (const CropCase &c : cases) {
        SCOPED_TRACE(c.crop);
        const Bytes source = PackedFromFixture(c.picture);
        const Bytes expected = PackedFromFixture(c.crop);
        const Bytes result = Cut(source, c.rect);
        ASSERT_FALSE(result.empty());
        const BitmapHeader out = ReadHeader(result);
        EXPECT_EQ(out.width, c.rect.right - c.rect.left);
        EXPECT_EQ(out.height, c.rect.top - c.rect.bottom);
        EXPECT_EQ(out.sizeImage, Stride(out.width, 24) * out.height);
        // Cuts are 24-bit only, so no colour table stands between the header and the pixels.
        EXPECT_EQ(result.size(), 40 + out.sizeImage);
        EXPECT_EQ(KeptFields(result), KeptFields(source));
        EXPECT_TRUE(PaddingIsZero(result));
        EXPECT_EQ(ColoursOf(result), ColoursOf(expected));
    }
}

// ---- Turns ------------------------------------------------------------------

TEST(Turn, FourTurnsGiveTheOriginalBytes) {
    std::vector<Bytes> sources = {PackedFromFixture("bitmap-24-301x203.bmp"),
                                  PackedFromFixture("bitmap-8-17x523.bmp")};
    // Single rows, single columns and odd sizes, each in both depths. The seed comes from the
    // size, for example 3002 for 3x2.
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {7, 5}, {1, 33}, {33, 1}, {129, 67}, {260, 517}})
        for (int bits : {8, 24}) sources.push_back(RandomPacked(w, h, bits, w * 1000 + h));
    for (const Bytes &source : sources) {
        const BitmapHeader h = ReadHeader(source);
        SCOPED_TRACE(testing::Message() << h.bitCount << " bits, " << h.width << "x" << h.height);
        // A turn writes zeros as padding, so a source with other padding could not come back byte
        // for byte.
        ASSERT_TRUE(PaddingIsZero(source));
        Bytes b = source;
        // Width and height swap each time: 3x2 becomes 2x3 and is 3x2 again after the second turn,
        // but upside down until the fourth.
        for (int i = 0; i < 4; ++i) b = Turn(b);
        EXPECT_EQ(b, source);
    }
}

TEST(Turn, SmallestTwentyFourBitCase) {
    // 3 wide, 2 high: 2 wide, 3 high, stride 6 rounded up to 8.
    Bytes source = RandomPacked(3, 2, 24, 1);
    const Bytes turned = Turn(source);
    ASSERT_EQ(turned.size(), 40u + 24u);
    EXPECT_EQ(ReadHeader(turned).sizeImage, 24u);
    // First stored row: source (row 0, column 2), then (row 1, column 2).
    const Bytes firstRow(turned.begin() + 40, turned.begin() + 48);
    // Stored row 0 is the bottom one, and a clockwise turn puts the right-hand column there, read
    // from the bottom up. Source rows are 9 bytes padded to 12, so column 2 starts at 6 in the
    // first row and at 12 + 6 in the second. The two zeros fill 6 bytes up to 8.
    const Bytes expected = {source[40 + 6], source[40 + 7], source[40 + 8], source[40 + 12 + 6],
                            source[40 + 12 + 7], source[40 + 12 + 8], 0, 0};
    EXPECT_EQ(firstRow, expected);
}

TEST(Turn, SourceBlockStaysUnchangedAndValid) {
    const Bytes source = RandomPacked(31, 17, 24, 3, 0xEE);
    BlockGuard in(MakeBlock(source));
    // The second pass turns the same block again, which would fail if the first had freed or
    // altered it.
    for (int i = 0; i < 2; ++i) {
        BlockGuard out(rotateright(in.get()));
        ASSERT_NE(out.get(), nullptr);
        EXPECT_TRUE(PaddingIsZero(BlockBytes(out.get())));
    }
    EXPECT_EQ(BlockBytes(in.get()), source);
}

struct ShapeCase {
    const char *what;
    std::int32_t width, height;
    int bitCount;
    std::uint32_t sizeImage;  // of the result
    std::size_t blockSize;    // of the result
};

// GoogleTest finds this by argument type and prints the description in place of the raw bytes of
// the struct.
void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.what; }

class TurnShape : public ::testing::TestWithParam<ShapeCase> {};

// Bit counts other than 8 and 24 get the swapped header and the colour table
// (1 and 4 bits, no pixels) or a zeroed pixel area (16 and 32 bits).
TEST_P(TurnShape, HeaderTableAndPixelArea) {
    const ShapeCase &c = GetParam();
    Bytes source = RandomPacked(c.width, c.height, c.bitCount, 9);
    const Bytes turned = Turn(source);
    // Has to stop the test on a mismatch, because the comparisons below read up to the expected
    // size.
    ASSERT_EQ(turned.size(), c.blockSize);
    const BitmapHeader out = ReadHeader(turned);
    EXPECT_EQ(out.width, c.height);
    EXPECT_EQ(out.height, c.width);
    EXPECT_EQ(out.sizeImage, c.sizeImage);
    EXPECT_EQ(KeptFields(turned), KeptFields(source));
    // Up to 8 bits the table takes 1024 bytes whatever the depth, so pixels would start at 1064.
    // Without a table the range compared next is empty.
    const std::size_t fixed = c.bitCount <= 8 ? 1064 : 40;
    EXPECT_TRUE(std::equal(source.begin() + 40, source.begin() + fixed, turned.begin() + 40));
    // At 1 and 4 bits the block ends at `fixed` and the loop has nothing to visit. At 16 and 32
    // bits it covers the whole pixel area.
    if (c.bitCount != 8 && c.bitCount != 24) {
        for (std::size_t i = fixed; i < turned.size(); ++i) ASSERT_EQ(turned[i], 0) << i;
    }
}

// The sizes follow from the turned shape. 5x3 becomes 3 wide and 5 high: at 16 bits a row is 6
// bytes padded to 8, giving 40, and at 32 bits it is 12, giving 60. With no rows or no columns
// only the header and any table remain.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TurnShape,
    ::testing::Values(ShapeCase{"one 24-bit pixel", 1, 1, 24, 4, 44},
                      ShapeCase{"24 bits, no columns", 0, 5, 24, 0, 40},
                      ShapeCase{"24 bits, no rows", 5, 0, 24, 0, 40},
                      ShapeCase{"8 bits, no columns", 0, 5, 8, 0, 1064},
                      ShapeCase{"8 bits, no rows", 7, 0, 8, 0, 1064},
                      ShapeCase{"1 bit: header and table", 9, 5, 1, 0, 1064},
                      ShapeCase{"4 bits: header and table", 9, 5, 4, 0, 1064},
                      ShapeCase{"16 bits: zeroed area", 5, 3, 16, 8 * 5, 40 + 40},
                      ShapeCase{"32 bits: zeroed area", 5, 3, 32, 12 * 5, 40 + 60}));

TEST(Turn, ShortColourTablesFromImageMagickAreWidened) {
    // ImageMagick writes 16 and 2 colour entries; packed, the table is 1024
    // bytes and comes back unchanged, with no pixels.
    for (const char *name : {"bitmap-4-9x5.bmp", "bitmap-1-9x5.bmp"}) {
        SCOPED_TRACE(name);
        const Bytes source = PackedFromFixture(name);
        const Bytes turned = Turn(source);
        ASSERT_EQ(turned.size(), 1064u);
        EXPECT_TRUE(std::equal(source.begin() + 40, source.begin() + 1064, turned.begin() + 40));
        EXPECT_EQ(ReadHeader(turned).width, 5);
        EXPECT_EQ(ReadHeader(turned).height, 9);
    }
}

// ---- Refused turns ------------------------------------------------------------

Bytes WithField(Bytes b, std::size_t at, std::int32_t value) {
    // Offset 4 is the width and 8 the height. `b` is a copy, so calls can be nested and the good
    // bitmap stays usable.
    Put32(b, at, static_cast<std::uint32_t>(value));
    return b;
}

TEST(Turn, RefusesWhatItCannotTurn) {
    EXPECT_TRUE(IsNull(rotateright(nullptr)));
    const Bytes good = RandomPacked(7, 5, 24, 4);
    const Bytes good8 = RandomPacked(7, 5, 8, 4);
    // The good blocks are 40 + 5 * 24 = 160 bytes and 1064 + 5 * 8 = 1104 bytes. The byte missing
    // from a last row is only padding, so a block must hold full strides and not just the pixels.
    // With the largest sizes, the byte count no longer fits 32 bits.
    struct Refused {
        const char *what;
        Bytes block;
    } cases[] = {
        {"negative width", WithField(good, 4, -7)},
        {"negative height (top-down)", WithField(good, 8, -5)},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 39)},
        {"colour table cut short", Bytes(good8.begin(), good8.begin() + 1063)},
        {"last row one byte short", Bytes(good.begin(), good.end() - 1)},
        {"8-bit last row one byte short", Bytes(good8.begin(), good8.end() - 1)},
        {"rows far beyond the block", WithField(good, 8, 0x7FFFFFFF)},
        {"both sizes at their largest", WithField(WithField(good, 4, 0x7FFFFFFF), 8, 0x7FFFFFFF)},
    };
    for (const Refused &c : cases) EXPECT_TRUE(Turn(c.block).empty()) << c.what;
    // A block larger than the bitmap is fine.
    Bytes longer = good;
    // Neither the size nor the bytes of the result may depend on what follows the last row.
    longer.resize(good.size() + 100, 0xAA);
    EXPECT_EQ(Turn(longer), Turn(good));
}

// ---- Cuts ---------------------------------------------------------------------

TEST(Cut, WholeBitmapGivesIdenticalPixels) {
    const Bytes source = RandomPacked(13, 7, 24, 5);
    const Bytes result = Cut(source, VESKA_RECT{0, 7, 13, 0});
    // The whole block can be compared, header included, because the source's padding is zero
    // already.
    EXPECT_EQ(result, source);
}

TEST(Cut, OnePixelWideRowsHaveAFourByteStride) {
    const Bytes source = RandomPacked(13, 7, 24, 6, 0x55);
    const Bytes result = Cut(source, VESKA_RECT{4, 6, 5, 1});
    ASSERT_EQ(result.size(), 40u + 4 * 5);
    for (int y = 0; y < 5; ++y) {
        // Source rows are 39 bytes padded to 40. The `+ 1` is the rectangle's bottom and 12 is
        // column 4 at 3 bytes a pixel, so y = 0 reads from 92 and lands at 40.
        const std::size_t from = 40 + (y + 1) * 40 + 12, to = 40 + 4 * y;
        EXPECT_EQ(Bytes(result.begin() + to, result.begin() + to + 4),
                  (Bytes{source[from], source[from + 1], source[from + 2], 0}));
    }
}

TEST(Cut, RefusesWhatItCannotCut) {
    const Bytes source = RandomPacked(13, 7, 24, 7);
    // Valid for a 13x7 picture, so the refusals below come from the null pointer or the bit count
    // alone.
    const VESKA_RECT whole{0, 7, 13, 0};
    EXPECT_TRUE(IsNull(cut(nullptr, &whole)));
    EXPECT_TRUE(IsNull(cut(reinterpret_cast<const VESKA_BITMAPINFOHEADER *>(source.data()), nullptr)));
    for (int bits : {1, 4, 8, 16, 32}) {
        const Bytes other = RandomPacked(13, 7, bits, 8);
        EXPECT_TRUE(Cut(other, whole).empty()) << bits << " bits";
    }
    // Fields run left, top, right, bottom. In the last case right minus left wraps in 32 bits to
    // INT32_MAX and looks like a valid width, so the edges have to be compared as they are.
    struct Refused {
        const char *what;
        VESKA_RECT rect;
    } rects[] = {
        {"empty width", {3, 5, 3, 1}},        {"empty height", {3, 5, 6, 5}},
        {"inverted columns", {6, 5, 3, 1}},   {"inverted rows", {3, 1, 6, 5}},
        {"left below zero", {-1, 5, 6, 1}},   {"bottom below zero", {3, 5, 6, -1}},
        {"right past the width", {3, 5, 14, 1}}, {"top past the height", {3, 8, 6, 1}},
        {"all at the extremes", {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN}},
        {"wrapping width", {1, 5, INT32_MIN, 1}},
    };
    for (const Refused &c : rects) EXPECT_TRUE(Cut(source, c.rect).empty()) << c.what;
    // A negative width or height in the header refuses every rectangle.
    EXPECT_TRUE(Cut(WithField(source, 4, -13), VESKA_RECT{0, 7, 1, 0}).empty());
    EXPECT_TRUE(Cut(WithField(source, 8, -7), VESKA_RECT{0, 1, 13, 0}).empty());
    // The edges themselves are inside.
    EXPECT_FALSE(Cut(source, VESKA_RECT{12, 7, 13, 6}).empty());
}

// A header claiming more pixel rows than any block holds is refused before
// a row is addressed: only the 40-byte header exists here.
TEST(Cut, RefusesAHeaderClaimingMoreThanABlock) {
    Bytes header = RandomPacked(1, 1, 24, 9);
    // Drops the one stored row, 44 bytes down to 40, so any pixel read would leave the buffer.
    header.resize(40);
    header = WithField(WithField(header, 4, 0x7FFFFFFF), 8, 0x7FFFFFFF);
    const auto *info = reinterpret_cast<const VESKA_BITMAPINFOHEADER *>(header.data());
    // Both rectangles are one pixel in size and lie inside the claimed picture, at its first and
    // its last pixel. The refusal must therefore come from the claimed size and not from the
    // edges.
    for (const VESKA_RECT &rect : {VESKA_RECT{0, 1, 1, 0}, VESKA_RECT{0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFE}}) {
        EXPECT_TRUE(IsNull(cut(info, &rect)));
    }
}

}  // namespace
