// Tagged segments through the exported interface: lookup and copy-out in a
// file image, and the update of real JPEG files on disk (encoded by cjpeg,
// checked byte for byte and decoded again by djpeg).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "veska32.h"
#include "support/taggedsegment_support.h"
#include "support/test_support.h"

namespace {

using namespace veska::test;

constexpr std::uint16_t kCode = 0xEBFF;   // bytes FF EB
constexpr std::uint16_t kOther = 0xECFF;  // bytes FF EC

// ---- Lookup ------------------------------------------------------------------

struct LookupCase {
    const char *name;
    Bytes image;
    int code;
    int offset;       // expected, -1 for none
    int atEnd;        // expected when found
    Bytes data;       // expected when found
};

std::vector<LookupCase> LookupCases() {
    const Bytes head = Filler(10);
    const Bytes seg = TaggedSegment(kCode, Text("hello"));
    return {
        {"Empty", {}, kCode, -1, 0, {}},
        {"SevenBytesNeverHoldOne", Bytes(seg.begin(), seg.begin() + 7), kCode, -1, 0, {}},
        {"OtherCodeOnly", Join({head, TaggedSegment(kOther, Text("x"))}), kCode, -1, 0, {}},
        {"EmptySegmentAtVeryEnd", Join({head, TaggedSegment(kCode, {})}), kCode, 10, 1, {}},
        {"FollowedByFourBytesIsAtEnd", Join({head, seg, Filler(4, 1)}), kCode, 10, 1, Text("hello")},
        {"FollowedByFiveBytesIsNot", Join({head, seg, Filler(5, 1)}), kCode, 10, 0, Text("hello")},
        {"AtOddOffset", Join({Filler(3), seg}), kCode, 3, 1, Text("hello")},
        {"FirstOfTwoWithTheCode", Join({head, seg, TaggedSegment(kCode, Text("later"))}), kCode, 10, 0,
         Text("hello")},
        {"OtherCodeBeforeIsPassed", Join({TaggedSegment(kOther, Text("no")), seg}), kCode, 10, 1, Text("hello")},
        {"WrongTagIsSkipped",
         Join({Bytes{0xFF, 0xEB, 11, 0, 0xAB, 0x94, 0x28, 0x48, 1, 2, 3}, seg}), kCode, 11, 1, Text("hello")},
        // The code is matched in stored order: FF EB, not EB FF.
        {"CodeBytesSwappedIsNoMatch", TaggedSegment(0xFFEB, Text("hello")), kCode, -1, 0, {}},
        {"OnlyLow16BitsOfCodeCount", Join({head, seg}), 0x7A5B0000 | kCode, 10, 1, Text("hello")},
        // Matches that are not whole segments are skipped; the search goes on.
        {"LengthFiveIsSkipped", Join({TaggedSegment(kCode, {}, 5), Filler(3), seg}), kCode, 11, 1,
         Text("hello")},
        {"NegativeLengthIsSkipped", Join({TaggedSegment(kCode, Text("abc"), -2), seg}), kCode, 11, 1,
         Text("hello")},
        {"LengthPastTheEndIsNoSegment", Join({head, TaggedSegment(kCode, Text("hello"), 12)}), kCode, -1, 0, {}},
        {"CutShortOneHidesNothingInside",
         Join({TaggedSegment(kCode, Text("ab"), 200), seg}), kCode, 10, 1, Text("hello")},
        {"LargestData", TaggedSegment(kCode, Filler(32761)), kCode, 0, 1, Filler(32761)},
    };
}

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ReportsTheFirstWholeSegmentAndCopiesItsData) {
    const LookupCase &c = GetParam();
    int atEnd = 77;
    short dataLength = 77;
    const int offset = FindMarkerPosition(c.image.data(), static_cast<int>(c.image.size()), c.code, &atEnd,
                                          &dataLength);
    ASSERT_EQ(offset, c.offset);
    if (offset < 0) {
        EXPECT_EQ(atEnd, 77);
        EXPECT_EQ(dataLength, 77);
        return;
    }
    EXPECT_EQ(atEnd, c.atEnd);
    ASSERT_EQ(dataLength, static_cast<short>(c.data.size()));
    // A destination of exactly the reported size (plus a guard byte that
    // must stay as it was).
    Bytes destination(c.data.size() + 1, 0x5A);
    short copied = 77;
    EXPECT_EQ(GetMarker(offset, c.image.data(), destination.data(), &copied), 1);
    EXPECT_EQ(copied, dataLength);
    EXPECT_EQ(Bytes(destination.begin(), destination.end() - 1), c.data);
    EXPECT_EQ(destination.back(), 0x5A);
}

