// Tagged segment cores against plain reference versions, and every failure
// path of the update through the fault switch: whatever fails, the call
// reports 0 and the file keeps its old bytes, or it reports 1 and holds the
// new ones; no other file is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "veska32.h"
#include "platform/faults.h"
#include "platform/replace.h"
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

bool WholeAt(const Bytes &image, std::size_t i, int code) {
    if (i + 8 > image.size()) return false;
    if (code >= 0 && (image[i] | (image[i + 1] << 8)) != code) return false;
    if (image[i + 4] != 0xAB || image[i + 5] != 0x94 || image[i + 6] != 0x28 || image[i + 7] != 0x47) return false;
    const int length = static_cast<std::int16_t>(image[i + 2] | (image[i + 3] << 8));
    return length >= 6 && i + length + 2 <= image.size();
}

int ReferenceFind(const Bytes &image, int code) {
    for (std::size_t i = 0; i < image.size(); ++i)
        if (WholeAt(image, i, code)) return static_cast<int>(i);
    return -1;
}

void Erase(Bytes &image, std::size_t i) {
    const int length = static_cast<std::int16_t>(image[i + 2] | (image[i + 3] << 8));
    image.erase(image.begin() + i, image.begin() + i + length + 2);
}

// Cut the segment at offset, then search the shortened image from its start
// and cut again while a whole segment of the code is found.
Bytes ReferenceRewrite(Bytes image, std::size_t offset, int code) {
    Erase(image, offset);
    for (int i; (i = ReferenceFind(image, code)) >= 0;) Erase(image, i);
    return image;
}

Bytes Apply(const Bytes &image, const std::vector<ts::Piece> &pieces) {
    Bytes out;
    for (const auto &p : pieces) out.insert(out.end(), image.begin() + p.begin, image.begin() + p.end);
    return out;
}

// Images dense in codes, tags, small length fields and whole segments, so
// that cuts often bring together the pieces of new segments.
Bytes RandomImage(std::mt19937 &rng) {
    Bytes image;
    const int tokens = static_cast<int>(rng() % 40);
    for (int t = 0; t < tokens; ++t) {
        switch (rng() % 7) {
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
        default: {
            static const std::uint8_t kBytes[] = {0xFF, 0xEB, 0xAB, 0x94, 0x28, 0x47, 0x00, 0x06, 0x08};
            image.push_back(rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : kBytes[rng() % 9]);
        }
        }
    }
    return image;
}

TEST(TaggedSegmentCore, FindWholeSegmentMatchesTheReference) {
    std::mt19937 rng(11);
    for (int round = 0; round < 20000; ++round) {
        const Bytes image = RandomImage(rng);
        const auto found = ts::FindWholeSegment(image, kCode);
        const int expected = ReferenceFind(image, kCode);
        ASSERT_EQ(found ? found->offset : -1, expected) << "round " << round;
        if (!found) continue;
        const int length = static_cast<std::int16_t>(image[expected + 2] | (image[expected + 3] << 8));
        EXPECT_EQ(found->dataLength, length - 6);
        EXPECT_EQ(found->atEnd, expected + length + 6 >= static_cast<int>(image.size()));
    }
}

TEST(TaggedSegmentCore, KeptPiecesMatchRepeatedSearchesOfTheShortenedImage) {
    std::mt19937 rng(5);
    int rounds = 0;
    while (rounds < 20000) {
        Bytes image = RandomImage(rng);
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < image.size(); ++i)
            if (WholeAt(image, i, -1)) starts.push_back(i);
        if (starts.empty()) continue;
        ++rounds;
        const std::size_t offset = starts[rng() % starts.size()];
        ASSERT_TRUE(ts::IsWholeSegmentAt(image, static_cast<std::int64_t>(offset)));
        const auto pieces = ts::KeptPieces(image, static_cast<std::uint32_t>(offset), kCode);
        ASSERT_EQ(Apply(image, pieces), ReferenceRewrite(image, offset, kCode)) << "round " << rounds;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_LT(pieces[i].begin, pieces[i].end);
            if (i > 0) {
                ASSERT_LT(pieces[i - 1].end, pieces[i].begin);  // in order, merged
            }
        }
    }
}