INSTANTIATE_TEST_SUITE_P(TaggedSegment, Lookup, testing::ValuesIn(LookupCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TaggedSegmentLookup, NullPointersAndNegativeLengthsFail) {
    const Bytes image = TaggedSegment(kCode, Text("abc"));
    int atEnd = 0;
    short dataLength = 0;
    EXPECT_EQ(FindMarkerPosition(nullptr, 11, kCode, &atEnd, &dataLength), -1);
    EXPECT_EQ(FindMarkerPosition(image.data(), -1, kCode, &atEnd, &dataLength), -1);
    EXPECT_EQ(FindMarkerPosition(image.data(), 11, kCode, nullptr, &dataLength), -1);
    EXPECT_EQ(FindMarkerPosition(image.data(), 11, kCode, &atEnd, nullptr), -1);
    Bytes destination(3);
    EXPECT_EQ(GetMarker(0, nullptr, destination.data(), &dataLength), 0);
    EXPECT_EQ(GetMarker(0, image.data(), nullptr, &dataLength), 0);
    EXPECT_EQ(GetMarker(0, image.data(), destination.data(), nullptr), 0);
    EXPECT_EQ(GetMarker(-1, image.data(), destination.data(), &dataLength), 0);
}

// GetMarker copies only from a segment head: anywhere else (a wrong offset,
// a length field below 6, which as L - 6 of -32768 would wrap to a large
// count) it returns 0 and leaves the destination and the data length alone.
TEST(TaggedSegmentLookup, GetMarkerCopiesNothingWhereNoSegmentHeadIs) {
    const Bytes seg = TaggedSegment(kCode, Text("abcd"));
    struct Case {
        const char *what;
        Bytes image;
        int offset;
    };
    const Case cases[] = {
        {"length field 5", TaggedSegment(kCode, Text("abcd"), 5), 0},
        {"length field 0", TaggedSegment(kCode, Text("abcd"), 0), 0},
        {"length field -32768", TaggedSegment(kCode, Text("abcd"), -32768), 0},
        {"no tag", Join({Bytes{0xFF, 0xEB, 0x0A, 0x00, 0xAB, 0x94, 0x28, 0x48}, Text("abcd")}), 0},
        {"one byte into a segment", Join({seg, Filler(8)}), 1},
        {"inside the picture", Join({Filler(40), seg}), 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes destination(64, 0x5A);
        short dataLength = 77;
        EXPECT_EQ(GetMarker(c.offset, c.image.data(), destination.data(), &dataLength), 0);
        EXPECT_EQ(dataLength, 77);
        EXPECT_EQ(destination, Bytes(64, 0x5A));
    }
}

// ---- Update of real JPEG files -------------------------------------------------

class Update : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        jpeg_ = ReadFile(Fixture(GetParam()));
        ASSERT_GT(jpeg_.size(), 100u);
        pixels_ = DecodedPixels(Fixture(GetParam()));
        ASSERT_TRUE(pixels_.has_value());
    }

    std::filesystem::path Put(const Bytes &bytes) {
        WriteFile(path_, bytes);
        return path_;
    }

    // The file as the host sees it after an update: the expected bytes, the
    // new segment found where it belongs, the same pixels, no other file.
    void ExpectFile(const Bytes &expected, const Bytes &data) {
        const Bytes now = ReadFile(path_);
        ASSERT_EQ(now, expected);
        int atEnd = 0;
        short dataLength = 0;
        EXPECT_EQ(FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &dataLength),
                  static_cast<int>(now.size() - data.size() - 8));
        EXPECT_EQ(atEnd, 1);
        EXPECT_EQ(dataLength, static_cast<short>(data.size()));
        EXPECT_EQ(DecodedPixels(path_), pixels_);
        EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{"picture.jpg"});
    }

    int Find(const Bytes &image, int *atEnd) {
        short dataLength = 0;
        return FindMarkerPosition(image.data(), static_cast<int>(image.size()), kCode, atEnd, &dataLength);
    }

    TempDir dir_;
    std::filesystem::path path_ = dir_ / "picture.jpg";
    Bytes jpeg_;
    std::optional<Bytes> pixels_;
};

TEST_P(Update, AppendsToAFileWithNone) {
    Put(jpeg_);
    int atEnd = 0;
    ASSERT_EQ(Find(jpeg_, &atEnd), -1);
    const Bytes data = Text("caption: the lake at dawn");
    ASSERT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), -1, atEnd, data.data(), static_cast<int>(data.size()),
                             kCode),
              1);
    ExpectFile(Join({jpeg_, TaggedSegment(kCode, data)}), data);
}

// A picture's own bytes can look like a torn append: here a comment whose
// text holds a head of the code with a length running past the end of the
// file. The FF D9 behind it ends the picture, and an interrupted append
// leaves its head behind the picture, so these bytes stay: the update
// appends behind them and the picture decodes as before. A torn append
// behind the picture still goes.
TEST_P(Update, KeepsAPictureWhoseBytesLookLikeATornAppend) {
    const Bytes head = TaggedSegment(kCode, {}, 32767);
    const Bytes text = Join({Text("look: "), Bytes(head.begin(), head.begin() + 8), Text(" - not a segment")});
    const std::size_t length = text.size() + 2;
    const Bytes picture = Join({Bytes(jpeg_.begin(), jpeg_.begin() + 2),
                                Bytes{0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                                      static_cast<std::uint8_t>(length)},
                                text, Bytes(jpeg_.begin() + 2, jpeg_.end())});
    ASSERT_LT(picture.size() + 300, 32767u) << "the comment's head must run past the end";
    const Bytes data = Text("caption");
    for (const Bytes &before : {picture, Join({picture, TaggedSegment(kCode, Filler(10, 6), 200)}),
                                Join({picture, Bytes(head.begin(), head.begin() + 5)})}) {
        Put(before);
        int atEnd = 0;
        ASSERT_EQ(Find(before, &atEnd), -1);
        ASSERT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), -1, atEnd, data.data(), static_cast<int>(data.size()),
                                 kCode),
                  1);
        ExpectFile(Join({picture, TaggedSegment(kCode, data)}), data);
    }
}

TEST_P(Update, ReplacesTheSegmentAtTheEnd) {
    // Up to four bytes behind the old segment go with it.
    for (const Bytes &trailer : {Bytes{}, Filler(4, 9)}) {
        const Bytes before = Join({jpeg_, TaggedSegment(kOther, Text("kept")), TaggedSegment(kCode, Text("old")),
                                   trailer});
        Put(before);
        int atEnd = 0;
        const int offset = Find(before, &atEnd);
        ASSERT_EQ(offset, static_cast<int>(jpeg_.size() + 12));
        ASSERT_EQ(atEnd, 1);
        const Bytes data = Filler(1000, 3);
        ASSERT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), offset, atEnd, data.data(),
                                 static_cast<int>(data.size()), kCode),
                  1);
        ExpectFile(Join({jpeg_, TaggedSegment(kOther, Text("kept")), TaggedSegment(kCode, data)}), data);
    }
}