TEST(TaggedSegmentCore, ACutCanJoinANewSegmentWhichGoesToo) {
    // FF EB | segment at 2 (other code) | 09 00 AB 94 28 47 'x': after the
    // first cut the two ends form a whole segment of the code.
    const Bytes image = Join({Bytes{0xFF, 0xEB}, TaggedSegment(kOther, Text("abc")),
                              Bytes{0x07, 0x00, 0xAB, 0x94, 0x28, 0x47, 'x'}, Text("rest")});
    const auto pieces = ts::KeptPieces(image, 2, kCode);
    EXPECT_EQ(Apply(image, pieces), Text("rest"));
    EXPECT_EQ(pieces, (std::vector<ts::Piece>{{20, 24}}));
}

TEST(TaggedSegmentCore, MatchesThatAreNotWholeSegmentsStay) {
    const Bytes shortOne = TaggedSegment(kCode, Text("ab"), 3);
    const Bytes cutShort = TaggedSegment(kCode, Text("ab"), 90);
    const Bytes image = Join({shortOne, TaggedSegment(kCode, Text("go")), cutShort});
    EXPECT_EQ(Apply(image, ts::KeptPieces(image, 10, kCode)), Join({shortOne, cutShort}));
}

// Torn segments: heads of the code whose length runs past the end, removed
// the first one first, each up to the next whole segment of any code.
Bytes ReferenceRemoveTorn(Bytes image, int code) {
    for (bool cut = true; cut;) {
        cut = false;
        for (std::size_t i = 0; i + 8 <= image.size() && !cut; ++i) {
            if (!WholeAt(image, i, code) && (image[i] | (image[i + 1] << 8)) == code && image[i + 4] == 0xAB &&
                image[i + 5] == 0x94 && image[i + 6] == 0x28 && image[i + 7] == 0x47 &&
                static_cast<std::int16_t>(image[i + 2] | (image[i + 3] << 8)) >= 6) {
                std::size_t next = i + 1;
                while (next < image.size() && !WholeAt(image, next, -1)) ++next;
                image.erase(image.begin() + i, image.begin() + next);
                cut = true;
            }
        }
    }
    return image;
}

TEST(TaggedSegmentCore, RemoveTornSegmentsMatchesTheReference) {
    std::mt19937 rng(23);
    for (int round = 0; round < 20000; ++round) {
        Bytes image = RandomImage(rng);
        if (rng() % 2 == 0) image = Join({image, TaggedSegment(kCode, Filler(rng() % 6, rng()), 6 + rng() % 40)});
        const Bytes expected = ReferenceRemoveTorn(image, kCode);
        const auto torn = ts::FindTornSegment(image, kCode);
        ASSERT_EQ(torn.has_value(), expected != image) << "round " << round;
        Bytes actual = image;
        actual.resize(static_cast<std::size_t>(ts::RemoveTornSegments(actual, kCode)));
        ASSERT_EQ(actual, expected) << "round " << round;
    }
}

// Only the last 32769 bytes can hold a torn head: a length field of at most
// 32767 from further back ends inside the image.
TEST(TaggedSegmentCore, TornHeadsAreFoundAsFarBackAsTheyCanReach) {
    const Bytes picture = Filler(100000, 9);
    const Bytes head = TaggedSegment(kCode, {}, 32767);  // the head alone: 8 bytes
    const Bytes reaches = Join({picture, head, Filler(32768 - 8, 2)});   // one byte short of whole
    const Bytes whole = Join({picture, head, Filler(32769 - 8, 2)});     // ends at the end
    ASSERT_EQ(ts::FindTornSegment(reaches, kCode), std::optional<std::uint32_t>(100000));
    EXPECT_EQ(ts::FindTornSegment(whole, kCode), std::nullopt);
    Bytes cut = reaches;
    cut.resize(static_cast<std::size_t>(ts::RemoveTornSegments(cut, kCode)));
    EXPECT_EQ(cut, picture);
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
                                          Fault::Replace,    Fault::FileLock, Fault::Attributes, Fault::FlushFolder};
    return {
        {"Append", picture, -1, 0,
         {Fault::Open, Fault::Alloc, Fault::Lock, Fault::Read, Fault::ShortWrite, Fault::Close, Fault::Flush,
          Fault::FileLock}},
        {"AtEnd", Join({picture, TaggedSegment(kOther, Text("x")), old, Filler(3)}), 5009, 1, replacing},
        {"Rewrite", Join({picture, old, Filler(100, 2), old, Filler(50, 3)}), 5000, 0, replacing},
        // What an interrupted append leaves: a head whose length runs past the end.
        {"AppendOverATornSegment", Join({picture, TaggedSegment(kCode, Filler(20, 4), 300)}), -1, 0, replacing},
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

}  // namespace