TEST_P(Update, RewritesWithoutEverySegmentOfTheCodeWhenNotAtTheEnd) {
    const Bytes trailer = Text("trailer written by another program");
    const Bytes before = Join({jpeg_, TaggedSegment(kOther, Text("other one")), TaggedSegment(kCode, Text("first")),
                               TaggedSegment(kCode, Text("second")), TaggedSegment(kOther, Text("other two")),
                               TaggedSegment(kCode, Text("third")), trailer});
    Put(before);
    int atEnd = 1;
    const int first = Find(before, &atEnd);
    ASSERT_EQ(atEnd, 0);
    // The host names the second one: the first one before it and the third
    // one after it go too; other codes and every other byte stay in order.
    const int second = first + 8 + 5;
    const Bytes data = Text("new");
    ASSERT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), second, 0, data.data(), static_cast<int>(data.size()),
                             kCode),
              1);
    ExpectFile(Join({jpeg_, TaggedSegment(kOther, Text("other one")), TaggedSegment(kOther, Text("other two")),
                     trailer, TaggedSegment(kCode, data)}),
               data);
}

// An offset where a segment of another code stands is no offset the lookup
// of this code gave for the file as it is: it is stale (another host's
// update moved things since), and acting on it would remove that host's
// segment. Refused, at the end and elsewhere, with the file unchanged.
TEST_P(Update, RefusesAnOffsetWhereASegmentOfAnotherCodeStands) {
    const Bytes before = Join({jpeg_, TaggedSegment(kOther, Text("stays")), TaggedSegment(kCode, Text("old")),
                               TaggedSegment(kOther, Text("at the end"))});
    Put(before);
    const Bytes data = Text("x");
    const int middle = static_cast<int>(jpeg_.size());
    const int end = static_cast<int>(before.size() - TaggedSegment(kOther, Text("at the end")).size());
    EXPECT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), middle, 0, data.data(), 1, kCode), 0);
    EXPECT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), end, 1, data.data(), 1, kCode), 0);
    EXPECT_EQ(ReadFile(path_), before);
}

TEST_P(Update, EmptyAndLargestDataMakeValidSegments) {
    for (const Bytes &data : {Bytes{}, Filler(32761, 5)}) {
        const Bytes before = Join({jpeg_, TaggedSegment(kCode, Text("old")), Filler(40)});
        Put(before);
        // Once by rewrite (old segment in the middle), once appended.
        ASSERT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), static_cast<int>(jpeg_.size()), 0, data.data(),
                                 static_cast<int>(data.size()), kCode),
                  1);
        ExpectFile(Join({jpeg_, Filler(40), TaggedSegment(kCode, data)}), data);
        Put(jpeg_);
        ASSERT_EQ(UpdateJPEGFile(PathArg(path_).c_str(), -1, 0, data.data(), static_cast<int>(data.size()),
                                 kCode),
                  1);
        ExpectFile(Join({jpeg_, TaggedSegment(kCode, data)}), data);
    }
}

INSTANTIATE_TEST_SUITE_P(TaggedSegment, Update,
                         testing::Values("taggedsegment-colour.jpg", "taggedsegment-progressive.jpg",
                                         "taggedsegment-grey.jpg"),
                         [](const auto &info) {
                             std::string name = info.param;
                             name = name.substr(14, name.size() - 18);  // the part between - and .jpg
                             return name;
                         });

// The truncate flag is honoured only where FindMarkerPosition would report
// it: a whole segment at the offset with at most four bytes behind it. Any
// other offset (a stale one, one inside the picture, past the end, a
// segment not at the end) gives 0 and changes nothing; the file is neither
// cut there nor extended with zeros.
TEST(TaggedSegmentUpdate, TruncateNeedsAWholeSegmentAtTheEnd) {
    const Bytes picture = Filler(69832 - 32, 3);
    const Bytes before = Join({picture, TaggedSegment(kOther, Text("kept, not at the end")),
                               TaggedSegment(kCode, Text("old")), Filler(4, 9)});
    const int realOffset = static_cast<int>(picture.size()) + 28;
    struct Case {
        const char *what;
        int offset;
    };
    const Case cases[] = {
        {"stale offset", 100},
        {"inside the picture", 5000},
        {"one byte into the segment", realOffset + 1},
        {"past the end", static_cast<int>(before.size()) + 25},
        {"at the very end", static_cast<int>(before.size())},
        {"segment not at the end", static_cast<int>(picture.size())},
    };
    TempDir dir;
    const auto path = dir / "picture.jpg";
    const Bytes data = Text("abc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, before);
        EXPECT_EQ(UpdateJPEGFile(PathArg(path).c_str(), c.offset, 1, data.data(), 3, kCode), 0);
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"picture.jpg"});
    }
    // The offset the lookup reports is the one that works.
    int atEnd = 0;
    short dataLength = 0;
    ASSERT_EQ(FindMarkerPosition(before.data(), static_cast<int>(before.size()), kCode, &atEnd, &dataLength),
              realOffset);
    ASSERT_EQ(atEnd, 1);
    EXPECT_EQ(UpdateJPEGFile(PathArg(path).c_str(), realOffset, 1, data.data(), 3, kCode), 1);
    EXPECT_EQ(ReadFile(path), Join({picture, TaggedSegment(kOther, Text("kept, not at the end")),
                                    TaggedSegment(kCode, data)}));
}

// An interrupted append leaves a head whose length runs past the end of the
// file (a torn segment), or only the first bytes of its head. Before any
// append, whatever its code, torn segments go (each up to the next whole
// head, or the end), and then a torn head of the call's own code, so that no
// head can reach over the new segment. Whatever is not provably torn stays.
TEST(TaggedSegmentUpdate, AnAppendRemovesTornBytesFirst) {
    TempDir dir;
    const auto path = dir / "picture.jpg";
    const Bytes picture = Join({Filler(3000, 5), Bytes{0xFF, 0xD9}});
    const Bytes torn = TaggedSegment(kCode, Filler(10, 6), 200);
    const Bytes tornOther = TaggedSegment(kOther, Filler(10, 6), 200);
    const Bytes tornEoi = TaggedSegment(kCode, Join({Filler(10, 6), Bytes{0xFF, 0xD9}, Filler(10, 6)}), 200);
    const Bytes other = TaggedSegment(kOther, Text("whole, other code"));
    const Bytes head = TaggedSegment(kCode, {}, 706);
    const Bytes data = Text("new");
    const Bytes seg = TaggedSegment(kCode, data);
    struct Case {
        std::string what;
        Bytes before;
        Bytes after;
    };
    std::vector<Case> cases = {
        {"torn at the end", Join({picture, torn}), Join({picture, seg})},
        {"torn in front of a whole segment of another code", Join({picture, torn, other}),
         Join({picture, other, seg})},
        {"two torn ones", Join({picture, torn, other, torn}), Join({picture, other, seg})},
        // The longest length field, one byte short of the end: as far back as a torn head can be.
        {"torn as far back as it can reach", Join({picture, TaggedSegment(kCode, Filler(32760, 6), 32767)}),
         Join({picture, seg})},
        {"a torn one of another code", Join({picture, other, tornOther}), Join({picture, other, seg})},
        // Not provably torn: they stay.
        {"the end of the picture, whatever the code", picture, Join({picture, seg})},
        {"part of a head behind bytes of unknown origin", Join({Filler(3000, 5), Bytes(head.begin(), head.begin() + 3)}),
         Join({Filler(3000, 5), Bytes(head.begin(), head.begin() + 3), seg})},
        {"part of a head of another code", Join({picture, Bytes{0xFF, 0xEC, 0x10}}),
         Join({picture, Bytes{0xFF, 0xEC, 0x10}, seg})},
        // An FF D9 behind a head may end the picture the head is part of, so
        // a torn one whose data holds an FF D9 stays too; it is no segment,
        // now or after the append, so no lookup returns its bytes.
        {"a torn one whose data holds an FF D9", Join({picture, tornEoi}), Join({picture, tornEoi, seg})},
    };
    for (std::size_t k = 1; k < 8; ++k) {
        const Bytes part(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(k));
        cases.push_back({"a torn head of " + std::to_string(k) + " bytes behind the picture", Join({picture, part}),
                         Join({picture, seg})});
        cases.push_back({"a torn head of " + std::to_string(k) + " bytes behind a segment",
                         Join({picture, other, part}), Join({picture, other, seg})});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path, c.before);
        int atEnd = 0;
        short dataLength = 0;
        ASSERT_EQ(FindMarkerPosition(c.before.data(), static_cast<int>(c.before.size()), kCode, &atEnd,
                                     &dataLength),
                  -1);
        ASSERT_EQ(UpdateJPEGFile(PathArg(path).c_str(), -1, 0, data.data(), 3, kCode), 1);
        const Bytes now = ReadFile(path);
        EXPECT_EQ(now, c.after);
        EXPECT_EQ(FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &dataLength),
                  static_cast<int>(now.size()) - 11);
        EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"picture.jpg"});
    }
    // With the 0xD9FF code the picture's own FF D9 is the first two bytes
    // of a head: it stays.
    WriteFile(path, picture);
    ASSERT_EQ(UpdateJPEGFile(PathArg(path).c_str(), -1, 0, data.data(), 3, 0xD9FF), 1);
    EXPECT_EQ(ReadFile(path), Join({picture, TaggedSegment(0xD9FF, data)}));
}

// Files in which a segment was appended behind an interrupted append of
// another code, as earlier versions of the update left them: the torn head's
// length reaches over the later segment. The lookup reports the later
// segment for its code and nothing for the torn one's; no update of either
// code takes bytes of the other's segment.
TEST(TaggedSegmentUpdate, ATornSegmentNeverSwallowsALaterOne) {
    TempDir dir;
    const auto path = dir / "picture.jpg";
    const Bytes picture = Join({Filler(3000, 5), Bytes{0xFF, 0xD9}});
    const Bytes torn = TaggedSegment(kCode, Filler(2500, 6), 5006);  // 5000 data bytes claimed, half there
    const Bytes otherData = Filler(2600, 7);
    const Bytes other = TaggedSegment(kOther, otherData);
    const Bytes before = Join({picture, torn, other});
    const int otherAt = static_cast<int>(picture.size() + torn.size());
    int atEnd = 0;
    short dataLength = 0;
    EXPECT_EQ(FindMarkerPosition(before.data(), static_cast<int>(before.size()), kCode, &atEnd, &dataLength), -1);
    ASSERT_EQ(FindMarkerPosition(before.data(), static_cast<int>(before.size()), kOther, &atEnd, &dataLength),
              otherAt);
    EXPECT_EQ(dataLength, 2600);

    // The torn one's offset, passed all the same, is refused.
    WriteFile(path, before);
    const Bytes data = Filler(700, 8);
    for (int truncate : {0, 1}) {
        EXPECT_EQ(UpdateJPEGFile(PathArg(path).c_str(), static_cast<int>(picture.size()), truncate, data.data(),
                                 700, kCode),
                  0);
        EXPECT_EQ(ReadFile(path), before);
    }
    // An update of the torn one's code as the lookup has it: appended.
    ASSERT_EQ(UpdateJPEGFile(PathArg(path).c_str(), -1, 0, data.data(), 700, kCode), 1);
    Bytes now = ReadFile(path);
    ASSERT_EQ(now, Join({before, TaggedSegment(kCode, data)}));
    // Again, from what the lookup reports: the other code's segment stays.
    const int offset = FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &dataLength);
    ASSERT_EQ(offset, static_cast<int>(before.size()));
    ASSERT_EQ(UpdateJPEGFile(PathArg(path).c_str(), offset, atEnd, Text("again").data(), 5, kCode), 1);
    now = ReadFile(path);
    ASSERT_EQ(now, Join({before, TaggedSegment(kCode, Text("again"))}));
    // And the other code's update, from the middle of the file: without the
    // other segment, the torn head's length runs past the end again, and it
    // goes up to the segment behind it.
    ASSERT_EQ(FindMarkerPosition(now.data(), static_cast<int>(now.size()), kOther, &atEnd, &dataLength), otherAt);
    ASSERT_EQ(atEnd, 0);
    ASSERT_EQ(UpdateJPEGFile(PathArg(path).c_str(), otherAt, atEnd, Text("other").data(), 5, kOther), 1);
    now = ReadFile(path);
    EXPECT_EQ(now, Join({picture, TaggedSegment(kCode, Text("again")), TaggedSegment(kOther, Text("other"))}));
    EXPECT_EQ(FindMarkerPosition(now.data(), static_cast<int>(now.size()), kCode, &atEnd, &dataLength),
              static_cast<int>(picture.size()));
    EXPECT_EQ(dataLength, 5);
}

struct Rejection {
    const char *name;
    int offset;
    int truncate;
    bool nullData;
    int dataLength;
};

class UpdateRejects : public testing::TestWithParam<Rejection> {};

// Rejected before the file is touched: 0, and the file as it was.
TEST_P(UpdateRejects, LeavesTheFileAsItWas) {
    const Rejection &r = GetParam();
    TempDir dir;
    const auto path = dir / "picture.jpg";
    // At 20 a whole segment; at 40 one with length 5; at 54 a cut-short one.
    const Bytes before = Join({Filler(20), TaggedSegment(kCode, Text("old")), Filler(9),
                               TaggedSegment(kCode, Text("abc"), 5), Filler(3),
                               TaggedSegment(kCode, Text("cut"), 400)});
    WriteFile(path, before);
    const Bytes data(40000, 0x11);
    EXPECT_EQ(UpdateJPEGFile(PathArg(path).c_str(), r.offset, r.truncate, r.nullData ? nullptr : data.data(),
                             r.dataLength, kCode),
              0);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"picture.jpg"});
}

INSTANTIATE_TEST_SUITE_P(TaggedSegment, UpdateRejects,
                         testing::Values(Rejection{"DataLengthAbove32761", -1, 0, false, 32762},
                                         Rejection{"NegativeDataLength", 20, 1, false, -1},
                                         Rejection{"NullDataWithLength", 20, 0, true, 4},
                                         Rejection{"RewriteAtNoTag", 10, 0, false, 4},
                                         Rejection{"RewriteAtLengthBelowSix", 40, 0, false, 4},
                                         Rejection{"RewriteAtSegmentPastTheEnd", 54, 0, false, 4},
                                         Rejection{"RewriteOffsetBeyondTheEnd", 5000, 0, false, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TaggedSegmentUpdate, MissingFileAndNullPathFail) {
    TempDir dir;
    const Bytes data = Text("abc");
    EXPECT_EQ(UpdateJPEGFile(PathArg(dir / "none.jpg").c_str(), -1, 0, data.data(), 3, kCode), 0);
    EXPECT_EQ(UpdateJPEGFile(PathArg(dir / "none.jpg").c_str(), 0, 1, data.data(), 3, kCode), 0);
    EXPECT_EQ(UpdateJPEGFile(PathArg(dir / "none.jpg").c_str(), 0, 0, data.data(), 3, kCode), 0);
    EXPECT_EQ(UpdateJPEGFile(nullptr, -1, 0, data.data(), 3, kCode), 0);
    EXPECT_TRUE(FileNames(dir.path()).empty());
}

TEST(TaggedSegmentUpdate, NullDataWithZeroLengthIsAnEmptySegment) {
    TempDir dir;
    const auto path = dir / "picture.jpg";
    WriteFile(path, Filler(16));
    ASSERT_EQ(UpdateJPEGFile(PathArg(path).c_str(), -1, 0, nullptr, 0, 0x1234), 1);
    EXPECT_EQ(ReadFile(path), Join({Filler(16), TaggedSegment(0x1234, {})}));
}

}  // namespace
